/*
 * Stores and reads publish batches with their targets, and reads the jobs and attempts that belong
 * to them. The writes check ids and texts before their first statement, so bad input changes
 * nothing. Creating a batch opens its own transaction, while replacing targets opens none and
 * works within the caller's. Rows are retired by setting deleted_at, and most reads of batches and
 * targets skip such rows. The post poll first picks user and batch pairs in one query and then
 * loads each pair through the ordinary batch read.
 */
#include "zelnor/database/publishing/socialpublisher/batches.h"

#include <string>
#include <tuple>
#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/publishing/socialpublisher/records_internal.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

// Builds the error for an id the caller has already found blank. Should CheckCallerID accept the
// id after all, not-found is returned, so the result is an error in either case.
Error socialBatchBlankID(std::string_view what, std::string_view id) {
  Status st = CheckCallerID(what, id);
  return st.ok() ? Error(orm::ErrRecordNotFound) : st.error();
}

// Passes a failed read on with its own error, which lets callers test for ErrRecordNotFound, as
// the ad card lookup does.
template <class R>
Result<R> firstSocialRow(const orm::Query<R>& q, const Context& ctx) {
  R row;
  if (Status st = q.First(ctx, &row); !st) return Fail(st.error());
  return row;
}

// The target listings all end here, so the rule that only live targets are listed, oldest first,
// is kept in one place. The query is taken by value and extended before it runs.
Result<std::vector<SocialPublisherPublishTargetPO>> socialTargets(
    orm::Query<SocialPublisherPublishTargetPO> q, const Context& ctx) {
  return q.Where("deleted_at IS NULL").Order("created_at ASC").All(ctx);
}

Status checkSocialTargetTexts(const SocialPublisherPublishTargetPO& t) {
  return checkSocialPublisherTexts({t.TargetID, t.BatchID, t.ProfileID, t.SocialAccountID,
                                    t.Provider, t.Platform, t.ProviderAccountID, t.Status,
                                    t.ProviderPostID});
}

// Stops at the first target that fails. Both writers call it before sending a statement, so one
// bad target keeps the whole list from being written.
Status checkSocialTargetIDs(const std::vector<SocialPublisherPublishTargetPO>& targets) {
  for (const SocialPublisherPublishTargetPO& t : targets) {
    if (Status st = CheckCallerID("target id", t.TargetID); !st) return Fail(st.error());
    ZELNOR_RETURN_IF_ERROR(checkSocialTargetTexts(t));
  }
  return Ok();
}

// Takes a session rather than the database, so the same count can run inside the create's
// transaction or directly on the handle.
Result<int64_t> countSocialPostDrafts(const orm::Session& s, const Context& ctx, int64_t userID,
                                      std::string_view excludeBatchID) {
  orm::Query<SocialPublisherPublishBatchPO> q = s.Model<SocialPublisherPublishBatchPO>().Where(
      "user_id = ? AND status = ? AND deleted_at IS NULL", userID, kSocialPublisherStatusPostDraft);
  // Leaving out the batch being saved keeps it from counting against its own limit; an empty id
  // leaves out nothing.
  if (!excludeBatchID.empty()) q.Where("batch_id <> ?", std::string(excludeBatchID));
  return q.Count(ctx);
}

// The (user, batch) pairs of the post poll, in poll order.
constexpr std::string_view kSocialPostPollSelect =
    "SELECT b.user_id, b.batch_id FROM social_publisher_publish_batches b "
    "JOIN social_publisher_publish_targets t ON t.batch_id = b.batch_id AND t.user_id = b.user_id "
    "LEFT JOIN social_publisher_zernio_profiles p "
    "ON p.profile_id = b.profile_id AND p.deleted_at IS NULL "
    "WHERE b.provider = ? AND b.status = ? AND b.deleted_at IS NULL "
    "AND t.publish_enabled = TRUE AND t.status = ? AND t.provider_post_id <> '' "
    "AND t.deleted_at IS NULL";
// Takes a batch when its profile has the environment, or has an empty one and the user owns no
// live profile for it. A batch without a live profile has NULL here from the left join and fails
// both tests, so it is polled only when no environment is given.
constexpr std::string_view kSocialPostPollEnvironment =
    " AND (p.environment = ? OR (p.environment = '' AND NOT EXISTS (SELECT 1 FROM "
    "social_publisher_zernio_profiles own WHERE own.user_id = p.user_id AND own.environment = ? "
    "AND own.deleted_at IS NULL)))";
