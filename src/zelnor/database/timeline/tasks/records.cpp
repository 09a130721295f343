/*
 * Maps the timeline's record structs to their tables: columns, keys, indexes, defaults and checks.
 * Each OrmSchema builds its description on the first call, from the table name in TableOf and a
 * chain of Field declarations ended by Build, and returns the same object from then on. Columns
 * without an explicit name take the ORM's own naming, and index statements in records.h and the
 * check texts here spell column names as plain SQL. Renaming a member or column therefore means
 * changing those strings too, as the compiler does not compare them.
 */
#include "zelnor/database/timeline/tasks/records.h"

#include <string>

namespace zelnor::database {

// C++ initialises a function-local static once, even when several threads make the first call
// together. The static is a reference to a heap object that is not deleted, so the schema stays
// usable while other statics are destroyed at exit.
const orm::Schema& AgentPlatformTaskPO::OrmSchema() {
  using R = AgentPlatformTaskPO;
  // A default is SQL text, which is why inherit carries its own quotes inside the C++ string while
  // a number such as 0 does not. With a default, PostgreSQL can add a NOT NULL column to a table
  // that already has rows. ActiveNativeHITLBatchID is mapped like the other members but marked
  // NoMigrate, so a database built by the migration alone lacks the column, and a statement naming
  // it would fail there. Its index is likewise not declared here.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("GenerationApprovalPolicy", &R::GenerationApprovalPolicy, orm::NotNull,
                 orm::Default("'inherit'"))
          .Field("TaskID", &R::TaskID, orm::PrimaryKey)
          .Field("ProjectID", &R::ProjectID, orm::Index())
          .Field("ThreadID", &R::ThreadID, orm::Index())
          .Field("ConversationID", &R::ConversationID, orm::Index())
          .Field("UserID", &R::UserID, orm::Index())
          .Field("ExperienceVersion", &R::ExperienceVersion)
          .Field("ActivitySchemaVersion", &R::ActivitySchemaVersion)
          .Field("ProjectionMode", &R::ProjectionMode)
          .Field("Status", &R::Status, orm::Index())
          .Field("Revision", &R::Revision)
          .Field("RootRunID", &R::RootRunID, orm::ColumnName("root_run_id"), orm::Index())
          .Field("RootMessageID", &R::RootMessageID, orm::ColumnName("root_message_id"),
                 orm::Index())
          .Field("CurrentRunID", &R::CurrentRunID, orm::ColumnName("current_run_id"), orm::Index())
          .Field("ActiveQuestionID", &R::ActiveQuestionID, orm::ColumnName("active_question_id"),
                 orm::Index())
          .Field("ActiveApprovalID", &R::ActiveApprovalID, orm::ColumnName("active_approval_id"),
                 orm::Index())
          .Field("ActiveApprovalBatchID", &R::ActiveApprovalBatchID,
                 orm::ColumnName("active_approval_batch_id"), orm::Index())
          .Field("ActiveNativeHITLBatchID", &R::ActiveNativeHITLBatchID,
                 orm::ColumnName("active_native_hitl_batch_id"), orm::NoMigrate)
          .Field("FinalMessageID", &R::FinalMessageID, orm::ColumnName("final_message_id"),
                 orm::Index())
          .Field("NextActivitySeq", &R::NextActivitySeq)
          .Field("NextEventSeq", &R::NextEventSeq)
          .Field("LastEventSeq", &R::LastEventSeq)
          .Field("CancelRequestID", &R::CancelRequestID, orm::ColumnName("cancel_request_id"))
          .Field("CancelRequestedAt", &R::CancelRequestedAt)
          .Field("ErrorCode", &R::ErrorCode)
          .Field("SafeErrorMessage", &R::SafeErrorMessage)
          .Field("StartedAt", &R::StartedAt)
          .Field("FinishedAt", &R::FinishedAt)
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Build());
  return schema;
}

