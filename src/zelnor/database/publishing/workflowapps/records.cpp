#include "zelnor/database/publishing/workflowapps/records.h"

#include <string>

namespace zelnor::database {

const orm::Schema& WorkflowAppPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<WorkflowAppPO>(std::string(TableName()))
          .Field("ID", &WorkflowAppPO::ID, orm::PrimaryKey, orm::AutoIncrement)
          .Field("Slug", &WorkflowAppPO::Slug)
          .Build();
  return schema;
}

const orm::Schema& WorkflowAppVersionPO::OrmSchema() {
  using R = WorkflowAppVersionPO;
  static const orm::Schema schema = orm::Declare<R>(std::string(TableName()))
                                        .Field("AppID", &R::AppID, orm::PrimaryKey)
                                        .Field("Version", &R::Version, orm::PrimaryKey)
                                        .Field("SourceProjectID", &R::SourceProjectID, orm::Index())
                                        .Field("SourceCanvasID", &R::SourceCanvasID)
                                        .Build();
  return schema;
}

}  // namespace zelnor::database
