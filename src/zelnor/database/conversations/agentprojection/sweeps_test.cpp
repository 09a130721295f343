// The agent activity projections' sweeps: the reads by many project and thread ids.

#include <gtest/gtest.h>

#include <map>
#include <span>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/conversations/agentprojection/activity.h"
#include "zelnor/database/timeline/tasks/records.h"

namespace zelnor::database {
namespace {

// Seeds through db_ and reads through store_, so both work on the same test database.
class AgentProjectionSweepsTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // The base SetUp may have skipped or failed without stopping this function, and nothing below
    // works without a session.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = Database(db_, false);
    Status st =
        db_.AutoMigrate<AgentPlatformTaskPO, AgentPlatformRunPO, AgentPlatformMessagePO>(ctx_);
    ZELNOR_ASSERT_OK(st);
  }

  // The keys of a result map.
  template <class V>
  static std::vector<std::string> Keys(const std::map<std::string, V>& m) {
    // The map is ordered and its keys are unique, so the list comes out ascending without repeats,
    // whatever order the ids were passed in.
    std::vector<std::string> out;
    for (const auto& [key, value] : m) out.push_back(key);
    return out;
  }

  const Context ctx_ = Context::Background();
  Database store_;
};

// Each row gives the sweep a seed, which returns the ids it created, and a call, which returns the
// ids the read found. Every seeded id is one the read should report.
TEST_F(AgentProjectionSweepsTest, IdListSweep) {
  const std::vector<testsupport::IdListRow> rows = {
      {
          // Threads with visible messages (and one running task each).
          .operation = "GetAgentThreadProjections",
          .tables = {"agent_platform_messages", "agent_platform_runs", "agent_platform_tasks"},
          .seed = [&](const Context& ctx) -> Result<std::vector<std::string>> {
            std::vector<std::string> ids;
            for (int i = 1; i <= 5; ++i) {
              const std::string thread = "t-" + std::to_string(i);
              // A failed insert ends the seed with its error, so the read is not tried on half the
              // data.
              ZELNOR_RETURN_IF_ERROR(db_.Exec(
                  ctx,
                  "INSERT INTO agent_platform_tasks (task_id, project_id, thread_id, status) "
                  "VALUES (?, 'p', ?, 'running')",
                  "task-" + thread, thread));
              // The empty run_id means no run row is needed. The runs table is still listed for
              // this operation, since the running read unions it. The minute follows i, so t-3
              // gets 10:03.
              ZELNOR_RETURN_IF_ERROR(db_.Exec(
                  ctx,
                  "INSERT INTO agent_platform_messages (message_id, project_id, thread_id, "
                  "run_id, role, content_text, visibility, created_at) VALUES (?, 'p', ?, '', "
                  "'user', 'hello', 'visible', ?)",
                  "m-" + thread, thread, Time::Date(2026, 5, 1, 10, i, 0, 0, 0)));
              ids.push_back(thread);
            }
            return ids;
          },
          .call = [&](const Context& ctx,
                      std::span<const std::string> ids) -> Result<std::vector<std::string>> {
            // The empty project id leaves the threads unfiltered by project, so only the id list
            // narrows the read.
            ZELNOR_ASSIGN_OR_RETURN(auto got, GetAgentThreadProjections(store_, ctx, "", ids));
            return Keys(got);
          },
      },
      {
          // Projects with an unfinished task or a task-less unfinished run.
          .operation = "GetAgentProjectRunningSet",
          .tables = {"agent_platform_runs", "agent_platform_tasks"},
          .seed = [&](const Context& ctx) -> Result<std::vector<std::string>> {
            std::vector<std::string> ids;
            // Projects p-1 to p-4 are running through a task, so they exercise the task half of
            // the union.
            for (int i = 1; i <= 4; ++i) {
              const std::string project = "p-" + std::to_string(i);
              ZELNOR_RETURN_IF_ERROR(db_.Exec(
                  ctx,
                  "INSERT INTO agent_platform_tasks (task_id, project_id, thread_id, status) "
                  "VALUES (?, ?, 't', 'running')",
                  "task-" + project, project));
              ids.push_back(project);
            }
            // p-5 is running only through this run. No row exists for task-gone; if one did, the
            // run would be ignored and the task's status would decide.
            ZELNOR_RETURN_IF_ERROR(db_.Exec(
                ctx,
                "INSERT INTO agent_platform_runs (run_id, task_id, project_id, thread_id, "
                "client_run_id, status) VALUES ('run-orphan', 'task-gone', 'p-5', 't', 'c', "
                "'created')"));
            ids.push_back("p-5");
            return ids;
          },
          .call = [&](const Context& ctx,
                      std::span<const std::string> ids) -> Result<std::vector<std::string>> {
            ZELNOR_ASSIGN_OR_RETURN(auto got, GetAgentProjectRunningSet(store_, ctx, ids));
            // Only keys are compared, so being present in the map is what counts as running here.
            return Keys(got);
          },
      },
  };
  testsupport::IdListSweep(db_).Expect("conversations/agentprojection", rows);
}

}  // namespace
}  // namespace zelnor::database
