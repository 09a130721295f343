// Execution refresh of an account deletion: between the inventory and the soft delete the saved
// execution rows keep moving (runs and tasks change status, threads complete turns, the member
// transfer hands threads over). RefreshAccountDeletionExecutions brings them up to date without a
// new walk, and proves that each execution is still the one saved: same id, creation time,
// project and thread, and the same owner unless a thread went to its member recipient.
#pragma once

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

// A deep copy of saved whose threads, agent_platform_runs, agent_platform_tasks and workflow_runs
// rows (in that order, those present) are the live rows, normalised as the inventory reader does
// and in the saved order. One statement a table (its ids as one parameter) on db's session,
// outside any transaction of its own; nothing is written and saved is not changed. Errors (the
// refreshed inventory is then not to be used):
//   ErrAccountDeletionScopeChanged: a saved row without id, an id saved or live twice, a changed
//     project or thread, a changed owner other than a thread handed to its member recipient;
//   "<sentinel>: <table> execution incarnation changed": an execution gone or re-created;
//   "refresh <table> executions: <cause>": a query failed.
Result<AccountDeletionInventory> RefreshAccountDeletionExecutions(
    const Database& db, const Context& ctx, const AccountDeletionInventory& saved);

}  // namespace zelnor::database
