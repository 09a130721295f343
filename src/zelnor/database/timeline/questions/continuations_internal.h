// The question continuations' internal helpers.
#pragma once

#include "zelnor/database/timeline/questions/continuations.h"

namespace zelnor::database {

// The execution context of a continuation: the decoded context without the question keys
// (question_id, asked_run_id, continuation_run_id, client_answer_id). A decoding error comes back
// as it is; a value that is not an object fails with "continuation context must be an object".
Result<AgentPlatformExecutionContext> agentPlatformQuestionContinuationExecutionContext(
    std::string_view raw);

// The context as compact JSON, the members of every object sorted by key.
std::string agentPlatformExecutionContextJSON(const AgentPlatformExecutionContext& context);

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

}  // namespace zelnor::database