// The join gives one row per matching target, and grouping folds these into one per batch. A batch
// with any target never synchronised sorts first: sync times of none and 10:00 give 0, while 09:00
// and 09:30 give 1 and come later. Among the rest the oldest sync time leads, and the batch id
// settles ties.
constexpr std::string_view kSocialPostPollGroupOrder =
    " GROUP BY b.user_id, b.batch_id ORDER BY "
    "MIN(CASE WHEN t.last_synced_at IS NULL THEN 0 ELSE 1 END) ASC, MIN(t.last_synced_at) ASC, "
    "MIN(b.updated_at) ASC, MIN(b.created_at) ASC, b.batch_id ASC LIMIT ?";

}  // namespace

// Inserts the batch and its targets in one transaction, so a failure among the targets does not
// leave a batch without them.
Status CreateSocialPublisherBatchWithTargets(const Database& db, const Context& ctx,
                                             SocialPublisherPublishBatchPO* batch,
                                             std::vector<SocialPublisherPublishTargetPO>* targets) {
  if (batch == nullptr) return Errorf("batch is nil");
  if (Status st = CheckCallerID("batch id", batch->BatchID); !st) return Fail(st.error());
  ZELNOR_RETURN_IF_ERROR(checkSocialPublisherTexts(
      {batch->BatchID, batch->ProfileID, batch->ProjectID, batch->ThreadID, batch->CanvasID,
       batch->Provider, batch->Title, batch->PublishMode, batch->Status}));
  // A null list is treated as an empty one; otherwise rows refers to the caller's own vector, not
  // to a copy.
  std::vector<SocialPublisherPublishTargetPO> none;
  std::vector<SocialPublisherPublishTargetPO>& rows = targets != nullptr ? *targets : none;
  if (Status st = checkSocialTargetIDs(rows); !st) return Fail(st.error());
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // Only a batch saved as a post draft is held to the limit. With a limit of N, N - 1 other
    // drafts let this one in as the Nth, and N others refuse it before anything is inserted.
    if (batch->Status == kSocialPublisherStatusPostDraft) {
      Result<int64_t> drafts = countSocialPostDrafts(tx, ctx, batch->UserID, batch->BatchID);
      if (!drafts) return Fail(drafts.error());
      if (*drafts >= kSocialPublisherMaxPostDrafts) return ErrSocialPublisherPostDraftLimitExceeded;
    }
    if (Status st = tx.Create(ctx, batch); !st) return Fail(st.error());
    // The list size is also the batch size of the insert below, so an empty list must not get that
    // far.
    if (rows.empty()) return Ok();
    return tx.CreateInBatches(ctx, &rows, rows.size());
  });
}

// Retires the live targets of the batch and inserts the given ones in their place. The caller must
// supply the transaction: it holds the row lock to the end and keeps the retiring and the insert
// together.
Status ReplaceSocialPublisherTargets(const Database& db, const Context& ctx, int64_t userID,
                                     std::string_view batchID,
                                     std::vector<SocialPublisherPublishTargetPO>* targets) {
  if (Status st = CheckCallerID("batch id", batchID); !st) return Fail(st.error());
  std::vector<SocialPublisherPublishTargetPO> none;
  std::vector<SocialPublisherPublishTargetPO>& rows = targets != nullptr ? *targets : none;
  if (Status st = checkSocialTargetIDs(rows); !st) return Fail(st.error());
  const std::string batch(batchID);
  // Refuses the whole list if one target names another user or batch, since the insert below would
  // store it under whatever ids it carries.
  for (const SocialPublisherPublishTargetPO& t : rows) {
    if (t.UserID != userID || t.BatchID != batch) {
      return Errorf("social publisher target %s is not of batch %s of user %d", t.TargetID, batch,
                    userID);
    }
  }
  // The caller's live batch, locked until the caller's transaction ends.
  orm::Query<SocialPublisherPublishBatchPO> owned =
      db.DB.Model<SocialPublisherPublishBatchPO>().Where(
          "batch_id = ? AND user_id = ? AND deleted_at IS NULL", batch, userID);
  // The row lock makes two replacements of one batch take turns. It is requested on PostgreSQL
  // only; with other dialects the read just confirms that the batch exists.
  if (db.DB.Dialect() == orm::kPostgres) owned.ForUpdate();
  Result<SocialPublisherPublishBatchPO> locked = firstSocialRow(owned, ctx);
  // A batch that is absent, soft-deleted or owned by another user ends the call here, with its
  // targets untouched.
  if (!locked) return Fail(locked.error());
  // One reading of the clock gives deleted_at and updated_at the same value.
  const Time now = db.DB.Now();
  // Matches live targets only, so those retired by an earlier replacement keep their first
  // deleted_at.
  Result<int64_t> retired =
      db.DB.Model<SocialPublisherPublishTargetPO>()
          .Where("batch_id = ? AND user_id = ? AND deleted_at IS NULL", batch, userID)
          .UpdateColumns(ctx, orm::ColumnMap{
                                  {"status", kSocialPublisherStatusDeleted},
                                  {"deleted_at", now},
                                  {"updated_at", now},
                              });
  if (!retired) return Fail(retired.error());
  // An empty list is a valid request: it leaves the batch with no live targets.
  if (rows.empty()) return Ok();
  return db.DB.CreateInBatches(ctx, &rows, rows.size());
}

