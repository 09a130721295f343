/*
 * Declares to the ORM how each record type maps to its table, and lists the types in one registry.
 * Each OrmSchema starts from the type's TableName(), may bind members with their keys, indexes and
 * defaults, and keeps the built schema in a function-local static. A schema carries its
 * declaration error itself, to be read through error(). TableRegistry calls every OrmSchema and
 * stores the addresses, so a new table needs both its OrmSchema and a registry row. No order of
 * calls is needed: whichever function is called first builds what it uses.
 */
#include "zelnor/database/tables.h"

#include <string>

namespace zelnor::database {

// The static is built on the first call; threads that arrive during the build wait for it, and
// later calls return the same object. TableRegistry keeps its address, so it must not become an
// ordinary local or a returned copy.
const orm::Schema& MessagePO::OrmSchema() {
  static const orm::Schema schema = orm::Declare<MessagePO>(std::string(TableName())).Build();
  return schema;
}

// Reasons is the one member bound here. The compiler checks the member pointer but not the text
// "Reasons", so a rename has to change both.
const orm::Schema& MessageFeedbackPO::OrmSchema() {
  static const orm::Schema schema = orm::Declare<MessageFeedbackPO>(std::string(TableName()))
                                        .Field("Reasons", &MessageFeedbackPO::Reasons)
                                        .Build();
  return schema;
}

// ThreadID identifies the row. UserID, ProjectID and Type carry no options, so this declaration
// asks for no index on them.
const orm::Schema& ThreadPO::OrmSchema() {
  static const orm::Schema schema = orm::Declare<ThreadPO>(std::string(TableName()))
                                        .Field("ThreadID", &ThreadPO::ThreadID, orm::PrimaryKey)
                                        .Field("UserID", &ThreadPO::UserID)
                                        .Field("ProjectID", &ThreadPO::ProjectID)
                                        .Field("Type", &ThreadPO::Type)
                                        .Build();
  return schema;
}

const orm::Schema& SharePO::OrmSchema() {
  static const orm::Schema schema = orm::Declare<SharePO>(std::string(TableName())).Build();
  return schema;
}

// ID is the key, while the unique index on ThreadID allows one conversation row for a thread: a
// second row with thread t1 is refused even under a new ID. The other indexes are plain ones, so
// many rows may share a project, user, platform conversation or status.
const orm::Schema& AgentPlatformConversationPO::OrmSchema() {
  using R = AgentPlatformConversationPO;
  // The indexes get no names here, which leaves naming them to the ORM. LastPlatformSSEID has its
  // column name spelled out, since SSEID is one run of capitals with nothing to mark where SSE
  // ends and ID begins.
  static const orm::Schema schema =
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
          .Build();
  return schema;
}

const orm::Schema& AgentPlatformRunPO::OrmSchema() {
  static const orm::Schema schema = orm::Declare<AgentPlatformRunPO>(std::string(TableName()))
                                        .Field("RunID", &AgentPlatformRunPO::RunID, orm::PrimaryKey)
                                        .Build();
  return schema;
}

// The key is the pair of MessageID and ThreadID, so one message ID can occur in two threads: (m1,
// t1) and (m1, t2) are both accepted, a second (m1, t1) is not. Code that means to change a single
// row must match both columns.
const orm::Schema& AgentPlatformMessagePO::OrmSchema() {
  // ThreadID has an index of its own as well, because a key that begins with MessageID is of
  // little use for finding all the messages of a thread.
  static const orm::Schema schema =
      orm::Declare<AgentPlatformMessagePO>(std::string(TableName()))
          .Field("MessageID", &AgentPlatformMessagePO::MessageID, orm::PrimaryKey)
          .Field("ThreadID", &AgentPlatformMessagePO::ThreadID, orm::PrimaryKey, orm::Index())
          .Build();
  return schema;
}

const orm::Schema& WorkflowAgentNodeOutputVersionPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<WorkflowAgentNodeOutputVersionPO>(std::string(TableName()))
          .Field("ID", &WorkflowAgentNodeOutputVersionPO::ID, orm::PrimaryKey)
          .Build();
  return schema;
}

// Keyed by ID alone, like the output versions above: a repeated insert with the same ID fails, and
// one with a fresh ID adds a row.
const orm::Schema& WorkflowAgentNodeFollowupRequestPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<WorkflowAgentNodeFollowupRequestPO>(std::string(TableName()))
          .Field("ID", &WorkflowAgentNodeFollowupRequestPO::ID, orm::PrimaryKey)
          .Build();
  return schema;
}

