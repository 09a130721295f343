// Reads of the questions that runs ask the user (agent_platform_questions).
//
// Questions and the start of waiting runs. A run waiting in "created" is started by a start command
// that a host worker claims. PrepareAgentPlatformContinuationDispatch and
// PersistAgentPlatformContinuationStart each lock task, run and command FOR UPDATE in that order;
// persist is fenced by the dispatch marker and the attempt, carries the billing snapshot through
// plombilling::PreserveJSON, accepts a native start contract only on "start_initial", clears a
// stream cursor of another runtime conversation, returns cancelAfterStart for a stopped task, and
// otherwise binds last inside its transaction (a refused binding rolls the start back). The
// question table's three unique indexes are statements (kAgentPlatformQuestionIndexStatements) that
// the schema set-up runs after migrating the record. Open, settle, answer and the three cancels
// each run as one transaction locking task, run, then the command, question and reasoning
// activities (activity_seq order); replays are recognised by comparing stored rows (jsonb
// semantically) and write nothing; races past the unlocked checks are settled by the question
// indexes and the command idempotency key (a lost client answer id is
// ErrAgentPlatformQuestionAnswerConflict). Every input refusal, a blank cancel request id included,
// comes before the first statement. Question tests use QuestionFlowTest, whose Dump() of every
// table proves "nothing written".
//
// Lock order: no account-deletion fence keys and no advisory locks. Every writer locks the task,
// then its run, then the start command, the question, and the question's and the reasoning
// activities by activity_seq; the conversation last.
//
// sweep lockorder: group timeline/taskfinalize, whose LockOrderSweep runs a question's opening
// against the finalisation, the cancel follow-ups, a stream write and the termination of one task.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/database/timeline/tasks/timeline.h"

