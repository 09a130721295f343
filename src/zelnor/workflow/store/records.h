// The run side's tables: solutions, internal solution launches, internal project creates, workflow
// versions, workflow runs and workflow node runs, with their status vocabularies. Each record is
// the one definition of its table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/time.h"
#include "zelnor/orm/column.h"
#include "zelnor/orm/schema.h"

namespace zelnor::workflow {

using SolutionOwnerType = std::string;
using SolutionVisibility = std::string;
using SolutionStatus = std::string;
using WorkflowVersionOwnerType = std::string;
using WorkflowVersionStatus = std::string;
using WorkflowRunSourceType = std::string;
using WorkflowRunStatus = std::string;
using WorkflowNodeRunStatus = std::string;
using WorkflowNodeType = std::string;
using ExecutionBackend = std::string;

// Statuses are plain strings, both in the records and in the tables, so the compiler does not
// catch a misspelt one. Changing a value here leaves rows already stored with the old text
// unmatched.
inline constexpr std::string_view kWorkflowVersionDraft = "draft";
inline constexpr std::string_view kWorkflowVersionPublished = "published";

// Run statuses. The first three are still open and the last four are final. TerminalRunStatuses
// spells the final ones out as its own literals, so a new final status has to be added there as
// well.
inline constexpr std::string_view kRunQueued = "queued";
inline constexpr std::string_view kRunRunning = "running";
inline constexpr std::string_view kRunWaitingApproval = "waiting_approval";
inline constexpr std::string_view kRunCompleted = "completed";
inline constexpr std::string_view kRunCompletedWithFailures = "completed_with_failures";
inline constexpr std::string_view kRunFailed = "failed";
inline constexpr std::string_view kRunCanceled = "canceled";

// Node run statuses, with the first four open and the last four final; TerminalNodeRunStatuses
// repeats the final ones. Several texts equal those of runs, so a bare "failed" does not show
// which kind of record it came from.
inline constexpr std::string_view kNodeRunPending = "pending";
inline constexpr std::string_view kNodeRunRunning = "running";
inline constexpr std::string_view kNodeRunWaitingApproval = "waiting_approval";
inline constexpr std::string_view kNodeRunPendingConfirmation = "pending_confirmation";
inline constexpr std::string_view kNodeRunCompleted = "completed";
inline constexpr std::string_view kNodeRunFailed = "failed";
// Final for a node, but no run status has this text, so IsTerminalRunStatus returns false for it.
inline constexpr std::string_view kNodeRunSkipped = "skipped";
inline constexpr std::string_view kNodeRunCanceled = "canceled";

// "completed", "failed", "skipped", "canceled".
const std::vector<std::string>& TerminalNodeRunStatuses();
// Gives false for a text it does not know, so a misspelt or newly added status reads as still in
// progress.
bool IsTerminalNodeRunStatus(std::string_view status);
// "completed", "completed_with_failures", "failed", "canceled".
const std::vector<std::string>& TerminalRunStatuses();
// Meant for a run's status; passing a node's gives a wrong answer for "skipped", which is final
// there but unknown here.
bool IsTerminalRunStatus(std::string_view status);

// A row has two identifiers: ID, the numeric primary key the database counts up, and SolutionID, a
// unique string of up to 64 characters. They differ in type, so one cannot stand in for the other.
struct SolutionPO {
  int64_t ID = 0;
  std::string SolutionID;
  std::optional<std::string> SourceSolutionID;
  SolutionOwnerType OwnerType;
  // Optional members keep "not set" apart from a real value such as 0 or an empty string; check
  // them before reading.
  std::optional<int64_t> OwnerUserID;
  std::optional<int64_t> WorkspaceID;
  std::optional<std::string> ProjectID;
  std::string Name;
  std::string Description;
  std::string Category;
  orm::Json Tags;
  std::optional<std::string> CoverResourceID;
  std::string DefaultWorkflowID;
  SolutionVisibility Visibility;
  SolutionStatus Status;
  orm::Json Config;
  orm::Json ConfigOverrides;
  bool IsOfficial = false;
  std::optional<int64_t> CreatedBy;
  std::optional<int64_t> UpdatedBy;
  std::optional<Time> DeletedAt;
  Time CreatedAt;
  Time UpdatedAt;

