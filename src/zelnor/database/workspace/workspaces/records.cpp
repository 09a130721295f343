#include "zelnor/database/workspace/workspaces/records.h"

#include <string>

namespace zelnor::database {

const orm::Schema& WorkspacePO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<WorkspacePO>(std::string(TableName()))
          .Field("ID", &WorkspacePO::ID, orm::PrimaryKey, orm::AutoIncrement)
          .Field("WorkspaceID", &WorkspacePO::WorkspaceID, orm::Index())
          .Field("OstrandeWorkspaceID", &WorkspacePO::OstrandeWorkspaceID, orm::Index())
          .Build();
  return schema;
}

const orm::Schema& WorkspaceMemberPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<WorkspaceMemberPO>(std::string(TableName())).Build();
  return schema;
}

}  // namespace zelnor::database
