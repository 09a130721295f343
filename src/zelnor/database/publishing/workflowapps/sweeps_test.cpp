// The workflow app tables in the store sweeps: the set-ups that send more than one script faulted
// at each of them (tests/support's atomicity sweep), seen through a view of the tables' columns
// and indexes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/database.h"
#include "tests/support/schema_view.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/publishing/workflowapps/schema_scripts.h"
#include "zelnor/database/publishing/workflowapps/schema_scripts_internal.h"
#include "zelnor/database/publishing/workflowapps/utility_tools.h"
#include "zelnor/database/publishing/workflowapps/utility_tools_internal.h"

namespace zelnor::database::workflowapps_sweeps {
namespace {

constexpr std::string_view kNoWorkflowAppTablesSQL =
    "DROP TABLE IF EXISTS workflow_apps, workflow_app_versions, workflow_app_likes, "
    "workflow_app_audit_logs, workflow_app_translations CASCADE";
constexpr std::string_view kNoUtilityToolTablesSQL =
    "DROP TABLE IF EXISTS workflow_utility_tools, workflow_utility_tool_likes, "
    "workflow_utility_tool_uses CASCADE";

class WorkflowAppSweepsTest : public testsupport::PostgresSessionTest {
 protected:
  Status Script(const Context& ctx, std::string_view sql) { return db_.ExecScript(ctx, sql); }
  const Context ctx_ = Context::Background();
};

TEST_F(WorkflowAppSweepsTest, AtomicitySweep) {
  ZELNOR_ASSERT_OK(
      testsupport::CreateSchemaViewOfPrefix(db_, ctx_, "workflowapps_sweep_schema", "workflow_"));
  // Each script is one batch that commits on its own: the scripts before a fault stay applied,
  // so every prefix of them is a state the set-up may leave (the next run goes on from there).
  std::vector<std::function<Status(const Context&)>> appPrefixes;
  for (size_t n = 1; n < workflowAppSchemaScripts().size(); ++n) {
    appPrefixes.push_back([&, n](const Context& ctx) -> Status {
      Database handle(db_, false);
      for (size_t i = 0; i < n; ++i) {
        const WorkflowAppSchemaScript& s = workflowAppSchemaScripts()[i];
        ZELNOR_RETURN_IF_ERROR(runWorkflowAppSchemaScript(handle, ctx, s.lock, s.sql));
      }
      return Ok();
    });
  }
  const std::vector<testsupport::SweepRow> rows = {
      {
          .operation = "EnsureWorkflowAppSchema",
          .tables = {"workflowapps_sweep_schema"},
          .setup = [&](const Context& ctx) { return Script(ctx, kNoWorkflowAppTablesSQL); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            Database handle(s, false);
            return EnsureWorkflowAppSchema(&handle, ctx, "dev");
          },
          .intermediates = appPrefixes,
      },
      {
          .operation = "EnsureWorkflowUtilityToolSchema",
          .tables = {"workflowapps_sweep_schema"},
          .setup = [&](const Context& ctx) { return Script(ctx, kNoUtilityToolTablesSQL); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            Database handle(s, false);
            return EnsureWorkflowUtilityToolSchema(&handle, ctx);
          },
          .intermediates = {[&](const Context& ctx) -> Status {
            return runWorkflowAppSchemaScript(Database(db_, false), ctx,
                                              "20261102_create_workflow_utility_tools",
                                              workflowUtilityToolsSchemaSQL());
          }},
      },
  };
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("publishing/workflowapps", rows);
  // The view saw the tables the set-ups made.
  std::vector<int64_t> seen;
  ZELNOR_ASSERT_OK(db_.Scan(ctx_, &seen,
                            "SELECT count(*) FROM workflowapps_sweep_schema WHERE tbl IN "
                            "('workflow_apps', 'workflow_utility_tools')"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_GT(seen[0], 20);
}

}  // namespace
}  // namespace zelnor::database::workflowapps_sweeps
