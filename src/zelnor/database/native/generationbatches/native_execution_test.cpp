// Execution of a native generation batch past its roads, on both dialects: what begin, bind,
// settle and release refuse, and when a repeated begin replays.

#include "zelnor/database/native/generationbatches/native_execution.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/generationbatches/native_batches_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::NewBegin;

// Reseeds the same task t1 and batch b1 for each case and compares a Dump() taken before a call
// with one taken after it, so anything a refused call wrote shows as a difference.
class NativeExecutionTest : public testsupport::NativeGenerationDialectTest {
 protected:
  // A fresh task t1 with batch b1 driven to stage in mode.
  void Seed(const std::string& stage, const std::string& mode) {
    // Clearing first lets one test body loop over many cases that reuse the ids t1 and b1.
    ClearNativeTables();
    AddNativeTask("t1");
    DriveTo("t1", "b1", stage, mode);
  }

  // The task's cancel requested now.
  void RequestCancelNow() {
    // Only the two cancel columns change, so the task keeps the status its stage left it with and
    // a refusal can be put down to the cancel request.
    Result<int64_t> n =
        db_.Model<AgentPlatformTaskPO>()
            .Where("task_id = ?", std::string("t1"))
            .UpdateColumns(ctx_, orm::ColumnMap{{"cancel_request_id", "cr-1"},
                                                {"cancel_requested_at", clock_.Now()}});
    ZELNOR_ASSERT_OK(n);
  }

  // Each call of bind, settle ("completed") and release as the error it ends with.
  using Call = std::function<Error(const Database&, const Context&)>;
  // Captures by value, because the Call sits in a case table and runs after this function has
  // returned.
  static Call Bind(std::string batch, std::string executeCall) {
    return [=](const Database& db, const Context& ctx) {
      return testsupport::ErrorOf(BindAgentPlatformNativeGenerationWorkflowRun(
          db, ctx, batch, executeCall, "wf-1", Time()));
    };
  }
  static Call Settle(std::string batch, std::string workflowRun) {
    return [=](const Database& db, const Context& ctx) {
      SettleAgentPlatformNativeGenerationWorkflowInput in;
      in.BatchID = batch;
      in.WorkflowRunID = workflowRun;
      in.Status = "completed";
      return testsupport::ErrorOf(SettleAgentPlatformNativeGenerationWorkflow(db, ctx, in));
    };
  }
  // The workflow run is fixed at wf-b1, so a release case varies only the batch and the execute
  // call.
  static Call Release(std::string batch, std::string executeCall) {
    return [=](const Database& db, const Context& ctx) {
      return testsupport::ErrorOf(ReleaseAgentPlatformNativeGenerationBarrier(
          db, ctx, batch, "wf-b1", executeCall, Time()));
    };
  }
};

