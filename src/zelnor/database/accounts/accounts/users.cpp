/*
 * Reads and writes the rows of the users table through the session inside the Database it is
 * given, and adds the columns some of these calls rely on. Writes that set an external id or a
 * global uid go through WithAccountDeletionWrite and must use the Database it passes to the
 * callback; the narrower setters are single updates without it. Lookups bind the caller's values
 * as parameters and hand failures back as values. MigrateUserExternalIDByEmail chains the others:
 * find by e-mail, UpdateUser, then a lookup by external id if that update fails. The Ensure steps
 * must have run before the columns they add are used.
 */
#include "zelnor/database/accounts/accounts/users.h"

#include <algorithm>
#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/accounts/accounts/caller_text.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

// Columns that account deletion and the risk back office own; UpdateUser never writes them.
const std::vector<std::string>& userColumnsNotUpdated() {
  // Built on the first call and deliberately not freed, so the reference stays valid even for code
  // running while the program's statics are being destroyed.
  static const std::vector<std::string>& columns = *new std::vector<std::string>{
      "delete_at", "zelnor_risk_action_id", "zelnor_risk_released_at"};
  return columns;
}

// The matching row of the lowest id, or nullopt.
Result<std::optional<UserPO>> firstUser(const Database& db, const Context& ctx,
                                        std::string condition, orm::Arg value) {
  // A missing row is an empty optional here, so callers can tell "no such user" from a failed
  // query.
  return db.DB.Model<UserPO>().Where(std::move(condition), value).FirstOrNone(ctx);
}

// One update of the user's row; updated_at is stamped with it.
Status updateUser(const Database& db, const Context& ctx, int64_t userID,
                  const orm::ColumnMap& columns) {
  // The row count is dropped: an update for an unknown id succeeds just like one that changed a
  // row, and the setters built on this cannot tell their caller the difference.
  Result<int64_t> n = db.DB.Model<UserPO>().Where("id = ?", userID).Updates(ctx, columns);
  if (!n) return Fail(n.error());
  return Ok();
}

// A zero time means "verified just now" and is replaced by the session's clock, so that a zero
// timestamp is not stored as the moment of verification.
Time verificationTime(const Database& db, Time verifiedAt) {
  return verifiedAt.IsZero() ? db.DB.Now() : verifiedAt;
}

// Whether users has the column; the set-up steps add what is missing.
Status addUserColumnIfMissing(const Database& db, const Context& ctx, std::string_view column,
                              std::initializer_list<std::string_view> statements) {
  // An existing column skips every statement, not just the ALTER. An index listed beside its
  // column is therefore created only in the run that adds the column, which is why both must
  // commit together.
  Result<bool> has = db.DB.HasColumn(ctx, UserPO::TableName(), column);
  if (!has) return Fail(has.error());
  if (*has) return Ok();
  // Run in the order given, stopping at the first failure: the ALTER has to come before an index
  // on the new column.
  for (std::string_view statement : statements) {
    Result<int64_t> done = db.DB.Exec(ctx, statement);
    if (!done) return Fail(done.error());
  }
  return Ok();
}

}  // namespace

// ---- writes

Result<UserPO> CreateUser(const Database& db, const Context& ctx, std::string_view externalID,
                          std::string_view email, std::string_view name, std::string_view phone) {
  // A refused text ends the call before the deletion guard or the insert is reached.
  if (Status st = internal::checkAccountTexts({{"user external id", externalID},
                                               {"user email", email},
                                               {"user name", name},
                                               {"user phone", phone}});
      !st) {
    return Fail(st.error());
  }
  UserPO user;
  user.ExternalID = std::string(externalID);
  user.Email = std::string(email);
  user.Name = std::string(name);
  user.Phone = std::string(phone);
  // No id or global uid exists yet, so the guard gets 0 and an empty string for them and the
  // external id is what identifies the account. The insert goes through tx, not db, to belong to
  // the guarded write.
  Status st = WithAccountDeletionWrite(
      db, ctx, 0, "", externalID, "",
      [&](const Database& tx) -> Status { return tx.DB.Create(ctx, &user); });
  if (!st) return Fail(st.error());
  return user;
}

