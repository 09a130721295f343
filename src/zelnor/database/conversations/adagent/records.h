// The row record of ad agent schedules: a recurring prompt that a user keeps in one thread of one
// project, fired by the host's runner under a lease (lease_token, lease_until).
//
// No code of ours creates this table, its indexes or constraints: the host's schema provides them,
// the declaration below is the schema the stores expect, and every operation probes for the table
// first (AdAgentSchedulesEnabled). Tests make it with testsupport::CreateHostTables. Besides the
// request, owner, due (runtime_scope, enabled, next_run_at, id) and lease (runtime_scope,
// lease_until) indexes, the host's migration adds the partial index idx_ad_agent_schedule_pending
// on (runtime_scope, pending_at, id) WHERE pending_at IS NOT NULL, which serves the runner's due
// listing of pending firings. Both end with the id, so the listing reads schedules due at the same
// instant in its order from the index instead of gathering and sorting all of them;
// kAdAgentScheduleDueIndexesSQL is the host's migration step that gives an existing table these two
// indexes (the tests run it too).
//
// Ad agent revisions, retry heads, titles and shortcut runs (generation_revisions.h, retry_heads.h,
// first_run_titles.h, shortcut_runs.h). The family links nativeprotocol, tasks, agent and resources
// for these (none of them links it back). The revision table is the host's
// (AdAgentGenerationRevisionPO, made by CreateHostTables, probed first: no table, no governed
// call; a probe that fails is the call's error, never "no table"). Both revision entry points run
// inside WithNativeProtocolInvocation (task, then run, FOR UPDATE) and read the revisions without
// locks; the approval call reads each call's bound request in a savepoint (a failed read only skips
// the call); a governed execute call registers its call binding, runs the caller's callback and the
// resume attempt in that one transaction and says governed only after the commit. Retry heads are
// task commands ("ad_generation_retry"): claim and save are single UPDATEs conditional on (command
// id, attempts), the claim on the caller's now (a "processing" head is stale after 60 s), the save
// on the process clock; the jsonb paths are constants with bound values (json_extract on SQLite).
// AdGenerationRetryCancellationAuthorized runs in the workflow store's transaction: the receipt
// command (read unlocked), the receipt's live workflow through OverlayNativeRetryReceipt, then the
// head read, which locks at most two heads FOR UPDATE, so a concurrent claim of the head waits for
// the caller's transaction (retry_heads_test.cpp, retry_cancellation_test.cpp); a blank workflow
// run id is refused unsent (it would match a retry whose workflow is not known yet). The shortcut
// run scan answers no runs for a limit below 1 (a negative one is never "no limit"), unsent. The
// shortcut message insert and the completion lock the task, then the run; the result lock takes FOR
// SHARE on the resource version, then the message.
//
// Benchmark: bench/ad_agent_bench (what it measures and its figures: bench/README.md).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/time.h"
#include "zelnor/orm/column.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// The host's migration step (run once) that rebuilds the runner's two due indexes in the shape
// the record declares: idx_ad_agent_schedule_due on (runtime_scope, enabled, next_run_at, id) and
// idx_ad_agent_schedule_pending on (runtime_scope, pending_at, id) WHERE pending_at IS NOT NULL.
extern const std::string_view kAdAgentScheduleDueIndexesSQL;

// The host's migration step (run once) of the workspace listing's two indexes, one per branch of
// the listing (workspace_views.h), each in the listing's order (project_id, id) after its
// equalities: idx_ad_agent_schedule_workspace_public on the live rows by public workspace id, and
// idx_ad_agent_schedule_workspace_legacy on the live rows without one by legacy workspace id.
extern const std::string_view kAdAgentScheduleWorkspacePageIndexesSQL;

// One schedule. Its owner is (RuntimeScope, UserID, ProjectID, ThreadID); the three JSON
// configurations are the host's and the store never reads them; every next due time comes from
// the caller.
struct AdAgentSchedulePO {
  std::string ID;  // a random UUID unless the creator gives one
  int64_t UserID = 0;
  std::string WorkspaceID;          // legacy workspace id; creation stores it empty
  std::string OstrandeWorkspaceID;  // public workspace id
  std::string ProjectID;
  std::string ThreadID;
  std::string RuntimeScope;  // the host's name of the runtime that owns the schedule
  std::string Name;
  std::string Prompt;
  orm::Json TargetConfigJSON;
  orm::Json ScheduleConfigJSON;
  orm::Json RoutingJSON;
  std::string TextModel;
  std::string RequestID;    // the creator's idempotency key
  std::string RequestHash;  // the creator's digest of the creation request
  int64_t Revision = 0;     // 1 at creation, one more with every owner change
  bool Enabled = false;
  std::optional<Time> NextRunAt;
  std::optional<Time> PendingAt;  // the due time of the firing in progress
  std::string PendingRunID;       // the run started for the pending firing
  std::string LastRunID;
  std::string LastTaskID;
  std::string LastStatus;  // "running" while a run is out, then the runner's final status
  std::string LastErrorCode;
  std::optional<Time> LastFireAt;  // the due time of the last finished firing
  std::string LeaseToken;          // empty while no runner holds the schedule
  std::optional<Time> LeaseUntil;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> DeletedAt;  // set once, by the owner's deletion

  static constexpr std::string_view TableName() { return "ad_agent_schedules"; }
  static const orm::Schema& OrmSchema();
};

// The columns of one agent run that the schedule history shows (a projection of
// agent_platform_runs, read without linking the agent store).
struct AdAgentScheduleHistoryRun {
  std::string RunID;
  std::string ProjectID;
  std::string ThreadID;
  std::string ClientRunID;
  orm::Json ContinuationContextJSON;

  static const orm::Schema& OrmSchema();
};

// A revision of a prepared generation request of an ad agent task on the native protocol, as the
// store reads it. The host writes these rows (proposal, decisions, receipt, confirmation) and its
// schema provides the table; the store probes for it first (AdAgentGenerationRevisionsEnabled).
// Once ConfirmedAt is set, the task's execute call for RequestID runs EffectiveRequestID instead;
// among confirmed versions of one request the highest governs.
struct AdAgentGenerationRevisionPO {
  std::string ProposalID;
  std::string TaskID;
  std::string RequestID;  // the prepared request that is revised
  int64_t Version = 0;    // unique per (task, request); higher is newer
  std::string RunID;      // the agent run the revision belongs to
  std::string ParentSessionID;
  std::string EffectiveRequestID;  // the prepared request executed instead
  orm::Json SourceJSON;            // the ad agent source the revision was made for
  orm::Json PayloadJSON;
  orm::Json DecisionsJSON;
  orm::Json ReceiptJSON;
  Time CreatedAt;
  Time ExpiresAt;
  std::optional<Time> ConfirmedAt;  // null until confirmed

  static constexpr std::string_view TableName() { return "ad_agent_generation_revisions"; }
  static const orm::Schema& OrmSchema();
};

}  // namespace zelnor::database
