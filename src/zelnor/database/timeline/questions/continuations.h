// The runs that carry a user's answer back to the agent runtime, and the start of every run that
// waits on a durable start command.
//
// A continuation run runs in the execution context of the run that asked; the type of its start
// command is derived from that context. The executor of start commands (outside this library)
// claims a command, which leaves it "processing" with its attempt count, and then calls, for one
// dispatch marker of its choosing:
//
//   Result<bool> ready = PrepareAgentPlatformContinuationDispatch(db, ctx, taskID, runID,
//                                                                 commandID, attempt, marker, now);
//   ... start the run on the runtime when *ready ...
//   Result<bool> cancelAfterStart = PersistAgentPlatformContinuationStart(
//       db, ctx, taskID, runID, commandID, attempt, marker, conversationID, sessionID, streamKey,
//       acceptedContext, now);
//
// Both lock the task, then the run, then the command (FOR UPDATE) in one transaction. While the
// command is "processing" its last_error_code holds the marker of the prepared dispatch; the start
// is persisted only under that marker and attempt.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/value.h"
#include "zelnor/base/time.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/timeline/tasks/records.h"

namespace zelnor::database {

// Start command types (command_type of agent_platform_task_commands).
inline constexpr std::string_view kAgentPlatformStartInitialCommandType = "start_initial";
inline constexpr std::string_view kAgentPlatformStartContinuationCommandType = "start_continuation";
// A managed ad-agent continuation: this prefix and the SHA-256 of its runtime scope.
inline constexpr std::string_view kAgentPlatformAdQuestionCommandTypePrefix = "ad_question_start_";

// The type of a continuation's start command: the ad question type of the runtime scope for a
// managed ad-agent context (execution_surface "ad_agent", managed_tasks with protocol
// "mcp-task.v1" or "ad-direct-media.v1", scope "zelnor-ad-agent" and a non-empty runtime_scope),
// "start_continuation" for any other context, one that does not decode included.
std::string AgentPlatformQuestionContinuationCommandType(std::string_view rawContext);

// "ad_question_start_" followed by the lower-case hex SHA-256 of the runtime scope's bytes.
std::string AgentPlatformAdQuestionCommandType(std::string_view runtimeScope);

// The types under which a continuation's start command may be stored, in lookup order: the
// derived type, then "start_continuation" when that is another type.
std::vector<std::string> AgentPlatformQuestionContinuationCommandTypes(std::string_view rawContext);

// A run's execution context, member by member (a repeated member: the last one).
using AgentPlatformExecutionContext = std::map<std::string, json::Value>;

// The refusals of normalizeAdQuestionContinuationRebinding.
inline constexpr std::string_view kAdQuestionContinuationIdentityInvalid =
    "answer agent platform question: managed continuation identity is invalid";
inline constexpr std::string_view kAdQuestionContinuationAdsRunInvalid =
    "answer agent platform question: Ads continuation run identity is invalid";
inline constexpr std::string_view kAdQuestionContinuationObservationsCrossed =
    "answer agent platform question: previous Ad observations must not cross a Question "
    "continuation";
inline constexpr std::string_view kAdQuestionContinuationWaitingInvalid =
    "answer agent platform question: managed continuation waiting state is invalid";
inline constexpr std::string_view kAdQuestionContinuationAvatarRunInvalid =
    "answer agent platform question: Avatar Speak continuation run identity is invalid";

// The refusals of checkAgentPlatformQuestionContinuation.
inline constexpr std::string_view kQuestionContinuationRunOwnershipInvalid =
    "answer agent platform question: continuation run ownership is invalid";
inline constexpr std::string_view kQuestionContinuationCommandOwnershipInvalid =
    "answer agent platform question: continuation command ownership is invalid";
inline constexpr std::string_view kQuestionContinuationContextInvalid =
    "answer agent platform question: continuation context is invalid";
inline constexpr std::string_view kQuestionContinuationContextOwnershipInvalid =
    "answer agent platform question: continuation context ownership is invalid";
inline constexpr std::string_view kQuestionContinuationParentContextInvalid =
    "answer agent platform question: parent continuation context is invalid";
inline constexpr std::string_view kQuestionContinuationChildContextInvalid =
    "answer agent platform question: child continuation context is invalid";
inline constexpr std::string_view kQuestionContinuationExecutionContextDiffers =
    "answer agent platform question: continuation execution context differs from parent";
inline constexpr std::string_view kQuestionContinuationCommandPayloadInvalid =
    "answer agent platform question: continuation command payload is invalid";
inline constexpr std::string_view kQuestionContinuationCommandContextInvalid =
    "answer agent platform question: continuation command context is invalid";

// Prepares one dispatch of a start command: ready when the task is "running" on the run, the run
// is "created", the command is "processing" at this attempt and no cancel request blocks it (a
// request blocks every dispatch but one already prepared under this marker). Ready stores the
// marker in the command's last_error_code (updated_at = now). Any other state answers not ready
// and changes nothing; only missing rows (the ORM's not-found error) and database errors fail.
Result<bool> PrepareAgentPlatformContinuationDispatch(const Database& db, const Context& ctx,
                                                      std::string_view taskID,
                                                      std::string_view runID,
                                                      std::string_view commandID, int64_t attempt,
                                                      std::string_view dispatchMarker, Time now);

// Persists the accepted start of the run: the run becomes "running" on the given runtime
// conversation, session and stream key with the accepted context (carrying the stored billing
// snapshot), or stays as it is when it already runs on that conversation and session (a replay).
// The command must still be "processing" under the prepared attempt and marker. A native protocol
// start contract is accepted only on "start_initial" commands; a stored stream cursor of another
// runtime conversation is cleared. Answers cancelAfterStart, true when the task was cancelled or
// had finished meanwhile (the run is still marked running); otherwise binds the task to the native
// protocol (nothing without a contract), last, inside the same transaction. Wrong states fail
// with ErrAgentPlatformQuestionStateConflict and roll everything back.
Result<bool> PersistAgentPlatformContinuationStart(
    const Database& db, const Context& ctx, std::string_view taskID, std::string_view runID,
    std::string_view commandID, int64_t attempt, std::string_view dispatchMarker,
    std::string_view platformConversationID, std::string_view platformSessionID,
    std::string_view platformStreamKey, std::string_view acceptedContinuationContextJSON, Time now);

}  // namespace zelnor::database
