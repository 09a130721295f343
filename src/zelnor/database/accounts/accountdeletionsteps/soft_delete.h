// The frozen-scope machinery shared by the steps that act on a saved inventory: the check of a
// saved soft-delete inventory, the requirement that the operation's fences exist, the scope's
// locks in their one order, the locator that finds exactly the row the inventory saw, flags of
// saved rows, the rule that decides which projects close, and the key of the applied marker.
//
// Lock order of every frozen-scope step (LockAccountDeletionSoftDelete), inside its transaction
// and before it reads or changes anything: exclusive transaction advisory locks on the scope's
// fence keys in ascending key order; then, on PostgreSQL, FOR UPDATE row locks on users,
// workspaces, the memberships of each workspace, projects, threads, personal keys, shares,
// templates and workflow apps, each by ascending key, one statement a table. Guarded writers take
// the same keys shared before any row lock, so no guarded write of the scope runs meanwhile. On
// other dialects no lock is taken.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/value.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/database.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// Takes the frozen scope's locks in the order above on db, which must be bound to the caller's
// transaction. The rows read are discarded; the first error is returned.
Status LockAccountDeletionSoftDelete(const Database& db, const Context& ctx,
                                     const AccountDeletionInventory& inventory);

}  // namespace zelnor::database
