// The row records of projects.
#pragma once

#include <string>
#include <string_view>

#include "zelnor/database/tables.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// A row of projects; the store of projects declares the rest of its columns.
struct ProjectPO {
  std::string ProjectID;
  std::string WorkspaceID;          // the legacy workspace id
  std::string OstrandeWorkspaceID;  // the public workspace id; may be empty

  static constexpr std::string_view TableName() { return TableOf<ProjectPO>::kTable; }
  static const orm::Schema& OrmSchema();
};

}  // namespace zelnor::database
