// The inventory walk of an account deletion: everything that one identity owns or touches, read in
// one transaction into an AccountDeletionInventory. Fencing, the member transfer and the soft
// delete run the same walk again inside their own transactions and compare scope versions, so the
// walk is deterministic: the same database state always gives the same inventory (rows sorted by
// their JSON text, unchecked codes sorted and distinct).
//
// The walk, in order: the users of the identity (none: the code "identity.local_binding_absent"
// and nothing else); their memberships; the workspaces they own or belong to (a public id carried
// by two workspaces is ErrAccountDeletionIdentityConflict, "...: ambiguous central workspace
// mapping"); the members of those workspaces; projects; threads; the parent projects of threads
// in projects not inventoried (locator_only); closed workspaces; thread handoffs; closing projects
// and projects of unknown workspaces; personal keys; shares; the resource references of closing
// projects (publication_resource_refs); templates; workflow apps; agent runs, agent tasks and
// workflow runs. Every table is read by the inventory reader (keyset pages of 500, id lists bound
// as one array); what cannot be established becomes an unchecked code. Nothing is written and no
// lock is taken.
#pragma once

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

// The walk in a transaction of its own on db's session (committed: it writes nothing; rolled back
// on error). Errors of any query or step are returned as they are.
Result<AccountDeletionInventory> InventoryAccountDeletion(const Database& db, const Context& ctx,
                                                          const AccountDeletionIdentity& identity);

// The walk itself, on a handle already bound to the caller's transaction.
Result<AccountDeletionInventory> InventoryAccountDeletionInTx(
    const Database& db, const Context& ctx, const AccountDeletionIdentity& identity);

}  // namespace zelnor::database
