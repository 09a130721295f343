// The internal helpers of member_transfer.h: shared by the family's own sources and tests only.
#pragma once

#include <cstdint>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/accounts/accountdeletionsteps/member_transfer.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

// The user who receives a saved projects or threads row, 0 for none. The row's project (a thread's
// saved project row, or the row itself) is looked up among the inventoried workspaces in list
// order: in the first one it belongs to, the owner receives it when the workspace is open (neither
// owned nor closed), nobody when it is owned or closed. In none: a thread goes to the owner of its
// project's thread handoff (0 without one), a project to nobody. The row's own owner is not looked
// at. Pure.
int64_t accountDeletionMemberRecipient(const AccountDeletionInventory& inventory,
                                       const AccountDeletionRow& row);
// The same rule for a row whose project row (accountDeletionHandoffProject) the caller found
// already, so that a walk over many threads looks each project up once. Pure.
int64_t accountDeletionMemberRecipientIn(const AccountDeletionInventory& inventory,
                                         const AccountDeletionRow& row,
                                         const AccountDeletionRow& project);

}  // namespace zelnor::database