// The record must not be null: it is read at once, and the update works on it through the pointer.
Status UpdateUser(const Database& db, const Context& ctx, UserPO* user) {
  // The update below names no condition of its own; the record's ID is what ties it to one row, so
  // 0 has to be stopped here.
  if (user->ID == 0) return Fail(orm::ErrMissingWhereClause);
  if (Status st = internal::checkAccountTexts({{"user external id", user->ExternalID},
                                               {"user email", user->Email},
                                               {"user name", user->Name},
                                               {"user phone", user->Phone},
                                               {"user global uid", user->GlobalUID},
                                               {"user current workspace", user->CurrentWorkspaceID},
                                               {"user invite code", user->InviteCode}});
      !st) {
    return Fail(st.error());
  }
  return WithAccountDeletionWrite(
      db, ctx, user->ID, user->GlobalUID, user->ExternalID, "", [&](const Database& tx) -> Status {
        // Zero values are skipped, so a record with EmailVerified false leaves a stored true as it
        // is, and an empty Name keeps the old name. To write such a value use a setter that names
        // its column, such as UpdateUserAccountCenterIdentity or ClearUserCurrentWorkspaceID.
        Result<int64_t> n =
            tx.DB.Model<UserPO>().UpdatesNonZero(ctx, user, userColumnsNotUpdated());
        if (!n) return Fail(n.error());
        return Ok();
      });
}

Status UpdateUserAccountCenterIdentity(const Database& db, const Context& ctx, int64_t userID,
                                       std::string_view globalUID, bool emailVerified) {
  return WithAccountDeletionWrite(
      db, ctx, userID, globalUID, "", "", [&](const Database& tx) -> Status {
        // The columns are named explicitly, so emailVerified false is really written, unlike a
        // false field given to UpdateUser. Both values go in one statement, so no reader sees the
        // new uid with the old flag.
        return updateUser(
            tx, ctx, userID,
            {{"global_uid", TrimSpace(globalUID)}, {"email_verified", emailVerified}});
      });
}

Status UpdateUserGlobalUID(const Database& db, const Context& ctx, int64_t userID,
                           std::string_view globalUID) {
  return WithAccountDeletionWrite(
      db, ctx, userID, globalUID, "", "", [&](const Database& tx) -> Status {
        return updateUser(tx, ctx, userID, {{"global_uid", TrimSpace(globalUID)}});
      });
}

// Flag and time change in one statement and so stay in step. A repeated call replaces the earlier
// verification time.
Status UpdateUserEmailVerified(const Database& db, const Context& ctx, int64_t userID,
                               Time verifiedAt) {
  return updateUser(
      db, ctx, userID,
      {{"email_verified", true}, {"email_verified_at", verificationTime(db, verifiedAt)}});
}

Status UpdateUserEmailAfterChange(const Database& db, const Context& ctx, int64_t userID,
                                  std::string_view newEmail, Time verifiedAt) {
  // Trimmed before the check, so an e-mail of blanks only is refused as empty rather than stored.
  std::string_view email = TrimSpace(newEmail);
  if (email.empty()) return Fail(Errorf("new email cannot be empty"));
  if (Status st = internal::checkAccountTexts({{"new email", email}}); !st) return Fail(st.error());
  // The address and its verification are written together; split in two, the new address could for
  // a moment carry the verification of the old one.
  return updateUser(db, ctx, userID,
                    {{"email", email},
                     {"email_verified", true},
                     {"email_verified_at", verificationTime(db, verifiedAt)}});
}

Status SetUserCurrentWorkspaceIfEmpty(const Database& db, const Context& ctx, int64_t userID,
                                      std::string_view workspaceID) {
  // Test and write are one statement, so a workspace chosen by another request in the meantime is
  // not overwritten, as it could be with a read followed by an update. NULL needs its own test
  // because NULL = '' is not true in SQL. The parentheses matter too: AND binds tighter than OR,
  // and without them every user with a NULL workspace would be updated.
  Result<int64_t> n =
      db.DB.Model<UserPO>()
          .Where("id = ? AND (current_workspace_id = ? OR current_workspace_id IS NULL)", userID,
                 std::string())
          .Updates(ctx, {{"current_workspace_id", workspaceID}});
  if (!n) return Fail(n.error());
  return Ok();
}

// Replaces whatever workspace is set; use SetUserCurrentWorkspaceIfEmpty to keep an existing
// choice.
Status SetUserCurrentWorkspaceID(const Database& db, const Context& ctx, int64_t userID,
                                 std::string_view workspaceID) {
  return updateUser(db, ctx, userID, {{"current_workspace_id", workspaceID}});
}

