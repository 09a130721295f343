/*
 * Maps each member of the binding record to its table column in one schema, built on the first
 * call and shared by later callers.
 */
#include "zelnor/database/workspace/projectbindings/records.h"

#include <string>

namespace zelnor::database {

const orm::Schema& ProjectSkeltProjectBindingPO::OrmSchema() {
  using R = ProjectSkeltProjectBindingPO;
  // The static is initialised once even when threads race to the first call. The schema is never
  // deleted, so a reference held by another static object stays valid while the process shuts
  // down.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ID", &R::ID, orm::PrimaryKey, orm::AutoIncrement)
          .Field("WorkspaceID", &R::WorkspaceID, orm::NotNull)
          .Field("OstrandeWorkspaceID", &R::OstrandeWorkspaceID, orm::Size(255))
          .Field("ZelnorProjectID", &R::ZelnorProjectID, orm::NotNull)
          .Field("RelationType", &R::RelationType, orm::NotNull)
          .Field("ClientRequestID", &R::ClientRequestID, orm::NotNull)
          .Field("SkeltProjectID", &R::SkeltProjectID, orm::NotNull, orm::Default("''"))
          .Field("State", &R::State, orm::NotNull, orm::Default("'pending'"))
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Field("DeletedAt", &R::DeletedAt, orm::SoftDelete)
          .Build());
  return schema;
}

}  // namespace zelnor::database
