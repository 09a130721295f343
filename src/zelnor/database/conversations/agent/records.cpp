/*
 * Builds the table description of the row records of agent conversations, runs, messages, output
 * versions, follow-ups, queued runs, feedback and legacy runs. Each OrmSchema() takes its table
 * name from the record's own TableName(), pairs field names with member pointers, adds keys,
 * indexes and column rules, and turns the chain into a schema with Build(). The result is built on
 * the first call and shared by later ones, so no start-up order has to be kept. Uniqueness rules
 * declared here are what finally reject duplicate rows when two writers race.
 */
#include "zelnor/database/conversations/agent/records.h"

#include <string>

namespace zelnor::database {

// The unique index on ThreadID keeps a thread to one conversation row: a second insert for the
// same thread fails even when both writers saw none before. PlatformConversationID has a plain
// index instead, because several conversations may be unprepared at once and hold the same empty
// value there.
const orm::Schema& AgentPlatformConversationPO::OrmSchema() {
  using R = AgentPlatformConversationPO;
  // Initialisation of a function-local static runs once, even when several threads make the first
  // call together. The schema is allocated and deliberately never deleted: the static is just a
  // reference, so nothing is destroyed at exit and code that runs during shutdown can still use
  // it. The other OrmSchema() methods follow the same pattern.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ID", &R::ID, orm::PrimaryKey)
          .Field("ProjectID", &R::ProjectID, orm::Index())
          .Field("ThreadID", &R::ThreadID, orm::UniqueIndex())
          .Field("UserID", &R::UserID, orm::Index())
          .Field("PlatformConversationID", &R::PlatformConversationID, orm::Index())
          .Field("Title", &R::Title)
          .Field("Status", &R::Status, orm::Index())
          .Field("LastRunID", &R::LastRunID)
          .Field("LastPlatformSessionID", &R::LastPlatformSessionID)
          .Field("LastPlatformSSEID", &R::LastPlatformSSEID,
                 orm::ColumnName("last_platform_sse_id"))
          .Field("MetadataJSON", &R::MetadataJSON)
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Build());
  // Later calls return this same object, so callers may keep the reference for the life of the
  // process.
  return schema;
}

// ThreadID and ClientRunID name the same unique index with positions 1 and 2, which makes one
// index over the pair. With thread t1 and client run id c1 stored, another (t1, c1) is rejected,
// while (t1, c2) and (t2, c1) are accepted. This is what lets a repeated request be recognised
// instead of starting a second run.
const orm::Schema& AgentPlatformRunPO::OrmSchema() {
  using R = AgentPlatformRunPO;
  // RuntimeGenerationApproval and LLMChargedCreditCents are the fields declared NotNull with a
  // default, so a row inserted without them reads as not approved and as zero charged. The other
  // fields carry no NotNull, so code that queries those columns directly has to allow for NULL as
  // well as an empty value. Explicit column names fix the spelling for names with runs of
  // capitals, such as LLM and SSE; SQL elsewhere has to use that spelling.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("RunID", &R::RunID, orm::PrimaryKey, orm::ColumnName("run_id"))
          .Field("ConversationID", &R::ConversationID, orm::Index())
          .Field("ProjectID", &R::ProjectID, orm::Index())
          .Field("ThreadID", &R::ThreadID,
                 orm::UniqueIndex("idx_agent_platform_runs_thread_client", 1))
          .Field("TaskID", &R::TaskID, orm::Index())
          .Field("ParentRunID", &R::ParentRunID, orm::Index())
          .Field("RunReason", &R::RunReason)
          .Field("SourceQuestionID", &R::SourceQuestionID, orm::Index())
          .Field("InputVisibility", &R::InputVisibility)
          .Field("RunScope", &R::RunScope)
          .Field("Turn", &R::Turn)
          .Field("ClientRunID", &R::ClientRunID,
                 orm::UniqueIndex("idx_agent_platform_runs_thread_client", 2))
          .Field("RequestPayloadHash", &R::RequestPayloadHash, orm::Size(64))
          .Field("RequestID", &R::RequestID)
          .Field("SkillID", &R::SkillID)
          .Field("PlatformPresetID", &R::PlatformPresetID)
          .Field("PlatformConversationID", &R::PlatformConversationID, orm::Index())
          .Field("PlatformSessionID", &R::PlatformSessionID, orm::Index())
          .Field("PlatformStreamKey", &R::PlatformStreamKey)
          .Field("PlatformStatus", &R::PlatformStatus)
          .Field("Status", &R::Status, orm::Index())
          .Field("LastPlatformSSEID", &R::LastPlatformSSEID,
                 orm::ColumnName("last_platform_sse_id"))
          .Field("ResolvedModelPresetJSON", &R::ResolvedModelPresetJSON,
                 orm::ColumnName("resolved_model_preset_json"))
          .Field("MediaModelSelectionJSON", &R::MediaModelSelectionJSON,
                 orm::ColumnName("media_model_selection_json"))
          .Field("MediaModelSelectionFingerprint", &R::MediaModelSelectionFingerprint,
                 orm::Size(64))
          .Field("RuntimeGenerationApproval", &R::RuntimeGenerationApproval, orm::NotNull,
                 orm::Default("false"))
          .Field("UsageAuditJSON", &R::UsageAuditJSON, orm::ColumnName("usage_audit_json"))
          .Field("TerminalPayloadJSON", &R::TerminalPayloadJSON,
                 orm::ColumnName("terminal_payload_json"))
          .Field("ContinuationContextJSON", &R::ContinuationContextJSON,
                 orm::ColumnName("continuation_context_json"))
          .Field("LLMChargedCreditCents", &R::LLMChargedCreditCents,
                 orm::ColumnName("llm_charged_credit_cents"), orm::NotNull, orm::Default("0"))
          .Field("LLMBillingState", &R::LLMBillingState, orm::ColumnName("llm_billing_state"))
          .Field("LLMBillingJSON", &R::LLMBillingJSON, orm::ColumnName("llm_billing_json"))
          .Field("WorkflowResultDeliveryMode", &R::WorkflowResultDeliveryMode)
          .Field("WorkflowResultSubmissionJSON", &R::WorkflowResultSubmissionJSON,
                 orm::ColumnName("workflow_result_submission_json"))
          .Field("WorkflowResultSubmittedAt", &R::WorkflowResultSubmittedAt)
          .Field("ErrorCode", &R::ErrorCode)
          .Field("ErrorMessage", &R::ErrorMessage)
          .Field("StartedAt", &R::StartedAt)
          .Field("FinishedAt", &R::FinishedAt)
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Build());
  return schema;
}

