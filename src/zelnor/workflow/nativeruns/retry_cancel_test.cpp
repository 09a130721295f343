// Cancelling before its launch the native run of a user retry on a live task: the retry's
// credential, accepted by the ad agent's retry head, lets the user cancel it, twice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/conversations/adagent/retry_heads.h"
#include "zelnor/database/native/nativeprotocol/preparation_testing.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/workflow/nativeruns/native_world.h"
#include "zelnor/workflow/nativeruns/start_commands.h"
#include "zelnor/workflow/store/records.h"
#include "zelnor/workflow/store/schema.h"

namespace zelnor::workflow::nativetesting {
namespace {

using database::AgentPlatformTaskCommandPO;

// A source image member of task-1 admitted, a user retry of it registered, approved and admitted,
// the retry's native run queued with its start command, and the ad agent's head of the retry.
class RetryCancelBeforeLaunchTest : public database::testsupport::RetrySourceTest {
 protected:
  // The stages build on each other: the source must be registered and admitted before a retry of
  // it can be seeded, and the retry's receipt then supplies the ref from which the run, node run,
  // start command and head are made.
  void SetUp() override {
    RetrySourceTest::SetUp();
    // A fatal assertion or a skip inside the base SetUp ends only that function, so it has to be
    // checked here before its data is used. The same holds for the check after the approval below.
    if (IsSkipped() || HasFatalFailure()) return;
    wf_ = std::make_unique<Store>(db_);
    // The extra parentheses keep the comma between the two template arguments from splitting the
    // macro's argument.
    ASSERT_TRUE((db_.AutoMigrate<WorkflowRunPO, WorkflowNodeRunPO>(ctx_).ok()));
    ZELNOR_ASSERT_OK(EnsureNodeExecutionJobSchema(*wf_, ctx_));
    nativeprotocol::PreparedMember image;
    image.LogicalHandle = "h-img";
    image.OutputSlot = "image";
    image.NodeID = "n-img";
    image.NodeInterface = "media.generate.image";
    NativeMediaSnapshot record;
    GraphDraftNode node;
    node.ID = "n-img";
    node.NodeType = "task";
    node.NodeInterface = "media.generate.image";
    node.InputRefs = RawMessage(R"({"model":"seedream-4","prompt":"a red dress"})");
    record.Execution.Draft.Nodes = {node};
    // The member carries its execution as serialized JSON, and the compile step further down
    // starts from the retry's member rather than from this local record.
    image.Execution = json::RawJSON{*json::Marshal(record)};
    images_ = {image};
    imageSource_ = Register("op-img", images_);
    Admit(imageSource_.Refs[0]);
    retry_ = SeedRetry(imageSource_, images_, "op-img", 0,
                       std::string(database::kNativeRetryRouteTerminal));
    ApproveAndAdmit(retry_.Receipt.RequestID, retry_.Receipt.Ref);
    if (HasFatalFailure()) return;

    // The retry's run, as the host queues it: the world's run rows under task-1's binding.
    NativeWorld world(db_, Binding());
    // This one id, derived from the retry's ref, ties the rows together: the run, its node run,
    // the start command and the command's payload all use it or an id derived from it.
    const std::string exec = world.ExecutionOf(retry_.Receipt.Ref);
    Result<NativeCompiledExecution> compiled =
        CompileNativeMediaSnapshot(ctx_, retry_.Member, exec);
    ASSERT_TRUE(compiled) << compiled.error().Text();
    run_ = world.BaseRun(exec);
    run_.CanvasID = "canvas-1";
    // Computed from the plan just compiled, so that the checksum agrees with what compiling the
    // retry's member again would give.
    run_.PlanChecksum = *NativeMemberPlanChecksum(&compiled->Plan);
    run_.InputRefs = orm::Json("{}");
    NativeMemberExecutionRef ref{retry_.Receipt.RequestID, retry_.Receipt.Ref};
    // This is the form for a single member: one object under native_member_execution, and its only
    // node, n-img, as the execution scope.
    run_.ContextRefs = orm::Json(R"({"execution_node_ids":["n-img"],"native_member_execution":)" +
                                 *json::Marshal(ref) + "}");
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &run_));
    WorkflowNodeRunPO nodeRun = NativeWorld::NodeRunOf(exec, database::NativeMemberNodeRunID(exec),
                                                       compiled->Plan.Nodes.front());
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &nodeRun));
    AgentPlatformTaskCommandPO start;
    // The command id is derived from the execution id instead of being made up, so the command can
    // be found from the run alone. It doubles as the idempotency key.
    start.CommandID = NativeMemberDispatchID(exec);
    start.TaskID = "task-1";
    start.CommandType = std::string(kNativeMemberWorkflowStart);
    start.IdempotencyKey = start.CommandID;
    nativeMemberDispatchPayload payload;
    payload.Binding = Binding();
    payload.ExecutionID = exec;
    start.PayloadJSON = orm::Json(*json::Marshal(payload));
    // Still pending, which is the state before launch that the cancel is meant for.
    start.Status = "pending";
    start.CreatedAt = clock_.Now();
    start.UpdatedAt = clock_.Now();
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &start));

    database::AdGenerationRetryHeadPayload head;
    head.RuntimeScope = Binding().BackendLane;
    // The same user as in the cancel calls below, and the receipt set next is that of the retry
    // whose credential the test presents.
    head.UserID = 42;
    head.CancelID = "cancel-1";
    head.Receipt = retry_.Receipt;
    head.View = {retry_.Receipt.UserOperationID, "task-1"};
    AgentPlatformTaskCommandPO row =
        database::testsupport::NewTaskCommand("head-1", "task-1", "pending", 0);
    row.CommandType = std::string(database::kAdGenerationRetryCommandType);
    row.PayloadJSON = orm::Json(*json::Marshal(head));
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &row));
    // Forgets the statements sent while seeding, so that a test sees only its own.
    statements_.Clear();
  }

  std::unique_ptr<Store> wf_;
  std::vector<nativeprotocol::PreparedMember> images_;
  nativeprotocol::PreparedRequest imageSource_;
  SeededRetry retry_;
  WorkflowRunPO run_;
};

