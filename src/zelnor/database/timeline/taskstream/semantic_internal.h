// The semantic activity writer's internal helpers.
#pragma once

#include "zelnor/database/timeline/taskstream/semantic.h"

namespace zelnor::database {

// "activity_" + the OID-namespace UUIDv5 of task id, NUL, source type, NUL, source id.
std::string agentPlatformSemanticActivityID(std::string_view taskID, std::string_view sourceType,
                                            std::string_view sourceID);

}  // namespace zelnor::database
