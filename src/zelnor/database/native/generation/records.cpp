/*
 * Maps the row structs of generation approvals and native generation batches to database tables,
 * and supplies the SQL for indexes that carry a WHERE condition or must be dropped first. Each
 * OrmSchema() ties struct fields to columns, with keys, defaults, plain indexes and value checks.
 * The two statement lists add the rules that span rows, such as one active batch per task, and
 * they name tables and columns as literal text. Those tables must therefore exist before the
 * statements run, and renaming a column means changing the matching statements too.
 */
#include "zelnor/database/native/generation/records.h"

#include <array>
#include <string>

namespace zelnor::database {

// Declares no value checks, so the database accepts any text as Status or AuthorizationSource and
// the writers must keep to the known values. BatchID and ActivityID have only plain indexes here;
// their uniqueness when not empty comes from GenerationApprovalIndexStatements(). Default texts
// are SQL, which is why a string carries its own quotes ('user') and a number does not (0).
const orm::Schema& AgentPlatformGenerationApprovalPO::OrmSchema() {
  using R = AgentPlatformGenerationApprovalPO;
  // Built on the first call, with concurrent first callers waiting for the one construction, and
  // then shared. The object is never deleted, so the returned reference stays valid even while
  // other statics are destroyed at exit.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ApprovalID", &R::ApprovalID, orm::PrimaryKey)
          .Field("TaskID", &R::TaskID, orm::NotNull, orm::Index())
          .Field("ActivityID", &R::ActivityID, orm::Index())
          .Field("BatchID", &R::BatchID, orm::Index())
          .Field("BatchOrderIndex", &R::BatchOrderIndex, orm::NotNull, orm::Default("0"))
          .Field("AgentRunID", &R::AgentRunID, orm::NotNull, orm::Index())
          .Field("WorkflowRunID", &R::WorkflowRunID, orm::NotNull, orm::Index())
          .Field("NodeRunID", &R::NodeRunID, orm::NotNull, orm::Index())
          .Field("NodeID", &R::NodeID, orm::NotNull)
          .Field("NodeInterface", &R::NodeInterface, orm::NotNull)
          .Field("NodeLabel", &R::NodeLabel)
          .Field("AuthorizationSource", &R::AuthorizationSource, orm::NotNull,
                 orm::Default("'user'"))
          .Field("SpecSchemaVersion", &R::SpecSchemaVersion, orm::NotNull)
          .Field("SpecJSON", &R::SpecJSON, orm::ColumnName("spec_json"), orm::NotNull)
          .Field("SpecHash", &R::SpecHash, orm::NotNull, orm::Index())
          .Field("Status", &R::Status, orm::NotNull, orm::Index())
          .Field("Revision", &R::Revision, orm::NotNull, orm::Default("1"))
          .Field("ClientDecisionID", &R::ClientDecisionID, orm::Index())
          .Field("DecidedBy", &R::DecidedBy)
          .Field("DecidedAt", &R::DecidedAt)
          .Field("ConsumedAt", &R::ConsumedAt)
          .Field("CanceledAt", &R::CanceledAt)
          .Field("InvalidatedAt", &R::InvalidatedAt)
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Build());
  return schema;
}

// The checks bound what a writer can store: a member_count of 1 or 32 is accepted, 0 or 33 is
// refused. An SQL check passes when its expression is NULL, so NotNull on the same column is what
// refuses a missing value. A new status must be added to the check, and it counts as active for
// its task only if the partial index in GenerationApprovalIndexStatements() lists it as well.
const orm::Schema& AgentPlatformGenerationApprovalBatchPO::OrmSchema() {
  using R = AgentPlatformGenerationApprovalBatchPO;
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("BatchID", &R::BatchID, orm::PrimaryKey)
          .Field("TaskID", &R::TaskID, orm::NotNull, orm::Index())
          .Field("ActivityID", &R::ActivityID, orm::NotNull, orm::Index())
          .Field("AgentRunID", &R::AgentRunID, orm::NotNull, orm::Index())
          .Field("WorkflowRunID", &R::WorkflowRunID, orm::NotNull, orm::Index())
          .Field("Kind", &R::Kind, orm::NotNull)
          .Field("CanvasID", &R::CanvasID, orm::Index())
          .Field("GroupID", &R::GroupID, orm::Index())
          .Field("GroupLabel", &R::GroupLabel)
          .Field("Status", &R::Status, orm::NotNull, orm::Index())
          .Field("Revision", &R::Revision, orm::NotNull, orm::Default("1"))
          .Field("MemberCount", &R::MemberCount, orm::NotNull)
          .Field("DecidedBy", &R::DecidedBy)
          .Field("DecidedAt", &R::DecidedAt)
          .Field("CanceledAt", &R::CanceledAt)
          .Field("InvalidatedAt", &R::InvalidatedAt)
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Check("chk_agent_platform_generation_approval_batches_kind",
                 "kind IN ('run_nodes','run_group')")
          .Check("chk_agent_platform_generation_approval_batches_status",
                 "status IN ('pending','partially_approved','approved','canceled','invalidated')")
          .Check("chk_agent_platform_generation_approval_batches_revision", "revision >= 1")
          .Check("chk_agent_platform_generation_approval_batches_member_count",
                 "member_count > 0 AND member_count <= 32")
          .Build());
  return schema;
}

