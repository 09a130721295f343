// The store of personal API keys (personal_api_keys).
//
// A key is never stored, only its digest (secret_hash, the lower-case hex SHA-256 the caller
// computes). Rows are never deleted here: revocation sets revoked_at once. A key is active at `now`
// while revoked_at is NULL and expires_at is NULL or later than `now`.
//
// Changes of one person's keys are serialised by WithPersonalKeyOwnerLock, which locks the person's
// users rows (at most two, ascending id, FOR UPDATE, closed accounts included) before its callback
// runs; a callback that counts the active keys and then inserts one meets no concurrent change made
// under the same lock.
//
// Lock order, the same as account deletion's (fence keys ascending, then rows): with the guards
// on, first one ascending batch of shared account-deletion fence locks covering every key the
// callback's writes take (the global uid's key, each owner's user key, the owners read once
// without a lock to name them, and the key's workspace key when the lock is given one), then the
// users rows, FOR UPDATE. An account that gains the global uid between the two reads would need
// its user key after the rows: the attempt rolls back instead and starts again with the larger key
// set, so nothing is ever locked after the rows. InsertPersonalKey inside the lock then takes only
// keys the lock already holds (taking a held shared lock again never waits), provided the lock was
// given the key's workspace; a callback that writes no key uses the form without a workspace. A
// deletion that holds its exclusive fence locks makes the writer wait before it touches a row, and
// its insert then fails with ErrAccountDeleting; a writer that holds its locks makes the deletion
// wait until it commits.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/accounts/accounts/records.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

// The callback of the owner lock: the handle bound to the lock's transaction and the person's
// users rows (none, one, or two: two means the global uid is shared by more than one account).
using PersonalKeyOwnerFunc =
    std::function<Status(const Database& tx, const std::vector<UserPO>& owners)>;

// One transaction: on SQLite first "UPDATE users SET id = id WHERE global_uid = ?" (the database's
// write lock, SQLite having no row locks); with the guards on, the shared fence locks (above); then
// the users rows of the global uid, ascending id, at most 2, FOR UPDATE; then fn. fn's error rolls
// back and is returned; Ok commits. A blank global uid is refused (CheckCallerID) before any
// statement: accounts without one store it empty. workspaceID names the workspace of the key the
// callback inserts (blank: none); the form without it is for callbacks that insert no key. After
// eight attempts that each found a new owner, "personal key owners keep changing".
Status WithPersonalKeyOwnerLock(const Database& db, const Context& ctx, std::string_view globalUID,
                                const PersonalKeyOwnerFunc& fn);
Status WithPersonalKeyOwnerLock(const Database& db, const Context& ctx, std::string_view globalUID,
                                std::string_view workspaceID, const PersonalKeyOwnerFunc& fn);
// The same lock for an account without a global uid: its own users row (none when the id names no
// row), FOR UPDATE, after the shared fence keys of the user, of the global uid the row may hold
// and of workspaceID. It serialises with the owner lock of a global uid that the row carries,
// since both lock the row. "user id required" for an id of 0 or below, before any statement.
Status WithPersonalKeyUserLock(const Database& db, const Context& ctx, int64_t userID,
                               std::string_view workspaceID, const PersonalKeyOwnerFunc& fn);
// The users rows of the global uid, ascending id, at most 2, without a lock; none for a blank uid,
// without a statement.
Result<std::vector<UserPO>> PersonalKeyUsers(const Database& db, const Context& ctx,
                                             std::string_view globalUID);

// The key with the request id, digest or key id, in no ordering; nullopt when none, and for a
// blank value without a statement.
Result<std::optional<PersonalAPIKeyPO>> PersonalKeyByRequest(const Database& db, const Context& ctx,
                                                             std::string_view requestID);
Result<std::optional<PersonalAPIKeyPO>> PersonalKeyByHash(const Database& db, const Context& ctx,
                                                          std::string_view secretHash);
Result<std::optional<PersonalAPIKeyPO>> PersonalKeyByID(const Database& db, const Context& ctx,
                                                        std::string_view keyID);

// The user's keys active at `now` (expires_at equal to `now` is not active).
Result<int64_t> CountActivePersonalKeys(const Database& db, const Context& ctx, int64_t userID,
                                        Time now);
// Guarded by the key's user id, global uid and workspace. Inserts the record, doing nothing when
// its request id is stored (the first values stay): true when this call inserted. A clash on
// key_id or secret_hash is the database's unique violation.
Result<bool> InsertPersonalKey(const Database& db, const Context& ctx, const PersonalAPIKeyPO& key);
// The user's keys, revoked and expired ones included, newest first ("created_at DESC, key_id
// DESC"). sourceService "ostrande" lists '' and "ostrande", another non-empty value that one, ""
// every source. LIMIT when limit >= 0, OFFSET when offset > 0. No row is an empty list.
Result<std::vector<PersonalAPIKeyPO>> ListPersonalKeys(const Database& db, const Context& ctx,
                                                       int64_t userID,
                                                       std::string_view sourceService,
                                                       int64_t limit, int64_t offset);
// revoked_at := now on the key of that id, user and global uid while it is unrevoked: the first
// revocation stays; no matching key is no error (a blank key id sends nothing). Not guarded.
Status RevokePersonalKey(const Database& db, const Context& ctx, std::string_view keyID,
                         int64_t userID, std::string_view globalUID, Time now);

}  // namespace zelnor::database
