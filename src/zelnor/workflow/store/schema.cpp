/*
 * Creates and upgrades the workflow tables, whether the database is new, older or already set up.
 * EnsureTables picks the session: on PostgreSQL a transaction under an advisory lock, elsewhere
 * the store's own. ensureTablesSteps then migrates the records, seeds the tools and calls the
 * three public steps, which also work when called by themselves. The session travels inside the
 * store, rebound with OnTx, so a step's own transaction opens on whatever session it was handed.
 * Errors get their step's name close to where they arise and pass upward as a Status.
 */
#include "zelnor/workflow/store/schema.h"

#include <string>
#include <vector>

#include "zelnor/common/workflowjob/workflowjob.h"
#include "zelnor/database/publishing/workflowapps/records.h"
#include "zelnor/database/publishing/workflowapps/utility_tools.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"
#include "zelnor/workflow/store/records.h"

namespace zelnor::workflow {

namespace {

using common::workflowjob::NodeExecutionJobPO;

// Every statement creates only what is missing.
constexpr std::string_view kNodeExecutionJobScript =
    R"(CREATE TABLE IF NOT EXISTS node_execution_jobs (
  id bigserial PRIMARY KEY,
  job_id varchar(96) NOT NULL,
  workflow_run_id varchar(64) NOT NULL,
  node_run_id varchar(96) NOT NULL,
  node_id varchar(128) NOT NULL,
  node_interface varchar(128),
  project_id varchar(128),
  thread_id varchar(128),
  idempotency_key varchar(255) NOT NULL,
  executor_type varchar(64) NOT NULL,
  execution_mode varchar(64),
  status varchar(32) NOT NULL,
  input_snapshot_json jsonb,
  output_refs_json jsonb,
  output_summary_json jsonb,
  error_json jsonb,
  provider varchar(64),
  provider_task_id varchar(128),
  provider_status varchar(64),
  provider_raw_json jsonb,
  submit_request_json jsonb,
  last_poll_at timestamptz,
  poll_count integer NOT NULL DEFAULT 0,
  credit_reservation_json jsonb,
  started_at timestamptz,
  completed_at timestamptz,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
ALTER TABLE node_execution_jobs ADD COLUMN IF NOT EXISTS provider varchar(64);
ALTER TABLE node_execution_jobs ADD COLUMN IF NOT EXISTS provider_task_id varchar(128);
ALTER TABLE node_execution_jobs ADD COLUMN IF NOT EXISTS provider_status varchar(64);
ALTER TABLE node_execution_jobs ADD COLUMN IF NOT EXISTS provider_raw_json jsonb;
ALTER TABLE node_execution_jobs ADD COLUMN IF NOT EXISTS submit_request_json jsonb;
ALTER TABLE node_execution_jobs ADD COLUMN IF NOT EXISTS last_poll_at timestamptz;
ALTER TABLE node_execution_jobs ADD COLUMN IF NOT EXISTS poll_count integer NOT NULL DEFAULT 0;
ALTER TABLE node_execution_jobs ADD COLUMN IF NOT EXISTS credit_reservation_json jsonb;
CREATE UNIQUE INDEX IF NOT EXISTS idx_node_execution_jobs_job_id ON node_execution_jobs (job_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_node_execution_jobs_node_run_id ON node_execution_jobs (node_run_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_node_execution_jobs_idempotency_key ON node_execution_jobs (idempotency_key);
CREATE INDEX IF NOT EXISTS idx_node_execution_jobs_workflow_run_id ON node_execution_jobs (workflow_run_id);
CREATE INDEX IF NOT EXISTS idx_node_execution_jobs_status_updated_at ON node_execution_jobs (status, updated_at);
CREATE INDEX IF NOT EXISTS idx_node_execution_jobs_executor_status ON node_execution_jobs (executor_type, status);
CREATE INDEX IF NOT EXISTS idx_node_execution_jobs_provider_task_id ON node_execution_jobs (provider, provider_task_id);
CREATE INDEX IF NOT EXISTS idx_node_execution_jobs_provider_status ON node_execution_jobs (provider_status, updated_at);
)";

// Ranks the thread-less runs that share one key by age and returns the ids of all but the oldest;
// equal created_at values fall back to the lower id, so the choice is repeatable. Three runs of
// one key created at 0, 1 and 2 seconds get positions 1, 2 and 3, and the last two are returned.
constexpr std::string_view kFindDuplicateRunsSQL =
    "SELECT id FROM (SELECT id, ROW_NUMBER() OVER (PARTITION BY project_id, source_type, "
    "source_id, client_run_id ORDER BY created_at ASC, id ASC) AS position FROM workflow_runs "
    "WHERE (thread_id IS NULL OR thread_id = '') AND project_id IS NOT NULL AND project_id <> '' "
    "AND client_run_id IS NOT NULL AND client_run_id <> '') AS ranked WHERE position > 1 "
    "ORDER BY id";

// The key columns and the WHERE clause must stay the same as in kFindDuplicateRunsSQL: a row
// covered here but not ranked there could remain a duplicate and make the index creation fail.
// thread_id is only in the predicate, so a run with a NULL thread and one with an empty thread
// still collide. The index name must equal kWorkflowRunLookupIndex, which is what the step probes
// for.
constexpr std::string_view kCreateRunLookupIndexSQL =
    "CREATE UNIQUE INDEX IF NOT EXISTS uq_workflow_runs_project_source_client_no_thread ON "
    "workflow_runs (project_id, source_type, source_id, client_run_id) WHERE (thread_id IS NULL "
    "OR thread_id = '') AND project_id IS NOT NULL AND project_id <> '' AND client_run_id IS NOT "
    "NULL AND client_run_id <> ''";

// name and definition are pasted into an ALTER TABLE text, since neither can be a bound parameter.
// error is a format whose %w takes the cause, used both when the probe fails and when the ALTER
// does.
struct templateColumn {
  std::string_view name;
  std::string_view definition;
  std::string_view error;
};

const std::vector<templateColumn>& templateColumns() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // being destroyed. Each NOT NULL column here carries a default, because adding one without it to
  // a table that already holds rows is refused.
  static const std::vector<templateColumn>& columns = *new std::vector<templateColumn>{
      {"cover_resource_id", "varchar(128) NOT NULL DEFAULT ''",
       "ensure workflow template schema: add cover_resource_id: %w"},
      {"rules", "jsonb NOT NULL DEFAULT '{}'", "ensure workflow template schema: add rules: %w"},
      {"owner_type", "varchar(32) NOT NULL DEFAULT 'official'",
       "ensure workflow template schema: add owner_type: %w"},
      {"owner_id", "bigint", "ensure workflow template schema: add owner_id: %w"},
      {"workspace_id", "varchar(255) NOT NULL DEFAULT ''",
       "ensure workflow template schema: add workspace_id: %w"},
      {"ostrande_workspace_id", "varchar(255)",
       "ensure workflow template schema: add ostrande_workspace_id: %w"},
  };
  return columns;
}

// name is what the probe looks for and must match the name inside statement. The statements have
// no IF NOT EXISTS, so with a mismatch the second set-up would try to create the index again and
// fail.
struct templateIndex {
  std::string_view name;
  std::string_view statement;
};

const std::vector<templateIndex>& templateOwnerIndexes() {
  static const std::vector<templateIndex>& indexes = *new std::vector<templateIndex>{
      {"idx_workflow_templates_owner_status_updated",
       "CREATE INDEX idx_workflow_templates_owner_status_updated ON workflow_templates "
       "(owner_type, owner_id, status, updated_at DESC)"},
      {"idx_workflow_templates_owner_status_category_sort",
       "CREATE INDEX idx_workflow_templates_owner_status_category_sort ON workflow_templates "
       "(owner_type, status, category_id, sort_order, id)"},
  };
  return indexes;
}

bool isPostgres(const orm::Session& db) { return db.Dialect() == orm::kPostgres; }

// Whether workflow_templates has the column, asked of the database's own catalogue.
Result<bool> templateColumnExists(const Store& store, const Context& ctx, std::string_view column) {
  if (!store.HasDB())
    return Fail(Error::New("workflow template column exists: store db is not configured"));
  const orm::Session& db = store.db();
  Result<orm::ResultSet> rows;
  // Limited to current_schema() so that a workflow_templates table in another schema of the same
  // database is not counted.
  if (isPostgres(db)) {
    rows = db.Query(ctx,
                    "SELECT count(*) FROM information_schema.columns WHERE table_schema = "
                    "current_schema() AND table_name = 'workflow_templates' AND column_name = ?",
                    std::string(column));
  } else if (db.Dialect() == orm::kSqlite) {
    rows =
        db.Query(ctx, "SELECT count(*) FROM pragma_table_info('workflow_templates') WHERE name = ?",
                 std::string(column));
  } else {
    Result<bool> has = db.HasColumn(ctx, "workflow_templates", column);
    if (!has) return Fail(Errorf("workflow template column exists: %w", has.error()));
    return *has;
  }
  if (!rows) return Fail(Errorf("workflow template column exists: %w", rows.error()));
  if (rows->empty()) return false;
  return rows->At(0, 0).int_value() > 0;
}

// The whole set-up's transaction lock on PostgreSQL: hosts that start together run it one after
// the other, each later one finding everything in place, instead of racing in the catalogue.
constexpr int64_t kEnsureTablesLockKey = 0x7a656c6e6f720101;

Status ensureTablesSteps(const Store& store, const Context& ctx) {
  using namespace database;  // NOLINT: the twelve records of the apps and templates
  // The migration comes first because the later steps rely on its tables: the seeding fills the
  // utility tools, the run lookup reads workflow_runs, and the template step alters
  // workflow_templates.
  Status migrated =
      store.db()
          .AutoMigrate<SolutionPO, InternalSolutionLaunchPO, InternalWorkflowProjectCreatePO,
                       WorkflowVersionPO, WorkflowRunPO, WorkflowNodeRunPO,
                       WorkflowTemplateCategoryPO, WorkflowTemplatePO, WorkflowTemplateSnapshotPO,
                       WorkflowAppPO, WorkflowAppVersionPO, WorkflowAppLikePO,
                       WorkflowUtilityToolPO, WorkflowUtilityToolLikePO, WorkflowUtilityToolUsePO,
                       WorkflowAppAuditPO, WorkflowAppTranslationPO,
                       WorkflowProjectTemplateOriginPO>(ctx);
  if (!migrated) return Fail(Errorf("ensure workflow tables: %w", migrated.error()));
  if (Status s = SeedWorkflowUtilityTools(Database(store.db(), true), ctx); !s) {
    return Fail(s.error());
  }
  // The errors of these three steps are passed on unwrapped, since each step already puts its own
  // name in front.
  if (Status s = EnsureNodeExecutionJobSchema(store, ctx); !s) return Fail(s.error());
  if (Status s = EnsureWorkflowRunLookupSchema(store, ctx); !s) return Fail(s.error());
  if (Status s = EnsureWorkflowTemplateSchema(store, ctx); !s) return Fail(s.error());
  return Ok();
}

}  // namespace

Status EnsureTables(const Store& store, const Context& ctx) {
  // HasDB is tested before the dialect, so a store without an open session is never asked for one.
  // Dialects other than PostgreSQL go straight to the steps, without the advisory lock or an
  // enclosing transaction.
  if (!store.HasDB() || !isPostgres(store.db())) return ensureTablesSteps(store, ctx);
  return store.db().Transaction(ctx, [&](orm::Session& tx) -> Status {
    // Taken before the first migration statement, so a waiting host looks at the catalogue only
    // after the one ahead has finished. PostgreSQL releases the lock itself at commit or rollback,
    // hence no unlock on any path.
    if (Status locked = tx.AdvisoryXactLock(ctx, kEnsureTablesLockKey); !locked) {
      return Fail(Errorf("ensure workflow tables: %w", locked.error()));
    }
    // The steps must get the store bound to tx. With the outer store their statements would run
    // outside this transaction, and a later failure would not undo them.
    return ensureTablesSteps(store.OnTx(tx), ctx);
  });
}

Status EnsureNodeExecutionJobSchema(const Store& store, const Context& ctx) {
  if (!store.HasDB()) {
    return Error::New("ensure node execution job schema: store db is not configured");
  }
  // On PostgreSQL, CREATE TABLE IF NOT EXISTS skips an existing table even when it lacks columns,
  // so the script follows it with one ALTER per later column. Those ALTERs have to stay ahead of
  // the indexes, two of which are built over provider columns that an older table does not have
  // yet.
  Status st = isPostgres(store.db()) ? store.db().ExecScript(ctx, kNodeExecutionJobScript)
                                     : store.db().AutoMigrate<NodeExecutionJobPO>(ctx);
  if (!st) return Fail(Errorf("ensure node execution job schema: %w", st.error()));
  return Ok();
}

Status EnsureWorkflowRunLookupSchema(const Store& store, const Context& ctx) {
  if (!store.HasDB()) {
    return Error::New("ensure workflow run lookup schema: store db is not configured");
  }
  Result<bool> has = store.db().HasIndex(ctx, "workflow_runs", kWorkflowRunLookupIndex);
  if (!has)
    return Fail(Errorf("ensure workflow run no-thread idempotency schema: %w", has.error()));
  // Once the unique index stands, no new duplicates can arise, so later start-ups stop here and
  // never scan workflow_runs.
  if (*has) return Ok();
  Status st = store.db().Transaction(ctx, [&](orm::Session& tx) -> Status {
    Result<orm::ResultSet> dups = tx.Query(ctx, kFindDuplicateRunsSQL);
    if (!dups) {
      return Fail(Errorf("find duplicate workflow run idempotency identities: %w", dups.error()));
    }
    for (size_t i = 0; i < dups->size(); ++i) {
      // The replacement key ends in the row's own id, so moved rows cannot collide with one
      // another: run 42 becomes "__historical_duplicate__:42". The former client_run_id is
      // overwritten, and a lookup by it then finds only the oldest run.
      const int64_t id = dups->At(i, 0).int_value();
      Result<int64_t> moved =
          tx.Exec(ctx, "UPDATE workflow_runs SET client_run_id = ? WHERE id = ?",
                  "__historical_duplicate__:" + std::to_string(id), id);
      if (!moved) {
        return Fail(Errorf("move duplicate workflow run %d off idempotency identity: %w", id,
                           moved.error()));
      }
    }
    // Must follow the moves, because a unique index cannot be built while two rows still share a
    // key. An error here rolls the moves back too, and gets its prefix outside the transaction.
    Result<int64_t> created = tx.Exec(ctx, kCreateRunLookupIndexSQL);
    if (!created) return Fail(created.error());
    return Ok();
  });
  if (!st) return Fail(Errorf("ensure workflow run no-thread idempotency schema: %w", st.error()));
  return Ok();
}

namespace {

// The template upgrade's steps, on the store's session as it comes (the set-up's transaction).
Status ensureWorkflowTemplateSchemaSteps(const Store& store, const Context& ctx) {
  const orm::Session& db = store.db();
  const bool postgres = isPostgres(db);
  for (const templateColumn& c : templateColumns()) {
    // On PostgreSQL this step neither probes for nor adds this column; the other dialects get it
    // here when it is missing.
    if (postgres && c.name == "ostrande_workspace_id") continue;
    Result<bool> has = db.HasColumn(ctx, "workflow_templates", c.name);
    if (!has) return Fail(Errorf(c.error, has.error()));
    if (*has) continue;
    // For owner_id this gives "ALTER TABLE workflow_templates ADD COLUMN owner_id bigint".
    const std::string sql = "ALTER TABLE workflow_templates ADD COLUMN " + std::string(c.name) +
                            " " + std::string(c.definition);
    if (Result<int64_t> added = db.Exec(ctx, sql); !added) {
      return Fail(Errorf(c.error, added.error()));
    }
  }
  for (std::string_view retired : {"cover_url", "search_keywords"}) {
    // Asking first keeps a repeated set-up from sending any ALTER, which on PostgreSQL would take
    // an exclusive lock on the table even with nothing to drop. It is also what makes the step
    // repeatable on SQLite, whose DROP COLUMN has no IF EXISTS form.
    Result<bool> exists = templateColumnExists(store, ctx, retired);
    if (!exists) return Fail(exists.error());
    if (!*exists) continue;
    const std::string sql = (postgres ? "ALTER TABLE workflow_templates DROP COLUMN IF EXISTS "
                                      : "ALTER TABLE workflow_templates DROP COLUMN ") +
                            std::string(retired);
    if (Result<int64_t> dropped = db.Exec(ctx, sql); !dropped) {
      return Fail(Errorf("ensure workflow template schema: drop %s: %w", retired, dropped.error()));
    }
  }
  // Runs after the column loop because both indexes lead with owner_type, which an older table may
  // have gained only a moment ago.
  for (const templateIndex& index : templateOwnerIndexes()) {
    Result<bool> has = db.HasIndex(ctx, "workflow_templates", index.name);
    if (!has) return Fail(Errorf("ensure workflow template owner indexes: %w", has.error()));
    if (*has) continue;
    if (Result<int64_t> made = db.Exec(ctx, index.statement); !made) {
      return Fail(Errorf("ensure workflow template owner indexes: %w", made.error()));
    }
  }
  return Ok();
}

}  // namespace

Status EnsureWorkflowTemplateSchema(const Store& store, const Context& ctx) {
  if (!store.HasDB()) {
    return Error::New("ensure workflow template schema: store db is not configured");
  }
  // Errors leave this transaction without a further prefix, since the steps inside have already
  // named what failed.
  return store.db().Transaction(ctx, [&](orm::Session& tx) -> Status {
    return ensureWorkflowTemplateSchemaSteps(store.OnTx(tx), ctx);
  });
}

}  // namespace zelnor::workflow
