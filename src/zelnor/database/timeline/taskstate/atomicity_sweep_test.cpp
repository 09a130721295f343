// The task state's writes, each faulted at every statement (tests/support's sweep): the prepare
// fallback's receipt on the run and the reasoning checkpoint on the first reasoning activity.
#include "tests/support/atomicity_sweep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelnor/database/timeline/taskstate/prepare_fallback.h"
#include "zelnor/database/timeline/taskstate/reasoning_checkpoint.h"
#include "zelnor/database/timeline/taskstate/taskstate_testing.h"

namespace zelnor::database {
namespace {

// A row's setup has to run before its write: SeedTask fills run_, and Checkpoint later hands that
// same record to the call under test.
class TaskStateAtomicitySweepTest : public testsupport::TaskStateTest {
 protected:
  // Running task t1 (run run-t1), with its first reasoning activity "first" when asked.
  Status SeedTask(bool reasoning) {
    run_ = AddTask("t1");
    if (reasoning) AddActivity("t1", "first", "reasoning");
    // HasFailure covers every failure the running test has recorded so far, so a helper that
    // failed while inserting rows becomes an error Status here.
    return HasFailure() ? Errorf("the seed failed") : Ok();
  }
  Status Checkpoint(const orm::Session& s, const Context& ctx, bool seal) {
    // The Database wraps the session passed in, not the fixture's own store, so the checkpoint's
    // statements go through the session the sweep supplied. A sealed call sends the single frame
    // "think"; an unsealed one sends "think" and "ing".
    return testsupport::SweepStatus(ApplyAgentPlatformReasoningCheckpoint(
        Database(s, false), ctx,
        {.Run = run_,
         .EventType = "REASONING_MESSAGE_CONTENT",
         .Frames = seal ? std::vector<AgentPlatformContentFrame>{{"2-0", "think"}}
                        : std::vector<AgentPlatformContentFrame>{{"2-0", "think"}, {"2-1", "ing"}},
         .Seal = seal},
        builders_.Snapshot(), builders_.Delta()));
  }

  AgentPlatformRunPO run_;
};

TEST_F(TaskStateAtomicitySweepTest, AtomicitySweep) {
  const std::vector<std::string> tables = {"agent_platform_conversations", "agent_platform_tasks",
                                           "agent_platform_runs", "agent_platform_activities",
                                           "agent_platform_activity_events"};
  // The lambdas capture this and the locals by reference, which holds because the rows are used up
  // before the test body returns.
  const std::vector<testsupport::SweepRow> rows = {
      {
          .operation = "RegisterAgentPlatformPrepareFallback",
          .tables = tables,
          .setup = [&](const Context&) { return SeedTask(false); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // These ids have to match the rows SeedTask inserts. With a wrong project or user the
            // call would end in a conflict before its UPDATE, and the write would never be
            // exercised.
            return RegisterAgentPlatformPrepareFallback(
                Database(s, false), ctx, "run-t1", "p1", "th-t1", "apc-t1", 7,
                {.NodeID = "n1", .CanvasID = "canvas-1", .ToolCallID = "tool-1"});
          },
      },
      {
          .operation = "ApplyAgentPlatformReasoningCheckpoint",
          .tables = tables,
          .setup = [&](const Context&) { return SeedTask(true); },
          .run = [&](const Context& ctx,
                     const orm::Session& s) { return Checkpoint(s, ctx, false); },
          .volatile_columns = {"event_id"},  // random
      },
      {
          .operation = "ApplyAgentPlatformReasoningCheckpoint (sealed)",
          .tables = tables,
          .setup = [&](const Context&) { return SeedTask(true); },
          .run = [&](const Context& ctx,
                     const orm::Session& s) { return Checkpoint(s, ctx, true); },
          .volatile_columns = {"event_id"},  // random
      },
  };
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock()).Expect("taskstate", rows);
}

}  // namespace
}  // namespace zelnor::database
