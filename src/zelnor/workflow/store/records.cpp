/*
 * Builds the table schemas and JSON descriptions for the workflow run side's records, and answers
 * whether a status is final. Each schema ties a record's members to columns by name and member
 * pointer, so the struct in the header and the chain here have to change together. A stored
 * version row passes through AfterFind, which turns its raw diagnostics column into a typed list,
 * and JsonRecord then writes that list instead of the column. The schemas, JSON descriptions and
 * status lists are built on first use and shared by later callers as read-only references.
 */
#include "zelnor/workflow/store/records.h"

#include <algorithm>
#include <string>
#include <vector>

#include "zelnor/base/json/reader.h"
#include "zelnor/orm/json_codec.h"

namespace zelnor::workflow {

const std::vector<std::string>& TerminalNodeRunStatuses() {
  // The vector is allocated once and never deleted; the static only holds a reference to it. No
  // destructor runs at exit, so code running during shutdown can still use the list, and C++ makes
  // the first call's initialisation thread-safe.
  static const std::vector<std::string>& statuses =
      *new std::vector<std::string>{"completed", "failed", "skipped", "canceled"};
  return statuses;
}

bool IsTerminalNodeRunStatus(std::string_view status) {
  const auto& all = TerminalNodeRunStatuses();
  // The comparison is exact and case-sensitive. An empty or unknown status is not found and
  // therefore counts as not finished, e.g. "Completed" gives false while "completed" gives true.
  return std::find(all.begin(), all.end(), status) != all.end();
}

const std::vector<std::string>& TerminalRunStatuses() {
  // This list differs from the node list in two entries: it has "completed_with_failures" and
  // lacks "skipped". The two must not be swapped, since a skipped node is finished while a run has
  // no such end state.
  static const std::vector<std::string>& statuses =
      *new std::vector<std::string>{"completed", "completed_with_failures", "failed", "canceled"};
  return statuses;
}

bool IsTerminalRunStatus(std::string_view status) {
  const auto& all = TerminalRunStatuses();
  // For "completed_with_failures" this gives true where IsTerminalNodeRunStatus gives false; for
  // "skipped" it is the other way round. For "waiting_approval" both give false.
  return std::find(all.begin(), all.end(), status) != all.end();
}

using orm::AutoIncrement;
using orm::ColumnName;
using orm::Default;
using orm::Index;
using orm::NotNull;
using orm::PrimaryKey;
using orm::Size;
using orm::UniqueIndex;

const orm::Schema& SolutionPO::OrmSchema() {
  using R = SolutionPO;
  // Column names are derived from the field string unless ColumnName overrides them, e.g.
  // "OwnerID" becomes owner_id, so renaming a field string renames its column. The three fields
  // that name idx_solutions_owner form one index, with the numbers giving the column order: owner
  // type, then user, then workspace. A lookup by workspace alone does not start at the front of
  // that index.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(TableName())
          .Field("ID", &R::ID, PrimaryKey, AutoIncrement)
          .Field("SolutionID", &R::SolutionID, Size(64), NotNull, UniqueIndex())
          .Field("SourceSolutionID", &R::SourceSolutionID, Size(64))
          .Field("OwnerType", &R::OwnerType, Size(32), NotNull, Index("idx_solutions_owner", 1))
          .Field("OwnerUserID", &R::OwnerUserID, Index("idx_solutions_owner", 2))
          .Field("WorkspaceID", &R::WorkspaceID, Index("idx_solutions_owner", 3))
          .Field("ProjectID", &R::ProjectID, Size(128))
          .Field("Name", &R::Name, Size(255), NotNull)
          .Field("Description", &R::Description, orm::SqlType("text"))
          .Field("Category", &R::Category, Size(64), Index())
          .Field("Tags", &R::Tags)
          .Field("CoverResourceID", &R::CoverResourceID, Size(128))
          .Field("DefaultWorkflowID", &R::DefaultWorkflowID, Size(64), NotNull,
                 Index("idx_solutions_default_workflow_id"))
          .Field("Visibility", &R::Visibility, Size(32), NotNull, Index())
          .Field("Status", &R::Status, Size(32), NotNull, Index())
          .Field("Config", &R::Config)
          .Field("ConfigOverrides", &R::ConfigOverrides)
          .Field("IsOfficial", &R::IsOfficial, NotNull, Default("false"))
          .Field("CreatedBy", &R::CreatedBy)
          .Field("UpdatedBy", &R::UpdatedBy)
          .Field("DeletedAt", &R::DeletedAt, Index())
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Build());
  return schema;
}