// The client's decision id is the primary key, so a second insert with the same id fails and one
// key cannot stand for two decisions. BatchID is indexed but not unique, which lets a batch gather
// several decisions, as when its members are decided one at a time.
const orm::Schema& AgentPlatformGenerationApprovalBatchDecisionPO::OrmSchema() {
  using R = AgentPlatformGenerationApprovalBatchDecisionPO;
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ClientDecisionID", &R::ClientDecisionID, orm::PrimaryKey)
          .Field("BatchID", &R::BatchID, orm::NotNull, orm::Index())
          .Field("TaskID", &R::TaskID, orm::NotNull, orm::Index())
          .Field("UserID", &R::UserID, orm::NotNull)
          .Field("Scope", &R::Scope, orm::NotNull)
          .Field("RequestHash", &R::RequestHash, orm::NotNull, orm::Size(64))
          .Field("AppliedRevision", &R::AppliedRevision, orm::NotNull)
          .Field("SessionMode", &R::SessionMode, orm::NotNull, orm::Default("'ask'"))
          .Field("CreatedAt", &R::CreatedAt)
          .Check("chk_agent_platform_generation_approval_batch_decision_scope",
                 "scope IN ('member','all')")
          .Check("chk_agent_platform_generation_approval_batch_decision_revision",
                 "applied_revision >= 1")
          .Check("chk_agent_platform_generation_approval_batch_decision_mode",
                 "session_mode IN ('ask','auto')")
          .Build());
  return schema;
}

// The three UniqueIndex entries share one name and form a single index over project, thread and
// user, in the numbered order. Users 1 and 2 can each have a row for the same thread, while a
// second row for user 1 conflicts. Concurrent first writers rely on that conflict to end on one
// row. ClientModeID is not unique here; it only tells which write set the row.
const orm::Schema& AgentPlatformGenerationApprovalSessionModePO::OrmSchema() {
  using R = AgentPlatformGenerationApprovalSessionModePO;
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("SessionModeID", &R::SessionModeID, orm::PrimaryKey)
          .Field("ProjectID", &R::ProjectID, orm::NotNull,
                 orm::UniqueIndex("idx_generation_approval_session_scope", 1))
          .Field("ThreadID", &R::ThreadID, orm::NotNull,
                 orm::UniqueIndex("idx_generation_approval_session_scope", 2))
          .Field("UserID", &R::UserID, orm::NotNull,
                 orm::UniqueIndex("idx_generation_approval_session_scope", 3))
          .Field("Mode", &R::Mode, orm::NotNull)
          .Field("Revision", &R::Revision, orm::NotNull, orm::Default("1"))
          .Field("ClientModeID", &R::ClientModeID, orm::NotNull, orm::Default("''"))
          .Field("GrantedBy", &R::GrantedBy)
          .Field("SourceBatchID", &R::SourceBatchID, orm::Index())
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Check("chk_agent_platform_generation_approval_session_mode", "mode IN ('ask','auto')")
          .Check("chk_agent_platform_generation_approval_session_revision", "revision >= 1")
          .Build());
  return schema;
}

// Here ClientModeID is the primary key, so a mode command can be logged once only. SessionModeID
// has a plain index because one mode row collects many commands over time. AppliedRevision has no
// default: the writer must supply the revision the command reached.
const orm::Schema& AgentPlatformGenerationApprovalSessionModeCommandPO::OrmSchema() {
  using R = AgentPlatformGenerationApprovalSessionModeCommandPO;
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ClientModeID", &R::ClientModeID, orm::PrimaryKey)
          .Field("SessionModeID", &R::SessionModeID, orm::NotNull, orm::Index())
          .Field("ProjectID", &R::ProjectID, orm::NotNull)
          .Field("ThreadID", &R::ThreadID, orm::NotNull)
          .Field("UserID", &R::UserID, orm::NotNull)
          .Field("Mode", &R::Mode, orm::NotNull)
          .Field("AppliedRevision", &R::AppliedRevision, orm::NotNull)
          .Field("CreatedAt", &R::CreatedAt)
          .Check("chk_agent_platform_generation_approval_mode_command", "mode IN ('ask','auto')")
          .Check("chk_agent_platform_generation_approval_mode_command_revision",
                 "applied_revision >= 1")
          .Build());
  return schema;
}

