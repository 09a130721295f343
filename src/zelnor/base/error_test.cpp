/*
 * Checks the error type and what is built on it: matching through a tree of causes, typed
 * payloads, the Status and Result return types, and Go-style formatting. Two shared sentinels
 * supply most of the failures. The propagation tests put small step functions, which fail on
 * request, through one table of cases, first with spelled-out checks and then with macros, and
 * expect the same outcome from both. The formatting test compares finished strings with the
 * expected text.
 */
#include "zelnor/base/error.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>

#include "tests/support/status_matchers.h"

namespace zelnor {
namespace {

// Matching goes by object, so a test that expects a match must use these sentinels rather than
// build new ones from the same text.
const Error kErrNotFound = Error::New("NOT_FOUND");
const Error kErrInvalid = Error::New("INVALID");

struct ValidationError {
  std::string field;
};

TEST(Error, NilAndText) {
  Error nil;
  EXPECT_TRUE(nil.IsNil());
  EXPECT_FALSE(static_cast<bool>(nil));
  EXPECT_EQ(nil.Text(), "<nil>");
  EXPECT_TRUE(nil.Is(Error()));
  EXPECT_FALSE(nil.Is(kErrNotFound));
  EXPECT_FALSE(kErrNotFound.Is(Error()));
  EXPECT_EQ(kErrNotFound.Text(), "NOT_FOUND");
}

TEST(Error, SentinelsAreComparedByIdentityNotText) {
  Error same_text = Error::New("NOT_FOUND");
  EXPECT_FALSE(same_text.Is(kErrNotFound));
  EXPECT_TRUE(kErrNotFound.Is(kErrNotFound));
  Error alias = kErrNotFound;  // one object exported under two names
  EXPECT_TRUE(alias.Is(kErrNotFound));
  EXPECT_TRUE(alias == kErrNotFound);
}

TEST(Error, WrapChainsAndTrees) {
  Error one = Errorf("load project %q: %w", "p1", kErrNotFound);
  EXPECT_EQ(one.Text(), "load project \"p1\": NOT_FOUND");
  EXPECT_TRUE(one.Is(kErrNotFound));
  EXPECT_FALSE(one.Is(kErrInvalid));

  // Both %w operands become causes. kErrNotFound is not among them directly; Is reaches it one
  // level further down, through one.
  Error two = Errorf("%w: %w", kErrInvalid, one);
  EXPECT_EQ(two.Text(), "INVALID: load project \"p1\": NOT_FOUND");
  EXPECT_TRUE(two.Is(kErrInvalid));
  EXPECT_TRUE(two.Is(kErrNotFound));
  EXPECT_TRUE(two.Is(one));
  // Only direct causes are counted, kErrInvalid and one, although kErrNotFound can be matched
  // below them too.
  EXPECT_EQ(two.Causes().size(), 2u);

  // %v keeps only the text: the cause is not reachable.
  Error text_only = Errorf("%w: %v", kErrInvalid, kErrNotFound);
  EXPECT_EQ(text_only.Text(), "INVALID: NOT_FOUND");
  EXPECT_TRUE(text_only.Is(kErrInvalid));
  EXPECT_FALSE(text_only.Is(kErrNotFound));

  // A sentinel may wrap another sentinel.
  Error deleted = Error::Wrap("project deleted", {kErrInvalid});
  EXPECT_TRUE(Errorf("save: %w", deleted).Is(kErrInvalid));
}

TEST(Error, TypedPayloadFoundThroughTheTree) {
  Error typed = Error::Typed("bad field", ValidationError{"name"}, {kErrInvalid});
  Error outer = Errorf("create: %w", typed);
  // As gives null when the tree has no payload of the type, so the test must stop here before the
  // next line dereferences it.
  ASSERT_NE(outer.As<ValidationError>(), nullptr);
  EXPECT_EQ(outer.As<ValidationError>()->field, "name");
  EXPECT_TRUE(outer.Is(kErrInvalid));
  EXPECT_EQ(kErrInvalid.As<ValidationError>(), nullptr);
  EXPECT_EQ(Error().As<ValidationError>(), nullptr);
  EXPECT_EQ(outer.As<int>(), nullptr);
}

TEST(Error, NilCausesAreDropped) {
  // The nil operand leaves a marker in the text but no entry among the causes.
  Error e = Errorf("x: %w", Error());
  EXPECT_EQ(e.Text(), "x: %!w(<nil>)");
  EXPECT_TRUE(e.Causes().empty());
}

TEST(Error, StatusAndResult) {
  Status ok = Ok();
  ZELNOR_EXPECT_OK(ok);
  Status bad = kErrInvalid;
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(kErrInvalid));

