// System waits of native generation batches (on PostgreSQL) and the native start marker.

#include "zelnor/database/native/generationbatches/native_wait.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/generationbatches/native_batches_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

// The release is called with nanoseconds, while the stored rows are compared with kWaitAtMicros:
// .123456789 must come back as .123456, cut and not rounded up to .123457.
const Time kWaitAt = Time::Date(2026, 3, 4, 5, 6, 7, 123'456'789, 0);
const Time kWaitAtMicros = Time::Date(2026, 3, 4, 5, 6, 7, 123'456'000, 0);
// Differs from kWaitAt, so a test can tell a completion time that was kept from one the release
// wrote.
const Time kWaitEarlier = Time::Date(2026, 1, 1, 0, 0, 0, 0, 0);

TEST(ClassifyNativeGenerationWaitTest, Table) {
  struct Case {
    const char* name;
    const char* active;  // the task's active batch id
    const char* status;
    bool requested;
    bool resolved;
    const char* want;
  };
  // The three "pending" rows show that the status alone does not decide: only a request without a
  // resolution gives "user". The first three rows fail on the active id before the status is
  // looked at.
  const Case cases[] = {
      {"blank active id", "  ", "prepared", false, false, ""},
      {"active id with blanks", " b1 ", "prepared", false, false, ""},
      {"another batch", "b2", "prepared", false, false, ""},
      {"open human request", "b1", "pending", true, false, "user"},
      {"resolved request", "b1", "pending", true, true, "system"},
      {"pending without a request", "b1", "pending", false, false, "system"},
      {"prepared", "b1", "prepared", false, false, "system"},
      {"approved", "b1", "approved", true, true, "system"},
      {"executing", "b1", "executing", false, false, "system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentPlatformTaskPO task;
    task.ActiveNativeHITLBatchID = c.active;
    AgentPlatformNativeGenerationBatchPO batch;
    batch.BatchID = "b1";
    batch.Status = c.status;
    // Classification tests only whether these times are present, so one instant serves both.
    if (c.requested) batch.HITLRequestedAt = kWaitEarlier;
    if (c.resolved) batch.HITLResolvedAt = kWaitEarlier;
    EXPECT_EQ(ClassifyAgentPlatformNativeGenerationWait(&task, &batch), c.want);
  }
  // The ids match here, so the null argument alone accounts for the empty class in the two calls
  // below.
  AgentPlatformTaskPO task;
  task.ActiveNativeHITLBatchID = "b1";
  AgentPlatformNativeGenerationBatchPO batch;
  batch.BatchID = "b1";
  EXPECT_EQ(ClassifyAgentPlatformNativeGenerationWait(nullptr, &batch), "");
  EXPECT_EQ(ClassifyAgentPlatformNativeGenerationWait(&task, nullptr), "");
}

TEST(NativeMemberMarkerTest, Table) {
  struct Case {
    const char* name;
    const char* taskID;
    const char* context;
    bool want;
  };
  // The "no task" row does carry the key, so its false comes from the empty task id. The "null
  // value" row pins that presence of the key counts, whatever its value.
  const Case cases[] = {
      {"empty object", "task-1", "{}", false},
      {"null value", "task-1", R"({"native_protocol_start": null})", true},
      {"contract", "task-1", R"({"native_protocol_start":{"protocol":"x"},"a":1})", true},
      {"array", "task-1", "[]", false},
      {"not JSON", "task-1", "{", false},
      {"empty context", "task-1", "", false},
      {"no task", "", R"({"native_protocol_start":{}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentPlatformRunPO run;
    run.TaskID = c.taskID;
    run.ContinuationContextJSON = orm::Json(c.context);
    EXPECT_EQ(HasAgentPlatformNativeMemberMarker(&run), c.want);
  }
  EXPECT_FALSE(HasAgentPlatformNativeMemberMarker(nullptr));
}

class NativeGenerationWaitTest : public testsupport::NativeGenerationBatchTest {
 protected:
  void SetUp() override {
    NativeGenerationBatchTest::SetUp();
    // A skip or fatal assertion in the base SetUp returns only from that function, so without this
    // test seeding would go on without a working fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    Seed();
  }

  // Task task-1 (revision 4) running run-1, its active batch batch-1 prepared with a pending and
  // an approved member.
  void Seed() {
    // Revision 4 is a start value that a release must raise to exactly 5. The batch and its
    // members start at revision 1.
    exec(
        "INSERT INTO agent_platform_tasks (task_id, project_id, thread_id, status, revision, "
        "current_run_id, active_native_hitl_batch_id) VALUES ('task-1', 'p', 't', 'running', 4, "
        "'run-1', 'batch-1')");
    exec(
        "INSERT INTO agent_platform_runs (run_id, task_id, thread_id, client_run_id, status) "
        "VALUES ('run-1', 'task-1', 't', 'run-1', 'running')");
    AgentPlatformNativeGenerationBatchPO b = testsupport::NewPreparedBatch();
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &b));
    // One undecided and one decided member, so a single release shows both the member it changes
    // and the one it must leave alone.
    for (auto [id, order, status] :
         {std::tuple{"m-1", 0, "pending"}, std::tuple{"m-2", 1, "approved"}}) {
      AgentPlatformNativeGenerationMemberPO m = testsupport::NewBatchMember(id, order, status);
      ZELNOR_ASSERT_OK(db_.Create(ctx_, &m));
    }
  }

  void exec(const std::string& sql) { exec(db_, sql); }
  void exec(orm::Session& s, const std::string& sql) {
    auto r = s.Exec(ctx_, sql);
    ZELNOR_ASSERT_OK(r) << sql << ": " << r.error().Text();
  }

  // Runs fn in a transaction that is rolled back afterwards.
  void rolledBack(const std::function<void(orm::Session&)>& fn) {
    // The callback always ends in an error, which forces the rollback. A fatal assertion inside fn
    // leaves only fn, so the rollback still happens and the next case starts from the seeded rows.
    Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      fn(tx);
      return Errorf("roll back");
    });
    // Matching the text shows that the transaction ended by this error and not by a database
    // failure.
    EXPECT_EQ(st.error().Text(), "roll back");
  }

  // The rows as one line, to show that nothing changed.
  std::string rows() { return rows(db_); }
  // Reads through the given session, so uncommitted changes of an open transaction show up. The
  // seeded rows read "running/4/batch-1 prepared/1/- pending/1/- approved/1/-", where "-" stands
  // for an absent time.
  std::string rows(orm::Session& s) {
    std::string out;
    AgentPlatformTaskPO task;
    EXPECT_TRUE(s.Model<AgentPlatformTaskPO>().Where("task_id = 'task-1'").First(ctx_, &task));
    AgentPlatformNativeGenerationBatchPO batch;
    EXPECT_TRUE(s.Model<AgentPlatformNativeGenerationBatchPO>()
                    .Where("batch_id = 'batch-1'")
                    .First(ctx_, &batch));
    std::vector<AgentPlatformNativeGenerationMemberPO> members;
    // Ordered by order_index, since the expected strings depend on m-1 coming before m-2.
    EXPECT_TRUE(
        s.Model<AgentPlatformNativeGenerationMemberPO>().Order("order_index").Find(ctx_, &members));
    out =
        task.Status + "/" + std::to_string(task.Revision) + "/" + task.ActiveNativeHITLBatchID +
        " " + batch.Status + "/" + std::to_string(batch.Revision) + "/" +
        (batch.ExecutionCompletedAt ? batch.ExecutionCompletedAt->UTC().FormatRFC3339Nano() : "-");
    for (const auto& m : members) {
      out += " " + m.Status + "/" + std::to_string(m.Revision) + "/" +
             (m.DecidedAt ? m.DecidedAt->UTC().FormatRFC3339Nano() : "-");
    }
    return out;
  }

  Result<NativeGenerationWaitClass> release(bool settled) { return release(store_, settled); }
  Result<NativeGenerationWaitClass> release(const Database& store, bool settled) {
    // The task and batch ids are padded on purpose, so each test that uses this helper also relies
    // on the release trimming its ids.
    return ReleaseAgentPlatformNativeGenerationSystemWait(store, ctx_, " task-1 ", "run-1",
                                                          "batch-1\n", settled, kWaitAt);
  }
};