  static std::string TableName() { return "solutions"; }
  static const orm::Schema& OrmSchema();
};

// One launch request and what came of it. CallerService and ClientRequestID together identify the
// request, and the table holds one row per pair.
struct InternalSolutionLaunchPO {
  int64_t ID = 0;
  std::string LaunchID;
  std::string CallerService;
  std::string ClientRequestID;
  // Required, but not part of the unique key, so it can be compared after a row has been found by
  // caller and request id.
  std::string RequestFingerprint;
  int64_t UserID = 0;
  std::string WorkspaceID;
  std::string LaunchType;
  // A number here, whereas SolutionPO::SolutionID is a string; the two share a name but cannot be
  // compared directly.
  int64_t SolutionID = 0;
  std::string BrandkitID;
  // Plain strings from here on mean that an unset id is empty, not absent, unlike the optional
  // ProjectID of SolutionPO.
  std::string ProjectID;
  std::string ThreadID;
  std::string CanvasID;
  std::string WorkflowID;
  std::string WorkflowRunID;
  std::string EventStreamID;
  orm::Json GraphSnapshot;
  orm::Json InputRefs;
  std::string EntrySource;
  std::string Status;
  std::string LastError;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> CompletedAt;

  static std::string TableName() { return "internal_solution_launches"; }
  static const orm::Schema& OrmSchema();
};

// One project create request, keyed by caller and request id like a launch, but with a claim
// version that decides which holder may still write to the row.
struct InternalWorkflowProjectCreatePO {
  int64_t ID = 0;
  std::string CreateID;
  std::string CallerService;
  std::string ClientRequestID;
  std::string RequestFingerprint;
  int64_t UserID = 0;
  std::string WorkspaceID;
  std::string ProjectID;
  std::string ThreadID;
  std::string CanvasID;
  orm::Json ResponsePayload;
  std::string Status;
  std::string LastError;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> CompletedAt;
  // The claim's fence: 1 when created, raised by one at every takeover. A save of a stored row
  // and a release apply only while the row still carries the holder's version.
  int64_t ClaimVersion = 0;

  static std::string TableName() { return "internal_workflow_project_creates"; }
  static const orm::Schema& OrmSchema();
};

// One compile diagnostic of a version (decoded from its compile_diagnostics column).
struct CanvasCompileDiagnostic {
  std::string Level;
  // Either id may be empty when the diagnostic names no node or no edge; the JSON form then leaves
  // that key out.
  std::string NodeID;
  std::string EdgeID;
  std::string Code;
  std::string Message;

  // Compares all five members, so two diagnostics that differ in message alone are not equal.
  friend bool operator==(const CanvasCompileDiagnostic&, const CanvasCompileDiagnostic&) = default;
  static const json::Record<CanvasCompileDiagnostic>& JsonRecord();
};

// Diagnostics exist here in two forms, the raw column and the decoded list. Nothing keeps them in
// step after loading: a change to the list does not reach the column, and a change to the column
// shows in the list after another AfterFind.
struct WorkflowVersionPO {
  int64_t ID = 0;
  std::string WorkflowID;
  int64_t Version = 0;
  WorkflowVersionOwnerType OwnerType;
  std::string OwnerID;
  orm::Json GraphDraft;
  orm::Json CompiledPlan;
  orm::Json CompileDiagnosticsJSON;  // the raw column
  int64_t SchemaVersion = 0;
  std::string PlanChecksum;
  WorkflowVersionStatus Status;
  std::optional<int64_t> CreatedBy;
  Time CreatedAt;
  std::optional<Time> PublishedAt;
  std::optional<Time> DeprecatedAt;
  // Not a column: the decoded diagnostics, filled by AfterFind.
  std::vector<CanvasCompileDiagnostic> CompileDiagnostics;

