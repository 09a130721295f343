// The gate a task-run finalisation passes before it closes anything: no native resume delivery and
// no user retry of the task may still be in flight. On the task's video-export stop (the claimed
// command is the stop) the task's undecided user retries are canceled first, with rejected
// decisions; the claimed stop itself is not counted.
#pragma once

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/native/nativeprotocol/finalize_input.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace internal {

// In the finalisation's transaction tx, with the task, the run and the claimed command (may be
// null) locked. An unsettled delivery or retry is "agent platform task finalization conflicts
// with stored outcome: native HITL/deferred generation is still active: native pause delivery
// unsettled", wrapping ErrAgentPlatformFinalizeConflict and ErrAgentPlatformNativeGenerationActive;
// the errors of the cancellation and of the reads come back unchanged.
Status checkFinalizeNativeDeliveries(const Context& ctx, const orm::Session& tx,
                                     const AgentPlatformTaskPO& task, const AgentPlatformRunPO& run,
                                     const AgentPlatformTaskCommandPO* claimed,
                                     const FinalizeConversationTaskRunInput& input);

}  // namespace internal
}  // namespace zelnor::database
