/*
 * Closes an account by fencing its identity, revoking its personal keys and stamping its users
 * rows, with a marker row as proof that the operation was applied. Applying and recovering share
 * one transaction body, which takes its time either from an existing marker or from the clock and
 * checks the final state in both cases. That single time ties everything together: the marker, the
 * revocations and delete_at carry it, and a delete_at with another time is refused. The backfill
 * reuses the same marker and the same find, fill and recheck steps to stamp users that lack
 * delete_at.
 */
#include "zelnor/database/accounts/accountdeletionsteps/closure.h"

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/accounts/accountdeletionsteps/closure_internal.h"
#include "zelnor/database/accounts/accountdeletionsteps/scope_version.h"
#include "zelnor/database/accounts/accountdeletionsteps/soft_delete.h"
#include "zelnor/database/accounts/accountdeletionsteps/soft_delete_internal.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/orm/value.h"

namespace zelnor::database {

namespace {

// now on the session's clock, in UTC, in whole microseconds.
Time closureAppliedNow(const orm::Session& s) {
  // The marker and delete_at are both written from this value and later compared by their
  // microsecond counts, so nothing finer may matter.
  return Time::FromUnixMicro(s.Now().UnixMicro()).UTC();
}

bool closureSameUser(const AccountDeletionUser& a, const AccountDeletionUser& b) {
  return a.ID == b.ID && a.GlobalUID == b.GlobalUID && a.ExternalID == b.ExternalID &&
         a.CreatedAt.Equal(b.CreatedAt);
}

std::vector<int64_t> closureUserIDs(const AccountDeletionInventory& inventory) {
  std::vector<int64_t> ids;
  for (const AccountDeletionUser& u : inventory.Users) ids.push_back(u.ID);
  return ids;
}

// The users-only inventory of a closure: no workspace, handoff, rows or unchecked list (all null).
AccountDeletionInventory closureInventory(const AccountDeletionIdentity& identity,
                                          std::vector<AccountDeletionUser> users) {
  // The lists are reset to null rather than left to the record's defaults; validateAccountClosure
  // accepts null and empty alike.
  AccountDeletionInventory inventory;
  inventory.ProfileVersion = std::string(kAccountClosureProfileVersion);
  inventory.Identity = identity;
  inventory.Users = std::move(users);
  inventory.Workspaces.reset();
  inventory.ThreadHandoffs.reset();
  inventory.Rows.reset();
  inventory.Unchecked.reset();
  return inventory;
}

}  // namespace

// ErrAccountDeletionIdentityConflict for a blank operation id or no user;
// ErrAccountDeletionScopeChanged for another profile or any workspace, thread handoff, rows key
// or unchecked code. Pure.
Status validateAccountClosure(std::string_view operationID,
                              const AccountDeletionInventory& inventory);
// The body of ApplyAccountClosure and RecoverAccountClosure: softDelete may be null.
Status applyAccountClosure(const Database& db, const Context& ctx, std::string_view operationID,
                           const AccountDeletionInventory& closure,
                           const AccountDeletionInventory* softDelete);

// Reads the identity's users in ascending id order and accepts them only as a whole: one row that
// does not fit, or one expected id without a row, fails the call. No rows at all is a valid answer
// when the identity names no product user ids.
Result<std::vector<AccountDeletionUser>> accountDeletionUsers(
    const Database& db, const Context& ctx, const AccountDeletionIdentity& identity, bool lock) {
  if (TrimSpace(identity.GlobalUID).empty()) return Fail(ErrAccountDeletionIdentityConflict);
  std::vector<std::string> globals{identity.GlobalUID};
  globals.insert(globals.end(), identity.AliasGlobalUIDs.begin(), identity.AliasGlobalUIDs.end());

  orm::Query<void> q = db.DB.Table("users").Select("id, global_uid, external_id, created_at");
  // Matching by id as well brings in a named user whose global_uid is not among the identity's.
  // The check below then reports it as a conflict, where a search by global_uid alone would just
  // not find it.
  if (identity.ProductUserIDs.empty()) {
    q.Where("?", IDIn(db.DB, "global_uid", globals));
  } else {
    q.Where("? OR ?", IDIn(db.DB, "global_uid", globals),
            IDIn(db.DB, "id", identity.ProductUserIDs));
  }
  if (lock) q.ForUpdate();
  q.Order("id");
  std::vector<std::tuple<int64_t, std::optional<std::string>, std::optional<std::string>,
                         std::optional<Time>>>
      rows;
  if (Status st = q.Scan(ctx, &rows); !st) return Fail(st.error());

  std::vector<AccountDeletionUser> users;
  users.reserve(rows.size());
  for (auto& [id, global, external, created] : rows) {
    AccountDeletionUser u{id, global.value_or(""), external.value_or(""), created.value_or(Time())};
    // NULL columns became empty values above, so a missing creation time is refused here. The
    // external id is compared only if the identity has one.
    if (std::find(globals.begin(), globals.end(), u.GlobalUID) == globals.end() ||
        u.CreatedAt.IsZero() ||
        (!identity.ExternalID.empty() && u.ExternalID != identity.ExternalID)) {
      return Fail(ErrAccountDeletionIdentityConflict);
    }
    users.push_back(std::move(u));
  }
  for (int64_t id : identity.ProductUserIDs) {
    if (std::none_of(users.begin(), users.end(),
                     [&](const AccountDeletionUser& u) { return u.ID == id; })) {
      return Fail(ErrAccountDeletionIdentityConflict);
    }
  }
  return users;
}

Result<AccountDeletionInventory> InventoryAccountClosure(const Database& db, const Context& ctx,
                                                         const AccountDeletionIdentity& identity) {
  Result<std::vector<AccountDeletionUser>> users = accountDeletionUsers(db, ctx, identity, false);
  if (!users) return Fail(users.error());
  AccountDeletionInventory inventory = closureInventory(identity, std::move(*users));
  // An identity without local users is recorded as an unchecked code instead of an error, so the
  // inventory can still be returned; it cannot be applied, because validation requires at least
  // one user.
  if (inventory.Users.empty()) {
    inventory.Unchecked = std::vector<std::string>{std::string(kAccountDeletionLocalBindingAbsent)};
  }
  return inventory;
}

Status validateAccountClosure(std::string_view operationID,
                              const AccountDeletionInventory& inventory) {
  if (TrimSpace(operationID).empty() || inventory.Users.empty()) {
    return Fail(ErrAccountDeletionIdentityConflict);
  }
  if (inventory.ProfileVersion != kAccountClosureProfileVersion ||
      !DeletionListOrEmpty(inventory.Workspaces).empty() ||
      !DeletionListOrEmpty(inventory.ThreadHandoffs).empty() ||
      !DeletionListOrEmpty(inventory.Rows).empty() ||
      !DeletionListOrEmpty(inventory.Unchecked).empty()) {
    return Fail(ErrAccountDeletionScopeChanged);
  }
  return Ok();
}

Status ApplyAccountClosure(const Database& db, const Context& ctx, std::string_view operationID,
                           const AccountDeletionInventory& inventory) {
  return applyAccountClosure(db, ctx, operationID, inventory, nullptr);
}

// Drops everything but identity and users from the soft-delete inventory, so that its workspaces
// and rows do not fail the closure's validation. The full inventory goes along separately, because
// the earlier receipt is looked up with it.
Status RecoverAccountClosure(const Database& db, const Context& ctx, std::string_view operationID,
                             const AccountDeletionInventory& softDelete) {
  if (softDelete.ProfileVersion != kAccountDeletionProfileVersion) {
    return Fail(ErrAccountDeletionScopeChanged);
  }
  return applyAccountClosure(db, ctx, operationID,
                             closureInventory(softDelete.Identity, softDelete.Users), &softDelete);
}

// Fences come first, then the row locks, then the comparison with the saved users, and only then
// the writes. Each failure inside the callback is returned from it, so the fences, stamps and
// marker stand or fall together.
Status applyAccountClosure(const Database& db, const Context& ctx, std::string_view operationID,
                           const AccountDeletionInventory& closure,
                           const AccountDeletionInventory* softDelete) {
  if (Status st = validateAccountClosure(operationID, closure); !st) return Fail(st.error());
  const std::vector<int64_t> userIDs = closureUserIDs(closure);
  // Primary, alias and per-user global ids are all fenced, and values may repeat. Empty external
  // ids are left out, as they name nobody.
  std::vector<std::string> globals{closure.Identity.GlobalUID};
  globals.insert(globals.end(), closure.Identity.AliasGlobalUIDs.begin(),
                 closure.Identity.AliasGlobalUIDs.end());
  std::vector<std::string> externals;
  for (const AccountDeletionUser& u : closure.Users) {
    globals.push_back(u.GlobalUID);
    if (!u.ExternalID.empty()) externals.push_back(u.ExternalID);
  }

  Status st = db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    const Database bound = db.WithTx(tx);
    if (Status s =
            InstallAccountDeletionFences(bound, ctx, operationID, userIDs, globals, externals, {});
        !s) {
      return Fail(s.error());
    }
    if (Status s = requireAccountDeletionOperationFences(bound, ctx, operationID, closure); !s) {
      return Fail(s.error());
    }
    Result<std::vector<AccountDeletionUser>> locked =
        accountDeletionUsers(bound, ctx, closure.Identity, true);
    if (!locked) return Fail(locked.error());
    // Both length and order count. The locked rows come in ascending id order, so the saved users
    // must be in that order too; a user added, removed or recreated since the inventory was saved
    // makes the scope differ.
    if (!std::equal(locked->begin(), locked->end(), closure.Users.begin(), closure.Users.end(),
                    closureSameUser)) {
      return Fail(ErrAccountDeletionScopeChanged);
    }

    Time applied;
    // Only ErrAccountDeletionNotApplied leads on to the writes. Any other error, such as a receipt
    // of another operation, ends the closure.
    Result<AccountDeletionFencePO> receipt =
        accountDeletionAppliedReceipt(bound, ctx, operationID, closure);
    if (receipt) {
      applied = receipt->CreatedAt;  // a replay: nothing is written
    } else if (!receipt.error().Is(ErrAccountDeletionNotApplied)) {
      return Fail(receipt.error());
    } else {
      applied = closureAppliedNow(tx);
      // A soft delete applied under this operation may have stamped the users already, and its
      // time must be kept. If it stamped 10:00 and the closure used its own 12:00, the delete_at
      // check below would find a different time and fail with ErrAccountDeletionScopeChanged.
      if (softDelete != nullptr) {
        Result<AccountDeletionFencePO> earlier =
            accountDeletionAppliedReceipt(bound, ctx, operationID, *softDelete);
        if (earlier) {
          applied = earlier->CreatedAt;
        } else if (!earlier.error().Is(ErrAccountDeletionNotApplied)) {
          return Fail(earlier.error());
        }
      }
      // Keys that were already revoked keep their first revocation time.
      Result<int64_t> revoked =
          tx.Exec(ctx, "UPDATE personal_api_keys SET revoked_at = ? WHERE ? AND revoked_at IS NULL",
                  applied, IDIn(tx, "user_id", userIDs));
      if (!revoked) return Fail(revoked.error());
      // Users already stamped with exactly the applied time are skipped, and one stamped with
      // another time stops the closure before the marker is written.
      Result<std::vector<AccountDeletionUser>> missing =
          accountDeletionUsersMissingDeleteAt(bound, ctx, closure, applied);
      if (!missing) return Fail(missing.error());
      if (Status s = fillAccountDeletionUserDeleteAt(bound, ctx, *missing, applied); !s) {
        return Fail(s.error());
      }
      // The marker carries the same time as the stamps. A replay reads it back as its applied
      // time, so the two must not drift apart.
      Result<std::string> key = accountDeletionAppliedKey(operationID, closure);
      if (!key) return Fail(key.error());
      AccountDeletionFencePO marker{*key, std::string(operationID), "", applied};
      if (Status s = tx.Create(ctx, &marker); !s) return Fail(s.error());
    }

    // These checks also run on a replay, which wrote nothing. A delete_at cleared since, or a
    // personal key that is active again, makes the repeated call fail instead of reporting
    // success.
    Result<std::vector<AccountDeletionUser>> left =
        accountDeletionUsersMissingDeleteAt(bound, ctx, closure, applied);
    if (!left) return Fail(left.error());
    if (!left->empty()) return Fail(ErrAccountDeletionScopeChanged);
    Result<int64_t> active = tx.Table("personal_api_keys")
                                 .Where("? AND revoked_at IS NULL", IDIn(tx, "user_id", userIDs))
                                 .Count(ctx);
    if (!active) return Fail(active.error());
    if (*active != 0) return Fail(ErrAccountDeletionScopeChanged);
    return Ok();
  });
  if (!st) return Fail(st.error());
  // Runs on the outer handle, after the commit. If publishing fails, calling again with the same
  // operation and inventory takes the replay path and publishes once more.
  return PublishAccountDeletionFences(db, ctx, closure);
}

