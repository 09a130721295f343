/*
 * Runs the launch guards against a real database and checks both the answer and the rows left
 * behind. The fixture seeds one native graph run, and its helpers put run, node run and task into
 * the wanted state with plain SQL, past the guards. The two tables then take one combination of
 * states per row, call a guard and compare the error and the stored status. Other tests cover runs
 * that are not native, malformed requests and the canceling of several node runs at once.
 */
#include "zelnor/workflow/nativeruns/launch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/workflow/nativeruns/nativeruns_testing.h"

namespace zelnor::workflow::nativetesting {
namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::ErrInvalid;

class LaunchGuardTest : public NativeRunsTest {
 protected:
  void SetUp() override {
    NativeRunsTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the seeding would go on with a fixture that is not ready.
    if (IsSkipped() || HasFatalFailure()) return;
    world_ = GraphRun({"pre", "img1", "gar", "img2"});
    id_ = world_.Run.WorkflowRunID;
    // Forget the statements sent while seeding, so that a later count covers the guard calls
    // alone.
    statements_.Clear();
  }
  void SetRun(const std::string& status) {
    ASSERT_TRUE(db_.Exec(ctx_, "UPDATE workflow_runs SET status = ? WHERE workflow_run_id = ?",
                         status, id_));
  }
  void SetNode(size_t i, const std::string& status) {
    ASSERT_TRUE(db_.Exec(ctx_, "UPDATE workflow_node_runs SET status = ? WHERE node_run_id = ?",
                         status, world_.NodeRuns[i].NodeRunID));
  }
  std::string NodeStatus(size_t i) {
    std::string status;
    EXPECT_TRUE(db_.ScanRow(ctx_, &status,
                            "SELECT status FROM workflow_node_runs WHERE node_run_id = ?",
                            world_.NodeRuns[i].NodeRunID));
    return status;
  }
  void EndTask() {
    ASSERT_TRUE(db_.Exec(ctx_,
                         "UPDATE agent_platform_tasks SET cancel_requested_at = now(), "
                         "cancel_request_id = 'c1', status = 'canceled'"));
  }
  // Passes the run as it was seeded. SetRun changes only the database row, so the guard is handed
  // an outdated status and must decide by the row it locks.
  GuardedStepResult Update(const std::string& status) {
    UpdateWorkflowRunStatusOption opt;
    opt.Status = status;
    return UpdateNativeMemberRunStatus(*wf_, ctx_, &world_.Run, &opt);
  }

