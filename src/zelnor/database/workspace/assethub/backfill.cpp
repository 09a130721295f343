#include "zelnor/database/workspace/assethub/backfill.h"

#include <string_view>
#include <utility>
#include <vector>

#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

namespace {

constexpr std::string_view kBackfillProcessing = "processing";

// One statement on the database's clock; the unique index on project_id skips a project that gains
// a task concurrently. A NULL type counts as another type.
constexpr std::string_view kBackfillDiscover =
    "INSERT INTO asset_hub_project_backfills (project_id, status, attempt_count, last_trigger, "
    "next_retry_at, lease_owner, last_error, created_at, updated_at) "
    "SELECT p.project_id, 'pending', 0, 'worker', CURRENT_TIMESTAMP, '', '', CURRENT_TIMESTAMP, "
    "CURRENT_TIMESTAMP FROM projects p "
    "WHERE p.is_deleted = false AND COALESCE(p.type, '') <> 'ad_agent' "
    "AND COALESCE(p.asset_hub_asset_id, '') = '' "
    "AND NOT EXISTS (SELECT 1 FROM asset_hub_project_backfills b WHERE b.project_id = "
    "p.project_id) "
    "ORDER BY p.project_id ASC LIMIT ? "
    "ON CONFLICT (project_id) DO NOTHING";

// The three kinds of task a worker may claim, all below the attempt limit: due "pending" and
// retryable "failed" tasks, and worker leases that ran out. The leading status list is the
// predicate of idx_asset_hub_project_backfills_claimable, written so the planner can match it.
constexpr std::string_view kBackfillClaimable =
    "status IN ('pending', 'failed', 'processing') AND ("
    "(status = 'pending' AND attempt_count < ? AND (next_retry_at IS NULL OR next_retry_at <= ?)) "
    "OR (status = 'failed' AND attempt_count < ? AND next_retry_at IS NOT NULL "
    "AND next_retry_at <= ?) "
    "OR (status = 'processing' AND last_trigger = 'worker' AND attempt_count < ? "
    "AND lease_expires_at IS NOT NULL AND lease_expires_at <= ?))";

// The claim's update: every claim is an attempt, a takeover of a lease that ran out included, so
// a task that kills its worker stops being retaken at the limit.
constexpr std::string_view kBackfillClaim =
    "UPDATE asset_hub_project_backfills SET status = 'processing', last_trigger = 'worker', "
    "lease_owner = ?, lease_expires_at = ?, next_retry_at = NULL, last_error = '', "
    "last_attempt_at = ?, updated_at = ?, attempt_count = attempt_count + 1 WHERE id = ?";

constexpr std::string_view kBackfillManualInsert =
    "INSERT INTO asset_hub_project_backfills (project_id, status, attempt_count, last_trigger, "
    "next_retry_at, lease_owner, last_error, created_at, updated_at) "
    "VALUES (?, 'pending', 0, 'manual', ?, '', '', ?, ?) ON CONFLICT (project_id) DO NOTHING";

constexpr std::string_view kBackfillManualStart =
    "UPDATE asset_hub_project_backfills SET status = 'processing', "
    "attempt_count = attempt_count + 1, last_trigger = 'manual', lease_owner = ?, "
    "lease_expires_at = ?, next_retry_at = NULL, last_error = '', last_attempt_at = ?, "
    "updated_at = ? WHERE id = ?";

// Text a column can store: no NUL byte, valid UTF-8. Anything else is refused before a statement.
Status checkBackfillText(std::string_view what, std::string_view text) {
  if (StorableText(text)) return Ok();
  return Fail(Errorf("project backfill %s holds a NUL byte or is not valid UTF-8", what));
}

// The end of a lease, at the database's resolution (microseconds), so that what the caller is
// handed equals what is stored.
Time leaseEnd(Time now, Duration lease_duration) {
  return Time::FromUnixMicro(now.Add(lease_duration).UnixMicro());
}

Result<AssetHubProjectBackfillPO> readBackfill(const orm::Session& s, const Context& ctx,
                                               int64_t id) {
  AssetHubProjectBackfillPO task;
  if (Status st = s.Model<AssetHubProjectBackfillPO>().Where("id = ?", id).First(ctx, &task); !st) {
    return Fail(st.error());
  }
  return task;
}

}  // namespace

Status EnsureAssetHubProjectBackfillTable(const Database& db, const Context& ctx) {
  // One transaction: a set-up cut short leaves the table as it was, and the next one starts over.
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    return tx.AutoMigrate<AssetHubProjectBackfillPO>(ctx);
  });
}

Result<int64_t> DiscoverAssetHubProjectBackfills(const Database& db, const Context& ctx,
                                                 int limit) {
  if (limit <= 0) return int64_t{0};
  Result<int64_t> n = db.DB.Exec(ctx, kBackfillDiscover, int64_t{limit});
  if (!n) return Fail(n.error());
  return *n;
}