Result<int64_t> CountActiveSocialPublisherPostDrafts(const Database& db, const Context& ctx,
                                                     int64_t userID,
                                                     std::string_view excludeBatchID) {
  return countSocialPostDrafts(db.DB, ctx, userID, excludeBatchID);
}

// The user id is part of the condition, so a batch of another user reads as not found.
Result<SocialPublisherPublishBatchPO> GetSocialPublisherBatch(const Database& db,
                                                              const Context& ctx, int64_t userID,
                                                              std::string_view batchID) {
  if (BlankID(batchID)) return Fail(socialBatchBlankID("batch id", batchID));
  return firstSocialRow(
      db.DB.Model<SocialPublisherPublishBatchPO>().Where(
          "user_id = ? AND batch_id = ? AND deleted_at IS NULL", userID, std::string(batchID)),
      ctx);
}

// Has no deleted_at condition, so a soft-deleted batch is returned too.
Result<SocialPublisherPublishBatchPO> GetAnySocialPublisherBatch(const Database& db,
                                                                 const Context& ctx, int64_t userID,
                                                                 std::string_view batchID) {
  if (BlankID(batchID)) return Fail(socialBatchBlankID("batch id", batchID));
  return firstSocialRow(db.DB.Model<SocialPublisherPublishBatchPO>().Where(
                            "user_id = ? AND batch_id = ?", userID, std::string(batchID)),
                        ctx);
}

Result<SocialPublisherBatchWithTargets> GetSocialPublisherBatchWithTargets(
    const Database& db, const Context& ctx, int64_t userID, std::string_view batchID) {
  SocialPublisherBatchWithTargets out;
  // Read first so that a missing batch is an error; the target listing alone would answer with an
  // empty list and hide the difference.
  Result<SocialPublisherPublishBatchPO> batch = GetSocialPublisherBatch(db, ctx, userID, batchID);
  if (!batch) return Fail(batch.error());
  out.Batch = std::move(*batch);
  Result<std::vector<SocialPublisherPublishTargetPO>> targets =
      ListSocialPublisherTargets(db, ctx, userID, batchID);
  if (!targets) return Fail(targets.error());
  out.Targets = std::move(*targets);
  return out;
}

Result<std::vector<SocialPublisherPublishTargetPO>> ListSocialPublisherTargets(
    const Database& db, const Context& ctx, int64_t userID, std::string_view batchID) {
  if (BlankID(batchID)) return std::vector<SocialPublisherPublishTargetPO>();
  return socialTargets(db.DB.Model<SocialPublisherPublishTargetPO>().Where(
                           "user_id = ? AND batch_id = ?", userID, std::string(batchID)),
                       ctx);
}

Result<std::vector<SocialPublisherPublishTargetPO>> ListSocialPublisherTargetsByProviderPostID(
    const Database& db, const Context& ctx, std::string_view profileID,
    std::string_view providerPostID) {
  const std::string profile(TrimSpace(profileID));
  if (profile.empty()) return std::vector<SocialPublisherPublishTargetPO>();
  return socialTargets(db.DB.Model<SocialPublisherPublishTargetPO>().Where(
                           "profile_id = ? AND provider_post_id = ?", profile,
                           std::string(TrimSpace(providerPostID))),
                       ctx);
}

