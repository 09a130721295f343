/*
 * Tests the delivery gate twice over a seeded database: called directly in its own transaction,
 * and through the whole finalisation of task-1. Both ways follow a queued retry until its workflow
 * has ended, and an export stop that cancels an undecided retry. The fixture's helpers build these
 * states in steps: a retry is seeded first, then either queued with an admission and a start
 * command, or met by an enqueued stop. The second fixture inherits the first and adds the input
 * and payload builders of a finalisation.
 */
#include "zelnor/database/timeline/taskfinalize/delivery_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/nativedelivery/workflow_run_tables.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/nativeprotocol/active_retry.h"
#include "zelnor/database/native/nativeprotocol/export_stop.h"
#include "zelnor/database/native/nativeprotocol/preparation_testing.h"
#include "zelnor/database/native/nativeprotocol/retry_workflow.h"
#include "zelnor/database/timeline/taskfinalize/finalize.h"
#include "zelnor/nativeprotocol/store.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;

// Three texts joined by the wrapping: the finalisation conflict, the active generation, and the
// gate's own words. An exact match therefore also pins the order of the two wrapped errors.
constexpr const char* kUnsettled =
    "agent platform task finalization conflicts with stored outcome: native HITL/deferred "
    "generation is still active: native pause delivery unsettled";

// Adds the workflow tables to the retry fixture, since a queued retry is judged by its workflow
// run, node run and jobs.
class DeliveryGateTest : public testsupport::RetrySourceTest {
 protected:
  void SetUp() override {
    RetrySourceTest::SetUp();
    // The base setup may have skipped or failed the test. A return there leaves only that
    // function, so this one must stop by itself before it uses the database.
    if (IsSkipped() || HasFatalFailure()) return;
    testsupport::CreateWorkflowRunTables(db_, ctx_);
    statements_.Clear();
  }
  // The gate in a transaction of its own, for task-1 and run-1 with the claimed command, if any.
  Status Gate(const std::string& claimedID = "",
              const FinalizeConversationTaskRunInput& in = FinalizeConversationTaskRunInput{}) {
    return db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      AgentPlatformTaskPO task;
      AgentPlatformRunPO run;
      if (Status st =
              tx.Model<AgentPlatformTaskPO>().Where("task_id = ?", "task-1").First(ctx_, &task);
          !st) {
        return Fail(st.error());
      }
      if (Status st = tx.Model<AgentPlatformRunPO>().Where("run_id = ?", "run-1").First(ctx_, &run);
          !st) {
        return Fail(st.error());
      }
      // Stays empty without an id, and the gate then gets a null claim, as in a finalisation that
      // carries no command.
      std::optional<AgentPlatformTaskCommandPO> claimed;
      if (!claimedID.empty()) {
        claimed.emplace();
        if (Status st = tx.Model<AgentPlatformTaskCommandPO>()
                            .Where("command_id = ?", claimedID)
                            .First(ctx_, &*claimed);
            !st) {
          return Fail(st.error());
        }
      }
      return internal::checkFinalizeNativeDeliveries(ctx_, tx, task, run,
                                                     claimed ? &*claimed : nullptr, in);
    });
  }
  // The retry's one decision, a rejection.
  void ExpectRejected(const SeededRetry& retry) {
    Result<std::vector<nativeprotocol::Decision>> decisions =
        nativeprotocol::NewStore(db_).ReadRequestDecisions(ctx_, Binding().Scope(),
                                                           retry.Receipt.RequestID);
    ZELNOR_ASSERT_OK(decisions);
    // Must be fatal: with an empty list the call to front below would be undefined.
    ASSERT_EQ(decisions->size(), 1u);
    EXPECT_FALSE(decisions->front().Approved);
  }
  // The export stop of the paused session, as its enqueue leaves it.
  void EnqueueStop() {
    Status enqueued = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      Result<std::string> id =
          EnqueueNativeExportStop(ctx_, tx, Binding(), {"ap-conversation-1", "ap-session-1"});
      if (!id) return Fail(id.error());
      return Ok();
    });
    // A fatal assertion returns from this helper only, so the tests check HasFatalFailure after
    // calling it.
    ZELNOR_ASSERT_OK(enqueued);
  }
  // The retry queued with its admitted attempt and its succeeded workflow start command.
  std::string Queue(const SeededRetry& retry) {
    // The admission read next exists only after this approval, and its execution id is what ties
    // the retry to a node run.
    ApproveAndAdmit(retry.Receipt.RequestID, retry.Receipt.Ref);
    Result<nativeprotocol::Admission> admission =
        nativeprotocol::NewStore(db_).ReadAdmission(ctx_, Binding().Scope(), retry.Receipt.Ref);
    ZELNOR_EXPECT_OK(admission);
    Result<NativeProtocolActiveRetry> row =
        LoadNativeProtocolActiveRetry(store_, ctx_, retry.Receipt);
    ZELNOR_EXPECT_OK(row);
    // The helper returns a string, and fatal gtest assertions need a void function. So failures
    // are recorded as non-fatal ones, and this return keeps the empty results from being
    // dereferenced.
    if (!row || !admission) return "";
    // The stored payload is edited and saved by hand, which puts the retry in the queued state
    // without running a dispatcher. The command id start-1 must match the start command seeded
    // below.
    NativeProtocolActiveRetryPayload p = row->Payload;
    p.Status = "queued";
    p.Decision = true;
    p.Admissions = {*admission};
    p.DispatchCommandID = "start-1";
    ZELNOR_EXPECT_OK(SaveNativeProtocolActiveRetry(store_, ctx_, row->Row, p));
    SeedStartCommand("start-1", "succeeded");
    // The caller seeds the node run under this id; under another id the gate could not connect the
    // workflow's progress with the retry.
    return NativeMemberNodeRunID(admission->ExecutionID);
  }
};

