/*
 * Hands out one process-wide slot table, built on first use, never destroyed.
 */
#include "zelnor/database/conversations/adagent/locks_internal.h"

namespace zelnor::database {

SlotTable& adAgentScheduleCreateLocks() {
  static SlotTable* table = new SlotTable(64);
  return *table;
}

}  // namespace zelnor::database
