// The internal helpers of owner.h: shared by the family's own sources and tests only.
#pragma once

#include <optional>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/operations/userrisk/owner.h"
#include "zelnor/database/operations/userrisk/records.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// The error of a guarded update that found its task in another state: "%w: %w" of the state
// conflict and the lost ownership, matching both.
Error userRiskScanTaskStateLost();

// Row-locks the task (FOR UPDATE) and checks that executionToken holds a live lease on it: the task
// runs under that non-empty token and its lease ends after now (the session clock). A read error,
// not-found included, is returned with no task; a lost ownership is
// ErrUserRiskScanTaskOwnershipLost and a requested stop without allowCancel
// ErrUserRiskScanTaskStateConflict, both with the task in *task. A blank task id is refused before
// any statement.
Status lockUserRiskScanTaskOwner(const orm::Session& tx, const Context& ctx,
                                 std::string_view taskID, std::string_view executionToken,
                                 bool allowCancel, std::optional<UserRiskScanTaskPO>* task);

// The owner check of a scan, read without a row lock: a missing scan is ErrUserRiskScanRunning; a
// direct scan passes (its claim time is enforced by the caller's compare-and-set); a task scan
// fails with "task scans must use CompleteUserRiskTaskScan" without allowCancel, and otherwise
// passes only under the same claim time and the task owner lock of its run (a requested stop
// accepted).
Status lockUserRiskScanEvaluationOwner(const orm::Session& tx, const Context& ctx,
                                       std::string_view scanID, Time claimStartedAt,
                                       bool allowCancel);

// Orders every completion that publishes a current set of cases: a transaction advisory lock on
// hashtext('zelnor_user_risk_current_cases') on PostgreSQL (other dialects serialise writers
// anyway). Taken before any case row is read or written, so that a retire sees the rows of the
// completion before it.
Status lockUserRiskCurrentCases(const orm::Session& tx, const Context& ctx);

// The session's clock in UTC, to the microsecond the database keeps.
Time userRiskNow(const orm::Session& s);

}  // namespace zelnor::database
