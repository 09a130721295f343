// The row records of native generation batches and of generation approvals (approvals, approval
// batches, applied decisions, the per-thread approval session mode and its command log).
//
// On PostgreSQL the two native generation tables are provided by the deployment's schema; no code
// of ours creates them (tests make them with testsupport::CreateHostTables). The approval tables
// are migrated from these declarations; GenerationApprovalIndexStatements() lists the index
// statements the set-up runs after the migration.
//
// Generation approvals and the approval mode (generationbatches/). generation holds the rows of
// native generation batches and of approvals, the per-thread approval mode and the helpers the
// batch operations share; it links no task family, so task code can call it. generationbatches
// (above agent, tasks, generation) holds the native scope lock (task, run, batch, then members, all
// FOR UPDATE) and the mutation results. The mode row is keyed on (project, thread, project owner);
// a missing row is created with INSERT ... ON CONFLICT DO NOTHING and locked again, so concurrent
// first writers end on one row; the mode command takes a transaction advisory lock on its client
// mode id after the task lock. Generation specs are compared as JSON values with exact numbers
// (json::JsonEqual), display payloads are written from parsed values with sorted keys (number
// literals pass through), and in mode "ask" the policy holds the three specific media interfaces
// and the generic "media.generate" unless its gen_type is "text". The native generation tables come
// from the deployment; tests make them with CreateHostTables.
//
// Lock order: no account-deletion fence keys. The task, its run, the thread's approval mode row
// (then the mode command's transaction advisory lock on its client mode id), the native batch or
// the approval batch, its members in member (batch) order, then the activities and task commands.
// The helpers here take the caller's transaction and lock only their own rows in this order
// (session_mode.h, approvals.h, native_batches.h).
//
// sweep lockorder: group native/generationbatches, whose LockOrderSweep runs the batch and
// approval operations that take this family's locks (the mode row, batches and members) and the
// mode writer, SetAgentPlatformGenerationApprovalSessionMode.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zelnor/base/time.h"
#include "zelnor/database/tables.h"
#include "zelnor/orm/column.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// One authorisation of one node generation: a member of an approval batch ("user") or a row
// approved at once by the thread's automatic mode ("session").
struct AgentPlatformGenerationApprovalPO {
  std::string ApprovalID;  // "approval_" + UUID
  std::string TaskID;
  std::string ActivityID;  // empty on every row this store writes; the batch carries the activity
  std::string BatchID;     // empty for a session approval
  int32_t BatchOrderIndex = 0;
  std::string AgentRunID;
  std::string WorkflowRunID;
  std::string NodeRunID;
  std::string NodeID;
  std::string NodeInterface;
  std::string NodeLabel;
  std::string AuthorizationSource;  // "user" or "session"
  int16_t SpecSchemaVersion = 0;
  orm::Json SpecJSON;
  std::string SpecHash;  // the caller's hash, compared as an opaque string
  std::string Status;    // "pending", "approved", then the later states
  int64_t Revision = 0;
  std::string ClientDecisionID;
  std::optional<int64_t> DecidedBy;
  std::optional<Time> DecidedAt;
  std::optional<Time> ConsumedAt;
  std::optional<Time> CanceledAt;
  std::optional<Time> InvalidatedAt;
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() {
    return TableOf<AgentPlatformGenerationApprovalPO>::kTable;
  }
  static const orm::Schema& OrmSchema();
};

// The members one pause of a task asks the user to approve.
struct AgentPlatformGenerationApprovalBatchPO {
  std::string BatchID;  // "approval_batch_" + UUID
  std::string TaskID;
  std::string ActivityID;
  std::string AgentRunID;
  std::string WorkflowRunID;
  std::string Kind;  // "run_nodes" or "run_group"
  std::string CanvasID;
  std::string GroupID;  // "run_group" only
  std::string GroupLabel;
  // "pending", "partially_approved", "approved", "canceled", "invalidated".
  std::string Status;
  int64_t Revision = 0;
  int32_t MemberCount = 0;  // 1 to 32
  std::optional<int64_t> DecidedBy;
  std::optional<Time> DecidedAt;
  std::optional<Time> CanceledAt;
  std::optional<Time> InvalidatedAt;
  Time CreatedAt;  // shown as "asked_at"
  Time UpdatedAt;

  static constexpr std::string_view TableName() {
    return TableOf<AgentPlatformGenerationApprovalBatchPO>::kTable;
  }
  static const orm::Schema& OrmSchema();
};

// One applied user decision on an approval batch, keyed by the client's idempotency key.
struct AgentPlatformGenerationApprovalBatchDecisionPO {
  std::string ClientDecisionID;
  std::string BatchID;
  std::string TaskID;
  int64_t UserID = 0;
  std::string Scope;        // "member" or "all"
  std::string RequestHash;  // 64 characters
  int64_t AppliedRevision = 0;
  std::string SessionMode;  // "ask" or "auto"
  Time CreatedAt;

