/*
 * Maps the project record to its table and key, building the schema on first use; the table name
 * comes from TableOf, not from a literal.
 */
#include "zelnor/database/projects/records.h"

#include <string>

namespace zelnor::database {

const orm::Schema& ProjectPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<ProjectPO>(std::string(TableName()))
          .Field("ProjectID", &ProjectPO::ProjectID, orm::PrimaryKey)
          .Field("WorkspaceID", &ProjectPO::WorkspaceID)
          .Field("OstrandeWorkspaceID", &ProjectPO::OstrandeWorkspaceID)
          .Build();
  return schema;
}

}  // namespace zelnor::database
