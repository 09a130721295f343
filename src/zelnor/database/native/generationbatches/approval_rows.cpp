/*
 * Finds and locks the rows an approval batch depends on, and wraps ready-made payloads as timeline
 * events. The lookups share one first-or-none path, so a missing row is a successful Result
 * holding an empty optional; callers that need the row pass it through approvalRequire. Row locks
 * last until the surrounding transaction ends, so the locking functions belong on the handle that
 * approvalTransaction gives its body. The event functions take the task by mutable reference
 * because its counters advance with the event.
 */
#include "zelnor/database/native/generationbatches/approval_rows.h"

#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/database/timeline/tasks/timeline.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

// Callers have two layers to test: a failed Result is a query error, while a successful one may
// still hold no row.
template <class Row>
Result<std::optional<Row>> approvalFirst(const Context& ctx, const orm::Query<Row>& q) {
  return q.FirstOrNone(ctx);
}

// Matching on task_id as well means an activity id that belongs to another task gives none instead
// of that task's row.
Result<std::optional<AgentPlatformActivityPO>> approvalActivity(const Database& db,
                                                                const Context& ctx,
                                                                std::string_view activityID,
                                                                std::string_view taskID,
                                                                bool lock) {
  // An empty id returns before any query is built, so even with lock set nothing is locked.
  if (activityID.empty()) return std::optional<AgentPlatformActivityPO>();
  orm::Query<AgentPlatformActivityPO> q = db.DB.Model<AgentPlatformActivityPO>().Where(
      "activity_id = ? AND task_id = ?", std::string(activityID), std::string(taskID));
  if (lock) q.ForUpdate();
  return approvalFirst(ctx, q);
}

}  // namespace

namespace internal {

AgentPlatformEventSource approvalSource(std::string sourceEventID, std::string runID, Time at) {
  AgentPlatformEventSource source;
  source.Engine = "gateway";
  source.EventID = std::move(sourceEventID);
  source.OccurredAt = at;
  source.RunID = std::move(runID);
  return source;
}

// Either sign is enough. An id of only spaces trims to empty and does not count, but a set time
// still makes the result true.
bool approvalTaskCancelRequested(const AgentPlatformTaskPO& task) {
  return !TrimSpace(task.CancelRequestID).empty() || task.CancelRequestedAt.has_value();
}

// The match is exact, so an empty or differently cased status counts as closed.
bool approvalBatchOpen(std::string_view status) {
  return status == "pending" || status == "partially_approved";
}

// The ordering makes the choice repeatable when several approvals match: with equal created_at,
// approval "a1" is taken before "a2". An approval given for another spec_hash is not found.
Result<std::optional<AgentPlatformGenerationApprovalPO>> lockApprovedApproval(
    const Database& db, const Context& ctx, std::string_view taskID, std::string_view nodeID,
    std::string_view specHash) {
  return approvalFirst(ctx,
                       db.DB.Model<AgentPlatformGenerationApprovalPO>()
                           .Where("task_id = ? AND node_id = ? AND spec_hash = ? AND status = ?",
                                  std::string(taskID), std::string(nodeID), std::string(specHash),
                                  std::string("approved"))
                           .Order("created_at ASC, approval_id ASC")
                           .ForUpdate());
}

// Judge the status on the row returned here, since one read before the lock may be stale.
Result<std::optional<AgentPlatformGenerationApprovalBatchPO>> lockApprovalBatch(
    const Database& db, const Context& ctx, std::string_view batchID, std::string_view taskID) {
  return approvalFirst(
      ctx, db.DB.Model<AgentPlatformGenerationApprovalBatchPO>()
               .Where("batch_id = ? AND task_id = ?", std::string(batchID), std::string(taskID))
               .ForUpdate());
}

// Without the lock another transaction may change the row after this read, so an update should
// start from lockApprovalActivity.
Result<std::optional<AgentPlatformActivityPO>> readApprovalActivity(const Database& db,
                                                                    const Context& ctx,
                                                                    std::string_view activityID,
                                                                    std::string_view taskID) {
  return approvalActivity(db, ctx, activityID, taskID, false);
}

Result<std::optional<AgentPlatformActivityPO>> lockApprovalActivity(const Database& db,
                                                                    const Context& ctx,
                                                                    std::string_view activityID,
                                                                    std::string_view taskID) {
  return approvalActivity(db, ctx, activityID, taskID, true);
}

Result<AgentPlatformActivityEventPO> approvalSnapshotEvent(AgentPlatformTaskPO& task,
                                                           const AgentPlatformActivityPO& activity,
                                                           std::string sourceEventID,
                                                           std::string runID, Time at,
                                                           std::string payload) {
  return NextAgentPlatformActivitySnapshotEvent(
      task, activity, approvalSource(std::move(sourceEventID), std::move(runID), at),
      [&](const AgentPlatformTaskPO&, const AgentPlatformActivityPO&) -> Result<std::string> {
        // The move empties the captured payload, so the callback can deliver it only once.
        return std::move(payload);
      });
}

Result<AgentPlatformActivityEventPO> approvalTaskEvent(AgentPlatformTaskPO& task,
                                                       std::string sourceEventID, std::string runID,
                                                       Time at, std::string payload) {
  return NextAgentPlatformTaskUpdatedEvent(
      task, approvalSource(std::move(sourceEventID), std::move(runID), at),
      [&](const AgentPlatformTaskPO&) -> Result<std::string> { return std::move(payload); });
}

}  // namespace internal
}  // namespace zelnor::database
