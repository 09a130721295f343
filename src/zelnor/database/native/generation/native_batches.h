// Native generation batches: 1 to 32 members (canvas nodes with frozen generation specs) that one
// agent run of a task asks to generate together. While a batch is open the task's
// active_native_hitl_batch_id names it.
//
// Lock order of every batch operation: the task, its run, the batch, its members in member order
// (LockNativeGenerationMembers); the thread's mode row, activities and task commands after them.
// The scope lock that takes the first three lives with the batch operations
// (generationbatches/native_scope.h); the functions here need no task or run record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/generation/records.h"

namespace zelnor::database {

// A preparation refused by the task's state. Its text is that of
// ErrAgentPlatformNativeGenerationConflict and it wraps that sentinel, so err.Is(...) matches it;
// err.As<NativeGenerationTaskConflict>() gives the state.
struct NativeGenerationTaskConflict {
  std::string TaskID;
  std::string CurrentRunID;
  std::string TaskStatus;
  std::string ActiveQuestionID;
  std::string ActiveApprovalID;
  std::string ActiveApprovalBatchID;
  std::string ActiveNativeHITLBatchID;
  bool CancelRequested = false;  // the task has a cancel request time

  Error AsError() const;
};

// Which task and run to lock for a batch, read before the transaction.
struct AgentPlatformNativeGenerationIdentity {
  std::string BatchID;
  std::string TaskID;
  std::string AgentRunID;
};

// A batch and its members in member order.
struct AgentPlatformNativeGenerationBatchRead {
  AgentPlatformNativeGenerationBatchPO Batch;
  std::vector<AgentPlatformNativeGenerationMemberPO> Members;
};

// The time a batch operation writes: the zero time becomes the process clock's now; the result is
// in UTC and truncated to whole microseconds.
Time NormalizeNativeGenerationTime(Time t);

// The members of a batch, FOR UPDATE, by order_index and then member_id.
Result<std::vector<AgentPlatformNativeGenerationMemberPO>> LockNativeGenerationMembers(
    const Database& db, const Context& ctx, std::string_view batchID);

// batch_id, task_id and agent_run_id of a batch (id trimmed), without a lock.
// ErrAgentPlatformNativeGenerationNotFound when there is no such batch.
Result<AgentPlatformNativeGenerationIdentity> GetAgentPlatformNativeGenerationIdentity(
    const Database& db, const Context& ctx, std::string_view batchID);

// A batch (id trimmed) and its members, without locks. ErrAgentPlatformNativeGenerationNotFound
// when there is no such batch.
Result<AgentPlatformNativeGenerationBatchRead> GetAgentPlatformNativeGenerationBatch(
    const Database& db, const Context& ctx, std::string_view batchID);

// The first batch (in key order) bound to a workflow run, and its members; none when there is
// none.
Result<std::optional<AgentPlatformNativeGenerationBatchRead>>
GetAgentPlatformNativeGenerationBatchByWorkflowRun(const Database& db, const Context& ctx,
                                                   std::string_view workflowRunID);

// The same by the caller's workflow client run id.
Result<std::optional<AgentPlatformNativeGenerationBatchRead>>
GetAgentPlatformNativeGenerationBatchByWorkflowClientRun(const Database& db, const Context& ctx,
                                                         std::string_view workflowClientRunID);

}  // namespace zelnor::database
