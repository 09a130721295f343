// The narration sealing's internal helpers.
#pragma once

#include "zelnor/database/native/generationbatches/narration.h"

namespace zelnor::database {

// Saves what a sealing changed: each activity, then each message, whole.
Status saveAgentPlatformNarrationSeal(const Database& db, const Context& ctx,
                                      AgentPlatformNarrationSeal& seal);

}  // namespace zelnor::database
