// The assistant text writer's internal helpers.
#pragma once

#include "zelnor/database/timeline/taskstream/assistant_text.h"

namespace zelnor::database {

// The activity id of a burst: "activity_" + the version-5 UUID (OID namespace) of the task id, a
// zero byte and the burst id.
std::string agentPlatformAssistantTextActivityID(std::string_view taskID,
                                                 std::string_view textBurstID);

}  // namespace zelnor::database
