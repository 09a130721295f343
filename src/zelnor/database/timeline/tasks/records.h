// The row records of the task timeline of a chat thread: tasks, activities and their events, task
// commands, questions and tool-call state.
//
// The task timeline. Every change of a task's timeline is one transaction that first locks the task
// row (LockAgentPlatformTask, FOR UPDATE, refused outside a transaction), then its run, then the
// rows the operation names, the conversation last. Activity and event numbers come only from the
// locked row: NumberAgentPlatformActivity and the NextAgentPlatform…Event functions advance the
// counters in memory and call each event builder after its number is taken; a builder's error is
// returned unchanged and the counters go back. WriteAgentPlatformTimelineEvents writes the counters
// and inserts the change's events in one statement, so numbers run 1..N without gaps in commit
// order and a failed transaction uses none. Event ids are "evt_" + UUID v4. A consumer of an
// upstream event calls the replay probe (FindAgentPlatformActivityEventBySource) first; the unique
// key (task, engine, event id) settles races. The outbox reader and mark-published are single
// lock-free statements on the session clock (a partial index on unpublished rows is proposed to the
// host's migration: (created_at, task_event_seq) WHERE published_at IS NULL). Stored JSON that must
// be recognised again is compared with AgentPlatformJSONSemanticallyEqual (sorted keys, literal
// numbers: 1 and 1.0 differ); AgentPlatformJSONStoredEqual compares a document with one read back
// from jsonb, whose numbers come back in numeric's form (1e2 as 100, the scale kept), and decides
// whether a repeated generation start changed. timeline_bench measures the appender against the
// same statements over raw libpq.
//
// Lock order: no account-deletion fence keys and no advisory locks in this family. A timeline
// change locks the task row first (LockAgentPlatformTask), then its run, then the rows the
// operation names (activities by activity_seq, then their messages; commands; questions), the
// conversation last; a command claim locks the command after its task
// (LockAgentPlatformTaskCommandClaim). The outbox reader and mark-published lock nothing.
//
// sweep lockorder: group timeline/taskfinalize, whose LockOrderSweep runs the timeline writers
// that lock task, run, commands and activities through this family (sweeps_test.cpp there).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/time.h"
#include "zelnor/database/tables.h"
#include "zelnor/orm/column.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// The user-visible task of a chat thread: one at a time per thread is active ("running" or
// "waiting_user"); "completed", "failed" and "canceled" are final and never change again. Every
// change of its timeline locks this row first; the row's counters number the task's activities and
// events.
struct AgentPlatformTaskPO {
  // "inherit" (the thread's approval mode decides) or "auto"; never part of a JSON form.
  std::string GenerationApprovalPolicy;
  std::string TaskID;  // chosen by the creator
  std::string ProjectID;
  std::string ThreadID;
  std::string ConversationID;
  int64_t UserID = 0;
  int16_t ExperienceVersion = 0;      // 2 for tasks of the current timeline
  int16_t ActivitySchemaVersion = 0;  // 1 for the current activity layout
  std::string ProjectionMode;         // the creator's label, never interpreted
  std::string Status;    // "running", "waiting_user", "completed", "failed", "canceled"
  int64_t Revision = 0;  // +1 at every change of the task's own state
  std::string RootRunID;
  std::string RootMessageID;
  std::string CurrentRunID;
  std::string ActiveQuestionID;
  std::string ActiveApprovalID;
  std::string ActiveApprovalBatchID;
  // The native generation batch holding the task; the host's schema provides this column (and its
  // index), the migration leaves it out.
  std::string ActiveNativeHITLBatchID;
  std::string FinalMessageID;
  int64_t NextActivitySeq = 0;  // the highest activity number given out
  int64_t NextEventSeq = 0;     // the highest event number given out
  int64_t LastEventSeq = 0;     // always equal to NextEventSeq
  std::string CancelRequestID;
  std::optional<Time> CancelRequestedAt;
  std::string ErrorCode;
  std::string SafeErrorMessage;
  Time StartedAt;
  std::optional<Time> FinishedAt;
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return TableOf<AgentPlatformTaskPO>::kTable; }
  static const orm::Schema& OrmSchema();
};

