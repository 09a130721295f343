// The hand-written schema scripts of the workflow app tables. Each script opens and commits its own
// transaction and serialises concurrent runs with a transaction-level advisory lock on the hash of
// its fixed name; they leave existing data untouched and may run any number of times.
#pragma once

#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

// Sends script (with its own BEGIN ... COMMIT) as one batch on the handle's session. A handle
// bound to a transaction is refused before anything is sent, with an error naming the script
// that wraps orm::ErrInvalidTransaction: the script's COMMIT would end the caller's transaction
// half-way. The script's failure comes back unchanged.
Status runWorkflowAppSchemaScript(const Database& db, const Context& ctx, std::string_view name,
                                  std::string_view script);

// Adds credit_cost_cent (a nullable 64-bit integer, "credit_cost_cent >= 0") to workflow_apps and
// workflow_app_versions and the partial index idx_workflow_apps_public_credit_backfill on
// workflow_apps (visibility, id) WHERE deleted_at IS NULL, each when missing, under a lock timeout
// of 10 seconds. A missing handle, session or dialect: "workflow app database is nil"; a dialect
// other than "postgres": nothing to do.
Status EnsureWorkflowAppCreditCostSchema(const Database* db, const Context& ctx);

}  // namespace zelnor::database
