// Verification and repair of an applied soft delete. After the apply (soft_delete_apply.h) the
// post state must hold: the departing users carry the applied time in delete_at, their projects
// and threads in open workspaces belong to the recipients, their memberships of open workspaces
// are gone, closing projects are deleted, personal keys revoked, shares deleted, templates and
// workflow apps withdrawn, and everything else the saved inventory saw is as it was.
//
// The verification reads in one transaction and takes no lock. The repair takes the frozen
// scope's locks first (soft_delete.h: exclusive fence keys ascending, then on PostgreSQL users,
// workspaces, memberships, projects, threads, keys, shares, templates, apps), so it serialises
// with the apply, the member transfer and the delete_at backfill of the same identity; it puts
// back only the deletion's own effects (delete_at with the marker's time, a closing project's
// is_deleted, a key's revoked_at with the current time, a share's is_deleted, a publication's
// withdrawal), then verifies again in the same transaction. Neither creates nor removes the
// applied marker.
#pragma once

#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

// Ok when the post state of the applied operation holds. Errors: those of
// validateAccountDeletionSoftDelete before any statement; "account deletion guards are disabled"
// (nothing opened); ErrAccountDeletionNotApplied without a marker; the first difference found.
Status VerifyAccountDeletionSoftDeleted(const Database& db, const Context& ctx,
                                        std::string_view operationID,
                                        AccountDeletionInventory inventory);

// Repairs what the table of repairable drift allows, then verifies; any error rolls every repair
// of the call back. Same errors as the verification.
Status RepairAccountDeletionSoftDeleted(const Database& db, const Context& ctx,
                                        std::string_view operationID,
                                        AccountDeletionInventory inventory);

// The walk of both, on db bound to the caller's transaction, in this order (the first failure is
// returned; with repair, repairable drift is mended and the walk goes on):
//   1. the applied marker (accountDeletionAppliedReceipt): none is ErrAccountDeletionNotApplied,
//      one of another operation or without a time ErrAccountDeletionIdentityConflict; its
//      creation time is the applied time;
//   2. the operation's fences; 3. (nothing: the closed workspaces were checked by the apply, and a
//      later closure belongs to another operation);
//   4. the departing users: a NULL delete_at is drift (repair: the applied time), another time or
//      a changed row fails;
//   5. each workspace row by id, owner, public id (a NULL column reads as empty) and creation
//      time, then its relevant members: a departing user's membership of an open workspace must
//      be gone ("<sentinel>: removed Member relation returned"), every other one present once
//      with its role and creation time;
//   6. the thread handoffs: each workspace row and owner row as saved, without the fence test;
//   7. projects: the same incarnation, workspace, public workspace and main thread, the expected
//      owner (the recipient where one was due), is_deleted true exactly when the saved row was
//      deleted or the project closes (repair: a closing project deleted again);
//   8. threads: the same incarnation and project, the expected owner;
//   9. personal keys, then shares: the same incarnation and identifying columns, revoked (repair:
//      revoked_at the current time, is_deleted true); then the live rows of the walk's own
//      selections, one statement each with bound arrays: unrevoked keys of the departing users or
//      of the owned public ids, undeleted shares of the departing users or of the closing
//      projects, undeleted projects of the departing users or of the owned workspaces (a row
//      found: "<sentinel>: live <table> row of a departing user"; repair: keys revoked, shares
//      deleted, projects closed where the closing rule closes them, and a project in an open
//      workspace fails);
//  10. the publications (verifyAccountDeletionPublicationsMode).
// Differences are ErrAccountDeletionScopeChanged ("<sentinel>: <table> incarnation changed" for a
// row gone, re-created or doubled) unless stated. Steps 7 to 9 read a table's saved rows by key,
// in one statement a table (key = ANY(?)), and match each to its one live row of that key and
// creation time in memory; SQLite reads them one row a statement.
Status VerifyAccountDeletionSoftDeletedMode(const Database& db, const Context& ctx,
                                            std::string_view operationID,
                                            const AccountDeletionInventory& inventory, bool repair);

}  // namespace zelnor::database