// TaskID leads two unique indexes, so both rules hold within one task: activity number 1 may exist
// in many tasks but once in each.
const orm::Schema& AgentPlatformActivityPO::OrmSchema() {
  using R = AgentPlatformActivityPO;
  // Fields that give the same index name form one index, and the number is the column's place in
  // it. The first joins TaskID and ActivitySeq; the second joins TaskID, SourceType and SourceID.
  // The name must be spelt alike in each field, since a differing one would declare a separate
  // index and lose the combined rule.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ActivityID", &R::ActivityID, orm::PrimaryKey, orm::ColumnName("activity_id"))
          .Field("TaskID", &R::TaskID, orm::Index(),
                 orm::UniqueIndex("idx_agent_platform_activities_task_seq", 1),
                 orm::UniqueIndex("idx_agent_platform_activities_task_source", 1))
          .Field("RunID", &R::RunID, orm::ColumnName("run_id"), orm::Index())
          .Field("Kind", &R::Kind, orm::Index())
          .Field("Status", &R::Status, orm::Index())
          .Field("ActivitySeq", &R::ActivitySeq,
                 orm::UniqueIndex("idx_agent_platform_activities_task_seq", 2))
          .Field("Revision", &R::Revision)
          .Field("SourceType", &R::SourceType,
                 orm::UniqueIndex("idx_agent_platform_activities_task_source", 2))
          .Field("SourceID", &R::SourceID, orm::ColumnName("source_id"),
                 orm::UniqueIndex("idx_agent_platform_activities_task_source", 3))
          .Field("UpstreamSourceID", &R::UpstreamSourceID, orm::ColumnName("upstream_source_id"))
          .Field("Presentation", &R::Presentation)
          .Field("SegmentID", &R::SegmentID, orm::ColumnName("segment_id"))
          .Field("MessageID", &R::MessageID, orm::ColumnName("message_id"), orm::Index())
          .Field("TextBurstID", &R::TextBurstID, orm::ColumnName("text_burst_id"), orm::Index())
          .Field("PlatformMessageID", &R::PlatformMessageID, orm::ColumnName("platform_message_id"),
                 orm::Index())
          .Field("ContentText", &R::ContentText)
          .Field("ContentSealedAt", &R::ContentSealedAt)
          .Field("LastSourceChunkSeq", &R::LastSourceChunkSeq)
          .Field("TextPurpose", &R::TextPurpose)
          .Field("DisplayPayloadJSON", &R::DisplayPayloadJSON,
                 orm::ColumnName("display_payload_json"))
          .Field("SafeErrorCode", &R::SafeErrorCode)
          .Field("SafeErrorMessage", &R::SafeErrorMessage)
          .Field("StartedAt", &R::StartedAt)
          .Field("EndedAt", &R::EndedAt)
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Build());
  return schema;
}

// The two unique indexes do different work: one refuses a second event with the same number in a
// task, the other refuses storing the same source event twice for it.
const orm::Schema& AgentPlatformActivityEventPO::OrmSchema() {
  using R = AgentPlatformActivityEventPO;
  // The source index spans task, engine and source event id, so the same id from "gateway" and
  // from "gateway_queue" gives two separate events. PublishedAt and NextPublishAt must stay
  // nullable, because null is what marks an event as unpublished or due at once. The partial index
  // over unpublished rows that records.h mentions is not declared here; it is left to the host's
  // migration.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("EventID", &R::EventID, orm::PrimaryKey, orm::ColumnName("event_id"))
          .Field("TaskID", &R::TaskID, orm::Index(),
                 orm::UniqueIndex("idx_agent_platform_activity_events_task_seq", 1),
                 orm::UniqueIndex("idx_agent_platform_activity_events_source", 1))
          .Field("RunID", &R::RunID, orm::ColumnName("run_id"), orm::Index())
          .Field("ActivityID", &R::ActivityID, orm::ColumnName("activity_id"), orm::Index())
          .Field("TaskEventSeq", &R::TaskEventSeq,
                 orm::UniqueIndex("idx_agent_platform_activity_events_task_seq", 2))
          .Field("EventType", &R::EventType)
          .Field("ActivityRevision", &R::ActivityRevision)
          .Field("PayloadProtocol", &R::PayloadProtocol)
          .Field("SafePayloadJSON", &R::SafePayloadJSON, orm::ColumnName("safe_payload_json"))
          .Field("SourceEngine", &R::SourceEngine,
                 orm::UniqueIndex("idx_agent_platform_activity_events_source", 2))
          .Field("SourceEventID", &R::SourceEventID, orm::ColumnName("source_event_id"),
                 orm::UniqueIndex("idx_agent_platform_activity_events_source", 3))
          .Field("PublishedAt", &R::PublishedAt)
          .Field("PublishAttempts", &R::PublishAttempts)
          .Field("NextPublishAt", &R::NextPublishAt)
          .Field("CreatedAt", &R::CreatedAt)
          .Build());
  return schema;
}

// IdempotencyKey is unique by itself and not together with TaskID, so the same key used for two
// tasks collides. Callers need keys that are distinct across the whole table.
const orm::Schema& AgentPlatformTaskCommandPO::OrmSchema() {
  using R = AgentPlatformTaskCommandPO;
  // The database itself refuses a status outside the four listed, so a new status needs this check
  // changed before any writer uses it. Attempts starts at 0 and may not go negative. NextAttemptAt
  // has no NOT NULL because null means the command is due.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("CommandID", &R::CommandID, orm::PrimaryKey, orm::ColumnName("command_id"))
          .Field("TaskID", &R::TaskID, orm::NotNull, orm::Index())
          .Field("CommandType", &R::CommandType, orm::NotNull, orm::Index())
          .Field("IdempotencyKey", &R::IdempotencyKey, orm::NotNull, orm::Unique)
          .Field("PayloadJSON", &R::PayloadJSON, orm::ColumnName("payload_json"), orm::NotNull)
          .Field("Status", &R::Status, orm::NotNull, orm::Index())
          .Field("Attempts", &R::Attempts, orm::NotNull, orm::Default("0"))
          .Field("NextAttemptAt", &R::NextAttemptAt, orm::Index())
          .Field("LastErrorCode", &R::LastErrorCode)
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Check("chk_agent_platform_task_commands_status",
                 "status IN ('pending','processing','succeeded','failed')")
          .Check("chk_agent_platform_task_commands_attempts", "attempts >= 0")
          .Build());
  return schema;
}

