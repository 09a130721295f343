// The internal helpers of closed_workspaces.h: shared by the family's own sources and tests only.
#pragma once

#include <map>
#include <span>
#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/accounts/accountdeletionsteps/closed_workspaces.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/workspaces/records.h"

namespace zelnor::database {

// The workspaces rows (workspace_id, ostrande_workspace_id, owner_id, created_at filled) named by
// the inventory's project rows whose workspace reference matches no inventoried workspace; with
// parentsOnly, only those of locator_only rows. Public ids are read first, then legacy ids; a
// workspace named both ways comes twice. A public id carried by two workspaces is
// ErrAccountDeletionIdentityConflict wrapped as "<sentinel>: ambiguous central workspace mapping".
Result<std::vector<WorkspacePO>> accountDeletionUnknownProjectWorkspaces(
    const Database& db, const Context& ctx, const AccountDeletionInventory& inventory,
    bool parentsOnly);

// Legacy workspace id -> the operation that closed it, for the non-owned workspaces given that a
// workspace fence closes, or else the fence of the owner's user key (a workspace key's operation
// wins over the owner's). ErrAccountDeletionScopeChanged wrapped as "<sentinel>: workspace closure
// operation unavailable" for a fence without an operation id, and as "<sentinel>: conflicting
// workspace closure operations" when the legacy and the public id are fenced by different ones.
Result<std::map<std::string, std::string>> accountDeletionClosedWorkspaceOperations(
    const Database& db, const Context& ctx, std::span<const AccountDeletionWorkspace> workspaces);

// The closed-workspaces step of the inventory walk: sets closed_by_operation of the non-owned
// workspaces, keeps only the identity's memberships of closed ones, adds the closed workspaces of
// the identity's projects that are not yet listed (owned false, members []), and sorts the
// workspaces by workspace_id. On error the inventory is as it was.
Status inventoryAccountDeletionClosedWorkspaces(const Database& db, const Context& ctx,
                                                AccountDeletionInventory& inventory);

// ErrAccountDeletionScopeChanged when a saved workspace's closing operation is no longer the one
// in its closed_by_operation.
Status verifyAccountDeletionClosedWorkspaces(const Database& db, const Context& ctx,
                                             const AccountDeletionInventory& inventory);

}  // namespace zelnor::database