// Needed beside UpdateUser, which skips empty fields. The empty string written here is one of the
// two values SetUserCurrentWorkspaceIfEmpty accepts as unset.
Status ClearUserCurrentWorkspaceID(const Database& db, const Context& ctx, int64_t userID) {
  return updateUser(db, ctx, userID, {{"current_workspace_id", std::string()}});
}

// An empty code is a value like any other to the unique index: a second user given '' would
// collide, while rows with NULL do not. The column made by EnsureUserReferralColumns holds at most
// 8 characters.
Status UpdateUserInviteCode(const Database& db, const Context& ctx, int64_t userID,
                            std::string_view inviteCode) {
  return updateUser(db, ctx, userID, {{"invite_code", inviteCode}});
}

// A repeated call succeeds as well, so success does not mean that the flag was false before.
Status UpdateUserFirstPublishRewarded(const Database& db, const Context& ctx, int64_t userID) {
  return updateUser(db, ctx, userID, {{"first_publish_rewarded", true}});
}

// Removes the row itself, whereas an account with delete_at set keeps its row and is still found
// by the single-row lookups.
Status DeleteUser(const Database& db, const Context& ctx, int64_t userID) {
  Result<int64_t> n = db.DB.Model<UserPO>().Where("id = ?", userID).Delete(ctx);
  if (!n) return Fail(n.error());
  return Ok();
}

Result<ClaimUserInvitedByResult> ClaimUserInvitedBy(const Database& db, const Context& ctx,
                                                    int64_t userID, int64_t inviterUserID) {
  // The NULL test inside the update decides between concurrent claims: the first one fills the
  // column and the next matches no row. For user 7 without an inviter, a claim by 3 changes 1 row
  // and answers Claimed with 3; a later claim by 3 changes 0 rows and answers AlreadySame; one by
  // 5 answers AlreadyDifferent, still with 3.
  Result<int64_t> claimed = db.DB.Model<UserPO>()
                                .Where("id = ? AND invited_by_user_id IS NULL", userID)
                                .Updates(ctx, {{"invited_by_user_id", inviterUserID}});
  if (!claimed) return Fail(claimed.error());
  if (*claimed == 1) return ClaimUserInvitedByResult{InviteAttributionClaimed, inviterUserID};
  UserPO row;
  // Zero rows changed means either a recorded inviter or no such user; this read separates them,
  // since First fails on a missing row. Only the two selected columns of row are filled.
  Status st = db.DB.Model<UserPO>()
                  .Select("id, invited_by_user_id")
                  .Where("id = ?", userID)
                  .First(ctx, &row);
  if (!st) return Fail(st.error());
  // An empty optional does not equal any id, so a row that has no inviter by the time of this read
  // falls through to AlreadyDifferent with an empty InviterID.
  if (row.InvitedByUserID == inviterUserID) {
    return ClaimUserInvitedByResult{InviteAttributionAlreadySame, row.InvitedByUserID};
  }
  return ClaimUserInvitedByResult{InviteAttributionAlreadyDifferent, row.InvitedByUserID};
}

// ---- single-row lookups

Result<std::optional<UserPO>> GetUserByID(const Database& db, const Context& ctx, int64_t id) {
  if (id <= 0) return Fail(Errorf("user id must be positive"));
  return firstUser(db, ctx, "id = ?", id);
}

Result<std::optional<UserPO>> GetUserByExternalID(const Database& db, const Context& ctx,
                                                  std::string_view externalID) {
  if (externalID.empty()) return Fail(Errorf("external_id cannot be empty"));
  return firstUser(db, ctx, "external_id = ?", externalID);
}

Result<std::optional<UserPO>> GetUserByEmail(const Database& db, const Context& ctx,
                                             std::string_view email) {
  if (email.empty()) return Fail(Errorf("email cannot be empty"));
  // Several accounts may share an address; this answers just the lowest id, even one with
  // delete_at set. Where the number of matches matters, use GetAllUsersByEmail.
  return firstUser(db, ctx, "LOWER(email) = LOWER(?)", email);
}

Result<std::optional<UserPO>> GetUserByGlobalUID(const Database& db, const Context& ctx,
                                                 std::string_view globalUID) {
  // Trimmed because the two global uid setters store the uid trimmed; a padded argument would
  // otherwise miss its row.
  std::string_view uid = TrimSpace(globalUID);
  if (uid.empty()) return Fail(Errorf("global_uid cannot be empty"));
  return firstUser(db, ctx, "global_uid = ?", uid);
}

