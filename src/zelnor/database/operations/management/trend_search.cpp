/*
 * Stores trend search jobs, their artifacts and their media handles through the ORM session in
 * OperationsDatabase. The functions keep no state of their own: ids are checked before they reach
 * a query, and results travel back as Status or Result. A research job is created, started, and
 * then either failed or given its submission, and these later moves are conditional updates whose
 * row count tells the caller whether the job was still in the expected state. Media handles work
 * similarly: one is issued per job and source content, then claimed before work on it begins, and
 * its provider URL is blanked once expired.
 */
#include "zelnor/database/operations/management/trend_search.h"

#include <optional>
#include <utility>

#include "zelnor/database/caller_id.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/operations/management/records_internal.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

// Rows without a type count as research jobs.
constexpr const char* kTrendResearchType = "(job_type = ? OR COALESCE(job_type, '') = '')";

// The columns of the job listing; the other fields of its records stay empty.
constexpr const char* kTrendListingColumns =
    "job_id, topic, geo, language, status, job_type, stage, candidate_count, "
    "details_success_count, details_failed_count, error_message, created_at, started_at, "
    "finished_at";

// Bound as one array parameter, so that a single placeholder inside ANY(?) covers both statuses.
orm::Arg trendOpenStatuses() {
  return orm::Array(std::vector<std::string>{std::string(kManagementJobQueued),
                                             std::string(kManagementJobRunning)});
}

// The research job of the id while it is queued or running and nothing has been submitted.
orm::Query<ManagementTrendSearchJobPO> unsubmittedResearchJob(const OperationsDatabase& db,
                                                              std::string_view job_id) {
  // COALESCE makes NULL and the empty string count alike as "not yet set". The state test lives in
  // the WHERE clause, so an update built on this query checks and writes in one statement, with no
  // separate read that could go out of date in between.
  return db.DB.Model<ManagementTrendSearchJobPO>()
      .Where("job_id = ? AND status = ANY(?)", job_id, trendOpenStatuses())
      .Where(kTrendResearchType, kManagementJobResearch)
      .Where(
          "COALESCE(submission_fingerprint, '') = '' AND COALESCE(result_json, '') = '' AND "
          "COALESCE(stage, '') = ''");
}

// Turns a changed-row count into a yes or no: 1 gives true, 0 gives false, and a database error
// stays an error. False does not tell a missing row from one in the wrong state.
Result<bool> exactlyOne(const Result<int64_t>& changed) {
  if (!changed) return Fail(changed.error());
  return *changed == 1;
}

}  // namespace

Status EnsureManagementTrendSearchTable(const OperationsDatabase& db) {
  // The three tables are migrated on the transaction's session, not on db.DB, so their changes
  // succeed or fail together.
  return db.DB.Transaction(Context::Background(), [](orm::Session& tx) -> Status {
    return tx.AutoMigrate<ManagementTrendSearchJobPO, ManagementTrendSearchArtifactPO,
                          ManagementTrendSearchMediaHandlePO>(Context::Background());
  });
}

// A null job is accepted and writes nothing. The id and text checks come before the timestamps, so
// a rejected record is handed back unchanged.
Status CreateManagementTrendSearchJob(const OperationsDatabase& db, const Context& ctx,
                                      ManagementTrendSearchJobPO* job) {
  if (job == nullptr) return Ok();
  if (Status id = CheckCallerID("trend search job id", job->JobID); !id) return Fail(id.error());
  ZELNOR_RETURN_IF_ERROR(checkManagementRecordTexts(*job));
  const Time now = db.DB.Now();
  // A creation time set by the caller is kept, while UpdatedAt is overwritten in the caller's
  // record too.
  if (job->CreatedAt.IsZero()) job->CreatedAt = now;
  job->UpdatedAt = now;
  Result<int64_t> n = db.DB.Model<ManagementTrendSearchJobPO>().Create(ctx, job);
  if (!n) return Fail(n.error());
  return Ok();
}