  static std::string TableName() { return "workflow_versions"; }
  static const orm::Schema& OrmSchema();
  // The JSON form: the decoded diagnostics under compile_diagnostics (left out when empty), never
  // the raw column.
  static const json::Record<WorkflowVersionPO>& JsonRecord();
};

// The load hook of a version row: empties CompileDiagnostics, then decodes the column into it when
// it is not empty; a column that does not decode leaves the list empty. Never fails.
Status AfterFind(WorkflowVersionPO* version);

// One run of a workflow. It records the version number and plan checksum itself, so both can be
// read without loading the version row.
struct WorkflowRunPO {
  int64_t ID = 0;
  std::string WorkflowRunID;
  // Not unique in the table, so a lookup by this id has to allow for several runs.
  std::string ClientRunID;
  std::string WorkflowID;
  int64_t WorkflowVersion = 0;
  std::string PlanChecksum;
  WorkflowRunSourceType SourceType;
  std::string SourceID;
  std::optional<std::string> ProjectID;
  std::optional<std::string> ThreadID;
  std::optional<std::string> CanvasID;
  std::optional<int64_t> WorkspaceID;
  int64_t UserID = 0;
  std::string ActorType;
  std::string ActorID;
  std::optional<int64_t> DelegatedBy;
  std::string BillingSubjectType;
  std::string BillingSubjectID;
  std::optional<std::string> InitiatorAgentRunID;
  WorkflowRunStatus Status;
  // Stored as execution_backend; the member has a longer name than its column because
  // ExecutionBackend is already the type's name.
  ExecutionBackend ExecutionBackendName;
  std::string EventStreamID;
  std::string TemporalWorkflowID;
  std::optional<std::string> TemporalRunID;
  std::string TemporalTaskQueue;
  std::string WorkflowRuntimeVersion;
  std::string CanvasFreeOrigin;
  orm::Json InputRefs;
  orm::Json ContextRefs;
  orm::Json OutputRefs;
  orm::Json RunSummary;
  orm::Json CurrentNodeIDs;
  orm::Json EventCursor;
  orm::Json Error;
  // Empty until a time is set, so a missing start or end can be told from a real time.
  std::optional<Time> StartedAt;
  std::optional<Time> CompletedAt;
  Time CreatedAt;
  Time UpdatedAt;

  static std::string TableName() { return "workflow_runs"; }
  static const orm::Schema& OrmSchema();
};

// One attempt at one node within a run. A retry is a row of its own, so a node can have several
// rows and its state has to be read from the right attempt.
struct WorkflowNodeRunPO {
  int64_t ID = 0;
  std::string NodeRunID;
  std::string WorkflowRunID;
  std::string NodeID;
  WorkflowNodeType NodeType;
  std::string NodeInterface;
  // Part of the unique key with the run and node. It starts at 0 in a new object, so a retry has
  // to set a different number before it is inserted.
  int64_t Attempt = 0;
  WorkflowNodeRunStatus Status;
  orm::Json InputRefs;
  orm::Json OutputRefs;
  orm::Json OutputSummary;
  orm::Json OutputMetadata;
  std::optional<std::string> AgentRunID;
  orm::Json DecisionContract;
  orm::Json PolicyResult;
  orm::Json SelectedNextNodes;
  orm::Json Patch;
  std::optional<std::string> TemporalActivityID;
  std::string ExternalJobID;
  // Must be filled with a distinct value for each row, since the unique index covers the whole
  // table and an empty string counts as a value too.
  std::string IdempotencyKey;
  orm::Json GuardState;
  orm::Json EventRefs;
  orm::Json Usage;
  orm::Json Error;
  std::optional<Time> StartedAt;
  std::optional<Time> CompletedAt;
  Time CreatedAt;
  Time UpdatedAt;

  static std::string TableName() { return "workflow_node_runs"; }
  static const orm::Schema& OrmSchema();
};

}  // namespace zelnor::workflow
