// The run terminal recording's internal helpers.
#pragma once

#include "zelnor/database/timeline/taskfinalize/cancel_followup.h"

namespace zelnor::database {

// Whether two run terminal payloads are the same JSON value (jsonb re-renders what it stores:
// key order, spacing, 1e2 as 100). Text that does not parse equals only itself.
bool sameAgentPlatformTerminalPayload(std::string_view a, std::string_view b);

// Whether a terminal's stream cursor is covered by the run's stored one: it is empty, or not later
// than the stored cursor (which only moves forward, so a terminal older than an acknowledgement
// is the same terminal). A malformed stored cursor covers only empty input.
bool agentPlatformTerminalCursorCovered(std::string_view stored, std::string_view incoming);

}  // namespace zelnor::database
