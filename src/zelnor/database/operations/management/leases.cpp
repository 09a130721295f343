/*
 * Gives workers time-limited leases on trend search jobs. A claim first fails the jobs whose lease
 * ran out in the middle of a submission, then reads the oldest claimable job and takes it with an
 * UPDATE that repeats the read's conditions. The owner afterwards renews the lease or saves
 * progress through ownedUpdate, which changes the row only while it still names that owner. All
 * coordination happens in the job row, as the code itself keeps nothing but constant lists.
 * Research and marketing jobs (top videos and top ads) follow the same path with different claim
 * conditions.
 */
#include "zelnor/database/operations/management/leases.h"

#include <string>
#include <vector>

#include "zelnor/database/caller_id.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/operations/management/records_internal.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

// Stored in error_message by the recovery. When a lease expires during a submission, the row
// cannot tell whether the provider received the request, so the job is failed instead of being
// submitted again.
constexpr const char* kResearchUnknownMessage =
    "metrics provider submit state is unknown after worker lease expiry; manual reconciliation "
    "required";
constexpr const char* kMarketingUnknownMessage =
    "provider submit state is unknown after worker lease expiry; manual reconciliation required";

// Copies the constants into owned strings, the form in which the stage and status lists are handed
// to IDIn and IDNotIn.
std::vector<std::string> leaseStrings(std::initializer_list<std::string_view> items) {
  std::vector<std::string> out;
  for (std::string_view s : items) out.emplace_back(s);
  return out;
}

// An allow-list: a research job in any other stage is never claimed. The submitting stage is left
// out on purpose of the claim, since such a job may already be with the provider and is left to
// the recovery.
const std::vector<std::string>& researchClaimableStages() {
  // Built once on first use and deliberately never destroyed, so the list stays valid even for
  // code that runs while the process shuts down. The other lists below do the same.
  static const std::vector<std::string>& stages = *new std::vector<std::string>(
      leaseStrings({kManagementStageMetricsQueued, kManagementStageMetricsRetrying,
                    kManagementStageMetricsPolling}));
  return stages;
}

// Marketing works the other way round, with a list of stages that bar a claim. A newly added stage
// is therefore claimable for marketing until it is listed here, but not for research until it is
// allowed there.
const std::vector<std::string>& marketingBlockedStages() {
  static const std::vector<std::string>& stages = *new std::vector<std::string>(
      leaseStrings({kManagementStageRankingSubmitting, kManagementStageRankingSubmitUnknown,
                    kManagementStageDetailSubmitting, kManagementStageDetailSubmitUnknown}));
  return stages;
}

// The stages that the recovery ends. Each must also be in the blocked list, or a claim could take
// a job whose submission has an unknown outcome.
const std::vector<std::string>& marketingSubmittingStages() {
  static const std::vector<std::string>& stages = *new std::vector<std::string>(
      leaseStrings({kManagementStageRankingSubmitting, kManagementStageDetailSubmitting}));
  return stages;
}

const std::vector<std::string>& leaseOpenStatuses() {
  static const std::vector<std::string>& statuses =
      *new std::vector<std::string>(leaseStrings({kManagementJobQueued, kManagementJobRunning}));
  return statuses;
}

// The null test has to come first, because the second half dereferences db.
bool leaseSessionAbsent(const OperationsDatabase* db) { return db == nullptr || !db->DB.IsOpen(); }

bool marketingJobType(std::string_view job_type) {
  return job_type == kManagementJobTopVideos || job_type == kManagementJobTopAds;
}

Error unsupportedMarketingJobType() { return Errorf("unsupported marketing job type"); }