// Both MessageID and ThreadID are marked as primary key, so they form one composite key: the same
// message id may exist in two threads, and an update or delete by message id alone can touch more
// than one row. ThreadID also gets its own index for look-ups by thread.
const orm::Schema& AgentPlatformMessagePO::OrmSchema() {
  using R = AgentPlatformMessagePO;
  // The indexes on ServerSeq and IdempotencyKey are not unique. Many messages may share ServerSeq
  // 0 until a position is given, and a repeated idempotency key is not rejected by the table, so
  // writers depend on looking the message up before they insert it.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("MessageID", &R::MessageID, orm::PrimaryKey)
          .Field("ConversationID", &R::ConversationID, orm::Index())
          .Field("RunID", &R::RunID, orm::Index())
          .Field("ProjectID", &R::ProjectID, orm::Index())
          .Field("ThreadID", &R::ThreadID, orm::PrimaryKey, orm::Index())
          .Field("ServerSeq", &R::ServerSeq, orm::Index())
          .Field("PlatformSSEID", &R::PlatformSSEID, orm::ColumnName("platform_sse_id"),
                 orm::Index())
          .Field("PlatformMessageID", &R::PlatformMessageID, orm::Index())
          .Field("Role", &R::Role)
          .Field("Name", &R::Name)
          .Field("ContentText", &R::ContentText)
          .Field("RawUserQuery", &R::RawUserQuery)
          .Field("EncryptedContent", &R::EncryptedContent)
          .Field("AGUIMessageJSON", &R::AGUIMessageJSON, orm::ColumnName("agui_message_json"))
          .Field("ArtifactJSON", &R::ArtifactJSON)
          .Field("ResourceJSON", &R::ResourceJSON)
          .Field("Visibility", &R::Visibility, orm::Index())
          .Field("Status", &R::Status, orm::Index())
          .Field("IdempotencyKey", &R::IdempotencyKey, orm::Index())
          .Field("CreatedAt", &R::CreatedAt, orm::Index())
          .Field("UpdatedAt", &R::UpdatedAt)
          .Build());
  return schema;
}