Result<std::optional<UserPO>> GetUserByInviteCode(const Database& db, const Context& ctx,
                                                  std::string_view inviteCode) {
  if (inviteCode.empty()) return Fail(Errorf("invite_code cannot be empty"));
  return firstUser(db, ctx, "invite_code = ?", inviteCode);
}

// ---- multi-row lookups

Result<std::vector<UserPO>> GetAllUsersByEmail(const Database& db, const Context& ctx,
                                               std::string_view email) {
  // An empty address would match every account stored with an empty e-mail.
  if (email.empty()) return Fail(Errorf("email cannot be empty"));
  ZELNOR_ASSIGN_OR_RETURN(
      std::vector<UserPO> rows,
      db.DB.Model<UserPO>().Where("LOWER(email) = LOWER(?)", email).Order("id ASC").All(ctx));
  return rows;
}

Result<std::vector<UserPO>> ListUsersByGlobalUID(const Database& db, const Context& ctx,
                                                 std::string_view globalUID) {
  std::string_view uid = TrimSpace(globalUID);
  // Blank is an empty answer here, not an error as in GetUserByGlobalUID.
  if (uid.empty()) return std::vector<UserPO>();
  return db.DB.Model<UserPO>().Where("global_uid = ?", uid).Order("id ASC").All(ctx);
}

Result<std::map<std::string, UserPO>> ListUsersByGlobalUIDs(
    const Database& db, const Context& ctx, std::span<const std::string> globalUIDs) {
  std::map<std::string, UserPO> found;
  std::vector<std::string> uids;
  for (const std::string& g : globalUIDs) {
    // Trimming comes before the duplicates are removed, so " u1" and "u1" are asked as one uid.
    if (std::string_view uid = TrimSpace(g); !uid.empty()) uids.emplace_back(uid);
  }
  if (uids.empty()) return found;
  // One statement, the distinct uids as one parameter (an array on PostgreSQL), however many.
  ZELNOR_ASSIGN_OR_RETURN(std::vector<UserPO> rows,
                          db.DB.Model<UserPO>()
                              .Where("?", IDIn(db.DB, "global_uid", DistinctIDs(uids)))
                              .Where("delete_at IS NULL")
                              .Order("id ASC")
                              .All(ctx));
  for (UserPO& row : rows) {
    // The key is copied out before the row is moved into the map, so it does not depend on which
    // of the two the map builds first.
    std::string uid = row.GlobalUID;
    // try_emplace keeps the existing entry, so the id order of the query picks the winner: with
    // ids 4 and 9 both holding "u1", 4 is stored and 9 is dropped. A uid without a live account
    // has no key.
    found.try_emplace(std::move(uid), std::move(row));  // the first read: the lowest id
  }
  return found;
}

Result<std::map<int64_t, UserPO>> GetUsersByIDs(const Database& db, const Context& ctx,
                                                std::span<const int64_t> ids) {
  std::map<int64_t, UserPO> found;
  if (ids.empty()) return found;
  // One statement, the ids as one parameter however many there are; a repeated id still reads
  // its row once.
  ZELNOR_ASSIGN_OR_RETURN(std::vector<UserPO> rows,
                          db.DB.Model<UserPO>().Where("?", IDIn(db.DB, "id", ids)).All(ctx));
  for (UserPO& row : rows) {
    // Ids without a row are simply absent from the map, so a caller has to check for the key.
    const int64_t id = row.ID;
    found.insert_or_assign(id, std::move(row));
  }
  return found;
}

Result<std::map<std::string, UserPO>> GetUsersByEmails(const Database& db, const Context& ctx,
                                                       std::span<const std::string> emails) {
  std::map<std::string, UserPO> found;
  // A blank e-mail would name every account stored without one.
  const std::vector<std::string> asked = DistinctIDs(WithoutBlankIDs(emails));
  if (asked.empty()) return found;
  // One statement, the e-mails as one parameter; the rows come in no set order.
  ZELNOR_ASSIGN_OR_RETURN(std::vector<UserPO> rows,
                          db.DB.Model<UserPO>().Where("?", IDIn(db.DB, "email", asked)).All(ctx));
  for (UserPO& row : rows) {
    // Matching uses the e-mails as asked, but the key is normalised: rows stored as "Bob" and
    // "bob", both asked for, end up under the single key "bob". Callers must trim and lower-case
    // an address before looking it up in the result.
    std::string key = ToLower(TrimSpace(row.Email));
    found.insert_or_assign(std::move(key), std::move(row));  // the row read last wins
  }
  return found;
}

