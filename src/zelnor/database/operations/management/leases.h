// Worker leases on the trend-search jobs: the metrics stage of research jobs and the two marketing
// jobs (top videos, top ads), taken by the workers of one worker scope.
//
// A claim runs the recovery of its scope first (jobs whose lease ran out while a submission to the
// provider was in flight are failed for manual reconciliation, never submitted twice), reads one
// candidate (oldest first) and takes it with a conditional UPDATE that repeats every condition of
// the read, so of two workers racing for one job only one gets it; the loser gets none and does not
// try a second candidate. No row lock is held. Renewals and owner saves are conditional on the pair
// (lease_owner, worker_scope) and the job type; a worker overtaken after its lease ran out gets the
// lease-lost sentinel and must stop. The caller gives now and the lease end; renewals and saves
// stamp updated_at with the session's clock.
//
//   Result<std::optional<ManagementTrendSearchJobPO>> job =
//       ClaimManagementMarketingJob(ops, ctx, "top_ads", scope, owner, now, now + 2min);
//   if (job && *job) { ... SaveManagementMarketingJobOwned(ops, ctx, &**job, scope, owner) ... }
#pragma once

#include <optional>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/operations/management/records.h"

namespace zelnor::database {

// ---- research metrics

// Fails the scope's running research jobs in "metrics_submitting" whose lease ended at or before
// now: status "failed", stage "metrics_submit_unknown", next_attempt_at NULL, finished_at and
// updated_at = now (the lease columns stay). An absent session or a blank scope: nothing.
Status RecoverExpiredManagementResearchMetricsSubmissions(const OperationsDatabase* db,
                                                          const Context& ctx,
                                                          std::string_view scope, Time now);

// The oldest running research job of the scope in a claimable metrics stage whose lease ended
// before now and whose next attempt is due, leased to owner until lease_until. None when nothing is
// ready, another worker won the race, the session is absent or scope or owner is blank.
Result<std::optional<ManagementTrendSearchJobPO>> ClaimManagementResearchMetricsJob(
    const OperationsDatabase* db, const Context& ctx, std::string_view scope,
    std::string_view owner, Time now, Time lease_until);

// Extends the owner's lease of the running research job; ErrManagementResearchMetricsLeaseLost when
// no row changed (a blank owner or scope too, without a statement).
Status RenewManagementResearchMetricsJobLease(const OperationsDatabase& db, const Context& ctx,
                                              std::string_view job_id, std::string_view scope,
                                              std::string_view owner, Time lease_until);

// Writes the worker's progress columns of the research job it owns (an absent LeaseExpiresAt
// releases the lease); ErrManagementResearchMetricsLeaseLost when no row changed. An absent record
// fails with "management research metrics job is required".
Status SaveManagementResearchMetricsJobOwned(const OperationsDatabase& db, const Context& ctx,
                                             const ManagementTrendSearchJobPO* job,
                                             std::string_view scope, std::string_view owner);

// ---- marketing jobs ("top_videos", "top_ads")

// The oldest queued or running job of the type and scope that is not in a submitting or
// submit-unknown stage (a NULL stage never matches), whose lease ended before now or is the owner's
// own, and whose next attempt is due: leased to owner and moved to "running". Any other job type
// fails with "unsupported marketing job type" before anything else; otherwise as the research
// claim.
Result<std::optional<ManagementTrendSearchJobPO>> ClaimManagementMarketingJob(
    const OperationsDatabase* db, const Context& ctx, std::string_view job_type,
    std::string_view scope, std::string_view owner, Time now, Time lease_until);

// Extends the owner's lease of the running job of the type; ErrManagementTopVideosLeaseLost when no
// row changed.
Status RenewManagementMarketingJobLease(const OperationsDatabase& db, const Context& ctx,
                                        std::string_view job_id, std::string_view job_type,
                                        std::string_view scope, std::string_view owner,
                                        Time lease_until);

// Writes the worker's progress columns of the job it owns, of the record's job type;
// ErrManagementTopVideosLeaseLost when no row changed. "management top videos job is required"
// for an absent record, "unsupported marketing job type" for another type.
Status SaveManagementMarketingJobOwned(const OperationsDatabase& db, const Context& ctx,
                                       const ManagementTrendSearchJobPO* job,
                                       std::string_view scope, std::string_view owner);

// The marketing operations with the job type "top_videos" (the save takes either type).
Status RecoverExpiredManagementTopVideosSubmissions(const OperationsDatabase* db,
                                                    const Context& ctx, std::string_view scope,
                                                    Time now);
Result<std::optional<ManagementTrendSearchJobPO>> ClaimManagementTopVideosJob(
    const OperationsDatabase* db, const Context& ctx, std::string_view scope,
    std::string_view owner, Time now, Time lease_until);
Status RenewManagementTopVideosJobLease(const OperationsDatabase& db, const Context& ctx,
                                        std::string_view job_id, std::string_view scope,
                                        std::string_view owner, Time lease_until);
Status SaveManagementTopVideosJobOwned(const OperationsDatabase& db, const Context& ctx,
                                       const ManagementTrendSearchJobPO* job,
                                       std::string_view scope, std::string_view owner);

}  // namespace zelnor::database