// The claimable research jobs of the scope at now (every condition of the read, repeated by the
// compare-and-set).
orm::Query<ManagementTrendSearchJobPO> claimableResearch(const orm::Session& s,
                                                         std::string_view scope, Time now) {
  // Research jobs must already be running. With now at 12:00, a job is free if it has no lease or
  // one that ended before 12:00; a lease ending at exactly 12:00 still holds. A next attempt due
  // at 12:00 passes, one due at 12:01 does not.
  return s.Model<ManagementTrendSearchJobPO>()
      .Where("job_type = ? AND worker_scope = ? AND status = ?", kManagementJobResearch, scope,
             kManagementJobRunning)
      .Where("?", IDIn(s, "stage", researchClaimableStages()))
      .Where("(lease_expires_at IS NULL OR lease_expires_at < ?)", now)
      .Where("(next_attempt_at IS NULL OR next_attempt_at <= ?)", now);
}

// The claimable marketing jobs of the type and scope at now for owner.
orm::Query<ManagementTrendSearchJobPO> claimableMarketing(const orm::Session& s,
                                                          std::string_view job_type,
                                                          std::string_view scope,
                                                          std::string_view owner, Time now) {
  // Unlike research, this accepts queued jobs and lets an owner claim its own job again before the
  // lease has run out. For other owners the lease must be missing or past. The parentheses keep
  // the OR from loosening the conditions around it.
  return s.Model<ManagementTrendSearchJobPO>()
      .Where("job_type = ? AND worker_scope = ? AND ?", job_type, scope,
             IDIn(s, "status", leaseOpenStatuses()))
      .Where("?", IDNotIn(s, "stage", marketingBlockedStages()))
      .Where("(lease_owner = ? OR lease_expires_at IS NULL OR lease_expires_at < ?)", owner, now)
      .Where("(next_attempt_at IS NULL OR next_attempt_at <= ?)", now);
}

// The oldest candidate, or none.
Result<std::optional<ManagementTrendSearchJobPO>> leaseCandidate(
    const Context& ctx, orm::Query<ManagementTrendSearchJobPO> q) {
  // The job id breaks ties between jobs created at the same instant, so the order is fixed.
  return q.Order("created_at ASC, job_id ASC").FirstOrNone(ctx);
}

// The progress columns that an owner's save writes; the marketing save adds its own.
orm::ColumnMap ownedProgress(const ManagementTrendSearchJobPO& job, Time now, bool marketing) {
  // Neither the owner nor the job's type and scope are in the set, so a save cannot hand the job
  // to someone else. The lease end is: the save writes whatever job.LeaseExpiresAt holds, so a
  // stale copy also puts back an older expiry.
  orm::ColumnMap set{{"status", job.Status},
                     {"result_json", job.ResultJSON},
                     {"error_message", job.ErrorMessage},
                     {"stage", job.Stage},
                     {"schema_version", job.SchemaVersion},
                     {"fetch_params_json", job.FetchParamsJSON},
                     {"provider_run_id", job.ProviderRunID},
                     {"provider_dataset_id", job.ProviderDatasetID},
                     {"provider_poll_attempts", job.ProviderPollAttempts},
                     {"detail_attempts", job.DetailAttempts},
                     {"next_attempt_at", job.NextAttemptAt},
                     {"attempts", job.Attempts},
                     {"started_at", job.StartedAt},
                     {"finished_at", job.FinishedAt},
                     {"lease_expires_at", job.LeaseExpiresAt},
                     {"updated_at", now}};
  if (marketing) {
    set.Set("detail_provider_run_id", job.DetailProviderRunID);
    set.Set("detail_dataset_id", job.DetailDatasetID);
    set.Set("candidate_count", job.CandidateCount);
    set.Set("details_success_count", job.DetailsSuccessCount);
    set.Set("details_failed_count", job.DetailsFailedCount);
  }
  return set;
}