// The key gets a size of 64, as FeedbackID does below. SQLite does not enforce declared text
// lengths, so an ID that is too long may pass there and fail on PostgreSQL.
const orm::Schema& AgentPlatformQueuedRunPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<AgentPlatformQueuedRunPO>(std::string(TableName()))
          .Field("QueueID", &AgentPlatformQueuedRunPO::QueueID, orm::PrimaryKey, orm::Size(64))
          .Build();
  return schema;
}

// One row holds one user's feedback on one message of one thread. The three members that name the
// same index form a single unique index, so user 7 has one row for message m1 in thread t1, while
// user 8 can have another. A writer changing a rating has to update the existing row or handle the
// conflict.
const orm::Schema& AgentPlatformMessageFeedbackPO::OrmSchema() {
  using R = AgentPlatformMessageFeedbackPO;
  // The numbers in UniqueIndex set the column order, ThreadID, MessageID, UserID, which differs
  // from the order of the Field calls. Led by ThreadID, the index can also serve searches by
  // thread, or by thread and message. RunID is not part of it and gets a separate plain index.
  static const orm::Schema schema =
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
          .Build();
  return schema;
}

// ThreadID and Turn have no options, so this declaration lets two runs share a thread and turn;
// AgentRunID alone tells them apart.
const orm::Schema& AgentRunPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<AgentRunPO>(std::string(TableName()))
          .Field("AgentRunID", &AgentRunPO::AgentRunID, orm::PrimaryKey)
          .Field("ThreadID", &AgentRunPO::ThreadID)
          .Field("Turn", &AgentRunPO::Turn)
          .Field("EventStreamID", &AgentRunPO::EventStreamID)
          .Field("CreatedAt", &AgentRunPO::CreatedAt)
          .Field("UpdatedAt", &AgentRunPO::UpdatedAt)
          .Build();
  return schema;
}

const orm::Schema& AgentPlatformTaskPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<AgentPlatformTaskPO>(std::string(TableName()))
          .Field("TaskID", &AgentPlatformTaskPO::TaskID, orm::PrimaryKey)
          .Build();
  return schema;
}

const orm::Schema& AgentPlatformActivityPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<AgentPlatformActivityPO>(std::string(TableName()))
          .Field("ActivityID", &AgentPlatformActivityPO::ActivityID, orm::PrimaryKey)
          .Build();
  return schema;
}

// EventID is unique over the whole table and not within an activity, so two activities cannot both
// use event e1.
const orm::Schema& AgentPlatformActivityEventPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<AgentPlatformActivityEventPO>(std::string(TableName()))
          .Field("EventID", &AgentPlatformActivityEventPO::EventID, orm::PrimaryKey)
          .Build();
  return schema;
}

// A command ID can be inserted once; a second insert with the same CommandID fails on the key
// instead of adding a duplicate.
const orm::Schema& AgentPlatformTaskCommandPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<AgentPlatformTaskCommandPO>(std::string(TableName()))
          .Field("CommandID", &AgentPlatformTaskCommandPO::CommandID, orm::PrimaryKey)
          .Build();
  return schema;
}

const orm::Schema& AgentPlatformQuestionPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<AgentPlatformQuestionPO>(std::string(TableName()))
          .Field("QuestionID", &AgentPlatformQuestionPO::QuestionID, orm::PrimaryKey)
          .Build();
  return schema;
}

// From here to AgentPlatformNativeGenerationMemberPO the chains bind no members. Before relying on
// a conflict or an upsert in one of these tables, check which unique keys the table really has,
// for these chains name none.
const orm::Schema& AgentPlatformToolCallStatePO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<AgentPlatformToolCallStatePO>(std::string(TableName())).Build();
  return schema;
}

const orm::Schema& AgentPlatformToolCallFramePO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<AgentPlatformToolCallFramePO>(std::string(TableName())).Build();
  return schema;
}

const orm::Schema& AgentPlatformGenerationApprovalPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<AgentPlatformGenerationApprovalPO>(std::string(TableName())).Build();
  return schema;
}

// Approvals, batches and batch decisions are separate tables with no relation declared here, so a
// change that spans them is atomic only inside a transaction.
const orm::Schema& AgentPlatformGenerationApprovalBatchPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<AgentPlatformGenerationApprovalBatchPO>(std::string(TableName())).Build();
  return schema;
}

const orm::Schema& AgentPlatformGenerationApprovalBatchDecisionPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<AgentPlatformGenerationApprovalBatchDecisionPO>(std::string(TableName()))
          .Build();
  return schema;
}

