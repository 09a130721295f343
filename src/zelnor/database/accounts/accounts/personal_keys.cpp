#include "zelnor/database/accounts/accounts/personal_keys.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/accounts/accounts/caller_text.h"
#include "zelnor/database/accounts/accounts/optional_row.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

constexpr int64_t kPersonalKeyOwnersRead = 2;
constexpr std::string_view kSourceOstrande = "ostrande";

orm::Query<UserPO> personalKeyOwners(const orm::Session& s, std::string_view globalUID) {
  return s.Model<UserPO>()
      .Where("global_uid = ?", globalUID)
      .Order("id ASC")
      .Limit(kPersonalKeyOwnersRead);
}

// How often the owner lock starts again when an account gains the global uid between its unlocked
// read and its FOR UPDATE read.
constexpr int kPersonalKeyOwnerAttempts = 8;

// The owner lock's attempt found an owner whose user key it does not hold: it rolls back and
// starts again with the larger key set.
const Error errPersonalKeyOwnersGrew = Error::New("personal key owners changed");

// The shared fence keys of the person's key writes, ascending: the global uid's, each owner's user
// key and the written key's workspace (blank: none).
std::vector<std::string> personalKeyOwnerFenceKeys(std::string_view globalUID,
                                                   std::string_view workspaceID,
                                                   const std::vector<UserPO>& owners) {
  std::vector<std::string> keys = DeletionFenceKeys(0, globalUID, "", workspaceID);
  for (const UserPO& owner : owners) {
    std::vector<std::string> k = DeletionFenceKeys(owner.ID, owner.GlobalUID, "", "");
    keys.insert(keys.end(), k.begin(), k.end());
  }
  return UniqueDeletionKeys(std::move(keys));
}

// One attempt. With the guards on, every key in `fenced` (ascending) plus those of the owners read
// without a lock are taken shared, in one ascending batch, before the users rows; an owner of the
// FOR UPDATE read whose key is not held fails with errPersonalKeyOwnersGrew, its key added to
// `fenced`, so that nothing is ever locked after the rows.
// The users rows of the lock: those of the global uid, or (blank global uid) the row of userID.
orm::Query<UserPO> personalKeyLockRows(const orm::Session& s, std::string_view globalUID,
                                       int64_t userID) {
  if (BlankID(globalUID)) return s.Model<UserPO>().Where("id = ?", userID).Limit(1);
  return personalKeyOwners(s, globalUID);
}

Status personalKeyOwnerAttempt(const Database& db, const Context& ctx, std::string_view globalUID,
                               int64_t userID, std::string_view workspaceID,
                               std::vector<std::string>& fenced, const PersonalKeyOwnerFunc& fn) {
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    if (tx.Dialect() == orm::kSqlite) {
      Result<int64_t> locked =
          BlankID(globalUID)
              ? tx.Exec(ctx, "UPDATE users SET id = id WHERE id = ?", userID)
              : tx.Exec(ctx, "UPDATE users SET id = id WHERE global_uid = ?", globalUID);
      if (!locked) return Fail(locked.error());
    }
    if (db.AccountDeletionGuardsEnabled()) {
      ZELNOR_ASSIGN_OR_RETURN(std::vector<UserPO> seen,
                              personalKeyLockRows(tx, globalUID, userID).All(ctx));
      std::vector<std::string> keys = personalKeyOwnerFenceKeys(globalUID, workspaceID, seen);
      keys.insert(keys.end(), fenced.begin(), fenced.end());
      fenced = UniqueDeletionKeys(std::move(keys));
      if (Status st = LockDeletionKeys(ctx, tx, fenced, true); !st) return Fail(st.error());
    }
    ZELNOR_ASSIGN_OR_RETURN(std::vector<UserPO> owners,
                            personalKeyLockRows(tx, globalUID, userID).ForUpdate().All(ctx));
    if (db.AccountDeletionGuardsEnabled()) {
      bool grew = false;
      for (std::string& key : personalKeyOwnerFenceKeys(globalUID, workspaceID, owners)) {
        if (!std::binary_search(fenced.begin(), fenced.end(), key)) {
          fenced.push_back(std::move(key));
          grew = true;
        }
      }
      if (grew) {
        fenced = UniqueDeletionKeys(std::move(fenced));
        return Fail(errPersonalKeyOwnersGrew);
      }
    }
    return fn(db.WithTx(tx), owners);
  });
}

Status withPersonalKeyLock(const Database& db, const Context& ctx, std::string_view globalUID,
                           int64_t userID, std::string_view workspaceID,
                           const PersonalKeyOwnerFunc& fn) {
  std::vector<std::string> fenced;
  for (int attempt = 0; attempt < kPersonalKeyOwnerAttempts; ++attempt) {
    Status st = personalKeyOwnerAttempt(db, ctx, globalUID, userID, workspaceID, fenced, fn);
    if (st || !st.error().Is(errPersonalKeyOwnersGrew)) return st;
  }
  return Error::New("personal key owners keep changing");
}

}  // namespace

Status WithPersonalKeyOwnerLock(const Database& db, const Context& ctx, std::string_view globalUID,
                                const PersonalKeyOwnerFunc& fn) {
  return WithPersonalKeyOwnerLock(db, ctx, globalUID, "", fn);
}

