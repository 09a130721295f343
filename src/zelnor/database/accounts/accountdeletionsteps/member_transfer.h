// Member asset transfer of an account deletion: what a departing user holds in a workspace that
// belongs to somebody else stays there. Each such project and thread is handed to the workspace's
// owner, the departing user's membership of the workspace is removed, and every hand-over and
// removal writes an audit row to account_deletion_handoffs (handoff_records.h).
//
// Lock order of the standalone transfer, inside its one transaction: the frozen scope's locks
// (LockAccountDeletionSoftDelete: exclusive fence keys ascending, then users, workspaces,
// memberships, projects, threads, keys, shares, templates, apps), then the open workspaces' rows
// FOR UPDATE again, in inventory order. The soft delete runs TransferAccountDeletionFrozenMembers
// under its own locks, which are the same.
//
// Local access revocation (local_access.h) revokes keys (read with softDeleteRead, then revoked_at
// set where still NULL, count unchecked), deletes shares and withdraws templates and apps, one row
// at a time on the saved locators, in one transaction. The member transfer (member_transfer.h:
// accountDeletionMemberRecipient, TransferAccountDeletionMemberAssets,
// TransferAccountDeletionFrozenMembers) takes the frozen scope's locks, walks again and compares
// scope versions, then per open workspace locks its row FOR UPDATE and checks its owner
// (CheckAccountDeletion, its error unwrapped) before any change; each hand-over is the locator
// UPDATE of user_id and its audit row, each membership removal a read, a DELETE of exactly one row
// and its audit row. The execution refresh (execution_refresh.h) re-reads threads, runs, tasks and
// workflow runs one statement a table without a transaction and accepts an owner change only for a
// thread handed to its member recipient. Their tests share member_steps_testing.h (the walk's seed
// saved, the handoff table).
//
// Benchmark: bench/deletion_transfer_bench (what it measures and its figures: bench/README.md).
#pragma once

#include <cstdint>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

// The transfer alone, in one transaction of its own on db's session: the handoff ids and the
// inventory are checked before any statement (validateAccountDeletionHandoffCommand,
// validateAccountDeletionSoftDelete); then the frozen scope is locked, the identity inventoried
// again (ErrAccountDeletionScopeChanged when its scope version differs from the saved one), and
// TransferAccountDeletionFrozenMembers runs. Needs neither the guards nor the operation's fences.
// Any error rolls everything back and is returned as it is.
Status TransferAccountDeletionMemberAssets(const Database& db, const Context& ctx,
                                           std::string_view operationID,
                                           std::string_view sourceCommandID,
                                           AccountDeletionInventory inventory);

// The transfer on db bound to the caller's transaction, under the caller's locks:
//   1. the saved thread handoffs and closed workspaces verified;
//   2. per open workspace, before any change: its row (saved id, owner and creation time) FOR
//      UPDATE (anything but one row: ErrAccountDeletionScopeChanged; a failed read: its error as
//      it is); the owner's users row
//      ("workspace transfer recipient unavailable: <cause>", orm::ErrRecordNotFound when gone);
//      CheckAccountDeletion of the owner and the workspace (ErrAccountDeleting, unwrapped);
//   3. every saved project, then thread, of a departing user with a recipient above 0: user_id set
//      on the located incarnation (exactly one row), then its audit row, states {"user_id":<from>}
//      and {"user_id":<to>};
//   4. per open workspace, each departing member in list order: the membership read by workspace,
//      user, role and creation time (its error as it is), deleted (a count other than one is
//      ErrAccountDeletionScopeChanged), then its audit row, before state
//      {"created_at":...,"exists":true,"role":...,"updated_at":...}, after {"exists":false}.
// Audit rows carry the current time in UTC, taken once.
Status TransferAccountDeletionFrozenMembers(const Database& db, const Context& ctx,
                                            std::string_view operationID,
                                            std::string_view sourceCommandID,
                                            const AccountDeletionInventory& inventory);

}  // namespace zelnor::database
