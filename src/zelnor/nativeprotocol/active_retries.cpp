#include "zelnor/nativeprotocol/active_retries.h"

#include <cstdint>

namespace zelnor::nativeprotocol {

Result<bool> NativeProtocolRetryDecisionPending(const Context& ctx, const orm::Session& tx,
                                                std::string_view taskID) {
  Result<int64_t> n = tx.Table("agent_platform_task_commands")
                          .Where("task_id = ? AND command_type = ? AND status <> ?", taskID,
                                 kUserRetryPendingCommandType, "succeeded")
                          .Count(ctx);
  if (!n) return Fail(n.error());
  return *n > 0;
}

}  // namespace zelnor::nativeprotocol
