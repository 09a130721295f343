/*
 * Maps the hide record to its table. The two-column primary key allows one row per project and
 * resource.
 */
#include "zelnor/database/workspace/projectcovers/records.h"

#include <string>

namespace zelnor::database {

const orm::Schema& ProjectResourceHistoryHidePO::OrmSchema() {
  using R = ProjectResourceHistoryHidePO;
  // Built once, on the first call, and never deleted, so the reference stays valid until the
  // program ends.
  static const orm::Schema& schema =
      *new orm::Schema(orm::Declare<R>(std::string(TableName()))
                           .Field("ProjectID", &R::ProjectID, orm::PrimaryKey, orm::Size(128))
                           .Field("ResourceID", &R::ResourceID, orm::PrimaryKey, orm::Size(128))
                           .Field("HiddenByUserID", &R::HiddenByUserID, orm::NotNull)
                           .Field("CreatedAt", &R::CreatedAt, orm::NotNull)
                           .Build());
  return schema;
}

}  // namespace zelnor::database
