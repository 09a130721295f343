// What every native generation batch operation does before its first statement: blank ids are
// refused, and a context that has ended sends nothing.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zelnor/database/native/generationbatches/native_batches_testing.h"
#include "zelnor/database/native/generationbatches/native_cancel.h"
#include "zelnor/database/native/generationbatches/native_execution.h"
#include "zelnor/database/native/generationbatches/native_hitl.h"
#include "zelnor/database/native/generationbatches/native_prepare.h"

namespace zelnor::database {
namespace {

using testsupport::NewNativeBuilders;

// Lists the batch operations as uniform callables, so one loop can put the same demand on all of
// them. A new operation is covered by both tests once it has an entry in Operations.
class NativeInputsTest : public testsupport::NativeGenerationBatchTest {
 protected:
  // Each operation with the ids named by blank replaced by "  " (none: the ids as given).
  std::vector<std::pair<std::string, std::function<Status(const Context&, const std::string&)>>>
  Operations() {
    // The blank is two spaces and not an empty string, so an operation passes only if it trims
    // before it tests. An empty argument matches neither "batch" nor "task" and leaves both ids as
    // given.
    auto id = [](const std::string& blank, const std::string& name, const std::string& value) {
      return blank == name ? std::string("  ") : value;
    };
    // The callables run after Operations has returned, so the builders and the helper lambdas are
    // captured by copy. The fixture is captured by pointer and has to outlive the list.
    const NativeGenerationPayloadBuilders b = NewNativeBuilders();
    using R = Result<AgentPlatformNativeGenerationMutation>;
    // Reduces results of different types to a plain Status, keeping the error, so that all entries
    // can share one signature.
    auto st = [](const auto& r) -> Status { return r ? Ok() : Status(r.error()); };
    // "task" names the second id to blank, not always a task id. Prepare, activate and cancel
    // blank the task; the others use the id they require beside the batch, such as a tool call or
    // workflow run.
    return {
        {"prepare",
         [=, this](const Context& ctx, const std::string& blank) {
           testsupport::NativePrepareRequest r = testsupport::NewPrepareRequest(
               id(blank, "task", "t1"), id(blank, "batch", "b1"), {"n1"});
           return st(PrepareAgentPlatformNativeGenerationBatch(store_, ctx, r.Input()));
         }},
        {"activate",
         [=, this](const Context& ctx, const std::string& blank) {
           auto in = testsupport::NewActivation(id(blank, "task", "t1"), id(blank, "batch", "b1"));
           R r = ActivateAgentPlatformNativeGenerationHITL(store_, ctx, in, b);
           return st(r);
         }},
        {"resolve",
         [=, this](const Context& ctx, const std::string& blank) {
           auto in =
               testsupport::NewResolution("t1", id(blank, "batch", "b1"), {{"b1-m0", "approve"}});
           in.ToolCallID = id(blank, "task", in.ToolCallID);
           return st(ResolveAgentPlatformNativeGenerationHITL(store_, ctx, in, b));
         }},
        {"begin",
         [=, this](const Context& ctx, const std::string& blank) {
           auto in = testsupport::NewBegin("t1", id(blank, "batch", "b1"), "");
           in.ToolCallID = id(blank, "task", in.ToolCallID);
           return st(BeginAgentPlatformNativeGenerationExecution(store_, ctx, in));
         }},
        {"bind",
         [=, this](const Context& ctx, const std::string& blank) {
           // Here the second id is exec-b1, the execution id.
           auto r = BindAgentPlatformNativeGenerationWorkflowRun(
               store_, ctx, id(blank, "batch", "b1"), id(blank, "task", "exec-b1"), "wf-1", Time());
           return r ? Ok() : Status(r.error());
         }},
        {"settle",
         [=, this](const Context& ctx, const std::string& blank) {
           SettleAgentPlatformNativeGenerationWorkflowInput in;
           in.BatchID = id(blank, "batch", "b1");
           in.WorkflowRunID = id(blank, "task", "wf-1");
           in.Status = "completed";
           return st(SettleAgentPlatformNativeGenerationWorkflow(store_, ctx, in));
         }},
        {"release",
         [=, this](const Context& ctx, const std::string& blank) {
           return st(ReleaseAgentPlatformNativeGenerationBarrier(
               store_, ctx, id(blank, "batch", "b1"), id(blank, "task", "wf-1"), "exec-b1",
               Time()));
         }},
        {"cancel",
         [=, this](const Context& ctx, const std::string& blank) {
           return st(CancelAgentPlatformNativeGenerationBatch(
               store_, ctx, id(blank, "task", "t1"), "run-t1", id(blank, "batch", "b1"), "cr-1",
               Time(), b, {"cmd-1", 1, "succeeded", ""}));
         }},
        {"abandon",
         [=, this](const Context& ctx, const std::string& blank) {
           return st(AbandonAgentPlatformNativeGenerationBeforeExecution(
               store_, ctx, id(blank, "batch", "b1"), id(blank, "task", "run-t1"), "session-t1",
               "gone", Time()));
         }},
    };
  }
};

// No task or batch is added, so an operation that looked for its rows before checking its input
// would fail this test by sending a statement.
TEST_F(NativeInputsTest, BlankIdsAreRefusedUnsent) {
  for (const auto& [name, call] : Operations()) {
    for (const std::string blank : {"batch", "task"}) {
      SCOPED_TRACE(name + " with a blank " + blank);
      // Empties the log for each call, so the count below belongs to this operation and this blank
      // alone.
      statements_.Clear();
      Status st = call(ctx_, blank);
      ASSERT_FALSE(st.ok());
      // Only the ending is compared because each operation puts its own name in front, as in
      // "prepare native generation batch: invalid input".
      EXPECT_TRUE(st.error().Text().ends_with(": invalid input")) << st.error().Text();
      EXPECT_EQ(statements_.Sent(), 0u);
    }
  }
}

TEST_F(NativeInputsTest, AnEndedContextSendsNothing) {
  AddNativeTask("t1");
  DriveTo("t1", "b1", "prepared");
  // The setup above needs a live context, so only a derived one is cancelled, and only after the
  // batch is prepared.
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  for (const auto& [name, call] : Operations()) {
    SCOPED_TRACE(name);
    statements_.Clear();
    // All ids are valid here, so the failure comes from the ended context and not from the input
    // check that the other test covers.
    Status st = call(cancelled, "");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

}  // namespace
}  // namespace zelnor::database
