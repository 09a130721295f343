// The row records of the conversation of a chat thread with the external agent runtime, its runs,
// messages and their feedback, workflow agent node outputs and follow-up requests, the per-thread
// queue of user runs, and the runs of the legacy agent.
//
// Agent conversations, runs, messages and outputs. Look-ups answer Result<std::optional<T>>,
// compare-and-sets Result<bool> (exactly one row changed). Caller maps are orm::ColumnMap written
// through the session's checked Updates; an operation that opens a transaction before writing a map
// runs the same check first (checkAgentPlatformUpdateColumns), so an unknown key or a primary key
// fails before BEGIN. A run update that names continuation_context_json reads that column FOR
// UPDATE and merges with plombilling::PreserveJSON. Stored jsonb is never compared by bytes
// (PostgreSQL renders it anew): replays are recognised with json::JsonEqual. LIKE patterns built
// from ids go through templateSearchLikeEscaper with ESCAPE '\'. A logical message is stored once:
// on PostgreSQL its look-ups and insert run under a per-thread pg_advisory_xact_lock. Pages use
// row-value cursors on (created_at, message_id). Output slots (node_outputs.h) keep one current
// version per slot (partial unique index); writers take the slot lock (hashtextextended advisory
// lock on PostgreSQL, a FOR UPDATE read elsewhere), collection-family locks first, each set in
// ascending key order, and count stored items again under the family lock so a concurrent replay
// never retires a collection. Gallery forks (gallery_forks.h) are one conditional UPDATE per step
// (ErrAgentPlatformGalleryConflict otherwise). Names in the family's anonymous namespaces carry a
// per-file prefix (one unity target). Caller text of the message, feedback and conversation
// writers holding a NUL byte or invalid UTF-8 is ErrAgentPlatformInvalidText before any statement
// (AgentPlatformTextsStorable, messages.h).
//
// Lock order: (1) the account-deletion fence keys of the owner and project, shared, first (the run
// creation and the gallery fork's reservation, accountdeletion/guard.h), (2) then, for a gallery
// fork, the thread's "thread-write" key (conversations/threads), (3) then the rows written. Without
// a fence: a message creation takes the thread's "agent_platform_message_create" advisory key and
// then its message rows; an output version write takes the collection family keys of its items and
// then the advisory keys of its slots, each set in ascending key order, on PostgreSQL (the slots'
// version rows FOR UPDATE in id order on SQLite), and then the version rows; the continuation
// update and the workflow result acceptance lock the one run row (FOR UPDATE). Every writer takes
// its keys before any row, and several keys of one kind in ascending order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/time.h"
#include "zelnor/database/column_types.h"
#include "zelnor/database/tables.h"
#include "zelnor/orm/column.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// The conversation of a chat thread with the external agent runtime (one per thread).
struct AgentPlatformConversationPO {
  std::string ID;
  std::string ProjectID;
  std::string ThreadID;
  int64_t UserID = 0;
  std::string PlatformConversationID;  // empty (or NULL) until the conversation is prepared
  std::string Title;
  std::string Status;
  std::string LastRunID;
  std::string LastPlatformSessionID;
  std::string LastPlatformSSEID;
  orm::Json MetadataJSON;  // a JSON object; "platform_preset_id" names the runtime preset
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() {
    return TableOf<AgentPlatformConversationPO>::kTable;
  }
  static const orm::Schema& OrmSchema();
};

// One exchange of an agent conversation with the external agent runtime: a user turn or a
// continuation the system starts by itself. (thread_id, client_run_id) is unique.
struct AgentPlatformRunPO {
  std::string RunID;
  std::string ConversationID;
  std::string ProjectID;
  std::string ThreadID;
  std::string TaskID;
  std::string ParentRunID;  // empty for a first run
  std::string RunReason;    // "initial", "question_answer", "workflow_result", ...
  std::string SourceQuestionID;
  std::string InputVisibility;
  std::string RunScope;
  int32_t Turn = 0;
  // The caller's idempotency id. Workflow agent nodes use "workflow-agent:<workflow run
  // id>:<node run id>", or the legacy "wf:<workflow run id>:<node id>:a...".
  std::string ClientRunID;
  std::string RequestPayloadHash;  // at most 64 characters
  std::string RequestID;
  std::string SkillID;
  std::string PlatformPresetID;
  std::string PlatformConversationID;
  std::string PlatformSessionID;  // bound once, when the run starts
  std::string PlatformStreamKey;
  std::string PlatformStatus;
  // "created", "running", "awaiting_tool_results", "canceling", "completed", "failed", "canceled".
  std::string Status;
  std::string LastPlatformSSEID;
  orm::Json ResolvedModelPresetJSON;
  orm::Json MediaModelSelectionJSON;
  std::string MediaModelSelectionFingerprint;  // at most 64 characters
  bool RuntimeGenerationApproval = false;
  orm::Json UsageAuditJSON;
  orm::Json TerminalPayloadJSON;
  orm::Json ContinuationContextJSON;  // a JSON object; its members belong to their writers
  int64_t LLMChargedCreditCents = 0;  // hundredths of a credit
  std::string LLMBillingState;
  orm::Json LLMBillingJSON;
  std::optional<std::string> WorkflowResultDeliveryMode;  // NULL: the run takes no workflow result
  orm::Json WorkflowResultSubmissionJSON;
  std::optional<Time> WorkflowResultSubmittedAt;
  std::string ErrorCode;  // "deferred_pause_conflict" holds the run against terminal updates
  std::string ErrorMessage;
  std::optional<Time> StartedAt;
  std::optional<Time> FinishedAt;
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return TableOf<AgentPlatformRunPO>::kTable; }
  static const orm::Schema& OrmSchema();
};

