// Fencing an account deletion: the step that freezes the scope of a saved inventory. In one
// transaction it installs the fences of the inventory's users, global ids, external ids and owned
// workspaces (after which guarded writes on them are refused with ErrAccountDeleting), requires
// that every fence belongs to this operation, locks the users rows, walks the inventory again and
// commits only when the fresh inventory has the saved scope version. After the commit the fence
// keys go to the fence cache.
//
// Lock order inside the transaction: the fence keys (exclusive transaction advisory locks,
// ascending, taken by InstallAccountDeletionFences), then the users rows (FOR UPDATE, ascending
// id). Guarded writers take the same keys shared before any row lock, so a guarded write either
// commits before the fences (and changes the scope, which the comparison sees) or waits for the
// fence transaction and is then refused.
#pragma once

#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

// Fences the operation on the saved inventory. Repeating it for the same operation and an
// unchanged scope succeeds again. Errors: those of validateAccountDeletionSoftDelete before any
// statement; ErrAccountDeletionIdentityConflict for no user or another profile; "account deletion
// guards are not enabled"; "permanent deletion fences have not been installed";
// ErrAccountDeletionIdentityConflict wrapped as "<sentinel>: fence belongs to another operation";
// ErrAccountDeletionScopeChanged when the fresh inventory differs (the fences are rolled back with
// the transaction); query errors as they are. "publish account deletion fence cache: <cause>" when
// the cache refuses the keys after the commit: the fences stay committed and a repeat is safe.
Status FenceAccountDeletion(const Database& db, const Context& ctx, std::string_view operationID,
                            const AccountDeletionInventory& saved);

}  // namespace zelnor::database