Result<std::optional<AssetHubProjectBackfillPO>> ClaimAssetHubProjectBackfill(
    const Database& db, const Context& ctx, const std::string& owner, Time now,
    Duration lease_duration, int max_attempts) {
  using OptionalTask = std::optional<AssetHubProjectBackfillPO>;
  const std::string holder(TrimSpace(owner));
  if (holder.empty() || max_attempts <= 0) {
    return Fail(Errorf("backfill owner and max attempts are required"));
  }
  if (Status bad = checkBackfillText("owner", holder); !bad) return Fail(bad.error());
  const int64_t limit = max_attempts;
  return db.DB.Transaction<OptionalTask>(ctx, [&](orm::Session& tx) -> Result<OptionalTask> {
    OptionalTask claimed;
    ZELNOR_ASSIGN_OR_RETURN(
        std::vector<AssetHubProjectBackfillPO> candidates,
        tx.Model<AssetHubProjectBackfillPO>()
            .Where(std::string(kBackfillClaimable), limit, now, limit, now, limit, now)
            .Order("id ASC")
            .Limit(1)
            .ForUpdate()
            .SkipLocked()
            .All(ctx));
    if (candidates.empty()) return claimed;
    const int64_t id = candidates.front().ID;
    Result<int64_t> n =
        tx.Exec(ctx, kBackfillClaim, holder, leaseEnd(now, lease_duration), now, now, id);
    if (!n) return Fail(n.error());
    if (*n != 1) return Fail(ErrAssetHubProjectBackfillLeaseLost);
    Result<AssetHubProjectBackfillPO> task = readBackfill(tx, ctx, id);
    if (!task) return Fail(task.error());
    claimed = std::move(*task);
    return claimed;
  });
}

Result<AssetHubProjectBackfillPO> BeginManualAssetHubProjectBackfill(
    const Database& db, const Context& ctx, const std::string& project_id, const std::string& owner,
    Time now, Duration lease_duration) {
  const std::string project(TrimSpace(project_id));
  const std::string holder(TrimSpace(owner));
  if (project.empty() || holder.empty()) {
    return Fail(Errorf("project id and backfill owner are required"));
  }
  if (Status bad = checkBackfillText("project id", project); !bad) return Fail(bad.error());
  if (Status bad = checkBackfillText("owner", holder); !bad) return Fail(bad.error());
  return db.DB.Transaction<AssetHubProjectBackfillPO>(
      ctx, [&](orm::Session& tx) -> Result<AssetHubProjectBackfillPO> {
        AssetHubProjectBackfillPO started;
        const Time created = tx.Now();
        Result<int64_t> inserted =
            tx.Exec(ctx, kBackfillManualInsert, project, now, created, created);
        if (!inserted) return Fail(inserted.error());
        // Waits for a claim that holds the row, so its outcome is seen.
        AssetHubProjectBackfillPO task;
        Status locked = tx.Model<AssetHubProjectBackfillPO>()
                            .Where("project_id = ?", project)
                            .ForUpdate()
                            .First(ctx, &task);
        if (!locked) return Fail(locked.error());
        if (task.Status == kBackfillProcessing && task.LeaseExpiresAt &&
            task.LeaseExpiresAt->After(now)) {
          return Fail(ErrAssetHubProjectBackfillBusy);
        }
        Result<int64_t> n = tx.Exec(ctx, kBackfillManualStart, holder,
                                    leaseEnd(now, lease_duration), now, now, task.ID);
        if (!n) return Fail(n.error());
        if (*n != 1) return Fail(ErrAssetHubProjectBackfillLeaseLost);
        Result<AssetHubProjectBackfillPO> read = readBackfill(tx, ctx, task.ID);
        if (!read) return Fail(read.error());
        started = std::move(*read);
        return started;
      });
}

Status FinishAssetHubProjectBackfill(const Database& db, const Context& ctx, int64_t task_id,
                                     const std::string& owner, const std::string& status,
                                     const std::string& last_error,
                                     std::optional<Time> next_retry_at, Time now) {
  if (status != "failed" && status != "succeeded" && status != "skipped") {
    return Fail(Errorf("invalid project backfill terminal status %q", status));
  }
  // No lease is held under a blank owner: nothing to finish, and nothing sent.
  if (BlankID(owner)) return Fail(ErrAssetHubProjectBackfillLeaseLost);
  // Nor under one that no claim could store.
  if (!checkBackfillText("owner", owner)) return Fail(ErrAssetHubProjectBackfillLeaseLost);
  if (Status bad = checkBackfillText("last error", last_error); !bad) return bad;
  orm::ColumnMap changes{{"status", status},
                         {"last_error", last_error},
                         {"next_retry_at", next_retry_at},
                         {"lease_owner", std::string()},
                         {"lease_expires_at", nullptr},
                         {"updated_at", now}};
  if (status == "succeeded") changes.Set("succeeded_at", now);
  Result<int64_t> n = db.DB.Model<AssetHubProjectBackfillPO>()
                          .Where("id = ? AND status = ? AND lease_owner = ?", task_id,
                                 std::string(kBackfillProcessing), owner)
                          .UpdateColumns(ctx, changes);
  if (!n) return Fail(n.error());
  if (*n != 1) return Fail(ErrAssetHubProjectBackfillLeaseLost);
  return Ok();
}

}  // namespace zelnor::database
