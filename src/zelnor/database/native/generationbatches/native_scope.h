// The rows a native generation batch operation holds locked, the result every batch operation
// returns, and the caller's payload builders.
//
// Every transactional batch operation starts with LockAgentPlatformNativeGenerationScope inside its
// transaction: the task, then its run, then the batch, then (when asked) the members in member
// order. Operations that start from a batch id alone read GetAgentPlatformNativeGenerationIdentity
// (generation/native_batches.h) before the transaction and lock with the ids found there.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/generation/records.h"
#include "zelnor/database/timeline/tasks/records.h"

namespace zelnor::database {

// The rows LockAgentPlatformNativeGenerationScope holds locked.
struct AgentPlatformNativeGenerationLockedScope {
  AgentPlatformTaskPO Task;
  AgentPlatformRunPO Run;
  AgentPlatformNativeGenerationBatchPO Batch;
  std::vector<AgentPlatformNativeGenerationMemberPO> Members;  // when asked for, in member order
};

// The result of every batch operation except binding the workflow run: the rows as written (as
// read, on a replay). On failure only the error counts.
struct AgentPlatformNativeGenerationMutation {
  AgentPlatformTaskPO Task;
  AgentPlatformRunPO Run;
  std::optional<AgentPlatformNativeGenerationBatchPO> Batch;  // absent for a rejection fence
  std::vector<AgentPlatformNativeGenerationMemberPO> Members;
  std::optional<AgentPlatformActivityPO>
      Activity;  // the approval activity (activation, resolution)
  std::vector<AgentPlatformActivityEventPO> Events;  // in sequence order
  std::string RejectionFenceBatchID;                 // preparation only
  std::vector<std::string> RejectionFenceNodeIDs;    // preparation only
  bool RejectionFenceTaskWide = false;               // preparation only
  bool Idempotent = false;  // the call met its own earlier effect and wrote nothing
};

// The caller's builders of payloads, called inside the transaction with the records as they are
// about to be written; an error ends the operation, rolls it back and is returned unchanged.
struct NativeGenerationPayloadBuilders {
  // The safe payload of an "activity.snapshot" event.
  std::function<Result<std::string>(const AgentPlatformTaskPO&, const AgentPlatformActivityPO&)>
      BuildActivity;
  // The safe payload of a "task.updated" event.
  std::function<Result<std::string>(const AgentPlatformTaskPO&)> BuildTask;
  // The display payload stored on the approval activity.
  std::function<Result<std::string>(const AgentPlatformNativeGenerationBatchPO&,
                                    const std::vector<AgentPlatformNativeGenerationMemberPO>&)>
      BuildDisplay;
};

// Locks, in order, the task (task_id), its run (run_id and the task's id), the batch (batch_id,
// the task's and the run's ids) and, with withMembers, the batch's members, all FOR UPDATE, on a
// handle bound to the caller's transaction. "lock native generation scope: invalid input" without
// a transaction or for an id that is blank once trimmed (nothing sent; the queries use the ids as
// given). A row not found is the ORM's record-not-found error; read errors are returned unchanged.
Result<AgentPlatformNativeGenerationLockedScope> LockAgentPlatformNativeGenerationScope(
    const Database& db, const Context& ctx, std::string_view taskID, std::string_view runID,
    std::string_view batchID, bool withMembers);

}  // namespace zelnor::database
