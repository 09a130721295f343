// The scope lock of native generation batch operations, on PostgreSQL.

#include "zelnor/database/native/generationbatches/native_scope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/native/generationbatches/native_batches_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

// Seeds two tasks with one run each and a single batch under task-1 and run-1, so that ids can be
// mixed across scopes. The lock helper runs the call in a transaction and keeps the statements it
// sent in sql_.
class NativeGenerationScopeTest : public testsupport::NativeGenerationBatchTest {
 protected:
  void SetUp() override {
    NativeGenerationBatchTest::SetUp();
    // A skip or fatal failure in the base set-up returns from that function alone, so it has to be
    // checked here before the inserts start.
    if (IsSkipped() || HasFatalFailure()) return;
    // Both tasks name batch-1 as active. The lock does not go by this column, so task-2 still
    // cannot reach the batch.
    for (const char* task : {"task-1", "task-2"}) {
      ZELNOR_ASSERT_OK(
          db_.Exec(ctx_,
                   "INSERT INTO agent_platform_tasks (task_id, project_id, thread_id, "
                   "status, active_native_hitl_batch_id) VALUES (?, 'p', 't', 'running', "
                   "'batch-1')",
                   std::string(task)));
    }
    for (auto [run, task] : {std::pair{"run-1", "task-1"}, std::pair{"run-2", "task-2"}}) {
      ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                                "INSERT INTO agent_platform_runs (run_id, task_id, thread_id, "
                                "client_run_id, status) VALUES (?, ?, 't', ?, 'running')",
                                std::string(run), std::string(task), std::string(run)));
    }
    AgentPlatformNativeGenerationBatchPO b = testsupport::NewPreparedBatch();
    b.PlatformConversationID = "conv-1";
    b.PlatformSessionID = "session-1";
    b.StagedExecutionID = "staged-1";
    b.CanvasID = "canvas-1";
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &b));
    // The members are inserted in reverse, m-2 with order 1 before m-1 with order 0, so rows
    // returned in insertion order would fail the order check.
    for (auto [id, order] : {std::pair{"m-2", 1}, std::pair{"m-1", 0}}) {
      AgentPlatformNativeGenerationMemberPO m = testsupport::NewBatchMember(id, order, "pending");
      ZELNOR_ASSERT_OK(db_.Create(ctx_, &m));
    }
  }

  Result<AgentPlatformNativeGenerationLockedScope> lock(std::string_view task, std::string_view run,
                                                        std::string_view batch, bool members) {
    // Starts as an error of its own, so a transaction whose body never ran cannot pass for a
    // successful lock.
    Result<AgentPlatformNativeGenerationLockedScope> out = Fail(Errorf("not run"));
    Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      // Cleared inside the transaction, so that what was sent to open it is not counted among the
      // lock's statements.
      statements_.Clear();
      out = LockAgentPlatformNativeGenerationScope(store_.WithTx(tx), ctx_, task, run, batch,
                                                   members);
      sql_ = statements_.Sql();  // the lock's statements, before COMMIT
      // Returns Ok even when the lock failed; the lock's result travels in out, and st reports on
      // the transaction alone.
      return Ok();
    });
    ZELNOR_EXPECT_OK(st);
    return out;
  }

  std::vector<std::string> sql_;
};

TEST_F(NativeGenerationScopeTest, LocksTaskRunBatchAndMembersInOrder) {
  auto scope = lock("task-1", "run-1", "batch-1", true);
  ZELNOR_ASSERT_OK(scope);
  EXPECT_EQ(scope->Task.TaskID, "task-1");
  EXPECT_EQ(scope->Task.ActiveNativeHITLBatchID, "batch-1");
  EXPECT_EQ(scope->Run.RunID, "run-1");
  EXPECT_EQ(scope->Batch.TargetType, "group");
  ASSERT_EQ(scope->Members.size(), 2u);
  EXPECT_EQ(scope->Members[0].MemberID, "m-1");
  EXPECT_EQ(scope->Members[1].MemberID, "m-2");
  // Copied because the second lock call below overwrites sql_.
  const std::vector<std::string> sql = sql_;
  // The count is asserted first, as the loop uses the same index for the four table names.
  ASSERT_EQ(sql.size(), 4u);
  const char* tables[] = {"agent_platform_tasks", "agent_platform_runs",
                          "agent_platform_native_generation_batches",
                          "agent_platform_native_generation_members"};
  for (size_t i = 0; i < sql.size(); ++i) {
    EXPECT_NE(sql[i].find(tables[i]), std::string::npos) << sql[i];
    EXPECT_NE(sql[i].find("FOR UPDATE"), std::string::npos) << sql[i];
  }

  auto without = lock("task-1", "run-1", "batch-1", false);
  ZELNOR_ASSERT_OK(without);
  EXPECT_TRUE(without->Members.empty());
  // Without members the fourth query is not sent at all.
  EXPECT_EQ(sql_.size(), 3u);
}

TEST_F(NativeGenerationScopeTest, RowsOfAnotherScopeAreNotFound) {
  struct Case {
    const char* task;
    const char* run;
    const char* batch;
  };
  // The cases stop at different queries. Run-2 is not a run of task-1, batch-1 is not a batch of
  // task-2, and task-9 and batch-9 do not exist. " task-1" passes the blank check, but the query
  // uses it with its space and finds no row.
  for (const Case& c : {Case{"task-1", "run-2", "batch-1"}, Case{"task-2", "run-2", "batch-1"},
                        Case{"task-9", "run-1", "batch-1"}, Case{"task-1", "run-1", "batch-9"},
                        Case{" task-1", "run-1", "batch-1"}}) {
    auto scope = lock(c.task, c.run, c.batch, true);
    ASSERT_FALSE(scope.has_value()) << c.task << "/" << c.run << "/" << c.batch;
    EXPECT_TRUE(scope.error().Is(orm::ErrRecordNotFound)) << scope.error().Text();
  }
}

TEST_F(NativeGenerationScopeTest, BlankIdsAndNoTransactionAreInvalidInput) {
  struct Case {
    const char* task;
    const char* run;
    const char* batch;
  };
  // Each case blanks a different id, as empty, a space or a tab, because the check trims before it
  // tests for emptiness.
  for (const Case& c : {Case{"", "run-1", "batch-1"}, Case{"task-1", " ", "batch-1"},
                        Case{"task-1", "run-1", "\t"}}) {
    auto scope = lock(c.task, c.run, c.batch, true);
    ASSERT_FALSE(scope.has_value());
    EXPECT_EQ(scope.error().Text(), "lock native generation scope: invalid input");
    // The refusal comes before the first query, so no row is locked.
    EXPECT_TRUE(sql_.empty());
  }
  // Drops what the earlier transactions recorded, so the count of 0 below speaks for this call
  // alone.
  statements_.Clear();
  // The ids are valid and store_ is not bound to a transaction, so the missing transaction is the
  // one reason for the refusal.
  auto outside =
      LockAgentPlatformNativeGenerationScope(store_, ctx_, "task-1", "run-1", "batch-1", true);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().Text(), "lock native generation scope: invalid input");
  EXPECT_EQ(statements_.Sent(), 0u);
}

}  // namespace
}  // namespace zelnor::database
