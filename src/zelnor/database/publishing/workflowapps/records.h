// The row records of the workflow-app catalogue, with the columns read so far: the resource
// ownership resolver reads the slug of an app and the source project and canvas of its first
// version.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zelnor/database/tables.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

struct WorkflowAppPO {
  int64_t ID = 0;
  std::string Slug;

  static constexpr std::string_view TableName() { return TableOf<WorkflowAppPO>::kTable; }
  static const orm::Schema& OrmSchema();
};

struct WorkflowAppVersionPO {
  int64_t AppID = 0;
  int32_t Version = 0;
  std::string SourceProjectID;
  std::string SourceCanvasID;

  static constexpr std::string_view TableName() { return TableOf<WorkflowAppVersionPO>::kTable; }
  static const orm::Schema& OrmSchema();
};

}  // namespace zelnor::database