const orm::Schema& InternalSolutionLaunchPO::OrmSchema() {
  using R = InternalSolutionLaunchPO;
  // The caller service and client request id share one unique index, so a caller can use a request
  // id for one launch row, while two different callers may use the same id. The fingerprint is
  // outside that index: a second insert with the same pair collides even when its fingerprint
  // differs. Default takes SQL text, which is why the string default carries its own single
  // quotes.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(TableName())
          .Field("ID", &R::ID, PrimaryKey, AutoIncrement)
          .Field("LaunchID", &R::LaunchID, Size(64), NotNull, UniqueIndex())
          .Field("CallerService", &R::CallerService, Size(128), NotNull,
                 UniqueIndex("idx_internal_solution_launch_request", 1))
          .Field("ClientRequestID", &R::ClientRequestID, Size(128), NotNull,
                 UniqueIndex("idx_internal_solution_launch_request", 2))
          .Field("RequestFingerprint", &R::RequestFingerprint, Size(64), NotNull)
          .Field("UserID", &R::UserID, NotNull, Index())
          .Field("WorkspaceID", &R::WorkspaceID, Size(128), NotNull, Index())
          .Field("LaunchType", &R::LaunchType, Size(32), NotNull, Default("'solution'"), Index())
          .Field("SolutionID", &R::SolutionID, NotNull, Index())
          .Field("BrandkitID", &R::BrandkitID, Size(128), Index())
          .Field("ProjectID", &R::ProjectID, Size(128), Index())
          .Field("ThreadID", &R::ThreadID, Size(128))
          .Field("CanvasID", &R::CanvasID, Size(128))
          .Field("WorkflowID", &R::WorkflowID, Size(128))
          .Field("WorkflowRunID", &R::WorkflowRunID, Size(128))
          .Field("EventStreamID", &R::EventStreamID, Size(256))
          .Field("GraphSnapshot", &R::GraphSnapshot)
          .Field("InputRefs", &R::InputRefs)
          .Field("EntrySource", &R::EntrySource, Size(128))
          .Field("Status", &R::Status, Size(32), NotNull, Index())
          .Field("LastError", &R::LastError, orm::SqlType("text"))
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Field("CompletedAt", &R::CompletedAt)
          .Build());
  return schema;
}

const orm::Schema& InternalWorkflowProjectCreatePO::OrmSchema() {
  using R = InternalWorkflowProjectCreatePO;
  // The caller service and client request id together are unique, as they are for launches, so a
  // repeated create request meets the existing row instead of adding one. ClaimVersion defaults to
  // 0 in the database, below the 1 a created claim starts with, so a row inserted without that
  // column does not look like a first claim.
  static const orm::Schema& schema =
      *new orm::Schema(orm::Declare<R>(TableName())
                           .Field("ID", &R::ID, PrimaryKey, AutoIncrement)
                           .Field("CreateID", &R::CreateID, Size(64), NotNull, UniqueIndex())
                           .Field("CallerService", &R::CallerService, Size(128), NotNull,
                                  UniqueIndex("idx_internal_workflow_project_create_request", 1))
                           .Field("ClientRequestID", &R::ClientRequestID, Size(128), NotNull,
                                  UniqueIndex("idx_internal_workflow_project_create_request", 2))
                           .Field("RequestFingerprint", &R::RequestFingerprint, Size(64), NotNull)
                           .Field("UserID", &R::UserID, NotNull, Index())
                           .Field("WorkspaceID", &R::WorkspaceID, Size(128), NotNull, Index())
                           .Field("ProjectID", &R::ProjectID, Size(128), Index())
                           .Field("ThreadID", &R::ThreadID, Size(128))
                           .Field("CanvasID", &R::CanvasID, Size(128))
                           .Field("ResponsePayload", &R::ResponsePayload)
                           .Field("Status", &R::Status, Size(32), NotNull, Index())
                           .Field("LastError", &R::LastError, orm::SqlType("text"))
                           .Field("CreatedAt", &R::CreatedAt)
                           .Field("UpdatedAt", &R::UpdatedAt)
                           .Field("CompletedAt", &R::CompletedAt)
                           .Field("ClaimVersion", &R::ClaimVersion, NotNull, Default("0"))
                           .Build());
  return schema;
}