TEST_F(RetryCancelBeforeLaunchTest, AnAcceptedCredentialCancelsTwice) {
  const std::vector<std::string> credentials = {retry_.Credential};
  // The second round meets a run that is already canceled. It must again succeed and report itself
  // as handled, so a user who repeats the request gets no error.
  for (int i = 0; i < 2; ++i) {
    GuardedStepResult got = CancelNativeMemberBeforeLaunch(*wf_, ctx_, &run_, 42, credentials);
    ASSERT_TRUE(got.ok()) << i << ": " << got.Err.Text();
    EXPECT_TRUE(got.Handled) << i;
  }
  WorkflowRunPO stored;
  // Reads the row back by its id, since run_ is only the copy in memory and would not prove that
  // the status was stored.
  ZELNOR_ASSERT_OK(db_.Model<WorkflowRunPO>()
                       .Where("workflow_run_id = ?", run_.WorkflowRunID)
                       .First(ctx_, &stored));
  EXPECT_EQ(stored.Status, "canceled");
  // Another credential on the live task is refused, and changes nothing.
  GuardedStepResult other = CancelNativeMemberBeforeLaunch(
      *wf_, ctx_, &run_, 42, std::vector<std::string>{"native_retry_x"});
  // The run is already canceled at this point, so the refusal also shows that the credential is
  // checked even when there is nothing left to cancel. It must be an error, not merely a step
  // reported as not handled.
  EXPECT_FALSE(other.Handled);
  EXPECT_FALSE(other.ok());
}

}  // namespace
}  // namespace zelnor::workflow::nativetesting
