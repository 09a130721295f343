#include "zelnor/database/accounts/accounts/personal_keys.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/caller_id.h"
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

// The shared fence keys of the person's key writes, ascending: the global uid's and each owner's
// user key (a key insert's guard takes these and the key's workspace).
std::vector<std::string> personalKeyOwnerFenceKeys(std::string_view globalUID,
                                                   const std::vector<UserPO>& owners) {
  std::vector<std::string> keys = deletionFenceKeys(0, globalUID, "", "");
  for (const UserPO& owner : owners) {
    std::vector<std::string> k = deletionFenceKeys(owner.ID, "", "", "");
    keys.insert(keys.end(), k.begin(), k.end());
  }
  return uniqueDeletionKeys(std::move(keys));
}

}  // namespace

Status WithPersonalKeyOwnerLock(const Database& db, const Context& ctx, std::string_view globalUID,
                                const PersonalKeyOwnerFunc& fn) {
  // Accounts without a global uid store it empty: a blank one would lock strangers' rows.
  if (BlankID(globalUID)) return CheckCallerID("global uid", globalUID);
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    if (tx.Dialect() == orm::kSqlite) {
      Result<int64_t> locked =
          tx.Exec(ctx, "UPDATE users SET id = id WHERE global_uid = ?", globalUID);
      if (!locked) return Fail(locked.error());
    }
    // With the guards on, the shared fence keys of the person come before the users rows: the
    // order of account deletion (exclusive keys, then the rows), so the two never deadlock.
    std::vector<std::string> fenced;
    if (db.AccountDeletionGuardsEnabled()) {
      std::vector<UserPO> seen;
      if (Status st = personalKeyOwners(tx, globalUID).Find(ctx, &seen); !st) {
        return Fail(st.error());
      }
      fenced = personalKeyOwnerFenceKeys(globalUID, seen);
      if (Status st = lockDeletionKeys(ctx, tx, fenced, true); !st) return Fail(st.error());
    }
    std::vector<UserPO> owners;
    if (Status st = personalKeyOwners(tx, globalUID).ForUpdate().Find(ctx, &owners); !st) {
      return Fail(st.error());
    }
    if (db.AccountDeletionGuardsEnabled()) {
      // An account given this global uid between the two reads gets its user key here, after the
      // rows: the one case out of order (PostgreSQL's deadlock detection ends one side there).
      std::vector<std::string> more;
      for (const std::string& key : personalKeyOwnerFenceKeys(globalUID, owners)) {
        if (!std::binary_search(fenced.begin(), fenced.end(), key)) more.push_back(key);
      }
      if (Status st = lockDeletionKeys(ctx, tx, more, true); !st) return Fail(st.error());
    }
    return fn(db.WithTx(tx), owners);
  });
}

Result<std::vector<UserPO>> PersonalKeyUsers(const Database& db, const Context& ctx,
                                             std::string_view globalUID) {
  std::vector<UserPO> owners;
  if (BlankID(globalUID)) return owners;
  if (Status st = personalKeyOwners(db.DB, globalUID).Find(ctx, &owners); !st) {
    return Fail(st.error());
  }
  return owners;
}

Result<std::optional<PersonalAPIKeyPO>> personalKeyFind(const Database& db, const Context& ctx,
                                                        std::string condition,
                                                        std::string_view value) {
  // A blank request id, digest or key id names no key (a row stored with an empty column must not
  // answer for it).
  if (BlankID(value)) return std::optional<PersonalAPIKeyPO>();
  PersonalAPIKeyPO row;
  Status st = db.DB.Model<PersonalAPIKeyPO>().Where(std::move(condition), value).Take(ctx, &row);
  if (!st) {
    if (st.error().Is(orm::ErrRecordNotFound)) return std::optional<PersonalAPIKeyPO>();
    return Fail(st.error());
  }
  return std::optional<PersonalAPIKeyPO>(std::move(row));
}

Result<std::optional<PersonalAPIKeyPO>> PersonalKeyByRequest(const Database& db,
                                                             const Context& ctx,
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
    q.Where("source_service IN ?", std::vector<std::string>{"", std::string(kSourceOstrande)});
  } else if (!sourceService.empty()) {
    q.Where("source_service = ?", sourceService);
  }
  q.Order("created_at DESC, key_id DESC").Limit(limit < 0 ? -1 : limit).Offset(offset > 0 ? offset : 0);
  std::vector<PersonalAPIKeyPO> keys;
  if (Status st = q.Find(ctx, &keys); !st) return Fail(st.error());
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
