/*
 * Pins the generic JSON functions down to exact output bytes and exact error texts. Two tables
 * drive most of it: one row goes through decoding and then encoding, the other through compaction
 * alone, and a failing row ends at its error text. The remaining tests compare decoded values
 * directly or build values by hand, which reaches encoder behaviour that a decode beforehand would
 * hide.
 */
#include "zelnor/workflow/generic_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/status_matchers.h"

namespace zelnor::workflow {
namespace {

// A row of either table. In the compaction table nothing is decoded, so `want` there is the
// compacted text.
struct GenericCase {
  std::string name;
  std::string input;
  std::string want;  // the encoding after decoding, or the error text
  bool fails = false;
};

// Numbers at the edges of a double behave differently: 1e-400 underflows to 0 and passes, 1e400 is
// an error, and -0 keeps its sign.
TEST(GenericJSONTest, DecodeThenEncode) {
  const std::vector<GenericCase> cases = {
      {"members sorted by key bytes", R"({"b":1,"a":{"z":true,"B":null},"é":0,"Z":[]})",
       R"({"Z":[],"a":{"B":null,"z":true},"b":1,"é":0})"},
      {"last duplicate wins", R"({"a":1,"a":2})", R"({"a":2})"},
      {"numbers as doubles",
       R"([1e-7,0.000001,1e21,1e20,-0,5.0,1.5e2,9007199254740993,123456789012345678901234567890,1e-400])",
       R"([1e-7,0.000001,1e+21,100000000000000000000,-0,5,150,9007199254740992,1.2345678901234568e+29,0])"},
      {"escapes", "[\"<>&\xe2\x80\xa8\xe2\x80\xa9\\u0001\\t\\\"\"]",
       R"(["\u003c\u003e\u0026\u2028\u2029\u0001\t\""])"},
      {"invalid UTF-8 reads as U+FFFD", "[\"a\xff\"]", "[\"a\xef\xbf\xbd\"]"},
      {"white space", " { \"a\" : [ 1 , 2 ] } ", R"({"a":[1,2]})"},
      {"beyond double range", "[1e400]",
       "json: cannot unmarshal number 1e400 into Go value of type float64", true},
      {"negative beyond range", R"({"a":{"b":-2e308}})",
       "json: cannot unmarshal number -2e308 into Go value of type float64", true},
      {"the last offending number of a long list is reported",
       [] {
         // The list has 22 elements, with offending numbers at both ends. The expected error names
         // 4e400, the last one in the text, so a decoder that stopped at 1e400 would fail this
         // row.
         std::string many = "[1e400";
         for (int i = 0; i < 18; ++i) many += "," + std::to_string(i);
         return many + R"(,2e400,[3e400],{"z":4e400,"a":1}])";
       }(),
       "json: cannot unmarshal number 4e400 into Go value of type float64", true},
      {"many members sorted",
       [] {
         // Keys run from k19 down to k0, so the input is in reverse. Byte order is not numeric
         // order: k10 sorts before k2.
         std::string wide = "{";
         for (int i = 20; i-- > 0;)
           wide += (i < 19 ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
         return wide + "}";
       }(),
       R"({"k0":0,"k1":1,"k10":10,"k11":11,"k12":12,"k13":13,"k14":14,"k15":15,"k16":16,"k17":17,"k18":18,"k19":19,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9})"},
      {"not JSON", "{", "unexpected end of JSON input", true},
      {"too deep", std::string(10001, '[') + std::string(10001, ']'),
       "invalid character '[' exceeded max depth", true},
  };
  for (const GenericCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = DecodeGenericJSON(c.input);
    if (c.fails) {
      // ASSERT leaves the whole test, not just this row, because the next line reads an error that
      // a successful result does not hold.
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().Text(), c.want);
      continue;
    }
    ZELNOR_ASSERT_OK(decoded);
    auto encoded = EncodeGenericJSON(*decoded);
    ZELNOR_ASSERT_OK(encoded);
    EXPECT_EQ(*encoded, c.want);
  }
}

// No encoding takes place here, so the double form and the member order must already be in the
// decoded values.
TEST(GenericJSONTest, DecodedNumbersCompareAsDoubles) {
  EXPECT_EQ(DecodeGenericJSON("[1.0, 1e0]").value(), DecodeGenericJSON("[1, 1]").value());
  EXPECT_EQ(DecodeGenericJSON(R"({"b":{"y":1,"x":2},"a":0})").value(),
            DecodeGenericJSON(R"({"a":0,"b":{"x":2,"y":1}})").value());
  // Both texts give k19 the value 0 and k0 the value 19, written in opposite directions. Even
  // `sorted` is in numeric order, with k2 before k10, so both need reordering.
  std::string wide = "{", sorted = "{";
  for (int i = 0; i < 20; ++i) {
    wide +=
        std::string(i > 0 ? "," : "") + "\"k" + std::to_string(19 - i) + "\":" + std::to_string(i);
    sorted +=
        std::string(i > 0 ? "," : "") + "\"k" + std::to_string(i) + "\":" + std::to_string(19 - i);
  }
  EXPECT_EQ(DecodeGenericJSON(wide + "}").value(), DecodeGenericJSON(sorted + "}").value());
  EXPECT_EQ(DecodeGenericJSON("9007199254740993").value(),
            DecodeGenericJSON("9007199254740992").value());
}

// Built by hand because decoding would already have replaced the bad byte with the character
// U+FFFD. Here the encoder meets it raw and writes the six-character escape, and it also turns the
// literal 1.0 into 1.
TEST(GenericJSONTest, EncodeWritesInvalidUTF8AsReplacement) {
  json::Value v = json::Value::Array();
  v.Push(json::Value::String("a\xff"));
  v.Push(json::Value::NumberLiteral("1.0"));
  EXPECT_EQ(EncodeGenericJSON(v).value(), R"(["a\ufffd",1])");
}

// The literal skips decoding, so the range check is the encoder's own and its error text differs
// from the decoder's.
TEST(GenericJSONTest, EncodeRefusesANumberBeyondDoubleRange) {
  json::Value v = json::Value::Object();
  v.Append("n", json::Value::NumberLiteral("1e999"));
  auto encoded = EncodeGenericJSON(v);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().Text(), R"(strconv.ParseFloat: parsing "1e999": value out of range)");
}

