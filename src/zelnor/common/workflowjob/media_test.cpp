/*
 * Checks the job input and output records by decoding literal JSON, looking at the members, and,
 * for the input, encoding it again and comparing the whole text. The comparison is by exact
 * string, so key order and omitted keys matter as much as the values.
 */
#include "zelnor/common/workflowjob/media.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/status_matchers.h"

namespace zelnor::common::workflowjob {
namespace {

// Unknown keys are ignored, 64-bit integers stay exact, and a zero run duration is left out.
TEST(WorkflowMediaGenerateJobInput, DecodesAndEncodesExactly) {
  // The user id is 2^53 + 1, the first positive integer a double cannot hold; a decoder going
  // through double would yield 9007199254740992. The epoch is the largest int64_t. The keys
  // prompt, extra and steps have no member to land in.
  const std::string text =
      R"({"user_id":9007199254740993,"billing_mode":"free","prompt":"a cat",)"
      R"("free_generation":{"ticket_id":"t1","allocation_epoch":9223372036854775807,"workspace_id":"ws","extra":1},)"
      R"("free_usage_pricing":{"schema_version":1,"status":"available","credit_cent":120,)"
      R"("pricing_metadata":{"rate":1.0}},)"
      R"("execution_plan":{"ability_key":"img","max_run_duration_seconds":900,"steps":[1]}})";
  WorkflowMediaGenerateJobInput in;
  Status st = json::Unmarshal(text, &in);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(in.UserID, 9007199254740993LL);
  ASSERT_TRUE(in.FreeGeneration.has_value());
  EXPECT_EQ(in.FreeGeneration->AllocationEpoch, 9223372036854775807LL);
  ASSERT_TRUE(in.FreeUsagePricing.has_value());
  EXPECT_EQ(in.FreeUsagePricing->CreditCent, 120);
  EXPECT_EQ(in.ExecutionPlan.MaxRunDurationSeconds, 900);
  Result<std::string> out = json::Marshal(in);
  ZELNOR_ASSERT_OK(out);
  // The three unknown keys are gone after the round trip, and the rate is still written as 1.0,
  // not 1, because free-form values keep their text.
  EXPECT_EQ(
      *out,
      R"({"user_id":9007199254740993,"billing_mode":"free",)"
      R"("free_generation":{"ticket_id":"t1","allocation_epoch":9223372036854775807,"workspace_id":"ws"},)"
      R"("free_usage_pricing":{"schema_version":1,"status":"available","credit_cent":120,)"
      R"("pricing_metadata":{"rate":1.0}},)"
      R"("execution_plan":{"ability_key":"img","max_run_duration_seconds":900}})");

  // Absent optionals leave no key, while user_id appears even at 0.
  WorkflowMediaGenerateJobInput bare;
  bare.BillingMode = "free";
  bare.ExecutionPlan.AbilityKey = "img";
  EXPECT_EQ(*json::Marshal(bare),
            R"({"user_id":0,"billing_mode":"free","execution_plan":{"ability_key":"img"}})");
}

TEST(WorkflowMediaGenerateJobOutput, KeepsFreeFormPricingMetadata) {
  WorkflowMediaGenerateJobOutput out;
  Status st = json::Unmarshal(
      R"({"provider_task_id":"p1","pricing_metadata":{"free_upscale":{"source_provider_task_id":"a","provider_task_id":"b"}},"other":true})",
      &out);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(out.ProviderTaskID, "p1");
  ASSERT_TRUE(out.PricingMetadata.has_value());
  // The map's at() throws when the key is missing, which fails the test here.
  const json::Value& upscale = out.PricingMetadata->at("free_upscale");
  ASSERT_TRUE(upscale.IsObject());
  EXPECT_EQ(upscale.Find("provider_task_id")->AsString(), "b");
}

}  // namespace
}  // namespace zelnor::common::workflowjob
