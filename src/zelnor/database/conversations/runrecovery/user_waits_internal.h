// The runrecovery family's internal helpers.
#pragma once

#include "zelnor/database/conversations/runrecovery/user_waits.h"

namespace zelnor::database {

// The query with a correlated NOT EXISTS over such pauses. Unchanged when the activity or the task
// table is missing (asked on every call; a failed check counts as missing) and on dialects other
// than PostgreSQL (JSON containment and a JSON path) and SQLite (json_extract, json_type).
orm::Query<AgentPlatformRunPO> withoutConfirmedNativeUserWaits(const Database& db,
                                                               const Context& ctx,
                                                               orm::Query<AgentPlatformRunPO> q);

}  // namespace zelnor::database
