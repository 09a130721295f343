/*
 * Ties the members of the four row records to table columns, keys and indexes, and maps feedback
 * to JSON keys as well. The functions build their object on the first call and hand later callers
 * the same reference. Field takes the member's spelling, while AddIndex takes column names and SQL
 * expressions as text, so a renamed column has to be changed in the index lists too.
 */
#include "zelnor/database/conversations/conversations/records.h"

#include <string>

namespace zelnor::database {

// MessageID and ThreadID are both marked as primary key and together form one composite key, so
// the same message id may occur in two threads. The index holds the COALESCE expression rather
// than the bare column, so a query has to sort by that same expression to be served by it. Within
// a turn, a SortOrder of -1 comes before a NULL, which counts as 0, and both come before 1.
const orm::Schema& MessagePO::OrmSchema() {
  using R = MessagePO;
  // The schema is allocated once and never deleted, so no destructor runs at exit and code that
  // runs during shutdown can still use the reference. Initialization of a function-local static is
  // thread-safe.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("MessageID", &R::MessageID, orm::PrimaryKey, orm::SqlType("text"))
          .Field("MessageType", &R::MessageType, orm::SqlType("text"))
          .Field("ThreadID", &R::ThreadID, orm::PrimaryKey, orm::SqlType("text"))
          .Field("SenderID", &R::SenderID)
          .Field("Turn", &R::Turn)
          .Field("SortOrder", &R::SortOrder)
          .Field("Content", &R::Content, orm::SqlType("text"))
          .Field("ParentMessageID", &R::ParentMessageID, orm::SqlType("text"))
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          // The reads of a thread in turn order and of its latest message.
          .AddIndex({.name = "idx_messages_thread_turn_order",
                     .columns = {"thread_id", "turn", "(COALESCE(sort_order, 0))"}})
          .Build());
  return schema;
}

// MessageID and UserID name the same unique index at positions 1 and 2, which makes the pair
// unique rather than either column. User 7 can rate messages m1 and m2, but a second row for m1
// and user 7 breaks the index.
const orm::Schema& MessageFeedbackPO::OrmSchema() {
  using R = MessageFeedbackPO;
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("FeedbackID", &R::FeedbackID, orm::PrimaryKey, orm::Size(64))
          .Field("ThreadID", &R::ThreadID, orm::Size(255), orm::Index())
          .Field("MessageID", &R::MessageID, orm::Size(255),
                 orm::UniqueIndex("idx_message_feedback_user", 1))
          .Field("UserID", &R::UserID, orm::UniqueIndex("idx_message_feedback_user", 2))
          .Field("Rating", &R::Rating, orm::Size(16))
          // Left to its default (NULL) when absent on insert.
          .Field("Reasons", &R::Reasons, orm::Default("NULL"))
          .Field("Advice", &R::Advice, orm::SqlType("text"))
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Build());
  return schema;
}

const json::Record<MessageFeedbackPO>& MessageFeedbackPO::JsonRecord() {
  using R = MessageFeedbackPO;
  // The new auto expression moves or copies the result of the builder chain to the heap, so the
  // reference does not hang on a temporary that ends with this statement.
  static const auto& r = *new auto(json::Record<R>("MessageFeedbackPO")
                                       .Field("feedback_id", &R::FeedbackID)
                                       .Field("thread_id", &R::ThreadID)
                                       .Field("message_id", &R::MessageID)
                                       .Field("user_id", &R::UserID)
                                       .Field("rating", &R::Rating)
                                       .Field("reasons", &R::Reasons)
                                       .Field("advice", &R::Advice)
                                       .Field("created_at", &R::CreatedAt)
                                       .Field("updated_at", &R::UpdatedAt));
  return r;
}

// Three fields share idx_thread_project_turn, and their numbers set the column order: project,
// current turn, completed turn. With the project first, the index serves lookups within one
// project. In the activity index, thread_id settles the order of threads with equal
// last_activity_at, which keeps the listing stable.
const orm::Schema& ThreadPO::OrmSchema() {
  using R = ThreadPO;
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ThreadID", &R::ThreadID, orm::PrimaryKey, orm::SqlType("text"))
          .Field("UserID", &R::UserID, orm::Index("idx_threads_user_id"))
          .Field("WorkDir", &R::WorkDir, orm::SqlType("text"))
          .Field("ProductID", &R::ProductID, orm::SqlType("text"))
          .Field("ProductVersion", &R::ProductVersion)
          .Field("ProjectID", &R::ProjectID, orm::SqlType("text"),
                 orm::Index("idx_thread_project_turn", 1))
          .Field("CurrentChatTurn", &R::CurrentChatTurn, orm::Index("idx_thread_project_turn", 2))
          .Field("CompletedChatTurn", &R::CompletedChatTurn,
                 orm::Index("idx_thread_project_turn", 3))
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Field("LastActivityAt", &R::LastActivityAt)
          .Field("Title", &R::Title, orm::SqlType("text"))
          .Field("Type", &R::Type, orm::SqlType("text"))
          .Field("ExtraInfo", &R::ExtraInfo, orm::SqlType("jsonb"))
          // The listing of a project's threads, newest activity first.
          .AddIndex({.name = "idx_threads_project_activity",
                     .columns = {"project_id", "last_activity_at DESC", "thread_id DESC"}})
          .Build());
  return schema;
}

// Revoking sets a flag and leaves the row, so its ShareId stays taken. IsDeleted is NOT NULL with
// default false, so a filter on false cannot lose a row to NULL. The thread and project indexes
// are not unique, so a thread may have several shares.
const orm::Schema& SharePO::OrmSchema() {
  using R = SharePO;
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ShareId", &R::ShareId, orm::PrimaryKey, orm::SqlType("text"))
          .Field("IsDeleted", &R::IsDeleted, orm::NotNull, orm::Default("false"))
          .Field("UserID", &R::UserID, orm::Index("idx_shares_user_id"))
          .Field("Type", &R::Type, orm::SqlType("text"))
          .Field("ThreadID", &R::ThreadID, orm::SqlType("text"), orm::Index("idx_shares_thread_id"))
          .Field("ProjectID", &R::ProjectID, orm::SqlType("text"),
                 orm::Index("idx_shares_project_id"))
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Build());
  return schema;
}

}  // namespace zelnor::database
