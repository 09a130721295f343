// The soft delete of an account deletion: the step that changes the data of a fenced, saved
// inventory. In one transaction it hands the departing members' projects and threads to the
// workspace owners and removes their memberships of open workspaces (member_transfer.h), deletes
// the projects that close with the identity, revokes its keys and shares and withdraws its
// templates and apps (local_access.h), stamps its users with the applied time (closure.h), stores
// the applied marker (a row of account_deletion_fences under accountDeletionAppliedKey) and
// verifies the post state (soft_delete_verify.h). No row is deleted but memberships, each with an
// audit row.
//
// The apply is idempotent: a call that finds its marker and the post state intact changes nothing
// and succeeds; one that finds the database no longer matching the saved inventory fails with
// ErrAccountDeletionScopeChanged and changes nothing.
//
// Lock order: the frozen scope's locks (lockAccountDeletionSoftDelete: exclusive fence keys
// ascending, then on PostgreSQL users, workspaces, memberships per workspace, projects, threads,
// keys, shares, templates, apps, each ascending, 500 keys a statement), then the open
// workspaces' rows again in inventory order (the transfer). The member transfer, the repair and
// the backfill take the same locks in the same order. On other dialects no lock is taken.
#pragma once

#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

// Applies the saved inventory under operationID (or finds it applied). Before any transaction:
// "account deletion handoff requires operation and source command" for a blank id, an operation
// id over 255 bytes or a command id over 512; the errors of validateAccountDeletionSoftDelete;
// "account deletion guards are disabled". Then, in one transaction: the frozen scope locked; the
// operation's fences required ("permanent deletion fences have not been installed", "<sentinel>:
// fence belongs to another operation"); the replay test (the verification: success returns at
// once, any error but ErrAccountDeletionNotApplied is returned); the identity walked again and
// its scope version compared (ErrAccountDeletionScopeChanged); the transfer; the closing projects
// deleted; the access revoked; one applied time (session clock, UTC, whole microseconds); the
// users' delete_at filled; the marker inserted; the verification. Any error rolls everything
// back and is returned; a failed call can be repeated with the same arguments.
Status ApplyAccountDeletionSoftDelete(const Database& db, const Context& ctx,
                                      std::string_view operationID,
                                      std::string_view sourceCommandID,
                                      AccountDeletionInventory inventory);

}  // namespace zelnor::database
