// The task lifecycle's store sweeps.
//
// Texts: a termination's texts (its error code, its safe message, its source event) holding a NUL
// byte or invalid UTF-8 are refused before any statement; valid text is stored whole on the task.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/store_sweeps.h"
#include "zelnor/database/timeline/tasklifecycle/lifecycle.h"
#include "zelnor/database/timeline/tasklifecycle/lifecycle_testing.h"

namespace zelnor::database {
namespace {

class TaskLifecycleSweepTest : public testsupport::TaskLifecycleTest {};

TEST_F(TaskLifecycleSweepTest, TextSweep) {
  auto payload = [](const auto&...) -> Result<std::string> { return std::string("{}"); };
  const std::vector<testsupport::TextRow> texts = {
      {
          .operation = "TerminateAgentPlatformTask",
          .tables = {"agent_platform_tasks", "agent_platform_runs", "agent_platform_messages",
                     "agent_platform_activities", "agent_platform_activity_events",
                     "agent_platform_generation_approval_session_modes"},
          .setup = [&](const Context& ctx) -> Status {
            testsupport::InitialProjection p = testsupport::NewInitialProjection("task-1");
            std::vector<AgentPlatformActivityEventPO*> events = p.EventPtrs();
            return CreateAgentPlatformInitialTaskRunWithApprovalMode(
                store_, ctx, std::nullopt, &p.task, &p.run, &p.message, &p.activity, events);
          },
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            Result<std::vector<AgentPlatformActivityEventPO>> r = TerminateAgentPlatformTask(
                store_, ctx, "task-1", "failed", "failed", "service_error", "Failed: " + text,
                "end-1", clock_.Now(), payload, payload);
            if (!r) return Fail(r.error());
            return std::optional<std::string>(ReadTask("task-1").SafeErrorMessage.substr(8));
          },
          .invalid = [](const Error& e) { return e.Text() == kTerminateTaskTextRefused; },
      },
  };
  testsupport::TextSweep(db_, statements_).Expect("timeline/tasklifecycle", texts);
}

}  // namespace
}  // namespace zelnor::database
