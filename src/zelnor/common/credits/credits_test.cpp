/*
 * Pins the error texts, the classification of insufficient credits, and the registration of the
 * metrics. The metrics live in the process-wide default registry, where a second Init is fatal, so
 * one test calls it directly and the repeated call is confined to a death test.
 */
#include "zelnor/common/credits/credits.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/status_matchers.h"

namespace zelnor::common::credits {
namespace {

TEST(CreditAPIError, Text) {
  // Both the status 402 and the code 2010 are set, and the business code wins.
  EXPECT_EQ((CreditAPIError{"consume", 402, 2010, "balance too low", "{\"secret\":1}"}).Error(),
            "credit consume failed: code=2010 message=balance too low");
  EXPECT_EQ((CreditAPIError{"reserve", 503, 0, "unavailable", "body"}).Error(),
            "credit reserve failed: http_status=503 message=unavailable");
  EXPECT_EQ((CreditAPIError{"balance", 0, 0, "timeout", ""}).Error(),
            "credit balance failed: timeout");
}

TEST(CreditAPIError, InsufficientCredits) {
  struct Case {
    zelnor::Error err;
    bool want;
  };
  const Case cases[] = {
      {zelnor::Error(), false},
      {ErrInsufficientCredits, true},
      {Errorf("consume: %w", ErrInsufficientCredits), true},
      {NewCreditAPIError({"consume", 402, 2010, "low", ""}), true},
      {NewCreditAPIError({"consume", 0, 2001, "low", ""}), true},
      {Errorf("reserve: %w", NewCreditAPIError({"reserve", 0, 2001, "low", ""})), true},
      {NewCreditAPIError({"consume", 402, 0, "payment required", ""}), false},
      {NewCreditAPIError({"consume", 200, 2002, "other", ""}), false},
      {zelnor::Error::New("insufficient_credits"), false},  // same text, another error
  };
  for (const Case& c : cases) EXPECT_EQ(IsInsufficientCreditsError(c.err), c.want) << c.err.Text();
  zelnor::Error e = NewCreditAPIError({"consume", 402, 2010, "low", "raw body"});
  ASSERT_NE(e.As<CreditAPIError>(), nullptr);
  EXPECT_EQ(e.As<CreditAPIError>()->Body, "raw body");
  // The raw answer stays reachable through As but must not leak into the text.
  EXPECT_EQ(e.Text().find("raw body"), std::string::npos);
}

TEST(Credits, MetricsAndSlots) {
  Init();
  EXPECT_EQ(DeductionObserverSlots().Capacity(), 16u);
  auto summary = CreditsCallDuration()->WithLabelValues("consume", "v2");
  ASSERT_TRUE(summary);
  // The values 1 to 1000 put quantile q near 1000q, so a rank error of 0.05 allows 50 at the
  // median, 0.01 allows 10 at 0.9 and 0.001 allows 1 at 0.99; the last two tolerances add a half.
  for (int i = 1; i <= 1000; ++i) summary->Observe(i);
  EXPECT_EQ(summary->Count(), 1000u);
  EXPECT_NEAR(summary->Quantile(0.5), 500, 50);
  EXPECT_NEAR(summary->Quantile(0.99), 990, 1.5);
  // Reading through the registry rather than the summary shows that Init registered it.
  auto exposed = obs::DefaultRegistry().SampleValue(
      "credits_call_duration_ms",
      {{"method", "consume"}, {"api_version", "v2"}, {"quantile", "0.9"}});
  ASSERT_TRUE(exposed.has_value());
  EXPECT_NEAR(*exposed, 900, 10.5);
  ZELNOR_EXPECT_OK(CreditsCallTotal()->WithLabelValues("consume", "ok", "", "v2"));
  // One value for three labels is refused with an error.
  EXPECT_FALSE(CreditsAttributionTotal()->WithLabelValues("consume").has_value());
}

TEST(CreditsDeathTest, SecondRegistrationEndsTheProcess) {
  // The statement runs in a child process, so its registrations do not reach the other tests.
  // Calling Init twice there makes the outcome independent of whether the parent has already
  // registered the metrics.
  EXPECT_EXIT(
      {
        Init();
        Init();
      },
      ::testing::ExitedWithCode(2), "^panic: duplicate metrics collector registration attempted");
}

}  // namespace
}  // namespace zelnor::common::credits