  auto parse = [](bool good) -> Result<int> {
    if (!good) return Fail(kErrInvalid);
    return 7;
  };
  EXPECT_EQ(parse(true).value(), 7);
  EXPECT_TRUE(parse(false).error().Is(kErrInvalid));
}

// The one propagation spelling, `if (!x) return Fail(x.error());`, in both return types and from
// both kinds of x; a function that succeeds on every step returns its value.
Status checkStep(bool fail) { return fail ? Status(kErrInvalid) : Ok(); }
Result<int> countStep(bool fail) {
  if (fail) return Fail(kErrNotFound);
  return 7;
}

// The check runs before the count and the first failure returns, so with both flags true countStep
// is never called and kErrInvalid comes back. On success the count is dropped, since a Status
// carries no value.
Status statusFrom(bool fail_check, bool fail_count) {
  if (Status st = checkStep(fail_check); !st) return Fail(st.error());
  Result<int> n = countStep(fail_count);
  if (!n) return Fail(n.error());
  return Ok();
}

Result<int> resultFrom(bool fail_check, bool fail_count) {
  if (Status st = checkStep(fail_check); !st) return Fail(st.error());
  Result<int> n = countStep(fail_count);
  if (!n) return Fail(n.error());
  return *n + 1;
}

// Which step fails, and the error the caller must get back (nil when both succeed).
struct PropagationCase {
  bool fail_check, fail_count;
  Error want;
};
// Must stay below the sentinels it copies, because namespace-scope objects in one file are
// initialized from top to bottom. The last row fails both steps and wants kErrInvalid, which pins
// down the order in which the steps run.
const PropagationCase kPropagationCases[] = {{false, false, Error()},
                                             {true, false, kErrInvalid},
                                             {false, true, kErrNotFound},
                                             {true, true, kErrInvalid}};

TEST(Fail, PropagatesFromStatusAndResultIntoBoth) {
  for (const PropagationCase& c : kPropagationCases) {
    Status st = statusFrom(c.fail_check, c.fail_count);
    EXPECT_EQ(st.error(), c.want);
    // The two conversions to bool have opposite senses: a successful Status is true, while a nil
    // Error is false.
    EXPECT_EQ(static_cast<bool>(st), c.want.IsNil());
    Result<int> r = resultFrom(c.fail_check, c.fail_count);
    if (c.want.IsNil()) {
      ZELNOR_ASSERT_OK(r);
      EXPECT_EQ(*r, 8);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.want);  // the same error object, not a copy of its text
    }
  }
}

// The same steps through the two macros: the first failing step's error, the same object, in both
// return types; the assigned value when every step succeeds.
Status statusByMacro(bool fail_check, bool fail_count, int* seen) {
  ZELNOR_RETURN_IF_ERROR(checkStep(fail_check));
  // Here the target is an existing object. On failure the macro returns before assigning, so the
  // caller's value stays as it was.
  ZELNOR_ASSIGN_OR_RETURN(*seen, countStep(fail_count));
  return Ok();
}

