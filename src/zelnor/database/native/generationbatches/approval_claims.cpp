/*
 * Stamps an approved generation approval as consumed, in one transaction, and returns its row.
 * Both public claims go through claimRun, which prepares the ids, locks the task row and hands the
 * locked task to the claim's own lambda. Each lambda first locks the other rows it depends on and
 * only then judges them, so the check and the stamp see the same state. The batch rule is shared,
 * but the run check differs: a member claim compares the task's current run with the batch's run,
 * an authorisation claim with the run the caller names.
 */
#include "zelnor/database/native/generationbatches/approval_claims.h"

#include <optional>
#include <string>
#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/generation/approvals.h"
#include "zelnor/database/native/generation/session_mode.h"
#include "zelnor/database/native/generationbatches/approval_rows.h"
#include "zelnor/database/timeline/tasks/timeline.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

using ApprovalPO = AgentPlatformGenerationApprovalPO;
using BatchPO = AgentPlatformGenerationApprovalBatchPO;

bool claimTaskActive(const AgentPlatformTaskPO& task) {
  return task.Status == "running" || task.Status == "waiting_user";
}

// Whether the batch lets its approved members be claimed by the task as it stands.
bool claimBatchRuleHolds(const AgentPlatformTaskPO& task, const BatchPO& batch) {
  // Once a batch is approved, the deciding code has cleared the task's ActiveApprovalBatchID and
  // set it running, so this branch must not ask for the batch to be the active one.
  if (batch.Status == "approved") return claimTaskActive(task);
  // A batch still open counts only while the task waits on this very batch. A "partially_approved"
  // batch b1 passes for a task in "waiting_user" with b1 active, and fails once the task is
  // "running" or waits on b2.
  return internal::approvalBatchOpen(batch.Status) && task.Status == "waiting_user" &&
         task.ActiveApprovalBatchID == batch.BatchID;
}

// Stamps the first claim; a consumed approval is returned as it is.
Status claimConsume(const Database& db, const Context& ctx, ApprovalPO& approval, Time now) {
  // Leaving before any assignment keeps the first ConsumedAt and UpdatedAt, which is what makes a
  // repeated claim harmless.
  if (approval.ConsumedAt.has_value()) return Ok();
  approval.ConsumedAt = now;
  approval.UpdatedAt = now;
  return db.DB.Save(ctx, &approval);
}

// A claim's transaction: the ids trimmed (a blank one is not found, nothing sent), `now`
// normalised, the task (ids[0]) locked first; body(tx, task, ids, at, out) does the rest.
template <class Body>
Result<ApprovalPO> claimRun(const Database& db, const Context& ctx, const std::string_view (&in)[4],
                            Time now, Body&& body) {
  std::string ids[4];
  for (size_t i = 0; i < 4; ++i) {
    // The trimmed copies are what the queries compare, so " t1 " claims the same row as "t1".
    ids[i] = std::string(TrimSpace(in[i]));
    if (ids[i].empty()) return Fail(ErrAgentPlatformGenerationApprovalNotFound);
  }
  const Time at = NormalizeAgentPlatformGenerationApprovalTime(now);
  return internal::approvalTransaction<ApprovalPO>(
      db, ctx, [&](const Database& tx, ApprovalPO& out) -> Status {
        Result<AgentPlatformTaskPO> task = LockAgentPlatformTask(tx, ctx, ids[0]);
        if (!task) return Fail(task.error());
        return body(tx, *task, ids, at, out);
      });
}

// Takes the mode row's lock for the sake of the lock order. The mode itself is dropped, and an
// empty optional is no error here; only a failed read stops the claim.
Status claimLockMode(const Database& db, const Context& ctx, const AgentPlatformTaskPO& task) {
  Result<std::optional<AgentPlatformGenerationApprovalSessionModePO>> mode =
      LockGenerationApprovalSessionMode(db, ctx, task.ProjectID, task.ThreadID, task.UserID);
  if (!mode) return Fail(mode.error());
  return Ok();
}

}  // namespace

