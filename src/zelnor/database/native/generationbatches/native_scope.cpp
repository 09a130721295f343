/*
 * Reads the task, run and batch one after another with row locks, each later query filtered by ids
 * from the rows already found, and adds the members on request. Ids from different scopes
 * therefore end in a not-found error instead of a mix of rows. The locks belong to the caller's
 * transaction and last until it ends, also when a later read fails.
 */
#include "zelnor/database/native/generationbatches/native_scope.h"

#include <string>
#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/database/native/generation/native_batches.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

Result<AgentPlatformNativeGenerationLockedScope> LockAgentPlatformNativeGenerationScope(
    const Database& db, const Context& ctx, std::string_view taskID, std::string_view runID,
    std::string_view batchID, bool withMembers) {
  // Without a surrounding transaction a FOR UPDATE lock would end with its own statement and
  // protect nothing that follows.
  if (!db.DB.InTransaction() || TrimSpace(taskID).empty() || TrimSpace(runID).empty() ||
      TrimSpace(batchID).empty()) {
    return Fail(Error::New("lock native generation scope: invalid input"));
  }
  AgentPlatformNativeGenerationLockedScope scope;
  if (Status st = db.DB.Model<AgentPlatformTaskPO>()
                      .Where("task_id = ?", std::string(taskID))
                      .ForUpdate()
                      .First(ctx, &scope.Task);
      !st) {
    return Fail(st.error());
  }
  if (Status st = db.DB.Model<AgentPlatformRunPO>()
                      .Where("run_id = ? AND task_id = ?", std::string(runID), scope.Task.TaskID)
                      .ForUpdate()
                      .First(ctx, &scope.Run);
      !st) {
    return Fail(st.error());
  }
  if (Status st = db.DB.Model<AgentPlatformNativeGenerationBatchPO>()
                      .Where("batch_id = ? AND task_id = ? AND agent_run_id = ?",
                             std::string(batchID), scope.Task.TaskID, scope.Run.RunID)
                      .ForUpdate()
                      .First(ctx, &scope.Batch);
      !st) {
    return Fail(st.error());
  }
  // Members come last, so operations that skip them still lock in the same order.
  if (withMembers) {
    Result<std::vector<AgentPlatformNativeGenerationMemberPO>> members =
        LockNativeGenerationMembers(db, ctx, scope.Batch.BatchID);
    if (!members) return Fail(members.error());
    scope.Members = std::move(*members);
  }
  return scope;
}

}  // namespace zelnor::database
