// The internal helpers of tasks.h: shared by the family's own sources and tests only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/operations/userrisk/records.h"
#include "zelnor/database/operations/userrisk/scans.h"
#include "zelnor/database/operations/userrisk/tasks.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// The validation of a proposed task; the first failure wins.
Status validateUserRiskScanTask(const UserRiskScanTaskPO* task);
// A non-blank token of at most 128 code points and a positive lease of at most
// kUserRiskScanTaskLeaseMax.
Status validateUserRiskScanTaskLease(std::string_view executionToken, Duration lease);
// As GetUserRiskScanTask.
Result<UserRiskScanTaskPO> requireUserRiskScanTask(const Database& db, const Context& ctx,
                                                   std::string_view taskID);
// The columns that end a task in a final state (queue freed, lease cleared) at now.
orm::ColumnMap userRiskScanTaskEndColumns(std::string_view finalStatus, const std::string& message,
                                          Time now);
// Fails the task's running scans with the message at now.
Status failRunningUserRiskTaskScans(const orm::Session& tx, const Context& ctx,
                                    const std::string& taskID, const std::string& message,
                                    Time now);
// Marks the running task of the token succeeded with its succeeded scan (live lease, no stop
// request). Used by the task scan's completion inside its transaction.
Status completeUserRiskScanTask(const Database& db, const Context& ctx, std::string_view taskID,
                                std::string_view executionToken, std::string_view scanID);

}  // namespace zelnor::database
