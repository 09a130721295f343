/*
 * Builds the typed errors of the scan task queue and checks who owns a run. The check of a scan
 * reads the scan row first and, for a task scan, hands the token stored there to the task check,
 * which locks the task row and judges its lease. The result holds only while the transaction is
 * open, so the writes it protects belong in the same one.
 */
#include "zelnor/database/operations/userrisk/owner.h"

#include <chrono>
#include <string>

#include "zelnor/database/caller_id.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/operations/userrisk/owner_internal.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

Error UserRiskScanTaskRunningError::AsError() const {
  return Error::Typed(ErrUserRiskScanTaskRunning.Text(), *this, {ErrUserRiskScanTaskRunning});
}

Error UserRiskScanTaskIdempotencyConflictError::AsError() const {
  return Error::Typed(ErrUserRiskScanTaskIdempotencyConflict.Text(), *this,
                      {ErrUserRiskScanTaskIdempotencyConflict});
}

Error userRiskScanTaskStateLost() {
  return Errorf("%w: %w", ErrUserRiskScanTaskStateConflict, ErrUserRiskScanTaskOwnershipLost);
}

Time userRiskNow(const orm::Session& s) {
  return s.Now().UTC().Truncate(std::chrono::microseconds(1));
}

Status lockUserRiskScanTaskOwner(const orm::Session& tx, const Context& ctx,
                                 std::string_view taskID, std::string_view executionToken,
                                 bool allowCancel, std::optional<UserRiskScanTaskPO>* task) {
  // Cleared first, so that an early return cannot leave an older task for the caller to mistake
  // for the locked one.
  task->reset();
  if (Status id = CheckCallerID("user risk scan task id", taskID); !id) return Fail(id.error());
  UserRiskScanTaskPO row;
  Status st = tx.Model<UserRiskScanTaskPO>()
                  .Where("task_id = ?", std::string(taskID))
                  .Order("task_id")
                  .ForUpdate()
                  .First(ctx, &row);
  if (!st) return Fail(st.error());
  // Read after the row lock is granted, so time spent waiting for the lock counts against the
  // lease.
  const Time now = userRiskNow(tx);
  // The empty token is ruled out first, as it would equal the token of a row that has none. A
  // lease ending exactly now is already lost.
  const bool owned = !executionToken.empty() && row.Status == kUserRiskScanTaskRunning &&
                     row.ExecutionToken == executionToken && row.LeaseExpiresAt.has_value() &&
                     row.LeaseExpiresAt->After(now);
  // Copied out before the row is moved away on the next line.
  const bool stopping = row.CancelRequested;
  *task = std::move(row);
  // Lost ownership is reported ahead of a requested stop when both apply.
  if (!owned) return ErrUserRiskScanTaskOwnershipLost;
  if (stopping && !allowCancel) return ErrUserRiskScanTaskStateConflict;
  return Ok();
}

Status lockUserRiskScanEvaluationOwner(const orm::Session& tx, const Context& ctx,
                                       std::string_view scanID, Time claimStartedAt,
                                       bool allowCancel) {
  ZELNOR_ASSIGN_OR_RETURN(std::optional<UserRiskScanPO> scan,
                          tx.Model<UserRiskScanPO>()
                              .Where("scan_id = ?", std::string(scanID))
                              .Order("scan_id")
                              .FirstOrNone(ctx));
  if (!scan) return ErrUserRiskScanRunning;
  if (scan->TaskID.empty()) return Ok();
  if (!allowCancel) return Errorf("task scans must use CompleteUserRiskTaskScan");
  if (!scan->StartedAt.Equal(claimStartedAt)) return ErrUserRiskScanRunning;
  std::optional<UserRiskScanTaskPO> task;
  return lockUserRiskScanTaskOwner(tx, ctx, scan->TaskID, scan->ExecutionToken, true, &task);
}

Status lockUserRiskCurrentCases(const orm::Session& tx, const Context& ctx) {
  if (tx.Dialect() != orm::kPostgres) return Ok();
  // The lock ends with the transaction, on commit or rollback, so there is no unlock call.
  Result<int64_t> r =
      tx.Exec(ctx, "SELECT pg_advisory_xact_lock(hashtext('zelnor_user_risk_current_cases'))");
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace zelnor::database
