/*
 * Records how a queued row's input is handed to a run already under way, using error_code as the
 * progress marker. Both marks go through steerMark, which refuses a started row, and store an
 * "unconsumed:" or a "pending_resume:" marker. A deferred row is later listed by task, and its
 * delivery swaps the marker for "unconsumed:" plus the child session. Consumption then blanks the
 * marker through steerConsume and leaves the row steered, so it finds a deferred row only after
 * delivery.
 */
#include "zelnor/database/conversations/runqueue/steer.h"

#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/database/conversations/runqueue/queue.h"
#include "zelnor/database/conversations/runqueue/queue_internal.h"
#include "zelnor/database/errors.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

std::string steerTrim(std::string_view s) { return std::string(TrimSpace(s)); }

// A blank session gives no marker instead of a bare prefix, which the listing's LIKE
// "pending_resume:%" would match. Callers trim the session first; "unconsumed:" and "s-1" give
// "unconsumed:s-1".
std::string steerMarker(std::string_view prefix, std::string_view session) {
  if (session.empty()) return "";
  return std::string(prefix) + std::string(session);
}

// Matches the whole error_code and returns the number of rows changed. The update removes the
// value it searches for, so repeating the call finds nothing and returns 0.
Result<int64_t> steerConsume(const Database& db, const Context& ctx, std::string_view threadID,
                             std::string_view taskID, std::string_view platformSessionID) {
  std::string thread = steerTrim(threadID);
  std::string task = steerTrim(taskID);
  std::string session = steerTrim(platformSessionID);
  // A blank session must stop here: its marker would be "", and the update would then match
  // steered rows that carry no marker.
  if (thread.empty() || session.empty()) return 0;
  orm::Query<AgentPlatformQueuedRunPO> q = db.DB.Model<AgentPlatformQueuedRunPO>().Where(
      "thread_id = ? AND status = ? AND error_code = ?", thread, kQueuedRunSteered,
      steerMarker(kQueuedRunUnconsumedMarker, session));
  if (!task.empty()) q.Where("started_task_id = ?", task);
  return q.UpdateColumns(ctx,
                         orm::ColumnMap{{"error_code", ""}, {"updated_at", db.DB.Now().UTC()}});
}

// Writes a steer mark on the row unless another claim has since started a run from it: a
// "started" row keeps its run (ErrAgentPlatformQueuedRunNotPending). A row in any other status is
// marked; an id that matches no row changes nothing.
Status steerMark(const Database& db, const Context& ctx, std::string_view queueID,
                 orm::ColumnMap columns) {
  std::string id = steerTrim(queueID);
  // The status test is part of the UPDATE, so no separate read comes between checking the row and
  // writing it.
  Result<int64_t> n = db.DB.Model<AgentPlatformQueuedRunPO>()
                          .Where("queue_id = ? AND status <> ?", id, kQueuedRunStarted)
                          .UpdateColumns(ctx, std::move(columns));
  if (!n) return Fail(n.error());
  if (*n > 0) return {};
  // Zero changed rows can mean a started row or an unknown id. This second read tells them apart,
  // and only the started row is an error.
  Result<bool> started = db.DB.Model<AgentPlatformQueuedRunPO>()
                             .Where("queue_id = ? AND status = ?", id, kQueuedRunStarted)
                             .Exists(ctx);
  if (!started) return Fail(started.error());
  if (*started) return ErrAgentPlatformQueuedRunNotPending;
  return {};
}

}  // namespace

Status MarkAgentPlatformQueuedRunSteered(const Database& db, const Context& ctx,
                                         std::string_view queueID, std::string_view runID,
                                         std::string_view taskID,
                                         const std::vector<std::string>& platformSessionID) {
  // Later ids are not tried when the first is blank: {" s-1 ", "s-2"} gives "unconsumed:s-1", but
  // {"", "s-2"} gives an empty marker.
  std::string session = platformSessionID.empty() ? "" : steerTrim(platformSessionID.front());
  return steerMark(db, ctx, queueID,
                   orm::ColumnMap{{"status", kQueuedRunSteered},
                                  {"started_run_id", steerTrim(runID)},
                                  {"started_task_id", steerTrim(taskID)},
                                  {"promote_after_cancel_task_id", ""},
                                  {"error_code", steerMarker(kQueuedRunUnconsumedMarker, session)},
                                  {"error_message", ""},
                                  {"updated_at", db.DB.Now().UTC()}});
}

