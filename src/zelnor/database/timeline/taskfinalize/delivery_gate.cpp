/*
 * Lets a finalisation through only once the task's native work is settled. What counts as
 * unsettled depends on whether the claimed command is the export stop.
 */
#include "zelnor/database/timeline/taskfinalize/delivery_gate.h"

#include "zelnor/database/errors.h"
#include "zelnor/database/native/nativeprotocol/active_retry.h"
#include "zelnor/database/native/nativeprotocol/export_stop.h"
#include "zelnor/nativeprotocol/resume_delivery.h"

namespace zelnor::database {
namespace internal {

Status checkFinalizeNativeDeliveries(const Context& ctx, const orm::Session& tx,
                                     const AgentPlatformTaskPO& task, const AgentPlatformRunPO& run,
                                     const AgentPlatformTaskCommandPO* claimed,
                                     const FinalizeConversationTaskRunInput& input) {
  Result<bool> unsettled = false;
  if (NativeExportStopClaim(claimed, task, run, input)) {
    // Written through tx, so the cancellations stand or fall with the caller's transaction.
    if (Status st = CancelNativeProtocolRetryOperations(ctx, tx, task.TaskID); !st) {
      return Fail(st.error());
    }
    unsettled = nativeprotocol::NativeProtocolAPResumeUnsettledExcept(ctx, tx, task.TaskID,
                                                                      claimed->CommandID);
    // The retries are read only when the resumes were read without error and found settled;
    // otherwise the first answer, an error or true, must stand.
    if (unsettled && !*unsettled) unsettled = NativeProtocolRetryUnsettled(ctx, tx, task.TaskID);
  } else {
    unsettled = NativeProtocolResumeUnsettled(ctx, tx, task.TaskID);
  }
  if (!unsettled) return Fail(unsettled.error());
  // A failed read has already returned above, so the value is present here.
  if (*unsettled) {
    return Errorf("%w: %w: native pause delivery unsettled", ErrAgentPlatformFinalizeConflict,
                  ErrAgentPlatformNativeGenerationActive);
  }
  return Ok();
}

}  // namespace internal
}  // namespace zelnor::database
