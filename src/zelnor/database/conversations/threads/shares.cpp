/*
 * Stores, reads and deletes share links, with creation and single reads tied to the
 * account-deletion guard. CreateShare runs each attempt as a guarded write, going through
 * insertThreadShare when the share names a thread, and gives the share a new id after a unique
 * violation. GetShareByID loads the live row first and then decides whether the owner, the project
 * or the thread behind it hides it. The list functions filter on the deleted flag alone and do not
 * consult the guard.
 */
#include "zelnor/database/conversations/threads/shares.h"

#include <string>
#include <utility>

#include "zelnor/base/crypto.h"
#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/conversations/conversations/records.h"
#include "zelnor/database/errors.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

// Includes the first insert under the caller's id, so at most nine generated ids are tried.
constexpr int kShareCreateAttempts = 10;

// 10 lower-case hex digits from 5 secure random bytes (zeros should the random source fail).
std::string generateShareID() {
  Result<std::string> random = RandomHex(5);
  return random ? *random : std::string(10, '0');
}

// The condition must hold exactly two placeholders: the first takes the value, the second the
// is_deleted flag, bound to false here.
Result<std::vector<SharePO>> listLiveShares(const Database& db, const Context& ctx,
                                            std::string condition, const orm::Arg& value) {
  return db.DB.Model<SharePO>()
      .Where(std::move(condition), value, false)
      .Order("created_at DESC")
      .All(ctx);
}

// SELECT with WHERE EXISTS yields one row or none, so the ownership check and the insert cannot be
// separated by another writer's change. The first eight placeholders are the column values; the
// last three repeat the thread, user and project for the check.
constexpr std::string_view kInsertThreadShareSQL =
    "INSERT INTO \"shares\" (share_id, is_deleted, user_id, type, thread_id, project_id, "
    "created_at, updated_at) SELECT ?, ?, ?, ?, ?, ?, ?, ? WHERE EXISTS (SELECT 1 FROM threads "
    "WHERE thread_id = ? AND user_id = ? AND project_id = ?)";

// Inserts a thread's share only while that thread belongs to the share's user and project, in
// one statement; otherwise orm::ErrRecordNotFound and nothing written.
Status insertThreadShare(const Database& db, const Context& ctx, SharePO* share) {
  const Time now = db.DB.Now();
  // Works on a copy that is handed back only after a row was written, so a failed attempt leaves
  // the caller's record, timestamps included, as it was.
  SharePO row = *share;
  if (row.CreatedAt.IsZero()) row.CreatedAt = now;
  if (row.UpdatedAt.IsZero()) row.UpdatedAt = now;
  Result<int64_t> n = db.DB.Exec(ctx, kInsertThreadShareSQL, row.ShareId, row.IsDeleted, row.UserID,
                                 row.Type, row.ThreadID, row.ProjectID, row.CreatedAt,
                                 row.UpdatedAt, row.ThreadID, row.UserID, row.ProjectID);
  if (!n) return Fail(n.error());
  // Zero rows is no database error: the EXISTS test found no matching thread. As this is not a
  // unique violation, CreateShare returns it without a retry.
  if (*n == 0) return Fail(orm::ErrRecordNotFound);
  *share = std::move(row);
  return Ok();
}

}  // namespace

// An empty error is tested first and counts as no collision.
bool IsDuplicateKeyError(const Error& err) { return err && orm::IsUniqueViolation(err); }

Status CreateShare(const Database& db, const Context& ctx, SharePO* share) {
  if (share == nullptr || share->ShareId.empty()) return Error::New("share id is required");
  for (int attempt = 0; attempt < kShareCreateAttempts; ++attempt) {
    // The guarded write is entered anew for each attempt, so no insert is repeated on a handle
    // where one has already failed.
    Status st = WithProjectAccountDeletionWrite(db, ctx, share->UserID, share->ProjectID,
                                                [&](const Database& tx) -> Status {
                                                  // A share without a thread, such as one of a
                                                  // project, has no thread ownership to check and
                                                  // takes the plain insert.
                                                  if (share->ThreadID.empty())
                                                    return tx.DB.Create(ctx, share);
                                                  return insertThreadShare(tx, ctx, share);
                                                });
    if (st) return Ok();
    if (!IsDuplicateKeyError(st.error())) return Fail(st.error());
    share->ShareId = generateShareID();
  }
  return Errorf("failed to create share after %d retries", kShareCreateAttempts);
}

