// Faults inside native generation batch operations, on both dialects: a failing payload builder, a
// statement that fails at any point (the last insert or update included), and a transaction that
// dies midway (its PostgreSQL backend ended; on SQLite, whose in-memory database has no backend to
// end, its context) leave every row and counter as it was.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/native/generationbatches/native_batches_testing.h"
#include "zelnor/database/native/generationbatches/native_cancel.h"
#include "zelnor/database/native/generationbatches/native_execution.h"
#include "zelnor/database/native/generationbatches/native_hitl.h"
#include "zelnor/database/native/generationbatches/native_prepare.h"

namespace zelnor::database {
namespace {

using testsupport::NewNativeBuilders;
using Mutation = AgentPlatformNativeGenerationMutation;

// An operation of the store from a batch driven to a stage, with the builders given.
struct FaultStep {
  std::string name;
  std::string stage;  // what DriveTo leaves before the step; "none" for nothing
  bool cancel;        // the task's cancel is requested first
  bool builders;      // the operation takes the payload builders
  std::function<Result<Mutation>(const Database&, const Context&,
                                 const NativeGenerationPayloadBuilders&)>
      call;
};

// Settles with the workflow run that the "bound" stage leaves on the batch, so only an injected
// fault should make the call fail.
SettleAgentPlatformNativeGenerationWorkflowInput faultSettleInput() {
  SettleAgentPlatformNativeGenerationWorkflowInput in;
  in.BatchID = "b1";
  in.WorkflowRunID = "wf-b1";
  in.Status = "completed";
  return in;
}

// Each row must succeed when nothing is injected, because the failing-statement test ends a row
// only on a success; so its stage is one its operation accepts, such as "approved" for begin or
// "bound" for settle.
std::vector<FaultStep> FaultSteps() {
  using Builders = NativeGenerationPayloadBuilders;
  return {
      {"prepare", "none", false, false,
       [](const Database& db, const Context& ctx, const Builders&) {
         return PrepareAgentPlatformNativeGenerationBatch(
             db, ctx, testsupport::NewPrepareRequest("t1", "b1", {"n1", "n2", "n3"}).Input());
       }},
      {"activate", "prepared", false, true,
       [](const Database& db, const Context& ctx, const Builders& b) {
         return ActivateAgentPlatformNativeGenerationHITL(
             db, ctx, testsupport::NewActivation("t1", "b1"), b);
       }},
      {"resolve", "pending", false, true,
       [](const Database& db, const Context& ctx, const Builders& b) {
         // Decides all three members, as a resolution has to, and mixes the answers: two approvals
         // and one rejection leave the batch approved.
         return ResolveAgentPlatformNativeGenerationHITL(
             db, ctx,
             testsupport::NewResolution(
                 "t1", "b1", {{"b1-m0", "approve"}, {"b1-m1", "approve"}, {"b1-m2", "reject"}}),
             b);
       }},
      {"begin", "approved", false, false,
       [](const Database& db, const Context& ctx, const Builders&) {
         return BeginAgentPlatformNativeGenerationExecution(
             db, ctx, testsupport::NewBegin("t1", "b1", "authz-b1"));
       }},
      {"bind", "executing", false, false,
       [](const Database& db, const Context& ctx, const Builders&) -> Result<Mutation> {
         // Bind answers the batch alone, so it is put into a Mutation to fit the common signature;
         // the other fields stay at their defaults.
         Result<AgentPlatformNativeGenerationBatchPO> bound =
             BindAgentPlatformNativeGenerationWorkflowRun(db, ctx, "b1", "exec-b1", "wf-b1",
                                                          Time());
         if (!bound) return Fail(bound.error());
         Mutation out;
         out.Batch = std::move(*bound);
         return out;
       }},
      {"settle", "bound", false, false,
       [](const Database& db, const Context& ctx, const Builders&) {
         return SettleAgentPlatformNativeGenerationWorkflow(db, ctx, faultSettleInput());
       }},
      {"release", "completed", false, false,
       [](const Database& db, const Context& ctx, const Builders&) {
         return ReleaseAgentPlatformNativeGenerationBarrier(db, ctx, "b1", "wf-b1", "exec-b1",
                                                            Time());
       }},
      {"abandon", "prepared", false, false,
       [](const Database& db, const Context& ctx, const Builders&) {
         return AbandonAgentPlatformNativeGenerationBeforeExecution(db, ctx, "b1", "run-t1",
                                                                    "session-t1", "gone", Time());
       }},
      {"cancel", "pending", true, true,
       [](const Database& db, const Context& ctx, const Builders& b) {
         return CancelAgentPlatformNativeGenerationBatch(db, ctx, "t1", "run-t1", "b1", "cr-1",
                                                         Time(), b, {"cmd-1", 1, "succeeded", ""});
       }},
  };
}

class NativeFaultsTest : public testsupport::NativeGenerationDialectTest {
 protected:
  // Adds a running assistant text with its message before the batch is driven on, so that an
  // operation that closes narration, as activation does, meets such rows.
  void Seed(const FaultStep& step) {
    ClearNativeTables();
    AddNativeTask("t1", 2, 1);
    AddActivity("t1", "a-text", "assistant_text", "running", 1, "undetermined", "msg-1");
    AddMessage("t1", "msg-1");
    if (step.stage != "none") DriveTo("t1", "b1", step.stage);
    // Comes after DriveTo, because activation, on the way to "pending", refuses a task whose
    // cancel is requested.
    if (step.cancel) RequestCancel("t1");
  }
};

INSTANTIATE_TEST_SUITE_P(Dialects, NativeFaultsTest, ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

TEST_P(NativeFaultsTest, AFailingBuilderWritesNothing) {
  for (const FaultStep& step : FaultSteps()) {
    if (!step.builders) continue;
    // Each operation that takes builders is expected to call all three: one that skipped the
    // failing builder would succeed and end the test at the ASSERT.
    for (const std::string failing : {"display", "activity", "task"}) {
      SCOPED_TRACE(step.name + " with a failing " + failing + " builder");
      Seed(step);
      const std::string before = Dump();
      auto out = step.call(store_, ctx_, NewNativeBuilders(failing));
      ASSERT_FALSE(out.has_value());
      // Compared whole, so the builder's error has to come back without a prefix.
      EXPECT_EQ(out.error().Text(), "injected " + failing);
      EXPECT_EQ(Dump(), before);
    }
  }
}

TEST_P(NativeFaultsTest, AStatementFailingAnywhereWritesNothing) {
  for (const FaultStep& step : FaultSteps()) {
    SCOPED_TRACE(step.name);
    // Seeded once for all rounds: a failed round must leave the rows as they were, so the next one
    // starts from the same state.
    Seed(step);
    const std::string before = Dump();
    bool done = false;
    // Moves the fault one statement on each round. For an operation of 12 statements, k = 1 to 12
    // fail in turn and k = 13 lets it succeed, which sets done; the bound of 200 only stops a loop
    // that never gets there.
    for (size_t k = 1; k < 200 && !done; ++k) {
      SCOPED_TRACE("failing statement " + std::to_string(k));
      statements_.Clear();
      statements_.FailAt(k, Errorf("injected statement"));
      auto out = step.call(store_, ctx_, NewNativeBuilders());
      // Disarmed right after the call, so the fault cannot hit the reads of the Dump below.
      statements_.FailAt(0, Error());
      if (out.has_value()) {
        done = true;  // k is past the operation's last statement
        continue;
      }
      // Only the end is compared, since an operation may put its own words in front of the error.
      EXPECT_TRUE(out.error().Text().ends_with("injected statement")) << out.error().Text();
      // An ASSERT, because rows left behind here would give later rounds a different starting
      // state.
      ASSERT_EQ(Dump(), before);
    }
    EXPECT_TRUE(done);
  }
}

TEST_P(NativeFaultsTest, ATransactionEndedMidwayWritesNothing) {
  for (const FaultStep& step : FaultSteps()) {
    SCOPED_TRACE(step.name);
    Seed(step);
    const std::string before = Dump();
    // Stopped before its first write, holding its locks.
    testsupport::StatementPause& pause = NewPause([](std::string_view sql) {
      return sql.starts_with("INSERT INTO") || sql.starts_with("UPDATE");
    });
    // Only the writer thread goes through the paused handle; db_ stays free to end its backend.
    const Database paused = PausedOn(pause);
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Written by the writer thread and read only after join, so it needs no lock.
    Result<Mutation> out = Fail(Errorf("not run"));
    std::thread writer([&] { out = step.call(paused, ctx, NewNativeBuilders()); });
    ASSERT_TRUE(pause.WaitReached());
    if (postgres()) {
      // A backend waiting between statements of an open transaction shows as idle in transaction,
      // while the one running this query is active and so is not matched. The count of 1 shows
      // that a single backend, the writer's, was ended.
      auto ended =
          db_.Query(ctx_,
                    "SELECT count(pg_terminate_backend(pid))::text FROM pg_stat_activity "
                    "WHERE datname = current_database() AND state = 'idle in transaction'");
      ZELNOR_ASSERT_OK(ended);
      EXPECT_EQ(ended->At(0, 0).text(), "1");
    } else {
      cancel();
    }
    // Released only after the backend or context is gone, so the writer resumes on a transaction
    // that can no longer commit.
    pause.Release();
    writer.join();
    EXPECT_FALSE(out.has_value());
    EXPECT_EQ(Dump(), before);
  }
}

}  // namespace
}  // namespace zelnor::database