// This schema alone does not carry all the uniqueness rules of the table. The three statements in
// kAgentPlatformQuestionIndexStatements add the rest and need the table to exist first; two of
// them are partial, covering only open questions or non-empty client answer ids.
const orm::Schema& AgentPlatformQuestionPO::OrmSchema() {
  using R = AgentPlatformQuestionPO;
  // NOT NULL covers what is known when the question is asked. The answer, its author and the
  // answer and cancel times stay nullable so that an open question can be stored without them.
  // Revision defaults to 1 to satisfy its own check, which refuses 0. The status check and the
  // partial index in records.h both spell 'awaiting_user', so a change to that word must reach
  // both.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("QuestionID", &R::QuestionID, orm::PrimaryKey, orm::ColumnName("question_id"))
          .Field("TaskID", &R::TaskID, orm::NotNull, orm::Index())
          .Field("ActivityID", &R::ActivityID, orm::ColumnName("activity_id"), orm::NotNull,
                 orm::Unique)
          .Field("AskedRunID", &R::AskedRunID, orm::ColumnName("asked_run_id"), orm::NotNull,
                 orm::Index())
          .Field("ToolCallID", &R::ToolCallID, orm::ColumnName("tool_call_id"), orm::NotNull)
          .Field("QuestionMessageID", &R::QuestionMessageID, orm::ColumnName("question_message_id"))
          .Field("QuestionPayloadJSON", &R::QuestionPayloadJSON,
                 orm::ColumnName("question_payload_json"), orm::NotNull)
          .Field("QuestionPayloadHash", &R::QuestionPayloadHash, orm::NotNull)
          .Field("Status", &R::Status, orm::NotNull, orm::Index())
          .Field("Revision", &R::Revision, orm::NotNull, orm::Default("1"))
          .Field("AnswerPayloadJSON", &R::AnswerPayloadJSON, orm::ColumnName("answer_payload_json"))
          .Field("AnswerPayloadHash", &R::AnswerPayloadHash)
          .Field("ClientAnswerID", &R::ClientAnswerID, orm::ColumnName("client_answer_id"))
          .Field("AnswerRunID", &R::AnswerRunID, orm::ColumnName("answer_run_id"), orm::Index())
          .Field("AnsweredBy", &R::AnsweredBy)
          .Field("AnsweredAt", &R::AnsweredAt)
          .Field("CanceledAt", &R::CanceledAt)
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Check("chk_agent_platform_questions_status",
                 "status IN ('awaiting_user','answered','canceled')")
          .Check("chk_agent_platform_questions_revision", "revision >= 1")
          .Build());
  return schema;
}

// Two fields marked PrimaryKey make one combined key, so the same tool call id in two runs gives
// two rows.
const orm::Schema& AgentPlatformToolCallStatePO::OrmSchema() {
  using R = AgentPlatformToolCallStatePO;
  // TaskID has an index of its own because the primary key starts with run_id and is of little
  // help in finding rows by task.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("RunID", &R::RunID, orm::PrimaryKey, orm::ColumnName("run_id"))
          .Field("ToolCallID", &R::ToolCallID, orm::PrimaryKey, orm::ColumnName("tool_call_id"))
          .Field("TaskID", &R::TaskID, orm::ColumnName("task_id"), orm::Index())
          .Field("ToolName", &R::ToolName)
          .Field("ArgsAccumulator", &R::ArgsAccumulator)
          .Field("Status", &R::Status)
          .Field("LastSourceEventID", &R::LastSourceEventID,
                 orm::ColumnName("last_source_event_id"))
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Build());
  return schema;
}

// The key holds the source event and not the tool call, because one call has many frames: a start
// and two argument frames are three rows with the same ToolCallID. Inserting the same frame of a
// run again conflicts with its first receipt.
const orm::Schema& AgentPlatformToolCallFramePO::OrmSchema() {
  using R = AgentPlatformToolCallFramePO;
  // ToolCallID and TaskID are indexed separately, since neither is part of the primary key.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("RunID", &R::RunID, orm::PrimaryKey, orm::ColumnName("run_id"))
          .Field("SourceEventID", &R::SourceEventID, orm::PrimaryKey,
                 orm::ColumnName("source_event_id"))
          .Field("TaskID", &R::TaskID, orm::ColumnName("task_id"), orm::Index())
          .Field("ToolCallID", &R::ToolCallID, orm::ColumnName("tool_call_id"), orm::Index())
          .Field("EventType", &R::EventType)
          .Field("CreatedAt", &R::CreatedAt)
          .Build());
  return schema;
}

}  // namespace zelnor::database