Result<ManagementTrendSearchJobPO> GetManagementTrendSearchJob(const OperationsDatabase& db,
                                                               const Context& ctx,
                                                               std::string_view job_id) {
  if (Status id = CheckCallerID("trend search job id", job_id); !id) return Fail(id.error());
  ManagementTrendSearchJobPO job;
  // The record is returned only if First reports success; otherwise its error is passed on and the
  // default-built job is dropped.
  Status st =
      db.DB.Model<ManagementTrendSearchJobPO>().Where("job_id = ?", job_id).First(ctx, &job);
  if (!st) return Fail(st.error());
  return job;
}

Result<ListManagementTrendSearchJobsResult> ListManagementTrendSearchJobs(
    const OperationsDatabase& db, const Context& ctx, Time created_after, std::string_view job_type,
    int limit, int offset) {
  // The lower bound is inclusive: a job created exactly at created_after is listed.
  orm::Query<ManagementTrendSearchJobPO> q =
      db.DB.Model<ManagementTrendSearchJobPO>().Where("created_at >= ?", created_after);
  // Asking for research jobs also brings in rows whose type is NULL or empty. Any other type must
  // match exactly. Where changes q in place, which is why its return value can be ignored here.
  if (job_type == kManagementJobResearch) {
    q.Where(kTrendResearchType, kManagementJobResearch);
  } else {
    q.Where("job_type = ?", job_type);
  }
  ListManagementTrendSearchJobsResult page;
  // Counted before Limit and Offset are applied, so Total covers all matching jobs and not just
  // the page. With 45 matches, limit 20 and offset 40, Total is 45 and Jobs holds the last 5.
  Result<int64_t> total = q.Count(ctx);
  if (!total) return Fail(total.error());
  page.Total = *total;
  // job_id breaks ties between jobs with the same created_at. Without it their order could differ
  // between queries, and a job could show up on two pages or on none.
  ZELNOR_ASSIGN_OR_RETURN(page.Jobs, q.Select(kTrendListingColumns)
                                         .Order("created_at DESC, job_id DESC")
                                         .Limit(limit)
                                         .Offset(offset)
                                         .All(ctx));
  return page;
}

// Sets no timestamps itself, unlike the create function, so a caller who wants UpdatedAt moved
// sets it on the record first.
Status SaveManagementTrendSearchJob(const OperationsDatabase& db, const Context& ctx,
                                    ManagementTrendSearchJobPO* job) {
  if (job == nullptr) return Ok();
  if (Status id = CheckCallerID("trend search job id", job->JobID); !id) return Fail(id.error());
  ZELNOR_RETURN_IF_ERROR(checkManagementRecordTexts(*job));
  return db.DB.Save(ctx, job);
}

// True means the job was queued or running with nothing submitted. A job that is already running
// matches as well, so a repeated call returns true again and moves started_at; the result is not
// an exclusive claim.
Result<bool> StartUnsubmittedManagementTrendSearchJob(const OperationsDatabase& db,
                                                      const Context& ctx, std::string_view job_id,
                                                      Time now) {
  if (Status id = CheckCallerID("trend search job id", job_id); !id) return Fail(id.error());
  return exactlyOne(unsubmittedResearchJob(db, job_id)
                        .UpdateColumns(ctx, orm::ColumnMap{{"status", kManagementJobRunning},
                                                           {"started_at", now},
                                                           {"updated_at", now}}));
}

// Once a submission has been stored the job no longer matches, so a late failure report returns
// false and leaves the stored result and status alone.
Result<bool> FailUnsubmittedManagementTrendSearchJob(const OperationsDatabase& db,
                                                     const Context& ctx, std::string_view job_id,
                                                     std::string_view message, Time now) {
  if (Status id = CheckCallerID("trend search job id", job_id); !id) return Fail(id.error());
  ZELNOR_RETURN_IF_ERROR(checkManagementTexts({message}));
  return exactlyOne(unsubmittedResearchJob(db, job_id)
                        .UpdateColumns(ctx, orm::ColumnMap{{"status", kManagementJobFailed},
                                                           {"error_message", message},
                                                           {"finished_at", now},
                                                           {"updated_at", now}}));
}

