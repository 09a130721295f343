// The internal helpers of task_scans.h: shared by the family's own sources and tests only.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/operations/userrisk/records.h"
#include "zelnor/database/operations/userrisk/task_scans.h"

namespace zelnor::database {

// Inside a completion's transaction (db bound to it): stores the cases as new rows (reviews and
// first sightings carried over from the previous rows of their ticket keys) and marks the scan
// succeeded under its claim. Returns the inserted rows in input order.
Result<std::vector<UserRiskCasePO>> completeUserRiskTaskEvaluation(
    const Database& db, const Context& ctx, const UserRiskScanPO& scan,
    const std::vector<UserRiskCasePO*>& cases, int64_t candidateCount, int64_t highCount,
    bool replaceCurrent);

}  // namespace zelnor::database
