// Post batches with their targets, publish jobs and attempts. The host writes the later states of
// batches, targets, jobs and attempts as whole records; this store creates batches with their
// targets under the draft limit, replaces targets, reads and lists. Reads of one row return
// orm::ErrRecordNotFound unchanged; a blank id answers not-found or nothing without a statement.
//
// sweep paging: exempt ListSocialPublisherPublishingBatchesForPostPollByEnvironment, a poll of the
// first limit batches each round (no cursor or offset: no page follows it)
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/publishing/socialpublisher/records.h"

namespace zelnor::database {

inline constexpr int kSocialPublisherDefaultPageSize = 20;
inline constexpr int kSocialPublisherMaxPageSize = 100;

// Inserts the batch and its targets (one multi-row insert) in one transaction. A "post_draft"
// batch is refused with ErrSocialPublisherPostDraftLimitExceeded when the user already holds three
// other live post drafts; the trigger tests the limit again on insert, after taking a transaction
// advisory lock on the user's drafts, so overlapping creations and updates of one user's drafts
// run one after another from the trigger to commit and the later one counts the earlier one's
// draft (and is refused, SQLSTATE P0001). The early count takes no lock. Stored defaults and
// times are written back into the records.
Status CreateSocialPublisherBatchWithTargets(const Database& db, const Context& ctx,
                                             SocialPublisherPublishBatchPO* batch,
                                             std::vector<SocialPublisherPublishTargetPO>* targets);
// On the caller's transaction (db.WithTx(tx)): locks the user's live batch (FOR UPDATE on
// PostgreSQL; none is orm::ErrRecordNotFound), retires the user's live targets of it ("deleted",
// deleted_at now), then inserts the new targets in one multi-row insert. A new target of another
// user or batch is refused before any statement. Other users' targets stay as they are.
Status ReplaceSocialPublisherTargets(const Database& db, const Context& ctx, int64_t userID,
                                     std::string_view batchID,
                                     std::vector<SocialPublisherPublishTargetPO>* targets);
// The user's live "post_draft" batches, leaving out excludeBatchID when it is not empty.
Result<int64_t> CountActiveSocialPublisherPostDrafts(const Database& db, const Context& ctx,
                                                     int64_t userID,
                                                     std::string_view excludeBatchID);
Result<SocialPublisherPublishBatchPO> GetSocialPublisherBatch(const Database& db,
                                                              const Context& ctx, int64_t userID,
                                                              std::string_view batchID);
// Live or soft-deleted.
Result<SocialPublisherPublishBatchPO> GetAnySocialPublisherBatch(const Database& db,
                                                                 const Context& ctx, int64_t userID,
                                                                 std::string_view batchID);
Result<SocialPublisherBatchWithTargets> GetSocialPublisherBatchWithTargets(
    const Database& db, const Context& ctx, int64_t userID, std::string_view batchID);
// The user's live targets of the batch, oldest first.
Result<std::vector<SocialPublisherPublishTargetPO>> ListSocialPublisherTargets(
    const Database& db, const Context& ctx, int64_t userID, std::string_view batchID);
// Live targets of the profile with the provider post id (both trimmed; an empty post id matches
// the targets without one), oldest first.
Result<std::vector<SocialPublisherPublishTargetPO>> ListSocialPublisherTargetsByProviderPostID(
    const Database& db, const Context& ctx, std::string_view profileID,
    std::string_view providerPostID);
// Live targets with the provider post id under any profile; a blank id gives none.
Result<std::vector<SocialPublisherPublishTargetPO>>
ListSocialPublisherTargetsByProviderPostIDAnyProfile(const Database& db, const Context& ctx,
                                                     std::string_view providerPostID);
// Live targets of the profile and batch (both trimmed), oldest first.
Result<std::vector<SocialPublisherPublishTargetPO>> ListSocialPublisherTargetsByProfileBatchID(
    const Database& db, const Context& ctx, std::string_view profileID, std::string_view batchID);

// One page of batches and the count of all that matched.
struct SocialPublisherBatchPage {
  std::vector<SocialPublisherPublishBatchPO> Batches;
  int64_t Total = 0;
};
// The user's live batches by the filter, updated_at descending.
Result<SocialPublisherBatchPage> ListSocialPublisherBatches(
    const Database& db, const Context& ctx, int64_t userID,
    const SocialPublisherBatchListFilter& filter);
// The user's earliest submitted live connector batch of the project made from the ad card (ties:
// the lower batch id), or none. A user id of 0 or less, or a blank project or card id, gives none
// without a statement.
Result<std::optional<SocialPublisherPublishBatchPO>> FindSubmittedSocialPublisherBatchByAdCard(
    const Database& db, const Context& ctx, int64_t userID, std::string_view projectID,
    std::string_view cardID);
// The "zernio" batches in "publishing" with a publish-enabled, publishing target that has a
// provider post id, once each (never-synchronised targets first, then the least recently
// synchronised, the least recently updated batch, the oldest), at most limit (0 or less: 100), each
// with all its live targets. For a non-blank environment, only batches whose live profile serves it
// (its own, or the empty environment of a user without one). Nothing is marked.
Result<std::vector<SocialPublisherBatchWithTargets>>
ListSocialPublisherPublishingBatchesForPostPollByEnvironment(const Database& db, const Context& ctx,
                                                             std::string_view environment,
                                                             int limit);
// The user's job of the batch (id trimmed).
Result<SocialPublisherPublishJobPO> GetSocialPublisherPublishJobByBatch(const Database& db,
                                                                        const Context& ctx,
                                                                        int64_t userID,
                                                                        std::string_view batchID);
// The job of the task (id trimmed).
Result<SocialPublisherPublishJobPO> GetSocialPublisherPublishJobByTaskID(const Database& db,
                                                                         const Context& ctx,
                                                                         std::string_view taskID);
// The attempts of the job (id trimmed), attempt_no then started_at ascending.
Result<std::vector<SocialPublisherPublishAttemptPO>> ListSocialPublisherPublishAttempts(
    const Database& db, const Context& ctx, std::string_view jobID);

}  // namespace zelnor::database