// One item of a task's timeline (reasoning, assistant text, a question, an approval, a
// generation, a pause). (task_id, activity_seq) and (task_id, source_type, source_id) are unique.
struct AgentPlatformActivityPO {
  std::string ActivityID;
  std::string TaskID;
  std::string RunID;
  std::string Kind;
  std::string Status;       // "running", or final: "succeeded", "failed", "canceled"
  int64_t ActivitySeq = 0;  // position in the task's timeline, from 1
  int64_t Revision = 0;     // 1 when created, +1 at every change
  std::string SourceType;
  std::string SourceID;
  std::string UpstreamSourceID;
  std::string Presentation;  // "status_only" for status segments of reasoning
  std::string SegmentID;     // "segment-<n>"
  std::string MessageID;
  std::string TextBurstID;
  std::string PlatformMessageID;
  std::string ContentText;
  std::optional<Time> ContentSealedAt;  // set once no more text may be appended
  int64_t LastSourceChunkSeq = 0;
  std::string TextPurpose;  // "undetermined", "progress" or "final"
  orm::Json DisplayPayloadJSON;
  std::string SafeErrorCode;
  std::string SafeErrorMessage;
  Time StartedAt;
  std::optional<Time> EndedAt;
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return TableOf<AgentPlatformActivityPO>::kTable; }
  static const orm::Schema& OrmSchema();
};

// One event of a task's outbox, numbered within its task from 1 without gaps, written in the
// transaction of the change it reports. (task_id, task_event_seq) and (task_id, source_engine,
// source_event_id) are unique.
struct AgentPlatformActivityEventPO {
  std::string EventID;  // "evt_" + a random UUID (version 4)
  std::string TaskID;
  std::string RunID;
  std::string ActivityID;  // empty for a task event
  int64_t TaskEventSeq = 0;
  std::string EventType;  // "activity.snapshot", "activity.delta" or "task.updated"
  std::optional<int64_t> ActivityRevision;  // null for "task.updated"
  std::string PayloadProtocol;              // "tob.activity.v1" or "tob.task.v1"
  orm::Json SafePayloadJSON;                // the builder's bytes, never read here
  std::string SourceEngine;  // "agent_platform", "gateway", "gateway_queue" or a caller's engine
  std::string SourceEventID;
  std::optional<Time> PublishedAt;  // null until the publisher delivered the event
  int64_t PublishAttempts = 0;
  std::optional<Time> NextPublishAt;  // null: due at once
  Time CreatedAt;                     // the time of the change the event reports

  static constexpr std::string_view TableName() {
    return TableOf<AgentPlatformActivityEventPO>::kTable;
  }
  static const orm::Schema& OrmSchema();
};

// A durable command of a task, claimed and run by a worker of the host: "pending", "processing"
// (claimed, attempts + 1), then "succeeded" or "failed".
struct AgentPlatformTaskCommandPO {
  std::string CommandID;
  std::string TaskID;
  std::string CommandType;
  std::string IdempotencyKey;  // one command per key
  orm::Json PayloadJSON;       // typed by command_type
  std::string Status;
  int64_t Attempts = 0;               // claims so far
  std::optional<Time> NextAttemptAt;  // null: due
  std::string LastErrorCode;
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() {
    return TableOf<AgentPlatformTaskCommandPO>::kTable;
  }
  static const orm::Schema& OrmSchema();
};

// The proof that the caller's worker holds a command, handed to an operation that settles the
// command with its own change: that operation locks the command row (by command id and task, after
// the task and its run), requires status "processing" with attempts == Attempt, and in the same
// transaction sets status = FinalStatus, last_error_code = ErrorCode and next_attempt_at = NULL.
struct AgentPlatformTaskCommandClaim {
  std::string CommandID;
  int64_t Attempt = 0;      // the command's attempts at the claim
  std::string FinalStatus;  // "succeeded" or "failed"
  std::string ErrorCode;    // stored as last_error_code
};

