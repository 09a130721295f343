/*
 * Checks how a run is settled when its work is handed to a workflow. The fixture stores one
 * running task with its run, and Input() builds a request that this state accepts. The tests then
 * change one thing at a time, in the request or in the stored rows. They cover completion and its
 * replays, requests refused before any statement is sent, and conflicts found inside the
 * transaction. Each refusal case runs in a transaction that is rolled back, so the cases share one
 * starting state.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/json/canonical.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/timeline/tasklifecycle/lifecycle.h"
#include "zelnor/database/timeline/tasklifecycle/lifecycle_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::InitialProjection;
using testsupport::NewInitialProjection;

// The spaces and the key order matter: the replay test sends the same content compact and
// reordered, which matches only when payloads are compared by meaning.
constexpr std::string_view kHandoffPayload = R"({"result": {"workflow_run_id": "wf-1", "n": 12}})";

// Task task-1 running on its run run-task-1 ("running", session sess-1).
class WorkflowHandoffTest : public testsupport::TaskLifecycleTest {
 protected:
  void SetUp() override {
    TaskLifecycleTest::SetUp();
    // A skip or fatal failure in the base SetUp ends only that function, so this one has to return
    // by itself before it uses the store.
    if (IsSkipped() || HasFatalFailure()) return;
    InitialProjection p = NewInitialProjection("task-1");
    p.run.Status = "running";
    p.run.PlatformSessionID = "sess-1";
    Status st = Create(p);
    ZELNOR_ASSERT_OK(st);
    // Separates the handoff time from the setup time, so FinishedAt cannot match by accident.
    clock_.Advance(std::chrono::minutes(1));
    // Drops the statements of the setup, so that a test can expect a count of exactly zero.
    statements_.Clear();
  }

  // Builds a fresh request on each call, so a test may change its copy freely. The two versions
  // equal those of the stored task, and OccurredAt stays unset so that the settlement takes the
  // time from the database clock.
  SettleAgentPlatformRunForWorkflowHandoffInput Input() {
    SettleAgentPlatformRunForWorkflowHandoffInput in;
    in.TaskID = "task-1";
    in.RunID = "run-task-1";
    in.ObservedPlatformSessionID = "sess-1";
    in.PlatformSSEID = "17-0";
    in.RunTerminalPayloadJSON = orm::Json(std::string(kHandoffPayload));
    in.ExpectedExperienceVersion = 2;
    in.ExpectedActivitySchemaVersion = 1;
    return in;
  }

  Result<SettleAgentPlatformRunForWorkflowHandoffResult> Settle(
      const SettleAgentPlatformRunForWorkflowHandoffInput& in) {
    return SettleAgentPlatformRunForWorkflowHandoff(store_, ctx_, in);
  }

  Status Exec(const std::string& sql) {
    Result<int64_t> n = db_.Exec(ctx_, sql);
    return n ? Status(Ok()) : Status(Fail(n.error()));
  }
};

TEST_F(WorkflowHandoffTest, CompletesTheRunAndRecognisesItsReplay) {
  // The clock does not move between this line and the first settlement, which is why FinishedAt
  // can be compared for equality.
  const Time at = clock_.StoredNow();
  Result<SettleAgentPlatformRunForWorkflowHandoffResult> r = Settle(Input());
  ZELNOR_ASSERT_OK(r);
  EXPECT_FALSE(r->AlreadyApplied);
  EXPECT_EQ(r->Task.Status, "running");
  EXPECT_EQ(r->Run.Status, "completed");
  AgentPlatformRunPO run = Run("run-task-1");
  EXPECT_EQ(run.Status, "completed");
  EXPECT_EQ(run.LastPlatformSSEID, "17-0");
  EXPECT_EQ(run.FinishedAt, at);
  EXPECT_TRUE(json::SemanticEqual(run.TerminalPayloadJSON.text, kHandoffPayload));
  // The task stays as it was and no event is written.
  AgentPlatformTaskPO task = Task("task-1");
  EXPECT_EQ(task.Status, "running");
  // The settlement locks the task but saves only the run. The two events of the initial projection
  // therefore remain the only ones, and NextEventSeq still agrees with them at 2.
  EXPECT_EQ(task.Revision, 1);
  EXPECT_EQ(task.NextEventSeq, 2);
  EXPECT_EQ(Rows("agent_platform_activity_events"), 2);

  // Replays: the same call (PostgreSQL rendered the stored payload anew), and one with the cursor
  // and payload left empty.
  SettleAgentPlatformRunForWorkflowHandoffInput empty = Input();
  // An empty cursor or payload is not compared with the stored one, so a caller that no longer has
  // them can still repeat the call.
  empty.PlatformSSEID = "";
  empty.RunTerminalPayloadJSON = orm::Json();
  SettleAgentPlatformRunForWorkflowHandoffInput reordered = Input();
  reordered.RunTerminalPayloadJSON = orm::Json(R"({"result":{"n":12,"workflow_run_id":"wf-1"}})");
  for (const auto& in : {Input(), empty, reordered}) {
    // Moving the clock before each replay exposes a second write: FinishedAt, or UpdatedAt after
    // the loop, would then show a later time.
    clock_.Advance(std::chrono::seconds(1));
    Result<SettleAgentPlatformRunForWorkflowHandoffResult> again = Settle(in);
    ZELNOR_ASSERT_OK(again);
    EXPECT_TRUE(again->AlreadyApplied);
    EXPECT_EQ(again->Run.FinishedAt, at);
  }
  EXPECT_EQ(Run("run-task-1").UpdatedAt, run.UpdatedAt);

  // Another cursor or payload is not the stored terminal.
  SettleAgentPlatformRunForWorkflowHandoffInput cursor = Input();
  cursor.PlatformSSEID = "18-0";
  SettleAgentPlatformRunForWorkflowHandoffInput payload = Input();
  // Only the spelling of the number differs: 12.0 against the stored 12 counts as another payload,
  // while the reordered keys above do not.
  payload.RunTerminalPayloadJSON = orm::Json(R"({"result":{"n":12.0,"workflow_run_id":"wf-1"}})");
  for (const auto& in : {cursor, payload}) {
    Result<SettleAgentPlatformRunForWorkflowHandoffResult> differs = Settle(in);
    ASSERT_FALSE(differs.has_value());
    EXPECT_TRUE(differs.error().Is(ErrAgentPlatformFinalizeConflict));
    EXPECT_EQ(differs.error().Text(),
              "agent platform task finalization conflicts with stored outcome: stored workflow "
              "handoff terminal differs");
  }
}

TEST_F(WorkflowHandoffTest, MissingIdentitySendsNothing) {
  // A task ID of one space is trimmed to nothing and so counts as missing. Versions have to be
  // above zero, which refuses both 0 and -1.
  const std::vector<std::function<void(SettleAgentPlatformRunForWorkflowHandoffInput&)>> changes = {
      [](auto& in) { in.TaskID = " "; },
      [](auto& in) { in.RunID = ""; },
      [](auto& in) { in.ExpectedExperienceVersion = 0; },
      [](auto& in) { in.ExpectedActivitySchemaVersion = -1; },
  };
  for (const auto& change : changes) {
    SettleAgentPlatformRunForWorkflowHandoffInput in = Input();
    change(in);
    Result<SettleAgentPlatformRunForWorkflowHandoffResult> r = Settle(in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(),
              "settle agent platform workflow handoff: task, run and protocol identity are "
              "required");
  }
  // The identity check comes before the transaction is opened, so not even a lock on the task is
  // requested.
  EXPECT_EQ(statements_.Sent(), 0u);

  SettleAgentPlatformRunForWorkflowHandoffInput missing = Input();
  // A well-formed but unknown run passes the identity check and fails at the lookup inside the
  // transaction. It does send statements, so it has to come after the count above.
  missing.RunID = "run-9";
  Result<SettleAgentPlatformRunForWorkflowHandoffResult> r = Settle(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(orm::ErrRecordNotFound)) << r.error().Text();
}

TEST_F(WorkflowHandoffTest, RefusalsChangeNothing) {
  // The text of ErrAgentPlatformFinalizeConflict, which each refusal wraps in front of its own
  // reason.
  const std::string kConflict = "agent platform task finalization conflicts with stored outcome: ";
  struct Case {
    std::string name;
    std::string setup;  // SQL run first
    std::function<void(SettleAgentPlatformRunForWorkflowHandoffInput&)> change;
    std::string want;
    // Whether the error must also match ErrAgentPlatformNativeGenerationActive, as it does when a
    // resume or a user retry is still open.
    bool nativeActive = false;
  };
  const auto same = [](SettleAgentPlatformRunForWorkflowHandoffInput&) {};
  const std::string kNoLonger = kConflict + "task no longer accepts workflow terminal handoff";
  const std::string kIdentity =
      kConflict + "native terminal observation requires AP session identity";
  // The cases follow the order of the checks in the settlement, and each must pass the earlier
  // checks for its own message to appear. In the case under blanks, ' completed' is trimmed to a
  // final status, so the run is not settled anew, yet the raw text is no replay either.
  const std::vector<Case> cases = {
      {"other experience version", "", [](auto& in) { in.ExpectedExperienceVersion = 1; },
       kNoLonger},
      {"other activity schema", "", [](auto& in) { in.ExpectedActivitySchemaVersion = 2; },
       kNoLonger},
      {"task waits for the user", "UPDATE agent_platform_tasks SET status = 'waiting_user'", same,
       kNoLonger},
      {"another current run", "UPDATE agent_platform_tasks SET current_run_id = 'run-2'", same,
       kNoLonger},
      {"cancel requested", "UPDATE agent_platform_tasks SET cancel_requested_at = now()", same,
       kNoLonger},
      {"open question", "UPDATE agent_platform_tasks SET active_question_id = 'q-1'", same,
       kNoLonger},
      {"superseded session", "", [](auto& in) { in.ObservedPlatformSessionID = "sess-0"; },
       kConflict + "terminal observation belongs to a superseded AP session"},
      {"native start without a session",
       R"(UPDATE agent_platform_runs SET continuation_context_json = '{"native_protocol_start":{}}')",
       [](auto& in) { in.ObservedPlatformSessionID.reset(); }, kIdentity},
      {"resume command without a session",
       "INSERT INTO agent_platform_task_commands (command_id, task_id, command_type, "
       "idempotency_key, payload_json, status) VALUES ('c1', 'task-1', "
       "'resume_native_protocol_pause', 'c1', '{}', 'succeeded')",
       [](auto& in) { in.ObservedPlatformSessionID.reset(); }, kIdentity},
      {"unsettled resume",
       "INSERT INTO agent_platform_task_commands (command_id, task_id, command_type, "
       "idempotency_key, payload_json, status) VALUES ('c1', 'task-1', "
       "'resume_native_protocol_pause', 'c1', '{}', 'failed')",
       same, kConflict + "native HITL/deferred generation is still active", true},
      {"undecided user retry",
       "INSERT INTO agent_platform_task_commands (command_id, task_id, command_type, "
       "idempotency_key, payload_json, status) VALUES ('c1', 'task-1', "
       "'native_protocol_user_retry_pending', 'c1', '{}', 'pending')",
       same, kConflict + "native HITL/deferred generation is still active", true},
      {"run of another conversation", "UPDATE agent_platform_runs SET conversation_id = 'conv-2'",
       same, kConflict + "workflow handoff run ownership mismatch"},
      {"failed run", "UPDATE agent_platform_runs SET status = 'failed'", same,
       kConflict + "stored workflow handoff terminal differs"},
      {"completed run under blanks",
       "UPDATE agent_platform_runs SET status = ' completed', last_platform_sse_id = '17-0'", same,
       kConflict + "stored workflow handoff terminal differs"},
      {"run waits for tool results",
       "UPDATE agent_platform_runs SET status = 'awaiting_tool_results'", same,
       kConflict + "run status awaiting_tool_results cannot hand off to Workflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The marker text tells the intended rollback from a real failure: if the setup SQL is
    // refused, its error text differs and the assertion fails.
    ASSERT_TRUE(
        db_.Transaction(ctx_,
                        [&](orm::Session& tx) -> Status {
                          if (!c.setup.empty()) {
                            if (Result<int64_t> n = tx.Exec(ctx_, c.setup); !n)
                              return Fail(n.error());
                          }
                          SettleAgentPlatformRunForWorkflowHandoffInput in = Input();
                          c.change(in);
                          // Bound to the open transaction, so the settlement sees the uncommitted
                          // setup and is rolled back along with it.
                          Result<SettleAgentPlatformRunForWorkflowHandoffResult> r =
                              SettleAgentPlatformRunForWorkflowHandoff(store_.WithTx(tx), ctx_, in);
                          EXPECT_FALSE(r.has_value());
                          if (r) return Ok();
                          EXPECT_EQ(r.error().Text(), c.want);
                          EXPECT_TRUE(r.error().Is(ErrAgentPlatformFinalizeConflict));
                          EXPECT_EQ(r.error().Is(ErrAgentPlatformNativeGenerationActive),
                                    c.nativeActive);
                          AgentPlatformRunPO run;
                          // Read before the rollback, because afterwards the run would look
                          // untouched whatever the settlement had written.
                          ZELNOR_EXPECT_OK(tx.Model<AgentPlatformRunPO>().First(ctx_, &run));
                          // Equality with "running" would be wrong here, since some setups store
                          // another status themselves.
                          EXPECT_NE(run.Status, "completed");
                          EXPECT_TRUE(run.TerminalPayloadJSON.empty());
                          // Returning an error is what makes the transaction roll back and gives
                          // the next case the fixture's rows again.
                          return Errorf("roll the case back");
                        })
            .error()
            .Text() == "roll the case back");
  }
  EXPECT_EQ(Run("run-task-1").Status, "running");
}

}  // namespace
}  // namespace zelnor::database