// A row exists before its later steps have happened, so the columns for authorization, execution
// and the workflow run are left without NotNull. The partial indexes of
// NativeGenerationIndexStatements() skip these columns while they are empty. The JSON and HITL
// columns get explicit names, so they do not depend on how the ORM turns runs of capitals into a
// column name. MemberCount is checked for its range only; no constraint here compares it with the
// stored member rows.
const orm::Schema& AgentPlatformNativeGenerationBatchPO::OrmSchema() {
  using R = AgentPlatformNativeGenerationBatchPO;
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("BatchID", &R::BatchID, orm::PrimaryKey)
          .Field("TaskID", &R::TaskID, orm::NotNull, orm::Index())
          .Field("AgentRunID", &R::AgentRunID, orm::NotNull, orm::Index())
          .Field("ProjectID", &R::ProjectID, orm::NotNull, orm::Index())
          .Field("ThreadID", &R::ThreadID, orm::NotNull, orm::Index())
          .Field("UserID", &R::UserID, orm::NotNull)
          .Field("PlatformConversationID", &R::PlatformConversationID, orm::NotNull, orm::Index())
          .Field("PlatformSessionID", &R::PlatformSessionID, orm::NotNull, orm::Index())
          .Field("StagedExecutionID", &R::StagedExecutionID, orm::NotNull, orm::Index())
          .Field("CanvasID", &R::CanvasID, orm::NotNull, orm::Index())
          .Field("TargetType", &R::TargetType, orm::NotNull)
          .Field("TargetID", &R::TargetID, orm::NotNull)
          .Field("TargetLabel", &R::TargetLabel)
          .Field("FailedOnly", &R::FailedOnly, orm::NotNull, orm::Default("false"))
          .Field("Status", &R::Status, orm::NotNull, orm::Index())
          .Field("Revision", &R::Revision, orm::NotNull, orm::Default("1"))
          .Field("MemberCount", &R::MemberCount, orm::NotNull)
          .Field("ApprovalMode", &R::ApprovalMode, orm::NotNull)
          .Field("PayloadHash", &R::PayloadHash, orm::NotNull, orm::Size(64))
          .Field("PreparedPayloadJSON", &R::PreparedPayloadJSON,
                 orm::ColumnName("prepared_payload_json"), orm::NotNull)
          .Field("ActivityID", &R::ActivityID, orm::Index())
          .Field("AuthorizeToolCallID", &R::AuthorizeToolCallID, orm::Index())
          .Field("AuthorizeSessionID", &R::AuthorizeSessionID, orm::Index())
          .Field("AuthorizationID", &R::AuthorizationID)
          .Field("AuthorizationHash", &R::AuthorizationHash, orm::Size(64))
          .Field("ExecuteToolCallID", &R::ExecuteToolCallID, orm::Index())
          .Field("ExecuteSessionID", &R::ExecuteSessionID, orm::Index())
          .Field("WorkflowClientRunID", &R::WorkflowClientRunID, orm::Index())
          .Field("WorkflowRunID", &R::WorkflowRunID, orm::Index())
          .Field("HITLRequestedAt", &R::HITLRequestedAt, orm::ColumnName("hitl_requested_at"))
          .Field("HITLResolvedAt", &R::HITLResolvedAt, orm::ColumnName("hitl_resolved_at"))
          .Field("ExecutionStartedAt", &R::ExecutionStartedAt)
          .Field("ExecutionCompletedAt", &R::ExecutionCompletedAt)
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Check("chk_agent_platform_native_generation_batches_target",
                 "target_type IN ('node','group')")
          .Check("chk_agent_platform_native_generation_batches_status",
                 "status IN ('prepared','pending','submitting','approved','rejected',"
                 "'invalidated','executing','completed','failed')")
          .Check("chk_agent_platform_native_generation_batches_revision", "revision >= 1")
          .Check("chk_agent_platform_native_generation_batches_member_count",
                 "member_count > 0 AND member_count <= 32")
          .Check("chk_agent_platform_native_generation_batches_mode",
                 "approval_mode IN ('ask','auto')")
          .Build());
  return schema;
}