// Looks up the marker by the key derived from operation and inventory, then requires that it names
// this operation, has a time, and that the operation's fences hold. Absence has its own error, so
// callers can tell "not yet applied" from a damaged or foreign receipt.
Result<AccountDeletionFencePO> accountDeletionAppliedReceipt(
    const Database& db, const Context& ctx, std::string_view operationID,
    const AccountDeletionInventory& inventory, AccountDeletionFencePO* found) {
  Result<std::string> key = accountDeletionAppliedKey(operationID, inventory);
  if (!key) return Fail(key.error());
  ZELNOR_ASSIGN_OR_RETURN(
      std::vector<AccountDeletionFencePO> rows,
      db.DB.Model<AccountDeletionFencePO>().Where("key = ?", *key).Limit(1).All(ctx));
  if (rows.empty()) return Fail(ErrAccountDeletionNotApplied);
  // Handed out before the checks, so a caller that passes found sees the stored row even when the
  // receipt is then refused.
  if (found != nullptr) *found = rows.front();
  if (rows.front().OperationID != operationID || rows.front().CreatedAt.IsZero()) {
    return Fail(ErrAccountDeletionIdentityConflict);
  }
  if (Status fenced = requireAccountDeletionOperationFences(db, ctx, operationID, inventory);
      !fenced) {
    return Fail(fenced.error());
  }
  return std::move(rows.front());
}

