#include "zelnor/database/publishing/workflowapps/schema_scripts.h"

#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

namespace {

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

}  // namespace

Status runWorkflowAppSchemaScript(const Database& db, const Context& ctx, std::string_view name,
                                  std::string_view script) {
  if (db.DB.InTransaction()) {
    return Errorf("workflow app schema script %s commits on its own and cannot run inside a "
                  "transaction: %w",
                  std::string(name), orm::ErrInvalidTransaction);
  }
  return db.DB.ExecScript(ctx, script);
}

Status EnsureWorkflowAppCreditCostSchema(const Database* db, const Context& ctx) {
  if (db == nullptr || !db->DB.IsOpen() || db->DB.Dialect().empty()) {
    return Errorf("workflow app database is nil");
  }
  if (db->DB.Dialect() != orm::kPostgres) return Ok();
  return runWorkflowAppSchemaScript(*db, ctx, kCreditCostScriptName,
                                    workflowAppCreditCostSchemaSQL);
}

}  // namespace zelnor::database
