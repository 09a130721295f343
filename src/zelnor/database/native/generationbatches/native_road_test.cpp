// The two roads of a native generation batch, on both dialects: ask (prepare, activate, resolve,
// begin, bind, settle, release) and auto (prepare, begin under the thread's approval mode), with
// one open batch per task.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/generation/native_batches.h"
#include "zelnor/database/native/generation/session_mode.h"
#include "zelnor/database/native/generationbatches/native_batches_testing.h"
#include "zelnor/database/native/generationbatches/native_execution.h"
#include "zelnor/database/native/generationbatches/native_execution_internal.h"
#include "zelnor/database/native/generationbatches/native_hitl.h"
#include "zelnor/database/native/generationbatches/native_prepare.h"

namespace zelnor::database {
namespace {

using testsupport::NewNativeBuilders;
using testsupport::NewPrepareRequest;
using Mutation = AgentPlatformNativeGenerationMutation;

// Runs the tests below once for each dialect. A step is wrapped in a lambda so that ExpectReplay
// can send the very same request again at the point where it was first accepted, before the road
// moves on.
class NativeRoadTest : public testsupport::NativeGenerationDialectTest {
 protected:
  // Runs a step again and checks that it answers Idempotent and writes nothing.
  void ExpectReplay(const std::function<Result<Mutation>()>& step) {
    // The dump is taken before the step runs, so a repeat that reports Idempotent but still
    // changes dumped rows fails on the comparison.
    const std::string before = Dump();
    Result<Mutation> again = step();
    ZELNOR_ASSERT_OK(again);
    EXPECT_TRUE(again->Idempotent);
    EXPECT_EQ(Dump(), before);
  }

  // Checks that the events of a mutation are numbered without gaps from first and carry the given
  // source ids in that order. The size is asserted before the loop because the loop indexes
  // m.Events by the positions of sources.
  static void ExpectEvents(const Mutation& m, int64_t first,
                           const std::vector<std::string>& sources) {
    ASSERT_EQ(m.Events.size(), sources.size());
    for (size_t i = 0; i < sources.size(); ++i) {
      EXPECT_EQ(m.Events[i].TaskEventSeq, first + static_cast<int64_t>(i));
      EXPECT_EQ(m.Events[i].SourceEventID, sources[i]);
      EXPECT_EQ(m.Events[i].SourceEngine, "gateway");
      EXPECT_TRUE(m.Events[i].EventID.starts_with("evt_"));
    }
    // NextEventSeq holds the last number handed out, not the next free one. With first 5 and four
    // sources the events are 5, 6, 7 and 8, and both counters must read 8.
    EXPECT_EQ(m.Task.NextEventSeq, first + static_cast<int64_t>(sources.size()) - 1);
    EXPECT_EQ(m.Task.LastEventSeq, m.Task.NextEventSeq);
  }

