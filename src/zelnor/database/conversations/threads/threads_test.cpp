/*
 * Checks the thread lock and the single-thread read once per dialect. The lock test compares the
 * exact statements recorded inside a transaction, first on a handle without the guards and then on
 * one with them. The read test works from a row it inserts itself and looks only at the result and
 * the error.
 */
#include "zelnor/database/conversations/threads/threads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

class ThreadsTest : public zelnor::testsupport::DialectSessionTest {
 protected:
  void SetUp() override {
    DialectSessionTest::SetUp();
    // A base SetUp that skips or fails returns only from itself, so this test stops here before
    // migrating on a session that may not be ready.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE((db_.AutoMigrate<ThreadPO, AccountDeletionFencePO>(ctx_).ok()));
    // Forgets the migration's statements, so the exact comparisons below see only what the test
    // sent.
    statements_.Clear();
  }
  const Context ctx_ = Context::Background();
};

INSTANTIATE_TEST_SUITE_P(Dialects, ThreadsTest, ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

TEST_P(ThreadsTest, WriteLockIsExclusiveOnPostgresOnlyAndOnlyWithTheGuard) {
  Database off(db_, false);
  ZELNOR_ASSERT_OK(off.DB.Transaction(ctx_, [&](orm::Session& tx) {
    return LockThreadDeletionWrite(off.WithTx(tx), ctx_, "th1");
  }));
  EXPECT_EQ(statements_.Sql(), (std::vector<std::string>{"BEGIN", "COMMIT"}));

  Database on(db_, false);
  ZELNOR_ASSERT_OK(on.EnableAccountDeletionGuards(ctx_));
  // Drops whatever enabling the guards sent; otherwise sent[1] would not be the statement between
  // BEGIN and COMMIT.
  statements_.Clear();
  ZELNOR_ASSERT_OK(on.DB.Transaction(
      ctx_, [&](orm::Session& tx) { return LockThreadDeletionWrite(on.WithTx(tx), ctx_, "th1"); }));
  const auto sent = statements_.Statements();
  if (!postgres()) {
    EXPECT_EQ(statements_.Sql(), (std::vector<std::string>{"BEGIN", "COMMIT"}));
    return;
  }
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].sql, "SELECT pg_advisory_xact_lock($1)");
  EXPECT_EQ(sent[1].args.at(0).int_value(),
            DeletionFenceLockID(DeletionFenceKey("thread-write", "th1")));
}

TEST_P(ThreadsTest, GetThread) {
  ThreadPO t{.ThreadID = "th1", .UserID = 7, .ProjectID = "p1", .Type = "workflow_agent_node"};
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &t));
  Database db(db_, false);
  Result<ThreadPO> got = GetThread(db, ctx_, "th1");
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(got->ProjectID, "p1");
  Result<ThreadPO> missing = GetThread(db, ctx_, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(orm::ErrRecordNotFound));
}

}  // namespace
}  // namespace zelnor::database
