/*
 * Holds the PostgreSQL scripts that create and upgrade the workflow app tables, and the functions
 * that decide whether to send them. The start-up path checks the environment, then the handle,
 * then the dialect, and walks the script array in order, passing each entry to
 * runWorkflowAppSchemaScript. The credit cost script stands outside that array and ignores the
 * environment; it only alters tables, so workflow_apps and workflow_app_versions must exist before
 * it runs. Both paths share the runner, which refuses a handle that is already inside a
 * transaction.
 */
#include "zelnor/database/publishing/workflowapps/schema_scripts.h"

#include <string>

#include "zelnor/base/strings.h"
#include "zelnor/database/publishing/workflowapps/schema_scripts_internal.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

namespace {

// Serves only to name the script in the runner's refusal error. The lock that is really taken
// comes from the literal inside the SQL, so changing this constant alone would not change the
// locking.
constexpr std::string_view kCreditCostScriptName = "20261028_add_workflow_app_credit_cost";

// The lock name is written twice: here and as kCreditCostScriptName (the test compares them).
constexpr std::string_view workflowAppCreditCostSchemaSQL = R"SQL(BEGIN;
SET LOCAL lock_timeout = '10s';
SELECT pg_advisory_xact_lock(hashtext('20261028_add_workflow_app_credit_cost'));
ALTER TABLE workflow_apps ADD COLUMN IF NOT EXISTS credit_cost_cent BIGINT
  CONSTRAINT chk_workflow_apps_credit_cost_cent CHECK (credit_cost_cent >= 0);
ALTER TABLE workflow_app_versions ADD COLUMN IF NOT EXISTS credit_cost_cent BIGINT
  CONSTRAINT chk_workflow_app_versions_credit_cost_cent CHECK (credit_cost_cent >= 0);
CREATE INDEX IF NOT EXISTS idx_workflow_apps_public_credit_backfill
  ON workflow_apps (visibility, id) WHERE deleted_at IS NULL;
COMMIT;)SQL";

// The start-up scripts of the app tables. Each one names its lock twice: in its text and in
// workflowAppSchemaScripts() (the test compares them).
constexpr std::string_view workflowAppSchemaSQL = R"SQL(BEGIN;
SELECT pg_advisory_xact_lock(hashtext('041_create_workflow_apps'));
CREATE TABLE IF NOT EXISTS workflow_apps (
  id BIGSERIAL PRIMARY KEY,
  slug VARCHAR(96) NOT NULL UNIQUE,
  title VARCHAR(255) NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  cover_resource_id VARCHAR(128) NOT NULL DEFAULT '',
  owner_user_id BIGINT NOT NULL,
  workspace_id VARCHAR(255) NOT NULL DEFAULT '',
  visibility VARCHAR(32) NOT NULL,
  status VARCHAR(32) NOT NULL,
  output_type VARCHAR(32) NOT NULL,
  access_tier VARCHAR(32) NOT NULL DEFAULT 'free',
  tags JSONB NOT NULL DEFAULT '[]'::jsonb,
  published_version_id BIGINT,
  like_count BIGINT NOT NULL DEFAULT 0,
  use_count BIGINT NOT NULL DEFAULT 0,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  deleted_at TIMESTAMPTZ
);
CREATE TABLE IF NOT EXISTS workflow_app_versions (
  id BIGSERIAL PRIMARY KEY,
  app_id BIGINT NOT NULL REFERENCES workflow_apps (id),
  version INTEGER NOT NULL,
  source_project_id VARCHAR(128) NOT NULL,
  source_canvas_id VARCHAR(128) NOT NULL,
  snapshot_json JSONB NOT NULL,
  interface_schema JSONB NOT NULL,
  plan_checksum VARCHAR(128) NOT NULL DEFAULT '',
  status VARCHAR(32) NOT NULL,
  review_reason TEXT NOT NULL DEFAULT '',
  created_by BIGINT NOT NULL,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  published_at TIMESTAMPTZ,
  UNIQUE (app_id, version)
);
CREATE TABLE IF NOT EXISTS workflow_app_likes (
  app_id BIGINT NOT NULL REFERENCES workflow_apps (id) ON DELETE CASCADE,
  user_id BIGINT NOT NULL,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  PRIMARY KEY (app_id, user_id)
);
CREATE INDEX IF NOT EXISTS idx_workflow_apps_discovery
  ON workflow_apps (visibility, status, output_type, updated_at DESC) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_workflow_apps_owner_updated
  ON workflow_apps (owner_user_id, updated_at DESC) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_workflow_apps_workspace_status
  ON workflow_apps (workspace_id, status) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_workflow_app_versions_status
  ON workflow_app_versions (status, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_workflow_app_likes_user
  ON workflow_app_likes (user_id, created_at DESC);
DO $$
BEGIN
  IF NOT EXISTS (
    SELECT 1 FROM pg_constraint
    WHERE conrelid = 'workflow_apps'::regclass AND conname = 'fk_workflow_apps_published_version'
  ) THEN
    ALTER TABLE workflow_apps ADD CONSTRAINT fk_workflow_apps_published_version
      FOREIGN KEY (published_version_id) REFERENCES workflow_app_versions (id);
  END IF;
END
$$;
COMMIT;)SQL";

