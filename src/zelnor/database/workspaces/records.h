// The row records of workspaces and their members.
#pragma once

#include <string_view>

#include "zelnor/database/tables.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// A row of workspaces; its columns are declared by the store of workspaces.
struct WorkspacePO {
  static constexpr std::string_view TableName() { return TableOf<WorkspacePO>::kTable; }
  static const orm::Schema& OrmSchema();
};

// A row of workspace_members; its columns are declared by the store of workspaces.
struct WorkspaceMemberPO {
  static constexpr std::string_view TableName() { return TableOf<WorkspaceMemberPO>::kTable; }
  static const orm::Schema& OrmSchema();
};

}  // namespace zelnor::database
