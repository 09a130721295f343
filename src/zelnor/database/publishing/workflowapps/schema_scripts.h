// The hand-written schema scripts of the workflow app tables. Each script opens and commits its own
// transaction and serialises concurrent runs with a transaction-level advisory lock on the hash of
// its fixed name; they leave existing data untouched and may run any number of times.
//
// sweep replay: exempt EnsureWorkflowAppCreditCostSchema, a schema script (no key, no stored row
// to replay; running it again and at once is tested)
// sweep replay: exempt EnsureWorkflowAppSchema, schema scripts (no key, no stored row to replay;
// running them again and at once is tested)
#pragma once

#include <array>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

// Adds credit_cost_cent (a nullable 64-bit integer, "credit_cost_cent >= 0") to workflow_apps and
// workflow_app_versions and the partial index idx_workflow_apps_public_credit_backfill on
// workflow_apps (visibility, id) WHERE deleted_at IS NULL, each when missing, under a lock timeout
// of 10 seconds. A missing handle, session or dialect: "workflow app database is nil"; a dialect
// other than "postgres": nothing to do.
Status EnsureWorkflowAppCreditCostSchema(const Database* db, const Context& ctx);

// Whether the start-up scripts of the app tables run in this environment: "dev" or "beta", with
// white space trimmed from both ends and letters compared lower-cased.
bool WorkflowAppStartupMigrationsEnabled(std::string_view environment);

// Creates and upgrades the app tables with the seven scripts, in order, when the environment
// enables them (otherwise nothing at all is checked or sent). A missing handle or session:
// "workflow app database is nil"; a missing dialect: "workflow app database dialector is nil"; a
// dialect other than "postgres": nothing to do. Each script commits on its own: the first failure
// stops the run, wrapped in that script's message ("apply workflow app schema: %w", ...), and the
// scripts before it stay applied. Scripts 1 to 7 set no lock timeout: a transaction holding a
// conflicting lock on one of the tables holds the call until it ends.
//
// Script 6 adds workflow_apps.canvas_visible only where it is missing, under its own lock and then
// the templates-into-apps migration's lock ("workflow_templates_to_apps_v1"), and in the same
// transaction hides the apps whose legacy template was hidden on the canvas (category 10001, or
// rules.show_on_canvas the JSON false): admin_revision + 1 and one "migrate_template_canvas" audit
// row each (operator 0).
Status EnsureWorkflowAppSchema(const Database* db, const Context& ctx,
                               std::string_view environment);

// The seven scripts and their lock names, in the order they run (for tests and the schema's
// readers).
struct WorkflowAppSchemaScript {
  std::string_view lock;     // the advisory lock name (script 6 takes a second one)
  std::string_view message;  // the failure's text before ": %w"
  std::string_view sql;
};

}  // namespace zelnor::database
