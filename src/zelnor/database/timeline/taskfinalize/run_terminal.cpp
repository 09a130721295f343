/*
 * Decides whether a finalisation may be applied to a run and builds the record that results. The
 * check compares the stored run with the input and changes nothing; the builder overwrites the
 * status without comparing it, so a conflict is caught only if the check runs first. Both use the
 * same three-status test for a terminal run, and the two copies must stay in step.
 */
#include "zelnor/database/timeline/taskfinalize/run_terminal.h"

#include <string>
#include <string_view>
#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/timeline/taskfinalize/cancel_followup.h"
#include "zelnor/database/timeline/taskfinalize/cancel_followup_internal.h"
#include "zelnor/nativeprotocol/cursors.h"

namespace zelnor::database {

namespace {

Error runTerminalDiffers(std::string_view what) {
  return Errorf("%w: %s differs", ErrAgentPlatformFinalizeConflict, std::string(what));
}

}  // namespace

namespace internal {

Status checkFinalizeRunTerminal(const AgentPlatformRunPO& run,
                                const FinalizeConversationTaskRunInput& input) {
  const std::string_view stored = TrimSpace(run.Status);
  // Nothing is compared for a run still in progress, so its stored cursor, payload or error fields
  // cannot cause a conflict here.
  if (stored != "completed" && stored != "failed" && stored != "canceled") return Ok();
  if (run.Status != input.RunStatus) {
    return Errorf("%w: run status is %s, requested %s", ErrAgentPlatformFinalizeConflict,
                  run.Status, input.RunStatus);
  }
  if (!agentPlatformTerminalCursorCovered(run.LastPlatformSSEID, input.PlatformSSEID)) {
    return runTerminalDiffers("run terminal cursor");
  }
  if (!input.RunTerminalPayloadJSON.empty() &&
      !sameAgentPlatformTerminalPayload(input.RunTerminalPayloadJSON,
                                        run.TerminalPayloadJSON.text)) {
    return runTerminalDiffers("run terminal payload");
  }
  // An empty code makes no claim: a stored "timeout" passes against "", and finalizedRun then
  // keeps "timeout".
  if (!input.RunErrorCode.empty() && input.RunErrorCode != run.ErrorCode) {
    return runTerminalDiffers("run error code");
  }
  if (!input.RunErrorMessage.empty() && input.RunErrorMessage != run.ErrorMessage) {
    return runTerminalDiffers("run error message");
  }
  return Ok();
}

Result<AgentPlatformRunPO> finalizedRun(AgentPlatformRunPO run,
                                        const FinalizeConversationTaskRunInput& input,
                                        const Time& occurredAt) {
  // This view points into run.Status, so keep must be worked out before the assignment below
  // replaces that text.
  const std::string_view stored = TrimSpace(run.Status);
  // An already terminal run keeps what the input leaves empty.
  const bool keep = stored == "completed" || stored == "failed" || stored == "canceled";
  run.Status = input.RunStatus;
  // Unlike the payload and error fields, an empty cursor leaves the stored one in place even on a
  // first finalisation.
  if (!input.PlatformSSEID.empty()) {
    Result<std::string> later =
        nativeprotocol::LaterNativeProtocolCursor(run.LastPlatformSSEID, input.PlatformSSEID);
    if (!later) return Fail(later.error());
    run.LastPlatformSSEID = std::move(*later);
  }
  if (!keep || !input.RunTerminalPayloadJSON.empty()) {
    run.TerminalPayloadJSON = orm::Json(input.RunTerminalPayloadJSON);
  }
  // On a first finalisation an empty input clears the field, so a leftover "timeout" becomes "".
  if (!keep || !input.RunErrorCode.empty()) run.ErrorCode = input.RunErrorCode;
  if (!keep || !input.RunErrorMessage.empty()) run.ErrorMessage = input.RunErrorMessage;
  run.FinishedAt = occurredAt;
  run.UpdatedAt = occurredAt;
  return run;
}

}  // namespace internal
}  // namespace zelnor::database
