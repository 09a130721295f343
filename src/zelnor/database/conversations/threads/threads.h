// Chat threads as the project and canvas stores use them: the per-thread write lock of the
// account-deletion guard and the read of one thread.
#pragma once

#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/conversations/conversations/records.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

// Takes the exclusive transaction advisory lock of the thread's "thread-write" fence key on the
// handle's session (which must be bound to the caller's transaction) and holds it until that
// transaction ends. Nothing with the guard off or on a dialect other than PostgreSQL. Callers that
// also take fence locks take them first.
Status lockThreadDeletionWrite(const Database& db, const Context& ctx, std::string_view threadID);

// The thread with this id; orm::ErrRecordNotFound when there is none. The read is not bound to
// ctx.
Result<ThreadPO> GetThread(const Database& db, const Context& ctx, std::string_view threadID);

}  // namespace zelnor::database
