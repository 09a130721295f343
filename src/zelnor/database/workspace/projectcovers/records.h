// The row record of the resource history a project hides.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zelnor/base/time.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// A resource hidden from the resource history of a project. The hider is kept for audit only.
struct ProjectResourceHistoryHidePO {
  std::string ProjectID;   // at most 128 bytes
  std::string ResourceID;  // at most 128 bytes
  int64_t HiddenByUserID = 0;
  Time CreatedAt;  // set at insert

  static constexpr std::string_view TableName() { return "project_resource_history_hides"; }
  static const orm::Schema& OrmSchema();
};

}  // namespace zelnor::database
