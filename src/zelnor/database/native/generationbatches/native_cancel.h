// Ending a native generation batch that will not run to completion. Cancellation is the last step
// of cancelling a task that holds a batch: the worker that processes the task's cancel command
// calls it once the run has ended; it invalidates what is still open in the batch, cancels the task
// and its running activities, numbers the timeline events and finishes the command, in one
// transaction. Abandonment drops a batch that was only prepared, before anything was shown or
// executed, and frees the task for another attempt.
//
// Lock order: cancellation locks the task, the run, the batch, its members, the task command, then
// every activity of the task by activity_seq; abandonment the task, the run, the batch and its
// members (LockAgentPlatformNativeGenerationScope).
#pragma once

#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/generationbatches/native_scope.h"
#include "zelnor/database/timeline/tasks/records.h"

namespace zelnor::database {

// "cancel native generation batch: invalid input" for a blank id, a missing builder, a claim
// without command id, with an attempt below 1 or a final status other than "succeeded" (nothing
// sent). Task, run, batch or command missing is the ORM's record-not-found error. A run still
// open, another cancel request, a task that holds anything else, a command no longer "processing"
// or claimed again (another attempt) and a batch activity missing from the task are
// ErrAgentPlatformNativeGenerationConflict. Pending members and an open batch are invalidated,
// running activities and the approval activity canceled, undetermined narration turned
// "progress", the task "canceled"; one snapshot per changed activity and one task event, then the
// command finished with the claim's status. Builder errors pass unchanged.
Result<AgentPlatformNativeGenerationMutation> CancelAgentPlatformNativeGenerationBatch(
    const Database& db, const Context& ctx, std::string_view taskID, std::string_view runID,
    std::string_view batchID, std::string_view cancelRequestID, Time occurredAt,
    const NativeGenerationPayloadBuilders& builders, const AgentPlatformTaskCommandClaim& claim);

// "abandon native generation before execution: invalid input" for a blank id or a reason that is
// not 1 to 128 bytes once trimmed (the reason is checked, not stored);
// ErrAgentPlatformNativeGenerationNotFound for an unknown batch. A prepared batch never shown or
// executed becomes "invalidated" with its members, and the task (still "running") drops it; a
// second abandonment is Idempotent; anything else is the conflict. No activity or event.
Result<AgentPlatformNativeGenerationMutation> AbandonAgentPlatformNativeGenerationBeforeExecution(
    const Database& db, const Context& ctx, std::string_view batchID, std::string_view runID,
    std::string_view platformSessionID, std::string_view reason, Time occurredAt);

}  // namespace zelnor::database
