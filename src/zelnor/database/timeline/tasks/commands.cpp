/*
 * Ends a claimed command in two steps meant for one transaction: the first locks the row and tells
 * whether the claim still holds, the second writes the outcome. Both reject an unusable final
 * status before they send a statement. The second step selects by command and task only and does
 * not look at status or attempts again, so it depends on the first step's lock and its positive
 * answer.
 */
#include "zelnor/database/timeline/tasks/commands.h"

#include <string>
#include <vector>

#include "zelnor/orm/args.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

namespace {

Status commandsCheckClaim(const AgentPlatformTaskCommandClaim& claim) {
  if (claim.FinalStatus != "succeeded" && claim.FinalStatus != "failed") {
    return Errorf("agent platform task command claim: invalid final status %q", claim.FinalStatus);
  }
  return Ok();
}

}  // namespace

Result<bool> LockAgentPlatformTaskCommandClaim(const Database& db, const Context& ctx,
                                               std::string_view taskID,
                                               const AgentPlatformTaskCommandClaim& claim) {
  if (Status st = commandsCheckClaim(claim); !st) return Fail(st.error());
  // A row lock lasts until its transaction ends. Without an enclosing transaction it would be gone
  // before the caller could settle the command.
  if (!db.DB.InTransaction()) {
    return Fail(Errorf("%w: the command lock needs a transaction", orm::ErrInvalidTransaction));
  }
  ZELNOR_ASSIGN_OR_RETURN(
      std::vector<AgentPlatformTaskCommandPO> rows,
      db.DB.Model<AgentPlatformTaskCommandPO>()
          .Where("command_id = ? AND task_id = ?", claim.CommandID, std::string(taskID))
          .ForUpdate()
          .All(ctx));
  if (rows.empty()) return false;
  // The attempt number separates successive claims of one command: with the row at attempts 2, a
  // worker still holding Attempt 1 gets false even though the status is "processing".
  return rows.front().Status == "processing" && rows.front().Attempts == claim.Attempt;
}

Status SettleAgentPlatformTaskCommandClaim(const Database& db, const Context& ctx,
                                           std::string_view taskID,
                                           const AgentPlatformTaskCommandClaim& claim) {
  if (Status st = commandsCheckClaim(claim); !st) return Fail(st.error());
  Result<int64_t> n =
      db.DB.Model<AgentPlatformTaskCommandPO>()
          .Where("command_id = ? AND task_id = ?", claim.CommandID, std::string(taskID))
          .Updates(ctx, orm::ColumnMap{{"status", claim.FinalStatus},
                                       {"last_error_code", claim.ErrorCode},
                                       {"next_attempt_at", orm::Value::Null()}});
  if (!n) return Fail(n.error());
  return Ok();
}

}  // namespace zelnor::database