// Sorts each user into one of three cases with one query per user: delete_at is NULL and the user
// is returned as missing, it equals the applied time and the user is passed over, or it differs
// and the call fails. An empty result therefore means that all users carry this time.
Result<std::vector<AccountDeletionUser>> accountDeletionUsersMissingDeleteAt(
    const Database& db, const Context& ctx, const AccountDeletionInventory& inventory,
    const Time& applied) {
  std::vector<AccountDeletionUser> missing;
  for (const AccountDeletionUser& u : inventory.Users) {
    Result<orm::ResultSet> rs =
        db.DB.Table("users")
            .Select("delete_at")
            .Where("id = ? AND global_uid = ? AND external_id = ? AND created_at = ?", u.ID,
                   u.GlobalUID, u.ExternalID, u.CreatedAt)
            .Order("id")
            .Limit(1)
            .Rows(ctx);
    if (!rs) return Fail(rs.error());
    // The lookup uses id, global_uid, external_id and created_at together, so an id that now
    // belongs to a different user finds no row and is a conflict.
    if (rs->empty()) return Fail(ErrAccountDeletionIdentityConflict);
    const orm::Value& deleteAt = rs->At(0, 0);
    if (deleteAt.kind() == orm::Value::Kind::kNull) {
      missing.push_back(u);
      continue;
    }
    // SQLite gives the time back as the text it stores.
    Result<int64_t> micros = deleteAt.kind() == orm::Value::Kind::kText
                                 ? orm::ParseTimestamp(deleteAt.text())
                                 : Result<int64_t>(deleteAt.time_micros());
    // Compared as whole microseconds: a stamp one microsecond off belongs to another event and is
    // never treated as this operation's.
    if ((deleteAt.kind() != orm::Value::Kind::kTime &&
         deleteAt.kind() != orm::Value::Kind::kText) ||
        !micros || *micros != applied.UnixMicro()) {
      return Fail(ErrAccountDeletionScopeChanged);
    }
  }
  return missing;
}

