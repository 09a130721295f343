/*
 * Maps pins and relations to their tables, and a related-project row to a query result. Each
 * schema is built on first use and then shared. The primary keys allow one pin per user and
 * project and one relation per stored pair.
 */
#include "zelnor/database/workspace/projects/management_records.h"

#include <string>

namespace zelnor::database {

const orm::Schema& ProjectUserPinPO::OrmSchema() {
  using R = ProjectUserPinPO;
  // Never deleted, so the reference outlives static destruction.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("UserID", &R::UserID, orm::PrimaryKey)
          .Field("ProjectID", &R::ProjectID, orm::PrimaryKey)
          .Field("PinnedAt", &R::PinnedAt, orm::NotNull, orm::Default("CURRENT_TIMESTAMP"))
          .Build());
  return schema;
}

const orm::Schema& ProjectRelationPO::OrmSchema() {
  using R = ProjectRelationPO;
  // The order check is strict, so it also refuses a project related to itself: "p1" < "p1" is
  // false.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ProjectIDA", &R::ProjectIDA, orm::PrimaryKey, orm::ColumnName("project_id_a"))
          .Field("ProjectIDB", &R::ProjectIDB, orm::PrimaryKey, orm::ColumnName("project_id_b"))
          .Field("CreatedBy", &R::CreatedBy, orm::NotNull)
          .Field("CreatedAt", &R::CreatedAt, orm::NotNull, orm::Default("CURRENT_TIMESTAMP"),
                 orm::NoAutoTime)
          // Byte order whatever the database's collation, as CanonicalProjectPair orders the pair.
          .Check("project_relation_order", R"(project_id_a COLLATE "C" < project_id_b COLLATE "C")")
          .Build());
  return schema;
}

const orm::Schema& RelatedProjectRow::OrmSchema() {
  // Declared without a table name; the project's columns are embedded beside related_at.
  static const orm::Schema& schema =
      *new orm::Schema(orm::Declare<RelatedProjectRow>()
                           .Embed(&RelatedProjectRow::Project)
                           .Field("RelatedAt", &RelatedProjectRow::RelatedAt)
                           .Build());
  return schema;
}

}  // namespace zelnor::database
