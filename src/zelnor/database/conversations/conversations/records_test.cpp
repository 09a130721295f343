/*
 * Checks the record declarations twice: first as plain schemas without a database, then by
 * creating the thread table and reading a row back on PostgreSQL and SQLite.
 */
#include "zelnor/database/conversations/conversations/records.h"

#include <gtest/gtest.h>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/records_testing.h"

namespace zelnor::database {
namespace {

TEST(ConversationsRecordsTest, Declared) {
  testsupport::ExpectRecordsDeclared<MessagePO, MessageFeedbackPO, ThreadPO, SharePO>();
  const orm::FieldDef* reasons = MessageFeedbackPO::OrmSchema().FindColumn("reasons");
  ASSERT_NE(reasons, nullptr);
  // The declaration of Reasons names no SQL type, so the JSON kind has to follow from the member's
  // own type.
  EXPECT_EQ(reasons->kind, orm::SqlKind::kJson);
}

class ConversationsRecordsOnDatabaseTest : public testsupport::DialectSessionTest {
 protected:
  const Context ctx_ = Context::Background();
};

// The dialect string is both the parameter and the test name's suffix, so it has to stay
// alphanumeric for GoogleTest.
INSTANTIATE_TEST_SUITE_P(Dialects, ConversationsRecordsOnDatabaseTest,
                         ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

TEST_P(ConversationsRecordsOnDatabaseTest, ThreadMigratesAndRoundTrips) {
  // The table has to exist before the insert below.
  Status st = db_.AutoMigrate<ThreadPO>(ctx_);
  ZELNOR_ASSERT_OK(st);
  ThreadPO t{.ThreadID = "th1", .UserID = 7, .ProjectID = "p1", .Type = "workflow_agent_node"};
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &t));
  ThreadPO got;
  ZELNOR_ASSERT_OK(db_.Model<ThreadPO>().Where("thread_id = ?", "th1").First(ctx_, &got));
  EXPECT_EQ(got.UserID, 7);
  EXPECT_EQ(got.ProjectID, "p1");
  EXPECT_EQ(got.Type, "workflow_agent_node");
}

}  // namespace
}  // namespace zelnor::database
