// The task state reads' store sweeps.
//
// Pages: the projector's candidate runs and the recovery's terminal runs of active tasks are paged
// by run id after a cursor; over 1,000 tasks, pages of 20, 1 and 999 return every run once.
//
// Plans: the same listings over 10^5 tasks, each with its current run ended ("failed"), nearly
// all of them completed and the last 100 in run id order still running: a page reads about the
// active tasks it returns, not every ended run before them.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/database.h"
#include "tests/support/lock_order_sweep.h"
#include "tests/support/mixed_load.h"
#include "tests/support/plan_sweep.h"
#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/timeline/taskstate/prepare_fallback.h"
#include "zelnor/database/timeline/taskstate/projection.h"
#include "zelnor/database/timeline/taskstate/reads.h"
#include "zelnor/database/timeline/taskstate/taskstate_testing.h"
#include "zelnor/orm/errors.h"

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
          .page =
              [&](const Context& ctx, const std::string& cursor, int size) {
                return PageOf(ListAgentPlatformWorkflowProjectionRuns(store_, ctx, cursor, size),
                              size);
              },
      },
      {
          .operation = "ListTerminalAgentPlatformRunsWithActiveTasksAfter",
          .tables = tables,
          .seed = [&](const Context& ctx, int n) { return SeedTasks(ctx, n, "failed"); },
          .page =
              [&](const Context& ctx, const std::string& cursor, int size) {
                return PageOf(
                    ListTerminalAgentPlatformRunsWithActiveTasksAfter(store_, ctx, cursor, size),
                    size);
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
          .page =
              [&](const Context& ctx, const std::string& cursor, int size) {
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

// The thread's tasks named by 70,000 run ids: five completed tasks whose root messages are visible
// (so that only their listed runs bring them back) and a sixth like them whose run is not listed.
TEST_F(TaskStateSweepTest, IdListSweep) {
  const std::vector<::zelnor::testsupport::IdListRow> rows = {{
      .operation = "ListAgentPlatformV2TasksForMessageRuns",
      .tables = {"agent_platform_tasks", "agent_platform_runs", "agent_platform_messages"},
      .seed = [&](const Context& ctx) -> Result<std::vector<std::string>> {
        std::vector<AgentPlatformTaskPO> tasks;
        std::vector<AgentPlatformRunPO> runs;
        std::vector<AgentPlatformMessagePO> messages;
        for (int i = 0; i <= 5; ++i) {
          AgentPlatformTaskPO task = testsupport::NewRunningTask(Sprintf("m%d", i));
          task.ThreadID = "th-m";
          task.Status = "completed";
          task.RootMessageID = Sprintf("msg-%d", i);
          tasks.push_back(task);
          runs.push_back(testsupport::NewTaskRun(task, "completed"));
          AgentPlatformMessagePO m;
          m.MessageID = task.RootMessageID;
          m.ProjectID = task.ProjectID;
          m.ThreadID = task.ThreadID;
          m.RunID = task.CurrentRunID;
          m.Role = "user";
          m.Visibility = "visible";
          m.AGUIMessageJSON = orm::Json("{}");
          m.ArtifactJSON = orm::Json("{}");
          m.ResourceJSON = orm::Json("{}");
          m.IdempotencyKey = m.MessageID;
          messages.push_back(m);
        }
        ZELNOR_RETURN_IF_ERROR(db_.CreateInBatches(ctx, &tasks, 500));
        ZELNOR_RETURN_IF_ERROR(db_.CreateInBatches(ctx, &runs, 500));
        ZELNOR_RETURN_IF_ERROR(db_.CreateInBatches(ctx, &messages, 500));
        std::vector<std::string> listed;
        for (int i = 1; i <= 5; ++i) listed.push_back(runs[i].RunID);
        return listed;
      },
      .call = [&](const Context& ctx,
                  std::span<const std::string> ids) -> Result<std::vector<std::string>> {
        ZELNOR_ASSIGN_OR_RETURN(auto tasks,
                                ListAgentPlatformV2TasksForMessageRuns(store_, ctx, "p1", "th-m",
                                                                       {ids.begin(), ids.end()}));
        std::vector<std::string> out;
        for (const AgentPlatformTaskPO& t : tasks) out.push_back(t.CurrentRunID);
        return out;
      },
  }};
  ::zelnor::testsupport::IdListSweep(db_).Expect("timeline/taskstate", rows);
}

// The family's one writer, the prepare fallback's registration (task, then run), from sixteen
// connections on two tasks and four nodes each, against a writer of the test's own that takes the
// same two locks in the family's order and empties the run's context (so that registrations keep
// writing), and a run-only writer that touches the run as the run's other writers do. No deadlock;
// afterwards every run's context is an object. The registration and the emptying are also forced
// against each other, each held at its task lock while the other starts.
TEST_F(TaskStateSweepTest, LockOrderSweep) {
  AddTask("t1");
  AddTask("t2");
  std::vector<orm::Session> sessions;
  for (int i = 0; i < 16; ++i) {
    Result<orm::Session> s = OpenSession();
    ZELNOR_ASSERT_OK(s);
    sessions.push_back(*s);
  }
  auto registration = [this](const orm::Session& s, const std::string& task,
                             const std::string& node) {
    return RegisterAgentPlatformPrepareFallback(
        Database(s, false), ctx_, "run-" + task, "p1", "th-" + task, "apc-" + task, 7,
        {.NodeID = node, .CanvasID = "canvas-1", .ToolCallID = "tool-" + node});
  };
  auto empty = [this](const orm::Session& s, const std::string& task) -> Status {
    return s.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      for (const char* sql :
           {"SELECT 1 FROM agent_platform_tasks WHERE task_id = ? FOR UPDATE",
            "SELECT 1 FROM agent_platform_runs WHERE task_id = ? FOR UPDATE",
            "UPDATE agent_platform_runs SET continuation_context_json = '{}' WHERE task_id = ?"}) {
        Result<int64_t> n = tx.Exec(ctx_, sql, task);
        if (!n) return Fail(n.error());
      }
      return Ok();
    });
  };
  auto pick = [](std::mt19937_64& rng) { return "t" + std::to_string(1 + rng() % 2); };
  using Rng = std::mt19937_64;
  const std::vector<testsupport::MixedLoadOp> ops = {
      {"RegisterAgentPlatformPrepareFallback", 6,
       [&](int w, Rng& rng) {
         return registration(sessions[static_cast<size_t>(w)], pick(rng),
                             "n" + std::to_string(rng() % 4));
       }},
      {"empty the context (task, run)", 2,
       [&](int w, Rng& rng) { return empty(sessions[static_cast<size_t>(w)], pick(rng)); }},
      {"touch the run (run only)", 1,
       [&](int w, Rng& rng) -> Status {
         Result<int64_t> n = sessions[static_cast<size_t>(w)].Exec(
             ctx_, "UPDATE agent_platform_runs SET updated_at = now() WHERE task_id = ?",
             pick(rng));
         if (!n) return Fail(n.error());
         return Ok();
       }},
  };
  auto taskLock = [](std::string_view sql) {
    return sql.find("agent_platform_tasks") != std::string_view::npos &&
           sql.find("FOR UPDATE") != std::string_view::npos;
  };
  testsupport::LockOrderGroup group{
      .name = "timeline/taskstate",
      .ops = ops,
      .tolerated =
          [](const Error& e) {
            return e.Is(ErrAgentPlatformNativeGenerationConflict) ||
                   e.Is(ErrAgentPlatformNativeGenerationNotFound) || e.Is(orm::ErrRecordNotFound);
          },
      .invariants =
          [&](const Context& ctx) {
            std::vector<std::string> problems;
            Result<orm::ResultSet> rs = db_.Query(ctx,
                                                  "SELECT run_id FROM agent_platform_runs WHERE "
                                                  "jsonb_typeof(continuation_context_json::jsonb) "
                                                  "IS DISTINCT FROM 'object' ORDER BY 1");
            if (!rs) return std::vector<std::string>{rs.error().Text()};
            for (size_t i = 0; i < rs->size(); ++i) {
              problems.push_back(rs->At(i, 0).text() + ": context is not an object");
            }
            return problems;
          },
      .forced = {{
          .a = {.name = "RegisterAgentPlatformPrepareFallback",
                .first_lock = taskLock,
                .run = [&](const Context&,
                           const orm::Session& s) { return registration(s, "t1", "n9"); }},
          .b = {.name = "empty the context (task, run)",
                .first_lock = taskLock,
                .run = [&](const Context&, const orm::Session& s) { return empty(s, "t1"); }},
          .reset = [&](const Context&) { return empty(db_, "t1"); },
      }},
  };
  testsupport::LockOrderSweep(db_, database_->dsn(), clock_.AsClock()).Expect(group);
}

TEST_F(TaskStateSweepTest, PlanSweep) {
  const std::vector<std::string> tables = {"agent_platform_tasks", "agent_platform_runs"};
  auto seed = [&](const Context& ctx) -> Status {
    ZELNOR_RETURN_IF_ERROR(SeedTasks(ctx, 1, "failed"));
    // The task and its run as the templates of the copies.
    Result<int64_t> renamed = db_.Exec(
        ctx, "UPDATE agent_platform_tasks SET task_id = 'template' WHERE task_id = 't0000'");
    if (!renamed) return Fail(renamed.error());
    renamed =
        db_.Exec(ctx, "UPDATE agent_platform_runs SET run_id = 'template' WHERE task_id = 't0000'");
    if (!renamed) return Fail(renamed.error());
    const std::string task = "'task-' || lpad(i::text, 6, '0')";
    const std::string run = "'run-' || lpad(i::text, 6, '0')";
    ZELNOR_RETURN_IF_ERROR(::zelnor::testsupport::CopyTemplateRows(
        ctx, db_, "agent_platform_tasks", "task_id",
        {{"task_id", task},
         {"current_run_id", run},
         {"root_run_id", run},
         {"status", "CASE WHEN i > 99900 THEN 'running' ELSE 'completed' END"}},
        1, 100000));
    ZELNOR_RETURN_IF_ERROR(::zelnor::testsupport::CopyTemplateRows(
        ctx, db_, "agent_platform_runs", "run_id",
        {{"run_id", run}, {"task_id", task}, {"client_run_id", run}}, 1, 100000));
    return Ok();
  };
  auto row = [&](::zelnor::testsupport::PlanRow named,
                 std::function<Status(const Database&, const Context&)> read) {
    named.tables = tables;
    named.seed = seed;
    named.run = [read](const Context& ctx, const orm::Session& s) {
      return read(Database(s, false), ctx);
    };
    return named;
  };
  const std::vector<::zelnor::testsupport::PlanRow> rows = {
      row({.operation = "ListAgentPlatformWorkflowProjectionRuns"},
          [](const Database& db, const Context& ctx) {
            return ::zelnor::testsupport::SweepStatus(
                ListAgentPlatformWorkflowProjectionRuns(db, ctx, "", 100));
          }),
      row({.operation = "ListTerminalAgentPlatformRunsWithActiveTasks"},
          [](const Database& db, const Context& ctx) {
            return ::zelnor::testsupport::SweepStatus(
                ListTerminalAgentPlatformRunsWithActiveTasks(db, ctx, 100));
          }),
      row({.operation = "ListTerminalAgentPlatformRunsWithActiveTasksAfter"},
          [](const Database& db, const Context& ctx) {
            return ::zelnor::testsupport::SweepStatus(
                ListTerminalAgentPlatformRunsWithActiveTasksAfter(db, ctx, "run-050000", 100));
          }),
  };
  ::zelnor::testsupport::PlanSweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("timeline/taskstate", rows);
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
          .invalid =
              [](const Error& e) { return e.Is(ErrAgentPlatformPrepareFallbackInvalidText); },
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
