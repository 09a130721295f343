/*
 * Checks the exact fractions and the checksums of whole plans against tables of expected results,
 * then probes the limits on both sides. The number tests call the internal helper directly, while
 * the plan tests go through encoding, parsing and hashing and so also show that number errors come
 * out of that path unchanged. The remaining tests compare plans with each other or nest arrays
 * deeply.
 */
#include "zelnor/workflow/native/plan_checksum.h"

#include <gtest/gtest.h>

#include <string>

#include "zelnor/base/json/record.h"
#include "zelnor/workflow/native/native_fixture_testing.h"
#include "zelnor/workflow/native/plan_checksum_internal.h"

namespace zelnor::workflow {
namespace {

// A failed decode is recorded with EXPECT_TRUE and the plan is returned anyway, because the ASSERT
// macros work only in functions that return void.
CompiledPlan planFrom(const std::string& text) {
  CompiledPlan plan;
  Status st = json::Unmarshal(text, &plan);
  EXPECT_TRUE(st) << st.error().Text();
  return plan;
}

// Everything but the input refs is the same from call to call, so a difference between two
// checksums comes from the refs.
CompiledPlan planWithRefs(const std::string& refs) { return nativetesting::OneNodePlan(refs); }

// From tests/oracle/nativeplancases/main.py (an independent exact-rational computation).
struct FractionCase {
  const char* text;
  const char* want;
};
// Covers signs, zeros, exponents and reduction. "-7.25e1" is -725/10, which reduces to -145/2, and
// all the spellings of zero give "0" without a sign.
const FractionCase kFractionCases[] = {
    {"1", "1"},
    {"1.0", "1"},
    {"10e-1", "1"},
    {"-2.50", "-5/2"},
    {"0.5", "1/2"},
    {"0", "0"},
    {"-0", "0"},
    {"-0.0", "0"},
    {"1e2", "100"},
    {"1E+2", "100"},
    {"12.5e-3", "1/80"},
    {"0.000", "0"},
    {"123456789012345678901234567890", "123456789012345678901234567890"},
    {"-7.25e1", "-145/2"},
    {"3.14159", "314159/100000"},
    {"100e-2", "1"},
};

TEST(NativeExactFractionTest, LowestTerms) {
  for (const FractionCase& c : kFractionCases) {
    Result<std::string> got = nativeExactFraction(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // Both ends of the exponent range are still accepted: the upper one gives 1 and 1,024 zeros, the
  // lower one puts the same number in the denominator.
  Result<std::string> big = nativeExactFraction("1e1024");
  ASSERT_TRUE(big);
  EXPECT_EQ(*big, "1" + std::string(1024, '0'));
  Result<std::string> small = nativeExactFraction("-1e-1024");
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, "-1/1" + std::string(1024, '0'));
}

TEST(NativeExactFractionTest, Errors) {
  const std::string tooLong(1025, '1');
  const std::string longest(1024, '1');
  struct Case {
    std::string text;
    const char* want;  // nullptr: accepted
  };
  // The limits are met from both sides. A sign counts towards the length, so a minus and 1,024
  // digits are one character too many, whereas zeros in front of an exponent do not count towards
  // its size. "1e" and "1e1.5" expect the exponent error because that check runs before the number
  // is split.
  const Case cases[] = {
      {tooLong, "native plan checksum: number too large"},
      {"-" + longest, "native plan checksum: number too large"},
      {longest, nullptr},
      {"1e1025", "native plan checksum: exponent out of range"},
      {"1e-1025", "native plan checksum: exponent out of range"},
      {"1E+1025", "native plan checksum: exponent out of range"},
      {"1e99999999999999999999999", "native plan checksum: exponent out of range"},
      {"1e", "native plan checksum: exponent out of range"},
      {"1e+", "native plan checksum: exponent out of range"},
      {"1e1.5", "native plan checksum: exponent out of range"},
      {"1e1024", nullptr},
      {"1e-1024", nullptr},
      {"1e0001024", nullptr},
      {"", "native plan checksum: invalid number"},
      {"-", "native plan checksum: invalid number"},
      {"1.", "native plan checksum: invalid number"},
      {".5", "native plan checksum: invalid number"},
      {"0x10", "native plan checksum: invalid number"},
      {"NaN", "native plan checksum: invalid number"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = nativeExactFraction(c.text);
    if (c.want == nullptr) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a good result. Cutting the text to 40 characters keeps the very long numbers out
      // of the log.
      EXPECT_TRUE(got) << c.text.substr(0, 40) << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got) << c.text.substr(0, 40);
      EXPECT_EQ(got.error().Text(), c.want) << c.text.substr(0, 40);
    }
  }
}

// From tests/oracle/nativeplancases/main.py.
struct PlanChecksumCase {
  const char* plan;
  const char* want;
};
// The input refs of the first plan alone hold all six kinds of JSON value, so a change to how any
// kind is written in the normal form breaks its checksum. Such a change would also make checksums
// computed earlier stop matching.
const PlanChecksumCase kPlanChecksumCases[] = {
    {"{\"schema_version\":1,\"workflow_id\":\"exec-1\",\"version\":1,\"nodes\":[{\"node_id\":"
     "\"n1\","
     "\"node_type\":\"task\",\"node_interface\":\"media.generate.image\",\"input_refs\":{"
     "\"prompt\":\"a<b\",\"n\":1.0,\"w\":[0.5,-2.50,10e-1],\"z\":{\"k\":null,\"t\":true}},"
     "\"timeout_seconds\":600}],\"edges\":null}",
     "native-json-v1:a2f237223a83cdaacb38581ba2ff520a1f6d442f84eacbcdfe60d04c077588a7"},
    {"{\"schema_version\":1,\"workflow_id\":\"exec-2\",\"version\":1,\"nodes\":[{\"node_id\":\"a\","
     "\"node_type\":\"task\",\"node_interface\":\"workflow.resource.attach\",\"input_refs\":{"
     "\"resource_id\":\"r1\"},\"allowed_next_nodes\":[\"b\"]},{\"node_id\":\"b\",\"node_type\":"
     "\"agent\",\"node_interface\":\"workflow.agent.run\",\"policy\":{\"retry\":{\"max\":2,"
     "\"backoff\":1.5e0}}}],\"edges\":[{\"from_node_id\":\"a\",\"to_node_id\":\"b\","
     "\"condition\":{\"gt\":12.50}}]}",
     "native-json-v1:d4577ff93bc320078ca3a45ab2bbe6fa8ba84e8ea9ff1a3b5c4d23f7eecd4304"},
};

TEST(NativeMemberPlanChecksumTest, MatchesOracle) {
  for (const PlanChecksumCase& c : kPlanChecksumCases) {
    CompiledPlan plan = planFrom(c.plan);
    Result<std::string> got = NativeMemberPlanChecksum(&plan);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    // 15 characters of prefix and 64 hex digits.
    EXPECT_EQ(got->size(), 79u);
    EXPECT_EQ(got->substr(0, 15), "native-json-v1:");
  }
}

TEST(NativeMemberPlanChecksumTest, SpellingOfNumbersKeyOrderAndBlanksDoNotCount) {
  CompiledPlan a = planWithRefs("{\"n\": 1, \"m\": {\"x\": 0.5, \"y\": [2]}}");
  // The same values as in `a` with the keys reversed, 0.5 written as 5e-1, and 1 and 2 written
  // with a fraction of zero.
  CompiledPlan b = planWithRefs("{\"m\":{\"y\":[2.0],\"x\":5e-1},\"n\":1.0}");
  // Differs from `b` only in 1.01 for 1.0, a change of value and not of spelling.
  CompiledPlan c = planWithRefs("{\"m\":{\"y\":[2.0],\"x\":5e-1},\"n\":1.01}");
  CompiledPlan d = planWithRefs("{\"m\":{\"y\":[\"2\"],\"x\":5e-1},\"n\":1}");
  Result<std::string> ca = NativeMemberPlanChecksum(&a);
  Result<std::string> cb = NativeMemberPlanChecksum(&b);
  Result<std::string> cc = NativeMemberPlanChecksum(&c);
  Result<std::string> cd = NativeMemberPlanChecksum(&d);
  ASSERT_TRUE(ca && cb && cc && cd);
  EXPECT_EQ(*ca, *cb);
  EXPECT_NE(*ca, *cc);
  EXPECT_NE(*ca, *cd);  // a string "2" is not the number 2
}

TEST(NativeMemberPlanChecksumTest, Errors) {
  EXPECT_EQ(NativeMemberPlanChecksum(nullptr).error().Text(), "native plan checksum: missing plan");
  struct Case {
    std::string refs;
    const char* want;  // nullptr: accepted
  };
  // The same limits as for single numbers, now with the number inside a plan. The case with the
  // array shows that an error from a nested value is passed up through the walk.
  const Case cases[] = {
      {"{\"n\":" + std::string(1025, '7') + "}", "native plan checksum: number too large"},
      {"{\"n\":" + std::string(1024, '7') + "}", nullptr},
      {"{\"n\":1e1025}", "native plan checksum: exponent out of range"},
      {"{\"n\":[1e-1025]}", "native plan checksum: exponent out of range"},
      {"{\"n\":1e1024}", nullptr},
      {"{\"n\":1,\"n\":2}", nullptr},  // a repeated key: the last counts, as when Go decodes
  };
  for (const Case& c : cases) {
    CompiledPlan plan = planWithRefs(c.refs);
    Result<std::string> got = NativeMemberPlanChecksum(&plan);
    if (c.want == nullptr) {
      EXPECT_TRUE(got) << c.refs.substr(0, 40) << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got) << c.refs.substr(0, 40);
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

TEST(NativeMemberPlanChecksumTest, DeepNestingDoesNotCrash) {
  // The normal form is built by a recursion that goes one level deeper for each array, so these
  // depths exercise the stack. A checksum is expected at every depth, not an error.
  for (int depth : {65, 1000, 9000}) {
    std::string refs = "{\"n\":" + std::string(depth, '[') + "1" + std::string(depth, ']') + "}";
    CompiledPlan plan = planWithRefs(refs);
    Result<std::string> got = NativeMemberPlanChecksum(&plan);
    EXPECT_TRUE(got) << depth;
  }
}

}  // namespace
}  // namespace zelnor::workflow