// One conditional UPDATE on the owner's job of the type; lost when no row changed. A blank id,
// scope or owner names no lease and sends nothing.
Status ownedUpdate(const OperationsDatabase& db, const Context& ctx, std::string_view job_id,
                   std::string_view job_type, std::string_view scope, std::string_view owner,
                   bool running_only, const orm::ColumnMap& set, const Error& lost) {
  // The id comes first, so a blank or padded one gives the not-found error even when scope or
  // owner is blank too.
  if (Status id = CheckCallerID("trend search job id", job_id); !id) return Fail(id.error());
  if (BlankID(scope) || BlankID(owner)) return lost;
  // Texts are checked before the query is built, so a rejected value leaves the row untouched.
  ZELNOR_RETURN_IF_ERROR(checkManagementColumnTexts(set));
  // Expiry is not part of the condition. An owner whose lease ran out can still write, until a
  // claim by another worker replaces lease_owner.
  orm::Query<ManagementTrendSearchJobPO> q = db.DB.Model<ManagementTrendSearchJobPO>().Where(
      "job_id = ? AND job_type = ? AND worker_scope = ? AND lease_owner = ?", job_id, job_type,
      scope, owner);
  // Set for renewals, so a job that the recovery has failed cannot have its lease extended. Saves
  // leave it out.
  if (running_only) q.Where("status = ?", kManagementJobRunning);
  Result<int64_t> changed = q.UpdateColumns(ctx, set);
  if (!changed) return Fail(changed.error());
  // The job id is in the condition, so no change means that the job is gone, belongs to another
  // owner or no longer meets the other conditions. The caller gets the same lease-lost error for
  // each of these.
  if (*changed != 1) return lost;
  return Ok();
}

}  // namespace

// The marketing recovery of one job type and scope (run by every marketing claim).
Status recoverExpiredMarketingSubmissions(const OperationsDatabase* db, const Context& ctx,
                                          std::string_view job_type, std::string_view scope,
                                          Time now);

// Fails the running research jobs of the scope whose lease ended while they were submitting.
// Finding none is a success, and so is an absent database or a blank scope.
Status RecoverExpiredManagementResearchMetricsSubmissions(const OperationsDatabase* db,
                                                          const Context& ctx,
                                                          std::string_view scope, Time now) {
  if (leaseSessionAbsent(db) || BlankID(scope)) return Ok();
  // One UPDATE both finds and ends the jobs, so a lease renewed in the meantime no longer matches.
  // A job without a lease is left alone, and one that ends exactly at now counts as expired.
  // Clearing next_attempt_at leaves no retry scheduled.
  Result<int64_t> n =
      db->DB.Model<ManagementTrendSearchJobPO>()
          .Where("job_type = ? AND worker_scope = ? AND status = ?", kManagementJobResearch, scope,
                 kManagementJobRunning)
          .Where("lease_expires_at IS NOT NULL AND lease_expires_at <= ?", now)
          .Where("stage = ?", kManagementStageMetricsSubmitting)
          .UpdateColumns(ctx, orm::ColumnMap{{"next_attempt_at", nullptr},
                                             {"status", kManagementJobFailed},
                                             {"stage", kManagementStageMetricsSubmitUnknown},
                                             {"error_message", kResearchUnknownMessage},
                                             {"finished_at", now},
                                             {"updated_at", now}});
  if (!n) return Fail(n.error());
  return Ok();
}

// Returns the claimed job, or no job when there is nothing to do or another worker was faster.
// Only a failed statement is an error.
Result<std::optional<ManagementTrendSearchJobPO>> ClaimManagementResearchMetricsJob(
    const OperationsDatabase* db, const Context& ctx, std::string_view scope,
    std::string_view owner, Time now, Time lease_until) {
  if (leaseSessionAbsent(db) || BlankID(scope) || BlankID(owner)) {
    return std::optional<ManagementTrendSearchJobPO>();
  }
  // A failed recovery ends the claim, so no job is handed out after a database error.
  if (Status st = RecoverExpiredManagementResearchMetricsSubmissions(db, ctx, scope, now); !st) {
    return Fail(st.error());
  }
  Result<std::optional<ManagementTrendSearchJobPO>> candidate =
      leaseCandidate(ctx, claimableResearch(db->DB, scope, now));
  if (!candidate) return Fail(candidate.error());
  if (!*candidate) return candidate;
  // A reference into candidate, so the fields set below are part of the value returned at the end.
  ManagementTrendSearchJobPO& job = **candidate;
  // Two workers may have read the same job. The first UPDATE sets a lease that ends in the future,
  // so the second no longer meets the lease condition and changes 0 rows.
  Result<int64_t> changed =
      claimableResearch(db->DB, scope, now)
          .Where("job_id = ?", job.JobID)
          .UpdateColumns(ctx, orm::ColumnMap{{"lease_owner", owner},
                                             {"lease_expires_at", lease_until},
                                             {"updated_at", now}});
  if (!changed) return Fail(changed.error());
  // A lost race looks like an empty queue. The next candidate is not tried, so the caller has to
  // claim again.
  if (*changed != 1) return std::optional<ManagementTrendSearchJobPO>();
  // The row was read before the UPDATE, so the copy is brought in line with what was written.
  job.LeaseOwner = std::string(owner);
  job.LeaseExpiresAt = lease_until;
  job.UpdatedAt = now;
  return candidate;
}

