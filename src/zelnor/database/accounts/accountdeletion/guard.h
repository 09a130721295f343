// The account-deletion write guard.
//
// While a person (user ids, global ids, external id) or a workspace is being deleted, nothing new
// may be written for it. The deletion installs fences, one row of account_deletion_fences per fence
// key; every store that writes a person's or a workspace's data runs the write inside this guard:
//
//   Status st = WithAccountDeletionWrite(db, ctx, project.UserID, "", "", workspace,
//                                        [&](const Database& tx) -> Status {
//                                          return tx.DB.Create(ctx, &project);
//                                        });
//
// Guard on, the write runs in one transaction that first takes a shared transaction advisory lock
// per fence key of its scope (ascending key order), then refuses with ErrAccountDeleting when a
// fence exists for any of them, then calls the callback with the handle bound to the transaction.
// Installing fences takes the same locks exclusively, so an install waits for the writes in flight
// and every write that starts after the install commits sees the fence. Fence locks come before
// any row lock of the transaction. On SQLite no lock is taken; the check still runs.
//
// Guard off (the default, until Database::EnableAccountDeletionGuards), every guarded write calls
// the callback with the handle as it is: no transaction, no lock, no check; checks admit.
//
// The wrappers: WithAccountDeletionWrite (subjects given directly), WithProjectAccountDeletionWrite
// / WithAccountDeletionScopesWrite (subjects found through projects) and
// WithAccountDeletionRunWrite; a store writes only through the const Database& its callback
// receives. A fence key is SHA-256 of kind, NUL, value; the shared lock is
// pg_advisory_xact_lock_shared, and the check is one read of account_deletion_fences. Scope writes
// read their projects before and again under the locks (ErrAccountDeletionScopeChanged,
// ErrProjectDeleted). Fence locks come before the per-thread lock too
// (threads/LockThreadDeletionWrite). Read paths use CheckAccountDeletion(Fast) /
// CheckProjectAccountDeletion, which take no lock and may ask the host's fence cache. A store that
// validates its input does so before the guard opens its transaction, so bad input costs no
// statement.
//
// Lock order: the fence keys first, before any other lock of the transaction, in one ascending
// batch: shared by every guarded write (WithAccountDeletionWrite and its siblings, the owner locks
// of accounts/accounts' personal keys, which take the keys of the key they insert with them),
// exclusive by InstallAccountDeletionFences (and the deletion steps). A writer never takes a fence
// key after a row lock or after a key above one it holds, so a fence and a writer of the same
// subject wait for each other in one direction only; after the keys come the writer's own advisory
// locks (per-thread deletion write), then rows, parents first. sweeps_test.cpp's LockOrderSweep
// runs the fence against the guarded writers of accounts/accounts and the project scope writes on
// 16 connections over three users, two workspaces and two projects, and forces each writer against
// the fence in both orders. Its TextSweep: an operation id or workspace id with a NUL byte or
// invalid UTF-8 is refused before any lock ("... holds a NUL byte or is not valid UTF-8"). Fence
// keys are taken of trimmed values on purpose (a padded id is fenced as the id), so no blank-id row
// asks the guard to match nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// ---- fence keys and their locks

// The key of one subject: lower-case hex SHA-256 of kind, a zero byte and value. Kinds: "user"
// (decimal user id), "global", "external", "workspace" (legacy and public ids alike),
// "thread-write" (locked only, never stored), "soft-delete-applied".
std::string DeletionFenceKey(std::string_view kind, std::string_view value);
// The keys of one subject in ascending order: "user" when userID > 0, then "global", "external"
// and "workspace" of the values that are not empty once trimmed.
std::vector<std::string> DeletionFenceKeys(int64_t userID, std::string_view globalUID,
                                           std::string_view externalID,
                                           std::string_view workspaceID);
// sweep idlist: exempt UniqueDeletionKeys, a list computed from its argument, no statement
// sweep idlist: exempt LockDeletionKeys, one advisory lock per key in the order given (the lock
// order needs them one at a time); the keys are never matched against stored rows
// The distinct keys in ascending byte order.
std::vector<std::string> UniqueDeletionKeys(std::vector<std::string> keys);
// The advisory lock id of a key: the first eight bytes of SHA-256("zelnor-account-deletion:" +
// key), big-endian, signed.
int64_t DeletionFenceLockID(std::string_view key);
// One transaction advisory lock per key in the order given (callers pass them ascending), shared or
// exclusive, on the transaction session tx: one "SELECT pg_advisory_xact_lock_shared(?)" (or
// "pg_advisory_xact_lock") per key on PostgreSQL, stopping at the first failure, whose error is
// returned unchanged; nothing on other dialects.
Status LockDeletionKeys(const Context& ctx, const orm::Session& tx,
                        std::span<const std::string> keys, bool shared);

