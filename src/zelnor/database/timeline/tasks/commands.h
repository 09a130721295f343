// Settling a claimed task command together with the change its worker made. An operation that
// accepts an AgentPlatformTaskCommandClaim, inside its transaction and after locking the task and
// its run:
//
//   Result<bool> holds = LockAgentPlatformTaskCommandClaim(in_tx, ctx, task.TaskID, claim);
//   if (!holds) return Fail(holds.error());
//   if (!*holds) return <the operation's own error>;
//   ... the operation's change ...
//   return SettleAgentPlatformTaskCommandClaim(in_tx, ctx, task.TaskID, claim);
#pragma once

#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/timeline/tasks/records.h"

namespace zelnor::database {

// Locks the claimed command row (command id and task, FOR UPDATE) and answers whether the claim
// still holds: the command is "processing" with attempts equal to the claim's Attempt. A missing
// row is false. The handle must be bound to a transaction (orm::ErrInvalidTransaction otherwise,
// nothing sent); a final status other than "succeeded" or "failed" is refused before any
// statement.
Result<bool> LockAgentPlatformTaskCommandClaim(const Database& db, const Context& ctx,
                                               std::string_view taskID,
                                               const AgentPlatformTaskCommandClaim& claim);

// Ends the claimed command: status = FinalStatus, last_error_code = ErrorCode, next_attempt_at =
// NULL and updated_at = now, on the row of the command id and task.
Status SettleAgentPlatformTaskCommandClaim(const Database& db, const Context& ctx,
                                           std::string_view taskID,
                                           const AgentPlatformTaskCommandClaim& claim);

}  // namespace zelnor::database
