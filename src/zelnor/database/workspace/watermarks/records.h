// The row records of watermark tasks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zelnor/base/time.h"
#include "zelnor/database/tables.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// One watermark task, identified by its output path.
struct WatermarkResultPO {
  int64_t ID = 0;
  std::string OutputPath;
  std::string WatermarkURL;
  std::string Status;  // "pending", "failed" or "completed"
  std::string ErrorMessage;
  int64_t AttemptCount = 0;
  int64_t MaxAttempts = 0;
  std::string ClaimToken;
  Time CreatedAt;
  Time UpdatedAt;

  // Exact, case-sensitive tests of Status.
  bool IsCompleted() const { return Status == "completed"; }
  bool IsPending() const { return Status == "pending"; }
  bool IsFailed() const { return Status == "failed"; }

  static constexpr std::string_view TableName() { return TableOf<WatermarkResultPO>::kTable; }
  static const orm::Schema& OrmSchema();
};

}  // namespace zelnor::database