TEST_F(NativeGenerationWaitTest, ReleaseFailsTheBatchAndFreesTheTask) {
  auto cls = release(false);
  ZELNOR_ASSERT_OK(cls);
  EXPECT_EQ(*cls, "system");
  const std::string at = kWaitAtMicros.UTC().FormatRFC3339Nano();
  // The task goes from revision 4 to 5 and stays running, with nothing after its second slash
  // because the active batch id is cleared. The batch and the pending member go from 1 to 2 and
  // share one time; the approved member is untouched.
  EXPECT_EQ(rows(), "running/5/ failed/2/" + at + " invalidated/2/" + at + " approved/1/-");
}

TEST_F(NativeGenerationWaitTest, ReleaseWritesNothingWhenNotASystemWaitOfALiveTask) {
  struct Case {
    const char* name;
    const char* setup;
    const char* want;
  };
  // The last three cases still answer "system" although nothing is released: the class describes
  // the wait, not what was done.
  const Case cases[] = {
      {"user wait",
       "UPDATE agent_platform_native_generation_batches SET status = 'pending', "
       "hitl_requested_at = now()",
       "user"},
      {"not the active batch", "UPDATE agent_platform_tasks SET active_native_hitl_batch_id = ''",
       ""},
      {"cancel requested", "UPDATE agent_platform_tasks SET cancel_requested_at = now()", "system"},
      {"canceled task", "UPDATE agent_platform_tasks SET status = 'canceled'", "system"},
      {"completed task", "UPDATE agent_platform_tasks SET status = 'completed'", "system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rolledBack([&](orm::Session& tx) {
      exec(tx, c.setup);
      const std::string before = rows(tx);
      // Cleared after the setup, whose own UPDATE would otherwise fail the check below.
      statements_.Clear();
      // Bound to the open transaction, so the release sees the setup before it is rolled back.
      auto cls = release(store_.WithTx(tx), false);
      ZELNOR_ASSERT_OK(cls);
      EXPECT_EQ(*cls, c.want);
      for (const std::string& sql : statements_.Sql()) {
        // rfind from position 0 is a prefix test, so the locking reads are allowed and only
        // statements that begin with UPDATE fail. The row comparison below covers the outcome as
        // well.
        EXPECT_NE(sql.rfind("UPDATE", 0), 0u) << sql;
      }
      EXPECT_EQ(rows(tx), before);
    });
  }
}

