#include "zelnor/database/native/generationbatches/native_ops.h"

#include "zelnor/base/strings.h"
#include "zelnor/database/native/generation/native_batches.h"
#include "zelnor/database/timeline/tasks/timeline.h"

namespace zelnor::database {
namespace {

AgentPlatformEventSource nativeBatchSource(std::string sourceEventID, std::string runID, Time at) {
  AgentPlatformEventSource source;
  source.Engine = "gateway";
  source.EventID = std::move(sourceEventID);
  source.OccurredAt = at;
  source.RunID = std::move(runID);
  return source;
}

}  // namespace

Time nativeBatchTime(const Database& db, Time at) {
  return normalizeNativeGenerationTime(at.IsZero() ? db.DB.Now() : at);
}

std::string nativeBatchTrim(std::string_view s) { return std::string(TrimSpace(s)); }

bool nativeBatchFinished(std::string_view status) {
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
      task, activity, nativeBatchSource(std::move(sourceEventID), std::move(runID), at),
      builders.BuildActivity);
}

Result<AgentPlatformActivityEventPO> nativeBatchTaskEvent(
    AgentPlatformTaskPO& task, std::string sourceEventID, std::string runID, Time at,
    const NativeGenerationPayloadBuilders& builders) {
  return NextAgentPlatformTaskUpdatedEvent(
      task, nativeBatchSource(std::move(sourceEventID), std::move(runID), at), builders.BuildTask);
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

}  // namespace zelnor::database
