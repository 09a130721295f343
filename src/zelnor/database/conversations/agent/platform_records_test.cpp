// The conversation and run records on both dialects: columns, defaults and unique indexes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/errors.h"

namespace zelnor::database {
namespace {

// Runs each test once per dialect against the two agent tables. SetUp migrates them through db_,
// so a test starts with the columns, defaults and indexes that AutoMigrate built from the record
// types and can go straight to reading the schema or creating rows.
class ConvRunRecordsTest : public testsupport::DialectSessionTest {
 protected:
  void SetUp() override {
    DialectSessionTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns only from that call, so it has to be
    // checked here before the migration uses db_.
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = db_.AutoMigrate<AgentPlatformConversationPO, AgentPlatformRunPO>(ctx_);
    ZELNOR_ASSERT_OK(st);
  }
  const Context ctx_ = Context::Background();
};

// The second argument turns the dialect string into the test name suffix, so a failure reads as
// RunRoundTrip/sqlite instead of RunRoundTrip/1.
INSTANTIATE_TEST_SUITE_P(Dialects, ConvRunRecordsTest, ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

// Compares names as an ordered list, so a column that is added, dropped, renamed or merely moved
// fails the test. A new column has to go into this list at its place in the table.
TEST_P(ConvRunRecordsTest, RunColumnsInTableOrder) {
  const std::vector<std::string> want = {
      "run_id",
      "conversation_id",
      "project_id",
      "thread_id",
      "task_id",
      "parent_run_id",
      "run_reason",
      "source_question_id",
      "input_visibility",
      "run_scope",
      "turn",
      "client_run_id",
      "request_payload_hash",
      "request_id",
      "skill_id",
      "platform_preset_id",
      "platform_conversation_id",
      "platform_session_id",
      "platform_stream_key",
      "platform_status",
      "status",
      "last_platform_sse_id",
      "resolved_model_preset_json",
      "media_model_selection_json",
      "media_model_selection_fingerprint",
      "runtime_generation_approval",
      "usage_audit_json",
      "terminal_payload_json",
      "continuation_context_json",
      "llm_charged_credit_cents",
      "llm_billing_state",
      "llm_billing_json",
      "workflow_result_delivery_mode",
      "workflow_result_submission_json",
      "workflow_result_submitted_at",
      "error_code",
      "error_message",
      "started_at",
      "finished_at",
      "created_at",
      "updated_at",
  };
  Result<std::vector<orm::ColumnInfo>> cols = db_.Columns(ctx_, "agent_platform_runs");
  ZELNOR_ASSERT_OK(cols);
  std::vector<std::string> got;
  for (const orm::ColumnInfo& c : *cols) got.push_back(c.name);
  EXPECT_EQ(got, want);
  // Type names and nullability are checked on postgres only; the column order above holds for both
  // dialects.
  if (postgres()) {
    for (const orm::ColumnInfo& c : *cols) {
      if (c.name == "runtime_generation_approval" || c.name == "llm_charged_credit_cents") {
        EXPECT_FALSE(c.nullable) << c.name;
      }
      if (c.name == "request_payload_hash" || c.name == "media_model_selection_fingerprint") {
        EXPECT_EQ(c.data_type, "character varying") << c.name;
      }
      // The suffix picks the columns, so a new column ending in _json has to be jsonb without
      // being listed here.
      if (c.name.ends_with("_json")) {
        EXPECT_EQ(c.data_type, "jsonb") << c.name;
      }
    }
  }
}

TEST_P(ConvRunRecordsTest, IndexesAndDefaults) {
  Result<std::vector<orm::IndexInfo>> runs = db_.Indexes(ctx_, "agent_platform_runs");
  ZELNOR_ASSERT_OK(runs);
  std::vector<std::string> indexed;
  bool thread_client = false;
  for (const orm::IndexInfo& ix : *runs) {
    if (ix.primary) continue;
    // The one index over two columns is checked by name and key order, then kept out of the
    // single-column list below.
    if (ix.name == "idx_agent_platform_runs_thread_client") {
      thread_client = true;
      EXPECT_TRUE(ix.unique);
      ASSERT_EQ(ix.keys.size(), 2u);
      EXPECT_EQ(ix.keys[0].text, "thread_id");
      EXPECT_EQ(ix.keys[1].text, "client_run_id");
      continue;
    }
    // An assertion rather than an expectation, because the next line reads keys[0] and would go
    // out of bounds on an index without keys.
    ASSERT_EQ(ix.keys.size(), 1u) << ix.name;
    indexed.push_back(ix.keys[0].text);
  }
  EXPECT_TRUE(thread_client);
  // Sorted so that the comparison doesn't depend on the order in which the database reports
  // indexes.
  std::sort(indexed.begin(), indexed.end());
  EXPECT_EQ(indexed,
            (std::vector<std::string>{"conversation_id", "parent_run_id",
                                      "platform_conversation_id", "platform_session_id",
                                      "project_id", "source_question_id", "status", "task_id"}));

  // Unset, the two not-null columns take their defaults; the nullable ones stay NULL.
  AgentPlatformRunPO run;
  run.RunID = "r1";
  run.ThreadID = "t1";
  run.ClientRunID = "c1";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &run));
  AgentPlatformRunPO got;
  ZELNOR_ASSERT_OK(db_.Model<AgentPlatformRunPO>().Where("run_id = ?", "r1").First(ctx_, &got));
  EXPECT_FALSE(got.RuntimeGenerationApproval);
  EXPECT_EQ(got.LLMChargedCreditCents, 0);
  EXPECT_FALSE(got.WorkflowResultDeliveryMode.has_value());
  EXPECT_FALSE(got.StartedAt.has_value());
  EXPECT_FALSE(got.WorkflowResultSubmittedAt.has_value());
  // Counts in SQL because the nulls must be real: an empty string or an empty JSON text in the row
  // would make the count 0. The one row is r1.
  Result<int64_t> nulls = db_.Model<AgentPlatformRunPO>()
                              .Where(
                                  "workflow_result_delivery_mode IS NULL AND "
                                  "continuation_context_json IS NULL AND finished_at IS NULL")
                              .Count(ctx_);
  ZELNOR_ASSERT_OK(nulls);
  EXPECT_EQ(*nulls, 1);

