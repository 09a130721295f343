/*
 * Scans, extends and completes shortcut runs, using row locks to decide which writer goes first.
 * The scan is one plain query outside any transaction of its own. The message insert and the
 * completion each open a transaction and lock the task row before anything else, so for the same
 * task one waits until the other commits and then reads what it wrote. The completion hands its
 * callback the locked rows and a handle on its transaction; the result lookup opens no transaction
 * and relies on being called with that handle.
 */
#include "zelnor/database/conversations/adagent/shortcut_runs.h"

#include <string>

#include "zelnor/base/strings.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

namespace {

const std::vector<std::string>& activeAdShortcutStatuses() {
  // A heap vector that is not deleted, so no destructor runs at program exit and the reference
  // stays valid throughout.
  static const std::vector<std::string>& statuses =
      *new std::vector<std::string>{"running", "canceling"};
  return statuses;
}

// Whether the task still runs the message's run in the message's conversation.
bool adShortcutMessageAccepted(const AgentPlatformTaskPO& task,
                               const AgentPlatformMessagePO& message) {
  // Both run ids are compared because a task that has moved on keeps its root run while its
  // current run differs. The answer holds until the insert only if the caller has the task row
  // locked.
  return task.Status == "running" && !task.CancelRequestedAt && task.CancelRequestID.empty() &&
         task.RootRunID == message.RunID && task.CurrentRunID == message.RunID &&
         task.ConversationID == message.ConversationID && task.ProjectID == message.ProjectID &&
         task.ThreadID == message.ThreadID;
}

}  // namespace

// The completion's lookup error: the ORM's not-found error becomes
// ErrAgentPlatformFinalizeConflict; other errors pass unchanged.
Error adShortcutCompletionLookupError(const Error& err) {
  // A row that is gone counts as a lost race for a completion, while a real database failure keeps
  // its identity for the caller.
  if (err.Is(orm::ErrRecordNotFound)) return ErrAgentPlatformFinalizeConflict;
  return err;
}

Result<std::vector<AgentPlatformRunPO>> ListActiveAdShortcutRuns(
    const Database& db, const Context& ctx, std::string_view lowerRunID,
    std::string_view upperRunID, std::string_view afterRunID, int limit) {
  if (BlankID(upperRunID)) {
    return std::vector<AgentPlatformRunPO>();  // no run id lies below a blank bound
  }
  // A page of no rows; a negative limit is not read as "no limit", which would scan every active
  // run of the range in one statement.
  if (limit <= 0) return std::vector<AgentPlatformRunPO>();
  // The lower bound is not checked for blanks: an empty one leaves the range open downwards.
  auto q = db.DB.Model<AgentPlatformRunPO>().Where(
      "run_id >= ? AND run_id < ? AND ?", std::string(lowerRunID), std::string(upperRunID),
      IDIn(db.DB, "status", activeAdShortcutStatuses()));
  // Added to the lower bound, not replacing it, so an afterRunID below lowerRunID cannot widen the
  // range. The id serves as cursor, so runs that finish between two pages do not shift the next
  // one, as an offset would.
  if (!afterRunID.empty()) q.Where("run_id > ?", std::string(afterRunID));
  return q.Order("run_id ASC").Limit(limit).All(ctx);
}

Result<bool> InsertAdShortcutResourceMessage(const Database& db, const Context& ctx,
                                             std::string_view taskID,
                                             const AgentPlatformMessagePO& message) {
  if (Status st = CheckCallerID("task id", taskID); !st) return Fail(st.error());
  // Check and insert share the transaction, so the task cannot change between them while its row
  // lock is held.
  return db.DB.Transaction<bool>(ctx, [&](orm::Session& tx) -> Result<bool> {
    AgentPlatformTaskPO task;
    Status read = tx.Model<AgentPlatformTaskPO>()
                      .Where("task_id = ?", std::string(taskID))
                      .ForUpdate()
                      .First(ctx, &task);
    if (!read) return Fail(read.error());
    // A refusal is a value, not an error: the transaction ends normally with nothing written.
    if (!adShortcutMessageAccepted(task, message)) return false;
    // Create takes a pointer to a mutable row, so the caller's const message is copied first.
    AgentPlatformMessagePO row = message;
    Result<int64_t> n = tx.Model<AgentPlatformMessagePO>()
                            .OnConflict(orm::OnConflict::DoNothing({"message_id", "thread_id"}))
                            .Create(ctx, &row);
    if (!n) return Fail(n.error());
    // A key conflict creates 0 rows and gives false, the same answer as a refusal by the task
    // check.
    return *n == 1;
  });
}

Status WithAdShortcutTaskRunLock(const Database& db, const Context& ctx, std::string_view taskID,
                                 std::string_view runID, const AdShortcutTaskRunApply& apply) {
  if (BlankID(taskID) || BlankID(runID)) return ErrAgentPlatformFinalizeConflict;
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    AgentPlatformTaskPO task;
    Status st = tx.Model<AgentPlatformTaskPO>()
                    .Where("task_id = ?", std::string(taskID))
                    .ForUpdate()
                    .First(ctx, &task);
    if (!st) return adShortcutCompletionLookupError(st.error());
    AgentPlatformRunPO run;
    // Taken after the task lock. Completions that keep this order cannot deadlock by each holding
    // the row the other wants.
    st = tx.Model<AgentPlatformRunPO>()
             .Where("run_id = ? AND task_id = ?", std::string(runID), std::string(taskID))
             .ForUpdate()
             .First(ctx, &run);
    if (!st) return adShortcutCompletionLookupError(st.error());
    // Calling an empty std::function would throw. Without one, Ok means that both rows were found
    // and locked.
    if (!apply) return Ok();
    return apply(db.WithTx(tx), task, run);
  });
}

Result<AdShortcutResult> LockAdShortcutResult(const Database& db, const Context& ctx,
                                              std::string_view projectID, std::string_view threadID,
                                              std::string_view resourceID,
                                              std::string_view versionID,
                                              std::string_view messageID) {
  if (BlankID(projectID) || BlankID(threadID) || BlankID(resourceID) || BlankID(versionID) ||
      BlankID(messageID)) {
    return Fail(ErrAgentPlatformFinalizeConflict);
  }
  AdShortcutResult out;
  // A shared lock ends with its transaction, so outside one it would be gone as soon as this read
  // finished.
  Status st = db.DB.Model<ResourceVersionV2Descriptor>()
                  .Where("resource_id = ? AND version_id = ? AND project_id = ?",
                         std::string(resourceID), std::string(versionID), std::string(projectID))
                  .ForShare()
                  .First(ctx, &out.Version);
  if (!st) return Fail(adShortcutCompletionLookupError(st.error()));
  // Looks the message up by the same pair of columns that the insert uses as its conflict key.
  st = db.DB.Model<AgentPlatformMessagePO>()
           .Where("thread_id = ? AND message_id = ?", std::string(threadID), std::string(messageID))
           .ForShare()
           .First(ctx, &out.Message);
  if (!st) return Fail(adShortcutCompletionLookupError(st.error()));
  return out;
}

}  // namespace zelnor::database
