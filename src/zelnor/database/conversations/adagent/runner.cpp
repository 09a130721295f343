/*
 * Drives a schedule row through its firing with single conditional UPDATE statements, so the row
 * itself holds the whole state: pending_at marks an open firing, lease_token and lease_until its
 * holder, pending_run_id the run started for it. Listing only suggests candidates; the claim tests
 * the due condition again, and whoever gets its token passes it to mark, release and finish. Those
 * three build on adAgentScheduleLease, add their own conditions and leave it to the matched row
 * count whether the step took place. Arguments are checked before a statement is built.
 */
#include "zelnor/database/conversations/adagent/runner.h"

#include <chrono>
#include <utility>

#include "zelnor/base/ids.h"
#include "zelnor/database/conversations/adagent/runner_internal.h"
#include "zelnor/database/conversations/adagent/schedules.h"
#include "zelnor/database/conversations/adagent/schedules_internal.h"
#include "zelnor/database/errors.h"

namespace zelnor::database {

namespace {

// Inclusive upper bound. A runner that dies without releasing keeps its firing from the others for
// at most this long.
constexpr Duration kLeaseMaxTTL = std::chrono::hours(24);

// The schedule, scope and token that name a held lease; blank ones name none and send nothing.
bool leaseArgsValid(std::string_view id, std::string_view scope, std::string_view token) {
  // The last argument true refuses a blank text; optional values such as the task id pass false.
  return adAgentScheduleString(id, kAdAgentScheduleIDMax, true) &&
         adAgentScheduleString(scope, kAdAgentScheduleTextMax, true) &&
         adAgentScheduleString(token, kAdAgentScheduleIDMax, true);
}

// q restricted to the live schedules of the scope whose lease is free or expired at now.
orm::Query<AdAgentSchedulePO> adAgentScheduleFree(orm::Query<AdAgentSchedulePO> q,
                                                  std::string_view scope, const Time& now) {
  q.Where("runtime_scope = ? AND deleted_at IS NULL", scope);
  // The end is exclusive: a lease until 70 is free at now 70. adAgentScheduleLease asks for
  // lease_until > now, so at one instant a lease is either claimable or usable by its holder, not
  // both.
  q.Where("lease_until IS NULL OR lease_until <= ?", now);
  return q;
}

}  // namespace

// The claim filters by this condition, while adAgentScheduleDueListing spells out the same one as
// two branches. Change both together, or the listing offers ids that cannot be claimed or hides
// ones that can.
orm::Query<AdAgentSchedulePO> adAgentScheduleDue(orm::Query<AdAgentSchedulePO> q,
                                                 std::string_view scope, const Time& now) {
  q = adAgentScheduleFree(std::move(q), scope, now);
  // A pending firing counts even when the schedule is disabled, so it can still be finished. A
  // null next_run_at fails the comparison, so a schedule without a next due time is not due.
  q.Where("pending_at IS NOT NULL OR (enabled = ? AND next_run_at <= ?)", true, now);
  return q;
}

namespace {

// The first limit ids of the due schedules in the order "COALESCE(pending_at, next_run_at), id",
// as two limited branches that an index serves each, merged under that order: the pending firings
// by (pending_at, id) through the partial pending index, and the schedules without one whose next
// due time has come by (next_run_at, id) through the due index. Their union is the due condition
// (a row has a pending firing or has none), and the first limit rows of the whole are among the
// first limit of either branch. One condition with the OR would keep the planner off both indexes:
// it reads every schedule of the scope and sorts them.
orm::Query<void> adAgentScheduleDueListing(const orm::Session& s, std::string_view scope,
                                           const Time& now, int limit) {
  // Both branches name their time due_at, which gives the outer query one column to order by.
  orm::Query<AdAgentSchedulePO> pending =
      adAgentScheduleFree(s.Model<AdAgentSchedulePO>(), scope, now)
          .Select("id, pending_at AS due_at")
          .Where("pending_at IS NOT NULL")
          .Order("pending_at ASC, id ASC")
          .Limit(limit);
  orm::Query<AdAgentSchedulePO> waiting =
      adAgentScheduleFree(s.Model<AdAgentSchedulePO>(), scope, now)
          .Select("id, next_run_at AS due_at")
          .Where("pending_at IS NULL AND enabled = ? AND next_run_at <= ?", true, now)
          .Order("next_run_at ASC, id ASC")
          .Limit(limit);
  // Each branch sits in its own subselect because SQLite takes no ORDER BY or LIMIT directly on a
  // member of a UNION. With limit 2, pending times 1 and 9 and waiting times 3 and 4, the branches
  // yield four rows and the outer order keeps 1 and 3.
  return s
      .Table(
          "(SELECT id, due_at FROM (?) AS pending UNION ALL SELECT id, due_at FROM (?) AS "
          "waiting) AS due",
          pending.AsExpr(), waiting.AsExpr())
      .Order("due_at ASC, id ASC")
      .Limit(limit);
}

}  // namespace

// The one schedule whose pending firing is held under the lease token at now.
orm::Query<AdAgentSchedulePO> adAgentScheduleLease(const Database& db, const Context& /*ctx*/,
                                                   std::string_view id, std::string_view scope,
                                                   std::string_view leaseToken, const Time& now) {
  // Nothing is sent here: the caller adds conditions and runs the query as one UPDATE, so the
  // lease is checked in the same statement that writes.
  orm::Query<AdAgentSchedulePO> q = db.DB.Model<AdAgentSchedulePO>();
  q.Where("id = ? AND runtime_scope = ? AND deleted_at IS NULL AND pending_at IS NOT NULL", id,
          scope);
  // Release and finish store an empty token, so the test against '' keeps an unleased row from
  // matching an empty argument.
  q.Where("lease_token = ? AND lease_token <> '' AND lease_until > ?", leaseToken, now);
  return q;
}

Result<std::vector<std::string>> ListDueAdAgentScheduleIDs(const Database& db, const Context& ctx,
                                                           std::string_view scope, Time now,
                                                           int limit) {
  if (!AdAgentSchedulesEnabled(db, ctx)) return Fail(ErrAdAgentScheduleUnavailable);
  if (!adAgentScheduleString(scope, kAdAgentScheduleTextMax, true)) {
    return Fail(ErrAdAgentScheduleConflict);
  }
  // Out-of-range limits are adjusted, not refused: -3 becomes 50 and 500 becomes 200.
  if (limit <= 0) limit = kAdAgentScheduleDueDefaultLimit;
  if (limit > kAdAgentScheduleDueMaxLimit) limit = kAdAgentScheduleDueMaxLimit;
  Result<std::vector<std::string>> ids =
      adAgentScheduleDueListing(db.DB, scope, adAgentScheduleTime(db, now), limit)
          .Pluck<std::string>(ctx, "id");
  if (!ids) return Fail(adAgentScheduleError(ids.error()));
  return ids;
}

Result<ClaimAdAgentScheduleResult> ClaimAdAgentSchedule(const Database& db, const Context& ctx,
                                                        std::string_view id, std::string_view scope,
                                                        Time now, Duration ttl) {
  if (!AdAgentSchedulesEnabled(db, ctx)) return Fail(ErrAdAgentScheduleUnavailable);
  if (!adAgentScheduleString(id, kAdAgentScheduleIDMax, true) ||
      !adAgentScheduleString(scope, kAdAgentScheduleTextMax, true) || ttl <= Duration::zero() ||
      ttl > kLeaseMaxTTL) {
    return Fail(ErrAdAgentScheduleConflict);
  }
  const Time at = adAgentScheduleTime(db, now);
  const std::string token = NewUUIDv4();
  // Cut to microseconds, the finest step a Postgres timestamp keeps, so the stored end equals the
  // computed one.
  const Time until = at.Add(ttl).Truncate(std::chrono::microseconds(1));
  Result<ClaimAdAgentScheduleResult> out = db.DB.Transaction<ClaimAdAgentScheduleResult>(
      ctx, [&](orm::Session& tx) -> Result<ClaimAdAgentScheduleResult> {
        orm::ColumnMap changes;
        // A first claim copies the due time; a takeover keeps the one already there. A firing due
        // at 60 and claimed again at 70 still has pending_at 60.
        changes.Set("pending_at", orm::Expr("COALESCE(pending_at, next_run_at)"));
        changes.Set("lease_token", token);
        changes.Set("lease_until", until);
        changes.Set("updated_at", at);
        // The due condition is part of the UPDATE, not of an earlier read. When two runners race,
        // the first one's lease_until makes the row fail the condition for the second, which then
        // changes no row.
        Result<int64_t> claimed = adAgentScheduleDue(tx.Model<AdAgentSchedulePO>(), scope, at)
                                      .Where("id = ?", id)
                                      .UpdateColumns(ctx, changes);
        if (!claimed) return Fail(ErrAdAgentScheduleUnavailable);
        // Losing the race is an ordinary outcome: an empty result with Claimed false, no error.
        if (*claimed == 0) return ClaimAdAgentScheduleResult{};
        AdAgentSchedulePO row;
        Status read =
            tx.Model<AdAgentSchedulePO>()
                .Where("id = ? AND runtime_scope = ? AND lease_token = ?", id, scope, token)
                .Take(ctx, &row);
        if (!read) return Fail(ErrAdAgentScheduleUnavailable);
        ClaimAdAgentScheduleResult result;
        result.Schedule = std::move(row);
        result.Claimed = true;
        return result;
      });
  if (!out) return Fail(adAgentScheduleError(out.error()));
  return out;
}

Status MarkAdAgentScheduleDispatched(const Database& db, const Context& ctx, std::string_view id,
                                     std::string_view scope, std::string_view leaseToken,
                                     std::string_view runID, std::string_view taskID, Time now) {
  if (Status st = adAgentScheduleTextsStorable(db, ctx, {id, scope, leaseToken, runID, taskID});
      !st) {
    return st;
  }
  if (!AdAgentSchedulesEnabled(db, ctx)) return ErrAdAgentScheduleUnavailable;
  if (!leaseArgsValid(id, scope, leaseToken) ||
      !adAgentScheduleString(runID, kAdAgentScheduleKeyMax, true) ||
      !adAgentScheduleString(taskID, kAdAgentScheduleKeyMax, false)) {
    return ErrAdAgentScheduleConflict;
  }
  const Time at = adAgentScheduleTime(db, now);
  orm::Query<AdAgentSchedulePO> q = adAgentScheduleLease(db, ctx, id, scope, leaseToken, at);
  // A recorded run may be marked again after the schedule is disabled, but a firing without one
  // may not start.
  q.Where("enabled = ? OR pending_run_id <> ''", true);
  // Makes a repeat after a takeover harmless: with run-1 recorded, run-1 matches again and run-2
  // matches no row, which the caller sees as the same conflict as a lost lease.
  q.Where("pending_run_id = '' OR pending_run_id = ?", runID);
  orm::ColumnMap changes;
  changes.Set("pending_run_id", runID);
  changes.Set("last_run_id", runID);
  if (!taskID.empty()) {
    // A first dispatch ignores last_task_id, which may still belong to the previous firing. A
    // repeat may fill in a missing task id but not replace a recorded one.
    q.Where("pending_run_id = '' OR last_task_id = '' OR last_task_id = ?", taskID);
    changes.Set("last_task_id", taskID);
  } else {
    // SQL evaluates the right-hand sides against the row before the update, so this tests the old
    // pending_run_id although the same statement sets it.
    changes.Set("last_task_id", orm::Expr("CASE WHEN pending_run_id = '' THEN '' ELSE "
                                          "last_task_id END"));
  }
  changes.Set("last_status", "running");
  changes.Set("last_error_code", "");
  changes.Set("updated_at", at);
  return adAgentScheduleAffected(q.UpdateColumns(ctx, changes));
}

Status ReleaseAdAgentSchedule(const Database& db, const Context& ctx, std::string_view id,
                              std::string_view scope, std::string_view leaseToken, Time now) {
  if (!AdAgentSchedulesEnabled(db, ctx)) return ErrAdAgentScheduleUnavailable;
  if (!leaseArgsValid(id, scope, leaseToken)) return ErrAdAgentScheduleConflict;
  const Time at = adAgentScheduleTime(db, now);
  orm::ColumnMap changes;
  // pending_at and pending_run_id stay as they are, so the next claimant sees the same due time
  // and any run already started. The cleared token makes a second release fail.
  changes.Set("lease_until", nullptr);
  changes.Set("lease_token", "");
  changes.Set("updated_at", at);
  return adAgentScheduleAffected(
      adAgentScheduleLease(db, ctx, id, scope, leaseToken, at).UpdateColumns(ctx, changes));
}

Status FinishAdAgentSchedule(const Database& db, const Context& ctx, std::string_view id,
                             std::string_view scope, std::string_view leaseToken,
                             std::optional<Time> nextRunAt, std::string_view status,
                             std::string_view errorCode, Time now) {
  if (Status st = adAgentScheduleTextsStorable(db, ctx, {id, scope, leaseToken, status, errorCode});
      !st) {
    return st;
  }
  if (!AdAgentSchedulesEnabled(db, ctx)) return ErrAdAgentScheduleUnavailable;
  if (!leaseArgsValid(id, scope, leaseToken) ||
      !adAgentScheduleString(status, kAdAgentScheduleStatusMax, true) ||
      !adAgentScheduleString(errorCode, kAdAgentScheduleKeyMax, false)) {
    return ErrAdAgentScheduleConflict;
  }
  const Time at = adAgentScheduleTime(db, now);
  orm::Query<AdAgentSchedulePO> q = adAgentScheduleLease(db, ctx, id, scope, leaseToken, at);
  // Strictly later, so a firing cannot schedule itself again: with pending_at 60, a next time of
  // 60 is refused and 120 accepted.
  if (nextRunAt) q.Where("pending_at < ?", *nextRunAt);
  orm::ColumnMap changes;
  changes.Set("pending_at", nullptr);
  changes.Set("lease_until", nullptr);
  // Reads pending_at as it was before this statement sets it to null, so the position in the
  // change list does not matter.
  changes.Set("last_fire_at", orm::Expr("pending_at"));
  changes.Set("pending_run_id", "");
  changes.Set("lease_token", "");
  changes.Set("next_run_at", nextRunAt);
  changes.Set("last_status", status);
  changes.Set("last_error_code", errorCode);
  changes.Set("updated_at", at);
  // With a next time, enabled is left untouched: a schedule disabled while its firing ran stays
  // disabled.
  if (!nextRunAt) changes.Set("enabled", false);
  return adAgentScheduleAffected(q.UpdateColumns(ctx, changes));
}

}  // namespace zelnor::database
