// The internal helpers of locks.h: shared by the family's own sources and tests only.
#pragma once

#include <functional>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/slot_table.h"
#include "zelnor/database/workspace/uploads/locks.h"

namespace zelnor::database {

// 256 slots for local upload materialisation on SQLite, one per first byte of a lock digest.
SlotTable& localUploadLocks();

}  // namespace zelnor::database