Result<std::vector<SocialPublisherPublishTargetPO>>
ListSocialPublisherTargetsByProviderPostIDAnyProfile(const Database& db, const Context& ctx,
                                                     std::string_view providerPostID) {
  const std::string post(TrimSpace(providerPostID));
  // Without this check a blank id would match the live targets of all users whose post id is
  // empty.
  if (post.empty()) return std::vector<SocialPublisherPublishTargetPO>();
  return socialTargets(
      db.DB.Model<SocialPublisherPublishTargetPO>().Where("provider_post_id = ?", post), ctx);
}

Result<std::vector<SocialPublisherPublishTargetPO>> ListSocialPublisherTargetsByProfileBatchID(
    const Database& db, const Context& ctx, std::string_view profileID, std::string_view batchID) {
  const std::string profile(TrimSpace(profileID));
  const std::string batch(TrimSpace(batchID));
  // Both ids are needed to narrow the listing, so one blank value is enough to return nothing.
  if (profile.empty() || batch.empty()) return std::vector<SocialPublisherPublishTargetPO>();
  return socialTargets(db.DB.Model<SocialPublisherPublishTargetPO>().Where(
                           "profile_id = ? AND batch_id = ?", profile, batch),
                       ctx);
}

Result<SocialPublisherBatchPage> ListSocialPublisherBatches(
    const Database& db, const Context& ctx, int64_t userID,
    const SocialPublisherBatchListFilter& filter) {
  orm::Query<SocialPublisherPublishBatchPO> q = db.DB.Model<SocialPublisherPublishBatchPO>().Where(
      "user_id = ? AND deleted_at IS NULL", userID);
  // These conditions are added to the filters below, not used in their place. Since they demand an
  // empty project_id, combining them with a non-blank ProjectID matches no batch.
  if (!filter.ProjectlessDraftStatuses.empty()) {
    q.Where("project_id = '' AND provider = ? AND publish_mode = ? AND submitted_at IS NULL AND ?",
            kSocialPublisherProviderZernio, kSocialPublisherStatusDraft,
            IDIn(db.DB, "status", filter.ProjectlessDraftStatuses));
  }
  const std::pair<const char*, const std::string*> equalities[] = {
      {"status = ?", &filter.Status},
      {"project_id = ?", &filter.ProjectID},
      {"thread_id = ?", &filter.ThreadID},
  };
  for (const auto& [condition, value] : equalities) {
    // A value that is blank after trimming adds no condition, so it means no restriction and not
    // an empty column.
    const std::string v(TrimSpace(std::string_view(*value)));
    if (!v.empty()) q.Where(condition, v);
  }
  // Counted before the order, offset and limit are added, so Total covers all matching batches and
  // not just the page.
  Result<int64_t> total = q.Count(ctx);
  if (!total) return Fail(total.error());
  const int page = filter.Page <= 0 ? 1 : filter.Page;
  int size = filter.PageSize <= 0 ? kSocialPublisherDefaultPageSize : filter.PageSize;
  if (size > kSocialPublisherMaxPageSize) size = kSocialPublisherMaxPageSize;
  SocialPublisherBatchPage out;
  // Pages start at 1: page 3 with 20 rows skips 40. Widening to 64 bits before the multiplication
  // keeps a large page number from overflowing int.
  q.Order("updated_at DESC").Offset(static_cast<int64_t>(page - 1) * size).Limit(size);
  ZELNOR_ASSIGN_OR_RETURN(out.Batches, q.All(ctx));
  out.Total = *total;
  return out;
}