namespace zelnor::database {

// The question with this id (trimmed of surrounding white space); nullopt when there is none, and
// without a statement for a blank id.
Result<std::optional<AgentPlatformQuestionPO>> GetAgentPlatformQuestionByID(
    const Database& db, const Context& ctx, std::string_view questionID);

// Makes the question activity's display_payload_json from the question as it will be stored.
using AgentPlatformQuestionDisplayBuilder =
    std::function<Result<std::string>(const AgentPlatformQuestionPO& question)>;

// Input refusals (nothing is read or written). The open's identity refusal is also the answer to a
// NUL byte or invalid UTF-8 in any of its texts (the payload and the message id included).
inline constexpr std::string_view kOpenQuestionIdentityRequired =
    "open agent platform question: complete normalized identity and payload are required";
inline constexpr std::string_view kOpenQuestionBuildersRequired =
    "open agent platform question: payload builders are required";
inline constexpr std::string_view kSettleQuestionIdentityRequired =
    "settle question asking run: task, run and question are required";
inline constexpr std::string_view kAnswerQuestionIdentityRequired =
    "answer agent platform question: complete answer and continuation identities are required";
inline constexpr std::string_view kAnswerQuestionPayloadsInvalid =
    "answer agent platform question: persisted payloads must be valid JSON";
inline constexpr std::string_view kAnswerQuestionBuildersRequired =
    "answer agent platform question: payload builders are required";

struct OpenAgentPlatformQuestionInput {
  std::string TaskID;
  std::string RunID;          // the asking run
  std::string SourceEventID;  // base of the events' source ids
  std::string QuestionID;
  std::string ActivityID;
  std::string ToolCallID;
  std::string QuestionMessageID;
  std::string QuestionPayloadJSON;
  std::string QuestionPayloadHash;
  Time OccurredAt;  // zero: now
};

struct OpenAgentPlatformQuestionResult {
  AgentPlatformTaskPO Task;
  AgentPlatformRunPO Run;
  std::optional<AgentPlatformQuestionPO> Question;
  std::optional<AgentPlatformActivityPO> Activity;
  std::vector<AgentPlatformActivityEventPO> Events;
  bool Ignored = false;  // nothing was written
};

// Records the question a run asked through a tool call, shows it as a "waiting_user" activity and
// puts the task into "waiting_user" on the asking run, in one transaction locking the task, the
// run, the tool call's question and the task's running reasoning activities (activity_seq order),
// all FOR UPDATE. The reasoning activities are sealed ("succeeded"), each with its
// "activity.snapshot" event (source "<SourceEventID>:reasoning:<activity id>"), before the question
// activity's snapshot (":activity") and the "task.updated" event (":task"), engine
// "agent_platform".
//
// Ignored, writing nothing: the same question of the same tool call again (with the stored
// question and activity); a task of another timeline version, a finished task, or a run that is no
// longer the task's current run. The same tool call with another question id, activity id or
// payload hash is ErrAgentPlatformQuestionSourceConflict; a task already waiting (or holding an
// open question) ErrAgentPlatformQuestionAlreadyPending; an asking run that is not "created" or
// "running" ErrAgentPlatformQuestionStateConflict. A missing task or run is the ORM's not-found
// error.
Result<OpenAgentPlatformQuestionResult> OpenAgentPlatformQuestion(
    const Database& db, const Context& ctx, OpenAgentPlatformQuestionInput input,
    const AgentPlatformActivitySnapshotBuilder& buildActivityPayload,
    const AgentPlatformTaskBuilder& buildTaskPayload,
    const AgentPlatformQuestionDisplayBuilder& buildQuestionDisplay);

struct SettleAgentPlatformQuestionAskingRunInput {
  std::string TaskID;
  std::string RunID;
  std::string QuestionID;
  std::string PlatformSSEID;  // the run's last stream event id
  std::string RunTerminalPayloadJSON;
  Time OccurredAt;  // zero: now
};

// Marks the run that asked the task's open question "completed" with its terminal cursor and
// payload (finished_at = OccurredAt). A run already completed is returned unchanged when the
// cursor and payload given are empty or the same (semantically, for the payload); otherwise, and
// for any state but the task waiting on this question of this run,
// ErrAgentPlatformQuestionStateConflict. Writes no event; the task and question stay as they are.
Result<AgentPlatformRunPO> SettleAgentPlatformQuestionAskingRun(
    const Database& db, const Context& ctx, SettleAgentPlatformQuestionAskingRunInput input);

struct AnswerAgentPlatformQuestionInput {
  std::string TaskID;
  std::string QuestionID;
  std::string AskedRunID;
  std::string ClientAnswerID;
  std::string AnswerPayloadJSON;
  std::string AnswerPayloadHash;
  int64_t AnsweredBy = 0;
  AgentPlatformRunPO ContinuationRun;              // built by the caller, inserted as given
  AgentPlatformTaskCommandPO ContinuationCommand;  // built by the caller, inserted as given
  std::optional<AgentPlatformMessagePO> UserMessage;
  Time OccurredAt;  // zero: now
};

struct AnswerAgentPlatformQuestionResult {
  AgentPlatformTaskPO Task;
  AgentPlatformQuestionPO Question;
  AgentPlatformRunPO Run;  // the continuation run
  AgentPlatformTaskCommandPO Command;
  std::vector<AgentPlatformActivityEventPO> Events;
  bool Idempotent = false;  // a replay of the stored answer: nothing written
};

// Records the task owner's answer to the open question of a settled asking run and hands the task
// to the continuation run, in one transaction locking the task, the asking run, the question and
// its activity (FOR UPDATE): the question becomes "answered", its activity "succeeded", the
// continuation run and its start command (both checked by checkAgentPlatformQuestionContinuation)
// and the optional user message are inserted, the task runs again on the continuation run, and
// two events (engine "gateway", sources "question_answer:<ClientAnswerID>:activity" and ":task")
// are written.
//
// An answered question with the same answer, continuation run and command is a replay:
// Idempotent, nothing written, also after the continuation run has started (the run's context is
// compared with the context the answer stored in its command, not with the run's column, which
// the start replaces). Any difference, or a client answer id already used by another
// question, is ErrAgentPlatformQuestionAnswerConflict; every other state mismatch (an unsettled
// run, a cancel request, another user) ErrAgentPlatformQuestionStateConflict.
Result<AnswerAgentPlatformQuestionResult> AnswerAgentPlatformQuestion(
    const Database& db, const Context& ctx, AnswerAgentPlatformQuestionInput input,
    const AgentPlatformActivitySnapshotBuilder& buildActivityPayload,
    const AgentPlatformTaskBuilder& buildTaskPayload,
    const AgentPlatformQuestionDisplayBuilder& buildQuestionDisplay);

}  // namespace zelnor::database
