/*
 * Checks the agent record types against the ORM, first their declared schemas alone and then three
 * of them on a live database. The database case takes the dialect name as its parameter, so one
 * body runs on both postgres and sqlite. Order matters in that body: the tables are migrated
 * before indexes are looked up or rows created, and the duplicate insert depends on the first
 * feedback row being stored.
 */
#include "zelnor/database/conversations/agent/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/records_testing.h"

namespace zelnor::database {
namespace {

TEST(AgentRecordsTest, Declared) {
  testsupport::ExpectRecordsDeclared<AgentPlatformConversationPO, AgentPlatformRunPO,
                                     AgentPlatformMessagePO, WorkflowAgentNodeOutputVersionPO,
                                     WorkflowAgentNodeFollowupRequestPO, AgentPlatformQueuedRunPO,
                                     AgentPlatformMessageFeedbackPO, AgentRunPO>();
  const orm::FieldDef* reasons = AgentPlatformMessageFeedbackPO::OrmSchema().FindColumn("reasons");
  // An ASSERT, so that a missing column ends the test before the next line reads through a null
  // pointer.
  ASSERT_NE(reasons, nullptr);
  EXPECT_EQ(reasons->kind, orm::SqlKind::kJson);
}

class AgentRecordsOnDatabaseTest : public testsupport::DialectSessionTest {
 protected:
  const Context ctx_ = Context::Background();
};

// The parameter is also the test name suffix, so a failure names its dialect; a value added here
// may hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(Dialects, AgentRecordsOnDatabaseTest,
                         ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

TEST_P(AgentRecordsOnDatabaseTest, MigrateAndRoundTrip) {
  // The status is kept in a variable because the commas between the template arguments would split
  // a macro's argument.
  Status st =
      db_.AutoMigrate<AgentPlatformConversationPO, AgentPlatformMessageFeedbackPO, AgentRunPO>(
          ctx_);
  ZELNOR_ASSERT_OK(st);
  for (const char* index : {"idx_agent_platform_message_feedback_user",
                            "idx_agent_platform_message_feedbacks_thread_id",
                            "idx_agent_platform_message_feedbacks_run_id"}) {
    Result<bool> has = db_.HasIndex(ctx_, "agent_platform_message_feedbacks", index);
    ZELNOR_ASSERT_OK(has);
    EXPECT_TRUE(*has) << index;
  }
  Result<bool> thread_unique = db_.HasIndex(ctx_, "agent_platform_conversations",
                                            "idx_agent_platform_conversations_thread_id");
  ZELNOR_ASSERT_OK(thread_unique);
  EXPECT_TRUE(*thread_unique);

  AgentPlatformMessageFeedbackPO f;
  f.FeedbackID = "f1";
  f.MessageID = "m1";
  f.UserID = 3;
  f.ThreadID = "t1";
  f.Rating = "down";
  f.Reasons = StringSlice(std::vector<std::string>{"slow", "wrong"});
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &f));
  AgentPlatformMessageFeedbackPO again = f;
  // Only FeedbackID changes, so the second insert can clash on t1, m1 and user 3 but not on its
  // own id.
  again.FeedbackID = "f2";
  Status dup = db_.Create(ctx_, &again);  // one row per (thread, message, user)
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(IsUniqueConstraintViolation(dup.error())) << dup.error().Text();

  AgentPlatformMessageFeedbackPO got;
  ZELNOR_ASSERT_OK(
      db_.Model<AgentPlatformMessageFeedbackPO>().Where("feedback_id = ?", "f1").First(ctx_, &got));
  EXPECT_EQ(got.Reasons, f.Reasons);
  // RunID and Turn were not set on f, and they come back as no value instead of an empty string or
  // 0.
  EXPECT_FALSE(got.RunID.has_value());
  EXPECT_FALSE(got.Turn.has_value());

  AgentPlatformConversationPO c;
  c.ID = "c1";
  c.ThreadID = "t1";
  c.MetadataJSON = orm::Json(R"({"platform_preset_id":"p"})");
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &c));
  // Read into a fresh record, so the values checked come from the row and not from c.
  AgentPlatformConversationPO c2;
  ZELNOR_ASSERT_OK(db_.Model<AgentPlatformConversationPO>().Where("id = ?", "c1").First(ctx_, &c2));
  // Looks for the key instead of comparing the whole text, so the check holds even if a dialect
  // returns the JSON with other spacing.
  EXPECT_NE(c2.MetadataJSON.text.find("platform_preset_id"), std::string::npos);
  EXPECT_EQ(c2.PlatformConversationID, "");
}

}  // namespace
}  // namespace zelnor::database