// A separate ALTER is needed because CREATE TABLE IF NOT EXISTS skips a table that already exists
// and would not add the column there. The column has neither a default nor NOT NULL, so versions
// stored earlier read as NULL and readers must accept that.
constexpr std::string_view workflowAppExampleInputsSchemaSQL = R"SQL(BEGIN;
SELECT pg_advisory_xact_lock(hashtext('20260921_add_workflow_app_example_inputs'));
ALTER TABLE workflow_app_versions ADD COLUMN IF NOT EXISTS example_inputs_json JSONB;
COMMIT;)SQL";

// The three new app columns are NOT NULL and therefore need their defaults, or the ALTER would
// fail on a table that has rows. The canvas visibility script later increments admin_revision and
// inserts into workflow_app_audit_logs, so this script has to run before it. Audit rows refer to
// their app without ON DELETE CASCADE, unlike likes: deleting an app row that has audit rows
// fails. The order index covers only live, public, published apps, so a query must imply the same
// conditions to use it.
constexpr std::string_view workflowAppAdminSchemaSQL = R"SQL(BEGIN;
SELECT pg_advisory_xact_lock(hashtext('20260923_add_workflow_app_admin'));
ALTER TABLE workflow_apps ADD COLUMN IF NOT EXISTS admin_revision BIGINT NOT NULL DEFAULT 0;
ALTER TABLE workflow_apps ADD COLUMN IF NOT EXISTS is_pinned BOOLEAN NOT NULL DEFAULT FALSE;
ALTER TABLE workflow_apps ADD COLUMN IF NOT EXISTS sort_order INTEGER NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS workflow_app_audit_logs (
  id BIGSERIAL PRIMARY KEY,
  app_id BIGINT NOT NULL REFERENCES workflow_apps (id),
  version_id BIGINT REFERENCES workflow_app_versions (id),
  operator_id BIGINT NOT NULL,
  action VARCHAR(32) NOT NULL,
  reason TEXT NOT NULL DEFAULT '',
  before_json JSONB NOT NULL,
  after_json JSONB NOT NULL,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS idx_workflow_app_audit_app_created
  ON workflow_app_audit_logs (app_id, created_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_workflow_apps_admin_order
  ON workflow_apps (is_pinned DESC, sort_order, updated_at DESC)
  WHERE deleted_at IS NULL AND visibility = 'public' AND status = 'published';
COMMIT;)SQL";

// DEFAULT TRUE gives apps that already exist the value TRUE as the column is added, so no backfill
// is needed. A repeated run finds the column and leaves values changed since then alone.
constexpr std::string_view workflowAppHomepageVisibilitySchemaSQL = R"SQL(BEGIN;
SELECT pg_advisory_xact_lock(hashtext('20260928_add_workflow_app_homepage_visibility'));
ALTER TABLE workflow_apps ADD COLUMN IF NOT EXISTS homepage_visible BOOLEAN NOT NULL DEFAULT TRUE;
COMMIT;)SQL";