Result<int> resultByMacro(bool fail_check, bool fail_count) {
  ZELNOR_RETURN_IF_ERROR(checkStep(fail_check));
  // countStep runs here only for its error, and again on the next line for its value.
  ZELNOR_RETURN_IF_ERROR(countStep(fail_count));  // a Result passed on as a Status
  ZELNOR_ASSIGN_OR_RETURN(const int n, countStep(fail_count));
  // The preprocessor lets only parentheses shield a comma, so the one inside the angle brackets
  // splits the macro's arguments, and the macro has to cope with that. The pair is (7, 1), which
  // sums to the expected 8.
  ZELNOR_ASSIGN_OR_RETURN(auto pair, Result<std::pair<int, int>>(std::pair(n, 1)));
  return pair.first + pair.second;
}

TEST(Fail, TheMacrosPropagateLikeTheSpelledForm) {
  for (const PropagationCase& c : kPropagationCases) {
    int seen = 0;
    Status st = statusByMacro(c.fail_check, c.fail_count, &seen);
    EXPECT_EQ(st.error(), c.want);
    EXPECT_EQ(seen, c.want.IsNil() ? 7 : 0);
    Result<int> r = resultByMacro(c.fail_check, c.fail_count);
    EXPECT_EQ(r, c.want.IsNil() ? Result<int>(8) : Result<int>(Fail(c.want)));
  }
}

TEST(Result, ComparesAndConvertsAsExpected) {
  Result<int> seven = 7;
  EXPECT_EQ(seven, 7);
  EXPECT_EQ(seven, Result<int>(7));
  EXPECT_NE(seven, Result<int>(Fail(kErrInvalid)));
  EXPECT_EQ(Result<int>(Fail(kErrInvalid)), Result<int>(Fail(kErrInvalid)));  // the same error
  EXPECT_NE(Result<int>(Fail(kErrInvalid)), Result<int>(Fail(kErrNotFound)));
  // A std::expected of the same types converts both ways.
  std::expected<int, Error> plain = seven;
  Result<int> back = plain;
  EXPECT_EQ(back, 7);
  // One object goes from a value to an error and back to a value.
  seven = Fail(kErrNotFound);
  EXPECT_TRUE(seven.error().Is(kErrNotFound));
  seven = 3;
  EXPECT_EQ(seven, 3);
}

TEST(Fail, StatusFromFailKeepsTheErrorAndWraps) {
  Status st = Fail(Errorf("save: %w", kErrNotFound));
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(kErrNotFound));
  EXPECT_EQ(st.error().Text(), "save: NOT_FOUND");
}

// got is formatted before it is stored, so rows can differ in the number and types of their
// Sprintf arguments.
struct FormatCase {
  std::string got;
  std::string want;
};

TEST(Sprintf, GoVerbs) {
  const Error nil;
  // Misuse shows up as a marker in the text: a missing or spare operand, a type the verb does not
  // take, a trailing %. Width includes the sign, so %05d turns -42 into -0042. Precision cuts
  // before width pads, so %8.3s keeps abc and puts 5 spaces in front.
  const FormatCase cases[] = {
      {Sprintf("%s and %v", "a", "b"), "a and b"},
      {Sprintf("%d|%v|%5d|%-5d|%05d|%+d", 42, -7, 3, 3, -42, 5), "42|-7|    3|3    |-0042|+5"},
      {Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%x %X %x %#x", 255, 255, "hi", 255), "ff FF 6869 0xff"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("%q", 'x'), "'x'"},
      {Sprintf("%.2f %.0f %f", 3.14159, 2.5, 1.0), "3.14 2 1.000000"},
      {Sprintf("%v %v %v", 1.0, 0.000001, 1e21), "1 1e-06 1e+21"},
      {Sprintf("%v", nil), "<nil>"},
      {Sprintf("%s", nil), "%!s(<nil>)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, 2), "1%!(EXTRA int=2)"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%8.3s|", "abcdef"), "     abc|"},
      {Sprintf("%v", kErrNotFound), "NOT_FOUND"},
      {Sprintf("%q", kErrNotFound), "\"NOT_FOUND\""},
      {Sprintf("%w", kErrNotFound), "%!w(*errors.errorString=NOT_FOUND)"},
      {Sprintf("%c", 0x4e16), "\xe4\xb8\x96"},
      {Sprintf("trailing %"), "trailing %!(NOVERB)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace zelnor