// Stores the submission at most once per job: the update writes a non-empty fingerprint, and the
// query requires an empty one, so a second call changes no row and returns false.
Result<bool> InitializeManagementTrendSearchSubmission(const OperationsDatabase& db,
                                                       const Context& ctx, std::string_view job_id,
                                                       std::string_view fingerprint,
                                                       std::string_view result_json,
                                                       std::string_view backfill_json,
                                                       std::string_view worker_scope, Time now) {
  // Both values must be non-empty because the unsubmitted test reads them as the mark of a stored
  // submission.
  if (fingerprint.empty() || result_json.empty()) {
    return Fail(Errorf("submission fingerprint and result are required"));
  }
  if (Status id = CheckCallerID("trend search job id", job_id); !id) return Fail(id.error());
  ZELNOR_RETURN_IF_ERROR(
      checkManagementTexts({fingerprint, result_json, backfill_json, worker_scope}));
  // Columns common to both outcomes. Writing job_type gives rows that had no type an explicit one,
  // and error_message is cleared of any earlier text.
  orm::ColumnMap set{{"submission_fingerprint", fingerprint},
                     {"result_json", result_json},
                     {"fetch_params_json", backfill_json},
                     {"schema_version", int64_t{1}},
                     {"job_type", kManagementJobResearch},
                     {"error_message", ""},
                     {"updated_at", now}};
  // Without backfill parameters there is no more work, so the job ends here as a success with a
  // finish time. With them it stays running, enters the metrics stage under the given worker
  // scope, and finished_at is reset to NULL.
  if (backfill_json.empty()) {
    set.Set("status", kManagementJobSuccess);
    set.Set("stage", "");
    set.Set("worker_scope", "");
    set.Set("finished_at", now);
  } else {
    set.Set("status", kManagementJobRunning);
    set.Set("stage", kManagementStageMetricsQueued);
    set.Set("worker_scope", worker_scope);
    set.Set("finished_at", orm::Expr("NULL"));
  }
  // Beyond being unsubmitted, the job must have no fetch parameters, no provider run or dataset
  // ids, and no lease. Even an expired lease blocks the write, since lease_expires_at must be
  // NULL.
  return exactlyOne(
      unsubmittedResearchJob(db, job_id)
          .Where("COALESCE(fetch_params_json, '') = ''")
          .Where("COALESCE(provider_run_id, '') = '' AND COALESCE(provider_dataset_id, '') = '' "
                 "AND COALESCE(detail_provider_run_id, '') = '' AND "
                 "COALESCE(detail_dataset_id, '') = ''")
          .Where("COALESCE(lease_owner, '') = '' AND lease_expires_at IS NULL")
          .UpdateColumns(ctx, set));
}

// Empty arguments leave the stored ids as they are, so a caller can fill them in over several
// calls. updated_at moves even if all three are empty. The row count is not examined: a job id
// that matches no research job still gives Ok.
Status UpdateManagementTrendSearchJobTrace(const OperationsDatabase& db, const Context& ctx,
                                           std::string_view job_id, std::string_view request_id,
                                           std::string_view conversation_id,
                                           std::string_view session_id) {
  if (Status id = CheckCallerID("trend search job id", job_id); !id) return Fail(id.error());
  orm::ColumnMap set{{"updated_at", db.DB.Now()}};
  if (!request_id.empty()) set.Set("request_id", request_id);
  if (!conversation_id.empty()) set.Set("conversation_id", conversation_id);
  if (!session_id.empty()) set.Set("session_id", session_id);
  Result<int64_t> n = db.DB.Model<ManagementTrendSearchJobPO>()
                          .Where("job_id = ?", job_id)
                          .Where(kTrendResearchType, kManagementJobResearch)
                          .UpdateColumns(ctx, set);
  if (!n) return Fail(n.error());
  return Ok();
}

// Follows the same order as job creation: checks first, then timestamps, then the insert. A null
// artifact is accepted and nothing is written.
Status CreateManagementTrendSearchArtifact(const OperationsDatabase& db, const Context& ctx,
                                           ManagementTrendSearchArtifactPO* artifact) {
  if (artifact == nullptr) return Ok();
  if (Status id = CheckCallerID("trend search artifact id", artifact->ArtifactID); !id) {
    return Fail(id.error());
  }
  ZELNOR_RETURN_IF_ERROR(checkManagementRecordTexts(*artifact));
  const Time now = db.DB.Now();
  if (artifact->CreatedAt.IsZero()) artifact->CreatedAt = now;
  artifact->UpdatedAt = now;
  Result<int64_t> n = db.DB.Model<ManagementTrendSearchArtifactPO>().Create(ctx, artifact);
  if (!n) return Fail(n.error());
  return Ok();
}