// PostgreSQL treats NULLs as distinct in a unique index, so any number of apps may have no legacy
// template, while two apps cannot share one. The column on workflow_app_versions has no such
// index, so several versions may carry the same template id. The canvas visibility script joins on
// workflow_apps.legacy_template_id and so depends on this one.
constexpr std::string_view workflowAppLegacyTemplateSchemaSQL = R"SQL(BEGIN;
SELECT pg_advisory_xact_lock(hashtext('20260928_add_workflow_app_legacy_template'));
ALTER TABLE workflow_apps ADD COLUMN IF NOT EXISTS legacy_template_id BIGINT;
CREATE UNIQUE INDEX IF NOT EXISTS idx_workflow_apps_legacy_template
  ON workflow_apps (legacy_template_id);
ALTER TABLE workflow_app_versions ADD COLUMN IF NOT EXISTS legacy_template_id BIGINT;
COMMIT;)SQL";

// The backfill runs only in the transaction that adds the column, so an operator's later choices
// are never overwritten; the second lock keeps it out of the middle of the templates-into-apps
// migration.
constexpr std::string_view workflowAppCanvasVisibilitySchemaSQL = R"SQL(BEGIN;
SELECT pg_advisory_xact_lock(hashtext('20260930_add_workflow_app_canvas_visibility'));
SELECT pg_advisory_xact_lock(hashtext('workflow_templates_to_apps_v1'));
DO $$
BEGIN
  IF EXISTS (
    SELECT 1 FROM pg_attribute
    WHERE attrelid = 'workflow_apps'::regclass AND attname = 'canvas_visible'
      AND attnum > 0 AND NOT attisdropped
  ) THEN
    RETURN;
  END IF;
  ALTER TABLE workflow_apps ADD COLUMN canvas_visible BOOLEAN NOT NULL DEFAULT TRUE;
  IF to_regclass('workflow_templates') IS NOT NULL THEN
    WITH hidden AS (
      UPDATE workflow_apps AS a
      SET canvas_visible = FALSE, admin_revision = a.admin_revision + 1
      FROM workflow_templates AS t
      WHERE a.legacy_template_id = t.id
        AND (t.category_id = 10001 OR t.rules -> 'show_on_canvas' = 'false'::jsonb)
      RETURNING a.id, a.admin_revision
    )
    INSERT INTO workflow_app_audit_logs
      (app_id, operator_id, action, reason, before_json, after_json, created_at)
    SELECT id, 0, 'migrate_template_canvas', '继承旧模板画布隐藏状态，改由 App 独立管理',
           jsonb_build_object('canvas_visible', TRUE, 'admin_revision', admin_revision - 1),
           jsonb_build_object('canvas_visible', FALSE, 'admin_revision', admin_revision),
           NOW()
    FROM hidden;
  END IF;
END
$$;
COMMIT;)SQL";

// version_id is part of the primary key and cannot be NULL. It has no foreign key, unlike app_id,
// which is what lets the default 0 be stored without a matching version row. An app can thus have
// one row for 0 and one for each other version_id, and the database does not check that those
// versions exist.
constexpr std::string_view workflowAppTranslationsSchemaSQL = R"SQL(BEGIN;
SELECT pg_advisory_xact_lock(hashtext('20261015_create_workflow_app_translations'));
CREATE TABLE IF NOT EXISTS workflow_app_translations (
  app_id BIGINT NOT NULL REFERENCES workflow_apps (id),
  version_id BIGINT NOT NULL DEFAULT 0,
  translations JSONB NOT NULL DEFAULT '{}'::jsonb,
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  PRIMARY KEY (app_id, version_id)
);
COMMIT;)SQL";

}  // namespace