INSTANTIATE_TEST_SUITE_P(Dialects, NativeExecutionTest, ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

// Each row departs from a begin that would pass, such as approved batch b1 in mode ask with
// authorization authz-b1: by its stage, by rows changed through seed, or by fields changed through
// input.
TEST_P(NativeExecutionTest, BeginRefusesWithoutWriting) {
  struct Case {
    std::string name;
    std::string stage;
    std::string mode;
    std::function<void()> seed;
    std::function<void(BeginAgentPlatformNativeGenerationExecutionInput&)> input;
    const Error* want;
  };
  const Error* conflict = &ErrAgentPlatformNativeGenerationConflict;
  const std::vector<Case> cases = {
      {"ask without an authorization", "approved", "ask", nullptr,
       [](auto& in) { in.AuthorizationID = ""; }, conflict},
      {"ask with another authorization", "approved", "ask", nullptr,
       [](auto& in) { in.AuthorizationID = "authz-other"; }, conflict},
      {"ask before the user decided", "pending", "ask", nullptr, nullptr, conflict},
      {"auto with an authorization", "prepared", "auto", nullptr,
       [](auto& in) { in.AuthorizationID = "authz-b1"; }, conflict},
      {"another conversation", "approved", "ask", nullptr,
       [](auto& in) { in.PlatformConversationID = "conv-other"; }, conflict},
      {"cancel requested", "approved", "ask", [this] { RequestCancelNow(); }, nullptr, conflict},
      {"run started under the native tool protocol", "approved", "ask",
       [this] {
         // The update has no WHERE clause; a case seeds no task but t1, so it needs none.
         Exec(
             "UPDATE agent_platform_runs SET continuation_context_json = "
             "'{\"native_protocol_start\":{\"backend_lane\":\"a\"}}'");
       },
       nullptr, conflict},
      {"another current run", "approved", "ask",
       [this] { Exec("UPDATE agent_platform_tasks SET current_run_id = 'run-x'"); }, nullptr,
       conflict},
      {"unknown batch", "approved", "ask", nullptr, [](auto& in) { in.BatchID = "b9"; },
       &ErrAgentPlatformNativeGenerationNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seed(c.stage, c.mode);
    if (c.seed) c.seed();
    // Starts from the authorization that suits the mode, authz-b1 for ask and none for auto, which
    // input may then spoil: the auto case goes from an empty authorization to authz-b1.
    BeginAgentPlatformNativeGenerationExecutionInput in =
        NewBegin("t1", "b1", c.mode == "ask" ? "authz-b1" : "");
    if (c.input) c.input(in);
    // Taken after seed has run, so the rows the case itself changed do not count as writes of the
    // begin.
    const std::string before = Dump();
    auto out = BeginAgentPlatformNativeGenerationExecution(store_, ctx_, in);
    // Stops the test when a begin is let through, since the next line reads an error that would
    // not exist.
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().Is(*c.want)) << out.error().Text();
    EXPECT_EQ(Dump(), before);
  }
}

// A begin repeated with the same execute call and client run replays (the session may be left
// empty on either side); after a cancel request only a batch with its workflow run bound does.
TEST_P(NativeExecutionTest, ARepeatedBeginReplaysTheSameCallOnly) {
  struct Case {
    std::string name;
    std::string stage;
    bool cancel;
    std::function<void(BeginAgentPlatformNativeGenerationExecutionInput&)> input;
    bool replays;
  };
  // Begin has already run at both stages used here, so the input built by NewBegin repeats the
  // recorded call. A session of one blank counts as left empty and still replays, while session-2
  // names another session and is refused.
  const std::vector<Case> cases = {
      {"the same call without a session", "executing", false,
       [](auto& in) { in.PlatformSessionID = " "; }, true},
      {"another execute call", "executing", false, [](auto& in) { in.ToolCallID = "exec-2"; },
       false},
      {"another session", "executing", false, [](auto& in) { in.PlatformSessionID = "session-2"; },
       false},
      {"another client run", "executing", false,
       [](auto& in) { in.WorkflowClientRunID = "client-wf-2"; }, false},
      {"cancel requested before the workflow run is bound", "executing", true, nullptr, false},
      {"cancel requested once the workflow run is bound", "bound", true, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seed(c.stage, "ask");
    // Requested after the stage is reached, so the cancel falls between the first begin and its
    // repeat.
    if (c.cancel) RequestCancelNow();
    BeginAgentPlatformNativeGenerationExecutionInput in = NewBegin("t1", "b1", "authz-b1");
    if (c.input) c.input(in);
    const std::string before = Dump();
    auto out = BeginAgentPlatformNativeGenerationExecution(store_, ctx_, in);
    // Checked before the two outcomes part, because a replay must leave the rows alone just as a
    // refusal must.
    EXPECT_EQ(Dump(), before);
    if (!c.replays) {
      ASSERT_FALSE(out.has_value());
      EXPECT_TRUE(out.error().Is(ErrAgentPlatformNativeGenerationConflict)) << out.error().Text();
      continue;
    }
    ZELNOR_ASSERT_OK(out);
    // Idempotent tells a replay from a first begin, and the session recorded by that first begin
    // stays in the answer even when the repeat left its own blank.
    EXPECT_TRUE(out->Idempotent);
    EXPECT_EQ(out->Batch->ExecuteSessionID, "session-t1");
  }
}

TEST_P(NativeExecutionTest, BindSettleAndReleaseRefuseWithoutWriting) {
  struct Case {
    std::string name;
    std::string stage;
    Call call;
    const Error* want;
  };
  const Error* conflict = &ErrAgentPlatformNativeGenerationConflict;
  // An unknown batch ends differently by operation: bind answers the ORM's record-not-found error,
  // settle and release the native generation one. A wrong id or a stage not yet reached is a
  // conflict in all three.
  const std::vector<Case> cases = {
      {"bind an unknown batch", "executing", Bind("b9", "exec-b9"), &orm::ErrRecordNotFound},
      {"bind with another execute call", "executing", Bind("b1", "exec-2"), conflict},
      {"bind before execution began", "approved", Bind("b1", "exec-b1"), conflict},
      {"settle an unknown batch", "bound", Settle("b9", "wf-b1"),
       &ErrAgentPlatformNativeGenerationNotFound},
      {"settle another workflow run", "bound", Settle("b1", "wf-2"), conflict},
      {"settle before a workflow run is bound", "executing", Settle("b1", "wf-b1"), conflict},
      {"release an unknown batch", "completed", Release("b9", "exec-b1"),
       &ErrAgentPlatformNativeGenerationNotFound},
      {"release before the settle", "bound", Release("b1", "exec-b1"), conflict},
      {"release with another execute call", "completed", Release("b1", "exec-2"), conflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seed(c.stage, "ask");
    const std::string before = Dump();
    Error err = c.call(store_, ctx_);
    // EXPECT keeps the loop going, so one wrong error does not hide the results of the later
    // cases.
    EXPECT_TRUE(err.Is(*c.want)) << err.Text();
    EXPECT_EQ(Dump(), before);
  }
}

}  // namespace
}  // namespace zelnor::database