Status WithPersonalKeyOwnerLock(const Database& db, const Context& ctx, std::string_view globalUID,
                                std::string_view workspaceID, const PersonalKeyOwnerFunc& fn) {
  // Accounts without a global uid store it empty: a blank one would lock strangers' rows.
  if (BlankID(globalUID)) return CheckCallerID("global uid", globalUID);
  return withPersonalKeyLock(db, ctx, globalUID, 0, workspaceID, fn);
}

Status WithPersonalKeyUserLock(const Database& db, const Context& ctx, int64_t userID,
                               std::string_view workspaceID, const PersonalKeyOwnerFunc& fn) {
  if (userID <= 0) return Error::New("user id required");
  return withPersonalKeyLock(db, ctx, "", userID, workspaceID, fn);
}

Result<std::vector<UserPO>> PersonalKeyUsers(const Database& db, const Context& ctx,
                                             std::string_view globalUID) {
  if (BlankID(globalUID)) return std::vector<UserPO>();
  return personalKeyOwners(db.DB, globalUID).All(ctx);
}

namespace {

// One row with `condition` (one placeholder) and no ordering; nullopt when none, and for a blank
// value without a statement.
Result<std::optional<PersonalAPIKeyPO>> personalKeyFind(const Database& db, const Context& ctx,
                                                        std::string condition,
                                                        std::string_view value) {
  // A blank request id, digest or key id names no key (a row stored with an empty column must not
  // answer for it).
  if (BlankID(value)) return std::optional<PersonalAPIKeyPO>();
  return internal::optionalRow(db.DB.Model<PersonalAPIKeyPO>().Where(std::move(condition), value),
                               ctx, RowPick::kTake);
}

}  // namespace

Result<std::optional<PersonalAPIKeyPO>> PersonalKeyByRequest(const Database& db, const Context& ctx,
                                                             std::string_view requestID) {
  return personalKeyFind(db, ctx, "request_id = ?", requestID);
}

Result<std::optional<PersonalAPIKeyPO>> PersonalKeyByHash(const Database& db, const Context& ctx,
                                                          std::string_view secretHash) {
  return personalKeyFind(db, ctx, "secret_hash = ?", secretHash);
}

Result<std::optional<PersonalAPIKeyPO>> PersonalKeyByID(const Database& db, const Context& ctx,
                                                        std::string_view keyID) {
  return personalKeyFind(db, ctx, "key_id = ?", keyID);
}

Result<int64_t> CountActivePersonalKeys(const Database& db, const Context& ctx, int64_t userID,
                                        Time now) {
  return db.DB.Model<PersonalAPIKeyPO>()
      .Where("user_id = ? AND revoked_at IS NULL AND (expires_at IS NULL OR expires_at > ?)",
             userID, now)
      .Count(ctx);
}

Result<bool> InsertPersonalKey(const Database& db, const Context& ctx,
                               const PersonalAPIKeyPO& key) {
  if (Status st = internal::checkAccountTexts({{"personal key id", key.KeyID},
                                               {"personal key global uid", key.GlobalUID},
                                               {"personal key workspace", key.WorkspaceID},
                                               {"personal key source service", key.SourceService},
                                               {"personal key name", key.Name},
                                               {"personal key digest", key.SecretHash},
                                               {"personal key request id", key.RequestID}});
      !st) {
    return Fail(st.error());
  }
  PersonalAPIKeyPO row = key;
  bool inserted = false;
  Status st = WithAccountDeletionWrite(
      db, ctx, key.UserID, key.GlobalUID, "", key.WorkspaceID, [&](const Database& tx) -> Status {
        Result<int64_t> n = tx.DB.Model<PersonalAPIKeyPO>()
                                .OnConflict(orm::OnConflict::DoNothing({"request_id"}))
                                .Create(ctx, &row);
        if (!n) return Fail(n.error());
        inserted = *n == 1;
        return Ok();
      });
  if (!st) return Fail(st.error());
  return inserted;
}

Result<std::vector<PersonalAPIKeyPO>> ListPersonalKeys(const Database& db, const Context& ctx,
                                                       int64_t userID,
                                                       std::string_view sourceService,
                                                       int64_t limit, int64_t offset) {
  orm::Query<PersonalAPIKeyPO> q = db.DB.Model<PersonalAPIKeyPO>().Where("user_id = ?", userID);
  if (sourceService == kSourceOstrande) {
    const std::vector<std::string> services = {"", std::string(kSourceOstrande)};
    q.Where("?", IDIn(db.DB, "source_service", services));
  } else if (!sourceService.empty()) {
    q.Where("source_service = ?", sourceService);
  }
  q.Order("created_at DESC, key_id DESC")
      .Limit(limit < 0 ? -1 : limit)
      .Offset(offset > 0 ? offset : 0);
  ZELNOR_ASSIGN_OR_RETURN(std::vector<PersonalAPIKeyPO> keys, q.All(ctx));
  return keys;
}

Status RevokePersonalKey(const Database& db, const Context& ctx, std::string_view keyID,
                         int64_t userID, std::string_view globalUID, Time now) {
  if (BlankID(keyID)) return Ok();  // names no key: as an unknown one
  Result<int64_t> n =
      db.DB.Model<PersonalAPIKeyPO>()
          .Where("key_id = ? AND user_id = ? AND global_uid = ? AND revoked_at IS NULL", keyID,
                 userID, globalUID)
          .Updates(ctx, {{"revoked_at", now}});
  if (!n) return Fail(n.error());
  return Ok();
}

}  // namespace zelnor::database
