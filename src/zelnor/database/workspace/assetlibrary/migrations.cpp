/*
 * Keeps a queue of migration jobs in one table, with one job per kind, workspace, user and
 * project. Jobs enter as pending; a claim marks one as running under an owner and a lease, and the
 * owner's progress, heartbeat, finish and defer calls then pass through one guarded update that
 * fails once the lease is lost. Workers share no lock in memory: status, owner, lease end and
 * attempt count in the row decide who may write. Reset reopens failed or exhausted jobs and
 * requeue reopens done ones. The project functions list a user's projects and enqueue, requeue and
 * count their jobs in bulk.
 */
#include "zelnor/database/workspace/assetlibrary/migrations.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

namespace {

constexpr std::string_view kMigrationKind = "project";
// The claim statement also spells 'pending', 'failed' and 'running' as literals, so a change to
// one of those values has to be made there as well.
constexpr std::string_view kMigrationPending = "pending";
constexpr std::string_view kMigrationRunning = "running";
constexpr std::string_view kMigrationDone = "done";
constexpr std::string_view kMigrationFailed = "failed";
// The claim does not look at this status; a job that has it waits for a reset.
constexpr std::string_view kMigrationExhausted = "exhausted";
// Bounds the rows, and with them the bound parameters, of one insert statement.
constexpr size_t kMigrationInsertBatch = 200;
constexpr int kProjectPageDefault = 200;
constexpr int kProjectPageMax = 500;

using OptionalMigration = std::optional<AssetLibraryMigrationPO>;

Result<OptionalMigration> firstMigration(const Context& ctx,
                                         const orm::Query<AssetLibraryMigrationPO>& q) {
  return q.FirstOrNone(ctx);
}

// Times are stored to the microsecond; a caller's time is cut to that first so that what the claim
// writes and what it returns are the same instant.
Time toMicros(Time t) { return Time::FromUnixMicro(t.UnixMicro()); }

// The lease guard: one UPDATE that changes exactly one row, else the lease is lost.
Status guardedMigrationWrite(const Database& db, const Context& ctx, int64_t id,
                             const std::string& owner, const orm::ColumnMap& changes) {
  // No claim stores an owner that is not valid text: no lease is held under one.
  if (!CheckAssetLibraryText("owner", owner)) return ErrAssetLibraryMigrationLeaseLost;
  // The lease must end strictly after now, while the claim takes leases that end at or before its
  // own now. For a lease ending at 12:00:00, a write at exactly that time fails and a claim at
  // that time succeeds, so the two conditions do not overlap. The owner is compared as passed, but
  // the claim stores it trimmed; callers should use the LeaseOwner of the claimed job.
  Result<int64_t> n =
      db.DB.Model<AssetLibraryMigrationPO>()
          .Where("id = ? AND lease_owner = ? AND status = ? AND lease_expires_at > ?", id, owner,
                 std::string(kMigrationRunning), db.DB.Now())
          .UpdateColumns(ctx, changes);
  // A database failure is kept apart from a lost lease, because it says nothing about who holds
  // the job.
  if (!n) return Fail(n.error());
  // Zero rows can mean an unknown id, another owner, a job that is no longer running or a lease
  // that ran out. The caller gets the same error for these and should stop working on the job.
  if (*n != 1) return ErrAssetLibraryMigrationLeaseLost;
  return Ok();
}

AssetLibraryMigrationPO newPendingMigration(std::string kind, std::string local_workspace_id,
                                            int64_t user_id, std::string project_id, Time now) {
  AssetLibraryMigrationPO job;
  job.Kind = std::move(kind);
  job.LocalWorkspaceID = std::move(local_workspace_id);
  job.UserID = user_id;
  job.ProjectID = std::move(project_id);
  job.Status = std::string(kMigrationPending);
  // A retry time of now makes the job claimable at once, with no wait for a first attempt.
  job.NextRetryAt = now;
  job.CreatedAt = now;
  job.UpdatedAt = now;
  return job;
}

orm::OnConflict migrationKeyConflict() {
  // The four columns are those of the table's unique index. Doing nothing on a conflict leaves a
  // known job as it stands, be it running, failed or done.
  return orm::OnConflict::DoNothing({"kind", "local_workspace_id", "user_id", "project_id"});
}

// The project jobs of the workspace and user for the listed projects.
orm::Query<AssetLibraryMigrationPO> projectMigrations(const Database& db,
                                                      const std::string& workspace_id,
                                                      int64_t user_id,
                                                      const std::vector<std::string>& project_ids) {
  // Returns an unfinished query: callers add a status condition and then either read from it or
  // update through it.
  return db.DB.Model<AssetLibraryMigrationPO>()
      .Where("kind = ? AND local_workspace_id = ? AND user_id = ?", std::string(kMigrationKind),
             workspace_id, user_id)
      .Where("?", IDIn(db.DB, "project_id", project_ids));
}

}  // namespace

