// The task state reads' store sweeps.
//
// Pages: the projector's candidate runs and the recovery's terminal runs of active tasks are paged
// by run id after a cursor; over 1,000 tasks, pages of 20, 1 and 999 return every run once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/store_sweeps.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/timeline/taskstate/prepare_fallback.h"
#include "zelnor/database/timeline/taskstate/projection.h"
#include "zelnor/database/timeline/taskstate/reads.h"
#include "zelnor/database/timeline/taskstate/taskstate_testing.h"

namespace zelnor::database {
namespace {

class TaskStateSweepTest : public testsupport::TaskStateTest {
 protected:
  // n running tasks, each with its current run in runStatus.
  Status SeedTasks(const Context& ctx, int n, const std::string& runStatus) {
    std::vector<AgentPlatformTaskPO> tasks;
    std::vector<AgentPlatformRunPO> runs;
    for (int i = 0; i < n; ++i) {
      AgentPlatformTaskPO task = testsupport::NewRunningTask(Sprintf("t%04d", i));
      tasks.push_back(task);
      runs.push_back(testsupport::NewTaskRun(task, runStatus));
    }
    if (Status st = db_.CreateInBatches(ctx, &tasks, 500); !st) {
      return Fail(st.error());
    }
    if (Status st = db_.CreateInBatches(ctx, &runs, 500); !st) return Fail(st.error());
    return Ok();
  }
  // A page of run ids: the cursor is the last run id of the page before; a short page ends.
  static Result<::zelnor::testsupport::SweepPage> PageOf(
      const Result<std::vector<AgentPlatformRunPO>>& runs, int size) {
    if (!runs) return Fail(runs.error());
    ::zelnor::testsupport::SweepPage out;
    for (const AgentPlatformRunPO& r : *runs) out.ids.push_back(r.RunID);
    if (static_cast<int>(runs->size()) == size) out.next = runs->back().RunID;
    return out;
  }
};

TEST_F(TaskStateSweepTest, PagingSweep) {
  const std::vector<std::string> tables = {"agent_platform_conversations", "agent_platform_tasks",
                                           "agent_platform_runs"};
  const std::vector<::zelnor::testsupport::PageRow> rows = {
      {
          .operation = "ListAgentPlatformWorkflowProjectionRuns",
          .tables = tables,
          .seed = [&](const Context& ctx, int n) { return SeedTasks(ctx, n, "running"); },
          .page = [&](const Context& ctx, const std::string& cursor, int size) {
            return PageOf(ListAgentPlatformWorkflowProjectionRuns(store_, ctx, cursor, size), size);
          },
      },
      {
          .operation = "ListTerminalAgentPlatformRunsWithActiveTasksAfter",
          .tables = tables,
          .seed = [&](const Context& ctx, int n) { return SeedTasks(ctx, n, "failed"); },
          .page = [&](const Context& ctx, const std::string& cursor, int size) {
            return PageOf(
                ListTerminalAgentPlatformRunsWithActiveTasksAfter(store_, ctx, cursor, size), size);
          },
          // The listing reads at most 500 a page.
          .page_sizes = {20, 1, 500},
      },
      {
          .operation = "ListTerminalAgentPlatformRunsWithActiveTasks",
          .tables = tables,
          .rows = 300,
          .seed = [&](const Context& ctx, int n) { return SeedTasks(ctx, n, "failed"); },
          // The first page of the listing, then the rest through its cursor form.
          .page = [&](const Context& ctx, const std::string& cursor, int size) {
            return PageOf(cursor.empty()
                              ? ListTerminalAgentPlatformRunsWithActiveTasks(store_, ctx, size)
                              : ListTerminalAgentPlatformRunsWithActiveTasksAfter(store_, ctx,
                                                                                 cursor, size),
                          size);
          },
          .page_sizes = {20, 1, 500},
      },
  };
  ::zelnor::testsupport::PagingSweep(db_).Expect("timeline/taskstate", rows);
}

// A prepare fallback's receipt (the node, canvas and tool call the agent names) is stored in the
// run's context JSON: refused unsent, or stored whole; a blank or padded run id registers nothing.
TEST_F(TaskStateSweepTest, TextSweep) {
  const std::vector<std::string> tables = {"agent_platform_conversations", "agent_platform_tasks",
                                           "agent_platform_runs"};
  auto seed = [&](const Context&) -> Status {
    AddTask("t1");
    return HasFailure() ? Errorf("the seed failed") : Ok();
  };
  auto registerAs = [&](const Context& ctx, const std::string& run,
                        AgentPlatformPrepareFallback receipt) {
    return RegisterAgentPlatformPrepareFallback(store_, ctx, run, "p1", "th-t1", "apc-t1", 7,
                                                std::move(receipt));
  };
  auto stored = [&](const std::string& node) {
    AgentPlatformRunPO run = ReadRun("run-t1");
    return ReadAgentPlatformPrepareFallback(&run, node);
  };
  const std::vector<::zelnor::testsupport::TextRow> texts = {
      {
          .operation = "RegisterAgentPlatformPrepareFallback",
          .tables = tables,
          .setup = seed,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            ZELNOR_RETURN_IF_ERROR(registerAs(
                ctx, "run-t1", {.NodeID = "n1", .CanvasID = "canvas-1", .ToolCallID = text}));
            auto [receipt, found] = stored("n1");
            if (!found) return Fail(Errorf("no receipt stored"));
            return std::optional<std::string>(receipt.ToolCallID);
          },
          .invalid = [](const Error& e) { return e.Is(ErrAgentPlatformPrepareFallbackInvalidText); },
      },
  };
  const std::vector<::zelnor::testsupport::BlankIdRow> blanks = {
      {
          .operation = "RegisterAgentPlatformPrepareFallback",
          .tables = tables,
          .seed = [&](const Context& ctx) -> Result<std::string> {
            ZELNOR_RETURN_IF_ERROR(seed(ctx));
            return std::string("run-t1");
          },
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            ZELNOR_RETURN_IF_ERROR(
                registerAs(ctx, id, {.NodeID = "n1", .CanvasID = "canvas-1", .ToolCallID = "t"}));
            return stored("n1").second;
          },
      },
  };
  ::zelnor::testsupport::TextSweep(db_, statements_).Expect("timeline/taskstate", texts, blanks);
}

}  // namespace
}  // namespace zelnor::database