  static constexpr std::string_view TableName() {
    return TableOf<AgentPlatformGenerationApprovalBatchDecisionPO>::kTable;
  }
  static const orm::Schema& OrmSchema();
};

// The approval mode ("ask" or "auto") of one thread for one owner: (project_id, thread_id,
// user_id) is unique, the owner being the project's owner (generationApprovalModeOwner).
struct AgentPlatformGenerationApprovalSessionModePO {
  std::string SessionModeID;  // "approval_mode_" + UUID of "project:thread:user"
  std::string ProjectID;
  std::string ThreadID;
  int64_t UserID = 0;
  std::string Mode;
  int64_t Revision = 0;  // 1 when created, raised by each change
  // The idempotency key of the write that set the row: a client mode id, "bootstrap:<run id>",
  // "approval:<decision id>", "native-hitl:<authorization id>" or "native-auto-<hex>".
  std::string ClientModeID;
  int64_t GrantedBy = 0;  // the acting user of the last write
  std::string SourceBatchID;
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() {
    return TableOf<AgentPlatformGenerationApprovalSessionModePO>::kTable;
  }
  static const orm::Schema& OrmSchema();
};

// One applied mode command, kept so that a repeated command is answered without a second change.
struct AgentPlatformGenerationApprovalSessionModeCommandPO {
  std::string ClientModeID;
  std::string SessionModeID;
  std::string ProjectID;
  std::string ThreadID;
  int64_t UserID = 0;  // the acting user of the command
  std::string Mode;
  int64_t AppliedRevision = 0;  // the mode row's revision after the command
  Time CreatedAt;

  static constexpr std::string_view TableName() {
    return TableOf<AgentPlatformGenerationApprovalSessionModeCommandPO>::kTable;
  }
  static const orm::Schema& OrmSchema();
};

// A native generation batch: 1 to 32 members that one agent run of a task asks to generate
// together. Provided by the deployment's schema on PostgreSQL.
struct AgentPlatformNativeGenerationBatchPO {
  std::string BatchID;
  std::string TaskID;
  std::string AgentRunID;
  std::string ProjectID;
  std::string ThreadID;
  int64_t UserID = 0;
  std::string PlatformConversationID;
  std::string PlatformSessionID;
  std::string StagedExecutionID;
  std::string CanvasID;
  std::string TargetType;  // "node" or "group"
  std::string TargetID;
  std::string TargetLabel;
  bool FailedOnly = false;
  // "prepared", "pending", "submitting", "approved", "rejected", "invalidated", "executing",
  // "completed", "failed".
  std::string Status;
  int64_t Revision = 0;
  int32_t MemberCount = 0;
  std::string ApprovalMode;  // "ask" or "auto"
  std::string PayloadHash;
  orm::Json PreparedPayloadJSON;
  std::string ActivityID;
  std::string AuthorizeToolCallID;
  std::string AuthorizeSessionID;
  std::string AuthorizationID;
  std::string AuthorizationHash;
  std::string ExecuteToolCallID;
  std::string ExecuteSessionID;
  std::string WorkflowClientRunID;
  std::string WorkflowRunID;
  std::optional<Time> HITLRequestedAt;
  std::optional<Time> HITLResolvedAt;
  std::optional<Time> ExecutionStartedAt;
  std::optional<Time> ExecutionCompletedAt;
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() {
    return TableOf<AgentPlatformNativeGenerationBatchPO>::kTable;
  }
  static const orm::Schema& OrmSchema();
};

// One member of a native generation batch: a canvas node with its frozen generation spec.
struct AgentPlatformNativeGenerationMemberPO {
  std::string MemberID;
  std::string BatchID;
  int32_t OrderIndex = 0;  // 0-based position in the batch
  std::string NodeID;
  std::string NodeInterface;
  std::string NodeLabel;
  orm::Json SpecJSON;
  std::string SpecHash;
  std::string Status;  // "pending", "approved", "rejected", "invalidated"
  int64_t Revision = 0;
  std::optional<Time> DecidedAt;
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() {
    return TableOf<AgentPlatformNativeGenerationMemberPO>::kTable;
  }
  static const orm::Schema& OrmSchema();
};

// The index statements the agent-table set-up runs, in order, after migrating the approval records
// (each may run again).
std::span<const std::string_view> GenerationApprovalIndexStatements();

// The partial unique indexes of the native generation batch table (the deployment's schema on
// PostgreSQL; the agent-table set-up creates them on SQLite), each may run again.
std::span<const std::string_view> NativeGenerationIndexStatements();

}  // namespace zelnor::database
