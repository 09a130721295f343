// The internal helpers of local_access.h: shared by the family's own sources and tests only.
#pragma once

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/accounts/accountdeletionsteps/local_access.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

// On db bound to the caller's transaction, with one reading of the clock (UTC, whole
// microseconds):
//   personal_api_keys: the located row read (softDeleteRead: ErrAccountDeletionScopeChanged
//     wrapped as "<sentinel>: personal_api_keys incarnation changed" unless exactly one), then
//     revoked_at = now where it is still NULL; a key already revoked keeps its time (the count of
//     that update is not checked);
//   shares: is_deleted = true (softDeleteUpdate);
//   templates: deleted_at = COALESCE(deleted_at, now) and is_published = false;
//   workflow_apps: deleted_at = COALESCE(deleted_at, now).
// A row without a locator value or a valid creation time, or a share, template or app that is not
// exactly one row, is ErrAccountDeletionScopeChanged; database errors come back as they are. The
// first error ends the routine.
Status revokeAccountDeletionFrozenAccess(const Database& db, const Context& ctx,
                                         const AccountDeletionInventory& inventory);

}  // namespace zelnor::database