Result<ApprovalPO> ClaimAgentPlatformGenerationApprovalBatchMember(
    const Database& db, const Context& ctx, std::string_view taskID, std::string_view batchID,
    std::string_view nodeID, std::string_view specHash, Time now) {
  return claimRun(
      db, ctx, {taskID, batchID, nodeID, specHash}, now,
      [&](const Database& tx, const AgentPlatformTaskPO& task, const std::string(&id)[4], Time at,
          ApprovalPO& out) -> Status {
        if (Status st = claimLockMode(tx, ctx, task); !st) return Fail(st.error());
        // The task id is part of the lookup, so a batch that belongs to another task is not found
        // rather than not ready.
        Result<BatchPO> batch =
            internal::approvalRequire(internal::lockApprovalBatch(tx, ctx, id[1], task.TaskID));
        if (!batch) return Fail(batch.error());
        ApprovalPO approval;
        Status read = tx.DB.Model<ApprovalPO>()
                          .Where("batch_id = ? AND task_id = ? AND node_id = ? AND spec_hash = ?",
                                 batch->BatchID, task.TaskID, id[2], id[3])
                          .ForUpdate()
                          .First(ctx, &approval);
        if (!read) return Fail(read.error());
        // The batch rule says nothing about the single member, so the member's own status is
        // checked too: in a partly approved batch one member may be claimable and the next still
        // pending.
        if (!claimBatchRuleHolds(task, *batch) || approval.Status != "approved" ||
            task.CancelRequestedAt.has_value() || task.CurrentRunID != batch->AgentRunID) {
          return ErrAgentPlatformGenerationApprovalNotReady;
        }
        if (Status st = claimConsume(tx, ctx, approval, at); !st) return Fail(st.error());
        out = std::move(approval);
        return Ok();
      });
}

Result<ApprovalPO> ClaimAgentPlatformGenerationAuthorization(const Database& db, const Context& ctx,
                                                             std::string_view taskID,
                                                             std::string_view currentAgentRunID,
                                                             std::string_view nodeID,
                                                             std::string_view specHash, Time now) {
  return claimRun(
      db, ctx, {taskID, currentAgentRunID, nodeID, specHash}, now,
      [&](const Database& tx, const AgentPlatformTaskPO& task, const std::string(&id)[4], Time at,
          ApprovalPO& out) -> Status {
        AgentPlatformRunPO run;
        // Filtering by task as well as run id keeps a run of another task from being used, even
        // though its id exists.
        Status runRead = tx.DB.Model<AgentPlatformRunPO>()
                             .Where("run_id = ? AND task_id = ?", id[1], task.TaskID)
                             .ForUpdate()
                             .First(ctx, &run);
        if (!runRead) return Fail(runRead.error());
        if (Status st = claimLockMode(tx, ctx, task); !st) return Fail(st.error());
        ApprovalPO approval;
        // One row is picked and the rest are not tried. With a pending row from 10:00 and an
        // approved one from 10:01 the CASE gives 1 and 0, so the younger approved row wins. An
        // unapproved row comes back only when no approved one matches, and is refused below.
        Status read =
            tx.DB.Model<ApprovalPO>()
                .Where("task_id = ? AND node_id = ? AND spec_hash = ?", task.TaskID, id[2], id[3])
                .Order("CASE WHEN status = ? THEN 0 ELSE 1 END", std::string("approved"))
                .Order("created_at ASC")
                .Order("approval_id ASC")
                .ForUpdate()
                .First(ctx, &approval);
        if (!read) return Fail(read.error());
        bool holds = false;
        if (!approval.BatchID.empty()) {
          Result<BatchPO> batch = internal::approvalRequire(
              internal::lockApprovalBatch(tx, ctx, approval.BatchID, task.TaskID));
          if (!batch) return Fail(batch.error());
          holds = claimBatchRuleHolds(task, *batch);
        } else {
          // A row without a batch has no batch rule to satisfy, so its source must be "session"
          // and the task must still be active.
          holds = approval.AuthorizationSource == "session" && claimTaskActive(task);
        }
        // The comparison is with the caller's run, not the batch's, so an approval given under an
        // earlier run stays claimable after the task moves to a new one.
        if (!holds || approval.Status != "approved" || task.CancelRequestedAt.has_value() ||
            task.CurrentRunID != run.RunID) {
          return ErrAgentPlatformGenerationApprovalNotReady;
        }
        if (Status st = claimConsume(tx, ctx, approval, at); !st) return Fail(st.error());
        out = std::move(approval);
        return Ok();
      });
}

}  // namespace zelnor::database
