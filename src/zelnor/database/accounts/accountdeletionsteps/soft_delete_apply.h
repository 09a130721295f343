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
// Lock order: the frozen scope's locks (LockAccountDeletionSoftDelete: exclusive fence keys
// ascending, then on PostgreSQL users, workspaces, memberships per workspace, projects, threads,
// keys, shares, templates, apps, each ascending, one statement a table), then the open
// workspaces' rows again in inventory order (the transfer). The member transfer, the repair and
// the backfill take the same locks in the same order. On other dialects no lock is taken.
//
// The soft delete (soft_delete_apply.h: ApplyAccountDeletionSoftDelete) checks its ids, the
// inventory and the guards before it opens anything, then in one transaction takes the frozen
// scope's locks, requires the fences, runs the verification as its replay test (success returns at
// once, so a second apply sends only reads), walks again and compares scope versions, transfers,
// deletes closing projects, revokes, takes one applied time from the session clock (UTC, whole
// microseconds) for delete_at and the marker, and verifies again. Verification and repair
// (soft_delete_verify.h) share one walk of ten checks from the marker; the verification takes no
// lock, the repair takes the frozen scope's locks, mends only the deletion's own flags and times
// (delete_at with the marker's time, keys with the current time) and verifies again before its
// commit; neither writes a marker. A workspace's public id is compared as COALESCE(..., ''), as the
// walk saves a NULL one, so a member of such a workspace can be deleted.
// soft_delete_campaign_test.cpp interrupts every step of the deletion (walk, fence, transfer,
// revocation, apply, repair, closure, backfill) at every statement and resumes it, runs guarded
// writers around it and races apply, repair, transfer and backfill on four connections.
// bench/deletion_apply_bench measures the apply of 10^3 to 10^5 rows against its replay and against
// raw locks and writes alone, with the re-inventory's and verification's shares and the wait of a
// guarded writer it blocks. The transfer now records its handoffs through an
// AccountDeletionHandoffLog (handoff_records.h): the operation's rows are read once, at its first
// record, and each key is looked up in them and in the rows the log inserted;
// recordAccountDeletionHandoff alone keeps its per-key read. On SQLite the reader and the delete_at
// check read the time texts SQLite stores as times, so soft_delete_apply_test.cpp applies, verifies
// and replays there without a lock.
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