Status RenewManagementResearchMetricsJobLease(const OperationsDatabase& db, const Context& ctx,
                                              std::string_view job_id, std::string_view scope,
                                              std::string_view owner, Time lease_until) {
  // The caller chooses the new lease end, while updated_at comes from the database session's
  // clock.
  return ownedUpdate(db, ctx, job_id, kManagementJobResearch, scope, owner, true,
                     orm::ColumnMap{{"lease_expires_at", lease_until}, {"updated_at", db.DB.Now()}},
                     ErrManagementResearchMetricsLeaseLost);
}

Status SaveManagementResearchMetricsJobOwned(const OperationsDatabase& db, const Context& ctx,
                                             const ManagementTrendSearchJobPO* job,
                                             std::string_view scope, std::string_view owner) {
  if (job == nullptr) return Errorf("management research metrics job is required");
  // The running condition is off, so the owner can write a final status and still save afterwards
  // while the row names it.
  return ownedUpdate(db, ctx, job->JobID, kManagementJobResearch, scope, owner, false,
                     ownedProgress(*job, db.DB.Now(), false),
                     ErrManagementResearchMetricsLeaseLost);
}

Status recoverExpiredMarketingSubmissions(const OperationsDatabase* db, const Context& ctx,
                                          std::string_view job_type, std::string_view scope,
                                          Time now) {
  if (leaseSessionAbsent(db) || BlankID(scope)) return Ok();
  // Ends both kinds of interrupted submission in one statement. The stage filter admits just
  // ranking and detail submitting, so the ELSE branch can only mean detail: ranking submitting
  // becomes ranking submit-unknown, and detail submitting becomes detail submit-unknown.
  Result<int64_t> n =
      db->DB.Model<ManagementTrendSearchJobPO>()
          .Where("job_type = ? AND worker_scope = ? AND status = ?", job_type, scope,
                 kManagementJobRunning)
          .Where("lease_expires_at IS NOT NULL AND lease_expires_at <= ?", now)
          .Where("?", IDIn(db->DB, "stage", marketingSubmittingStages()))
          .UpdateColumns(ctx,
                         orm::ColumnMap{{"next_attempt_at", nullptr},
                                        {"status", kManagementJobFailed},
                                        {"stage", orm::Expr("CASE WHEN stage = ? THEN ? ELSE ? END",
                                                            kManagementStageRankingSubmitting,
                                                            kManagementStageRankingSubmitUnknown,
                                                            kManagementStageDetailSubmitUnknown)},
                                        {"error_message", kMarketingUnknownMessage},
                                        {"finished_at", now},
                                        {"updated_at", now}});
  if (!n) return Fail(n.error());
  return Ok();
}