TEST_F(NativeGenerationWaitTest, LiveWorkflowBlocksTheReleaseUntilSettled) {
  const std::string completed = kWaitEarlier.UTC().FormatRFC3339Nano();
  for (const char* column : {"workflow_run_id", "workflow_client_run_id"}) {
    SCOPED_TRACE(column);
    // Both workflow columns are emptied on each pass, so the second pass tests
    // workflow_client_run_id alone and not the value left by the first.
    exec(std::string("UPDATE agent_platform_native_generation_batches SET status = 'executing', "
                     "execution_completed_at = '") +
         completed + "', workflow_run_id = '', workflow_client_run_id = ''");
    exec(std::string("UPDATE agent_platform_native_generation_batches SET ") + column +
         " = 'wf-1'");
    // No rollback is needed between passes, because a refused release must leave the rows exactly
    // as the updates above set them.
    const std::string before = rows();
    auto live = release(false);
    ASSERT_FALSE(live.has_value());
    EXPECT_TRUE(live.error().Is(ErrAgentPlatformNativeGenerationWorkflowLive))
        << live.error().Text();
    EXPECT_EQ(live.error().Text(), "native generation workflow is still live");
    EXPECT_EQ(rows(), before);
  }
  // After the loop the batch still names a workflow through workflow_client_run_id, so only the
  // settled flag has changed since the last refusal.
  auto settled = release(true);
  ZELNOR_ASSERT_OK(settled);
  EXPECT_EQ(*settled, "system");
  const std::string at = kWaitAtMicros.UTC().FormatRFC3339Nano();
  // The batch keeps the completion time it already had, while the member decided by this release
  // gets the new one.
  EXPECT_EQ(rows(), "running/5/ failed/2/" + completed + " invalidated/2/" + at + " approved/1/-");
}

TEST_F(NativeGenerationWaitTest, FinalBatchOnlyLeavesTheTask) {
  // With the batch final and no member pending, the release skips both kinds of save. Their
  // revisions stay at 1 and only the task moves to 5, which clears its active batch.
  exec("UPDATE agent_platform_native_generation_batches SET status = 'rejected'");
  exec("UPDATE agent_platform_native_generation_members SET status = 'rejected'");
  auto cls = release(false);
  ZELNOR_ASSERT_OK(cls);
  EXPECT_EQ(*cls, "system");
  EXPECT_EQ(rows(), "running/5/ rejected/1/- rejected/1/- rejected/1/-");
}

TEST_F(NativeGenerationWaitTest, MismatchedScopeIsAConflict) {
  // A second real run of the same task, so the case below that makes it current is a mismatch and
  // not a missing row.
  exec(
      "INSERT INTO agent_platform_runs (run_id, task_id, thread_id, client_run_id, status) "
      "VALUES ('run-2', 'task-1', 't', 'run-2', 'running')");
  // The release names run-1, so a current run of run-2 disagrees with it. In the other case a
  // member_count of 3 disagrees with the two stored members.
  const char* setups[] = {
      "UPDATE agent_platform_tasks SET current_run_id = 'run-2'",
      "UPDATE agent_platform_native_generation_batches SET member_count = 3",
  };
  for (const char* setup : setups) {
    SCOPED_TRACE(setup);
    rolledBack([&](orm::Session& tx) {
      exec(tx, setup);
      const std::string before = rows(tx);
      // Called as settled, so a live workflow cannot be the reason for the refusal.
      auto cls = release(store_.WithTx(tx), true);
      ASSERT_FALSE(cls.has_value());
      EXPECT_TRUE(cls.error().Is(ErrAgentPlatformNativeGenerationConflict)) << cls.error().Text();
      EXPECT_EQ(rows(tx), before);
    });
  }
}

