/*
 * Answers with a single count query whether a task has resume commands that have not succeeded, so
 * no rows are loaded.
 */
#include "zelnor/nativeprotocol/resume_delivery.h"

#include <cstdint>

namespace zelnor::nativeprotocol {

Result<bool> NativeProtocolAPResumeUnsettledExcept(const Context& ctx, const orm::Session& tx,
                                                   std::string_view taskID,
                                                   std::string_view exceptCommandID) {
  orm::Query<void> q = tx.Table("agent_platform_task_commands")
                           .Where("task_id = ? AND command_type = ? AND status <> ?", taskID,
                                  kResumeCommandType, "succeeded");
  // Without this guard, an empty id would add a needless condition on command_id to the query.
  if (!exceptCommandID.empty()) q.Where("command_id <> ?", exceptCommandID);
  Result<int64_t> n = q.Count(ctx);
  if (!n) return Fail(n.error());
  return *n > 0;
}

}  // namespace zelnor::nativeprotocol
