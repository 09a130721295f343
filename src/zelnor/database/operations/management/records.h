// The row records of the management tools on the operations database: the audit log of what an
// operator did, the asynchronous parse batches with their items, and the trend-search jobs
// (research and the marketing jobs top videos and top ads) with their artefacts and media handles.
//
// No column has a database default (but submission_fingerprint) and only the keys are NOT NULL
// (and submission_fingerprint): every insert writes every field, so rows the store creates hold
// empty texts and zeros rather than NULL, except the optional times.
//
// The management store, on OperationsDatabase. Every operation is one statement but the URL merge
// into an import's audit row (one transaction that reads the row FOR UPDATE, so two merges
// serialise and keep both sets), the audit deletion (a selection, then a DELETE of the selected
// ids, bound as one array), the media-handle issue (a read, then an insert or a save; two first
// issues meet on the unique key (job, content), and the second fails) and the job listing (count,
// then page). Parse-batch and item maps go through the session's checked Updates, and may not name
// the row's key, batch, index, owner or created_at. Job leases are
// compare-and-sets without row locks: a claim runs its scope's recovery (jobs whose lease ran out
// in a submitting stage are failed as "..._submit_unknown", never submitted twice), reads one
// candidate and takes it with an UPDATE that repeats every condition; renewals and owner saves are
// conditional on (lease_owner, worker_scope, job type) and answer the lease-lost sentinels. The
// caller gives now and the lease end.
//
// Lock order: no account-deletion fence keys, no advisory lock, no row of another family. The URL
// merge locks one audit row (FOR UPDATE) and writes only it; the audit deletion, the claims (their
// recovery first, then the compare-and-set) and every other write are single statements that
// lock only the rows they change, one table each. The schema set-ups run in one transaction each.
//
// sweep replay: exempt EnsureManagementAuditLogTable, a schema set-up: no key to replay
// sweep replay: exempt EnsureManagementParseAsyncTables, a schema set-up: no key to replay
// sweep replay: exempt EnsureManagementTrendSearchTable, a schema set-up: no key to replay
// sweep replay: exempt UpdateManagementTrendSearchJobTrace, request_id is a trace id
// sweep lockorder: none, no writer holds two locks
// sweep paging: exempt ListStaleManagementParseBatches, the oldest N, no page
//
// Benchmark: bench/management_jobs_bench (what it measures and its figures: bench/README.md).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// An operator's text (an input, a prompt, a name, a topic, a message; a text of a column map) that
// is not valid UTF-8 or holds a NUL byte: every writer refuses it with this error before it sends
// any statement.
const Error& ErrManagementInvalidText();

// The action of an audit row that records an import.
inline constexpr std::string_view kManagementAuditActionImport = "import";

// One action of an operator (table management_audit_logs).
struct ManagementAuditLogPO {
  int64_t ID = 0;  // assigned by the database, written back on insert
  std::string BatchID;
  std::string Input;
  std::string InputType;
  std::string Action;
  std::string ExtractedPrompt;
  std::string Reprompt;
  std::string Status;
  std::string ErrorMessage;
  std::string ProjectID;
  std::string ThreadID;
  int64_t OperatorID = 0;
  std::string OperatorName;
  Time CreatedAt;                         // set by the store on insert
  std::string ArtifactURLs;               // JSON array of artefact URLs
  std::optional<Time> ArtifactUpdatedAt;  // last merge that changed the list

  static constexpr std::string_view TableName() { return "management_audit_logs"; }
  static const orm::Schema& OrmSchema();
};

// The statuses of batches and items that the store itself reads or writes.
inline constexpr std::string_view kManagementParseQueued = "queued";
inline constexpr std::string_view kManagementParseRunning = "running";
inline constexpr std::string_view kManagementParseFailed = "failed";

// One asynchronous parse request of an operator (table management_parse_batches).
struct ManagementParseBatchPO {
  std::string BatchID;  // chosen by the caller
  int64_t OperatorID = 0;
  std::string OperatorName;
  std::string Status;
  int64_t TotalItems = 0;
  int64_t CompletedItems = 0;
  int64_t SuccessItems = 0;
  int64_t FailedItems = 0;
  int64_t TimeoutItems = 0;
  Time CreatedAt;  // set on insert when zero
  std::optional<Time> StartedAt;
  std::optional<Time> FinishedAt;

  static constexpr std::string_view TableName() { return "management_parse_batches"; }
  static const orm::Schema& OrmSchema();
};

// The (batch_id, item_index) index of the items; not unique.
inline constexpr std::string_view kManagementParseItemBatchIndex =
    "idx_management_parse_item_batch_idx";

// One input of a parse batch (table management_parse_items).
struct ManagementParseItemPO {
  int64_t ID = 0;  // assigned by the database, written back on insert
  std::string BatchID;
  int64_t ItemIndex = 0;
  std::string Input;
  std::string InputType;
  std::string Status;
  std::string Prompt;
  std::string Reprompt;
  std::string MediaType;
  std::string ErrorMessage;
  bool VideoAnalysisUsed = false;
  bool VideoAnalysisFallback = false;
  std::string ExtractPresetID;
  std::string ExtractConfigOverride;
  std::string RepromptPresetID;
  std::string RepromptConfigOverride;
  std::string LastPhase;
  std::string RequestID;
  std::string ConversationID;
  std::string SessionID;
  std::string ExtractRequestID;
  std::string ExtractConversationID;
  std::string ExtractSessionID;
  std::string RepromptRequestID;
  std::string RepromptConversationID;
  std::string RepromptSessionID;
  Time CreatedAt;  // set on insert when zero
  Time UpdatedAt;  // set on every insert and update
  std::optional<Time> FinishedAt;

