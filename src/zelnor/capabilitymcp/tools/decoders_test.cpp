/*
 * Runs the same inputs through both argument decoders, StrictInput and strictDecode, to pin down
 * where they differ, and then tests the depth check, CheckObject and the schema builders.
 * strictDecode also refuses names repeated inside nested values, invalid UTF-8, more than 65,536
 * bytes and values inside more than 32 containers, all of which StrictInput lets through.
 * StrictInput in turn refuses a null member that strictDecode accepts.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/capability/capabilityimage/failure.h"
#include "zelnor/capability/capabilityprojects/records.h"
#include "zelnor/capability/scopes/errors.h"
#include "zelnor/capabilitymcp/tools/registration.h"
#include "zelnor/capabilitymcp/tools/registration_internal.h"

namespace zelnor::capabilitymcp {
namespace {

// A record with one string and one nested object, to see what reaches the decoded record.
struct DecoderProbe {
  std::string Name;
  json::RawJSON Nested;
  static const json::Record<DecoderProbe>& JsonRecord() {
    static const auto r = json::Record<DecoderProbe>("DecoderProbe")
                              .Field("name", &DecoderProbe::Name, json::kOmitEmpty)
                              .Field("nested", &DecoderProbe::Nested, json::kOmitEmpty);
    return r;
  }
};

// An object padded with white space to exactly `size` bytes.
std::string objectOfSize(size_t size) {
  std::string s = R"({"name":"x"})";
  // {"name":"x"} is 12 bytes, so 65536 inserts 65524 blanks after the brace. A size below 12 would
  // wrap around.
  s.insert(1, std::string(size - s.size(), ' '));
  return s;
}

// {"nested": <depth-1 arrays around leaf>} : the leaf lies inside `depth` containers.
std::string nestedTo(int depth, std::string_view leaf) {
  // The outer object counts as one container: nestedTo(3, "1") gives {"nested":[[1]]}, with 1
  // inside three.
  std::string s = R"({"nested":)";
  for (int i = 1; i < depth; ++i) s += "[";
  s += leaf;
  for (int i = 1; i < depth; ++i) s += "]";
  return s + "}";
}

// Accepts every object, so that a refusal in the table comes from the decoder and not from the
// schema.
const json::Schema& anyObject() {
  static const json::Schema s = *json::Schema::Parse(R"({"type":"object"})");
  return s;
}

struct DecoderCase {
  std::string name;
  std::string raw;
  bool input_ok;   // StrictInput
  bool decode_ok;  // strictDecode against {"type":"object"}
};

TEST(StrictDecoders, RefusalTable) {
  std::vector<DecoderCase> cases = {
      {"plain object", R"({"name":"a"})", true, true},
      {"white space after", "{\"name\":\"a\"} \n\t", true, true},
      {"empty object", "{}", true, true},
      {"empty text", "", false, false},
      {"top-level array", R"(["name"])", false, false},
      {"top-level string", R"("name")", false, false},
      {"top-level null", "null", false, false},
      {"second value", R"({"name":"a"} {})", false, false},
      {"trailing character", R"({"name":"a"}x)", false, false},
      {"repeated name", R"({"name":"a","name":"a"})", false, false},
      {"repeated after unescaping", R"({"\u006eame":"a","name":"a"})", false, false},
      {"repeated inside", R"({"nested":{"k":1,"k":1}})", true, false},
      {"repeated inside, escaped", R"({"nested":{"a":1,"\u0061":1}})", true, false},
      {"null member", R"({"name":null})", false, true},
      {"undeclared member", R"({"name":"a","other":1})", false, false},
      {"wrong type", R"({"name":7})", false, false},
      {"invalid UTF-8", "{\"name\":\"\xff\"}", true, false},
      {"65,536 bytes", objectOfSize(65536), true, true},
      {"65,537 bytes", objectOfSize(65537), true, false},
      {"value inside 32", nestedTo(32, "1"), true, true},
      {"empty container at depth 32", nestedTo(33, ""), true, true},
      {"value inside 33", nestedTo(33, "1"), true, false},
  };
  for (const DecoderCase& c : cases) {
    auto in = StrictInput<DecoderProbe>(c.raw);
    EXPECT_EQ(in.has_value(), c.input_ok) << "strictInput: " << c.name;
    if (!in) {
      EXPECT_TRUE(in.error().Is(capabilityauth::ErrInvalidArgument)) << c.name;
    }
    auto decoded = strictDecode<DecoderProbe>(c.raw, &anyObject());
    EXPECT_EQ(decoded.has_value(), c.decode_ok) << "strictDecode: " << c.name;
    if (!decoded) {
      EXPECT_TRUE(decoded.error().Is(capabilityauth::ErrInvalidArgument)) << c.name;
    }
  }
}

TEST(StrictDecoders, NestedBytesAndNumbersStayExact) {
  // More digits than a double holds, so the text survives only if the number is never converted.
  const std::string raw = R"({"nested":{"amount":1234567890123456789012345678901234567890.5}})";
  auto in = strictDecode<DecoderProbe>(raw, &anyObject());
  ZELNOR_ASSERT_OK(in);
  EXPECT_EQ(in->Nested.bytes, R"({"amount":1234567890123456789012345678901234567890.5})");
  auto input = StrictInput<DecoderProbe>(raw);
  ZELNOR_ASSERT_OK(input);
  EXPECT_EQ(input->Nested.bytes, in->Nested.bytes);
  // Into a map of raw members, as the middlewares decode: every member kept, numbers as written.
  auto members = strictDecode<std::map<std::string, json::RawJSON>>(
      R"({"a": [1, 2.50], "b":"\u0041"})", &anyObject());
  ZELNOR_ASSERT_OK(members);
  EXPECT_EQ(members->at("a").bytes, "[1,2.50]");
  EXPECT_EQ(members->at("b").bytes, R"("A")");
}

TEST(StrictDecoders, DecodeNeedsASchemaAndAppliesIt) {
  // One rule sits in a property (minLength) and one at the top level (anyOf); only the second is
  // missing from the wire form.
  auto schema =
      InputSchema(R"({"type":"object","properties":{"name":{"type":"string","minLength":2}},)"
                  R"("anyOf":[{"required":["name"]},{"required":["nested"]}]})");
  ZELNOR_ASSERT_OK(schema);
  ZELNOR_EXPECT_OK(strictDecode<DecoderProbe>(R"({"name":"ab"})", &*schema));
  EXPECT_FALSE(strictDecode<DecoderProbe>(R"({"name":"a"})", &*schema).has_value());
  // The wire form drops the top-level anyOf; the full schema still refuses what it demands.
  std::optional<json::Schema> wire = wireInputSchema(schema.value());
  ASSERT_TRUE(wire.has_value());
  EXPECT_TRUE(wire->IsValid(*json::Parse("{}")));
  EXPECT_FALSE(strictDecode<DecoderProbe>("{}", &*schema).has_value());
  EXPECT_EQ(schema->document().Find("anyOf") != nullptr, true);  // the full schema is unchanged
  // Without a schema even the input accepted above is refused: null does not mean "no
  // constraints".
  EXPECT_FALSE(strictDecode<DecoderProbe>(R"({"name":"ab"})", nullptr).has_value());
  EXPECT_FALSE(wireInputSchema(std::nullopt).has_value());
}

TEST(StrictDecoders, UniqueValueAtADepth) {
  // The second argument is the number of containers already around the text. In [[1]] the 1 lies
  // two deeper: 30 + 2 = 32 passes, 31 + 2 = 33 does not. The last two checks start at 0, so depth
  // cannot be what refuses them.
  ZELNOR_EXPECT_OK(uniqueJSONValue("[[1]]", 30));
  EXPECT_FALSE(uniqueJSONValue("[[1]]", 31).ok());
  ZELNOR_EXPECT_OK(uniqueJSONValue("[[]]", 31));
  ZELNOR_EXPECT_OK(uniqueJSONValue("1", 32));
  EXPECT_FALSE(uniqueJSONValue("1", 33).ok());
  EXPECT_FALSE(uniqueJSONValue(R"({"a":1,"a":2})", 0).ok());
  EXPECT_FALSE(uniqueJSONValue("1 2", 0).ok());
}

TEST(CheckObject, Table) {
  const std::vector<std::string> topic = {"topic"};
  auto padded = [](size_t size) {
    std::string s = R"({"topic":"x"})";
    // The unpadded object is 13 bytes, the smallest size that may be asked for.
    s.insert(1, std::string(size - s.size(), ' '));
    return s;
  };
  struct Case {
    std::string raw;
    std::vector<std::string> names;
    bool ok;
  };
  // Empty text counts as an empty object, but only when no names are asked for. Each name asked
  // for must hold a non-empty string, and no other member may appear. The limit here is 32,768
  // bytes, half that of strictDecode.
  std::vector<Case> cases = {
      {R"({"topic":"cli"})", topic, true},
      {"", {}, true},
      {"{}", {}, true},
      {"", topic, false},
      {"{}", topic, false},
      {R"({"topic":""})", topic, false},
      {R"({"topic":null})", topic, false},
      {R"({"topic":7})", topic, false},
      {R"({"topic":"cli","other":"x"})", topic, false},
      {R"({"topic":"cli","topic":"cli"})", topic, false},
      {R"({"other":"x"})", topic, false},
      {R"({"topic":"cli"} 1)", topic, false},
      {R"(["topic"])", topic, false},
      {"{\"topic\":\"\xfe\"}", topic, false},
      {padded(32768), topic, true},
      {padded(32769), topic, false},
  };
  for (const Case& c : cases) {
    Status st = CheckObject(c.raw, c.names);
    // Cut to 40 characters so that a failing padded case does not print 32 KB of blanks.
    EXPECT_EQ(st.ok(), c.ok) << c.raw.substr(0, 40);
    if (!st.ok()) {
      EXPECT_TRUE(st.error().Is(capabilityimage::ErrInvalidArgument));
    }
  }
}

TEST(SchemaBuilders, PublicAndInlineSchemas) {
  std::map<std::string, json::Value> properties;
  properties["topic"] = *json::Parse(R"({"type":"string"})");
  auto schema = publicSchema(properties, {"topic"});
  ZELNOR_ASSERT_OK(schema);
  EXPECT_EQ(json::Write(schema->document()),
            R"({"additionalProperties":false,"properties":{"topic":{"type":"string"}},)"
            R"("required":["topic"],"type":"object"})");
  auto open = publicSchema({}, {});
  ZELNOR_ASSERT_OK(open);
  // With no required names the keyword is left out instead of being written as an empty list.
  EXPECT_EQ(json::Write(open->document()),
            R"({"additionalProperties":false,"properties":{},"type":"object"})");

  auto inline_schema = InlineObjectSchema<DecoderProbe>();
  ZELNOR_ASSERT_OK(inline_schema);
  // Derived from the record: the raw JSON member becomes an object, and since both fields may be
  // omitted there is no required list. {"not":{}} matches nothing, so other members are refused.
  EXPECT_EQ(json::Write(inline_schema->document(), {.sort_keys = false}),
            R"({"type":"object","properties":{"name":{"type":"string"},)"
            R"("nested":{"type":"object"}},"additionalProperties":{"not":{}}})");
  EXPECT_FALSE(InputSchema("{").has_value());
  EXPECT_EQ(json::Write(TaskCard(), {.sort_keys = false}),
            R"({"resourceUri":"ui://zelnor/task.html","visibility":["model","app"]})");
}

}  // namespace
}  // namespace zelnor::capabilitymcp