  NativeWorldRun world_;
  std::string id_;
};

TEST_F(LaunchGuardTest, RunsThatAreNotNativeAreNotHandled) {
  WorkflowRunPO plain = world_.Run;
  plain.ClientRunID = "canvas:1";
  UpdateWorkflowRunStatusOption opt;
  opt.Status = "running";
  GuardedStepResult update = UpdateNativeMemberRunStatus(*wf_, ctx_, &plain, &opt);
  EXPECT_FALSE(update.Handled);
  EXPECT_TRUE(update.ok());
  GuardedStepResult claim = ClaimNativeNodeExecution(*wf_, ctx_, "no-such-run", "nr");
  EXPECT_FALSE(claim.Handled);
  EXPECT_TRUE(claim.ok());
  // Neither call wrote anything: the seeded run is still queued.
  EXPECT_EQ(ReadRun(id_).Status, "queued");
}

TEST_F(LaunchGuardTest, MalformedRequestsAreRefusedBeforeAnyLock) {
  for (const std::string& status : {"queued", "waiting_approval", ""}) {
    GuardedStepResult got = Update(status);
    EXPECT_TRUE(got.Handled);
    EXPECT_TRUE(got.Err.Is(ErrInvalid)) << status;
  }
  EXPECT_TRUE(UpdateNativeMemberRunStatus(*wf_, ctx_, &world_.Run, nullptr).Err.Is(ErrInvalid));
  // No statement at all was sent, so the refusals came before the transaction could take a lock.
  EXPECT_EQ(statements_.Sent(), 0u);
}

struct RunStatusCase {
  std::string name;
  std::string run;
  std::string requested;
  bool live;
  std::string wantRun;
  bool closed;
};

// The rows cover the three branches of the guard: a final run, a live task and an ended task. For
// example, a running run whose task has ended and which is asked for completed ends as canceled
// with the closed error, while the same run asked for canceled gives a plain success.
TEST_F(LaunchGuardTest, RunStatusTable) {
  const std::vector<RunStatusCase> cases = {
      {"final, same", "completed", "completed", true, "completed", false},
      {"final, other", "completed", "failed", true, "completed", true},
      {"final, other, task ended", "failed", "canceled", false, "failed", true},
      {"running again", "running", "running", true, "running", false},
      {"queued to running", "queued", "running", true, "running", false},
      {"running to completed", "running", "completed", true, "completed", false},
      {"canceled on an ended task", "running", "canceled", false, "canceled", false},
      {"running on an ended task", "running", "running", false, "canceled", true},
      {"completed on an ended task", "running", "completed", false, "canceled", true},
  };
  for (const RunStatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The task row outlives a case, so it is made live again before each one; otherwise every case
    // after the first ended task would see it canceled.
    ASSERT_TRUE(db_.Exec(ctx_,
                         "UPDATE agent_platform_tasks SET cancel_requested_at = NULL, "
                         "cancel_request_id = '', status = 'running'"));
    SetRun(c.run);
    if (!c.live) EndTask();
    GuardedStepResult got = Update(c.requested);
    EXPECT_TRUE(got.Handled);
    if (c.closed) {
      EXPECT_TRUE(got.Err.Is(ErrNativeWorkflowLaunchClosed)) << got.Err.Text();
      EXPECT_EQ(got.Err.Text(), "native workflow launch no longer allowed");
    } else {
      EXPECT_TRUE(got.ok()) << got.Err.Text();
    }
    EXPECT_EQ(ReadRun(id_).Status, c.wantRun);
  }
}

TEST_F(LaunchGuardTest, AnEndedTaskCancelsTheOpenNodeRunsWithTheRun) {
  SetRun("running");
  SetNode(0, "running");
  ASSERT_GE(world_.NodeRuns.size(), 3u);
  SetNode(1, "waiting_approval");
  // This state is not among the three that the guard cancels, so the node run must come through
  // unchanged.
  SetNode(2, "pending_confirmation");
  EndTask();
  GuardedStepResult got = Update("running");
  EXPECT_TRUE(got.Err.Is(ErrNativeWorkflowLaunchClosed));
  EXPECT_EQ(ReadRun(id_).Status, "canceled");
  EXPECT_EQ(NodeStatus(0), "canceled");
  EXPECT_EQ(NodeStatus(1), "canceled");
  EXPECT_EQ(NodeStatus(2), "pending_confirmation");
}

struct NodeClaimCase {
  std::string name;
  bool live;
  std::string run, node;
  std::string wantNode;
  // A nil error means that the claim must succeed.
  Error want;
};

// A closed answer does not imply a canceled node run: a pending one is canceled, whereas a running
// or completed one keeps its status. A conflict, as with a queued run, leaves the node run as it
// was.
TEST_F(LaunchGuardTest, NodeClaimTable) {
  const std::vector<NodeClaimCase> cases = {
      {"ended task, pending", false, "running", "pending", "canceled",
       ErrNativeWorkflowLaunchClosed},
      {"ended task, running", false, "running", "running", "running",
       ErrNativeWorkflowLaunchClosed},
      {"final node", true, "running", "completed", "completed", ErrNativeWorkflowLaunchClosed},
      {"final run", true, "failed", "pending", "canceled", ErrNativeWorkflowLaunchClosed},
      {"queued run", true, "queued", "pending", "pending", ErrConflict},
      {"already running", true, "running", "running", "running", Error()},
      {"pending", true, "running", "pending", "running", Error()},
      {"waiting approval", true, "waiting_approval", "waiting_approval", "running", Error()},
      {"pending confirmation", true, "running", "pending_confirmation", "pending_confirmation",
       ErrConflict},
  };
  for (const NodeClaimCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_.Exec(ctx_,
                         "UPDATE agent_platform_tasks SET cancel_requested_at = NULL, "
                         "cancel_request_id = '', status = 'running'"));
    SetRun(c.run);
    SetNode(0, c.node);
    if (!c.live) EndTask();
    GuardedStepResult got = ClaimNativeNodeExecution(*wf_, ctx_, id_, world_.NodeRuns[0].NodeRunID);
    EXPECT_TRUE(got.Handled);
    if (c.want.IsNil()) {
      EXPECT_TRUE(got.ok()) << got.Err.Text();
    } else {
      EXPECT_TRUE(got.Err.Is(c.want)) << got.Err.Text();
    }
    EXPECT_EQ(NodeStatus(0), c.wantNode);
    // The claim must not touch the workflow run, even when the task has ended; canceling the run
    // is left to the status guard.
    EXPECT_EQ(ReadRun(id_).Status, c.run);
  }
}

}  // namespace
}  // namespace zelnor::workflow::nativetesting
