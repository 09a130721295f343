// Trend-search jobs, their artefacts and media handles on the operations database.
//
// A research job is "unsubmitted" while it has no submission fingerprint, no result and no stage;
// the three guarded steps (start, fail, initialise the submission) are one conditional UPDATE each
// of such a job and report whether they changed it. Saves write the whole record by its key and
// take no lock: they belong to the one party that owns the row at the time. A media handle is
// issued once per job and source content (the unique key settles two concurrent first issues: the
// second fails with the unique violation), claimed for materialisation by one conditional UPDATE,
// and loses its provider URL once expired.
//
//   Result<bool> started = StartUnsubmittedManagementTrendSearchJob(ops, ctx, job_id, now);
//   Result<std::string> handle = IssueManagementTrendSearchMediaHandle(ops, ctx, &h);
//   Result<bool> mine = ClaimManagementTrendSearchMediaHandle(ops, ctx, *handle, now - 10min);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/operations/management/records.h"

namespace zelnor::database {

// Creates or amends the jobs, artefacts and media-handles tables, in this order (adds only), in one
// transaction: a failed set-up leaves nothing of its own.
Status EnsureManagementTrendSearchTable(const OperationsDatabase& db);

// ---- jobs

// Inserts the job (created_at = now when zero, updated_at = now). Absent: success, nothing sent.
Status CreateManagementTrendSearchJob(const OperationsDatabase& db, const Context& ctx,
                                      ManagementTrendSearchJobPO* job);

// The job; orm::ErrRecordNotFound when none (a blank id without a statement).
Result<ManagementTrendSearchJobPO> GetManagementTrendSearchJob(const OperationsDatabase& db,
                                                               const Context& ctx,
                                                               std::string_view job_id);

struct ListManagementTrendSearchJobsResult {
  std::vector<ManagementTrendSearchJobPO> Jobs;  // the page, listing columns only
  int64_t Total = 0;                             // every job of the filter
};

// The jobs created at or after created_after of the type ("research" also takes rows without a
// type): the count, then a page of the listing columns ordered by created_at DESC, job_id DESC with
// LIMIT and OFFSET as given (limit 0: an empty page; negative: every row).
Result<ListManagementTrendSearchJobsResult> ListManagementTrendSearchJobs(
    const OperationsDatabase& db, const Context& ctx, Time created_after, std::string_view job_type,
    int limit, int offset);

// Writes the whole job by its key (updated_at = now); checks neither lease nor state.
Status SaveManagementTrendSearchJob(const OperationsDatabase& db, const Context& ctx,
                                    ManagementTrendSearchJobPO* job);

// Unsubmitted research job: status "running", started_at and updated_at = now.
Result<bool> StartUnsubmittedManagementTrendSearchJob(const OperationsDatabase& db,
                                                      const Context& ctx, std::string_view job_id,
                                                      Time now);

// Unsubmitted research job: status "failed" with the message, finished_at and updated_at = now.
Result<bool> FailUnsubmittedManagementTrendSearchJob(const OperationsDatabase& db,
                                                     const Context& ctx, std::string_view job_id,
                                                     std::string_view message, Time now);

// Stores the submission of an unsubmitted research job without fetch parameters, provider ids or
// lease: without a backfill the job ends "success"; with one it goes on "running" in stage
// "metrics_queued" for the workers of worker_scope. An empty fingerprint or result fails with
// "submission fingerprint and result are required" before any statement.
Result<bool> InitializeManagementTrendSearchSubmission(const OperationsDatabase& db,
                                                       const Context& ctx, std::string_view job_id,
                                                       std::string_view fingerprint,
                                                       std::string_view result_json,
                                                       std::string_view backfill_json,
                                                       std::string_view worker_scope, Time now);

// Sets updated_at = now and each non-empty trace id on the research job; no count reported.
Status UpdateManagementTrendSearchJobTrace(const OperationsDatabase& db, const Context& ctx,
                                           std::string_view job_id, std::string_view request_id,
                                           std::string_view conversation_id,
                                           std::string_view session_id);

// ---- artefacts

// Inserts the artefact (created_at when zero, updated_at = now). Absent: success, nothing sent.
Status CreateManagementTrendSearchArtifact(const OperationsDatabase& db, const Context& ctx,
                                           ManagementTrendSearchArtifactPO* artifact);
Result<ManagementTrendSearchArtifactPO> GetManagementTrendSearchArtifactByUploadID(
    const OperationsDatabase& db, const Context& ctx, std::string_view upload_id);
Result<ManagementTrendSearchArtifactPO> GetManagementTrendSearchArtifact(
    const OperationsDatabase& db, const Context& ctx, std::string_view artifact_id);
Status SaveManagementTrendSearchArtifact(const OperationsDatabase& db, const Context& ctx,
                                         ManagementTrendSearchArtifactPO* artifact);
// The job's artefacts among the ids, in no defined order; blank ids are dropped, and no usable id
// (or a blank job id) answers none without a statement.
Result<std::vector<ManagementTrendSearchArtifactPO>> ListManagementTrendSearchArtifactsByJobAndIDs(
    const OperationsDatabase& db, const Context& ctx, std::string_view job_id,
    const std::vector<std::string>& artifact_ids);

// ---- media handles

// The handle of the record's job and source content: a new one is inserted as given; a ready one
// with an artefact is returned untouched; any other is refreshed (URLs and expiry from the record,
// "failed" back to "available" with the error emptied) and saved. Returns the stored handle's id.
// An absent record fails with "media handle is required".
Result<std::string> IssueManagementTrendSearchMediaHandle(
    const OperationsDatabase& db, const Context& ctx, ManagementTrendSearchMediaHandlePO* handle);
Result<ManagementTrendSearchMediaHandlePO> GetManagementTrendSearchMediaHandle(
    const OperationsDatabase& db, const Context& ctx, std::string_view handle_id);
Status SaveManagementTrendSearchMediaHandle(const OperationsDatabase& db, const Context& ctx,
                                            ManagementTrendSearchMediaHandlePO* handle);
// Takes an "available" or "failed" handle, or a "materializing" one last updated before
// stale_before: status "materializing", attempts + 1, last_error emptied. True when this call took
// it.
Result<bool> ClaimManagementTrendSearchMediaHandle(const OperationsDatabase& db, const Context& ctx,
                                                   std::string_view handle_id, Time stale_before);
// Empties provider_media_url of the handles that expired before expired_before and still hold one;
// returns how many.
Result<int64_t> RedactExpiredManagementTrendSearchMediaURLs(const OperationsDatabase& db,
                                                            const Context& ctx,
                                                            Time expired_before);

}  // namespace zelnor::database