Result<std::vector<UserPO>> ListUsers(const Database& db, const Context& ctx, int64_t offset,
                                      int64_t limit) {
  // The order by id is what makes pages fit together; without it the database could repeat or skip
  // rows from one page to the next.
  ZELNOR_ASSIGN_OR_RETURN(
      std::vector<UserPO> rows,
      db.DB.Model<UserPO>().Order("id ASC").Offset(offset).Limit(limit).All(ctx));
  return rows;
}

Result<int64_t> CountUsers(const Database& db, const Context& ctx) {
  // No condition on delete_at, so the total covers the same rows that ListUsers pages through.
  return db.DB.Model<UserPO>().Count(ctx);
}

// Does not refuse an id of 0 or less as GetUserByID does, and an account with delete_at set counts
// as existing.
Result<bool> CheckUserExists(const Database& db, const Context& ctx, int64_t id) {
  Result<int64_t> n = db.DB.Model<UserPO>().Where("id = ?", id).Count(ctx);
  if (!n) return Fail(n.error());
  return *n > 0;
}

Result<std::vector<UserPO>> GetAllUsers(const Database& db, const Context& ctx) {
  ZELNOR_ASSIGN_OR_RETURN(std::vector<UserPO> rows,
                          db.DB.Model<UserPO>().Where("id = ?", int64_t{1}).All(ctx));
  return rows;
}

Result<bool> HasUserPublishedTemplate(const Database& db, const Context& ctx, int64_t userID) {
  // Queried by table name, so the soft-delete condition is spelled out. The column is deleted_at
  // in templates but delete_at in users.
  Result<int64_t> n = db.DB.Table("templates")
                          .Where("user_id = ? AND is_published = ?", userID, true)
                          .Where("deleted_at IS NULL")
                          .Count(ctx);
  if (!n) return Fail(n.error());
  return *n > 0;
}

// ---- moving an account

MigrateUserExternalIDByEmailResult MigrateUserExternalIDByEmail(const Database& db,
                                                                const Context& ctx,
                                                                std::string_view newExternalID,
                                                                std::string_view email,
                                                                std::string_view name) {
  // Starts with no user and no error, which is also the answer when no open account matches.
  // Callers should check Err first, then whether User is set.
  MigrateUserExternalIDByEmailResult out;
  const std::string_view next = TrimSpace(newExternalID);
  const std::string_view address = TrimSpace(email);
  const std::string_view display = TrimSpace(name);
  if (next.empty()) {
    out.Err = Errorf("new external_id cannot be empty");
    return out;
  }
  if (address.empty()) {
    out.Err = Errorf("email cannot be empty");
    return out;
  }
  // The address hands an account to a new identity, so it must name exactly one open account
  // whose address was verified: anything else could hand a stranger's account over.
  Result<std::vector<UserPO>> found = GetAllUsersByEmail(db, ctx, address);
  if (!found) {
    out.Err = found.error();
    return out;
  }
  std::vector<UserPO> open;
  // Accounts marked for deletion are dropped before counting: with id 3 marked and id 8 open on
  // the same address, 8 is the only candidate and the move goes on.
  for (UserPO& u : *found) {
    if (!u.DeleteAt.has_value()) open.push_back(std::move(u));
  }
  if (open.empty()) return out;
  if (open.size() > 1) {
    out.Err = Errorf("several accounts share this email");
    return out;
  }
  // Exactly one account is left at this point, so front() is that account.
  if (!open.front().EmailVerified) {
    out.Err = Errorf("email is not verified");
    return out;
  }
  UserPO user = std::move(open.front());
  // Kept before the id is overwritten below. From here on it is filled in the result, even when
  // the update fails.
  out.PreviousExternalID = std::string(TrimSpace(user.ExternalID));

  bool changed = false;
  // Compared with the trimmed stored id, so a difference in surrounding blanks alone does not
  // count as a move.
  if (next != out.PreviousExternalID) {
    user.ExternalID = std::string(next);
    changed = true;
  }
  // The lookup ignored case but this comparison does not, so the caller's spelling replaces the
  // stored one.
  if (address != user.Email) {
    user.Email = std::string(address);
    changed = true;
  }
  if (!display.empty() && display != user.Name) {
    user.Name = std::string(display);
    changed = true;
  }
  // Skipping the write also leaves updated_at alone, so repeating the same call does not touch the
  // row.
  if (!changed) {
    out.User = std::move(user);
    return out;
  }
  // The record already carries the new external id, so UpdateUser checks and guards that id, not
  // the previous one. A refused text, a refusal by the guard and a database error all reach the
  // fallback below.
  Status updated = UpdateUser(db, ctx, &user);
  if (updated) {
    out.User = std::move(user);
    return out;
  }
  // Another writer may already have moved an account to the new identity.
  Result<std::optional<UserPO>> holder = GetUserByExternalID(db, ctx, next);
  // The account answered here can differ from the one found by e-mail, while PreviousExternalID
  // still belongs to the latter. If this lookup fails or finds nothing, the error of the update is
  // reported, not that of the lookup.
  if (holder && holder->has_value()) {
    out.User = std::move(**holder);
    return out;
  }
  out.Err = updated.error();
  return out;
}