const json::Record<CanvasCompileDiagnostic>& CanvasCompileDiagnostic::JsonRecord() {
  using R = CanvasCompileDiagnostic;
  // The same description serves both directions: AfterFind decodes the stored column through it,
  // and marshalling a version writes its diagnostics through it. Changing a key here therefore
  // also changes which stored rows can still be read. The node and edge ids vanish from the output
  // when empty, while level, code and message are written even if empty.
  static const auto& r = *new auto(json::Record<R>("CanvasCompileDiagnostic")
                                       .Field("level", &R::Level)
                                       .Field("node_id", &R::NodeID, json::kOmitEmpty)
                                       .Field("edge_id", &R::EdgeID, json::kOmitEmpty)
                                       .Field("code", &R::Code)
                                       .Field("message", &R::Message));
  return r;
}

const orm::Schema& WorkflowVersionPO::OrmSchema() {
  using R = WorkflowVersionPO;
  // The workflow id and version number are unique together, so version 2 can exist once per
  // workflow but in many workflows. Neither column is unique by itself. The raw diagnostics member
  // gets an explicit column name because its own name ends in JSON. The decoded list,
  // CompileDiagnostics, is deliberately absent from the chain, so changes made to it are not
  // stored.
  static const orm::Schema& schema =
      *new orm::Schema(orm::Declare<R>(TableName())
                           .Field("ID", &R::ID, PrimaryKey, AutoIncrement)
                           .Field("WorkflowID", &R::WorkflowID, Size(64), NotNull,
                                  UniqueIndex("idx_workflow_versions_workflow_version", 1))
                           .Field("Version", &R::Version, NotNull,
                                  UniqueIndex("idx_workflow_versions_workflow_version", 2))
                           .Field("OwnerType", &R::OwnerType, Size(32), NotNull, Index())
                           .Field("OwnerID", &R::OwnerID, Size(512), NotNull, Index())
                           .Field("GraphDraft", &R::GraphDraft)
                           .Field("CompiledPlan", &R::CompiledPlan)
                           .Field("CompileDiagnosticsJSON", &R::CompileDiagnosticsJSON,
                                  ColumnName("compile_diagnostics"))
                           .Field("SchemaVersion", &R::SchemaVersion, NotNull)
                           .Field("PlanChecksum", &R::PlanChecksum, Size(128), NotNull, Index())
                           .Field("Status", &R::Status, Size(32), NotNull, Index())
                           .Field("CreatedBy", &R::CreatedBy)
                           .Field("CreatedAt", &R::CreatedAt)
                           .Field("PublishedAt", &R::PublishedAt)
                           .Field("DeprecatedAt", &R::DeprecatedAt)
                           .Build());
  return schema;
}

