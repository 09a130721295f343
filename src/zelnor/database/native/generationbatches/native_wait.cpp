/*
 * Tells whether a task's active batch waits for a person or for the system, ends a system wait,
 * and detects the native start marker of a run. The release takes the scope lock before it
 * classifies, so its decision and its writes rest on the same locked rows. Its checks all come
 * before the first write, and an error from a save leaves the transaction body at once.
 */
#include "zelnor/database/native/generationbatches/native_wait.h"

#include <optional>
#include <string>

#include "zelnor/base/strings.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/generation/native_batches.h"
#include "zelnor/database/native/generationbatches/native_scope.h"
#include "zelnor/nativeprotocol/start_contract.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

bool nativeWaitTaskFinished(std::string_view status) {
  return status == "failed" || status == "completed" || status == "canceled";
}

bool nativeWaitBatchFinal(std::string_view status) {
  return status == "failed" || status == "rejected" || status == "completed" ||
         status == "invalidated";
}

}  // namespace

NativeGenerationWaitClass ClassifyAgentPlatformNativeGenerationWait(
    const AgentPlatformTaskPO* task, const AgentPlatformNativeGenerationBatchPO* batch) {
  if (task == nullptr || batch == nullptr) return {};
  // The blank test uses the trimmed id but the match uses the stored one, so " b1 " does not match
  // "b1". Without the blank test, an empty active id would match a batch whose id is empty too.
  if (TrimSpace(task->ActiveNativeHITLBatchID).empty() ||
      task->ActiveNativeHITLBatchID != batch->BatchID) {
    return {};
  }
  if (batch->Status == "pending" && batch->HITLRequestedAt.has_value() &&
      !batch->HITLResolvedAt.has_value()) {
    return NativeGenerationWaitClass(kNativeGenerationWaitUser);
  }
  return NativeGenerationWaitClass(kNativeGenerationWaitSystem);
}

Result<NativeGenerationWaitClass> ReleaseAgentPlatformNativeGenerationSystemWait(
    const Database& db, const Context& ctx, std::string_view taskID, std::string_view runID,
    std::string_view batchID, bool workflowSettled, Time occurredAt) {
  const std::string task(TrimSpace(taskID));
  const std::string run(TrimSpace(runID));
  const std::string batch(TrimSpace(batchID));
  if (task.empty() || run.empty() || batch.empty()) {
    return Fail(Error::New("release native generation system wait: invalid input"));
  }
  const Time at = NormalizeNativeGenerationTime(occurredAt);
  return db.DB.Transaction<NativeGenerationWaitClass>(
      ctx, [&](orm::Session& tx) -> Result<NativeGenerationWaitClass> {
        const Database txdb = db.WithTx(tx);
        Result<AgentPlatformNativeGenerationLockedScope> scope =
            LockAgentPlatformNativeGenerationScope(txdb, ctx, task, run, batch, true);
        if (!scope) return Fail(scope.error());
        NativeGenerationWaitClass waitClass =
            ClassifyAgentPlatformNativeGenerationWait(&scope->Task, &scope->Batch);
        if (waitClass.empty()) return waitClass;
        // Checked after the empty class, so a batch that is no longer active is reported as such
        // and not as a conflict. A negative MemberCount becomes a huge size_t and cannot match.
        if (scope->Task.CurrentRunID != scope->Run.RunID ||
            scope->Batch.AgentRunID != scope->Run.RunID ||
            scope->Members.size() != static_cast<size_t>(scope->Batch.MemberCount)) {
          return Fail(ErrAgentPlatformNativeGenerationConflict);
        }
        // These cases return before the workflow check, so a canceled task with a live workflow
        // gets its class, not an error. A "system" answer therefore does not prove that anything
        // was released.
        if (waitClass == kNativeGenerationWaitUser || scope->Task.CancelRequestedAt.has_value() ||
            nativeWaitTaskFinished(scope->Task.Status)) {
          return waitClass;
        }
        if ((!scope->Batch.WorkflowRunID.empty() || !scope->Batch.WorkflowClientRunID.empty()) &&
            !workflowSettled) {
          return Fail(ErrAgentPlatformNativeGenerationWorkflowLive);
        }
        // Members already decided keep their status, revision and decision time.
        for (AgentPlatformNativeGenerationMemberPO& member : scope->Members) {
          if (member.Status != "pending") continue;
          member.Status = "invalidated";
          member.Revision++;
          member.DecidedAt = at;
          if (Status saved = tx.Save(ctx, &member); !saved) return Fail(saved.error());
        }
        if (!nativeWaitBatchFinal(scope->Batch.Status)) {
          scope->Batch.Status = "failed";
          // A completion time recorded earlier is kept.
          if (!scope->Batch.ExecutionCompletedAt.has_value())
            scope->Batch.ExecutionCompletedAt = at;
          scope->Batch.Revision++;
          if (Status saved = tx.Save(ctx, &scope->Batch); !saved) return Fail(saved.error());
        }
        // Done for a final batch too, or the task would stay held by a finished batch.
        scope->Task.ActiveNativeHITLBatchID.clear();
        scope->Task.Revision++;
        if (Status saved = tx.Save(ctx, &scope->Task); !saved) return Fail(saved.error());
        return waitClass;
      });
}

bool HasAgentPlatformNativeMemberMarker(const AgentPlatformRunPO* run) {
  if (run == nullptr || run->TaskID.empty() || run->ContinuationContextJSON.empty()) return false;
  Result<std::optional<std::string>> envelope =
      nativeprotocol::NativeProtocolStartEnvelope(run->ContinuationContextJSON.text);
  // The outer value is the decoding, the inner one the key, so malformed JSON and a missing key
  // both give false.
  return envelope.has_value() && envelope->has_value();
}

}  // namespace zelnor::database
