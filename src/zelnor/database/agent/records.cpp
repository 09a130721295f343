/*
 * Maps the agent records to their table columns. Each OrmSchema builds its schema on the first
 * call, in a function-local static whose initialisation C++ makes thread-safe, and returns a
 * reference to that same object from then on, so callers may keep the reference. Some schemas list
 * many columns with their indexes, others the key alone. The table name comes from the record's
 * own TableName().
 */
#include "zelnor/database/agent/records.h"

#include <string>

namespace zelnor::database {

const orm::Schema& AgentPlatformConversationPO::OrmSchema() {
  using R = AgentPlatformConversationPO;
  // ThreadID carries a unique index beside the ID key, so a thread has at most one conversation
  // row, and a second insert for it fails even under a new ID. LastPlatformSSEID spells out its
  // column name, which therefore does not depend on how the run of capitals would be split.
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
  // Only the key is declared, so this schema knows no other column of the run; a field added to
  // the record stays outside it until it gets a Field line here.
  static const orm::Schema schema = orm::Declare<AgentPlatformRunPO>(std::string(TableName()))
                                        .Field("RunID", &AgentPlatformRunPO::RunID, orm::PrimaryKey)
                                        .Build();
  return schema;
}

const orm::Schema& AgentPlatformMessagePO::OrmSchema() {
  using R = AgentPlatformMessagePO;
  // MessageID and ThreadID together form the primary key: message m1 may exist once in thread t1
  // and once in t2, so a lookup that must find one row needs both. ThreadID has an index of its
  // own as well, for reads by thread alone. The index on IdempotencyKey is not unique, so it
  // speeds up a search for a repeated key but does not refuse one.
  static const orm::Schema schema =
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
          .Build();
  return schema;
}

const orm::Schema& WorkflowAgentNodeOutputVersionPO::OrmSchema() {
  // The key alone is declared; the schema holds nothing else about an output version.
  static const orm::Schema schema =
      orm::Declare<WorkflowAgentNodeOutputVersionPO>(std::string(TableName()))
          .Field("ID", &WorkflowAgentNodeOutputVersionPO::ID, orm::PrimaryKey)
          .Build();
  return schema;
}

const orm::Schema& WorkflowAgentNodeFollowupRequestPO::OrmSchema() {
  // As with the output versions, ID is the one column this schema knows.
  static const orm::Schema schema =
      orm::Declare<WorkflowAgentNodeFollowupRequestPO>(std::string(TableName()))
          .Field("ID", &WorkflowAgentNodeFollowupRequestPO::ID, orm::PrimaryKey)
          .Build();
  return schema;
}

const orm::Schema& AgentPlatformQueuedRunPO::OrmSchema() {
  // QueueID is both the key and the only column declared, with a size of 64.
  static const orm::Schema schema =
      orm::Declare<AgentPlatformQueuedRunPO>(std::string(TableName()))
          .Field("QueueID", &AgentPlatformQueuedRunPO::QueueID, orm::PrimaryKey, orm::Size(64))
          .Build();
  return schema;
}

const orm::Schema& AgentPlatformMessageFeedbackPO::OrmSchema() {
  using R = AgentPlatformMessageFeedbackPO;
  // Three fields share one index name and so form a single unique index; the numbers order it as
  // ThreadID, MessageID, UserID, not as the fields are declared. User u1 can have one feedback row
  // on message m1 of thread t1, while u2 gets a separate one. FeedbackID alone would not stop a
  // second row from u1.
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

const orm::Schema& AgentRunPO::OrmSchema() {
  // The run id is the only unique column. Nothing here stops two runs from sharing a ThreadID and
  // Turn, so a lookup by that pair has to choose between them.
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

}  // namespace zelnor::database