const json::Record<WorkflowVersionPO>& WorkflowVersionPO::JsonRecord() {
  using R = WorkflowVersionPO;
  // The compile_diagnostics key takes the decoded list, although the column of that name belongs
  // to CompileDiagnosticsJSON. A loaded row must pass through AfterFind before it is marshalled;
  // otherwise the list is empty and the key is left out even though the column holds entries.
  static const auto& r =
      *new auto(json::Record<R>("WorkflowVersionPO")
                    .Field("id", &R::ID)
                    .Field("workflow_id", &R::WorkflowID)
                    .Field("version", &R::Version)
                    .Field("owner_type", &R::OwnerType)
                    .Field("owner_id", &R::OwnerID)
                    .Field("graph_draft", &R::GraphDraft)
                    .Field("compiled_plan", &R::CompiledPlan)
                    .Field("compile_diagnostics", &R::CompileDiagnostics, json::kOmitEmpty)
                    .Field("schema_version", &R::SchemaVersion)
                    .Field("plan_checksum", &R::PlanChecksum)
                    .Field("status", &R::Status)
                    .Field("created_by", &R::CreatedBy)
                    .Field("created_at", &R::CreatedAt)
                    .Field("published_at", &R::PublishedAt)
                    .Field("deprecated_at", &R::DeprecatedAt));
  return r;
}

Status AfterFind(WorkflowVersionPO* version) {
  // A null row is accepted as nothing to do, so callers get Ok and not an error.
  if (version == nullptr) return Ok();
  // Clearing comes before both the empty check and the decoding, so an object reused for another
  // row cannot keep the previous row's diagnostics on either path.
  version->CompileDiagnostics.clear();
  if (version->CompileDiagnosticsJSON.empty()) return Ok();
  json::ReadOptions read;
  // A repeated key within an object does not count as an error; the later value is kept, e.g.
  // {"level":"warn","level":"error"} yields "error".
  read.duplicates = json::Duplicates::kLastWins;
  // The expected shape, a list of flat objects, needs just two levels of nesting, so this limit
  // leaves wide room for ordinary data while bounding how deep the reader goes.
  read.max_depth = 64;
  // Decoding goes into a local list, so entries read before a failure further on are dropped with
  // it and never reach the row.
  std::vector<CanvasCompileDiagnostic> decoded;
  // A failed decode is swallowed on purpose: damaged diagnostics must not stop the version itself
  // from loading. An empty list therefore does not prove that the column was empty; the raw text
  // is still in CompileDiagnosticsJSON for a caller that has to tell the two apart.
  if (json::Unmarshal(version->CompileDiagnosticsJSON.text, &decoded, json::kLenient, read)) {
    version->CompileDiagnostics = std::move(decoded);
  }
  return Ok();
}

const orm::Schema& WorkflowRunPO::OrmSchema() {
  using R = WorkflowRunPO;
  // WorkflowRunID is unique, but ClientRunID is merely indexed, so the table itself accepts two
  // runs with the same client id. Two fields set their column names by hand: ExecutionBackendName
  // is stored as execution_backend, and CurrentNodeIDs as current_node_ids. Queries and FindColumn
  // use those column names, not the member names. The default for CanvasFreeOrigin is a quoted
  // empty SQL string, which satisfies NotNull when an insert leaves the column out.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(TableName())
          .Field("ID", &R::ID, PrimaryKey, AutoIncrement)
          .Field("WorkflowRunID", &R::WorkflowRunID, Size(64), NotNull, UniqueIndex())
          .Field("ClientRunID", &R::ClientRunID, Size(128), Index())
          .Field("WorkflowID", &R::WorkflowID, Size(64), NotNull, Index())
          .Field("WorkflowVersion", &R::WorkflowVersion, NotNull)
          .Field("PlanChecksum", &R::PlanChecksum, Size(128), NotNull, Index())
          .Field("SourceType", &R::SourceType, Size(32), NotNull, Index())
          .Field("SourceID", &R::SourceID, Size(128), NotNull, Index())
          .Field("ProjectID", &R::ProjectID, Size(128), Index())
          .Field("ThreadID", &R::ThreadID, Size(128), Index())
          .Field("CanvasID", &R::CanvasID, Size(128), Index())
          .Field("WorkspaceID", &R::WorkspaceID, Index())
          .Field("UserID", &R::UserID, NotNull, Index())
          .Field("ActorType", &R::ActorType, Size(32), Index())
          .Field("ActorID", &R::ActorID, Size(128), Index())
          .Field("DelegatedBy", &R::DelegatedBy, Index())
          .Field("BillingSubjectType", &R::BillingSubjectType, Size(32))
          .Field("BillingSubjectID", &R::BillingSubjectID, Size(128))
          .Field("InitiatorAgentRunID", &R::InitiatorAgentRunID, Size(128))
          .Field("Status", &R::Status, Size(32), NotNull, Index())
          .Field("ExecutionBackendName", &R::ExecutionBackendName, ColumnName("execution_backend"),
                 Size(32), Index())
          .Field("EventStreamID", &R::EventStreamID, Size(128), NotNull)
          .Field("TemporalWorkflowID", &R::TemporalWorkflowID, Size(128), Index())
          .Field("TemporalRunID", &R::TemporalRunID, Size(128))
          .Field("TemporalTaskQueue", &R::TemporalTaskQueue, Size(128), Index())
          .Field("WorkflowRuntimeVersion", &R::WorkflowRuntimeVersion, Size(128), Index())
          .Field("CanvasFreeOrigin", &R::CanvasFreeOrigin, Size(32), NotNull, Default("''"))
          .Field("InputRefs", &R::InputRefs)
          .Field("ContextRefs", &R::ContextRefs)
          .Field("OutputRefs", &R::OutputRefs)
          .Field("RunSummary", &R::RunSummary)
          .Field("CurrentNodeIDs", &R::CurrentNodeIDs, ColumnName("current_node_ids"))
          .Field("EventCursor", &R::EventCursor)
          .Field("Error", &R::Error)
          .Field("StartedAt", &R::StartedAt)
          .Field("CompletedAt", &R::CompletedAt)
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Build());
  return schema;
}