  static constexpr std::string_view TableName() { return "management_parse_items"; }
  static const orm::Schema& OrmSchema();
};

// Job types, statuses and the stages the store reads or writes.
inline constexpr std::string_view kManagementJobResearch = "research";
inline constexpr std::string_view kManagementJobTopVideos = "top_videos";
inline constexpr std::string_view kManagementJobTopAds = "top_ads";
inline constexpr std::string_view kManagementJobQueued = "queued";
inline constexpr std::string_view kManagementJobRunning = "running";
inline constexpr std::string_view kManagementJobSuccess = "success";
inline constexpr std::string_view kManagementJobFailed = "failed";
inline constexpr std::string_view kManagementStageMetricsQueued = "metrics_queued";
inline constexpr std::string_view kManagementStageMetricsRetrying = "metrics_retrying";
inline constexpr std::string_view kManagementStageMetricsPolling = "metrics_polling";
inline constexpr std::string_view kManagementStageMetricsSubmitting = "metrics_submitting";
inline constexpr std::string_view kManagementStageMetricsSubmitUnknown = "metrics_submit_unknown";
inline constexpr std::string_view kManagementStageRankingSubmitting = "ranking_submitting";
inline constexpr std::string_view kManagementStageRankingSubmitUnknown = "ranking_submit_unknown";
inline constexpr std::string_view kManagementStageDetailSubmitting = "detail_submitting";
inline constexpr std::string_view kManagementStageDetailSubmitUnknown = "detail_submit_unknown";

// The (created_at DESC, job_id DESC) index of the jobs; not unique.
inline constexpr std::string_view kManagementTrendSearchCreatedJobIndex =
    "idx_management_trend_search_created_job";

// One trend-search job (table management_trend_search_jobs): a research job, or a marketing job
// (top videos, top ads) that workers take under a lease.
struct ManagementTrendSearchJobPO {
  std::string JobID;  // chosen by the caller
  int64_t OperatorID = 0;
  std::string OperatorName;
  std::string Topic;
  std::string PresetID;
  std::string Geo;
  std::string Language;
  std::string Status;
  std::string ResultJSON;
  std::string SubmissionFingerprint;  // NOT NULL DEFAULT ''
  std::string ErrorMessage;
  std::string JobType;  // empty counts as research
  int64_t SchemaVersion = 0;
  std::string Stage;
  std::string FetchParamsJSON;
  std::string ProviderRunID;
  std::string ProviderDatasetID;
  std::string DetailProviderRunID;
  std::string DetailDatasetID;
  int64_t ProviderPollAttempts = 0;
  int64_t DetailAttempts = 0;
  int64_t CandidateCount = 0;
  int64_t DetailsSuccessCount = 0;
  int64_t DetailsFailedCount = 0;
  std::string WorkerScope;
  std::string LeaseOwner;
  std::optional<Time> LeaseExpiresAt;  // NULL: no lease held
  std::optional<Time> NextAttemptAt;   // NULL: at once
  int64_t Attempts = 0;
  std::string RequestID;
  std::string ConversationID;
  std::string SessionID;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> StartedAt;
  std::optional<Time> FinishedAt;

  static constexpr std::string_view TableName() { return "management_trend_search_jobs"; }
  static const orm::Schema& OrmSchema();
};

// One file stored in object storage for a job (table management_trend_search_artifacts).
struct ManagementTrendSearchArtifactPO {
  std::string ArtifactID;  // chosen by the caller
  std::string UploadID;    // unique
  std::string JobID;
  std::string Platform;
  std::string SourceURL;
  std::string SourceContentID;
  std::string OSSKey;  // unique
  std::string Name;
  std::string MIMEType;
  int64_t SizeBytes = 0;
  std::string SHA256;
  std::string ETag;
  std::string Status;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> ConfirmedAt;

  static constexpr std::string_view TableName() { return "management_trend_search_artifacts"; }
  static const orm::Schema& OrmSchema();
};

// Media handle statuses.
inline constexpr std::string_view kManagementMediaAvailable = "available";
inline constexpr std::string_view kManagementMediaMaterializing = "materializing";
inline constexpr std::string_view kManagementMediaReady = "ready";
inline constexpr std::string_view kManagementMediaFailed = "failed";

// The unique (job_id, source_content_id) index of the media handles.
inline constexpr std::string_view kManagementMediaJobContentIndex = "idx_trend_media_job_content";

// One provider media URL of a job's source content, materialised by a worker into an artefact
// (table management_trend_search_media_handles).
struct ManagementTrendSearchMediaHandlePO {
  std::string HandleID;  // chosen by the caller
  std::string JobID;
  std::string Platform;
  std::string SourceURL;
  std::string SourceContentID;
  std::string ProviderMediaURL;  // emptied once expired
  std::string Status;
  std::string ArtifactID;
  int64_t Attempts = 0;
  std::string LastError;
  Time ExpiresAt;  // always written
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> MaterializedAt;

  static constexpr std::string_view TableName() { return "management_trend_search_media_handles"; }
  static const orm::Schema& OrmSchema();
};

}  // namespace zelnor::database