// ---- set-up

// Each set-up is one transaction: a step cut short leaves the table as it was, and the next run
// finds nothing half added (a column without its index would never get it).
Status EnsureUserReferralColumns(const Database& handle) {
  const Context ctx = Context::Background();
  return handle.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // The helper takes a Database, so the handle is bound to the transaction first; passing the
    // outer handle would run the column checks and ALTERs outside it.
    const Database db = handle.WithTx(tx);
    // Existing rows get a NULL code, and NULLs do not collide, so the unique index can be built on
    // a table that already has users.
    if (Status st = addUserColumnIfMissing(
            db, ctx, "invite_code",
            {"ALTER TABLE users ADD COLUMN invite_code VARCHAR(8)",
             "CREATE UNIQUE INDEX IF NOT EXISTS idx_users_invite_code ON users(invite_code)"});
        !st) {
      return Fail(st.error());
    }
    // No default on purpose of the claim: NULL is what ClaimUserInvitedBy tests for to see that no
    // inviter is recorded.
    if (Status st = addUserColumnIfMissing(
            db, ctx, "invited_by_user_id",
            {"ALTER TABLE users ADD COLUMN invited_by_user_id BIGINT",
             "CREATE INDEX IF NOT EXISTS idx_users_invited_by ON users(invited_by_user_id)"});
        !st) {
      return Fail(st.error());
    }
    if (Status st = addUserColumnIfMissing(
            db, ctx, "first_publish_rewarded",
            {"ALTER TABLE users ADD COLUMN first_publish_rewarded BOOLEAN DEFAULT FALSE"});
        !st) {
      return Fail(st.error());
    }
    // The status of this last step is the callback's result and so decides whether the whole
    // set-up is committed.
    return addUserColumnIfMissing(
        db, ctx, "invitee_bonus_granted",
        {"ALTER TABLE users ADD COLUMN invitee_bonus_granted BOOLEAN DEFAULT FALSE"});
  });
}

Status EnsureUserAccountCenterColumns(const Database& handle) {
  const Context ctx = Context::Background();
  return handle.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    const Database db = handle.WithTx(tx);
    if (Status st = addUserColumnIfMissing(db, ctx, "global_uid",
                                           {"ALTER TABLE users ADD COLUMN global_uid VARCHAR(36)"});
        !st) {
      return Fail(st.error());
    }
    // Run apart from the column check, so a table that already has global_uid but lacks the index
    // still gets it. IF NOT EXISTS makes later runs harmless.
    Result<int64_t> index =
        db.DB.Exec(ctx, "CREATE INDEX IF NOT EXISTS idx_users_global_uid ON users(global_uid)");
    if (!index) return Fail(index.error());
    // The default fills existing rows with false, which NOT NULL needs. Those accounts count as
    // unverified, so MigrateUserExternalIDByEmail refuses them until a verification is recorded.
    if (Status st = addUserColumnIfMissing(
            db, ctx, "email_verified",
            {"ALTER TABLE users ADD COLUMN email_verified BOOLEAN NOT NULL DEFAULT FALSE"});
        !st) {
      return Fail(st.error());
    }
    // Left nullable because existing accounts have no verification time to fill in.
    return addUserColumnIfMissing(db, ctx, "email_verified_at",
                                  {"ALTER TABLE users ADD COLUMN email_verified_at TIMESTAMPTZ"});
  });
}

}  // namespace zelnor::database