const orm::Schema& WorkflowNodeRunPO::OrmSchema() {
  using R = WorkflowNodeRunPO;
  // Run, node and attempt are unique together, so a retry needs a new attempt number: attempts 1
  // and 2 of a node can coexist in one run, but a second row for attempt 1 is rejected.
  // WorkflowRunID also has an index of its own beside its place in that one. IdempotencyKey is
  // unique across the whole table, not within a run, so a key has to differ between runs too.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(TableName())
          .Field("ID", &R::ID, PrimaryKey, AutoIncrement)
          .Field("NodeRunID", &R::NodeRunID, Size(96), NotNull, UniqueIndex())
          .Field("WorkflowRunID", &R::WorkflowRunID, Size(64), NotNull, Index(),
                 UniqueIndex("idx_node_runs_run_node_attempt", 1))
          .Field("NodeID", &R::NodeID, Size(128), NotNull,
                 UniqueIndex("idx_node_runs_run_node_attempt", 2))
          .Field("NodeType", &R::NodeType, Size(32), NotNull, Index())
          .Field("NodeInterface", &R::NodeInterface, Size(128), Index())
          .Field("Attempt", &R::Attempt, NotNull, UniqueIndex("idx_node_runs_run_node_attempt", 3))
          .Field("Status", &R::Status, Size(32), NotNull, Index())
          .Field("InputRefs", &R::InputRefs)
          .Field("OutputRefs", &R::OutputRefs)
          .Field("OutputSummary", &R::OutputSummary)
          .Field("OutputMetadata", &R::OutputMetadata)
          .Field("AgentRunID", &R::AgentRunID, Size(128), Index())
          .Field("DecisionContract", &R::DecisionContract)
          .Field("PolicyResult", &R::PolicyResult)
          .Field("SelectedNextNodes", &R::SelectedNextNodes)
          .Field("Patch", &R::Patch)
          .Field("TemporalActivityID", &R::TemporalActivityID, Size(128))
          .Field("ExternalJobID", &R::ExternalJobID, Size(128), Index())
          .Field("IdempotencyKey", &R::IdempotencyKey, Size(255), NotNull, UniqueIndex())
          .Field("GuardState", &R::GuardState)
          .Field("EventRefs", &R::EventRefs)
          .Field("Usage", &R::Usage)
          .Field("Error", &R::Error)
          .Field("StartedAt", &R::StartedAt)
          .Field("CompletedAt", &R::CompletedAt)
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Build());
  return schema;
}

}  // namespace zelnor::workflow