Result<std::optional<AssetLibraryMigrationPO>> EnqueueAssetLibraryMigration(
    const Database& db, const Context& ctx, const std::string& kind,
    const std::string& local_workspace_id, int64_t user_id, const std::string& project_id) {
  for (const auto& [what, text] : {std::pair<std::string_view, std::string_view>{"kind", kind},
                                   {"workspace id", local_workspace_id},
                                   {"project id", project_id}}) {
    if (Status st = CheckAssetLibraryText(what, text); !st) return Fail(st.error());
  }
  AssetLibraryMigrationPO job =
      newPendingMigration(kind, local_workspace_id, user_id, project_id, db.DB.Now());
  Result<int64_t> n =
      db.DB.Model<AssetLibraryMigrationPO>().OnConflict(migrationKeyConflict()).Create(ctx, &job);
  if (!n) return Fail(n.error());
  // Reads the row back because after a conflict the job built above was not stored. Enqueuing a
  // project whose job is done returns that done job, not a pending one. Insert and read are
  // separate statements, so the result can be empty if the row is deleted in between.
  return GetAssetLibraryMigration(db, ctx, kind, local_workspace_id, user_id, project_id);
}

Result<std::optional<AssetLibraryMigrationPO>> GetAssetLibraryMigration(
    const Database& db, const Context& ctx, const std::string& kind,
    const std::string& local_workspace_id, int64_t user_id, const std::string& project_id) {
  // These conditions cover the whole unique key, so at most one row can match.
  return firstMigration(
      ctx, db.DB.Model<AssetLibraryMigrationPO>().Where(
               "kind = ? AND local_workspace_id = ? AND user_id = ? AND project_id = ?", kind,
               local_workspace_id, user_id, project_id));
}

Result<std::optional<AssetLibraryMigrationPO>> GetAssetLibraryMigrationByID(const Database& db,
                                                                            const Context& ctx,
                                                                            int64_t id) {
  return firstMigration(ctx, db.DB.Model<AssetLibraryMigrationPO>().Where("id = ?", id));
}

Result<std::vector<AssetLibraryMigrationPO>> ListAssetLibraryMigrations(
    const Database& db, const Context& ctx, const std::string& local_workspace_id,
    int64_t user_id) {
  // There is no filter on kind or status, so finished jobs are listed too.
  ZELNOR_ASSIGN_OR_RETURN(
      std::vector<AssetLibraryMigrationPO> jobs,
      db.DB.Model<AssetLibraryMigrationPO>()
          .Where("local_workspace_id = ? AND user_id = ?", local_workspace_id, user_id)
          .Order("id ASC")
          .All(ctx));
  return jobs;
}