// A chat message of an agent conversation (key: message id and thread id).
struct AgentPlatformMessagePO {
  std::string MessageID;
  std::string ConversationID;
  std::string RunID;  // empty when no run produced or received the message
  std::string ProjectID;
  std::string ThreadID;
  int64_t ServerSeq = 0;  // position in the run's stream; 0 (or NULL) until given, then fixed
  std::string PlatformSSEID;
  std::string PlatformMessageID;
  std::string Role;  // "user", "assistant" or "tool"
  std::string Name;
  std::string ContentText;
  std::string RawUserQuery;
  orm::Bytes EncryptedContent;  // opaque bytes
  orm::Json AGUIMessageJSON;    // the message object served to clients
  orm::Json ArtifactJSON;
  orm::Json ResourceJSON;
  std::string Visibility;  // "visible" for messages shown in the thread's history
  std::string Status;
  std::string IdempotencyKey;
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return TableOf<AgentPlatformMessagePO>::kTable; }
  static const orm::Schema& OrmSchema();
};

// One delivered output of a workflow agent node: a version of one output slot of the node. At
// most one version per (project, node, slot) is current.
struct WorkflowAgentNodeOutputVersionPO {
  std::string ID;  // chosen by the caller
  std::string ProjectID;
  std::string WorkflowRunID;
  std::string NodeRunID;
  std::string NodeID;
  std::string PlatformConversationID;
  std::string AgentPlatformRunID;
  std::string MessageID;   // the message that delivered the version
  std::string OutputSlot;  // collection items: "result::items::" + the item's key
  orm::Json OutputRefsJSON;
  orm::Json ResourceIDsJSON;
  std::string SourceType;
  bool IsCurrent = false;
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() {
    return TableOf<WorkflowAgentNodeOutputVersionPO>::kTable;
  }
  static const orm::Schema& OrmSchema();
};

// A user's request to continue a workflow agent node with another run: the run it started, the
// credit reserved for it and its status ("created", "reserved" and "running" are unfinished).
struct WorkflowAgentNodeFollowupRequestPO {
  std::string ID;  // chosen by the caller
  std::string ProjectID;
  std::string WorkflowRunID;
  std::string NodeRunID;
  std::string PlatformConversationID;
  std::string IdempotencyKey;  // unique per node run
  std::string ClientRunID;     // unique
  std::string AgentPlatformRunID;
  std::string EventResumeToken;
  std::string CreditSourceID;
  orm::Json CreditReservationJSON;
  std::string Status;
  int64_t CreatedBy = 0;
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() {
    return TableOf<WorkflowAgentNodeFollowupRequestPO>::kTable;
  }
  static const orm::Schema& OrmSchema();
};

// A row of agent_platform_queued_runs: one run request waiting in a thread's queue of user runs
// (operations in runqueue/).
struct AgentPlatformQueuedRunPO {
  std::string QueueID;  // "qrun_" + UUID
  std::string ProjectID;
  std::string ThreadID;
  std::string CanvasID;
  int64_t UserID = 0;
  std::string ClientQueueID;  // the caller's idempotency key, unique within the thread
  int64_t SortOrder = 0;      // smaller runs first
  std::string Status;         // pending, starting, started, steered, canceled, failed
  bool AutoDrainPaused = false;
  std::string PromoteAfterCancelTaskID;
  std::string RoutingBackendID;
  std::string RoutingSwimLane;
  orm::Json PayloadJSON;
  std::string StartedRunID;
  std::string StartedTaskID;
  std::string ErrorCode;     // preflight error code, or the steer marker of a steered row
  std::string ErrorMessage;  // preflight error message, or the prepared input of a deferred steer
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() {
    return TableOf<AgentPlatformQueuedRunPO>::kTable;
  }
  static const orm::Schema& OrmSchema();
};

using MessageFeedbackRating = std::string;

// A user's rating of an agent message (one per thread, message and user).
struct AgentPlatformMessageFeedbackPO {
  std::string FeedbackID;
  std::string MessageID;
  int64_t UserID = 0;
  std::string ThreadID;
  std::string ProjectID;
  std::string ConversationID;
  std::optional<std::string> RunID;
  std::optional<int32_t> Turn;
  MessageFeedbackRating Rating;
  StringSlice Reasons;
  std::string Advice;
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() {
    return TableOf<AgentPlatformMessageFeedbackPO>::kTable;
  }
  static const orm::Schema& OrmSchema();
};

// A run of the legacy agent (one turn of a thread).
struct AgentRunPO {
  std::string AgentRunID;
  std::string ThreadID;
  int32_t Turn = 0;
  std::string EventStreamID;
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return TableOf<AgentRunPO>::kTable; }
  static const orm::Schema& OrmSchema();
};

}  // namespace zelnor::database
