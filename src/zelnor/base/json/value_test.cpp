/*
 * Checks the JSON value through its public interface: kinds, number conversions, lookups, editing
 * and equality. The two conversion tests run tables of literals against an expected value or the
 * exact error text. The others build values by hand or with Parse, and several compare what Write
 * prints, so a fault in the reader or writer can fail them too.
 */
#include "zelnor/base/json/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "tests/support/status_matchers.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/writer.h"

namespace zelnor::json {
namespace {

TEST(JsonValueTest, Kinds) {
  EXPECT_EQ(Value().kind(), Kind::kNull);
  EXPECT_EQ(Value::Bool(false).kind(), Kind::kBool);
  EXPECT_EQ(Value::Int(1).kind(), Kind::kNumber);
  EXPECT_EQ(Value::String("x").kind(), Kind::kString);
  EXPECT_EQ(Value::Array().kind(), Kind::kArray);
  EXPECT_EQ(Value::Object().kind(), Kind::kObject);
  EXPECT_EQ(KindName(Kind::kBool), "boolean");
  EXPECT_EQ(KindName(Kind::kObject), "object");
  EXPECT_EQ(Value::Int(-42).NumberText(), "-42");
  // AsString accepts a number as well as a string and gives its literal text.
  EXPECT_EQ(Value::Uint(42).AsString(), "42");
}

TEST(JsonValueTest, IntegerConversions) {
  // Results and errors share a column because both are compared as text, so each row states in
  // full what the two conversions do with its literal.
  struct Case {
    std::string_view literal;
    std::string_view int64;   // value or error text
    std::string_view uint64;  // value or error text
  } cases[] = {
      {"0", "0", "0"},
      {"-0", "0", "0"},
      {"1e2", "100", "100"},
      {"1.5e1", "15", "15"},
      {"1.0", "1", "1"},
      {"0.0e-5", "0", "0"},
      {"1.5", R"(strconv.ParseInt: parsing "1.5": invalid syntax)",
       R"(strconv.ParseUint: parsing "1.5": invalid syntax)"},
      {"1e-1", R"(strconv.ParseInt: parsing "1e-1": invalid syntax)",
       R"(strconv.ParseUint: parsing "1e-1": invalid syntax)"},
      {"-1", "-1", R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"9223372036854775807", "9223372036854775807", "9223372036854775807"},
      {"9223372036854775808",
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)",
       "9223372036854775808"},
      {"-9223372036854775808", "-9223372036854775808",
       R"(strconv.ParseUint: parsing "-9223372036854775808": invalid syntax)"},
      {"-9223372036854775809",
       R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)",
       R"(strconv.ParseUint: parsing "-9223372036854775809": invalid syntax)"},
      {"18446744073709551615",
       R"(strconv.ParseInt: parsing "18446744073709551615": value out of range)",
       "18446744073709551615"},
      {"18446744073709551616",
       R"(strconv.ParseInt: parsing "18446744073709551616": value out of range)",
       R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)"},
      {"1e30", R"(strconv.ParseInt: parsing "1e30": value out of range)",
       R"(strconv.ParseUint: parsing "1e30": value out of range)"},
      {"1e999999999999", R"(strconv.ParseInt: parsing "1e999999999999": value out of range)",
       R"(strconv.ParseUint: parsing "1e999999999999": value out of range)"},
      {"123456789012345678900e-2", "1234567890123456789", "1234567890123456789"},
  };
  // Neighbouring rows sit on either side of a limit: 9223372036854775807 fits both targets, one
  // more fits just uint64_t. The last row has 21 digits as written yet passes, because its value
  // has 19.
  for (const Case& c : cases) {
    Value v = Value::NumberLiteral(std::string(c.literal));
    auto i = v.ToInt64();
    EXPECT_EQ(i ? std::to_string(*i) : i.error().Text(), c.int64) << c.literal;
    auto u = v.ToUint64();
    EXPECT_EQ(u ? std::to_string(*u) : u.error().Text(), c.uint64) << c.literal;
  }
}

TEST(JsonValueTest, DoubleConversions) {
  // An empty `error` marks a row that must succeed; in the other rows `want` is not looked at.
  struct Case {
    std::string_view literal;
    double want;
    std::string_view error;
  } cases[] = {
      {"0.1", 0.1, ""},
      {"-0", -0.0, ""},
      {"1e2", 100, ""},
      {"5e-324", 5e-324, ""},
      {"1e-400", 0, ""},
      {"-1e-400", -0.0, ""},
      {"1.7976931348623157e308", std::numeric_limits<double>::max(), ""},
      {"1e400", 0, R"(strconv.ParseFloat: parsing "1e400": value out of range)"},
      {"-1e400", 0, R"(strconv.ParseFloat: parsing "-1e400": value out of range)"},
  };
  for (const Case& c : cases) {
    auto d = Value::NumberLiteral(std::string(c.literal)).ToDouble();
    if (c.error.empty()) {
      ZELNOR_ASSERT_OK(d) << c.literal << ": " << d.error().Text();
      // The comparison is exact on purpose: 0.1 has to become the very double the compiler makes
      // of it, not one close by.
      EXPECT_EQ(*d, c.want) << c.literal;
      // -0.0 == 0.0 is true, so the check above would accept a lost sign. The rows -0 and -1e-400
      // depend on this one.
      EXPECT_EQ(std::signbit(*d), std::signbit(c.want)) << c.literal;
    } else {
      ASSERT_FALSE(d.has_value()) << c.literal;
      EXPECT_EQ(d.error().Text(), c.error);
    }
  }
}