Result<std::optional<AssetLibraryMigrationPO>> ClaimAssetLibraryMigration(const Database& db,
                                                                          const Context& ctx,
                                                                          const std::string& owner,
                                                                          Time now, Duration lease,
                                                                          int max_attempts) {
  // The trimmed form is both checked and stored. A blank owner is refused because an empty
  // lease_owner is what released jobs carry.
  const std::string trimmed(TrimSpace(owner));
  if (trimmed.empty() || max_attempts <= 0) {
    return Fail(Errorf("owner and max attempts are required"));
  }
  if (Status st = CheckAssetLibraryText("owner", trimmed); !st) return Fail(st.error());
  // The claim's one statement is PostgreSQL's (a locking read that skips locked rows).
  if (db.DB.Dialect() != orm::kPostgres) {
    return Fail(
        Errorf("unsupported asset library migration database dialect: %s", db.DB.Dialect()));
  }
  now = toMicros(now);
  // The sum is cut again because the lease itself may hold a fraction of a microsecond: 7 µs plus
  // 1.5 µs is stored as 8 µs.
  const Time lease_end = toMicros(now.Add(lease));
  const int64_t limit = max_attempts;

  // Jobs whose lease ran out with no attempt left are given up.
  Result<int64_t> swept =
      db.DB.Model<AssetLibraryMigrationPO>()
          .Where("status = ? AND lease_expires_at <= ? AND attempts >= ?",
                 std::string(kMigrationRunning), now, limit)
          .UpdateColumns(ctx, {{"status", std::string(kMigrationExhausted)},
                               {"lease_expires_at", nullptr},
                               {"next_retry_at", nullptr},
                               {"lease_owner", ""},
                               {"last_error", "migration lease expired at maximum attempts"},
                               {"updated_at", now}});
  // The sweep and the claim below split the expired running jobs by attempts. With max_attempts 3,
  // a job at 3 attempts has just become exhausted, while one at 2 can still be claimed and then
  // stands at 3. The sweep is a statement of its own and takes effect even when the claim then
  // finds nothing.
  if (!swept) return Fail(swept.error());

  // One statement reads the first claimable job that no other claim holds, locks it and takes
  // it: a concurrent claim skips the locked row and takes the next, so "none" means that nothing
  // claimable is free. The literal status list lets the planner use the partial index of the
  // claimable jobs. The job comes back as it was read (its last_error the previous attempt's).
  std::vector<AssetLibraryMigrationPO> taken;
  // The arguments bind to the question marks in text order: two for pending, three for failed,
  // three for running, then the four new values. Pending jobs have no attempts test, so a deferred
  // or requeued job is taken whatever its count. The attempt is counted at the claim and not at
  // the finish, so a worker that dies midway has used one up too.
  Status st = db.DB.Scan(
      ctx, &taken,
      "WITH candidate AS (SELECT * FROM asset_library_migrations "
      "WHERE status IN ('pending', 'failed', 'running') AND ("
      "(status = ? AND (next_retry_at IS NULL OR next_retry_at <= ?)) OR "
      "(status = ? AND attempts < ? AND (next_retry_at IS NULL OR next_retry_at <= ?)) OR "
      "(status = ? AND attempts < ? AND lease_expires_at IS NOT NULL AND lease_expires_at <= ?)) "
      "ORDER BY id LIMIT 1 FOR UPDATE SKIP LOCKED) "
      "UPDATE asset_library_migrations AS m SET status = ?, lease_owner = ?, "
      "lease_expires_at = ?, attempts = m.attempts + 1, last_error = '', updated_at = ? "
      "FROM candidate WHERE m.id = candidate.id RETURNING candidate.*",
      std::string(kMigrationPending), now, std::string(kMigrationFailed), limit, now,
      std::string(kMigrationRunning), limit, now, std::string(kMigrationRunning), trimmed,
      lease_end, now);
  if (!st) return Fail(st.error());
  // Finding nothing to claim is a success with an empty optional, not an error.
  if (taken.empty()) return OptionalMigration{};
  AssetLibraryMigrationPO job = std::move(taken.front());
  // RETURNING gave the row as it was before the update, so the new values are repeated here by
  // hand. A job read with 1 attempt is stored with 2 and must be returned with 2. A column added
  // to the UPDATE needs a matching line here if callers are to see it.
  job.Status = std::string(kMigrationRunning);
  job.LeaseOwner = trimmed;
  job.LeaseExpiresAt = lease_end;
  job.Attempts += 1;
  job.UpdatedAt = now;
  return OptionalMigration{std::move(job)};
}

Status UpdateAssetLibraryMigrationProgress(const Database& db, const Context& ctx, int64_t id,
                                           const std::string& owner, int64_t done, int64_t total,
                                           Duration lease) {
  const Time now = db.DB.Now();
  // Reporting progress also renews the lease, so a worker that reports often enough needs no
  // separate heartbeat. The counts are written as given, without comparing done with total.
  return guardedMigrationWrite(db, ctx, id, owner,
                               {{"done_count", done},
                                {"total_count", total},
                                {"lease_expires_at", now.Add(lease)},
                                {"updated_at", now}});
}

Status HeartbeatAssetLibraryMigration(const Database& db, const Context& ctx, int64_t id,
                                      const std::string& owner, Duration lease) {
  const Time now = db.DB.Now();
  // The new end is counted from now and not from the old end, so a shorter lease can bring it
  // forward. A heartbeat that comes after the lease has ended fails even if no other worker has
  // taken the job.
  return guardedMigrationWrite(db, ctx, id, owner,
                               {{"lease_expires_at", now.Add(lease)}, {"updated_at", now}});
}