  const NativeGenerationPayloadBuilders builders_ = NewNativeBuilders();
};

// The dialect string becomes the suffix of the test name, so a failure shows which database it
// came from.
INSTANTIATE_TEST_SUITE_P(Dialects, NativeRoadTest, ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

TEST_P(NativeRoadTest, AskRoad) {
  // Later numbers continue from the 4 and the 2: the activation's first event is expected at 5 and
  // its approval activity at sequence 3.
  AddNativeTask("t1", 4, 2);
  // Two activities are still running when the batch is activated. Each must yield a barrier event,
  // in activity order, ahead of the approval request.
  AddActivity("t1", "a-reason", "reasoning", "running", 1);
  AddActivity("t1", "a-text", "assistant_text", "running", 2, "undetermined", "msg-1");
  AddMessage("t1", "msg-1");

  auto prepare = [&] {
    return PrepareAgentPlatformNativeGenerationBatch(
        store_, ctx_, NewPrepareRequest("t1", "b1", {"n1", "n2", "n3"}).Input());
  };
  auto prepared = prepare();
  ZELNOR_ASSERT_OK(prepared);
  // The task's revision is expected to be 2 here, 3 after activation, 4 after resolution, still 4
  // after begin, and 5 after release.
  EXPECT_EQ(prepared->Task.Revision, 2);
  ExpectReplay(prepare);

  auto activate = [&] {
    return ActivateAgentPlatformNativeGenerationHITL(
        store_, ctx_, testsupport::NewActivation("t1", "b1"), builders_);
  };
  auto activated = activate();
  ZELNOR_ASSERT_OK(activated);
  // The activity's id is derived from the batch id alone, so it can be worked out here without
  // reading it from the result.
  const std::string activityID = "activity_" + OracleUUIDv5("native-generation-hitl:b1");
  EXPECT_EQ(activated->Batch->Status, "pending");
  // The batch counts its own revisions, apart from the task's: 1 while pending, 2 once resolved, 3
  // when executing and 4 when settled.
  EXPECT_EQ(activated->Batch->Revision, 1);
  EXPECT_EQ(activated->Batch->ActivityID, activityID);
  ASSERT_TRUE(activated->Activity.has_value());
  EXPECT_EQ(activated->Activity->ActivityID, activityID);
  EXPECT_EQ(activated->Activity->ActivitySeq, 3);
  EXPECT_EQ(activated->Activity->Kind, "generation_approval");
  EXPECT_EQ(activated->Activity->SourceType, "agent_platform_native_hitl");
  // The builder sees the batch already in its new state, so the stored payload says pending at
  // revision 1, with the three prepared members.
  EXPECT_EQ(activated->Activity->DisplayPayloadJSON.text,
            R"({"batch":"b1","members":3,"revision":1,"status":"pending"})");
  EXPECT_EQ(activated->Task.Status, "waiting_user");
  EXPECT_EQ(activated->Task.Revision, 3);
  EXPECT_EQ(activated->Task.NextActivitySeq, 3);
  // Two barrier events, the request and the waiting notice take the numbers 5 to 8.
  ExpectEvents(
      *activated, 5,
      {"native_generation_hitl_barrier:b1:a-reason", "native_generation_hitl_barrier:b1:a-text",
       "native_generation_hitl_requested:b1:auth-b1", "native_generation_hitl_waiting:b1"});
  // The order matters to a reader of the timeline: the request, which points at the approval
  // activity, comes at index 2, before the task update at index 3.
  EXPECT_EQ(activated->Events[3].EventType, "task.updated");
  EXPECT_EQ(activated->Events[2].ActivityID, activityID);
  // Reads the stored row rather than the returned copy: 4 events before plus 4 new ones give 8.
  EXPECT_EQ(ReadTask("t1").LastEventSeq, 8);
  ExpectReplay(activate);

  // The padded " b1-m1 " must still match its member, so member ids are trimmed before they are
  // compared.
  auto resolve = [&] {
    return ResolveAgentPlatformNativeGenerationHITL(
        store_, ctx_,
        testsupport::NewResolution(
            "t1", "b1", {{"b1-m0", "approve"}, {" b1-m1 ", "approve"}, {"b1-m2", "reject"}}),
        builders_);
  };
  auto resolved = resolve();
  ZELNOR_ASSERT_OK(resolved);
  // One rejected member out of three does not reject the batch; it is approved as long as
  // something is left to run, here m0 and m1.
  EXPECT_EQ(resolved->Batch->Status, "approved");
  EXPECT_EQ(resolved->Batch->Revision, 2);
  EXPECT_EQ(resolved->Members[0].Status, "approved");
  EXPECT_EQ(resolved->Members[1].Status, "approved");
  EXPECT_EQ(resolved->Members[2].Status, "rejected");
  EXPECT_EQ(resolved->Activity->Status, "succeeded");
  EXPECT_EQ(resolved->Activity->Revision, 2);
  EXPECT_EQ(resolved->Task.Status, "running");
  // The task runs again but keeps its barrier. Resolution, begin and settlement leave it in place,
  // and release clears it.
  EXPECT_EQ(resolved->Task.ActiveNativeHITLBatchID, "b1");
  EXPECT_EQ(resolved->Task.Revision, 4);
  // Numbering goes on after 8, so the two resolution events are 9 and 10.
  ExpectEvents(
      *resolved, 9,
      {"native_generation_hitl_resolved:b1:authz-b1", "native_generation_hitl_resumed:b1"});
  ExpectReplay(resolve);

  // On the ask road begin names the authorization that the resolution recorded, here authz-b1.
  auto begin = [&] {
    return BeginAgentPlatformNativeGenerationExecution(
        store_, ctx_, testsupport::NewBegin("t1", "b1", "authz-b1"));
  };
  auto begun = begin();
  ZELNOR_ASSERT_OK(begun);
  EXPECT_EQ(begun->Batch->Status, "executing");
  EXPECT_EQ(begun->Batch->Revision, 3);
  // Begin leaves the member rejected in the resolution as it was instead of approving the whole
  // batch.
  EXPECT_EQ(begun->Members[2].Status, "rejected");
  EXPECT_EQ(begun->Task.Revision, 4);
  ExpectReplay(begin);

  // Binding returns the batch and not a mutation, so there is no Idempotent flag for ExpectReplay
  // to check. Its repeat is tested by hand instead.
  auto bound =
      BindAgentPlatformNativeGenerationWorkflowRun(store_, ctx_, "b1", "exec-b1", "wf-1", Time());
  ZELNOR_ASSERT_OK(bound);
  EXPECT_EQ(bound->WorkflowRunID, "wf-1");
  // The clock has to move between the two calls, or both could carry the same UpdatedAt and the
  // After check would fail.
  clock_.Advance(std::chrono::seconds(5));
  auto rebound =
      BindAgentPlatformNativeGenerationWorkflowRun(store_, ctx_, "b1", "exec-b1", "wf-1", Time());
  ZELNOR_ASSERT_OK(rebound);
  EXPECT_TRUE(rebound->UpdatedAt.After(bound->UpdatedAt));
  // A repeat with the same workflow run renews UpdatedAt but leaves the revision at 3, the value
  // set by begin.
  EXPECT_EQ(rebound->Revision, 3);
  // Once wf-1 is bound, the same execution cannot be moved to wf-2; the call ends in a conflict.
  auto other =
      BindAgentPlatformNativeGenerationWorkflowRun(store_, ctx_, "b1", "exec-b1", "wf-2", Time());
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().Is(ErrAgentPlatformNativeGenerationConflict));

  // The status is a parameter because a repeat with the same status is a replay, while a different
  // one after settlement is a conflict.
  auto settle = [&](const std::string& status) {
    SettleAgentPlatformNativeGenerationWorkflowInput in;
    in.BatchID = "b1";
    in.WorkflowRunID = "wf-1";
    in.Status = status;
    return SettleAgentPlatformNativeGenerationWorkflow(store_, ctx_, in);
  };
  auto settled = settle("completed");
  ZELNOR_ASSERT_OK(settled);
  EXPECT_EQ(settled->Batch->Status, "completed");
  EXPECT_EQ(settled->Batch->Revision, 4);
  EXPECT_TRUE(settled->Batch->ExecutionCompletedAt.has_value());
  // Settlement ends the batch but not the barrier, so the task still names b1 until release.
  EXPECT_EQ(settled->Task.ActiveNativeHITLBatchID, "b1");
  ExpectReplay([&] { return settle("completed"); });
  auto failed = settle("failed");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Is(ErrAgentPlatformNativeGenerationConflict));