// The order is part of the contract: the first script creates the tables the others alter or refer
// to, and the canvas visibility script needs the columns and the audit table from the admin and
// legacy template scripts. Append new scripts at the end and raise the array size here and in the
// declaration; a size larger than the list would leave entries with empty SQL. The array is built
// once, on the first call, and its views point at string literals, so the returned reference stays
// valid.
const std::array<WorkflowAppSchemaScript, 7>& workflowAppSchemaScripts() {
  static const std::array<WorkflowAppSchemaScript, 7> scripts = {{
      {"041_create_workflow_apps", "apply workflow app schema", workflowAppSchemaSQL},
      {"20260921_add_workflow_app_example_inputs", "apply workflow app example inputs schema",
       workflowAppExampleInputsSchemaSQL},
      {"20260923_add_workflow_app_admin", "apply workflow app admin schema",
       workflowAppAdminSchemaSQL},
      {"20260928_add_workflow_app_homepage_visibility",
       "apply workflow app homepage visibility schema", workflowAppHomepageVisibilitySchemaSQL},
      {"20260928_add_workflow_app_legacy_template", "apply workflow app legacy template schema",
       workflowAppLegacyTemplateSchemaSQL},
      {"20260930_add_workflow_app_canvas_visibility", "apply workflow app canvas visibility schema",
       workflowAppCanvasVisibilitySchemaSQL},
      {"20261015_create_workflow_app_translations", "apply workflow app translations schema",
       workflowAppTranslationsSchemaSQL},
  }};
  return scripts;
}

Status runWorkflowAppSchemaScript(const Database& db, const Context& ctx, std::string_view name,
                                  std::string_view script) {
  // PostgreSQL answers a nested BEGIN with a warning, not an error, so without this check the
  // script would run on to its COMMIT. The error wraps orm::ErrInvalidTransaction, so callers can
  // test for it with Is, even through the message EnsureWorkflowAppSchema puts in front.
  if (db.DB.InTransaction()) {
    return Errorf(
        "workflow app schema script %s commits on its own and cannot run inside a "
        "transaction: %w",
        std::string(name), orm::ErrInvalidTransaction);
  }
  return db.DB.ExecScript(ctx, script);
}

Status EnsureWorkflowAppCreditCostSchema(const Database* db, const Context& ctx) {
  // The order matters: the pointer is tested before it is used, and the session before its dialect
  // is asked for. All three cases share one message here, whereas EnsureWorkflowAppSchema reports
  // an empty dialect separately.
  if (db == nullptr || !db->DB.IsOpen() || db->DB.Dialect().empty()) {
    return Errorf("workflow app database is nil");
  }
  // Success here means only that nothing failed; on another dialect the columns have not been
  // added. The script relies on PostgreSQL features such as advisory locks.
  if (db->DB.Dialect() != orm::kPostgres) return Ok();
  return runWorkflowAppSchemaScript(*db, ctx, kCreditCostScriptName,
                                    workflowAppCreditCostSchemaSQL);
}

bool WorkflowAppStartupMigrationsEnabled(std::string_view environment) {
  // For example, " Beta " becomes "beta" and enables the scripts, while "prod", "development" and
  // an empty name do not.
  const std::string env = ToLower(TrimSpace(environment));
  return env == "dev" || env == "beta";
}

Status EnsureWorkflowAppSchema(const Database* db, const Context& ctx,
                               std::string_view environment) {
  // Comes before the handle checks, so in an environment such as "prod" even a null db gives
  // success.
  if (!WorkflowAppStartupMigrationsEnabled(environment)) return Ok();
  if (db == nullptr || !db->DB.IsOpen()) return Errorf("workflow app database is nil");
  if (db->DB.Dialect().empty()) return Errorf("workflow app database dialector is nil");
  if (db->DB.Dialect() != orm::kPostgres) return Ok();
  for (const WorkflowAppSchemaScript& script : workflowAppSchemaScripts()) {
    // If the third script fails, the error reads "apply workflow app admin schema: " plus the
    // cause, and the first two stay committed. The next call starts again from the first script,
    // whose IF NOT EXISTS clauses pass over what is already there. A handle inside a transaction
    // is refused at the first script, so nothing has been applied by then.
    if (Status st = runWorkflowAppSchemaScript(*db, ctx, script.lock, script.sql); !st) {
      return Fail(Errorf("%s: %w", std::string(script.message), st.error()));
    }
  }
  return Ok();
}

}  // namespace zelnor::database