// Looks up the live row, checks the share's own user and project, then the thread if it names one.
// Being deleted turns into an empty result; other failures of a check are passed on as errors,
// among them a project row that no longer exists.
Result<std::optional<SharePO>> GetShareByID(const Database& db, const Context& ctx,
                                            std::string_view shareID) {
  ZELNOR_ASSIGN_OR_RETURN(std::optional<SharePO> found,
                          db.DB.Model<SharePO>()
                              .Where("share_id = ? AND is_deleted = ?", shareID, false)
                              .FirstOrNone(ctx));
  if (!found) return std::optional<SharePO>();
  SharePO share = std::move(*found);
  Status admitted = CheckProjectAccountDeletion(db, ctx, share.UserID, share.ProjectID);
  if (!admitted) {
    if (admitted.error().Is(ErrAccountDeleting)) return std::optional<SharePO>();
    return Fail(admitted.error());
  }
  if (share.ThreadID.empty()) return std::optional<SharePO>(std::move(share));
  // A thread's share lives with its thread and is hidden while the thread's owner or project is
  // being deleted.
  ZELNOR_ASSIGN_OR_RETURN(
      std::optional<ThreadPO> owning,
      db.DB.Model<ThreadPO>().Where("thread_id = ?", share.ThreadID).FirstOrNone(ctx));
  if (!owning) return std::optional<SharePO>();
  const ThreadPO& thread = *owning;
  // A thread with the share's own user and project was covered by the check above. Only a row
  // whose pair differs, say a share of user 7 on a thread of user 8, needs the thread's side
  // checked too.
  if (thread.UserID != share.UserID || thread.ProjectID != share.ProjectID) {
    // A thread outside a project has no project to check, so the account alone is asked about, and
    // only while the guards are enabled.
    Status owner = thread.ProjectID.empty()
                       ? (db.AccountDeletionGuardsEnabled()
                              ? CheckAccountDeletion(db, ctx, thread.UserID, "", "", "")
                              : Status(Ok()))
                       : CheckProjectAccountDeletion(db, ctx, thread.UserID, thread.ProjectID);
    if (!owner) {
      if (owner.error().Is(ErrAccountDeleting)) return std::optional<SharePO>();
      return Fail(owner.error());
    }
  }
  return std::optional<SharePO>(std::move(share));
}

Result<std::vector<SharePO>> ListSharesByUserID(const Database& db, const Context& ctx,
                                                int64_t userID) {
  return listLiveShares(db, ctx, "user_id = ? AND is_deleted = ?", userID);
}

Result<std::vector<SharePO>> ListSharesByThreadID(const Database& db, const Context& ctx,
                                                  std::string_view threadID) {
  // Shares without a thread carry an empty thread id, so a blank one would match those of every
  // user.
  if (BlankID(threadID)) return std::vector<SharePO>();
  return listLiveShares(db, ctx, "thread_id = ? AND is_deleted = ?", threadID);
}

Result<std::vector<SharePO>> ListSharesByProjectID(const Database& db, const Context& ctx,
                                                   std::string_view projectID) {
  // Shares of threads outside a project store an empty project id, for every user.
  if (BlankID(projectID)) return std::vector<SharePO>();
  return listLiveShares(db, ctx, "project_id = ? AND is_deleted = ?", projectID);
}

Status DeleteShare(const Database& db, const Context& ctx, std::string_view shareID) {
  Result<int64_t> n = db.DB.Model<SharePO>().Where("share_id = ?", shareID).Delete(ctx);
  if (!n) return Fail(n.error());
  return Ok();
}

}  // namespace zelnor::database
