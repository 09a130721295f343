// Workflow-result continuations: a run of an agent task handed a generation to a workflow (after a
// generation approval) and the workflow's result is back; the task goes on with a child run whose
// internal input is that result. One call inserts the caller's continuation run and its start
// command, makes the run the task's current run and appends one "task.updated" event, in one
// WriteAgentPlatformTimeline; the command's idempotency key recognises a replay.
//
//   Result<CreateAgentPlatformWorkflowResultContinuationResult> r =
//       CreateAgentPlatformWorkflowResultContinuation(db, ctx, in, buildTaskPayload);
//   if (r && (r->HasPostApprovalFinal || r->DepthExhausted)) { /* nothing was written */ }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/database/timeline/tasks/timeline.h"

namespace zelnor::database {

// The command type and run reason of a continuation.
inline constexpr std::string_view kAgentPlatformWorkflowResultCommandType =
    "start_workflow_result_continuation";
inline constexpr std::string_view kAgentPlatformWorkflowResultRunReason = "workflow_result";

struct CreateAgentPlatformWorkflowResultContinuationInput {
  std::string TaskID;
  std::string SourceRunID;  // the run whose workflow produced the result
  std::string ResultHash;   // the caller's digest of the result; part of the idempotency key
  // A succeeded "final" assistant text above this activity_seq makes the continuation needless;
  // 0 or more.
  int64_t FinalAssistantAfterActivitySeq = 0;
  // How many "workflow_result" runs the task may have in all, the first included; 1 or more.
  int64_t MaxWorkflowResultRuns = 0;
  AgentPlatformRunPO ContinuationRun;
  AgentPlatformTaskCommandPO ContinuationCommand;
  Time OccurredAt;  // zero: now
};

struct CreateAgentPlatformWorkflowResultContinuationResult {
  AgentPlatformTaskPO Task;
  std::optional<AgentPlatformRunPO> Run;  // the continuation (the stored one on a replay)
  std::optional<AgentPlatformTaskCommandPO> Command;
  std::vector<AgentPlatformActivityEventPO> Events;  // the one "task.updated" of a new continuation
  bool Idempotent = false;                           // an earlier call made it; nothing written
  bool HasPostApprovalFinal = false;  // a final answer exists; nothing written, only Task set
  bool DepthExhausted = false;        // the limit is reached; nothing written, only Task set
};

// Input errors ("create workflow result continuation: complete identity and payload builder are
// required", "create workflow result continuation: invalid persisted payload") come before any
// statement. Then task, source run and the command of the idempotency key are locked in that order.
// A stored command is a replay: Idempotent when the stored run and command match the input (JSON
// compared by meaning), else ErrAgentPlatformWorkflowResultContinuationConflict; the task's state
// is not consulted. A new continuation needs the task "running" on the source run with no cancel
// intent, question, approval or approval batch, the source run "completed" with a runtime
// conversation, and the source run either the opener of a generation approval batch with an
// activity or a continuation itself (else the conflict); the caller's rows must fit the task and
// source run ("child Run ownership is invalid", "command ownership is invalid"). Every error of the
// transaction is wrapped as "create workflow result continuation: %w".
Result<CreateAgentPlatformWorkflowResultContinuationResult>
CreateAgentPlatformWorkflowResultContinuation(
    const Database& db, const Context& ctx,
    CreateAgentPlatformWorkflowResultContinuationInput input,
    const AgentPlatformTaskBuilder& buildTaskPayload);

}  // namespace zelnor::database