Result<ManagementTrendSearchArtifactPO> GetManagementTrendSearchArtifactByUploadID(
    const OperationsDatabase& db, const Context& ctx, std::string_view upload_id) {
  if (Status id = CheckCallerID("trend search upload id", upload_id); !id) return Fail(id.error());
  ManagementTrendSearchArtifactPO artifact;
  Status st = db.DB.Model<ManagementTrendSearchArtifactPO>()
                  .Where("upload_id = ?", upload_id)
                  .First(ctx, &artifact);
  if (!st) return Fail(st.error());
  return artifact;
}

Result<ManagementTrendSearchArtifactPO> GetManagementTrendSearchArtifact(
    const OperationsDatabase& db, const Context& ctx, std::string_view artifact_id) {
  if (Status id = CheckCallerID("trend search artifact id", artifact_id); !id) {
    return Fail(id.error());
  }
  ManagementTrendSearchArtifactPO artifact;
  Status st = db.DB.Model<ManagementTrendSearchArtifactPO>()
                  .Where("artifact_id = ?", artifact_id)
                  .First(ctx, &artifact);
  if (!st) return Fail(st.error());
  return artifact;
}

Status SaveManagementTrendSearchArtifact(const OperationsDatabase& db, const Context& ctx,
                                         ManagementTrendSearchArtifactPO* artifact) {
  if (artifact == nullptr) return Ok();
  if (Status id = CheckCallerID("trend search artifact id", artifact->ArtifactID); !id) {
    return Fail(id.error());
  }
  return db.DB.Save(ctx, artifact);
}

Result<std::vector<ManagementTrendSearchArtifactPO>> ListManagementTrendSearchArtifactsByJobAndIDs(
    const OperationsDatabase& db, const Context& ctx, std::string_view job_id,
    const std::vector<std::string>& artifact_ids) {
  std::vector<ManagementTrendSearchArtifactPO> artifacts;
  // Blank ids are dropped first; if none remain, or the job id is blank, the answer is an empty
  // list without a query.
  const std::vector<std::string> ids = WithoutBlankIDs(artifact_ids);
  if (ids.empty() || BlankID(job_id)) return artifacts;
  // Ids belonging to another job are left out without an error. No order is requested, so callers
  // should match results by ArtifactID and not by position.
  ZELNOR_ASSIGN_OR_RETURN(artifacts, db.DB.Model<ManagementTrendSearchArtifactPO>()
                                         .Where("job_id = ?", job_id)
                                         .Where("?", IDIn(db.DB, "artifact_id", ids))
                                         .All(ctx));
  return artifacts;
}

// Returns the id of the one handle for this job and source content, inserting it on first use.
// Callers must use the returned id: when a handle already exists, the HandleID in the argument is
// ignored and the argument is not updated. Null is an error here because there would be no id to
// return.
Result<std::string> IssueManagementTrendSearchMediaHandle(
    const OperationsDatabase& db, const Context& ctx, ManagementTrendSearchMediaHandlePO* handle) {
  if (handle == nullptr) return Fail(Errorf("media handle is required"));
  if (Status id = CheckCallerID("trend search job id", handle->JobID); !id) return Fail(id.error());
  if (Status id = CheckCallerID("trend search source content id", handle->SourceContentID); !id) {
    return Fail(id.error());
  }
  const Time now = db.DB.Now();
  ZELNOR_ASSIGN_OR_RETURN(
      std::optional<ManagementTrendSearchMediaHandlePO> existing,
      db.DB.Model<ManagementTrendSearchMediaHandlePO>()
          .Where("job_id = ? AND source_content_id = ?", handle->JobID, handle->SourceContentID)
          .FirstOrNone(ctx));
  if (!existing) {
    // Checked only on this path, since the caller's HandleID is stored only when a new row is
    // inserted.
    if (Status id = CheckCallerID("trend search media handle id", handle->HandleID); !id) {
      return Fail(id.error());
    }
    if (handle->CreatedAt.IsZero()) handle->CreatedAt = now;
    handle->UpdatedAt = now;
    // Two first issues at once can both get here: the second fails on the unique key.
    Result<int64_t> n = db.DB.Model<ManagementTrendSearchMediaHandlePO>().Create(ctx, handle);
    if (!n) return Fail(n.error());
    return handle->HandleID;
  }
  // A ready handle that has its artifact needs no source any more, so the new URLs and expiry are
  // ignored and nothing is written.
  if (existing->Status == kManagementMediaReady && !existing->ArtifactID.empty()) {
    return existing->HandleID;
  }
  existing->SourceURL = handle->SourceURL;
  existing->ProviderMediaURL = handle->ProviderMediaURL;
  existing->ExpiresAt = handle->ExpiresAt;
  // Fresh URLs give a failed handle another chance. Other statuses are kept, so a handle being
  // materialized stays that way while its URLs are replaced.
  if (existing->Status == kManagementMediaFailed) {
    existing->Status = std::string(kManagementMediaAvailable);
    existing->LastError.clear();
  }
  existing->UpdatedAt = now;
  if (Status st = db.DB.Save(ctx, &*existing); !st) return Fail(st.error());
  return existing->HandleID;
}