TEST(JsonValueTest, ObjectLookups) {
  auto v =
      Parse(R"({"Name":1,"name":2,"NAME":3,"other":4})", {.duplicates = Duplicates::kLastWins});
  ZELNOR_ASSERT_OK(v);
  EXPECT_EQ(v->Find("name")->NumberText(), "2");
  // Find does not fold case, so this spelling matches none of the three variants.
  EXPECT_EQ(v->Find("nAmE"), nullptr);
  EXPECT_EQ(v->FindFold("name")->NumberText(), "2");  // exact match preferred
  EXPECT_EQ(v->FindFold("nAmE")->NumberText(), "1");  // else the first folded match
  EXPECT_EQ(v->FindFold("OTHER")->NumberText(), "4");
  EXPECT_EQ(v->FindFold("missing"), nullptr);
  // Unicode simple folding: the Kelvin sign folds to k.
  auto k = Parse("{\"\xe2\x84\xaa\":1}");
  ZELNOR_ASSERT_OK(k);
  // The key is a three-byte UTF-8 character, so folding limited to ASCII letters would miss it.
  EXPECT_NE(k->FindFold("k"), nullptr);

  Value dup = Value::Object();
  dup.Append("a", Value::Int(1));
  dup.Append("a", Value::Int(2));
  EXPECT_EQ(dup.Find("a")->NumberText(), "2");  // the last one
  // Set replaces the member that Find returns, the last one, so the first "a" keeps its 1 and no
  // third member appears.
  dup.Set("a", Value::Int(3));
  // Key sorting is off so that the output shows the members in their stored order.
  EXPECT_EQ(Write(dup, {.sort_keys = false}), R"({"a":1,"a":3})");
  dup.Set("b", Value::Int(4));
  EXPECT_EQ(Write(dup, {.sort_keys = false}), R"({"a":1,"a":3,"b":4})");
  // A lookup on a number answers null instead of asserting, so this line holds in debug builds
  // too.
  EXPECT_EQ(Value::Int(1).Find("a"), nullptr);
}

TEST(JsonValueTest, BuildingAndEquality) {
  Value a;
  a.Push(Value::Int(1));  // null becomes an array
  a.Push(Value::String("x"));
  EXPECT_TRUE(a.IsArray());
  EXPECT_EQ(a.size(), 2u);
  Value o;
  o.Set("k", a);  // null becomes an object
  EXPECT_EQ(Write(o), R"({"k":[1,"x"]})");

  Value copy = o;
  EXPECT_TRUE(copy == o);
  copy.Find("k")->MutableItems()[0] = Value::NumberLiteral("1.0");
  EXPECT_FALSE(copy == o);                  // numbers compare as literal text
  EXPECT_EQ(Write(o), R"({"k":[1,"x"]})");  // the copy is deep

  // Member order matters for equality.
  auto x = Parse(R"({"a":1,"b":2})");
  auto y = Parse(R"({"b":2,"a":1})");
  EXPECT_FALSE(*x == *y);
  // The spaces move the first number from offset 5 to offset 8, which must not affect equality.
  EXPECT_TRUE(*x == *Parse(R"({ "a" : 1 , "b" : 2 })"));
  // Both carry a false flag internally, so telling them apart depends on comparing the kinds.
  EXPECT_FALSE(Value() == Value::Bool(false));
  EXPECT_TRUE(Value::Bool(true) == Value::Bool(true));

  // Assigning a child to its parent.
  Value nested = *Parse(R"({"inner":{"leaf":[1,2]}})");
  // Copy assignment from inside the value being replaced: the child has to be copied before the
  // old tree is destroyed.
  nested = *nested.Find("inner");
  EXPECT_EQ(Write(nested), R"({"leaf":[1,2]})");
  // The same with a move, which takes a separate path: the child's contents are lifted out before
  // the parent's storage goes.
  nested = std::move(*nested.Find("leaf"));
  EXPECT_EQ(Write(nested), "[1,2]");
  Value self = nested;
  Value& same = self;  // through a reference: the compiler would warn about a plain self = self
  // Self-assignment must leave the contents alone; destroying first would leave nothing to copy.
  self = same;
  EXPECT_EQ(Write(self), "[1,2]");
}

TEST(JsonValueTest, WrongKindAccessorsAreEmptyInRelease) {
#ifdef NDEBUG
  // With NDEBUG the asserts compile to nothing, so wrong-kind calls return and their fallback
  // results can be checked.
  Value n = Value::Int(1);
  EXPECT_TRUE(n.Items().empty());
  EXPECT_TRUE(n.Members().empty());
  EXPECT_FALSE(Value::String("x").AsBool());
  EXPECT_EQ(Value().AsString(), "");
#else
  // Skipping reports the test as not run, where an empty body would count as a pass.
  GTEST_SKIP() << "the accessors assert in debug builds";
#endif
}

}  // namespace
}  // namespace zelnor::json
