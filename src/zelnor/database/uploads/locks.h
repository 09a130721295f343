// The state of the upload and asset-identity locks.
#pragma once

#include "zelnor/database/slot_table.h"

namespace zelnor::database {

// 256 slots for local upload materialisation on SQLite, one per first byte of a lock digest.
SlotTable& localUploadLocks();

}  // namespace zelnor::database