Status FinishAssetLibraryMigration(const Database& db, const Context& ctx, int64_t id,
                                   const std::string& owner, const std::string& status,
                                   const std::string& last_error, std::optional<Time> next_retry_at,
                                   int64_t done, int64_t total) {
  // The status is checked as text but not against the known values, and it decides what happens
  // next: a "failed" job with attempts left can be claimed again, a "done" one waits for a
  // requeue.
  if (Status st = CheckAssetLibraryText("status", status); !st) return st;
  if (Status st = CheckAssetLibraryText("last error", last_error); !st) return st;
  // Owner and lease are cleared in the same update that sets the status, so a second finish by the
  // same owner reports the lease as lost.
  orm::ColumnMap changes{
      {"status", status},     {"last_error", last_error},    {"next_retry_at", nullptr},
      {"lease_owner", ""},    {"lease_expires_at", nullptr}, {"done_count", done},
      {"total_count", total}, {"updated_at", db.DB.Now()}};
  // Replaces the null set above. Without a retry time the column stays null, which the claim reads
  // as "ready now" for a failed job.
  if (next_retry_at) changes.Set("next_retry_at", *next_retry_at);
  return guardedMigrationWrite(db, ctx, id, owner, changes);
}

Status DeferAssetLibraryMigration(const Database& db, const Context& ctx, int64_t id,
                                  const std::string& owner, Time until) {
  // Takes back the attempt that the claim counted, so waiting costs nothing: a job claimed from 2
  // to 3 goes back to 2. The subtraction runs in the database on the stored value, and the guard
  // admits just a running job held by this owner. The done and total counts are kept.
  return guardedMigrationWrite(db, ctx, id, owner,
                               {{"status", std::string(kMigrationPending)},
                                {"attempts", orm::Expr("attempts - 1")},
                                {"next_retry_at", until},
                                {"lease_owner", ""},
                                {"lease_expires_at", nullptr},
                                {"updated_at", db.DB.Now()}});
}

Status ResetAssetLibraryMigration(const Database& db, const Context& ctx, int64_t id) {
  const Time now = db.DB.Now();
  // No lease is needed here, so the status condition is what protects a job that is pending,
  // running or done. Attempts go back to 0 because a job left at the limit would get one claim as
  // pending and, if that failed, no further one.
  Result<int64_t> n = db.DB.Model<AssetLibraryMigrationPO>()
                          .Where("id = ? AND status IN (?, ?)", id, std::string(kMigrationFailed),
                                 std::string(kMigrationExhausted))
                          .UpdateColumns(ctx, {{"status", std::string(kMigrationPending)},
                                               {"attempts", 0},
                                               {"next_retry_at", now},
                                               {"last_error", ""},
                                               {"updated_at", now}});
  // The row count is ignored: an unknown id or a job in another state is a success that changes
  // nothing.
  if (!n) return Fail(n.error());
  return Ok();
}

Status RequeueAssetLibraryMigration(const Database& db, const Context& ctx, int64_t id) {
  const Time now = db.DB.Now();
  // Matches done jobs alone, so a second call finds the job pending and does not touch it. Unlike
  // the reset, it leaves last_error as it was.
  Result<int64_t> n = db.DB.Model<AssetLibraryMigrationPO>()
                          .Where("id = ? AND status = ?", id, std::string(kMigrationDone))
                          .UpdateColumns(ctx, {{"status", std::string(kMigrationPending)},
                                               {"attempts", 0},
                                               {"next_retry_at", now},
                                               {"updated_at", now}});
  if (!n) return Fail(n.error());
  return Ok();
}

Result<std::vector<ProjectPO>> ListProjectsOwnedByUserInWorkspace(
    const Database& db, const Context& ctx, int64_t user_id, const std::string& workspace_id,
    const std::string& after_project_id, int limit) {
  // The mapping lookup reports any failure of its own as "unavailable"; a done context is the
  // context's error, like every other operation's.
  if (Error done = ctx.Err(); !done.IsNil()) return Fail(done);
  Result<std::vector<std::string>> legacy =
      workspaceownership::LegacyIDs(ctx, &db.DB, workspace_id);
  if (!legacy) return Fail(legacy.error());
  // A limit out of range falls back to the default and is not cut to the maximum: 500 stays 500,
  // but 501 and 0 both become 200.
  if (limit < 1 || limit > kProjectPageMax) limit = kProjectPageDefault;
  // The bound and the order use the same column, so passing the last project_id of one page as
  // after_project_id continues right after it.
  ZELNOR_ASSIGN_OR_RETURN(std::vector<ProjectPO> projects,
                          db.DB.Model<ProjectPO>()
                              .Where("user_id = ? AND is_deleted = ? AND project_id > ?", user_id,
                                     false, after_project_id)
                              .Where("?", workspaceownership::Predicate("", workspace_id, *legacy))
                              .Order("project_id ASC")
                              .Limit(limit)
                              .All(ctx));
  // The predicate is also given the legacy ids, so a row may be stored under a different workspace
  // id. The returned copies carry the id the caller asked for; the table is not changed.
  for (ProjectPO& p : projects) p.WorkspaceID = workspace_id;
  return projects;
}

