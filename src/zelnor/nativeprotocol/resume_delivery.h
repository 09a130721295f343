// The resume delivery outbox: the durable commands that resume a paused runtime session. Each is a
// row of agent_platform_task_commands with command type "resume_native_protocol_pause".
#pragma once

#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/orm/session.h"

namespace zelnor::nativeprotocol {

// The command type of a resume of a paused runtime session.
inline constexpr std::string_view kResumeCommandType = "resume_native_protocol_pause";

// Whether the task still has a resume that has not succeeded: one count of the task's commands of
// type "resume_native_protocol_pause" whose status is not "succeeded", leaving out the command
// exceptCommandID when that is not empty. A "failed" resume counts until it is reconciled. Reads
// only, on tx (a session bound to the caller's transaction); the count's error is returned.
Result<bool> NativeProtocolAPResumeUnsettledExcept(const Context& ctx, const orm::Session& tx,
                                                   std::string_view taskID,
                                                   std::string_view exceptCommandID);

}  // namespace zelnor::nativeprotocol
