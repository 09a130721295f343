// The errors of the scan task queue and the owner checks that fence every write of a task's run
// and every completion or failure of a scan. The checks run on the caller's open transaction; the
// task row lock taken by the first is held until that transaction ends.
//
// Lock order of a run: the task row (lockUserRiskScanTaskOwner), then the current-cases lock
// (lockUserRiskCurrentCases) when the run publishes a current set, then case rows.
#pragma once

#include <optional>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/operations/userrisk/records.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// Another task is active, or the task runs under another token; carries that task. Its text is
// ErrUserRiskScanTaskRunning's, and it unwraps to it.
struct UserRiskScanTaskRunningError {
  UserRiskScanTaskPO Task;
  Error AsError() const;
};

// The idempotency key is taken by a task with another request hash; carries that task. Its text is
// ErrUserRiskScanTaskIdempotencyConflict's, and it unwraps to it.
struct UserRiskScanTaskIdempotencyConflictError {
  UserRiskScanTaskPO Task;
  Error AsError() const;
};

}  // namespace zelnor::database
