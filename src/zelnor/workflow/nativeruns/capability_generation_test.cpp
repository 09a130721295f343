/*
 * Exercises the readback, ownership, status, claim and cancel operations on generations seeded
 * into a test database. The tests use plain SQL to put rows into the state under test, call an
 * operation, then check both its result and the stored rows. The run copies held by a seeded world
 * do not follow those SQL writes, so they also serve as stale hints and show that the operations
 * decide from the database.
 */
#include "zelnor/workflow/nativeruns/capability_generation.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/status_matchers.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/workflow/nativeruns/capability_generation_internal.h"
#include "zelnor/workflow/nativeruns/nativeruns_testing.h"

namespace zelnor::workflow::nativetesting {
namespace {

using nativeprotocol::ErrConflict;

class CapabilityGenerationTest : public NativeRunsTest {
 protected:
  // Table and key are joined into the SQL because identifiers cannot be bound, so pass literals
  // only. The write skips the status rules, which lets a test set combinations at will. A failed
  // ASSERT leaves this helper but not the calling test.
  void SetStatus(const std::string& table, const std::string& key, const std::string& id,
                 const std::string& status) {
    ASSERT_TRUE(
        db_.Exec(ctx_, "UPDATE " + table + " SET status = ? WHERE " + key + " = ?", status, id));
  }
  // Expects one node run for the run. It uses EXPECT because ASSERT needs a function that returns
  // void.
  std::string NodeStatus(const std::string& runID) {
    std::string status;
    EXPECT_TRUE(db_.ScanRow(
        ctx_, &status, "SELECT status FROM workflow_node_runs WHERE workflow_run_id = ?", runID));
    return status;
  }
};

TEST_F(CapabilityGenerationTest, RunsWithoutThePrefixAreNotHandled) {
  CapabilityWorld w = SeedGeneration("gen-1", 1);
  WorkflowRunPO run = w.Runs[0];
  // The name without its colon is one character short of the prefix. Both the row and the copy are
  // changed, because the claim looks the run up by id while the readback and the status update
  // judge the struct they are given.
  ASSERT_TRUE(db_.Exec(ctx_, "UPDATE workflow_runs SET client_run_id = ? WHERE workflow_run_id = ?",
                       std::string("capability-generation"), run.WorkflowRunID));
  run.ClientRunID = "capability-generation";
  statements_.Clear();
  Result<std::optional<NativeMediaSnapshot>> read =
      ReadCapabilityGenerationExecution(*wf_, ctx_, &run);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->has_value());
  UpdateWorkflowRunStatusOption running;
  running.Status = "running";
  GuardedStepResult update = UpdateCapabilityGenerationRunStatus(*wf_, ctx_, &run, &running);
  // Not handled and no error together tell the host to use its ordinary operations.
  EXPECT_FALSE(update.Handled);
  EXPECT_TRUE(update.ok());
  GuardedStepResult claim =
      ClaimCapabilityGenerationNode(*wf_, ctx_, run.WorkflowRunID, "nr_" + run.WorkflowRunID);
  EXPECT_FALSE(claim.Handled);
  EXPECT_TRUE(claim.ok());
  EXPECT_EQ(ReadRun(run.WorkflowRunID).Status, "queued");
}

TEST_F(CapabilityGenerationTest, ReadbackOwnershipAndOwnerViewOfEachImage) {
  CapabilityWorld one = SeedGeneration("gen-1", 1);
  CapabilityWorld three = SeedGeneration("gen-3", 3);
  ASSERT_EQ(three.Runs.size(), 3u);
  for (const WorkflowRunPO& run : three.Runs) {
    Result<std::optional<NativeMediaSnapshot>> read =
        ReadCapabilityGenerationExecution(*wf_, ctx_, &run);
    ASSERT_TRUE(read) << read.error().Text();
    ASSERT_TRUE(read->has_value());
  }
  Result<capabilitygeneration::Record> owner =
      ReadCapabilityGenerationRunOwner(*wf_, ctx_, &three.Runs[1]);
  ASSERT_TRUE(owner) << owner.error().Text();
  // Node numbers start at 1, so the run at index 1 has "gen-node-2".
  EXPECT_EQ(owner->NodeID, "gen-node-2");
  EXPECT_EQ(owner->WorkflowRunID, three.Runs[1].WorkflowRunID);

  // One image: the record's WorkflowRunID decides, without a readback.
  EXPECT_TRUE(*capabilityGenerationOwns(*wf_, ctx_, one.Record, &one.Runs[0]));
  // Only the copy in memory changes; the stored record still names the real run.
  capabilitygeneration::Record other = one.Record;
  other.WorkflowRunID = "another-run";
  EXPECT_FALSE(*capabilityGenerationOwns(*wf_, ctx_, other, &one.Runs[0]));
  // Three images: the second run is owned only when its whole readback succeeds.
  EXPECT_TRUE(*capabilityGenerationOwns(*wf_, ctx_, three.Record, &three.Runs[1]));
  // The identity columns still match, so the check reaches the readback, where the longer checksum
  // differs from the recompiled one. That is why the result is an error and not false.
  WorkflowRunPO tampered = three.Runs[1];
  tampered.PlanChecksum += "0";
  Result<bool> owns = capabilityGenerationOwns(*wf_, ctx_, three.Record, &tampered);
  ASSERT_FALSE(owns);
  EXPECT_TRUE(owns.error().Is(ErrConflict));
  // A run of gen-1 fails the identity columns of gen-3, so the answer is false without an error.
  EXPECT_FALSE(*capabilityGenerationOwns(*wf_, ctx_, three.Record, &one.Runs[0]));
}

TEST_F(CapabilityGenerationTest, ReadbackEdgeCases) {
  CapabilityWorld w = SeedGeneration("gen-3", 3);
  // The run is otherwise intact, so the second node id is enough to refuse it.
  WorkflowRunPO twoIDs = w.Runs[0];
  twoIDs.ContextRefs = orm::Json(
      R"({"capability_generation_execution":{"generation_id":"gen-3"},"execution_node_ids":["a","b"]})");
  statements_.Clear();
  Result<std::optional<NativeMediaSnapshot>> read =
      ReadCapabilityGenerationExecution(*wf_, ctx_, &twoIDs);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(ErrConflict));
  // No statement sent shows that the context is refused before the record is read.
  EXPECT_EQ(statements_.Sent(), 0u);
  // A request of three members for a generation that now counts two images.
  ASSERT_TRUE(db_.Exec(ctx_, "UPDATE capability_generation_operations SET input_json = ?",
                       std::string(R"({"count":2})")));
  // This run's own context is intact; the readback gets as far as the member count, where 3
  // prepared members meet an image count of 2.
  read = ReadCapabilityGenerationExecution(*wf_, ctx_, &w.Runs[1]);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(ErrConflict)) << read.error().Text();
}

