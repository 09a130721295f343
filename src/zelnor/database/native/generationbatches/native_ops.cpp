/*
 * Holds the small steps that the batch operations have in common: fixing the one time they write,
 * numbering events on the locked task, and turning a locked scope into the answer. The event
 * helpers only build the event from the caller's payload builder. The functions that take a scope
 * consume it, so they belong at the end of an operation.
 */
#include "zelnor/database/native/generationbatches/native_ops.h"

#include "zelnor/base/strings.h"
#include "zelnor/database/native/generation/native_batches.h"
#include "zelnor/database/native/generationbatches/approval_rows.h"
#include "zelnor/database/timeline/tasks/timeline.h"

namespace zelnor::database {
namespace internal {

Time nativeBatchTime(const Database& db, Time at) {
  return NormalizeNativeGenerationTime(at.IsZero() ? db.DB.Now() : at);
}

std::string nativeBatchTrim(std::string_view s) { return std::string(TrimSpace(s)); }

bool nativeBatchFinished(std::string_view status) {
  // Trimmed here so that a run's status with stray white space still counts; the match is exact in
  // case and spelling.
  status = TrimSpace(status);
  return status == "completed" || status == "canceled" || status == "failed";
}

bool nativeBatchBuildersPresent(const NativeGenerationPayloadBuilders& builders) {
  return builders.BuildActivity && builders.BuildTask && builders.BuildDisplay;
}

Result<AgentPlatformActivityEventPO> nativeBatchActivityEvent(
    AgentPlatformTaskPO& task, const AgentPlatformActivityPO& activity, std::string sourceEventID,
    std::string runID, Time at, const NativeGenerationPayloadBuilders& builders) {
  return NextAgentPlatformActivitySnapshotEvent(
      task, activity, internal::approvalSource(std::move(sourceEventID), std::move(runID), at),
      builders.BuildActivity);
}

Result<AgentPlatformActivityEventPO> nativeBatchTaskEvent(
    AgentPlatformTaskPO& task, std::string sourceEventID, std::string runID, Time at,
    const NativeGenerationPayloadBuilders& builders) {
  return NextAgentPlatformTaskUpdatedEvent(
      task, internal::approvalSource(std::move(sourceEventID), std::move(runID), at),
      builders.BuildTask);
}

AgentPlatformNativeGenerationMutation nativeBatchMutation(
    AgentPlatformNativeGenerationLockedScope scope, bool idempotent) {
  AgentPlatformNativeGenerationMutation out;
  out.Task = std::move(scope.Task);
  out.Run = std::move(scope.Run);
  out.Batch = std::move(scope.Batch);
  out.Members = std::move(scope.Members);
  out.Idempotent = idempotent;
  return out;
}

Status nativeBatchClearBarrier(const Database& db, const Context& ctx,
                               AgentPlatformNativeGenerationLockedScope& scope, Time at,
                               AgentPlatformNativeGenerationMutation& out) {
  // Only the task row is saved, so changes to the batch, its members or the run must have been
  // written before. The scope is moved into out, and the caller must not read it afterwards; if
  // the save fails it is not moved and out stays untouched.
  scope.Task.ActiveNativeHITLBatchID.clear();
  scope.Task.Revision += 1;
  scope.Task.UpdatedAt = at;
  if (Status st = db.DB.Save(ctx, &scope.Task); !st) return Fail(st.error());
  out = nativeBatchMutation(std::move(scope), false);
  return Ok();
}

}  // namespace internal
}  // namespace zelnor::database