// BatchID has an index of its own and is also the first part of the unique pair with OrderIndex.
// Position 0 can be used once in each batch, so a second member at 0 in the same batch is refused.
// Two members therefore cannot swap positions by updating one row after the other, as the first
// update would collide. NodeID is not unique within a batch.
const orm::Schema& AgentPlatformNativeGenerationMemberPO::OrmSchema() {
  using R = AgentPlatformNativeGenerationMemberPO;
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("MemberID", &R::MemberID, orm::PrimaryKey)
          .Field("BatchID", &R::BatchID, orm::NotNull, orm::Index(),
                 orm::UniqueIndex("idx_agent_platform_native_generation_member_order", 1))
          .Field("OrderIndex", &R::OrderIndex, orm::NotNull,
                 orm::UniqueIndex("idx_agent_platform_native_generation_member_order", 2))
          .Field("NodeID", &R::NodeID, orm::NotNull)
          .Field("NodeInterface", &R::NodeInterface, orm::NotNull)
          .Field("NodeLabel", &R::NodeLabel)
          .Field("SpecJSON", &R::SpecJSON, orm::ColumnName("spec_json"), orm::NotNull)
          .Field("SpecHash", &R::SpecHash, orm::NotNull, orm::Size(64))
          .Field("Status", &R::Status, orm::NotNull, orm::Index())
          .Field("Revision", &R::Revision, orm::NotNull, orm::Default("1"))
          .Field("DecidedAt", &R::DecidedAt)
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Check("chk_agent_platform_native_generation_members_status",
                 "status IN ('pending','approved','rejected','invalidated')")
          .Build());
  return schema;
}

// CREATE ... IF NOT EXISTS keeps an existing index of that name whatever its definition, so the
// node and spec index is dropped first and rebuilt on each run. The active-task rule sits on
// batches because up to 32 approvals of one batch share a task. An "approved" batch no longer
// counts as active. The conditions on empty text leave out session approvals, which have no batch,
// and NULLs, for which the comparison is not true.
std::span<const std::string_view> GenerationApprovalIndexStatements() {
  // Neighbouring literals join into one statement until a comma, so each piece needs a space at
  // the seam. A lost comma still compiles: it merges two statements and leaves the last element
  // empty. A new statement needs the array size raised.
  static constexpr std::array<std::string_view, 7> kStatements = {
      "DROP INDEX IF EXISTS idx_agent_platform_generation_approvals_logical_node_spec",
      "CREATE INDEX IF NOT EXISTS idx_agent_platform_generation_approvals_logical_node_spec ON "
      "agent_platform_generation_approvals(task_id, node_id, spec_hash)",
      "DROP INDEX IF EXISTS idx_agent_platform_generation_approvals_one_active_task",
      "CREATE UNIQUE INDEX IF NOT EXISTS "
      "idx_agent_platform_generation_approval_batches_one_active_task ON "
      "agent_platform_generation_approval_batches(task_id) WHERE status IN "
      "('pending','partially_approved')",
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_agent_platform_generation_approval_batches_activity "
      "ON agent_platform_generation_approval_batches(activity_id) WHERE activity_id <> ''",
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_agent_platform_generation_approvals_batch_member ON "
      "agent_platform_generation_approvals(batch_id, node_id, spec_hash) WHERE batch_id <> ''",
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_agent_platform_generation_approvals_activity_nonempty "
      "ON agent_platform_generation_approvals(activity_id) WHERE activity_id <> ''",
  };
  // The array is static, so the span stays valid after the return.
  return kStatements;
}

// Five statuses hold the task's single active place; "rejected", "invalidated", "completed" and
// "failed" free it. Unlike for approval batches, "approved" still blocks here, since execution is
// yet to come. Tool call ids are unique per conversation, so the same id may occur in two
// conversations, and the authorize and execute columns are checked separately. Workflow client run
// ids and authorization ids are unique across the whole table.
std::span<const std::string_view> NativeGenerationIndexStatements() {
  static constexpr std::array<std::string_view, 5> kStatements = {
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_agent_platform_native_generation_one_active_task ON "
      "agent_platform_native_generation_batches(task_id) WHERE status IN ('prepared', 'pending', "
      "'submitting', 'approved', 'executing')",
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_agent_platform_native_generation_authorize_tool ON "
      "agent_platform_native_generation_batches(platform_conversation_id, authorize_tool_call_id) "
      "WHERE authorize_tool_call_id <> ''",
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_agent_platform_native_generation_execute_tool ON "
      "agent_platform_native_generation_batches(platform_conversation_id, execute_tool_call_id) "
      "WHERE execute_tool_call_id <> ''",
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_agent_platform_native_generation_workflow_client_run "
      "ON agent_platform_native_generation_batches(workflow_client_run_id) WHERE "
      "workflow_client_run_id <> ''",
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_agent_platform_native_generation_authorization ON "
      "agent_platform_native_generation_batches(authorization_id) WHERE authorization_id <> ''",
  };
  return kStatements;
}

}  // namespace zelnor::database
