/*
 * A registration goes from an unlocked run lookup to a transaction that locks the task and then
 * the run, checks both, and rewrites the run's context JSON. The lookup serves only to learn which
 * task to lock; ownership and state are judged on the rows read again under the locks. The scope
 * check counts native batches and members through the same transaction. The writer then changes
 * one node's entry and carries the rest of the context along, while a repeated registration
 * returns before reaching it.
 */
#include "zelnor/database/timeline/taskstate/prepare_fallback.h"

#include <map>
#include <utility>

#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/conversations/agent/platform_runs.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/native/generation/records.h"
#include "zelnor/database/timeline/taskstate/prepare_fallback_internal.h"

namespace zelnor::database {

const Error ErrAgentPlatformPrepareFallbackInvalidText =
    Error::New("generation prepare fallback ids must be valid UTF-8 without NUL bytes");
namespace {

Error fallbackConflict() { return ErrAgentPlatformNativeGenerationConflict; }

}  // namespace

// The context comes from the run passed in and is not read again, so for a stored run the caller
// must hold the row's lock. A copy read before another registration committed would overwrite that
// receipt.
Status writeAgentPlatformPrepareFallback(const Database& tx, const Context& ctx,
                                         AgentPlatformRunPO& run,
                                         const AgentPlatformPrepareFallback& receipt) {
  Result<AgentPlatformPrepareFallbackContext> context =
      DecodeAgentPlatformPrepareFallbackContext(run.ContinuationContextJSON.text);
  if (!context) return Fail(context.error());
  Result<AgentPlatformPrepareFallbackReceipts> receipts =
      DecodeAgentPlatformPrepareFallbackReceipts(*context);
  if (!receipts) return Fail(receipts.error());
  // The limit counts nodes, not calls: with 32 held, replacing one of them still passes and only a
  // new node conflicts.
  if (receipts->size() >= kAgentPlatformPrepareFallbackMaxNodes &&
      !receipts->contains(receipt.NodeID)) {
    return fallbackConflict();
  }
  (*receipts)[receipt.NodeID] = receipt;
  // The receipts are encoded on their own and put back as raw JSON, because the context map holds
  // raw values. That is how the other keys avoid being decoded and encoded again.
  Result<std::string> receiptsText = json::Marshal(*receipts);
  if (!receiptsText) return Fail(receiptsText.error());
  (*context)[std::string(kAgentPlatformPrepareFallbackKey)] =
      json::RawJSON{std::move(*receiptsText)};
  Result<std::string> contextText = json::Marshal(*context);
  if (!contextText) return Fail(contextText.error());
  Result<int64_t> n =
      tx.DB.Model<AgentPlatformRunPO>()
          .Where("run_id = ?", run.RunID)
          .Updates(ctx, orm::ColumnMap{{"continuation_context_json", orm::Json(*contextText)}});
  if (!n) return Fail(n.error());
  // The caller's record changes only after the UPDATE succeeded; on an earlier error it still
  // holds the old context.
  run.ContinuationContextJSON = orm::Json(std::move(*contextText));
  return Ok();
}

Status ValidateAgentPlatformPrepareFallbackScope(const Database& tx, const Context& ctx,
                                                 const AgentPlatformTaskPO* task,
                                                 const AgentPlatformRunPO* run) {
  // The link is checked from both sides. An older run of the same task has the right TaskID but is
  // not the task's CurrentRunID, so it is refused. A task with a cancel request is refused even
  // while its status is still "running".
  if (task == nullptr || run == nullptr || task->ExperienceVersion != 2 ||
      task->CurrentRunID != run->RunID || task->Status != "running" ||
      task->CancelRequestedAt.has_value() || run->TaskID != task->TaskID ||
      run->ProjectID != task->ProjectID || run->ThreadID != task->ThreadID ||
      !task->ActiveQuestionID.empty() || !task->ActiveApprovalID.empty() ||
      !task->ActiveApprovalBatchID.empty() || !task->ActiveNativeHITLBatchID.empty()) {
    return fallbackConflict();
  }
  // The list is built once and never destroyed, so it stays usable during program exit.
  static const auto* barrierStatuses = new std::vector<std::string>{
      "prepared", "pending", "submitting", "approved", "executing", "rejected"};
  Result<int64_t> batches =
      tx.DB.Model<AgentPlatformNativeGenerationBatchPO>()
          .Where("task_id = ? AND ?", task->TaskID, IDIn(tx.DB, "status", *barrierStatuses))
          .Count(ctx);
  if (!batches) return Fail(batches.error());
  if (*batches > 0) {
    return Errorf("%w: native batch barrier", ErrAgentPlatformNativeGenerationConflict);
  }
  // This catches batches whose own status passed the count above: a "completed" batch with one
  // approved and one rejected member is stopped here.
  Result<int64_t> rejected =
      tx.DB.Table("agent_platform_native_generation_members AS member")
          .Joins(
              "JOIN agent_platform_native_generation_batches AS batch ON batch.batch_id = "
              "member.batch_id")
          .Where("batch.task_id = ? AND member.status = ?", task->TaskID, "rejected")
          .Count(ctx);
  if (!rejected) return Fail(rejected.error());
  if (*rejected > 0) {
    return Errorf("%w: rejected member barrier", ErrAgentPlatformNativeGenerationConflict);
  }
  return Ok();
}

Status RegisterAgentPlatformPrepareFallback(const Database& db, const Context& ctx,
                                            std::string_view runID, std::string_view projectID,
                                            std::string_view threadID,
                                            std::string_view platformConversationID, int64_t userID,
                                            AgentPlatformPrepareFallback receipt) {
  if (Status st = CheckCallerID("run id", runID); !st) return Fail(st.error());
  // The ids go into the run's context JSON: a NUL byte cannot be stored there and invalid UTF-8
  // would come back changed.
  if (!StorableText(receipt.NodeID) || !StorableText(receipt.CanvasID) ||
      !StorableText(receipt.ToolCallID)) {
    return ErrAgentPlatformPrepareFallbackInvalidText;
  }
  // This read takes no lock. The task must be locked before the run, but its id is known only from
  // the run.
  Result<std::optional<AgentPlatformRunPO>> found = GetAgentPlatformRunByID(db, ctx, runID);
  if (!found) return Fail(found.error());
  if (!found->has_value() || TrimSpace((*found)->TaskID).empty()) {
    return ErrAgentPlatformNativeGenerationNotFound;
  }
  const std::string taskID = (*found)->TaskID;
  return db.DB.Transaction(ctx, [&](orm::Session& session) -> Status {
    Database tx = db.WithTx(session);
    AgentPlatformTaskPO task;
    if (Status st = session.Model<AgentPlatformTaskPO>()
                        .Where("task_id = ?", taskID)
                        .ForUpdate()
                        .First(ctx, &task);
        !st) {
      return Fail(st.error());
    }
    AgentPlatformRunPO run;
    // The run is read again because the first copy was unlocked, and another registration may have
    // added a receipt since.
    if (Status st = session.Model<AgentPlatformRunPO>()
                        .Where("run_id = ?", runID)
                        .ForUpdate()
                        .First(ctx, &run);
        !st) {
      return Fail(st.error());
    }
    if (run.ProjectID != projectID || run.ThreadID != threadID ||
        run.PlatformConversationID != platformConversationID || task.UserID != userID) {
      return fallbackConflict();
    }
    // The scope check comes before the look at the stored receipt, so repeating a registration on
    // a task that has stopped running conflicts instead of succeeding.
    if (Status st = ValidateAgentPlatformPrepareFallbackScope(tx, ctx, &task, &run); !st)
      return Fail(st.error());
    auto [stored, held] = ReadAgentPlatformPrepareFallback(&run, receipt.NodeID);
    if (held) {
      // Expiry plays no part in the match, so a repeat after the receipt ran out also succeeds and
      // leaves the old time in place.
      if (stored.CanvasID == receipt.CanvasID && stored.ToolCallID == receipt.ToolCallID) {
        return Ok();
      }
      return fallbackConflict();
    }
    // Building a new record drops whatever else the caller set, such as an expiry of its own. A
    // session time of 03:04:05 gives 03:14:05.
    AgentPlatformPrepareFallback fresh{
        .NodeID = receipt.NodeID,
        .CanvasID = receipt.CanvasID,
        .ToolCallID = receipt.ToolCallID,
        .ExpiresAt = session.Now().UTC().Add(kAgentPlatformPrepareFallbackHold)};
    return writeAgentPlatformPrepareFallback(tx, ctx, run, fresh);
  });
}

}  // namespace zelnor::database
