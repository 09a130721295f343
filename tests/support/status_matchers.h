// Assertions and matchers on Status and Result<T> that say why they failed.
//
//   ZELNOR_ASSERT_OK(store.Save(ctx, row));             // fails the test with the error's text
//   ZELNOR_ASSERT_OK_AND_ASSIGN(auto row, Load(ctx, id)); // the value, or the test fails and returns
//   EXPECT_THAT(Load(ctx, id), IsOkAndHolds(Field(&Row::Title, "t")));
//   EXPECT_THAT(Load(ctx, ""), ErrorIs(ErrInvalid));     // the sentinel anywhere in the cause tree
//
// A bare ASSERT_TRUE(x.ok()) prints nothing of the cause; these print the error's text, and for a
// value that should have been an error, the value's side.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include "zelnor/base/error.h"

namespace zelnor::testsupport {

namespace internal {

// The error of a Status, a Result<T> or an Error (nil when it succeeded).
inline const Error& ErrorOf(const Status& s) { return s.error(); }
inline const Error& ErrorOf(const Error& e) { return e; }
template <class T>
Error ErrorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

inline std::string Describe(const Error& e) { return e ? "error: " + e.Text() : "ok"; }

// An assertion result naming the expression and its error.
template <class V>
::testing::AssertionResult IsOkResult(const char* expression, const V& value) {
  const Error err = ErrorOf(value);
  if (!err) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expression << " failed: " << err.Text();
}

class ErrorIsMatcher {
 public:
  explicit ErrorIsMatcher(Error sentinel) : sentinel_(std::move(sentinel)) {}

  template <class V>
  bool MatchAndExplain(const V& value, ::testing::MatchResultListener* listener) const {
    const Error err = ErrorOf(value);
    *listener << Describe(err);
    return err && err.Is(sentinel_);
  }
  void DescribeTo(std::ostream* os) const { *os << "is an error that wraps " << sentinel_.Text(); }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "is not an error that wraps " << sentinel_.Text();
  }

 private:
  Error sentinel_;
};

// The matcher of IsOkAndHolds for one Result type.
template <class ResultType, class T>
class IsOkAndHoldsImpl : public ::testing::MatcherInterface<ResultType> {
 public:
  template <class InnerMatcher>
  explicit IsOkAndHoldsImpl(const InnerMatcher& inner)
      : inner_(::testing::SafeMatcherCast<const T&>(inner)) {}

  bool MatchAndExplain(ResultType value, ::testing::MatchResultListener* listener) const override {
    if (!value) {
      *listener << Describe(value.error());
      return false;
    }
    ::testing::StringMatchResultListener inner_listener;
    const bool matched = inner_.MatchAndExplain(*value, &inner_listener);
    *listener << "holds " << ::testing::PrintToString(*value);
    if (!inner_listener.str().empty()) *listener << ", " << inner_listener.str();
    return matched;
  }
  void DescribeTo(std::ostream* os) const override {
    *os << "is ok and holds a value that ";
    inner_.DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream* os) const override {
    *os << "is an error, or holds a value that ";
    inner_.DescribeNegationTo(os);
  }

 private:
  ::testing::Matcher<const T&> inner_;
};

template <class InnerMatcher>
class IsOkAndHoldsMatcher {
 public:
  explicit IsOkAndHoldsMatcher(InnerMatcher inner) : inner_(std::move(inner)) {}

  template <class ResultType>
  operator ::testing::Matcher<ResultType>() const {  // NOLINT: a matcher converts implicitly
    using T = typename std::remove_cvref_t<ResultType>::value_type;
    return ::testing::Matcher<ResultType>(new IsOkAndHoldsImpl<ResultType, T>(inner_));
  }

 private:
  InnerMatcher inner_;
};

}  // namespace internal

// Matches a Status, Result<T> or Error that failed with `sentinel` anywhere in its cause tree.
inline ::testing::PolymorphicMatcher<internal::ErrorIsMatcher> ErrorIs(Error sentinel) {
  return ::testing::MakePolymorphicMatcher(internal::ErrorIsMatcher(std::move(sentinel)));
}

// Matches a Result<T> that succeeded with a value that `inner` (a matcher or a value) matches.
template <class InnerMatcher>
internal::IsOkAndHoldsMatcher<InnerMatcher> IsOkAndHolds(InnerMatcher inner) {
  return internal::IsOkAndHoldsMatcher<InnerMatcher>(std::move(inner));
}

}  // namespace zelnor::testsupport

// The Status or Result expr succeeded; else the test fails (ASSERT: and returns) with its error.
#define ZELNOR_ASSERT_OK(...) \
  ASSERT_PRED_FORMAT1(::zelnor::testsupport::internal::IsOkResult, (__VA_ARGS__))
#define ZELNOR_EXPECT_OK(...) \
  EXPECT_PRED_FORMAT1(::zelnor::testsupport::internal::IsOkResult, (__VA_ARGS__))

// ZELNOR_ASSERT_OK_AND_ASSIGN(lhs, expr): expr is a Result<T>; its value is moved into lhs (a
// declaration or an lvalue), or the test fails with the error and returns.
#define ZELNOR_ASSERT_OK_AND_ASSIGN(lhs, ...)                                                     \
  ZELNOR_ASSERT_OK_AND_ASSIGN_IMPL_(ZELNOR_ERROR_CONCAT_(zelnor_assert_ok_and_assign_, __LINE__), \
                                    lhs, __VA_ARGS__)
#define ZELNOR_ASSERT_OK_AND_ASSIGN_IMPL_(tmp, lhs, ...) \
  auto tmp = (__VA_ARGS__);                              \
  ZELNOR_ASSERT_OK(tmp);                                 \
  lhs = std::move(*tmp)
