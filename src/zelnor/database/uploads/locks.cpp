/*
 * Holds a single process-wide slot table, built at first use and never destroyed.
 */
#include "zelnor/database/uploads/locks.h"

namespace zelnor::database {

SlotTable& localUploadLocks() {
  static SlotTable* table = new SlotTable(256);
  return *table;
}

}  // namespace zelnor::database