// A question that a run asked the user through a tool call: "awaiting_user" while open, then
// "answered" or "canceled" (both final). One question per (asked_run_id, tool_call_id), at most one
// open question per task and one question per non-empty client answer id: the three unique indexes
// below, which the schema set-up runs after migrating the record.
struct AgentPlatformQuestionPO {
  std::string QuestionID;  // chosen by the caller
  std::string TaskID;
  std::string ActivityID;  // the timeline activity showing the question; unique
  std::string AskedRunID;
  std::string ToolCallID;
  std::string QuestionMessageID;    // optional, stored trimmed
  orm::Json QuestionPayloadJSON;    // opaque here
  std::string QuestionPayloadHash;  // the caller's digest, compared as an opaque text
  std::string Status;
  int64_t Revision = 1;         // +1 at every change
  orm::Json AnswerPayloadJSON;  // NULL until answered
  std::string AnswerPayloadHash;
  std::string ClientAnswerID;  // the client's idempotency id of the answer
  std::string AnswerRunID;     // the continuation run the answer created
  std::optional<int64_t> AnsweredBy;
  std::optional<Time> AnsweredAt;
  std::optional<Time> CanceledAt;
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return TableOf<AgentPlatformQuestionPO>::kTable; }
  static const orm::Schema& OrmSchema();
};

// The unique indexes of agent_platform_questions, each safe to run again.
inline constexpr std::string_view kAgentPlatformQuestionAskedToolIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_agent_platform_questions_asked_tool ON "
    "agent_platform_questions(asked_run_id, tool_call_id)";
inline constexpr std::string_view kAgentPlatformQuestionOneActiveTaskIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_agent_platform_questions_one_active_task ON "
    "agent_platform_questions(task_id) WHERE status = 'awaiting_user'";
inline constexpr std::string_view kAgentPlatformQuestionClientAnswerIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_agent_platform_questions_client_answer ON "
    "agent_platform_questions(client_answer_id) WHERE client_answer_id IS NOT NULL AND "
    "client_answer_id <> ''";
// The three above, in the order the schema set-up runs them.
inline constexpr std::string_view kAgentPlatformQuestionIndexStatements[] = {
    kAgentPlatformQuestionAskedToolIndex, kAgentPlatformQuestionOneActiveTaskIndex,
    kAgentPlatformQuestionClientAnswerIndex};

// The state of one tool call of a run, kept while the runtime streams the call's frames: the
// first tool name a frame carried, the status of the last applied frame and, for the "view" tool
// only, the argument fragments joined (at most 2,048 bytes). Primary key (run_id, tool_call_id).
struct AgentPlatformToolCallStatePO {
  std::string RunID;
  std::string ToolCallID;
  std::string TaskID;
  std::string ToolName;
  std::string ArgsAccumulator;
  std::string Status;  // "running", "arguments_complete" or "completed"
  std::string LastSourceEventID;
  Time CreatedAt;  // the first applied frame's time
  Time UpdatedAt;  // the last applied frame's time

  static constexpr std::string_view TableName() {
    return TableOf<AgentPlatformToolCallStatePO>::kTable;
  }
  static const orm::Schema& OrmSchema();
};

// The receipt of one applied tool-call frame. Primary key (run_id, source_event_id): a frame is
// applied once.
struct AgentPlatformToolCallFramePO {
  std::string RunID;
  std::string SourceEventID;
  std::string TaskID;
  std::string ToolCallID;
  std::string EventType;  // upper case: "TOOL_CALL_START", "TOOL_CALL_ARGS", ...
  Time CreatedAt;

  static constexpr std::string_view TableName() {
    return TableOf<AgentPlatformToolCallFramePO>::kTable;
  }
  static const orm::Schema& OrmSchema();
};

}  // namespace zelnor::database
