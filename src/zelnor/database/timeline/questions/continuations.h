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

// The execution context of a continuation: the decoded context without the question keys
// (question_id, asked_run_id, continuation_run_id, client_answer_id). A decoding error comes back
// as it is; a value that is not an object fails with "continuation context must be an object".
Result<AgentPlatformExecutionContext> agentPlatformQuestionContinuationExecutionContext(
    std::string_view raw);

// The context as compact JSON, the members of every object sorted by key.
std::string agentPlatformExecutionContextJSON(const AgentPlatformExecutionContext& context);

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

// Lets a managed ad-agent continuation (child) point at its own run while its parent (the asking
// run's context) points at the asking run: when the parent is a managed ad-agent context, checks
// both bindings, drops the observations (sessions, task_statuses) and the waiting flag from both
// (the child must not carry any) and gives the child the parent's run ids of its ad tools and
// avatar speech. Afterwards the two compare equal when nothing else differs. Edits both in place
// (also on failure, when the caller drops them); a parent that is not managed is left alone.
Status normalizeAdQuestionContinuationRebinding(AgentPlatformExecutionContext& parent,
                                                AgentPlatformExecutionContext& child,
                                                std::string_view askedRunID,
                                                std::string_view nextRunID);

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

// Checks the continuation run and start command that an answer to questionID of the asking run
// inserts (both as the caller built them, ids trimmed) against the task and the asking run, in
// this order:
//  - the run: a non-empty last_platform_sse_id must be the asking run's (else
//    ErrAgentPlatformQuestionStateConflict); it belongs to the task, is the asking run's child for
//    this question with the task's project, thread and conversation, "created", reason
//    "question_answer", visibility "internal", scope "main", the asking run's skill and preset, and
//    a well-formed context;
//  - the command: the task's, of the type derived from the run's context, keyed
//    "question_answer:" + clientAnswerID, "pending";
//  - the run's context names the task, its project, thread and conversation, the question, both
//    runs, the client answer id, and the asking run's preset, skill and (non-blank) runtime
//    conversation;
//  - the execution contexts of both runs are the same once the ad-agent rebinding is applied;
//  - the command's payload names the task, question, both runs and the client answer id and
//    carries the run's context.
// Each rule fails with its own text above (the rebinding with its own); nothing is read or written.
Status checkAgentPlatformQuestionContinuation(const AgentPlatformTaskPO& task,
                                              std::string_view questionID,
                                              const AgentPlatformRunPO& askingRun,
                                              const AgentPlatformRunPO& continuationRun,
                                              const AgentPlatformTaskCommandPO& command,
                                              std::string_view clientAnswerID);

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
