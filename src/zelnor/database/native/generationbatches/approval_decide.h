// The user's decision on a waiting generation approval batch: approve one member ("member") or
// every member still pending ("all"), optionally granting the thread the automatic mode
// ("session"). When nothing is left pending the batch is approved, its activity ends and the task
// resumes. A decision carries the client's idempotency key; the same decision sent again is
// answered from the stored decision row and writes nothing. Any user id above 0 may decide: the
// caller has authorised the user.
//
// Lock order (one transaction): the task, the thread's mode row, the client decision id (a
// transaction advisory lock of its own scope, on PostgreSQL), the batch, its members in batch
// order, the approval activity. The decision row is read without a lock, after the id's lock: two
// sends of one decision id queue on it, whichever tasks they name, and the second replays (the
// same decision) or is the conflict (another task, batch or content). A decision row of the id
// that appears all the same before the insert is the conflict, never the key's violation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/generationbatches/approval_results.h"
#include "zelnor/database/timeline/tasks/timeline.h"

namespace zelnor::database {

// One member decided: its approval id with the hash of the settings the user saw.
struct DecideAgentPlatformGenerationApprovalBatchRef {
  std::string ApprovalID;
  std::string SpecHash;

  static const json::Record<DecideAgentPlatformGenerationApprovalBatchRef>& JsonRecord();
};

struct DecideAgentPlatformGenerationApprovalBatchInput {
  std::string TaskID;
  std::string BatchID;
  std::string ClientDecisionID;  // the idempotency key; one key names one decision
  std::string Scope;             // "member" or "all"
  std::string AllowScope;        // "" or "session"
  int64_t ExpectedBatchRevision = 0;
  std::vector<DecideAgentPlatformGenerationApprovalBatchRef> Approvals;  // 1 to 32
  int64_t UserID = 0;                                                    // the deciding user
  Time OccurredAt;                                                       // zero: now
};

// Applies the decision (or replays it). The builders (both required: "decide generation approval
// batch: payload builders are required") are called inside the transaction with the records about
// to be written, before the task's event counters advance. The result fills Task, Batch, Members,
// Activity, Events (one, or two when the task resumes; none on a replay), SessionMode,
// AppliedSessionMode (with a session grant), AppliedRevision and Idempotent. A missing task,
// batch or activity is ErrAgentPlatformGenerationApprovalNotFound; a failed guard, selection or
// replay check ErrAgentPlatformGenerationApprovalConflict.
Result<AgentPlatformGenerationApprovalBatchMutationResult>
DecideAgentPlatformGenerationApprovalBatch(
    const Database& db, const Context& ctx, DecideAgentPlatformGenerationApprovalBatchInput input,
    const AgentPlatformActivitySnapshotBuilder& buildActivityPayload,
    const AgentPlatformTaskBuilder& buildTaskPayload);

// The batch by id (trimmed of white space), without a lock; none for a blank id or no row.
Result<std::optional<AgentPlatformGenerationApprovalBatchPO>>
GetAgentPlatformGenerationApprovalBatchByID(const Database& db, const Context& ctx,
                                            std::string_view batchID);

// The task's open batch ("pending" or "partially_approved"; the first by created_at, batch_id),
// without a lock; the task id trimmed of white space; none for a blank id or no such batch.
Result<std::optional<AgentPlatformGenerationApprovalBatchPO>>
GetActiveAgentPlatformGenerationApprovalBatch(const Database& db, const Context& ctx,
                                              std::string_view taskID);

}  // namespace zelnor::database