  auto release = [&] {
    return ReleaseAgentPlatformNativeGenerationBarrier(store_, ctx_, "b1", "wf-1", "exec-b1",
                                                       Time());
  };
  auto released = release();
  ZELNOR_ASSERT_OK(released);
  EXPECT_FALSE(released->Idempotent);
  EXPECT_EQ(released->Task.ActiveNativeHITLBatchID, "");
  EXPECT_EQ(released->Task.Revision, 5);
  // The first release has already emptied the barrier, so the repeat has to be recognised as a
  // replay although the task no longer names b1.
  ExpectReplay(release);
  // Still the 10 reached at resolution: begin, bind, settle and release add no events.
  EXPECT_EQ(ReadTask("t1").LastEventSeq, 10);
}

// Each case prepares the same batch in mode auto and differs in the task's policy and the thread's
// row, which together decide whether begin may go on without an approval.
TEST_P(NativeRoadTest, AutoRoadFollowsTheThreadsApprovalMode) {
  struct Case {
    std::string name;
    std::string row;     // the thread's mode row, "" for none
    std::string policy;  // the task's own policy
    bool begins;
  };
  // A task policy of auto wins over the row. With inherit the row decides, and a thread without a
  // row counts as auto, so the ask row under inherit is the one case that is refused.
  const std::vector<Case> cases = {
      {"mode row auto", "auto", "inherit", true},
      {"no mode row", "", "inherit", true},
      {"task policy auto over an ask row", "ask", "auto", true},
      {"ask row", "ask", "inherit", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse the ids t1 and b1, so rows left by the previous case would collide with the
    // new ones.
    ClearNativeTables();
    AddNativeTask("t1");
    // The update needs no WHERE clause because the tables were just cleared and hold this one
    // task.
    Exec("UPDATE agent_platform_tasks SET generation_approval_policy = '" + c.policy + "'");
    if (!c.row.empty()) {
      ZELNOR_ASSERT_OK(UpsertGenerationApprovalSessionMode(store_, ctx_, "p1", "th-t1", 7, 7, c.row,
                                                           "cmd-1", "", clock_.Now()));
    }
    // Preparation succeeds in the ask case too; the approval mode stops the batch at begin.
    ZELNOR_ASSERT_OK(PrepareAgentPlatformNativeGenerationBatch(
        store_, ctx_, NewPrepareRequest("t1", "b1", {"n1", "n2"}, "auto").Input()));
    // Taken after preparation, so a refused begin must leave the prepared batch exactly as it
    // stands.
    const std::string before = Dump();
    auto begin = [&] {
      return BeginAgentPlatformNativeGenerationExecution(store_, ctx_,
                                                         testsupport::NewBegin("t1", "b1", ""));
    };
    auto begun = begin();
    if (!c.begins) {
      ASSERT_FALSE(begun.has_value());
      EXPECT_TRUE(begun.error().Is(ErrAgentPlatformNativeGenerationConflict));
      EXPECT_EQ(Dump(), before);
      continue;
    }
    ZELNOR_ASSERT_OK(begun);
    EXPECT_EQ(begun->Batch->Status, "executing");
    // With no authorization given, begin makes one from the batch and execution ids. It is checked
    // against a separately computed UUID and then against the helper, which other tests rely on.
    EXPECT_EQ(begun->Batch->AuthorizationID, "authorization_auto_" + OracleUUIDv5("b1:exec-b1"));
    EXPECT_EQ(begun->Batch->AuthorizationID, nativeGenerationAutoAuthorizationID("b1", "exec-b1"));
    EXPECT_EQ(begun->Batch->AuthorizationHash, "payload-b1");
    // Nobody decided on these members; begin itself approves them, which raises each to revision
    // 2.
    for (const auto& m : begun->Members) {
      EXPECT_EQ(m.Status, "approved");
      EXPECT_EQ(m.Revision, 2);
    }
    ExpectReplay(begin);
    // An empty session on the repeat still replays.
    BeginAgentPlatformNativeGenerationExecutionInput noSession =
        testsupport::NewBegin("t1", "b1", "");
    noSession.PlatformSessionID = "";
    ExpectReplay(
        [&] { return BeginAgentPlatformNativeGenerationExecution(store_, ctx_, noSession); });
  }
}

// An approval for the session records the thread's mode "auto" (on SQLite through the mode's
// owner probe of the projects table), under which the thread's next batch in mode auto begins.
TEST_P(NativeRoadTest, ASessionScopedApprovalLetsTheNextAutoBatchBegin) {
  AddNativeTask("t1");
  DriveTo("t1", "b1", "pending");
  ResolveAgentPlatformNativeGenerationHITLInput in = testsupport::NewResolution(
      "t1", "b1", {{"b1-m0", "approve"}, {"b1-m1", "approve"}, {"b1-m2", "approve"}});
  // The padding must be trimmed away for the approval to count as one for the session.
  in.AllowScope = " session ";
  auto resolved = ResolveAgentPlatformNativeGenerationHITL(store_, ctx_, in, builders_);
  ZELNOR_ASSERT_OK(resolved);
  // The row is read back directly because an inheriting task on a thread without a row would begin
  // an auto batch as well, so the begin further down does not prove that the row exists.
  auto mode = GetAgentPlatformGenerationApprovalSessionMode(store_, ctx_, "p1", "th-t1", 7);
  ZELNOR_ASSERT_OK(mode);
  ASSERT_TRUE(mode->has_value());
  EXPECT_EQ((*mode)->Mode, "auto");
  EXPECT_EQ((*mode)->ClientModeID, "native-hitl:authz-b1");
  EXPECT_EQ((*mode)->SourceBatchID, "b1");

  // The first batch has to run to its release, since the task's barrier would otherwise refuse the
  // preparation of b2. A failed settlement allows the release just as a completed one does.
  ZELNOR_ASSERT_OK(BeginAgentPlatformNativeGenerationExecution(
      store_, ctx_, testsupport::NewBegin("t1", "b1", "authz-b1")));
  ZELNOR_ASSERT_OK(
      BindAgentPlatformNativeGenerationWorkflowRun(store_, ctx_, "b1", "exec-b1", "wf-b1", Time()));
  SettleAgentPlatformNativeGenerationWorkflowInput settle;
  settle.BatchID = "b1";
  settle.WorkflowRunID = "wf-b1";
  settle.Status = "failed";
  ZELNOR_ASSERT_OK(SettleAgentPlatformNativeGenerationWorkflow(store_, ctx_, settle));
  ZELNOR_ASSERT_OK(
      ReleaseAgentPlatformNativeGenerationBarrier(store_, ctx_, "b1", "wf-b1", "exec-b1", Time()));

  ZELNOR_ASSERT_OK(PrepareAgentPlatformNativeGenerationBatch(
      store_, ctx_, NewPrepareRequest("t1", "b2", {"n4"}, "auto").Input()));
  // No authorization id is passed, so the id expected below is the one derived from b2 and
  // exec-b2.
  auto begun = BeginAgentPlatformNativeGenerationExecution(store_, ctx_,
                                                           testsupport::NewBegin("t1", "b2", ""));
  ZELNOR_ASSERT_OK(begun);
  EXPECT_EQ(begun->Batch->Status, "executing");
  EXPECT_EQ(begun->Batch->AuthorizationID, nativeGenerationAutoAuthorizationID("b2", "exec-b2"));
  EXPECT_EQ(begun->Members[0].Status, "approved");
}

// A second preparation of a task meets its barrier at admission; a second open batch written
// past the operations is refused by the table's partial unique index (the agent-table set-up's on
// SQLite, the deployment's on PostgreSQL).
TEST_P(NativeRoadTest, ATaskHoldsOneOpenBatch) {
  AddNativeTask("t1");
  // An executing batch in mode auto holds the barrier too, although it never waited for a user.
  DriveTo("t1", "b1", "executing", "auto", 2);
  auto second = PrepareAgentPlatformNativeGenerationBatch(
      store_, ctx_, NewPrepareRequest("t1", "b2", {"n9"}, "auto").Input());
  ASSERT_FALSE(second.has_value());
  // The typed error tells the caller which batch is in the way, here b1.
  const NativeGenerationTaskConflict* conflict = second.error().As<NativeGenerationTaskConflict>();
  ASSERT_NE(conflict, nullptr) << second.error().Text();
  EXPECT_EQ(conflict->ActiveNativeHITLBatchID, "b1");
  // Takes the batch record out of a request and inserts it directly, which bypasses the barrier
  // check and leaves the index as the guard.
  AgentPlatformNativeGenerationBatchPO other = NewPrepareRequest("t1", "b3", {}).Batch;
  other.Status = "prepared";
  other.Revision = 1;
  other.MemberCount = 1;
  EXPECT_FALSE(db_.Create(ctx_, &other).ok());
  // One row remains, so neither the refused b2 nor the refused b3 left anything behind.
  EXPECT_EQ(Rows("agent_platform_native_generation_batches"), 1);
}

}  // namespace
}  // namespace zelnor::database