TEST_F(NativeGenerationWaitTest, BadInputAndMissingRows) {
  const std::string before = rows();
  struct Case {
    const char* task;
    const char* run;
    const char* batch;
  };
  // One id is blank in each case, and " \t" shows that whitespace alone counts as blank.
  for (const Case& c : {Case{"", "run-1", "batch-1"}, Case{"task-1", " \t", "batch-1"},
                        Case{"task-1", "run-1", ""}}) {
    statements_.Clear();
    auto cls = ReleaseAgentPlatformNativeGenerationSystemWait(store_, ctx_, c.task, c.run, c.batch,
                                                              true, kWaitAt);
    ASSERT_FALSE(cls.has_value());
    EXPECT_EQ(cls.error().Text(), "release native generation system wait: invalid input");
    // Zero statements means that the ids are refused before the transaction even begins.
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  // The task and run exist and only the batch does not; the record-not-found error must still be
  // recognisable to the caller.
  auto missing = ReleaseAgentPlatformNativeGenerationSystemWait(store_, ctx_, "task-1", "run-1",
                                                                "batch-9", true, kWaitAt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(orm::ErrRecordNotFound)) << missing.error().Text();
  EXPECT_EQ(rows(), before);
}

TEST_F(NativeGenerationWaitTest, FailedSaveRollsBackAndDoneContextSendsNothing) {
  const std::string before = rows();
  // BEGIN, the four locks, the member, the batch, then the task: its save fails.
  statements_.Clear();
  // Counted from one: BEGIN is 1, the locks are 2 to 5, the single pending member is 6, the batch
  // 7 and the task 8. Another pending member in the seed would shift the task's save to 9.
  statements_.FailAt(8, Errorf("injected"));
  auto failed = release(false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "injected");
  const auto sent = statements_.Statements();
  // Fatal, because the lines below index sent[7], the eighth statement counted from zero.
  ASSERT_GE(sent.size(), 8u);
  EXPECT_TRUE(sent[7].refused);
  EXPECT_EQ(sent[7].sql.rfind("UPDATE \"agent_platform_tasks\"", 0), 0u) << sent[7].sql;
  // The member and batch updates had already been sent by then, so equal rows prove that they were
  // rolled back.
  EXPECT_EQ(rows(), before);

  auto [cancelled, cancel] = WithCancel(ctx_);
  // Canceled before the call, so the release has to notice it without sending BEGIN. The helper is
  // not used here because it passes ctx_.
  cancel();
  statements_.Clear();
  auto done = ReleaseAgentPlatformNativeGenerationSystemWait(store_, cancelled, "task-1", "run-1",
                                                             "batch-1", false, kWaitAt);
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().Is(context::Canceled)) << done.error().Text();
  EXPECT_EQ(statements_.Sent(), 0u);
  EXPECT_EQ(rows(), before);
}

// Releasing a system wait (the task, the batch and its undecided members) is one transaction: a
// fault at any statement, or a backend ended before it, leaves all three as they were.
TEST_F(NativeGenerationWaitTest, AtomicitySweep) {
  // This local list hides the fixture's rows() within the test.
  const std::vector<testsupport::SweepRow> rows = {{
      .operation = "ReleaseAgentPlatformNativeGenerationSystemWait",
      .tables = {"agent_platform_tasks", "agent_platform_runs",
                 "agent_platform_native_generation_batches",
                 "agent_platform_native_generation_members"},
      .setup = [&](const Context&) -> Status {
        Seed();
        // Seed reports through test assertions and returns nothing, so a failure has to be turned
        // into a Status for the sweep.
        return HasFailure() ? Errorf("the seed failed") : Ok();
      },
      .run = [&](const Context&, const orm::Session& s) -> Status {
        // Uses the sweep's own session instead of store_, so the release runs on the connection
        // the sweep hands out. Passing false is enough because the seeded batch names no workflow.
        return testsupport::SweepStatus(release(Database(s, false), false));
      },
  }};
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("generationbatches waits", rows);
}

}  // namespace
}  // namespace zelnor::database
