// The row records of canvases and their saved versions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zelnor/base/time.h"
#include "zelnor/database/tables.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// One saved version of a canvas.
struct CanvasStoragePO {
  std::string ID;
  std::string CanvasID;
  std::string VersionID;  // at most 64 bytes once normalised
  std::string Content;    // the snapshot as given, never parsed
  int64_t Timestamp = 0;  // Unix milliseconds; versions sort by it
  Time CreatedAt;
  bool IsCurrent = false;
  int64_t UserID = 0;
  std::string ProjectID;

  static constexpr std::string_view TableName() { return TableOf<CanvasStoragePO>::kTable; }
  static const orm::Schema& OrmSchema();
};

}  // namespace zelnor::database
