/*
 * Settles each case at the first rule that answers it. An observation that carries a session id is
 * decided by one string comparison, with no database access. One without an id passes only when
 * two checks find no trace of the native protocol, the context already held in memory first and
 * the query for resume commands last.
 */
#include "zelnor/database/timeline/tasklifecycle/terminal_session.h"

#include <cstdint>

#include "zelnor/database/errors.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/nativeprotocol/resume_delivery.h"
#include "zelnor/nativeprotocol/start_contract.h"

namespace zelnor::database {

Status CheckAgentPlatformTerminalSession(const Database& db, const Context& ctx,
                                         const AgentPlatformRunPO& run,
                                         const std::optional<std::string>& observedSessionID) {
  // An id that is present but empty still takes this branch, so it is compared like any other and
  // does not reach the checks for a missing id.
  if (observedSessionID.has_value()) {
    if (*observedSessionID == run.PlatformSessionID) return Ok();
    return Errorf("%w: terminal observation belongs to a superseded AP session",
                  ErrAgentPlatformFinalizeConflict);
  }
  auto start = nativeprotocol::NativeProtocolStartField(run.ContinuationContextJSON.text);
  if (!start) return Fail(start.error());
  if (start->has_value()) {
    return Errorf("%w: native terminal observation requires AP session identity",
                  ErrAgentPlatformFinalizeConflict);
  }
  Result<int64_t> resumes =
      db.DB.Model<AgentPlatformTaskCommandPO>()
          .Where("task_id = ? AND command_type = ?", run.TaskID, nativeprotocol::kResumeCommandType)
          .Count(ctx);
  if (!resumes) return Fail(resumes.error());
  if (*resumes > 0) {
    return Errorf("%w: native terminal observation requires AP session identity",
                  ErrAgentPlatformFinalizeConflict);
  }
  return Ok();
}

}  // namespace zelnor::database
