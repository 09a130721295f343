/*
 * Checks the approval mode chosen for a new task, then locks the thread's stored mode and writes
 * only when it differs.
 */
#include "zelnor/database/timeline/tasklifecycle/approval_mode.h"

#include <optional>
#include <string>

#include "zelnor/database/native/generation/session_mode.h"

namespace zelnor::database {
namespace internal {

bool validInitialGenerationApprovalMode(std::string_view mode) {
  return mode == "ask" || mode == "auto";
}

Status applyInitialGenerationApprovalMode(const Database& db, const Context& ctx,
                                          const AgentPlatformTaskPO& task,
                                          const AgentPlatformInitialApprovalMode& mode) {
  if (!validInitialGenerationApprovalMode(mode.Mode)) {
    return Errorf("create agent platform initial task run: invalid approval mode");
  }
  auto stored =
      LockGenerationApprovalSessionMode(db, ctx, task.ProjectID, task.ThreadID, task.UserID);
  if (!stored) return Fail(stored.error());
  // The outer result carries a store error, the optional inside it a missing row. Returning here
  // on an equal mode keeps the row's revision, granter and client mode id.
  if (stored->has_value() && (*stored)->Mode == mode.Mode) return Ok();
  // With task user 7, an ActorUserID of 0 records 7 as the granter and 8 records 8.
  const int64_t actor = mode.ActorUserID > 0 ? mode.ActorUserID : task.UserID;
  auto written =
      UpsertGenerationApprovalSessionMode(db, ctx, task.ProjectID, task.ThreadID, task.UserID,
                                          actor, mode.Mode, mode.ClientModeID, "", task.CreatedAt);
  if (!written) return Fail(written.error());
  return Ok();
}

}  // namespace internal
}  // namespace zelnor::database
