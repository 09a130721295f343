// The reads, locks and events that opening and deciding an approval batch share: the family's
// internal helpers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/generation/records.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/database/timeline/tasks/timeline.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace internal {

// Whether the task has a cancel request (an id or a time).
bool approvalTaskCancelRequested(const AgentPlatformTaskPO& task);
// "pending" or "partially_approved": the statuses of a task's one open batch.
bool approvalBatchOpen(std::string_view status);

// A row that must exist: none is the ORM's record-not-found error.
template <class Row>
Result<Row> approvalRequire(Result<std::optional<Row>> row) {
  if (!row) return Fail(row.error());
  if (!row->has_value()) return Fail(orm::ErrRecordNotFound);
  return std::move(**row);
}

// Runs body(handle bound to the transaction, out) as one transaction and answers out (fresh for
// each attempt); a missing row (the ORM's record-not-found error) becomes
// ErrAgentPlatformGenerationApprovalNotFound, other errors pass unchanged.
template <class Out, class Body>
Result<Out> approvalTransaction(const Database& db, const Context& ctx, Body&& body) {
  Result<Out> out = db.DB.Transaction<Out>(ctx, [&](orm::Session& tx) -> Result<Out> {
    Out attempt = Out();
    ZELNOR_RETURN_IF_ERROR(body(db.WithTx(tx), attempt));
    return attempt;
  });
  if (!out && out.error().Is(orm::ErrRecordNotFound)) {
    return Fail(ErrAgentPlatformGenerationApprovalNotFound);
  }
  return out;
}

// The first approved approval of (task, node, settings hash) by created_at and approval_id, FOR
// UPDATE; none when there is none.
Result<std::optional<AgentPlatformGenerationApprovalPO>> lockApprovedApproval(
    const Database& db, const Context& ctx, std::string_view taskID, std::string_view nodeID,
    std::string_view specHash);

// The batch (batch_id and task_id) FOR UPDATE; none when there is none.
Result<std::optional<AgentPlatformGenerationApprovalBatchPO>> lockApprovalBatch(
    const Database& db, const Context& ctx, std::string_view batchID, std::string_view taskID);

// The batch's activity (activity_id and task_id) without a lock; none for an empty activity id or
// no row.
Result<std::optional<AgentPlatformActivityPO>> readApprovalActivity(const Database& db,
                                                                    const Context& ctx,
                                                                    std::string_view activityID,
                                                                    std::string_view taskID);
// The same FOR UPDATE.
Result<std::optional<AgentPlatformActivityPO>> lockApprovalActivity(const Database& db,
                                                                    const Context& ctx,
                                                                    std::string_view activityID,
                                                                    std::string_view taskID);

// The source of an event that the gateway causes: engine "gateway", the event's source id, run and
// time.
AgentPlatformEventSource approvalSource(std::string sourceEventID, std::string runID, Time at);

// The next event of the locked task from source "gateway" with a payload the caller's builder
// already made (the builders see the task before its counters advance): an "activity.snapshot"
// of the activity, or a "task.updated"; run = runID.
Result<AgentPlatformActivityEventPO> approvalSnapshotEvent(AgentPlatformTaskPO& task,
                                                           const AgentPlatformActivityPO& activity,
                                                           std::string sourceEventID,
                                                           std::string runID, Time at,
                                                           std::string payload);
Result<AgentPlatformActivityEventPO> approvalTaskEvent(AgentPlatformTaskPO& task,
                                                       std::string sourceEventID, std::string runID,
                                                       Time at, std::string payload);

}  // namespace internal
}  // namespace zelnor::database
