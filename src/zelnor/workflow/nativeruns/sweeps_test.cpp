// The native starts' store sweeps.
//
// Plans: the route's due start commands at 10^5 commands, nearly all of them settled and one in a
// thousand pending and due: a poll of 32 reads about what it returns, through the host's index of
// the commands that are not settled.
//
// Id lists: the route's due start commands narrowed by 70,000 task ids, three due commands' tasks
// among them: each of the three comes back once.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/plan_sweep.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/database/conversations/agentschema/schema.h"
#include "zelnor/workflow/nativeruns/start_commands.h"
#include "zelnor/workflow/nativeruns/start_worker_testing.h"

namespace zelnor::workflow::nativetesting {
namespace {

class NativeStartSweepTest : public NativeStartCommandsTest {
 protected:
  // The host's index statement of the given name.
  Status CreateAgentIndex(const Context& ctx, std::string_view name) {
    for (const database::AgentPlatformSchemaStatement& st :
         database::AgentPlatformSchemaStatements()) {
      if (st.front().find(name) == std::string_view::npos || st.front().starts_with("DROP")) {
        continue;
      }
      return db_.ExecScript(ctx, database::AgentPlatformSchemaStatementText(st, "\n\t\t\t"));
    }
    return Errorf("no index %s", std::string(name));
  }
};

TEST_F(NativeStartSweepTest, PlanSweep) {
  const NativeWorldRun world = MemberRun("gar");
  ASSERT_FALSE(HasFailure());
  auto seed = [&](const Context& ctx) -> Status {
    ZELNOR_RETURN_IF_ERROR(CreateAgentIndex(ctx, "idx_agent_platform_task_commands_non_succeeded"));
    const AgentPlatformTaskCommandPO cmd = SeedStartCommand(world.Run);
    Result<int64_t> renamed =
        db_.Exec(ctx,
                 "UPDATE agent_platform_task_commands SET command_id = 'template' WHERE "
                 "command_id = ?",
                 cmd.CommandID);
    if (!renamed) return Fail(renamed.error());
    return ::zelnor::testsupport::CopyTemplateRows(
        ctx, db_, "agent_platform_task_commands", "command_id",
        {{"command_id", "'cmd-' || i"},
         {"idempotency_key", "'cmd-' || i"},
         {"status", "CASE WHEN i % 1000 = 0 THEN 'pending' ELSE 'succeeded' END"}},
        1, 100000);
  };
  const std::vector<std::string> all;
  const std::vector<::zelnor::testsupport::PlanRow> rows = {
      {
          .operation = "ListNativeMemberDispatch",
          .tables = {"agent_platform_task_commands"},
          .seed = seed,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            Result<std::vector<std::string>> due =
                ListNativeMemberDispatch(Store(s), ctx, Route(), clock_.Now(), 32, all);
            if (!due) return Fail(due.error());
            return Ok();
          },
          .limit = 32,
      },
  };
  ::zelnor::testsupport::PlanSweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("workflow/native", rows);
}

TEST_F(NativeStartSweepTest, IdListSweep) {
  const NativeWorldRun world = MemberRun("gar");
  ASSERT_FALSE(HasFailure());
  // Three due start commands of the route, of tasks task-1..task-3.
  auto seed = [&](const Context& ctx) -> Result<std::vector<std::string>> {
    const AgentPlatformTaskCommandPO cmd = SeedStartCommand(world.Run);
    Result<int64_t> renamed =
        db_.Exec(ctx,
                 "UPDATE agent_platform_task_commands SET command_id = 'template' WHERE "
                 "command_id = ?",
                 cmd.CommandID);
    if (!renamed) return Fail(renamed.error());
    ZELNOR_RETURN_IF_ERROR(::zelnor::testsupport::CopyTemplateRows(
        ctx, db_, "agent_platform_task_commands", "command_id",
        {{"command_id", "'cmd-' || i"},
         {"idempotency_key", "'cmd-' || i"},
         {"task_id", "'task-' || i"}},
        1, 3));
    return std::vector<std::string>{"task-1", "task-2", "task-3"};
  };
  const std::vector<::zelnor::testsupport::IdListRow> rows = {
      {
          .operation = "ListNativeMemberDispatch",
          .tables = {"agent_platform_task_commands"},
          .seed = seed,
          .call = [&](const Context& ctx,
                      std::span<const std::string> ids) -> Result<std::vector<std::string>> {
            ZELNOR_ASSIGN_OR_RETURN(
                std::vector<std::string> due,
                ListNativeMemberDispatch(Store(db_), ctx, Route(), clock_.Now(), 32, ids));
            // The tasks of the commands listed, a row per command.
            std::vector<std::string> tasks;
            for (const std::string& id : due) tasks.push_back(ReadCommand(id).TaskID);
            return tasks;
          },
      },
  };
  ::zelnor::testsupport::IdListSweep(db_).Expect("workflow/native", rows);
}

}  // namespace
}  // namespace zelnor::workflow::nativetesting
