// The follow-up of a task cancellation: re-arming a cancel command that failed once the provider
// run is terminal, and recording the terminal the runtime reports for the run of a task being (or
// already) canceled. Refusals wrap ErrAgentPlatformFinalizeConflict ("agent platform task
// finalization conflicts with stored outcome: <reason>").
//
// Lock order: task, then run, then command, as finalisation and delivery take them. Re-arming
// reads the command unlocked only to learn its task, then locks the task, the task's current run
// and the command, and makes its checks on the locked rows; so a re-arm and a finalisation of the
// same task run one after the other. Recording a terminal locks the task, then the run.
//
//   Result<AgentPlatformCancelReopen> r = ReopenFailedAgentPlatformTaskCancelCommand(db, ctx, id, 1);
//   if (r && r->Reopened) ...  // the command is "processing" again with attempts 2
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/timeline/tasks/records.h"

namespace zelnor::database {

// The outcome of a re-arm: the command as stored after the call, and whether it was re-armed.
struct AgentPlatformCancelReopen {
  std::optional<AgentPlatformTaskCommandPO> Command;
  bool Reopened = false;
};

// Re-arms the failed cancel command commandID whose attempts the caller saw as expectedAttempts:
// back to "processing" with one attempt more and no next attempt time, when its task carries the
// cancel intent and the task's current run is terminal. A task that already ended needs nothing
// (the command unchanged, Reopened false). The ORM's not-found error for a missing command, task
// or run; refusals: "cancel command claimant changed", "durable cancel intent is missing", "task
// has no current run", "provider run is not terminal".
Result<AgentPlatformCancelReopen> ReopenFailedAgentPlatformTaskCancelCommand(
    const Database& db, const Context& ctx, std::string_view commandID, int64_t expectedAttempts);

struct RecordAgentPlatformRunTerminalAfterTaskCancelInput {
  std::string TaskID;
  std::string RunID;  // the task's current run
  std::optional<std::string> ObservedPlatformSessionID;
  std::string PlatformSSEID;
  std::string RunStatus;  // "completed", "failed" or "canceled"
  std::string RunTerminalPayloadJSON;
  std::string RunErrorCode;
  std::string RunErrorMessage;
  Time OccurredAt;  // zero: now
};

struct RecordAgentPlatformRunTerminalAfterTaskCancelResult {
  AgentPlatformTaskPO Task;  // as locked, never written
  AgentPlatformRunPO Run;    // as stored after the call
  bool AlreadyApplied = false;
};

// Records the runtime's terminal for the current run of a task with a cancel intent; writes the
// run row only. The run's cursor moves forward only: an older terminal cursor keeps the stored
// one; a malformed cursor is nativeprotocol::ErrInvalid before any statement. The same terminal
// again is AlreadyApplied (payloads compared by JSON value, not by bytes; cursors by value; empty
// input fields are not compared); another one is refused ("stored run terminal differs from
// provider observation"). A canceled task of the current timeline whose run is not
// terminal gets it repaired, after proving its native owner when no native approval batch is open.
Result<RecordAgentPlatformRunTerminalAfterTaskCancelResult>
RecordAgentPlatformRunTerminalAfterTaskCancel(
    const Database& db, const Context& ctx,
    const RecordAgentPlatformRunTerminalAfterTaskCancelInput& input);

}  // namespace zelnor::database
