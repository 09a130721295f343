// The row records of workspaces and their members.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/database/tables.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// A row of workspaces; its columns are declared by the store of workspaces.
struct WorkspacePO {
  int64_t ID = 0;
  std::string WorkspaceID;                         // the legacy id
  std::optional<std::string> OstrandeWorkspaceID;  // the public id; NULL or empty when none

  static constexpr std::string_view TableName() { return TableOf<WorkspacePO>::kTable; }
  static const orm::Schema& OrmSchema();
};

// A row of workspace_members; its columns are declared by the store of workspaces.
struct WorkspaceMemberPO {
  static constexpr std::string_view TableName() { return TableOf<WorkspaceMemberPO>::kTable; }
  static const orm::Schema& OrmSchema();
};

}  // namespace zelnor::database
