// The roads of a native generation batch on SQLite, whose agent-table set-up makes the batch tables
// with their partial unique indexes.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/database.h"
#include "zelnor/database/conversations/agentschema/schema.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/generation/native_batches.h"
#include "zelnor/database/native/generationbatches/native_batches_testing.h"
#include "zelnor/database/native/generationbatches/native_execution.h"
#include "zelnor/database/native/generationbatches/native_hitl.h"
#include "zelnor/database/native/generationbatches/native_prepare.h"
#include "zelnor/database/timeline/tasks/timeline_testing.h"

namespace zelnor::database {
namespace {

// Sets up one running task with one running run on a SQLite session, then takes a batch along each
// road. No activities and no approval mode row are seeded, which the expected event counts and the
// auto road depend on.
class NativeSqliteTest : public ::zelnor::testsupport::SqliteSessionTest {
 protected:
  void SetUp() override {
    SqliteSessionTest::SetUp();
    // A fatal failure in the base set-up does not stop this function by itself, and the steps
    // below need its database.
    if (HasFatalFailure()) return;
    store_ = Database(db_, false);
    // The tables and their partial indexes have to exist before the first insert.
    ASSERT_TRUE(EnsureAgentPlatformTables(store_).ok());
    AgentPlatformTaskPO task = testsupport::NewRunningTask("t1");
    // With inherit the task leaves the decision to the thread's mode, and a thread without a mode
    // row lets an auto batch begin.
    task.GenerationApprovalPolicy = "inherit";
    task.StartedAt = clock_.Now();
    ASSERT_TRUE(db_.Create(ctx_, &task).ok());
    // The run is built from the task record, so the two rows agree on the ids by which the scope
    // lock joins them.
    AgentPlatformRunPO run = testsupport::NewTaskRun(task, "running");
    run.PlatformConversationID = "conv-t1";
    run.PlatformSessionID = "session-t1";
    ASSERT_TRUE(db_.Create(ctx_, &run).ok());
  }

  // Prepares a batch with two nodes, whose members are then addressed as b1-m0 and b1-m1.
  Result<AgentPlatformNativeGenerationMutation> Prepare(const std::string& batch,
                                                        const std::string& mode) {
    return PrepareAgentPlatformNativeGenerationBatch(
        store_, ctx_, testsupport::NewPrepareRequest("t1", batch, {"n1", "n2"}, mode).Input());
  }

  const Context ctx_ = Context::Background();
  Database store_;
};

TEST_F(NativeSqliteTest, AskRoad) {
  const NativeGenerationPayloadBuilders b = testsupport::NewNativeBuilders();
  ASSERT_TRUE(Prepare("b1", "ask").has_value());
  auto activated = ActivateAgentPlatformNativeGenerationHITL(
      store_, ctx_, testsupport::NewActivation("t1", "b1"), b);
  ASSERT_TRUE(activated.has_value()) << activated.error().Text();
  // No activity was running, so there are no barrier events, just the approval request and the
  // task's change to waiting.
  EXPECT_EQ(activated->Events.size(), 2u);
  auto resolved = ResolveAgentPlatformNativeGenerationHITL(
      store_, ctx_,
      testsupport::NewResolution("t1", "b1", {{"b1-m0", "approve"}, {"b1-m1", "reject"}}), b);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().Text();
  // One approved member is enough for the batch to be approved, although the other was rejected.
  EXPECT_EQ(resolved->Batch->Status, "approved");
  auto begun = BeginAgentPlatformNativeGenerationExecution(
      store_, ctx_, testsupport::NewBegin("t1", "b1", "authz-b1"));
  ASSERT_TRUE(begun.has_value()) << begun.error().Text();
  // The run bound here is the one that settlement and release have to name, so binding comes
  // before both.
  ASSERT_TRUE(BindAgentPlatformNativeGenerationWorkflowRun(store_, ctx_, "b1", "exec-b1", "wf-1",
                                                           Time())
                  .has_value());
  SettleAgentPlatformNativeGenerationWorkflowInput settle;
  settle.BatchID = "b1";
  settle.WorkflowRunID = "wf-1";
  settle.Status = "completed";
  ASSERT_TRUE(SettleAgentPlatformNativeGenerationWorkflow(store_, ctx_, settle).has_value());
  auto released =
      ReleaseAgentPlatformNativeGenerationBarrier(store_, ctx_, "b1", "wf-1", "exec-b1", Time());
  ASSERT_TRUE(released.has_value()) << released.error().Text();
  EXPECT_EQ(released->Task.ActiveNativeHITLBatchID, "");
  // Two events from activation and two from resolution make 4; the later steps add none.
  EXPECT_EQ(released->Task.LastEventSeq, 4);
}

TEST_F(NativeSqliteTest, AutoRoadAndOneOpenBatchPerTask) {
  ASSERT_TRUE(Prepare("b1", "auto").has_value());
  // A second preparation meets the task's barrier first.
  auto second = Prepare("b2", "auto");
  ASSERT_FALSE(second.has_value());
  // The refusal carries the typed task conflict, which sets it apart from an ordinary database
  // error.
  ASSERT_NE(second.error().As<NativeGenerationTaskConflict>(), nullptr);
  // A direct insert of a second open batch of the task is refused by the partial index.
  AgentPlatformNativeGenerationBatchPO other = testsupport::NewPrepareRequest("t1", "b3", {}).Batch;
  // The status makes the row count as open, which is what brings it under the partial index beside
  // b1.
  other.Status = "prepared";
  other.Revision = 1;
  other.MemberCount = 1;
  EXPECT_FALSE(db_.Create(ctx_, &other).ok());
  // The begin comes after both refused attempts and so also shows that they left b1 fit to start.
  // It passes no authorization id, so one is derived.
  auto begun = BeginAgentPlatformNativeGenerationExecution(store_, ctx_,
                                                           testsupport::NewBegin("t1", "b1", ""));
  ASSERT_TRUE(begun.has_value()) << begun.error().Text();
  EXPECT_EQ(begun->Batch->AuthorizationID, nativeGenerationAutoAuthorizationID("b1", "exec-b1"));
  // The members are approved by begin itself, without a resolution.
  EXPECT_EQ(begun->Members[1].Status, "approved");
}

}  // namespace
}  // namespace zelnor::database