const orm::Schema& AgentPlatformGenerationApprovalSessionModePO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<AgentPlatformGenerationApprovalSessionModePO>(std::string(TableName())).Build();
  return schema;
}

const orm::Schema& AgentPlatformGenerationApprovalSessionModeCommandPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<AgentPlatformGenerationApprovalSessionModeCommandPO>(std::string(TableName()))
          .Build();
  return schema;
}

const orm::Schema& AgentPlatformNativeGenerationBatchPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<AgentPlatformNativeGenerationBatchPO>(std::string(TableName())).Build();
  return schema;
}

const orm::Schema& AgentPlatformNativeGenerationMemberPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<AgentPlatformNativeGenerationMemberPO>(std::string(TableName())).Build();
  return schema;
}

// ProjectID is the key here. Other schemas bind a ProjectID of their own without declaring a
// foreign key, so they do not stop a row from naming a missing project.
const orm::Schema& ProjectPO::OrmSchema() {
  static const orm::Schema schema = orm::Declare<ProjectPO>(std::string(TableName()))
                                        .Field("ProjectID", &ProjectPO::ProjectID, orm::PrimaryKey)
                                        .Build();
  return schema;
}

// Path and ResourceType name the same index and so form one, with Path first. A search by path
// alone can use it; one by type alone gains little. The index is not unique, so several rows may
// have the same path and type.
const orm::Schema& ResourcePO::OrmSchema() {
  // NotStored keeps Legacy, VersionID, ObjectHash and OSSKey out of the table. They live only in
  // memory: a value set before Create is not saved, and a record read back does not get it from
  // the row. Without the option, migration would treat such a member as a column.
  static const orm::Schema schema =
      orm::Declare<ResourcePO>(std::string(TableName()))
          .Field("Legacy", &ResourcePO::Legacy, orm::NotStored)
          .Field("ResourceID", &ResourcePO::ResourceID)
          .Field("VersionID", &ResourcePO::VersionID, orm::NotStored)
          .Field("ObjectHash", &ResourcePO::ObjectHash, orm::NotStored)
          .Field("Name", &ResourcePO::Name)
          .Field("Path", &ResourcePO::Path, orm::Index("idx_resources_path", 1))
          .Field("ThreadID", &ResourcePO::ThreadID)
          .Field("UserID", &ResourcePO::UserID)
          .Field("Info", &ResourcePO::Info)
          .Field("ResourceFrom", &ResourcePO::ResourceFrom)
          .Field("ResourceType", &ResourcePO::ResourceType, orm::Index("idx_resources_path", 2))
          .Field("CreatedAt", &ResourcePO::CreatedAt)
          .Field("UpdatedAt", &ResourcePO::UpdatedAt)
          .Field("ProjectID", &ResourcePO::ProjectID)
          .Field("OSSKey", &ResourcePO::OSSKey, orm::NotStored)
          .Build();
  return schema;
}

// OutputPath is unique, so an output path has at most one row and a second insert for it fails.
// Another attempt therefore has to work on the existing row, where AttemptCount and MaxAttempts
// are kept.
const orm::Schema& WatermarkResultPO::OrmSchema() {
  // Default takes SQL text, not a C++ value: 'pending' needs its inner quotes to be a string
  // literal, while 0 and 5 are bare numbers. A row that leaves these columns to the database
  // starts as pending, with 0 attempts out of 5.
  static const orm::Schema schema =
      orm::Declare<WatermarkResultPO>(std::string(TableName()))
          .Field("ID", &WatermarkResultPO::ID, orm::PrimaryKey, orm::AutoIncrement)
          .Field("OutputPath", &WatermarkResultPO::OutputPath, orm::NotNull, orm::UniqueIndex())
          .Field("WatermarkURL", &WatermarkResultPO::WatermarkURL, orm::ColumnName("watermark_url"))
          .Field("Status", &WatermarkResultPO::Status, orm::NotNull, orm::Default("'pending'"))
          .Field("ErrorMessage", &WatermarkResultPO::ErrorMessage)
          .Field("AttemptCount", &WatermarkResultPO::AttemptCount, orm::NotNull, orm::Default("0"))
          .Field("MaxAttempts", &WatermarkResultPO::MaxAttempts, orm::NotNull, orm::Default("5"))
          .Field("ClaimToken", &WatermarkResultPO::ClaimToken, orm::NotNull, orm::Default("''"))
          .Field("CreatedAt", &WatermarkResultPO::CreatedAt)
          .Field("UpdatedAt", &WatermarkResultPO::UpdatedAt)
          .Build();
  return schema;
}

