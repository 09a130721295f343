// Account closure: an account is closed while everything the person made is kept. A closure
// touches only the person's users rows and what authenticates them: it fences the identity
// against guarded writes, revokes the users' personal keys and stamps each user with the closing
// time in delete_at, in one transaction that also stores the operation's applied marker (its
// receipt, a row of account_deletion_fences under the applied key). Applying it again changes
// nothing and succeeds while that state holds. A soft-delete operation already saved by the host
// can be turned into a closure under the same operation id (RecoverAccountClosure).
//
// Lock order inside the closure: the fence keys (exclusive transaction advisory locks, ascending,
// taken by InstallAccountDeletionFences), then the users rows (FOR UPDATE, ascending id). The
// backfill takes the frozen-scope locks of soft_delete.h first.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

// The unchecked code of a closure inventory of an identity without local users.
inline constexpr std::string_view kAccountDeletionLocalBindingAbsent =
    "identity.local_binding_absent";

// The users-only closure inventory of the identity (no transaction, nothing written).
Result<AccountDeletionInventory> InventoryAccountClosure(const Database& db, const Context& ctx,
                                                         const AccountDeletionIdentity& identity);

// Applies the saved closure inventory (or finds it applied); the fence cache learns the keys
// after the commit, and its error is returned although the closure stays committed.
Status ApplyAccountClosure(const Database& db, const Context& ctx, std::string_view operationID,
                           const AccountDeletionInventory& inventory);
// The closure of a saved soft-delete inventory's identity and users under the same operation; a
// soft delete already applied gives its applied time. ErrAccountDeletionScopeChanged for an
// inventory of another profile.
Status RecoverAccountClosure(const Database& db, const Context& ctx, std::string_view operationID,
                             const AccountDeletionInventory& softDelete);

// Fills delete_at with the receipt's time for the users of an applied deletion or closure that
// still lack it; the count of those users (dryRun: counted only). "account deletion guards are
// disabled" with the guard off; ErrAccountDeletionNotApplied without a receipt.
Result<int64_t> BackfillAccountDeletionUserDeleteAt(const Database& db, const Context& ctx,
                                                    std::string_view operationID,
                                                    const AccountDeletionInventory& inventory,
                                                    bool dryRun);

}  // namespace zelnor::database
