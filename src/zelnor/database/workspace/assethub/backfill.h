// The project backfill queue of the asset hub: one task per project that has no hub asset yet.
// Workers discover such projects, claim tasks under a lease (skipping tasks that another claim
// holds), mirror the project and finish the task; a task can also be started by hand, which waits
// for the row lock and is refused while another attempt holds a live lease.
//
// Every worker claim is an attempt, the takeover of a worker's lease that ran out included: a task
// that kills its worker is retaken until attempt_count reaches max_attempts and then stays
// "processing" with its lease run out until a manual start. Claims and manual starts take the
// caller's now; discovery takes the database's clock, task creation by hand the session clock.
//
// The project backfill queue (backfill.h, asset_hub_project_backfills, one task per project):
// discovery is one INSERT ... SELECT on the database clock (ON CONFLICT (project_id) DO NOTHING); a
// claim locks one candidate FOR UPDATE SKIP LOCKED and updates it in the same transaction, reading
// the candidates through idx_asset_hub_project_backfills_claimable (id where the status is
// pending, failed or processing; declared on the record, so EnsureAssetHubProjectBackfillTable
// builds it) so that the succeeded and skipped history is never read; a manual start inserts the
// task if missing, then waits for the row lock FOR UPDATE and is busy under a live lease; finish is
// one UPDATE fenced by status and owner. Each writer locks one row only. An owner, project id or
// last error with a NUL byte or invalid UTF-8 is refused before any statement ("project backfill
// <what> holds a NUL byte or is not valid UTF-8"; an owner no claim could store finishes nothing:
// ErrAssetHubProjectBackfillLeaseLost).
//
// Benchmark: bench/asset_hub_backfill_bench (what it measures and its figures: bench/README.md).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/assethub/records.h"

namespace zelnor::database {

// Creates or updates the table from its declaration, in one transaction (all of it or nothing).
Status EnsureAssetHubProjectBackfillTable(const Database& db, const Context& ctx);

// Inserts a "pending" task, due at once, for each live project that is not an ad agent project,
// has no hub asset and has no task, in project id order, at most limit; the number inserted. A
// limit of 0 or less sends nothing.
Result<int64_t> DiscoverAssetHubProjectBackfills(const Database& db, const Context& ctx, int limit);
// Claims the first due task in id order for the owner (trimmed), below max_attempts, with one more
// attempt: a "pending" or retryable "failed" task, or a worker's "processing" task whose lease ran
// out. None when no task is due.
Result<std::optional<AssetHubProjectBackfillPO>> ClaimAssetHubProjectBackfill(
    const Database& db, const Context& ctx, const std::string& owner, Time now,
    Duration lease_duration, int max_attempts);
// Starts the project's task by hand (creating it when missing) under the owner (trimmed), whatever
// its status and attempts; ErrAssetHubProjectBackfillBusy while another lease is live.
Result<AssetHubProjectBackfillPO> BeginManualAssetHubProjectBackfill(
    const Database& db, const Context& ctx, const std::string& project_id, const std::string& owner,
    Time now, Duration lease_duration);
// Ends the lease holder's attempt with "succeeded", "failed" or "skipped"; the owner is compared as
// passed. ErrAssetHubProjectBackfillLeaseLost when the task is not "processing" under that owner.
// The lease's end is not checked: a late holder finishes while nobody has taken the task over.
Status FinishAssetHubProjectBackfill(const Database& db, const Context& ctx, int64_t task_id,
                                     const std::string& owner, const std::string& status,
                                     const std::string& last_error,
                                     std::optional<Time> next_retry_at, Time now);

}  // namespace zelnor::database