// CanvasID is indexed but not unique, so a canvas can have many rows with different VersionIDs,
// and IsCurrent can mark one of them. The declaration does not limit a canvas to one current row,
// so that rule rests with the code that sets the flag.
const orm::Schema& CanvasStoragePO::OrmSchema() {
  // Four different index names give four single-column indexes; a name used twice would join its
  // columns into one index, as in ResourcePO. IsCurrent is the only indexed member without
  // NotNull, so this declaration lets it be NULL, and the default false applies only when an
  // insert omits the column.
  static const orm::Schema schema =
      orm::Declare<CanvasStoragePO>(std::string(TableName()))
          .Field("ID", &CanvasStoragePO::ID, orm::PrimaryKey)
          .Field("CanvasID", &CanvasStoragePO::CanvasID, orm::NotNull,
                 orm::Index("idx_canvas_storage_canvas_id"))
          .Field("VersionID", &CanvasStoragePO::VersionID, orm::Size(512), orm::NotNull)
          .Field("Content", &CanvasStoragePO::Content, orm::SqlType("text"), orm::NotNull)
          .Field("Timestamp", &CanvasStoragePO::Timestamp, orm::NotNull,
                 orm::Index("idx_canvas_storage_timestamp"))
          .Field("CreatedAt", &CanvasStoragePO::CreatedAt, orm::NotNull)
          .Field("IsCurrent", &CanvasStoragePO::IsCurrent, orm::Default("false"),
                 orm::Index("idx_canvas_storage_current"))
          .Field("UserID", &CanvasStoragePO::UserID, orm::NotNull)
          .Field("ProjectID", &CanvasStoragePO::ProjectID, orm::NotNull,
                 orm::Index("idx_canvas_storage_project_id"))
          .Build();
  return schema;
}

// This and the other user tables below, up to UserEditVideoCreatedPO, declare their table names
// only. These chains state no relation to a user row, so they ask for no cascade when a user is
// deleted.
const orm::Schema& UserPO::OrmSchema() {
  static const orm::Schema schema = orm::Declare<UserPO>(std::string(TableName())).Build();
  return schema;
}

const orm::Schema& UserSurveyResponsePO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<UserSurveyResponsePO>(std::string(TableName())).Build();
  return schema;
}

const orm::Schema& UserUTMPO::OrmSchema() {
  static const orm::Schema schema = orm::Declare<UserUTMPO>(std::string(TableName())).Build();
  return schema;
}

const orm::Schema& UserVoicePO::OrmSchema() {
  static const orm::Schema schema = orm::Declare<UserVoicePO>(std::string(TableName())).Build();
  return schema;
}

const orm::Schema& UserEditVideoCreatedPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<UserEditVideoCreatedPO>(std::string(TableName())).Build();
  return schema;
}

const orm::Schema& CreditExperimentPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<CreditExperimentPO>(std::string(TableName())).Build();
  return schema;
}

const orm::Schema& CreditExperimentAssignmentPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<CreditExperimentAssignmentPO>(std::string(TableName())).Build();
  return schema;
}

const orm::Schema& WorkspacePO::OrmSchema() {
  static const orm::Schema schema = orm::Declare<WorkspacePO>(std::string(TableName())).Build();
  return schema;
}

// Membership gets no unique key in this declaration, so code that adds a member cannot count on it
// to turn a repeat into a conflict.
const orm::Schema& WorkspaceMemberPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<WorkspaceMemberPO>(std::string(TableName())).Build();
  return schema;
}

const orm::Schema& AvatarPO::OrmSchema() {
  static const orm::Schema schema = orm::Declare<AvatarPO>(std::string(TableName())).Build();
  return schema;
}

const orm::Schema& GarmentAssetPO::OrmSchema() {
  static const orm::Schema schema = orm::Declare<GarmentAssetPO>(std::string(TableName())).Build();
  return schema;
}

// ResourceIDList is bound without options, so it has neither NotNull nor a default, in contrast to
// ExportParams in StoryboardExportPO.
const orm::Schema& StoryboardPO::OrmSchema() {
  static const orm::Schema schema = orm::Declare<StoryboardPO>(std::string(TableName()))
                                        .Field("ResourceIDList", &StoryboardPO::ResourceIDList)
                                        .Build();
  return schema;
}

