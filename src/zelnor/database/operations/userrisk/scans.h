// Direct risk scans: the claim of one window under one rule version, its completion with the
// cases it found (published as the current set or kept as a snapshot) and its failure, and the scan
// reads. The claim time (started_at) fences the owner: a worker whose claim was taken over can
// neither complete nor fail the scan. Scans of scan tasks go through the task operations.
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
#include "zelnor/orm/session.h"

namespace zelnor::database {

// A running scan claimed this long ago or earlier may be taken over.
inline constexpr Duration kUserRiskScanTakeoverAfter = std::chrono::hours(2);
// The longest failure message kept, in bytes (cut back to a whole character).
inline constexpr size_t kUserRiskScanErrorMessageMax = 500;

// One page of a list and the count of every matching row.
template <class T>
struct UserRiskPage {
  std::vector<T> Items;
  int64_t Total = 0;
};

struct ClaimUserRiskScanResult {
  std::optional<UserRiskScanPO> Scan;
  bool Claimed = false;  // the caller now owns Scan
};

// Claims the direct scan of the proposed window and rule version. A new window is inserted
// (claimed); a succeeded scan is returned unclaimed without error, with its own id; a running one
// claimed less than two hours ago is returned unclaimed with ErrUserRiskScanRunning; a failed or
// stale one is taken over (compare-and-set on scan id, status and claim time; its cases deleted).
// The insert or takeover and the read-back of the claimed row run in one transaction. *out is
// filled also when an error comes back with a row.
Status ClaimUserRiskScan(const Database& db, const Context& ctx, const UserRiskScanPO* proposed,
                         ClaimUserRiskScanResult* out);

// Stores the cases and marks the scan succeeded, under its claim time. replaceCurrent retires every
// current case first and stores these as the current set (a case whose ticket key exists takes
// over the earlier row with its review); otherwise the cases are a snapshot without ticket keys.
Status CompleteUserRiskScan(const Database& db, const Context& ctx, std::string_view scanID,
                            Time claimStartedAt, std::vector<UserRiskCasePO> cases,
                            int64_t candidateCount, int64_t highCount, bool replaceCurrent = true);

// Marks the scan failed under its claim time; the message is trimmed and cut to 500 bytes at a
// character boundary.
Status FailUserRiskScan(const Database& db, const Context& ctx, std::string_view scanID,
                        Time claimStartedAt, std::string_view message);

// The scan with that id; none (no error) when there is none.
Result<std::optional<UserRiskScanPO>> GetUserRiskScan(const Database& db, const Context& ctx,
                                                      std::string_view scanID);

// A page of every scan, newest first ("created_at DESC, scan_id DESC"); limit 1 to 100, else 20.
Result<UserRiskPage<UserRiskScanPO>> ListUserRiskScans(const Database& db, const Context& ctx,
                                                       int offset, int limit);

}  // namespace zelnor::database
