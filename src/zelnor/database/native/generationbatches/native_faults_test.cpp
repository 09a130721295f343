// Faults inside native generation batch operations, on PostgreSQL: a failing payload builder, a
// statement that fails at any point, and a backend ended mid-transaction leave every row and
// counter as it was.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/statement_pause.h"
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
  std::function<Result<Mutation>(const Database&, const NativeGenerationPayloadBuilders&)> call;
};

std::vector<FaultStep> FaultSteps() {
  const Context ctx = Context::Background();
  return {
      {"prepare", "none", false,
       [ctx](const Database& db, const NativeGenerationPayloadBuilders&) {
         return PrepareAgentPlatformNativeGenerationBatch(
             db, ctx, testsupport::NewPrepareRequest("t1", "b1", {"n1", "n2", "n3"}).Input());
       }},
      {"activate", "prepared", false,
       [ctx](const Database& db, const NativeGenerationPayloadBuilders& b) {
         return ActivateAgentPlatformNativeGenerationHITL(db, ctx, testsupport::NewActivation("t1", "b1"),
                                                          b);
       }},
      {"resolve", "pending", false,
       [ctx](const Database& db, const NativeGenerationPayloadBuilders& b) {
         return ResolveAgentPlatformNativeGenerationHITL(
             db, ctx,
             testsupport::NewResolution(
                 "t1", "b1", {{"b1-m0", "approve"}, {"b1-m1", "approve"}, {"b1-m2", "reject"}}),
             b);
       }},
      {"begin", "approved", false,
       [ctx](const Database& db, const NativeGenerationPayloadBuilders&) {
         return BeginAgentPlatformNativeGenerationExecution(db, ctx,
                                                            testsupport::NewBegin("t1", "b1", "authz-b1"));
       }},
      {"cancel", "pending", true,
       [ctx](const Database& db, const NativeGenerationPayloadBuilders& b) {
         return CancelAgentPlatformNativeGenerationBatch(db, ctx, "t1", "run-t1", "b1", "cr-1",
                                                         Time(), b, {"cmd-1", 1, "succeeded", ""});
       }},
  };
}

class NativeFaultsTest : public testsupport::NativeGenerationBatchTest {
 protected:
  void Seed(const FaultStep& step) {
    Exec("TRUNCATE agent_platform_tasks, agent_platform_runs, agent_platform_activities, "
         "agent_platform_activity_events, agent_platform_messages, agent_platform_task_commands, "
         "agent_platform_native_generation_batches, agent_platform_native_generation_members");
    AddNativeTask("t1", 2, 1);
    AddActivity("t1", "a-text", "assistant_text", "running", 1, "undetermined", "msg-1");
    AddMessage("t1", "msg-1");
    if (step.stage != "none") DriveTo("t1", "b1", step.stage);
    if (step.cancel) RequestCancel("t1");
  }
};

TEST_F(NativeFaultsTest, AFailingBuilderWritesNothing) {
  for (const FaultStep& step : FaultSteps()) {
    if (step.name == "prepare" || step.name == "begin") continue;  // they take no builders
    for (const std::string failing : {"display", "activity", "task"}) {
      SCOPED_TRACE(step.name + " with a failing " + failing + " builder");
      Seed(step);
      const std::string before = Dump();
      auto out = step.call(store_, NewNativeBuilders(failing));
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().Text(), "injected " + failing);
      EXPECT_EQ(Dump(), before);
    }
  }
}

TEST_F(NativeFaultsTest, AStatementFailingAnywhereWritesNothing) {
  for (const FaultStep& step : FaultSteps()) {
    SCOPED_TRACE(step.name);
    Seed(step);
    const std::string before = Dump();
    bool done = false;
    for (size_t k = 1; k < 200 && !done; ++k) {
      SCOPED_TRACE("failing statement " + std::to_string(k));
      statements_.Clear();
      statements_.FailAt(k, Errorf("injected statement"));
      auto out = step.call(store_, NewNativeBuilders());
      statements_.FailAt(0, Error());
      if (out.has_value()) {
        done = true;  // k is past the operation's last statement
        continue;
      }
      EXPECT_TRUE(out.error().Text().ends_with("injected statement")) << out.error().Text();
      ASSERT_EQ(Dump(), before);
    }
    EXPECT_TRUE(done);
  }
}

TEST_F(NativeFaultsTest, ABackendEndedMidTransactionWritesNothing) {
  for (const FaultStep& step : FaultSteps()) {
    SCOPED_TRACE(step.name);
    Seed(step);
    const std::string before = Dump();
    // Stopped before its last write, holding its locks.
    testsupport::StatementPause pause([](std::string_view sql) {
      return sql.starts_with("INSERT INTO") || sql.starts_with("UPDATE");
    });
    orm::Options options;
    options.observer = pause.Observer();
    Result<orm::Session> session = OpenSession(options);
    ASSERT_TRUE(session.has_value());
    Result<Mutation> out = Fail(Errorf("not run"));
    std::thread writer([&] { out = step.call(Database(*session, false), NewNativeBuilders()); });
    ASSERT_TRUE(pause.WaitReached());
    auto ended = db_.Query(ctx_,
                           "SELECT count(pg_terminate_backend(pid))::text FROM pg_stat_activity "
                           "WHERE datname = current_database() AND state = 'idle in transaction'");
    ASSERT_TRUE(ended.has_value()) << ended.error().Text();
    EXPECT_EQ(ended->At(0, 0).text(), "1");
    pause.Release();
    writer.join();
    EXPECT_FALSE(out.has_value());
    EXPECT_EQ(Dump(), before);
  }
}

}  // namespace
}  // namespace zelnor::database