const orm::Schema& StoryboardTrackPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<StoryboardTrackPO>(std::string(TableName())).Build();
  return schema;
}

// ExportParams may not be NULL; an insert that omits the column stores {}, an empty JSON object,
// so a reader that parses it finds a valid document. The inner quotes belong to the SQL literal.
const orm::Schema& StoryboardExportPO::OrmSchema() {
  static const orm::Schema schema = orm::Declare<StoryboardExportPO>(std::string(TableName()))
                                        .Field("ExportParams", &StoryboardExportPO::ExportParams,
                                               orm::NotNull, orm::Default("'{}'"))
                                        .Build();
  return schema;
}

const orm::Schema& EditHistoryPO::OrmSchema() {
  static const orm::Schema schema = orm::Declare<EditHistoryPO>(std::string(TableName())).Build();
  return schema;
}

const orm::Schema& ResourceVersionPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<ResourceVersionPO>(std::string(TableName())).Build();
  return schema;
}

const orm::Schema& ShotResourceVersionPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<ShotResourceVersionPO>(std::string(TableName())).Build();
  return schema;
}

const orm::Schema& VideoEditorUnderstandingArtifactPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<VideoEditorUnderstandingArtifactPO>(std::string(TableName())).Build();
  return schema;
}

// The first call builds the whole list, and with it every schema not yet built. Each row holds the
// type's name, its table name and the address of its schema. The rows follow the order of the
// definitions above, which makes a missing one easier to spot.
const std::vector<RegisteredTable>& TableRegistry() {
  // The addresses stay valid because each OrmSchema returns a static. Those statics are complete
  // before the registry is, so at exit the registry is destroyed first. An OrmSchema must not call
  // TableRegistry: entering this initialisation again while it runs is undefined behaviour. A type
  // left out of the list still works through its own OrmSchema, but code that walks the registry
  // does not find it.
  static const std::vector<RegisteredTable> registry = {
      {"MessagePO", MessagePO::TableName(), &MessagePO::OrmSchema()},
      {"MessageFeedbackPO", MessageFeedbackPO::TableName(), &MessageFeedbackPO::OrmSchema()},
      {"ThreadPO", ThreadPO::TableName(), &ThreadPO::OrmSchema()},
      {"SharePO", SharePO::TableName(), &SharePO::OrmSchema()},
      {"AgentPlatformConversationPO", AgentPlatformConversationPO::TableName(),
       &AgentPlatformConversationPO::OrmSchema()},
      {"AgentPlatformRunPO", AgentPlatformRunPO::TableName(), &AgentPlatformRunPO::OrmSchema()},
      {"AgentPlatformMessagePO", AgentPlatformMessagePO::TableName(),
       &AgentPlatformMessagePO::OrmSchema()},
      {"WorkflowAgentNodeOutputVersionPO", WorkflowAgentNodeOutputVersionPO::TableName(),
       &WorkflowAgentNodeOutputVersionPO::OrmSchema()},
      {"WorkflowAgentNodeFollowupRequestPO", WorkflowAgentNodeFollowupRequestPO::TableName(),
       &WorkflowAgentNodeFollowupRequestPO::OrmSchema()},
      {"AgentPlatformQueuedRunPO", AgentPlatformQueuedRunPO::TableName(),
       &AgentPlatformQueuedRunPO::OrmSchema()},
      {"AgentPlatformMessageFeedbackPO", AgentPlatformMessageFeedbackPO::TableName(),
       &AgentPlatformMessageFeedbackPO::OrmSchema()},
      {"AgentRunPO", AgentRunPO::TableName(), &AgentRunPO::OrmSchema()},
      {"AgentPlatformTaskPO", AgentPlatformTaskPO::TableName(), &AgentPlatformTaskPO::OrmSchema()},
      {"AgentPlatformActivityPO", AgentPlatformActivityPO::TableName(),
       &AgentPlatformActivityPO::OrmSchema()},
      {"AgentPlatformActivityEventPO", AgentPlatformActivityEventPO::TableName(),
       &AgentPlatformActivityEventPO::OrmSchema()},
      {"AgentPlatformTaskCommandPO", AgentPlatformTaskCommandPO::TableName(),
       &AgentPlatformTaskCommandPO::OrmSchema()},
      {"AgentPlatformQuestionPO", AgentPlatformQuestionPO::TableName(),
       &AgentPlatformQuestionPO::OrmSchema()},
      {"AgentPlatformToolCallStatePO", AgentPlatformToolCallStatePO::TableName(),
       &AgentPlatformToolCallStatePO::OrmSchema()},
      {"AgentPlatformToolCallFramePO", AgentPlatformToolCallFramePO::TableName(),
       &AgentPlatformToolCallFramePO::OrmSchema()},
      {"AgentPlatformGenerationApprovalPO", AgentPlatformGenerationApprovalPO::TableName(),
       &AgentPlatformGenerationApprovalPO::OrmSchema()},
      {"AgentPlatformGenerationApprovalBatchPO",
       AgentPlatformGenerationApprovalBatchPO::TableName(),
       &AgentPlatformGenerationApprovalBatchPO::OrmSchema()},
      {"AgentPlatformGenerationApprovalBatchDecisionPO",
       AgentPlatformGenerationApprovalBatchDecisionPO::TableName(),
       &AgentPlatformGenerationApprovalBatchDecisionPO::OrmSchema()},
      {"AgentPlatformGenerationApprovalSessionModePO",
       AgentPlatformGenerationApprovalSessionModePO::TableName(),
       &AgentPlatformGenerationApprovalSessionModePO::OrmSchema()},
      {"AgentPlatformGenerationApprovalSessionModeCommandPO",
       AgentPlatformGenerationApprovalSessionModeCommandPO::TableName(),
       &AgentPlatformGenerationApprovalSessionModeCommandPO::OrmSchema()},
      {"AgentPlatformNativeGenerationBatchPO", AgentPlatformNativeGenerationBatchPO::TableName(),
       &AgentPlatformNativeGenerationBatchPO::OrmSchema()},
      {"AgentPlatformNativeGenerationMemberPO", AgentPlatformNativeGenerationMemberPO::TableName(),
       &AgentPlatformNativeGenerationMemberPO::OrmSchema()},
      {"ProjectPO", ProjectPO::TableName(), &ProjectPO::OrmSchema()},
      {"ResourcePO", ResourcePO::TableName(), &ResourcePO::OrmSchema()},
      {"WatermarkResultPO", WatermarkResultPO::TableName(), &WatermarkResultPO::OrmSchema()},
      {"CanvasStoragePO", CanvasStoragePO::TableName(), &CanvasStoragePO::OrmSchema()},
      {"UserPO", UserPO::TableName(), &UserPO::OrmSchema()},
      {"UserSurveyResponsePO", UserSurveyResponsePO::TableName(),
       &UserSurveyResponsePO::OrmSchema()},
      {"UserUTMPO", UserUTMPO::TableName(), &UserUTMPO::OrmSchema()},
      {"UserVoicePO", UserVoicePO::TableName(), &UserVoicePO::OrmSchema()},
      {"UserEditVideoCreatedPO", UserEditVideoCreatedPO::TableName(),
       &UserEditVideoCreatedPO::OrmSchema()},
      {"CreditExperimentPO", CreditExperimentPO::TableName(), &CreditExperimentPO::OrmSchema()},
      {"CreditExperimentAssignmentPO", CreditExperimentAssignmentPO::TableName(),
       &CreditExperimentAssignmentPO::OrmSchema()},
      {"WorkspacePO", WorkspacePO::TableName(), &WorkspacePO::OrmSchema()},
      {"WorkspaceMemberPO", WorkspaceMemberPO::TableName(), &WorkspaceMemberPO::OrmSchema()},
      {"AvatarPO", AvatarPO::TableName(), &AvatarPO::OrmSchema()},
      {"GarmentAssetPO", GarmentAssetPO::TableName(), &GarmentAssetPO::OrmSchema()},
      {"StoryboardPO", StoryboardPO::TableName(), &StoryboardPO::OrmSchema()},
      {"StoryboardTrackPO", StoryboardTrackPO::TableName(), &StoryboardTrackPO::OrmSchema()},
      {"StoryboardExportPO", StoryboardExportPO::TableName(), &StoryboardExportPO::OrmSchema()},
      {"EditHistoryPO", EditHistoryPO::TableName(), &EditHistoryPO::OrmSchema()},
      {"ResourceVersionPO", ResourceVersionPO::TableName(), &ResourceVersionPO::OrmSchema()},
      {"ShotResourceVersionPO", ShotResourceVersionPO::TableName(),
       &ShotResourceVersionPO::OrmSchema()},
      {"VideoEditorUnderstandingArtifactPO", VideoEditorUnderstandingArtifactPO::TableName(),
       &VideoEditorUnderstandingArtifactPO::OrmSchema()},
  };
  return registry;
}

}  // namespace zelnor::database
