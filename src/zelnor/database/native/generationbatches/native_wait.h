// The system wait of a native generation batch and the native start marker of a run.
//
// While a task's active native generation batch is not waiting for a person's decision, the task
// is held by the system (the batch is prepared, approved, submitting or executing).
// ClassifyAgentPlatformNativeGenerationWait tells the two kinds of wait apart and
// ReleaseAgentPlatformNativeGenerationSystemWait ends a system wait (the host calls it).
//
// A run of the native protocol carries its accepted start contract under native_protocol_start of
// its continuation context; HasAgentPlatformNativeMemberMarker tells whether a run carries it.
#pragma once

#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/generation/records.h"
#include "zelnor/database/timeline/tasks/records.h"

namespace zelnor::database {

// "user" (the batch waits for a person's decision), "system" (any other state of the task's active
// batch) or empty (the batch is not the task's active native batch).
using NativeGenerationWaitClass = std::string;
inline constexpr std::string_view kNativeGenerationWaitUser = "user";
inline constexpr std::string_view kNativeGenerationWaitSystem = "system";

// The kind of wait the batch holds the task in. Empty when either is absent, when the task's
// active_native_hitl_batch_id is blank once trimmed or is not byte-equal to the batch id; "user"
// for a "pending" batch whose human request is open (requested, not resolved); "system"
// otherwise.
NativeGenerationWaitClass ClassifyAgentPlatformNativeGenerationWait(
    const AgentPlatformTaskPO* task, const AgentPlatformNativeGenerationBatchPO* batch);

// Ends a system wait in one transaction: the scope lock (task, run, batch, members), then, when the
// locked batch holds the task in a system wait of a live task, pending members become
// "invalidated", the batch "failed" (unless already final) and the task loses its active batch;
// saved in that order, each row whole. Answers the class of the locked task and batch. An empty
// class, a "user" wait, a task with a cancel request or a finished task write nothing.
//
// "release native generation system wait: invalid input" for an id blank once trimmed (nothing
// sent); ErrAgentPlatformNativeGenerationConflict when the task's current run, the batch's run and
// the locked run differ or the batch's member count does not match its members;
// ErrAgentPlatformNativeGenerationWorkflowLive when the batch names a workflow run (or client run)
// and workflowSettled is false, nothing written. occurredAt is normalised with
// NormalizeNativeGenerationTime. The class is meaningful only without error.
Result<NativeGenerationWaitClass> ReleaseAgentPlatformNativeGenerationSystemWait(
    const Database& db, const Context& ctx, std::string_view taskID, std::string_view runID,
    std::string_view batchID, bool workflowSettled, Time occurredAt);

// Whether a run carries the native start marker: false for an absent run, an empty task_id or an
// empty continuation context; otherwise true exactly when NativeProtocolStartEnvelope decodes the
// context and finds the key (a null value counts).
bool HasAgentPlatformNativeMemberMarker(const AgentPlatformRunPO* run);

}  // namespace zelnor::database