Result<std::optional<SocialPublisherPublishBatchPO>> FindSubmittedSocialPublisherBatchByAdCard(
    const Database& db, const Context& ctx, int64_t userID, std::string_view projectID,
    std::string_view cardID) {
  // Missing input means there is nothing to find, which is answered with an empty optional and
  // without a query.
  if (userID <= 0 || IsBlank(projectID) || IsBlank(cardID)) {
    return std::optional<SocialPublisherPublishBatchPO>();
  }
  // The card id is read as text from the JSON snapshot. If several submitted batches carry it, the
  // earliest submission wins, then the lowest batch id.
  Result<SocialPublisherPublishBatchPO> found = firstSocialRow(
      db.DB.Model<SocialPublisherPublishBatchPO>()
          .Where("user_id = ? AND deleted_at IS NULL AND project_id = ? AND provider = ? AND "
                 "submitted_at IS NOT NULL AND source_snapshot->>'ads_card_origin' = ?",
                 userID, std::string(projectID), kSocialPublisherProviderConnector,
                 std::string(cardID))
          .Order("submitted_at ASC, batch_id ASC"),
      ctx);
  if (!found) {
    // Only not-found becomes an empty optional; other errors go to the caller, so a failed query
    // is not mistaken for a card that was never submitted.
    if (found.error().Is(orm::ErrRecordNotFound)) {
      return std::optional<SocialPublisherPublishBatchPO>();
    }
    return Fail(found.error());
  }
  return std::optional<SocialPublisherPublishBatchPO>(std::move(*found));
}

Result<std::vector<SocialPublisherBatchWithTargets>>
ListSocialPublisherPublishingBatchesForPostPollByEnvironment(const Database& db, const Context& ctx,
                                                             std::string_view environment,
                                                             int limit) {
  const std::string env(TrimSpace(environment));
  const int64_t n = limit <= 0 ? 100 : limit;
  std::vector<std::tuple<int64_t, std::string>> pairs;
  Status st;
  if (env.empty()) {
    // The arguments follow the order of the question marks: provider, batch status, target status,
    // limit. The status appears twice because the batch and the target must both be publishing.
    st = db.DB.Scan(ctx, &pairs,
                    std::string(kSocialPostPollSelect) + std::string(kSocialPostPollGroupOrder),
                    kSocialPublisherProviderZernio, kSocialPublisherStatusPublishing,
                    kSocialPublisherStatusPublishing, n);
  } else {
    // The environment is passed twice, once for the profile's own value and once for the subquery
    // that looks for a profile of the user's own.
    st = db.DB.Scan(ctx, &pairs,
                    std::string(kSocialPostPollSelect) + std::string(kSocialPostPollEnvironment) +
                        std::string(kSocialPostPollGroupOrder),
                    kSocialPublisherProviderZernio, kSocialPublisherStatusPublishing,
                    kSocialPublisherStatusPublishing, env, env, n);
  }
  if (!st) return Fail(st.error());
  std::vector<SocialPublisherBatchWithTargets> out;
  out.reserve(pairs.size());
  // Loading in the order of the pairs keeps the poll order. Each batch comes with all its live
  // targets, not only those that made the query select it, and a load that fails ends the whole
  // call.
  for (const auto& [userID, batchID] : pairs) {
    Result<SocialPublisherBatchWithTargets> one =
        GetSocialPublisherBatchWithTargets(db, ctx, userID, batchID);
    if (!one) return Fail(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

Result<SocialPublisherPublishJobPO> GetSocialPublisherPublishJobByBatch(const Database& db,
                                                                        const Context& ctx,
                                                                        int64_t userID,
                                                                        std::string_view batchID) {
  const std::string batch(TrimSpace(batchID));
  // The untrimmed id is passed on, so the check sees what the caller sent.
  if (batch.empty()) return Fail(socialBatchBlankID("batch id", batchID));
  return firstSocialRow(db.DB.Model<SocialPublisherPublishJobPO>().Where(
                            "user_id = ? AND batch_id = ?", userID, batch),
                        ctx);
}

Result<SocialPublisherPublishJobPO> GetSocialPublisherPublishJobByTaskID(const Database& db,
                                                                         const Context& ctx,
                                                                         std::string_view taskID) {
  const std::string task(TrimSpace(taskID));
  if (task.empty()) return Fail(socialBatchBlankID("task id", taskID));
  return firstSocialRow(db.DB.Model<SocialPublisherPublishJobPO>().Where("task_id = ?", task), ctx);
}

Result<std::vector<SocialPublisherPublishAttemptPO>> ListSocialPublisherPublishAttempts(
    const Database& db, const Context& ctx, std::string_view jobID) {
  const std::string job(TrimSpace(jobID));
  if (job.empty()) return std::vector<SocialPublisherPublishAttemptPO>();
  // Attempts come in the order of their number, and the start time decides between equal numbers.
  return db.DB.Model<SocialPublisherPublishAttemptPO>()
      .Where("job_id = ?", job)
      .Order("attempt_no ASC")
      .Order("started_at ASC")
      .All(ctx);
}

}  // namespace zelnor::database
