/*
 * Builds the ORM schemas of the four canvas records, tying each struct member to a field with its
 * key, index, size and default. Every OrmSchema builds its schema on the first call and hands out
 * the same object afterwards. Fields are declared under their member names, while the database
 * columns are snake_case, so ThreadID becomes thread_id. A renamed member or field therefore also
 * concerns queries that spell out column names as text.
 */
#include "zelnor/database/workspace/canvases/records.h"

#include <string>

namespace zelnor::database {

// Name and ThreadID share one index name and so form a single composite unique index, with
// ThreadID first. Two threads may each hold a canvas of the same name; one thread may not hold it
// twice.
const orm::Schema& CanvasPO::OrmSchema() {
  using R = CanvasPO;
  // Allocated once and never deleted, so the returned reference stays valid even while other
  // static objects are being destroyed at exit.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ID", &R::ID, orm::PrimaryKey)
          .Field("Name", &R::Name, orm::UniqueIndex("idx_canvas_thread_name", 2))
          .Field("ThreadID", &R::ThreadID, orm::UniqueIndex("idx_canvas_thread_name", 1))
          .Field("UserID", &R::UserID)
          .Field("Properties", &R::Properties)
          .Field("ProjectID", &R::ProjectID)
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Build());
  return schema;
}

// Column types follow the C++ members: on PostgreSQL the double PositionX becomes double precision
// and the int64_t ZIndex bigint, so changing a member's type changes the table.
const orm::Schema& CanvasElementPO::OrmSchema() {
  using R = CanvasElementPO;
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ID", &R::ID, orm::PrimaryKey)
          .Field("CanvasID", &R::CanvasID)
          .Field("ElementType", &R::ElementType)
          .Field("PositionX", &R::PositionX)
          .Field("PositionY", &R::PositionY)
          .Field("Width", &R::Width)
          .Field("Height", &R::Height)
          .Field("Rotation", &R::Rotation)
          .Field("ZIndex", &R::ZIndex)
          .Field("Content", &R::Content)
          .Field("MetaInfo", &R::MetaInfo)
          .Field("ResourceID", &R::ResourceID)
          .Field("MessageID", &R::MessageID)
          .Field("IsDeleted", &R::IsDeleted, orm::Default("false"), orm::InsertZero)
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Build());
  return schema;
}

// A root comment stores an empty RootID, not NULL, so root queries can compare with ''. DeletedAt
// is optional instead, because its absence is what marks a live comment.
const orm::Schema& CanvasCommentPO::OrmSchema() {
  using R = CanvasCommentPO;
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ID", &R::ID, orm::PrimaryKey, orm::Size(64))
          .Field("CanvasID", &R::CanvasID, orm::Size(128), orm::NotNull,
                 orm::Index("idx_canvas_comments_canvas"))
          .Field("ProjectID", &R::ProjectID, orm::Size(128), orm::NotNull,
                 orm::Index("idx_canvas_comments_project"))
          .Field("RootID", &R::RootID, orm::Size(64), orm::NotNull, orm::Default("''"),
                 orm::InsertZero, orm::Index("idx_canvas_comments_root"))
          .Field("UserID", &R::UserID, orm::NotNull)
          .Field("Text", &R::Text, orm::SqlType("text"), orm::NotNull)
          .Field("DeletedAt", &R::DeletedAt, orm::Index())
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Build());
  return schema;
}

// That a canvas has one current row is no constraint of this schema. The snapshot writers keep
// that rule by demoting the old rows before they insert.
const orm::Schema& CanvasStoragePO::OrmSchema() {
  static const orm::Schema& schema = *new orm::Schema(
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
          .Build());
  return schema;
}

}  // namespace zelnor::database
