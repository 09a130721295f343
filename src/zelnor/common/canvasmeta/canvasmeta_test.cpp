/*
 * Pins down the metadata functions by comparing whole output strings, so key order, escaping and
 * number text count as much as the values. The Parse and Build tests run through tables and print
 * the input of a failing row. The merge tests feed incoming maps that collide with the thread
 * keys, to show which side wins.
 */
#include "zelnor/common/canvasmeta/canvasmeta.h"

#include <gtest/gtest.h>

#include <limits>

#include "zelnor/base/json/reader.h"

namespace zelnor::common::canvasmeta {
namespace {

// Dereferences the result without a check, so pass only valid JSON. Parsing literals gives values
// that carry their number text, such as 2.0.
json::Value JSON(std::string_view text) { return *json::Parse(text); }

// Covers the fallbacks key by key. A wrong type affects only its own field: "y":"2" reads as 0
// while x and zoneAnchorX keep their values. An empty anchor object still yields an anchor, all
// zeros, whereas an array yields none.
TEST(Parse, Semantics) {
  struct Case {
    std::string metadata;
    ElementSemantics want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"not json", {}},
      {"[1,2]", {}},
      {"null", {}},
      {R"({"threadId":7,"isThreadFirstElement":"true"})", {}},
      {R"({"threadId":"T","isThreadFirstElement":true})", {"T", true, std::nullopt}},
      {R"({"threadAnchor":{"x":1.5,"y":"2","zoneAnchorX":-3}})",
       {"", false, ThreadAnchor{1.5, 0, -3}}},
      {R"({"threadAnchor":{}})", {"", false, ThreadAnchor{}}},
      {R"({"threadAnchor":[1]})", {}},
      {R"({"threadId":"A","threadId":"B"})", {"B", false, std::nullopt}},
  };
  for (const Case& c : cases) EXPECT_EQ(Parse(c.metadata), c.want) << c.metadata;
}

TEST(Build, WritesTheSemantics) {
  struct Case {
    std::string existing;
    ElementSemantics semantics;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", {"T", true, std::nullopt}, R"({"isThreadFirstElement":true,"threadId":"T"})"},
      {"garbage", {"", false, std::nullopt}, R"({"isThreadFirstElement":false})"},
      {"[1]", {"", false, std::nullopt}, R"({"isThreadFirstElement":false})"},
      // Without a thread id an existing one stays; other keys stay, sorted.
      {R"({"z":1,"threadId":"OLD","a":{"d":1,"c":2}})",
       {"", true, std::nullopt},
       R"({"a":{"c":2,"d":1},"isThreadFirstElement":true,"threadId":"OLD","z":1})"},
      // An anchor always carries all three coordinates, zero included.
      {"{}",
       {"T", false, ThreadAnchor{10, 20.5, 0}},
       R"({"isThreadFirstElement":false,"threadAnchor":{"x":10,"y":20.5,"zoneAnchorX":0},"threadId":"T"})"},
      {R"({"note":"<b>"})",
       {"", false, std::nullopt},
       R"({"isThreadFirstElement":false,"note":"\u003cb\u003e"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Build(c.existing, c.semantics), c.want) << c.existing;
}

// The input has a space and unsorted keys, so a re-encoded result would differ from it even
// without the new thread keys. Equality therefore shows that the original string came back.
TEST(Build, UnencodableAnchorReturnsTheExistingBytes) {
  const std::string existing = R"({"b":1, "a":2})";
  ElementSemantics s{"T", true, ThreadAnchor{std::numeric_limits<double>::quiet_NaN(), 0, 0}};
  EXPECT_EQ(Build(existing, s), existing);
}

TEST(Build, NumbersKeepTheirExactText) {
  // Integers above 2^53, long decimals, exponents and trailing zeros would all change on a trip
  // through double precision.
  const std::string existing =
      R"({"id":12345678901234567890123,"pi":3.14159265358979323846264338327950288,)"
      R"("big":9007199254740993,"e":1E+2,"z":1.50,"neg":-0.0,"list":[1e400,0.1000]})";
  // 9007199254740993 is 2^53 + 1 and would round to 9007199254740992 as a double; 1e400 is beyond
  // the double range altogether. The list shows that nested numbers keep their text as well.
  EXPECT_EQ(Build(existing, {"", false, std::nullopt}),
            R"({"big":9007199254740993,"e":1E+2,"id":12345678901234567890123,)"
            R"("isThreadFirstElement":false,"list":[1e400,0.1000],"neg":-0.0,)"
            R"("pi":3.14159265358979323846264338327950288,"z":1.50})");
}

TEST(MergePreservingSemantics, RestoresTheExistingSemantics) {
  const std::string existing =
      R"({"threadId":"T","isThreadFirstElement":true,"threadAnchor":{"x":1.50,"y":9007199254740993},"k":1})";
  // All three thread keys collide with existing ones and must lose, while "k" collides and must
  // win. The existing anchor lacks zoneAnchorX, so the result gains it as 0.
  std::map<std::string, json::Value> incoming = {
      {"threadId", json::Value::String("U")},
      {"isThreadFirstElement", json::Value::Bool(false)},
      {"threadAnchor", JSON(R"({"x":0,"y":0,"zoneAnchorX":0})")},
      {"new", JSON(R"({"b":2.0,"a":1})")},
      {"k", JSON("12345678901234567890")},
  };
  EXPECT_EQ(MergePreservingSemantics(existing, incoming),
            R"({"isThreadFirstElement":true,"k":12345678901234567890,"new":{"a":1,"b":2.0},)"
            R"("threadAnchor":{"x":1.50,"y":9007199254740993,"zoneAnchorX":0},"threadId":"T"})");
}

TEST(MergePreservingSemantics, IncomingSemanticsSurviveOnlyWhereTheExistingLacksThem) {
  // The incoming anchor has only x and comes out as {"x":5}: the filling in of missing coordinates
  // applies to a restored anchor, not to an incoming one.
  std::map<std::string, json::Value> incoming = {
      {"threadId", json::Value::String("U")},
      {"isThreadFirstElement", json::Value::Bool(true)},
      {"threadAnchor", JSON(R"({"x":5})")},
  };
  // No thread id, no first flag, no anchor before: the incoming thread id and anchor stay, the
  // first flag is reset to false.
  EXPECT_EQ(MergePreservingSemantics(R"({"threadId":""})", incoming),
            R"({"isThreadFirstElement":false,"threadAnchor":{"x":5},"threadId":"U"})");
  EXPECT_EQ(MergePreservingSemantics("not json", incoming),
            R"({"isThreadFirstElement":false,"threadAnchor":{"x":5},"threadId":"U"})");
}

TEST(MergePreservingSemantics, EmptyIncomingReturnsTheExistingBytes) {
  // The spaces, the key order and 1.0 all have to survive, so this fails if the empty map goes
  // through the encoder.
  const std::string existing = R"({ "b": 1.0, "a": 2 })";
  EXPECT_EQ(MergePreservingSemantics(existing, {}), existing);
}

}  // namespace
}  // namespace zelnor::common::canvasmeta