TEST_F(DeliveryGateTest, AQueuedRetryHoldsTheEndUntilItsWorkflowEnds) {
  // The baseline: with no retry seeded the gate passes, so the refusals that follow come from the
  // retry.
  ZELNOR_EXPECT_OK(Gate());
  const SeededRetry retry =
      SeedRetry(source_, members_, "op-source", 0, std::string(kNativeRetryRouteActive));
  // The retry is still undecided here and already holds the gate, before there is a workflow run.
  Error undecided = ErrorOf(Gate());
  EXPECT_TRUE(undecided.Is(ErrAgentPlatformFinalizeConflict));
  EXPECT_TRUE(undecided.Is(ErrAgentPlatformNativeGenerationActive));
  EXPECT_EQ(undecided ? undecided.Text() : "", kUnsettled);

  const std::string nodeRun = Queue(retry);
  struct Step {
    const char* name;
    std::string node, run, job;
    bool open;
  };
  // The second step isolates the job: node and run are completed, and the one running job is
  // enough to keep the gate shut.
  const std::vector<Step> steps = {
      {"all running", "running", "running", "running", true},
      {"node and run done, a job running", "completed", "completed", "running", true},
      {"all done", "completed", "completed", "completed", false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // The ids are the same in each round, so a step moves the same run, node run and job on
    // instead of adding new ones.
    testsupport::SeedWorkflowRun(db_, ctx_, "wr-1", "task-1", "run-1", s.run);
    testsupport::SeedNodeRun(db_, ctx_, nodeRun, "wr-1", retry.Receipt.NodeID, s.node);
    testsupport::SeedJob(db_, ctx_, "job-1", nodeRun, s.job);
    Status st = Gate();
    if (s.open) {
      EXPECT_EQ(ErrorOf(st).Text(), kUnsettled);
    } else {
      ZELNOR_EXPECT_OK(st);
    }
  }
}

TEST_F(DeliveryGateTest, TheExportStopCancelsUndecidedRetries) {
  const SeededRetry retry =
      SeedRetry(source_, members_, "op-source", 0, std::string(kNativeRetryRouteActive));
  EnqueueStop();
  if (HasFatalFailure()) return;
  // The gate hands this input to NativeExportStopClaim together with the claimed command, the task
  // and the run, to decide whether this is the export stop.
  FinalizeConversationTaskRunInput stop;
  stop.DesiredTaskStatus = "failed";
  stop.RunStatus = "failed";
  stop.SafeErrorCode = "video_export_failed";
  stop.CommandFinalStatus = "succeeded";

  // Without the claim the stop itself is an unsettled delivery, and nothing is canceled.
  const std::string before = DumpAll();
  EXPECT_EQ(ErrorOf(Gate()).Text(), kUnsettled);
  // The dump taken before the call shows that a refusal on the ordinary branch leaves the rows as
  // they were.
  EXPECT_EQ(DumpAll(), before);

  // The claimed stop: the undecided retry is canceled with a rejected decision.
  Status st = Gate("native-export-stop-task-1", stop);
  ZELNOR_ASSERT_OK(st);
  Result<NativeProtocolActiveRetry> row =
      LoadNativeProtocolActiveRetry(store_, ctx_, retry.Receipt);
  ZELNOR_ASSERT_OK(row);
  EXPECT_EQ(row->Payload.Status, "canceled");
  ExpectRejected(retry);
}

// The whole finalisation of task-1 over the gate: "failed" with the run.
class FinalizeGateTest : public DeliveryGateTest {
 protected:
  // Carries no command id, so the finalisation runs without a claim and the gate takes its
  // ordinary branch.
  FinalizeConversationTaskRunInput Ending() const {
    FinalizeConversationTaskRunInput in;
    in.TaskID = "task-1";
    in.RunID = "run-1";
    in.ObservedPlatformSessionID = "ap-session-1";
    in.SourceEventID = "ap-end";
    in.RunStatus = "failed";
    in.DesiredTaskStatus = "failed";
    in.SafeErrorCode = "video_export_failed";
    in.OccurredAt = clock_.Now();
    return in;
  }
  // Passes no question display builder, which is enough as long as task-1 has no active question.
  // The two payload builders return minimal JSON.
  Result<FinalizeConversationTaskRunResult> Finalize(const FinalizeConversationTaskRunInput& in) {
    return FinalizeAgentPlatformConversationTaskRun(
        store_, ctx_, in,
        [](const AgentPlatformTaskPO&, const AgentPlatformActivityPO& a) -> Result<std::string> {
          return R"({"activity":")" + a.ActivityID + R"("})";
        },
        [](const AgentPlatformTaskPO& t) -> Result<std::string> {
          return R"({"status":")" + t.Status + R"("})";
        });
  }
};

TEST_F(FinalizeGateTest, AQueuedRetryHoldsTheFinalisationUntilItsWorkflowEnds) {
  const SeededRetry retry =
      SeedRetry(source_, members_, "op-source", 0, std::string(kNativeRetryRouteActive));
  const std::string nodeRun = Queue(retry);
  // Read before the finalisation, because the event numbers are later checked against the counter
  // as it stood then.
  const AgentPlatformTaskPO seeded = ReadTask("task-1");
  struct Step {
    const char* name;
    std::string node, run, job;
  };
  const std::vector<Step> open = {
      {"all running", "running", "running", "running"},
      {"the node run done", "completed", "running", "running"},
      {"node and workflow run done, a job running", "completed", "completed", "running"},
  };
  for (const Step& s : open) {
    SCOPED_TRACE(s.name);
    testsupport::SeedWorkflowRun(db_, ctx_, "wr-1", "task-1", "run-1", s.run);
    testsupport::SeedNodeRun(db_, ctx_, nodeRun, "wr-1", retry.Receipt.NodeID, s.node);
    testsupport::SeedJob(db_, ctx_, "job-1", nodeRun, s.job);
    // Taken anew in each round, after the seeding, so the comparison covers the refused
    // finalisation alone.
    const std::string before = DumpAll();
    Error refused = ErrorOf(Finalize(Ending()));
    EXPECT_EQ(refused.Text(), kUnsettled);
    EXPECT_TRUE(refused.Is(ErrAgentPlatformNativeGenerationActive));
    EXPECT_EQ(DumpAll(), before);
  }
  // With the last job completed, the same input that was refused three times now goes through.
  testsupport::SeedWorkflowRun(db_, ctx_, "wr-1", "task-1", "run-1", "completed");
  testsupport::SeedNodeRun(db_, ctx_, nodeRun, "wr-1", retry.Receipt.NodeID, "completed");
  testsupport::SeedJob(db_, ctx_, "job-1", nodeRun, "completed");
  Result<FinalizeConversationTaskRunResult> r = Finalize(Ending());
  ZELNOR_ASSERT_OK(r);
  EXPECT_EQ(r->Task.Status, "failed");
  ASSERT_FALSE(r->Events.empty());
  // Snapshots first, the task last, numbered on from the task's counter without gaps.
  const std::vector<AgentPlatformActivityEventPO> events = Events("task-1");
  ASSERT_EQ(events.size(), r->Events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    // With a counter of 4, for example, the events must be numbered 5, 6, 7 and so on.
    EXPECT_EQ(events[i].TaskEventSeq, seeded.NextEventSeq + 1 + static_cast<int64_t>(i));
  }
  EXPECT_EQ(events.back().EventType, "task.updated");
}

TEST_F(FinalizeGateTest, TheExportStopFinalisationCancelsUndecidedRetries) {
  const SeededRetry retry =
      SeedRetry(source_, members_, "op-source", 0, std::string(kNativeRetryRouteActive));
  EnqueueStop();
  if (HasFatalFailure()) return;
  // The finalisation accepts a claim only on a command that is processing and whose attempts equal
  // the input's CommandAttempt, here 1. The enqueued command has to be brought to that state
  // first.
  ZELNOR_ASSERT_OK(
      db_.Model<AgentPlatformTaskCommandPO>()
          .Where("command_id = ?", "native-export-stop-task-1")
          .UpdateColumns(ctx_, {{"status", std::string("processing")}, {"attempts", int64_t{1}}}));
  FinalizeConversationTaskRunInput stop = Ending();
  stop.CommandID = "native-export-stop-task-1";
  stop.CommandAttempt = 1;
  stop.CommandFinalStatus = "succeeded";
  Result<FinalizeConversationTaskRunResult> r = Finalize(stop);
  ZELNOR_ASSERT_OK(r);
  EXPECT_EQ(r->Task.Status, "failed");
  Result<NativeProtocolActiveRetry> row =
      LoadNativeProtocolActiveRetry(store_, ctx_, retry.Receipt);
  ZELNOR_ASSERT_OK(row);
  EXPECT_EQ(row->Payload.Status, "canceled");
  ExpectRejected(retry);
  // Read back from the database: the command ends as succeeded while the task it ended is failed,
  // since the two statuses come from separate input fields.
  AgentPlatformTaskCommandPO settled;
  ZELNOR_ASSERT_OK(db_.Model<AgentPlatformTaskCommandPO>()
                       .Where("command_id = ?", "native-export-stop-task-1")
                       .First(ctx_, &settled));
  EXPECT_EQ(settled.Status, "succeeded");
}

}  // namespace
}  // namespace zelnor::database