// Two unique rules work together here. The source index covers run, message and slot, so replaying
// the delivery (r1, m1, s1) cannot add a second version, while (r1, m2, s1) can. The partial index
// limits current versions, and superseded versions stay stored beside the current one as history.
const orm::Schema& WorkflowAgentNodeOutputVersionPO::OrmSchema() {
  using R = WorkflowAgentNodeOutputVersionPO;
  // One constant serves the three fields because they join into one index by having the same name;
  // a differing spelling would split it and weaken the rule.
  static constexpr const char* kSource = "idx_workflow_agent_output_versions_source";
  // The partial index counts rows where is_current is true. For one project, node and slot, any
  // number of old versions may be false, but a second true row is rejected at once, so a writer
  // must clear the old current version before setting the new one. Workflow run and node run are
  // not part of it, so a later run's version replaces that of an earlier run. Its columns and
  // condition are plain text, not member pointers: the compiler will not notice a renamed column.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ID", &R::ID, orm::PrimaryKey)
          .Field("ProjectID", &R::ProjectID, orm::Index())
          .Field("WorkflowRunID", &R::WorkflowRunID, orm::Index())
          .Field("NodeRunID", &R::NodeRunID, orm::Index())
          .Field("NodeID", &R::NodeID, orm::Index())
          .Field("PlatformConversationID", &R::PlatformConversationID, orm::Index())
          .Field("AgentPlatformRunID", &R::AgentPlatformRunID, orm::Index(),
                 orm::UniqueIndex(kSource, 1))
          .Field("MessageID", &R::MessageID, orm::Index(), orm::UniqueIndex(kSource, 2))
          .Field("OutputSlot", &R::OutputSlot, orm::Index(), orm::UniqueIndex(kSource, 3))
          .Field("OutputRefsJSON", &R::OutputRefsJSON)
          .Field("ResourceIDsJSON", &R::ResourceIDsJSON, orm::ColumnName("resource_ids_json"))
          .Field("SourceType", &R::SourceType)
          .Field("IsCurrent", &R::IsCurrent, orm::Index())
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .AddIndex(orm::IndexDef{"idx_workflow_agent_output_versions_current_slot",
                                  {"project_id", "node_id", "output_slot"},
                                  true,
                                  "is_current = true",
                                  ""})
          .Build());
  return schema;
}

// Idempotency keys are scoped to the node run: key k1 may be used once under node run n1 and again
// under n2. ClientRunID has a unique index of its own, so it must differ across the whole table,
// whatever the project or node run.
const orm::Schema& WorkflowAgentNodeFollowupRequestPO::OrmSchema() {
  using R = WorkflowAgentNodeFollowupRequestPO;
  // The numbers given with this name set the column order within the index, node run first and key
  // second; the fields need not stand next to each other.
  static constexpr const char* kNodeKey = "idx_workflow_agent_followup_node_key";
  // AgentPlatformRunID is indexed without being unique, so several requests that have no run yet
  // can hold the same empty value.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ID", &R::ID, orm::PrimaryKey)
          .Field("ProjectID", &R::ProjectID, orm::Index())
          .Field("WorkflowRunID", &R::WorkflowRunID, orm::Index())
          .Field("NodeRunID", &R::NodeRunID, orm::Index(), orm::UniqueIndex(kNodeKey, 1))
          .Field("PlatformConversationID", &R::PlatformConversationID, orm::Index())
          .Field("IdempotencyKey", &R::IdempotencyKey, orm::UniqueIndex(kNodeKey, 2))
          .Field("ClientRunID", &R::ClientRunID, orm::UniqueIndex())
          .Field("AgentPlatformRunID", &R::AgentPlatformRunID, orm::Index())
          .Field("EventResumeToken", &R::EventResumeToken)
          .Field("CreditSourceID", &R::CreditSourceID)
          .Field("CreditReservationJSON", &R::CreditReservationJSON)
          .Field("Status", &R::Status, orm::Index())
          .Field("CreatedBy", &R::CreatedBy)
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Build());
  return schema;
}

