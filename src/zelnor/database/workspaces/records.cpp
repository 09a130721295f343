/*
 * Builds each row type's schema from its table name alone, without fields, on the first call and
 * returns that object afterwards.
 */
#include "zelnor/database/workspaces/records.h"

#include <string>

namespace zelnor::database {

const orm::Schema& WorkspacePO::OrmSchema() {
  static const orm::Schema schema = orm::Declare<WorkspacePO>(std::string(TableName())).Build();
  return schema;
}

const orm::Schema& WorkspaceMemberPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<WorkspaceMemberPO>(std::string(TableName())).Build();
  return schema;
}

}  // namespace zelnor::database
