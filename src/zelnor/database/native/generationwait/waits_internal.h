// The generation waits' internal helpers: the fences every fenced operation applies, on an open
// transaction (also used by the delivery and pause operations).
#pragma once

#include "zelnor/database/native/generationwait/waits.h"

namespace zelnor::database {

// ---- the fences, on an open transaction (also used by the delivery operations)

// The run with this id and exactly this continuation context: JSON equality on PostgreSQL, byte
// equality of the text on SQLite.
orm::Query<AgentPlatformRunPO> generationWaitContextQuery(const orm::Session& tx,
                                                          std::string_view runID,
                                                          const orm::Json& expected);
// Passes for an empty expected context; otherwise the run must carry exactly that context.
Status generationWaitContextFence(const orm::Session& tx, const Context& ctx,
                                  std::string_view runID, const orm::Json& expected);
// The context fence with the delivery's run and expected context, then the lease: the stored
// delivery has the caller's fence, its lease has not ended on the process clock, and it is neither
// "consumed" nor "canceled".
Status generationWaitFence(const orm::Session& tx, const Context& ctx,
                           const AgentGenerationWaitDelivery& delivery);

// The process clock (the session's) in UTC, whole microseconds.
Time generationWaitNow(const orm::Session& tx);
// The run row, locked FOR UPDATE (always before the delivery row).
Result<AgentPlatformRunPO> lockGenerationWaitRun(const orm::Session& tx, const Context& ctx,
                                                 std::string_view runID);
// The delivery row of the caller's copy, locked FOR UPDATE, with the lease checked again on the
// locked row: the caller's fence, a lease running at now, not "consumed" or "canceled" (a claim
// that committed after generationWaitFence is seen here).
Result<AgentGenerationWaitDelivery> lockGenerationWaitDelivery(
    const orm::Session& tx, const Context& ctx, const AgentGenerationWaitDelivery& delivery,
    const Time& now);

}  // namespace zelnor::database
