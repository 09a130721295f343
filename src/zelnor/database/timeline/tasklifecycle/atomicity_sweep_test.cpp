// The lifecycle's multi-statement writes, each faulted at every statement (tests/support's sweep).
#include "tests/support/atomicity_sweep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelnor/database/timeline/tasklifecycle/lifecycle.h"
#include "zelnor/database/timeline/tasklifecycle/lifecycle_testing.h"

namespace zelnor::database {
namespace {

class TaskLifecycleAtomicitySweepTest : public testsupport::TaskLifecycleTest {};

// A creation (the thread's lock, the active-task read, four inserts, the approval mode and the
// events) and a termination (every running activity, the task and their events): a fault at any
// statement, or a backend ended before it, leaves the timeline as it was.
TEST_F(TaskLifecycleAtomicitySweepTest, AtomicitySweep) {
  const std::vector<std::string> tables = {
      "agent_platform_tasks",           "agent_platform_runs",
      "agent_platform_messages",        "agent_platform_activities",
      "agent_platform_activity_events", "agent_platform_generation_approval_session_modes"};
  auto create = [&](const Database& db) {
    testsupport::InitialProjection p = testsupport::NewInitialProjection("task-1");
    std::vector<AgentPlatformActivityEventPO*> events = p.EventPtrs();
    return CreateAgentPlatformInitialTaskRunWithApprovalMode(
        db, ctx_, std::nullopt, &p.task, &p.run, &p.message, &p.activity, events);
  };
  auto payload = [](const auto&...) -> Result<std::string> { return std::string("{}"); };
  const std::vector<testsupport::SweepRow> rows = {
      {
          .operation = "CreateAgentPlatformInitialTaskRunWithApprovalMode",
          .tables = tables,
          .run = [&](const Context&, const orm::Session& s) { return create(Database(s, false)); },
      },
      {
          .operation = "TerminateAgentPlatformTask",
          .tables = tables,
          .setup = [&](const Context&) { return create(store_); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return testsupport::SweepStatus(TerminateAgentPlatformTask(
                Database(s, false), ctx, "task-1", "canceled", "canceled", "user_canceled",
                "The task was canceled.", "cancel-1", clock_.Now(), payload, payload));
          },
          .volatile_columns = {"event_id"},
      },
  };
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("tasklifecycle", rows);
}

}  // namespace
}  // namespace zelnor::database
