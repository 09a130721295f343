// Cancelling a question: a user's cancel request while the agent waits on a question or while the
// continuation carrying an answer runs, the cancel of a waiting question that ends its task, and
// the removal of an open question from a task whose native cancel is under way. Each runs in one
// transaction that locks the task first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/timeline/questions/questions.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/database/timeline/tasks/timeline.h"

namespace zelnor::database {

// The command type of the command that stops a running question continuation.
inline constexpr std::string_view kAgentPlatformCancelContinuationCommandType =
    "cancel_continuation";

// Input refusals (nothing is read or written).
inline constexpr std::string_view kRequestQuestionCancelIDRequired =
    "request agent platform question cancel: cancel request id is required";
inline constexpr std::string_view kCancelWaitingQuestionIdentityRequired =
    "cancel waiting agent platform question: task, run and cancel request id are required";
inline constexpr std::string_view kCancelWaitingQuestionOneClaim =
    "cancel waiting agent platform question: at most one command claim is allowed";
inline constexpr std::string_view kCancelWaitingQuestionInvalidClaim =
    "cancel waiting agent platform question: invalid command claim";
inline constexpr std::string_view kNativeCancelQuestionInvalidInput =
    "cancel question for native task cancel: invalid input";

// "cmd_question_cancel_" + the name-based UUID (version 5) of the cancel request id in the OID
// namespace.
std::string AgentPlatformQuestionCancelCommandID(std::string_view cancelRequestID);

struct RequestAgentPlatformQuestionCancelResult {
  AgentPlatformTaskPO Task;
  AgentPlatformRunPO Run;                                   // the task's current run
  std::optional<AgentPlatformQuestionPO> Question;          // the task's open question
  std::optional<AgentPlatformTaskCommandPO> StartCommand;   // of the current continuation
  std::optional<AgentPlatformTaskCommandPO> CancelCommand;  // "cancel_continuation"
};

// Records the user's cancel request on the thread's active task ("running" or "waiting_user", the
// first by task id, locked FOR UPDATE; none is the ORM's not-found error). On a running task the
// current run must be a question continuation; the request is stored once (cancel_requested_at =
// now, the id, revision + 1, no event) and a second request must carry the same id. When the
// current run is a continuation, its start command is looked up under the types of its context
// and a "cancel_continuation" command (id AgentPlatformQuestionCancelCommandID, key
// "question_cancel:" + the id) is stored once; a stored command of another task, type or payload
// is ErrAgentPlatformQuestionStateConflict, as is a requestedRunID that is neither the current run
// nor the asking run of the current continuation. cancelRequestID is trimmed first and used
// trimmed everywhere; a blank one is refused before any statement, and a blank project or thread
// id is the ORM's not-found error, also before any statement.
Result<RequestAgentPlatformQuestionCancelResult> RequestAgentPlatformQuestionCancel(
    const Database& db, const Context& ctx, std::string_view projectID, std::string_view threadID,
    int64_t userID, std::string_view requestedRunID, std::string_view cancelRequestID, Time now);

struct CancelWaitingAgentPlatformQuestionResult {
  AgentPlatformTaskPO Task;
  AgentPlatformQuestionPO Question;
  AgentPlatformActivityPO Activity;
  std::vector<AgentPlatformActivityEventPO> Events;
};

// Cancels the open question of a task waiting on its settled run and ends the task as
// "canceled", with two events (engine "gateway", sources "question_cancel:<id>:activity" and
// ":task"). With a command claim (at most one), the claimed command is settled in the same
// transaction. Locks task, run, the claimed command, question and activity FOR UPDATE, in that
// order; any other state is ErrAgentPlatformQuestionStateConflict. Blank ids and invalid claims
// are refused before any statement.
Result<CancelWaitingAgentPlatformQuestionResult> CancelWaitingAgentPlatformQuestion(
    const Database& db, const Context& ctx, std::string_view taskID, std::string_view runID,
    std::string_view cancelRequestID, Time now,
    const AgentPlatformActivitySnapshotBuilder& buildActivityPayload,
    const AgentPlatformTaskBuilder& buildTaskPayload,
    const AgentPlatformQuestionDisplayBuilder& buildQuestionDisplay,
    const std::vector<AgentPlatformTaskCommandClaim>& commandClaims);

// Cancels the open question of a task whose native cancel (cancel request id) is under way and
// whose run has ended, and clears it from the task without changing the task's status: one
// "activity.snapshot" event (source "native_question_cancel:<id>:activity"). now is stored in UTC,
// truncated to microseconds.
Result<CancelWaitingAgentPlatformQuestionResult> CancelAgentPlatformQuestionForNativeTaskCancel(
    const Database& db, const Context& ctx, std::string_view taskID, std::string_view runID,
    std::string_view cancelRequestID, Time now,
    const AgentPlatformActivitySnapshotBuilder& buildActivityPayload,
    const AgentPlatformQuestionDisplayBuilder& buildQuestionDisplay);

}  // namespace zelnor::database
