// The internal helpers of closure.h: shared by the family's own sources and tests only.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/accounts/accountdeletionsteps/closure.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

// The local users of the identity ordered by id (FOR UPDATE with lock, inside the caller's
// transaction): rows whose global uid is the identity's or an alias, or whose id is one of its
// product user ids. ErrAccountDeletionIdentityConflict for a blank global uid (no statement), a
// row of another global uid, a zero creation time or another external id, and a product user id
// without a row.
Result<std::vector<AccountDeletionUser>> accountDeletionUsers(
    const Database& db, const Context& ctx, const AccountDeletionIdentity& identity, bool lock);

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

}  // namespace zelnor::database
