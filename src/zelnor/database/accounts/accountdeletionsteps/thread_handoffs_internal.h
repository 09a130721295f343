// The internal helpers of thread_handoffs.h: shared by the family's own sources and tests only.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/accounts/accountdeletionsteps/thread_handoffs.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

// The handoffs of legacy workspace ids and the codes of those that have none, both in the order
// of the ids given. A handoff needs its workspaces row and its owner's users row, both with a
// creation time, an owner id above 0, and (only while the handle's guards are on and fences is
// set) none of its fence keys fenced: the owner's user, global and external keys, the workspace key
// of the given id and of the row's public id. Otherwise
// "workspace.<id>.handoff_recipient_unavailable".
struct AccountDeletionThreadHandoffsRead {
  std::vector<AccountDeletionThreadHandoff> Handoffs;
  std::vector<std::string> Unchecked;
};
Result<AccountDeletionThreadHandoffsRead> readAccountDeletionThreadHandoffs(
    const Database& db, const Context& ctx, std::span<const std::string> workspaceIDs,
    bool fences = true);

// The thread-handoffs step of the inventory walk (after the closed workspaces): fills
// thread_handoffs from the locator_only projects that lie in no inventoried workspace. A parent
// naming a public id no workspace carries gives "project.<id>.workspace_relationship_unavailable";
// a recipient that is one of the identity's own users gives
// "workspace.<id>.handoff_recipient_unavailable".
Status inventoryAccountDeletionThreadHandoffs(const Database& db, const Context& ctx,
                                              AccountDeletionInventory& inventory);

// ErrAccountDeletionScopeChanged when a saved inventory's handoffs are inconsistent: a repeated
// or empty workspace, a workspace no thread of the identity needs, a zero time, an invalid owner
// or one of the identity's users, or a workspace that the inventory already holds. Pure.
Status validateAccountDeletionThreadHandoffs(const AccountDeletionInventory& inventory);

// ErrAccountDeletionScopeChanged when the live handoffs of the saved workspaces differ from the
// saved ones (workspace, public id, creation time, owner id, global uid, external id, creation
// time) or have become unavailable. Without fences, only the workspace and owner rows are
// compared: an applied operation judges its own post state, and a recipient fenced later by
// another operation is that operation's concern.
Status verifyAccountDeletionThreadHandoffs(const Database& db, const Context& ctx,
                                           const AccountDeletionInventory& inventory,
                                           bool fences = true);

}  // namespace zelnor::database