// Unlike the other tables, every column outside the primary key is NOT NULL here. A missing value
// is stored as an empty string: a pending row has '' in StartedRunID, so conditions must test for
// '' and not for NULL. The pair of thread and ClientQueueID is unique, so queueing the same
// request again in one thread conflicts instead of adding a row.
const orm::Schema& AgentPlatformQueuedRunPO::OrmSchema() {
  using R = AgentPlatformQueuedRunPO;
  // Default texts are SQL expressions, so strings bring their own quotes, as in 'pending' and '',
  // while 1000 and false have none. They apply when an insert leaves the column out. A row left at
  // SortOrder 1000 comes after one given 500. The check constraint lists the six permitted
  // statuses; a new status has to be added there and to the existing table before any code writes
  // it, or the write fails.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("QueueID", &R::QueueID, orm::PrimaryKey, orm::Size(64))
          .Field("ProjectID", &R::ProjectID, orm::Size(64), orm::NotNull, orm::Index())
          .Field("ThreadID", &R::ThreadID, orm::Size(64), orm::NotNull,
                 orm::UniqueIndex("idx_agent_platform_queued_runs_thread_client", 1), orm::Index())
          .Field("CanvasID", &R::CanvasID, orm::Size(64), orm::NotNull, orm::Default("''"))
          .Field("UserID", &R::UserID, orm::NotNull, orm::Index())
          .Field("ClientQueueID", &R::ClientQueueID, orm::Size(64), orm::NotNull,
                 orm::UniqueIndex("idx_agent_platform_queued_runs_thread_client", 2))
          .Field("SortOrder", &R::SortOrder, orm::NotNull, orm::Default("1000"))
          .Field("Status", &R::Status, orm::Size(32), orm::NotNull, orm::Default("'pending'"),
                 orm::Index())
          .Field("AutoDrainPaused", &R::AutoDrainPaused, orm::NotNull, orm::Default("false"))
          .Field("PromoteAfterCancelTaskID", &R::PromoteAfterCancelTaskID, orm::Size(64),
                 orm::NotNull, orm::Default("''"), orm::Index())
          .Field("RoutingBackendID", &R::RoutingBackendID, orm::Size(128), orm::NotNull,
                 orm::Default("''"))
          .Field("RoutingSwimLane", &R::RoutingSwimLane, orm::Size(128), orm::NotNull,
                 orm::Default("''"))
          .Field("PayloadJSON", &R::PayloadJSON, orm::ColumnName("payload_json"), orm::NotNull)
          .Field("StartedRunID", &R::StartedRunID, orm::Size(64), orm::NotNull, orm::Default("''"))
          .Field("StartedTaskID", &R::StartedTaskID, orm::Size(64), orm::NotNull,
                 orm::Default("''"))
          .Field("ErrorCode", &R::ErrorCode, orm::Size(64), orm::NotNull, orm::Default("''"))
          .Field("ErrorMessage", &R::ErrorMessage, orm::SqlType("text"), orm::NotNull,
                 orm::Default("''"))
          .Field("CreatedAt", &R::CreatedAt, orm::NotNull)
          .Field("UpdatedAt", &R::UpdatedAt, orm::NotNull)
          .Check("chk_agent_platform_queued_runs_status",
                 "status IN ('pending', 'starting', 'started', 'steered', 'canceled', 'failed')")
          .Build());
  return schema;
}

// The index positions differ from the order of the fields: thread is 1, message 2, user 3. A user
// thus has one rating for a message within a thread, and rating it again must update that row,
// since another insert with the same three values is rejected.
const orm::Schema& AgentPlatformMessageFeedbackPO::OrmSchema() {
  using R = AgentPlatformMessageFeedbackPO;
  // RunID and Turn are optional members, so feedback without a known run keeps NULL there. Rating
  // is limited to 16 characters, but no check constraint restricts its values, so that is left to
  // the writers.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("FeedbackID", &R::FeedbackID, orm::PrimaryKey, orm::Size(64))
          .Field("MessageID", &R::MessageID,
                 orm::UniqueIndex("idx_agent_platform_message_feedback_user", 2))
          .Field("UserID", &R::UserID,
                 orm::UniqueIndex("idx_agent_platform_message_feedback_user", 3))
          .Field("ThreadID", &R::ThreadID,
                 orm::UniqueIndex("idx_agent_platform_message_feedback_user", 1), orm::Index())
          .Field("ProjectID", &R::ProjectID)
          .Field("ConversationID", &R::ConversationID)
          .Field("RunID", &R::RunID, orm::Index())
          .Field("Turn", &R::Turn)
          .Field("Rating", &R::Rating, orm::Size(16))
          .Field("Reasons", &R::Reasons)
          .Field("Advice", &R::Advice)
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Build());
  return schema;
}

// The primary key is the sole key or index declared, so the schema allows several runs with the
// same thread and turn, and gives a search by thread no index to use.
const orm::Schema& AgentRunPO::OrmSchema() {
  static const orm::Schema& schema =
      *new orm::Schema(orm::Declare<AgentRunPO>(std::string(TableName()))
                           .Field("AgentRunID", &AgentRunPO::AgentRunID, orm::PrimaryKey)
                           .Field("ThreadID", &AgentRunPO::ThreadID)
                           .Field("Turn", &AgentRunPO::Turn)
                           .Field("EventStreamID", &AgentRunPO::EventStreamID)
                           .Field("CreatedAt", &AgentRunPO::CreatedAt)
                           .Field("UpdatedAt", &AgentRunPO::UpdatedAt)
                           .Build());
  return schema;
}

}  // namespace zelnor::database