// ---- guarded writes

// The callback of a guarded write: it writes through the handle it is given.
using AccountDeletionWriteFunc = std::function<Status(const Database& db)>;

// One scope of a multi-scope write; zero values stand for none.
struct AccountDeletionWriteScope {
  int64_t UserID = 0;
  std::string ProjectID;
  std::string WorkspaceID;
};

// The write for one subject, and further workspaces (blank ones add nothing).
Status WithAccountDeletionWrite(const Database& db, const Context& ctx, int64_t userID,
                                std::string_view globalUID, std::string_view externalID,
                                std::string_view workspaceID, const AccountDeletionWriteFunc& write,
                                std::span<const std::string> additionalWorkspaceIDs = {});
// The write for a user and a project: the scope {userID, projectID} and one workspace scope per
// additional id.
Status WithProjectAccountDeletionWrite(const Database& db, const Context& ctx, int64_t userID,
                                       std::string_view projectID,
                                       const AccountDeletionWriteFunc& write,
                                       std::span<const std::string> additionalWorkspaceIDs = {});
// The write for several scopes. Their projects are read first, outside the transaction (in one
// statement), and their workspaces and owners fenced too; under the locks they are read again: a
// project that moved or vanished fails with ErrAccountDeletionScopeChanged, a soft-deleted one with
// ErrProjectDeleted. A project missing before the transaction is orm::ErrRecordNotFound.
Status WithAccountDeletionScopesWrite(const Database& db, const Context& ctx,
                                      std::span<const AccountDeletionWriteScope> scopes,
                                      const AccountDeletionWriteFunc& write);
// The write of an agent run: guard on, it needs a user and a project ("account deletion run scope
// unavailable" otherwise, without calling write).
Status WithAccountDeletionRunWrite(const Database& db, const Context& ctx, int64_t userID,
                                   std::string_view projectID,
                                   const AccountDeletionWriteFunc& write);

// ---- read-only checks: Ok when admitted, ErrAccountDeleting when fenced, or a failure

// Reads the fence table.
Status CheckAccountDeletion(const Database& db, const Context& ctx, int64_t userID,
                            std::string_view globalUID, std::string_view externalID,
                            std::string_view workspaceID);
// Asks the fence cache when one is set (a cache failure is logged and admits), else the table.
Status CheckAccountDeletionFast(const Database& db, const Context& ctx, int64_t userID,
                                std::string_view globalUID, std::string_view externalID,
                                std::string_view workspaceID);
// The user and the project's owner and workspaces; "account deletion project scope unavailable"
// for a project that does not exist when the user is not fenced.
Status CheckProjectAccountDeletion(const Database& db, const Context& ctx, int64_t userID,
                                   std::string_view projectID);
Status CheckLoadedProjectAccountDeletion(const Database& db, const Context& ctx, int64_t userID,
                                         const ProjectPO& project);

// ---- fences

// sweep idlist: exempt InstallAccountDeletionFences, the subject ids are not matched against stored
// rows: each distinct one becomes a fence row of its own, under its own exclusive lock
// Installs a fence per key of the subjects (multi-row inserts of a thousand rows each that keep
// existing rows) under exclusive locks of those keys, in one transaction.
Status InstallAccountDeletionFences(const Database& db, const Context& ctx,
                                    std::string_view operationID, std::span<const int64_t> userIDs,
                                    std::span<const std::string> globalUIDs,
                                    std::span<const std::string> externalIDs,
                                    std::span<const std::string> workspaceIDs);
// Adds the inventory's fence keys to the fence cache; nothing without a cache.
Status PublishAccountDeletionFences(const Database& db, const Context& ctx,
                                    const AccountDeletionInventory& inventory);
// Adds every installed fence key to the cache, 1000 keys a page in key order; the count added.
// (0, Ok) without a cache or with the guard off; on failure the count so far with the error.
struct FenceCacheSync {
  int64_t Added = 0;
  Error Err;
};
FenceCacheSync SyncAccountDeletionFenceCache(const Database& db, const Context& ctx);

}  // namespace zelnor::database
