#include "zelnor/base/json/canonical.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/strconv.h"

namespace zelnor::json {
namespace {

// Expected outputs produced by Go's encoding/json (tests/oracle/jsoncases).
#include "zelnor/base/json/json_test_cases.inc"

// The canonical form, or "ERROR: " and the error text (the oracle's notation).
std::string Canon(std::string_view in) {
  auto c = Canonicalize(in);
  return c ? *c : "ERROR: " + c.error().Text();
}

TEST(JsonCanonicalTest, MatchesGo) {
  for (const CanonicalCase& c : kCanonicalCases) {
    EXPECT_EQ(Canon(c.in), c.want) << Quote(c.in);
  }
}

TEST(JsonCanonicalTest, TokenizerErrorsMatchGo) {
  for (const ErrorCase& c : kSyntaxErrorCases) {
    EXPECT_EQ(Canon(c.in), c.stream) << Quote(c.in);
  }
}

TEST(JsonCanonicalTest, ErrorPayloads) {
  auto trailing = Canonicalize("{} {}");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_NE(trailing.error().As<CanonicalTrailing>(), nullptr);
  EXPECT_EQ(trailing.error().As<ReadError>(), nullptr);

  auto dup = Canonicalize(R"({"a":1,"\u0061":2})");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().As<CanonicalTrailing>(), nullptr);
  ASSERT_NE(dup.error().As<ReadError>(), nullptr);
  EXPECT_EQ(dup.error().As<ReadError>()->kind, ReadError::Kind::kDuplicate);

  auto empty = Canonicalize("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "EOF");
  EXPECT_EQ(empty.error().As<ReadError>()->kind, ReadError::Kind::kEndOfInput);
}

TEST(JsonCanonicalTest, SameDocumentSameBytes) {
  const std::string_view spellings[] = {
      R"({"b":[1,{"y":2,"x":1}],"a":"<\u00e9>"})",
      " {\n \"a\" : \"\\u003c\xc3\xa9\\u003e\" ,\"b\": [ 1 , { \"x\" : 1 , \"y\" : 2 } ] }\n",
      R"({"\u0062":[1,{"\u0078":1,"y":2}],"a":"\u003c\u00E9>"})",
  };
  for (std::string_view s : spellings) {
    EXPECT_EQ(Canon(s), "{\"a\":\"\\u003c\xc3\xa9\\u003e\",\"b\":[1,{\"x\":1,\"y\":2}]}") << s;
  }
  // Numbers are never normalised.
  EXPECT_NE(Canon("[1]"), Canon("[1.0]"));
  EXPECT_NE(Canon("[1e2]"), Canon("[100]"));
}

TEST(JsonCanonicalTest, CanonicalWriteOfBuiltValues) {
  Value v = Value::Object();
  v.Append("z", Value::NumberLiteral("1.50"));
  v.Append("a", Value::String("\b\f\x01\xff"));
  EXPECT_EQ(CanonicalWrite(v), R"({"a":"\b\f\u0001\ufffd","z":1.50})");
}

TEST(JsonCanonicalTest, DeepInput) {
  std::string deep(100000, '[');
  EXPECT_EQ(Canon(deep), "ERROR: invalid character '[' exceeded max depth");
}

TEST(JsonSemanticEqualTest, MatchesGo) {
  for (const EqualCase& c : kEqualCases) {
    EXPECT_EQ(SemanticEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(SemanticEqual(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace zelnor::json