// Expects the list from accountDeletionUsersMissingDeleteAt, with the same applied time. The
// update repeats the full identity and the NULL condition, so it cannot overwrite an existing
// stamp.
Status fillAccountDeletionUserDeleteAt(const Database& db, const Context& ctx,
                                       const std::vector<AccountDeletionUser>& users,
                                       const Time& applied) {
  for (const AccountDeletionUser& u : users) {
    Result<int64_t> changed = db.DB.Exec(
        ctx,
        "UPDATE users SET delete_at = ? WHERE id = ? AND global_uid = ? AND external_id = ? AND "
        "created_at = ? AND delete_at IS NULL",
        applied, u.ID, u.GlobalUID, u.ExternalID, u.CreatedAt);
    if (!changed) return Fail(changed.error());
    // Zero rows means that the user changed or was stamped after the list was read. The error ends
    // the caller's transaction, which also undoes the users filled before it.
    if (*changed != 1) return Fail(ErrAccountDeletionScopeChanged);
  }
  return Ok();
}

// Repairs only delete_at: it needs an existing receipt, takes the time from it and writes no
// marker. A second run after a successful one finds nobody missing and returns 0.
Result<int64_t> BackfillAccountDeletionUserDeleteAt(const Database& db, const Context& ctx,
                                                    std::string_view operationID,
                                                    const AccountDeletionInventory& inventory,
                                                    bool dryRun) {
  // The profile picks the validator, since a soft-delete inventory may hold workspaces and rows
  // that a closure must not have.
  Status valid = inventory.ProfileVersion == kAccountClosureProfileVersion
                     ? validateAccountClosure(operationID, inventory)
                     : validateAccountDeletionSoftDelete(operationID, inventory);
  if (!valid) return Fail(valid.error());
  if (!db.AccountDeletionGuardsEnabled()) {
    return Fail(Error::New("account deletion guards are disabled"));
  }
  return db.DB.Transaction<int64_t>(ctx, [&](orm::Session& tx) -> Result<int64_t> {
    const Database bound = db.WithTx(tx);
    // Taken before the receipt is read, so that receipt, missing users and updates are all seen
    // under the same locks; a dry run takes them too.
    if (Status s = LockAccountDeletionSoftDelete(bound, ctx, inventory); !s) return Fail(s.error());
    Result<AccountDeletionFencePO> receipt =
        accountDeletionAppliedReceipt(bound, ctx, operationID, inventory);
    if (!receipt) return Fail(receipt.error());
    Result<std::vector<AccountDeletionUser>> missing =
        accountDeletionUsersMissingDeleteAt(bound, ctx, inventory, receipt->CreatedAt);
    if (!missing) return Fail(missing.error());
    const int64_t count = static_cast<int64_t>(missing->size());
    if (dryRun) return count;
    if (Status s = fillAccountDeletionUserDeleteAt(bound, ctx, *missing, receipt->CreatedAt); !s) {
      return Fail(s.error());
    }
    // Reads the users again to prove that none is left without the stamp. The returned count is
    // the one from before the fill, so it equals the number of users stamped.
    Result<std::vector<AccountDeletionUser>> left =
        accountDeletionUsersMissingDeleteAt(bound, ctx, inventory, receipt->CreatedAt);
    if (!left) return Fail(left.error());
    if (!left->empty()) return Fail(ErrAccountDeletionScopeChanged);
    return count;
  });
}

}  // namespace zelnor::database
