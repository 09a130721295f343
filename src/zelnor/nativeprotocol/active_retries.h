// Active user retries: a retry of one generation member that runs inside its live source task
// keeps its decision in a pending row of agent_platform_task_commands with command type
// "native_protocol_user_retry_pending", settled exactly once.
#pragma once

#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/orm/session.h"

namespace zelnor::nativeprotocol {

// The command type of the pending row of an active user retry.
inline constexpr std::string_view kUserRetryPendingCommandType =
    "native_protocol_user_retry_pending";

// Whether the task has a user retry whose decision is still open: one count of the task's commands
// of type "native_protocol_user_retry_pending" whose status is not "succeeded". Reads only, on tx
// (a session bound to the caller's transaction); the count's error is returned.
Result<bool> NativeProtocolRetryDecisionPending(const Context& ctx, const orm::Session& tx,
                                                std::string_view taskID);

}  // namespace zelnor::nativeprotocol