TEST_F(CapabilityGenerationTest, StatusUpdatesKeepTheLaunchGate) {
  CapabilityWorld w = SeedGeneration("gen-1", 1);
  const WorkflowRunPO& run = w.Runs[0];
  UpdateWorkflowRunStatusOption running;
  running.Status = "running";
  // The prefix check comes first, so a missing option is an error only for a run this code
  // handles.
  EXPECT_TRUE(UpdateCapabilityGenerationRunStatus(*wf_, ctx_, &run, nullptr)
                  .Err.Is(nativeprotocol::ErrInvalid));
  // There is no WHERE clause, so every generation present is marked; gen-2 is seeded later and
  // stays open.
  ASSERT_TRUE(db_.Exec(ctx_, "UPDATE capability_generation_operations SET cancel_requested_at = ?",
                       clock_.Now()));
  GuardedStepResult closed = UpdateCapabilityGenerationRunStatus(*wf_, ctx_, &run, &running);
  EXPECT_TRUE(closed.Handled);
  EXPECT_TRUE(closed.Err.Is(ErrCapabilityGenerationLaunchClosed)) << closed.Err.Text();
  EXPECT_EQ(ReadRun(run.WorkflowRunID).Status, "queued");
  UpdateWorkflowRunStatusOption canceled;
  canceled.Status = "canceled";
  // The same closed generation that refused "running" accepts "canceled", and the node run follows
  // its run.
  GuardedStepResult cancel = UpdateCapabilityGenerationRunStatus(*wf_, ctx_, &run, &canceled);
  ASSERT_TRUE(cancel.ok()) << cancel.Err.Text();
  EXPECT_EQ(ReadRun(run.WorkflowRunID).Status, "canceled");
  EXPECT_EQ(NodeStatus(run.WorkflowRunID), "canceled");

  CapabilityWorld done = SeedGeneration("gen-2", 1);
  SetStatus("workflow_runs", "workflow_run_id", done.Runs[0].WorkflowRunID, "completed");
  UpdateWorkflowRunStatusOption failed;
  failed.Status = "failed";
  // A late "failed" for a completed run is handled and succeeds, yet writes nothing.
  GuardedStepResult unchanged =
      UpdateCapabilityGenerationRunStatus(*wf_, ctx_, &done.Runs[0], &failed);
  EXPECT_TRUE(unchanged.Handled);
  EXPECT_TRUE(unchanged.ok()) << unchanged.Err.Text();
  EXPECT_EQ(ReadRun(done.Runs[0].WorkflowRunID).Status, "completed");
}