TEST(GenericJSONTest, CompactRawJSON) {
  const std::vector<GenericCase> cases = {
      {"white space removed, order and forms kept",
       " { \"b\" : 1.50 ,\n\t\"a\" : [ 1e2 , \"\\u0041\" ] } ", R"({"b":1.50,"a":[1e2,"\u0041"]})"},
      {"html and separators escaped", "{\"t\":\"<a & b>\xe2\x80\xa8\xe2\x80\xa9\"}",
       R"({"t":"\u003ca \u0026 b\u003e\u2028\u2029"})"},
      {"white space inside strings kept", R"(["a  b"])", R"(["a  b"])"},
      {"duplicates kept", R"({"a":1, "a":2})", R"({"a":1,"a":2})"},
      {"null", " null ", "null"},
      {"not JSON", "{oops", "invalid character 'o' looking for beginning of object key string",
       true},
      {"trailing data", "{} {}", "invalid character '{' after top-level value", true},
      {"empty", "", "unexpected end of JSON input", true},
  };
  for (const GenericCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto compacted = CompactRawJSON(c.input);
    if (c.fails) {
      ASSERT_FALSE(compacted.has_value());
      EXPECT_EQ(compacted.error().Text(), c.want);
      continue;
    }
    ZELNOR_ASSERT_OK(compacted);
    EXPECT_EQ(*compacted, c.want);
  }
}

}  // namespace
}  // namespace zelnor::workflow