Result<std::optional<ManagementTrendSearchJobPO>> ClaimManagementMarketingJob(
    const OperationsDatabase* db, const Context& ctx, std::string_view job_type,
    std::string_view scope, std::string_view owner, Time now, Time lease_until) {
  // Checked before the database and the blank names, so an unsupported type is an error even where
  // the claim would otherwise answer with no job.
  if (!marketingJobType(job_type)) return Fail(unsupportedMarketingJobType());
  if (leaseSessionAbsent(db) || BlankID(scope) || BlankID(owner)) {
    return std::optional<ManagementTrendSearchJobPO>();
  }
  if (Status st = recoverExpiredMarketingSubmissions(db, ctx, job_type, scope, now); !st) {
    return Fail(st.error());
  }
  Result<std::optional<ManagementTrendSearchJobPO>> candidate =
      leaseCandidate(ctx, claimableMarketing(db->DB, job_type, scope, owner, now));
  if (!candidate) return Fail(candidate.error());
  if (!*candidate) return candidate;
  ManagementTrendSearchJobPO& job = **candidate;
  // Repeats the read's conditions as the research claim does, and also moves a queued job to
  // running. Renewal depends on that, since it only matches running jobs.
  Result<int64_t> changed =
      claimableMarketing(db->DB, job_type, scope, owner, now)
          .Where("job_id = ?", job.JobID)
          .UpdateColumns(ctx, orm::ColumnMap{{"status", kManagementJobRunning},
                                             {"lease_owner", owner},
                                             {"lease_expires_at", lease_until},
                                             {"updated_at", now}});
  if (!changed) return Fail(changed.error());
  if (*changed != 1) return std::optional<ManagementTrendSearchJobPO>();
  // The status is copied back as well, because the job may have been read as queued and a later
  // save writes job.Status to the row.
  job.Status = std::string(kManagementJobRunning);
  job.LeaseOwner = std::string(owner);
  job.LeaseExpiresAt = lease_until;
  job.UpdatedAt = now;
  return candidate;
}

Status RenewManagementMarketingJobLease(const OperationsDatabase& db, const Context& ctx,
                                        std::string_view job_id, std::string_view job_type,
                                        std::string_view scope, std::string_view owner,
                                        Time lease_until) {
  return ownedUpdate(db, ctx, job_id, job_type, scope, owner, true,
                     orm::ColumnMap{{"lease_expires_at", lease_until}, {"updated_at", db.DB.Now()}},
                     ErrManagementTopVideosLeaseLost);
}

Status SaveManagementMarketingJobOwned(const OperationsDatabase& db, const Context& ctx,
                                       const ManagementTrendSearchJobPO* job,
                                       std::string_view scope, std::string_view owner) {
  if (job == nullptr) return Errorf("management top videos job is required");
  // The type goes into the UPDATE's condition, so a research job must be turned away here and not
  // be saved with the marketing columns.
  if (!marketingJobType(job->JobType)) return unsupportedMarketingJobType();
  return ownedUpdate(db, ctx, job->JobID, job->JobType, scope, owner, false,
                     ownedProgress(*job, db.DB.Now(), true), ErrManagementTopVideosLeaseLost);
}

Status RecoverExpiredManagementTopVideosSubmissions(const OperationsDatabase* db,
                                                    const Context& ctx, std::string_view scope,
                                                    Time now) {
  return recoverExpiredMarketingSubmissions(db, ctx, kManagementJobTopVideos, scope, now);
}

Result<std::optional<ManagementTrendSearchJobPO>> ClaimManagementTopVideosJob(
    const OperationsDatabase* db, const Context& ctx, std::string_view scope,
    std::string_view owner, Time now, Time lease_until) {
  // Fixes the job type, so this claim never returns a top ads job, and its recovery step leaves
  // top ads jobs untouched.
  return ClaimManagementMarketingJob(db, ctx, kManagementJobTopVideos, scope, owner, now,
                                     lease_until);
}

Status RenewManagementTopVideosJobLease(const OperationsDatabase& db, const Context& ctx,
                                        std::string_view job_id, std::string_view scope,
                                        std::string_view owner, Time lease_until) {
  return RenewManagementMarketingJobLease(db, ctx, job_id, kManagementJobTopVideos, scope, owner,
                                          lease_until);
}

Status SaveManagementTopVideosJobOwned(const OperationsDatabase& db, const Context& ctx,
                                       const ManagementTrendSearchJobPO* job,
                                       std::string_view scope, std::string_view owner) {
  // The type is taken from job->JobType, not fixed as in the claim and renewal wrappers.
  return SaveManagementMarketingJobOwned(db, ctx, job, scope, owner);
}

}  // namespace zelnor::database
