// The state of the ad agent's schedule store.
#pragma once

#include "zelnor/database/slot_table.h"

namespace zelnor::database {

// 64 slots for the creation of ad agent schedules on SQLite.
SlotTable& adAgentScheduleCreateLocks();

}  // namespace zelnor::database
