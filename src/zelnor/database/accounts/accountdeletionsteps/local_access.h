// Local access revocation of an account deletion: the frozen scope's personal keys are revoked,
// its shares deleted, and its templates and workflow apps withdrawn, each row located by its key
// and its creation time (the incarnation the inventory saw). One transaction; rows are touched one
// at a time in inventory order, keys before shares, templates and apps, so a failure rolls every
// change of the call back.
#pragma once

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

// Runs revokeAccountDeletionFrozenAccess in one transaction of its own on db's session; commits
// when it succeeds, rolls back otherwise. An inventory without keys, shares, templates or apps
// commits an empty transaction.
Status RevokeAccountDeletionLocalAccess(const Database& db, const Context& ctx,
                                        const AccountDeletionInventory& inventory);

}  // namespace zelnor::database