Result<ManagementTrendSearchMediaHandlePO> GetManagementTrendSearchMediaHandle(
    const OperationsDatabase& db, const Context& ctx, std::string_view handle_id) {
  if (Status id = CheckCallerID("trend search media handle id", handle_id); !id) {
    return Fail(id.error());
  }
  ManagementTrendSearchMediaHandlePO handle;
  Status st = db.DB.Model<ManagementTrendSearchMediaHandlePO>()
                  .Where("handle_id = ?", handle_id)
                  .First(ctx, &handle);
  if (!st) return Fail(st.error());
  return handle;
}

Status SaveManagementTrendSearchMediaHandle(const OperationsDatabase& db, const Context& ctx,
                                            ManagementTrendSearchMediaHandlePO* handle) {
  if (handle == nullptr) return Ok();
  if (Status id = CheckCallerID("trend search media handle id", handle->HandleID); !id) {
    return Fail(id.error());
  }
  return db.DB.Save(ctx, handle);
}

// Returns true to the caller who may materialize the media. Available and failed handles can be
// claimed at once; one already materializing can be taken over only if its updated_at is earlier
// than stale_before. With stale_before at 10:00, a claim last touched at 9:58 can be taken over,
// one from 10:00 cannot.
Result<bool> ClaimManagementTrendSearchMediaHandle(const OperationsDatabase& db, const Context& ctx,
                                                   std::string_view handle_id, Time stale_before) {
  if (Status id = CheckCallerID("trend search media handle id", handle_id); !id) {
    return Fail(id.error());
  }
  // The claim itself sets updated_at to now, so a competing call with an earlier stale_before no
  // longer matches and gets false. attempts is incremented inside the database, from the row's
  // current value and not from an earlier read.
  return exactlyOne(
      db.DB.Model<ManagementTrendSearchMediaHandlePO>()
          .Where("handle_id = ? AND (status = ANY(?) OR (status = ? AND updated_at < ?))",
                 handle_id,
                 orm::Array(std::vector<std::string>{std::string(kManagementMediaAvailable),
                                                     std::string(kManagementMediaFailed)}),
                 kManagementMediaMaterializing, stale_before)
          .UpdateColumns(ctx, orm::ColumnMap{{"status", kManagementMediaMaterializing},
                                             {"attempts", orm::Expr("attempts + 1")},
                                             {"last_error", ""},
                                             {"updated_at", db.DB.Now()}}));
}

Result<int64_t> RedactExpiredManagementTrendSearchMediaURLs(const OperationsDatabase& db,
                                                            const Context& ctx,
                                                            Time expired_before) {
  // Returns the number of handles blanked by this call. Skipping empty URLs keeps handles from
  // earlier runs out of the count and leaves their updated_at untouched. The comparison is strict,
  // and a handle whose expires_at is NULL never matches.
  return db.DB.Model<ManagementTrendSearchMediaHandlePO>()
      .Where("expires_at < ? AND provider_media_url <> ''", expired_before)
      .UpdateColumns(ctx, orm::ColumnMap{{"provider_media_url", ""}, {"updated_at", db.DB.Now()}});
}

}  // namespace zelnor::database