Status EnqueueAssetLibraryProjectMigrations(const Database& db, const Context& ctx,
                                            const std::string& workspace_id, int64_t user_id,
                                            const std::vector<std::string>& project_ids) {
  if (project_ids.empty()) return Ok();
  if (Status st = CheckAssetLibraryText("workspace id", workspace_id); !st) return st;
  // The whole list is checked before the first insert, so a bad id at the end does not leave
  // earlier batches behind.
  for (const std::string& id : project_ids) {
    if (Status st = CheckAssetLibraryText("project id", id); !st) return st;
  }
  const Time now = db.DB.Now();
  // One statement per batch and no transaction: a batch that lands stays.
  for (size_t first = 0; first < project_ids.size(); first += kMigrationInsertBatch) {
    // For 450 ids the batches are 0 to 199, 200 to 399 and 400 to 449.
    const size_t last = std::min(project_ids.size(), first + kMigrationInsertBatch);
    std::vector<AssetLibraryMigrationPO> jobs;
    jobs.reserve(last - first);
    for (size_t i = first; i < last; ++i) {
      jobs.push_back(newPendingMigration(std::string(kMigrationKind), workspace_id, user_id,
                                         project_ids[i], now));
    }
    // jobs holds no more than one batch, so this sends one statement. An id that is already
    // queued, or listed twice, is skipped by the conflict clause. After a failure midway the whole
    // list can be passed again, and the jobs that landed keep their state.
    Result<int64_t> n = db.DB.Model<AssetLibraryMigrationPO>()
                            .OnConflict(migrationKeyConflict())
                            .CreateInBatches(ctx, &jobs, kMigrationInsertBatch);
    if (!n) return Fail(n.error());
  }
  return Ok();
}

Result<std::vector<std::string>> ListCompletedAssetLibraryProjectIDs(
    const Database& db, const Context& ctx, const std::string& workspace_id, int64_t user_id,
    const std::vector<std::string>& project_ids) {
  // Answers an empty list before a query with no ids is built.
  if (project_ids.empty()) return std::vector<std::string>{};
  // No order is set, so callers must not expect the ids in the order they were passed.
  return projectMigrations(db, workspace_id, user_id, project_ids)
      .Where("status = ?", std::string(kMigrationDone))
      .Pluck<std::string>(ctx, "project_id");
}

Status RequeueAssetLibraryProjectMigrations(const Database& db, const Context& ctx,
                                            const std::string& workspace_id, int64_t user_id,
                                            const std::vector<std::string>& project_ids) {
  if (project_ids.empty()) return Ok();
  const Time now = db.DB.Now();
  // One update covers the whole list. Listed projects with no job, or with a job that is not done,
  // are passed over without an error.
  Result<int64_t> n = projectMigrations(db, workspace_id, user_id, project_ids)
                          .Where("status = ?", std::string(kMigrationDone))
                          .UpdateColumns(ctx, {{"status", std::string(kMigrationPending)},
                                               {"attempts", 0},
                                               {"next_retry_at", now},
                                               {"updated_at", now}});
  if (!n) return Fail(n.error());
  return Ok();
}

Result<int64_t> CountUnfinishedAssetLibraryProjectMigrations(const Database& db, const Context& ctx,
                                                             const std::string& local_workspace_id,
                                                             int64_t user_id) {
  // Failed jobs are not counted, even where the claim could still retry them, so zero means that
  // nothing is pending or running, not that the projects were all migrated.
  return db.DB.Model<AssetLibraryMigrationPO>()
      .Where("kind = ? AND local_workspace_id = ? AND user_id = ? AND status IN (?, ?)",
             std::string(kMigrationKind), local_workspace_id, user_id,
             std::string(kMigrationPending), std::string(kMigrationRunning))
      .Count(ctx);
}

}  // namespace zelnor::database
