// The run store's schema set-ups in the atomicity sweep: the whole set-up from no tables, the
// run-lookup step over duplicate runs and the template upgrade of an older table; each completes
// or leaves the schema (and the runs) as it found them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/database.h"
#include "tests/support/schema_view.h"
#include "tests/support/status_matchers.h"
#include "zelnor/orm/session.h"
#include "zelnor/workflow/store/records.h"
#include "zelnor/workflow/store/schema.h"

namespace zelnor::workflow {
namespace {

using ::zelnor::testsupport::SweepRow;

// Both the schema view and the table drops take this one list, so a table left out of it is left
// out of both. The vector is a function-local static, built on the first call, and callers share
// it by reference.
const std::vector<std::string>& StoreTables() {
  static const std::vector<std::string> tables = {"solutions",
                                                  "internal_solution_launches",
                                                  "internal_workflow_project_creates",
                                                  "workflow_versions",
                                                  "workflow_runs",
                                                  "workflow_node_runs",
                                                  "workflow_template_categories",
                                                  "workflow_templates",
                                                  "workflow_template_snapshots",
                                                  "workflow_apps",
                                                  "workflow_app_versions",
                                                  "workflow_app_likes",
                                                  "workflow_utility_tools",
                                                  "workflow_utility_tool_likes",
                                                  "workflow_utility_tool_uses",
                                                  "workflow_app_audit_logs",
                                                  "workflow_app_translations",
                                                  "workflow_project_template_origins",
                                                  "node_execution_jobs"};
  return tables;
}

// Holds what the sweep's rows share: the session and clock come from the base fixture, the run
// inserter from here.
class WorkflowStoreSweepsTest : public ::zelnor::testsupport::PostgresSessionTest {
 protected:
  // Runs made here differ only in their id and creation time; the client run id, workflow, source
  // and project are fixed, which is what makes them duplicates of each other. `at` is an offset in
  // seconds, so 2 gives a creation time of 1700000002. updated_at is not set here.
  Status InsertRun(const Context& ctx, const std::string& id, int at) {
    WorkflowRunPO run;
    run.WorkflowRunID = id;
    run.ClientRunID = "client-1";
    run.WorkflowID = "wf";
    run.SourceType = "canvas";
    run.SourceID = "src";
    run.ProjectID = "proj";
    run.Status = "queued";
    run.EventStreamID = "es";
    run.CreatedAt = Time::FromUnix(1700000000 + at, 0);
    return db_.Create(ctx, &run);
  }
  const Context ctx_ = Context::Background();
};

TEST_F(WorkflowStoreSweepsTest, AtomicitySweep) {
  // The views let a row name a schema in `.tables` just as it names a data table such as
  // workflow_runs, so the names given here must match those in the rows.
  ZELNOR_ASSERT_OK(
      ::zelnor::testsupport::CreateSchemaView(db_, ctx_, "workflow_store_schema", StoreTables()));
  // A narrower view for the template step, which is watched on its one table alone.
  ZELNOR_ASSERT_OK(::zelnor::testsupport::CreateSchemaView(db_, ctx_, "workflow_templates_schema",
                                                           {"workflow_templates"}));
  // The runs table is there when the sweep first empties it.
  ZELNOR_ASSERT_OK(EnsureTables(Store(db_), ctx_));
  // Drops first and then creates, so a setup starts from the full current schema whatever the
  // attempt before it left behind. The rows hold this lambda by reference; it has to outlive the
  // sweep call at the end of the test.
  auto ensured = [&](const Context& ctx) -> Status {
    if (Status st = ::zelnor::testsupport::DropTables(db_, ctx, StoreTables()); !st)
      return Fail(st.error());
    return EnsureTables(Store(db_), ctx);
  };
  // Each setup works through the fixture's `db_`, but each `.run` must build its Store on the
  // session it is handed: work sent through `db_` there would bypass the session the sweep passes
  // in.
  const std::vector<SweepRow> rows = {
      {
          .operation = "EnsureTables",
          .tables = {"workflow_store_schema"},
          .setup =
              [&](const Context& ctx) {
                return ::zelnor::testsupport::DropTables(db_, ctx, StoreTables());
              },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return EnsureTables(Store(s), ctx);
          },
      },
      {
          .operation = "EnsureWorkflowRunLookupSchema",
          .tables = {"workflow_store_schema", "workflow_runs"},
          .setup = [&](const Context& ctx) -> Status {
            if (Status st = ensured(ctx); !st) return Fail(st.error());
            // Needs `ensured` to have run, as DROP INDEX without IF EXISTS fails in Postgres when
            // the index is missing. It comes before the inserts so that the duplicates go in with
            // no lookup index in place, and the step under test starts without one.
            if (Status st =
                    db_.ExecScript(ctx, "DROP INDEX " + std::string(kWorkflowRunLookupIndex));
                !st) {
              return Fail(st.error());
            }
            // Leaves run-0, run-1 and run-2 with creation times 1700000000, 1700000001 and
            // 1700000002, so the duplicates have a definite order in time.
            for (int i = 0; i < 3; ++i) {
              if (Status st = InsertRun(ctx, "run-" + std::to_string(i), i); !st) {
                return Fail(st.error());
              }
            }
            return Ok();
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return EnsureWorkflowRunLookupSchema(Store(s), ctx);
          },
          .volatile_columns = {"updated_at"},
      },
      {
          .operation = "EnsureWorkflowTemplateSchema",
          .tables = {"workflow_templates_schema"},
          .setup = [&](const Context& ctx) -> Status {
            if (Status st = ensured(ctx); !st) return Fail(st.error());
            // Turns the current table back into an older shape: one column and two indexes fewer,
            // two text columns more. Postgres drops an index along with a column it covers, so the
            // two DROP INDEX statements succeed only while neither index includes workspace_id; an
            // index change that adds it would make this setup fail.
            return db_.ExecScript(ctx,
                                  "ALTER TABLE workflow_templates DROP COLUMN workspace_id; "
                                  "DROP INDEX idx_workflow_templates_owner_status_updated; "
                                  "DROP INDEX idx_workflow_templates_owner_status_category_sort; "
                                  "ALTER TABLE workflow_templates ADD COLUMN cover_url text; "
                                  "ALTER TABLE workflow_templates ADD COLUMN search_keywords text");
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return EnsureWorkflowTemplateSchema(Store(s), ctx);
          },
      },
  };
  ::zelnor::testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("workflow/store", rows);
}

}  // namespace
}  // namespace zelnor::workflow
