// Executing a native generation batch: begin (the runtime's execute tool call; an approved batch in
// mode "ask" runs its approved members, a prepared batch in mode "auto" approves every member when
// the thread's approval mode allows it), bind the workflow run that executes it, settle it when the
// workflow ends, and release the task's barrier. None of these writes activities or events.
//
// Lock order: begin, settle and release lock the task, the run, the batch and its members
// (LockAgentPlatformNativeGenerationScope); begin in mode "auto" then locks the thread's approval
// mode row. Bind locks the batch row alone.
#pragma once

#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/generation/records.h"
#include "zelnor/database/native/generationbatches/native_scope.h"
#include "zelnor/database/timeline/tasks/records.h"

namespace zelnor::database {

struct BeginAgentPlatformNativeGenerationExecutionInput {
  std::string BatchID;
  std::string PlatformConversationID;
  std::string PlatformSessionID;  // may be empty
  std::string ToolCallID;         // the execute tool call
  std::string AuthorizationID;    // the user's (mode "ask"); empty in mode "auto"
  std::string WorkflowClientRunID;
  Time OccurredAt;  // zero: now
};

struct SettleAgentPlatformNativeGenerationWorkflowInput {
  std::string BatchID;
  std::string WorkflowRunID;
  std::string Status;  // "completed" or "failed"
  Time OccurredAt;     // zero: now
};

// "begin native generation execution: invalid input" for a missing batch, conversation, tool call
// or client run id (nothing sent); ErrAgentPlatformNativeGenerationNotFound for an unknown batch.
// The same tool call, session (or an empty one on either side) and client run id again is
// Idempotent while the batch is bound to a workflow run, or still executing on a task that admits
// execution; every other repeat and every guard is ErrAgentPlatformNativeGenerationConflict, as is
// mode "auto" while the thread's mode row asks (unless the task's own policy is "auto"). The mode
// row's read error passes unchanged.
Result<AgentPlatformNativeGenerationMutation> BeginAgentPlatformNativeGenerationExecution(
    const Database& db, const Context& ctx, BeginAgentPlatformNativeGenerationExecutionInput input);

// Records the workflow run of an executing batch (batch row only, revision kept, updated_at moved
// also when the same id is bound again). "bind native generation workflow run: invalid input" for a
// blank id; the ORM's record-not-found error for an unknown batch; another tool call, a batch not
// executing or another bound run is the conflict.
Result<AgentPlatformNativeGenerationBatchPO> BindAgentPlatformNativeGenerationWorkflowRun(
    const Database& db, const Context& ctx, std::string_view batchID,
    std::string_view executeToolCallID, std::string_view workflowRunID, Time occurredAt);

// Ends an executing batch "completed" or "failed" (revision + 1; the task keeps the batch). An
// invalidated batch, or the same final status again, is Idempotent; the other final status or any
// guard is the conflict. "settle native generation workflow: invalid input";
// ErrAgentPlatformNativeGenerationNotFound for an unknown batch.
Result<AgentPlatformNativeGenerationMutation> SettleAgentPlatformNativeGenerationWorkflow(
    const Database& db, const Context& ctx, SettleAgentPlatformNativeGenerationWorkflowInput input);

// Clears the task's barrier once its batch is settled (task revision + 1). A task without an open
// batch is Idempotent; another open batch, a cancel request or a finished task is the conflict.
// "release native generation barrier: invalid input"; ErrAgentPlatformNativeGenerationNotFound.
Result<AgentPlatformNativeGenerationMutation> ReleaseAgentPlatformNativeGenerationBarrier(
    const Database& db, const Context& ctx, std::string_view batchID,
    std::string_view workflowRunID, std::string_view executeToolCallID, Time occurredAt);

}  // namespace zelnor::database