  // A client run id names one run per thread.
  AgentPlatformRunPO twin = run;
  // Only the run id changes, so the primary key is free and the pair (t1, c1) is what collides.
  twin.RunID = "r2";
  Status dup = db_.Create(ctx_, &twin);
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(IsUniqueConstraintViolation(dup.error())) << dup.error().Text();
  // The same client run id under t2 makes the pair (t2, c1), which is new, so this insert passes.
  twin.ThreadID = "t2";
  ZELNOR_EXPECT_OK(db_.Create(ctx_, &twin));
}

TEST_P(ConvRunRecordsTest, ConversationIndexes) {
  Result<std::vector<orm::IndexInfo>> indexes = db_.Indexes(ctx_, "agent_platform_conversations");
  ZELNOR_ASSERT_OK(indexes);
  std::vector<std::string> plain, unique;
  for (const orm::IndexInfo& ix : *indexes) {
    if (ix.primary) continue;
    // Stops the test before keys[0] is read, and also fails it if a conversation index ever spans
    // several columns.
    ASSERT_EQ(ix.keys.size(), 1u) << ix.name;
    (ix.unique ? unique : plain).push_back(ix.keys[0].text);
  }
  std::sort(plain.begin(), plain.end());
  EXPECT_EQ(plain, (std::vector<std::string>{"platform_conversation_id", "project_id", "status",
                                             "user_id"}));
  EXPECT_EQ(unique, (std::vector<std::string>{"thread_id"}));
}

// Writes values that differ from the defaults and reads them back, including those a dialect could
// alter: an empty optional string, a large integer, a time and a JSON text.
TEST_P(ConvRunRecordsTest, RunRoundTrip) {
  AgentPlatformRunPO run;
  run.RunID = "r1";
  run.ConversationID = "c";
  run.Turn = 4;
  run.RuntimeGenerationApproval = true;
  // Larger than a 32-bit integer can hold, so a narrower column or field would fail or change the
  // value.
  run.LLMChargedCreditCents = 1234567890123;
  run.WorkflowResultDeliveryMode = "";
  run.ContinuationContextJSON = orm::Json(R"({"a":1})");
  run.StartedAt = clock_.Now();
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &run));
  AgentPlatformRunPO got;
  ZELNOR_ASSERT_OK(db_.Model<AgentPlatformRunPO>().Where("run_id = ?", "r1").First(ctx_, &got));
  EXPECT_EQ(got.Turn, 4);
  EXPECT_TRUE(got.RuntimeGenerationApproval);
  EXPECT_EQ(got.LLMChargedCreditCents, 1234567890123);
  ASSERT_TRUE(got.WorkflowResultDeliveryMode.has_value());  // empty, not NULL
  EXPECT_EQ(*got.WorkflowResultDeliveryMode, "");
  ASSERT_TRUE(got.StartedAt.has_value());
  // Compared in microseconds, the finest step a postgres timestamp keeps.
  EXPECT_EQ(got.StartedAt->UnixMicro(), run.StartedAt->UnixMicro());
  // Looks for the key only, since jsonb is rendered anew and may come back with other spacing,
  // such as {"a": 1}.
  EXPECT_NE(got.ContinuationContextJSON.text.find("\"a\""), std::string::npos);
}

}  // namespace
}  // namespace zelnor::database