Status MarkAgentPlatformQueuedRunSteeredDeferredToResume(
    const Database& db, const Context& ctx, std::string_view queueID, std::string_view runID,
    std::string_view taskID, std::string_view parentSessionID, std::string_view preparedInput) {
  // error_message carries the prepared input here, not an error text. It has to stay on the row
  // until delivery, because the listing hands it back with the row.
  return steerMark(db, ctx, queueID,
                   orm::ColumnMap{{"status", kQueuedRunSteered},
                                  {"started_run_id", steerTrim(runID)},
                                  {"started_task_id", steerTrim(taskID)},
                                  {"promote_after_cancel_task_id", ""},
                                  {"error_code", steerMarker(kQueuedRunPendingResumeMarker,
                                                             steerTrim(parentSessionID))},
                                  {"error_message", steerTrim(preparedInput)},
                                  {"updated_at", db.DB.Now().UTC()}});
}

Result<std::vector<AgentPlatformQueuedRunPO>> ListPendingResumeSteeredQueuedRuns(
    const Database& db, const Context& ctx, std::string_view taskID,
    std::string_view parentSessionID) {
  std::string task = steerTrim(taskID);
  std::string parent = steerTrim(parentSessionID);
  std::vector<AgentPlatformQueuedRunPO> rows;
  if (task.empty()) return rows;
  std::string anyMarker = std::string(kQueuedRunPendingResumeMarker) + "%";
  Result<bool> missing =
      runqueue_internal::runTolerantQueueRead(db.DB, ctx, [&](orm::Session& s) -> Status {
        orm::Query<AgentPlatformQueuedRunPO> q = s.Model<AgentPlatformQueuedRunPO>().Where(
            "started_task_id = ? AND status = ?", task, kQueuedRunSteered);
        // The parent's own marker also starts with the prefix, so the LIKE covers the equality:
        // for parent "P", a row marked "pending_resume:Q" is listed too.
        if (!parent.empty()) {
          q.Where("(error_code = ? OR error_code LIKE ?)",
                  std::string(kQueuedRunPendingResumeMarker) + parent, anyMarker);
        } else {
          q.Where("error_code LIKE ?", anyMarker);
        }
        return q.Order(std::string(runqueue_internal::kQueueOrder)).Find(ctx, &rows);
      });
  if (!missing) return Fail(missing.error());
  // A true value means the queue table is missing, which gives an empty list and not a failure.
  if (*missing) rows.clear();
  return rows;
}

Status MarkAgentPlatformQueuedRunPendingResumeDelivered(const Database& db, const Context& ctx,
                                                        std::string_view queueID,
                                                        std::string_view childSessionID) {
  std::string id = steerTrim(queueID);
  if (id.empty()) return {};
  // The count is not looked at, so a row that is no longer steered stays as it is and the call
  // still succeeds. A blank child leaves an empty marker, and consumption then has nothing to
  // clear.
  Result<int64_t> n =
      db.DB.Model<AgentPlatformQueuedRunPO>()
          .Where("queue_id = ? AND status = ?", id, kQueuedRunSteered)
          .UpdateColumns(ctx, orm::ColumnMap{{"error_code", steerMarker(kQueuedRunUnconsumedMarker,
                                                                        steerTrim(childSessionID))},
                                             {"error_message", ""},
                                             {"updated_at", db.DB.Now().UTC()}});
  if (!n) return Fail(n.error());
  return {};
}

Status MarkAgentPlatformQueuedRunSteerConsumed(const Database& db, const Context& ctx,
                                               std::string_view threadID, std::string_view taskID,
                                               std::string_view platformSessionID) {
  Result<int64_t> n = steerConsume(db, ctx, threadID, taskID, platformSessionID);
  if (!n) return Fail(n.error());
  return {};
}

Result<bool> ConsumeAgentPlatformSteeredSessionIfPending(const Database& db, const Context& ctx,
                                                         std::string_view threadID,
                                                         std::string_view taskID,
                                                         std::string_view platformSessionID) {
  Result<int64_t> n = steerConsume(db, ctx, threadID, taskID, platformSessionID);
  if (!n) return Fail(n.error());
  // One call may clear several rows; a repeat changes none and answers false.
  return *n > 0;
}

}  // namespace zelnor::database
