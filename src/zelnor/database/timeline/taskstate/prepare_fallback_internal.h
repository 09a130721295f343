// The prepare fallback receipts' internal helpers.
#pragma once

#include "zelnor/database/timeline/taskstate/prepare_fallback.h"

namespace zelnor::database {

// Stores the receipt under its node id in the run's context on tx and updates the run row by
// run_id (updated_at now); run is updated to what was written. The context's other keys keep
// their stored bytes; keys are written sorted. A malformed context is its decode error.
Status writeAgentPlatformPrepareFallback(const Database& tx, const Context& ctx,
                                         AgentPlatformRunPO& run,
                                         const AgentPlatformPrepareFallback& receipt);

}  // namespace zelnor::database
