// The adagent family's internal helpers.
#pragma once

#include "zelnor/database/conversations/adagent/locks.h"
#include "zelnor/database/slot_table.h"

namespace zelnor::database {

// 64 slots for the creation of ad agent schedules on SQLite.
SlotTable& adAgentScheduleCreateLocks();

}  // namespace zelnor::database
