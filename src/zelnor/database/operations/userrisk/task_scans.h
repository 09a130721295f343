// The scan of a scan task: its claim by the task's run, its completion with the cases the run
// found (in one transaction with the task's success), and the reconciliation that closes a task
// whose run ended without finishing it.
//
// Lock order of a completion: the task row (FOR UPDATE), the scan (plain read), the
// current-publication lock (lockUserRiskCurrentCases) when it publishes a current set, the
// previous rows of its findings (FOR UPDATE, in ascending ticket-key order, one statement), then
// the retire, key release, inserts, scan update and task updates. The publication lock orders a
// task completion against a direct current completion, which takes the same lock.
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

namespace zelnor::database {

// Case rows per insert.
inline constexpr size_t kUserRiskCaseInsertBatch = 100;

// Creates or takes over the one scan of the running task and returns it as stored. From *proposed
// the store uses the scan id (of a new scan), the task id (empty or taskID), the window and the
// rule version (which must be the task's). The scan's StartedAt is the claim time the run passes
// back when completing the scan.
Result<std::optional<UserRiskScanPO>> ClaimUserRiskTaskScan(const Database& db, const Context& ctx,
                                                            std::string_view taskID,
                                                            std::string_view executionToken,
                                                            const UserRiskScanPO* proposed);

// Completes the scan and the task in one transaction. Null entries of cases are skipped; the others
// (scan id scanID) are stored as new rows, and, after the commit only, overwritten with the rows as
// inserted. A completion repeated after its commit succeeds without writing.
Status CompleteUserRiskTaskScan(const Database& db, const Context& ctx, std::string_view taskID,
                                std::string_view ownerToken, std::string_view scanID,
                                Time claimStartedAt, const std::vector<UserRiskCasePO*>& cases,
                                int64_t candidateCount, int64_t highCount, bool replaceCurrent,
                                const UserRiskJSONMap& progress);

// Closes an active task whose run ended: "cancelled" when a stop was requested, else "failed",
// with the message (trimmed, first 500 code points), and fails its running scans. A finished task
// is left alone.
Status ReconcileClosedUserRiskScanTask(const Database& db, const Context& ctx,
                                       std::string_view taskID, std::string_view safeMsg);

}  // namespace zelnor::database