TEST_F(CapabilityGenerationTest, NodeClaimsFollowTheirTable) {
  // The run and node fields are the statuses set before the claim, and wantNode is the node's
  // status after it. An empty want means the claim must succeed.
  struct Case {
    std::string name, run, node, wantNode;
    Error want;
  };
  // A terminal run or node gives launch closed; a state that is merely not claimable, such as a
  // queued run or a node waiting for approval, gives a conflict. In the refused cases the node
  // keeps its status.
  const std::vector<Case> cases = {
      {"pending in a running run", "running", "pending", "running", Error()},
      {"already running", "running", "running", "running", Error()},
      {"waiting approval", "running", "waiting_approval", "waiting_approval", ErrConflict},
      {"failed run", "failed", "pending", "pending", ErrCapabilityGenerationLaunchClosed},
      {"queued run", "queued", "pending", "pending", ErrConflict},
      {"finished node", "running", "completed", "completed", ErrCapabilityGenerationLaunchClosed},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh generation for each case, gen-c0 to gen-c5, keeps the rows of one case out of the
    // next.
    CapabilityWorld w = SeedGeneration("gen-c" + std::to_string(i++), 1);
    const std::string id = w.Runs[0].WorkflowRunID;
    SetStatus("workflow_runs", "workflow_run_id", id, c.run);
    SetStatus("workflow_node_runs", "workflow_run_id", id, c.node);
    GuardedStepResult got = ClaimCapabilityGenerationNode(*wf_, ctx_, id, "nr_" + id);
    EXPECT_TRUE(got.Handled);
    if (c.want.IsNil()) {
      EXPECT_TRUE(got.ok()) << got.Err.Text();
    } else {
      EXPECT_TRUE(got.Err.Is(c.want)) << got.Err.Text();
    }
    EXPECT_EQ(NodeStatus(id), c.wantNode);
  }
}

TEST_F(CapabilityGenerationTest, CancellationBeforeLaunch) {
  CapabilityWorld w = SeedGeneration("gen-1", 1);
  const std::string id = w.Runs[0].WorkflowRunID;
  // Nothing has requested a cancel yet, so the call is refused before it looks at the run's
  // status.
  Status st = CancelCapabilityGenerationBeforeLaunch(*wf_, ctx_, &w.Record);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrConflict));
  ASSERT_TRUE(db_.Exec(ctx_, "UPDATE capability_generation_operations SET cancel_requested_at = ?",
                       clock_.Now()));
  // A queued run whose node has left "pending" counts as started: the call succeeds but leaves the
  // run queued.
  SetStatus("workflow_node_runs", "workflow_run_id", id, "running");
  ZELNOR_ASSERT_OK(CancelCapabilityGenerationBeforeLaunch(*wf_, ctx_, &w.Record));
  EXPECT_EQ(ReadRun(id).Status, "queued");
  SetStatus("workflow_node_runs", "workflow_run_id", id, "pending");
  ZELNOR_ASSERT_OK(CancelCapabilityGenerationBeforeLaunch(*wf_, ctx_, &w.Record));
  WorkflowRunPO canceled = ReadRun(id);
  EXPECT_EQ(canceled.Status, "canceled");
  WorkflowNodeRunPO node;
  ZELNOR_ASSERT_OK(
      db_.Model<WorkflowNodeRunPO>().Where("workflow_run_id = ?", id).First(ctx_, &node));
  EXPECT_EQ(node.Status, "canceled");
  ASSERT_TRUE(canceled.CompletedAt && node.CompletedAt);
  // Equal times show that both rows were written from one clock reading.
  EXPECT_EQ(*canceled.CompletedAt, *node.CompletedAt);
}

TEST_F(CapabilityGenerationTest, TwoHostsClaimingOneNodeSerialise) {
  CapabilityWorld w = SeedGeneration("gen-1", 1);
  const std::string id = w.Runs[0].WorkflowRunID;
  SetStatus("workflow_runs", "workflow_run_id", id, "running");
  // Each host gets its own session, so the two claims run as separate transactions that compete
  // for the row locks.
  std::vector<Store> hosts;
  for (int i = 0; i < 2; ++i) {
    Result<orm::Session> session = OpenSession();
    ASSERT_TRUE(session) << session.error().Text();
    hosts.emplace_back(*session);
  }
  // Sized before the threads start, so each writes only its own element and the vector never
  // reallocates under them.
  std::vector<GuardedStepResult> got(2);
  testsupport::RunAtOnce(
      2, [&](int i) { got[i] = ClaimCapabilityGenerationNode(hosts[i], ctx_, id, "nr_" + id); });
  // Both claims succeed: the second waits for the generation lock, then finds the node already
  // "running" and returns without a write.
  for (const GuardedStepResult& r : got) {
    EXPECT_TRUE(r.Handled);
    EXPECT_TRUE(r.ok()) << r.Err.Text();
  }
  EXPECT_EQ(NodeStatus(id), "running");
}

}  // namespace
}  // namespace zelnor::workflow::nativetesting
