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

// The local users of the identity ordered by id (FOR UPDATE with lock, inside the caller's
// transaction): rows whose global uid is the identity's or an alias, or whose id is one of its
// product user ids. ErrAccountDeletionIdentityConflict for a blank global uid (no statement), a
// row of another global uid, a zero creation time or another external id, and a product user id
// without a row.
Result<std::vector<AccountDeletionUser>> accountDeletionUsers(const Database& db,
                                                              const Context& ctx,
                                                              const AccountDeletionIdentity& identity,
                                                              bool lock);

// The users-only closure inventory of the identity (no transaction, nothing written).
Result<AccountDeletionInventory> InventoryAccountClosure(const Database& db, const Context& ctx,
                                                         const AccountDeletionIdentity& identity);

// ErrAccountDeletionIdentityConflict for a blank operation id or no user;
// ErrAccountDeletionScopeChanged for another profile or any workspace, thread handoff, rows key
// or unchecked code. Pure.
Status validateAccountClosure(std::string_view operationID,
                              const AccountDeletionInventory& inventory);

// Applies the saved closure inventory (or finds it applied); the fence cache learns the keys
// after the commit, and its error is returned although the closure stays committed.
Status ApplyAccountClosure(const Database& db, const Context& ctx, std::string_view operationID,
                           const AccountDeletionInventory& inventory);
// The closure of a saved soft-delete inventory's identity and users under the same operation; a
// soft delete already applied gives its applied time. ErrAccountDeletionScopeChanged for an
// inventory of another profile.
Status RecoverAccountClosure(const Database& db, const Context& ctx, std::string_view operationID,
                             const AccountDeletionInventory& softDelete);
// The body of both: softDelete may be null.
Status applyAccountClosure(const Database& db, const Context& ctx, std::string_view operationID,
                           const AccountDeletionInventory& closure,
                           const AccountDeletionInventory* softDelete);

// The applied marker of the operation on the inventory, read on db (inside the caller's
// transaction): ErrAccountDeletionNotApplied when absent; a marker of this operation with a time
// comes with the result of requireAccountDeletionOperationFences; any other marker is
// ErrAccountDeletionIdentityConflict. The row read, if any, is also left in *found.
Result<AccountDeletionFencePO> accountDeletionAppliedReceipt(
    const Database& db, const Context& ctx, std::string_view operationID,
    const AccountDeletionInventory& inventory, AccountDeletionFencePO* found = nullptr);

// The saved users whose row (same id, global uid, external id and creation time) still has no
// delete_at, in saved order. ErrAccountDeletionIdentityConflict when a saved user's row is gone,
// ErrAccountDeletionScopeChanged when a delete_at holds another instant than applied.
Result<std::vector<AccountDeletionUser>> accountDeletionUsersMissingDeleteAt(
    const Database& db, const Context& ctx, const AccountDeletionInventory& inventory,
    const Time& applied);

// Sets delete_at (that column only) to applied on each user's row that has none;
// ErrAccountDeletionScopeChanged unless each statement changed exactly one row.
Status fillAccountDeletionUserDeleteAt(const Database& db, const Context& ctx,
                                       const std::vector<AccountDeletionUser>& users,
                                       const Time& applied);

// Fills delete_at with the receipt's time for the users of an applied deletion or closure that
// still lack it; the count of those users (dryRun: counted only). "account deletion guards are
// disabled" with the guard off; ErrAccountDeletionNotApplied without a receipt.
Result<int64_t> BackfillAccountDeletionUserDeleteAt(const Database& db, const Context& ctx,
                                                    std::string_view operationID,
                                                    const AccountDeletionInventory& inventory,
                                                    bool dryRun);

}  // namespace zelnor::database
