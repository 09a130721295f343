/*
 * Ends a native generation batch in one of two ways, each inside one transaction. The cancel path
 * serves a task whose cancellation was already requested and whose run has finished: CancelTx
 * locks the rows, checks them against each other, closes batch, members and activities, marks the
 * task canceled, settles the claimed command and records events. The abandon path withdraws a
 * batch that was prepared but never shown or executed, while its run is still going and no
 * cancellation was requested. Both trim and check their input first, stamp rows with one time, and
 * answer a state that does not fit with the same conflict error.
 */
#include "zelnor/database/native/generationbatches/native_cancel.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelnor/database/errors.h"
#include "zelnor/database/native/generation/native_batches.h"
#include "zelnor/database/native/generationbatches/native_ops.h"
#include "zelnor/database/timeline/tasks/timeline.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

using CancelMutation = AgentPlatformNativeGenerationMutation;
using CancelBatchPO = AgentPlatformNativeGenerationBatchPO;
using CancelMemberPO = AgentPlatformNativeGenerationMemberPO;

// Counts bytes of the trimmed reason, not characters: 128 bytes pass and 129 are refused, and a
// letter that takes two bytes in UTF-8 counts twice.
constexpr size_t kAbandonReasonMaxBytes = 128;

// Shared by both paths for rows that exist but disagree with the request, which keeps such a
// mismatch apart from the invalid input errors made at the entry points.
const Error& cancelConflict() { return ErrAgentPlatformNativeGenerationConflict; }

// Finished states such as "completed" are in the list because a cancellation may arrive after the
// batch has ended. A status outside the list makes Run refuse before it changes anything.
bool cancelKnownStatus(std::string_view s) {
  for (std::string_view known : {"prepared", "pending", "submitting", "approved", "rejected",
                                 "invalidated", "executing", "completed", "failed"}) {
    if (s == known) return true;
  }
  return false;
}

// Reads one row FOR UPDATE, so db must be the transaction's handle: the lock then holds until that
// transaction ends, and the checks made on the row stay true while it is changed.
template <class Row, class... A>
Result<Row> cancelLockRow(const Database& db, const Context& ctx, const char* where,
                          const A&... args) {
  Row row;
  Status st = db.DB.Model<Row>().Where(where, args...).ForUpdate().First(ctx, &row);
  if (!st) return Fail(st.error());
  return row;
}

// Holds what one cancellation needs while it runs. Database, context, builders and claim are kept
// as references, so an object must not outlive the call that made it; the entry point uses a
// temporary for a single Run.
class CancelTx {
 public:
  CancelTx(const Database& db, const Context& ctx, std::string requestID,
           const NativeGenerationPayloadBuilders& builders,
           const AgentPlatformTaskCommandClaim& claim, Time now)
      : db_(db),
        ctx_(ctx),
        requestID_(std::move(requestID)),
        builders_(builders),
        claim_(claim),
        now_(now) {}

  // Works in three stages: lock and check, change the rows in memory and build the events, then
  // write. Locks are taken in the order task, run, batch, members, command, activities; another
  // order here could deadlock against code that locks the same rows in this one.
  Status Run(const std::string& taskID, const std::string& runID, const std::string& batchID,
             CancelMutation& out) {
    Result<AgentPlatformTaskPO> task =
        cancelLockRow<AgentPlatformTaskPO>(db_, ctx_, "task_id = ?", taskID);
    if (!task) return Fail(task.error());
    Result<AgentPlatformRunPO> run =
        cancelLockRow<AgentPlatformRunPO>(db_, ctx_, "run_id = ? AND task_id = ?", runID, taskID);
    if (!run) return Fail(run.error());
    // The task must still be waiting on this very batch, with no question or other approval open,
    // and the cancel request must be the one named by the caller. The run has to be finished
    // already. A successful cancellation clears the active batch id, so repeating the call ends
    // here in a conflict.
    if (task->ExperienceVersion != 2 || task->CurrentRunID != run->RunID ||
        task->ActiveNativeHITLBatchID != batchID || !task->ActiveQuestionID.empty() ||
        !task->ActiveApprovalID.empty() || !task->ActiveApprovalBatchID.empty() ||
        !task->CancelRequestedAt.has_value() || task->CancelRequestID != requestID_ ||
        task->Status == "completed" || task->Status == "failed" ||
        !internal::nativeBatchFinished(run->Status)) {
      return cancelConflict();
    }
    Result<CancelBatchPO> batch = cancelLockRow<CancelBatchPO>(
        db_, ctx_, "batch_id = ? AND task_id = ?", batchID, task->TaskID);
    if (!batch) return Fail(batch.error());
    // The batch was found by its id and task only, so its tie to the run and conversation is
    // checked separately.
    if (batch->AgentRunID != run->RunID ||
        batch->PlatformConversationID != run->PlatformConversationID ||
        !cancelKnownStatus(batch->Status)) {
      return cancelConflict();
    }
    Result<std::vector<CancelMemberPO>> members =
        LockNativeGenerationMembers(db_, ctx_, batch->BatchID);
    if (!members) return Fail(members.error());
    // A missing or surplus member row stops the cancellation, since the whole set goes into the
    // result and the display payload.
    if (members->size() != static_cast<size_t>(batch->MemberCount)) return cancelConflict();
    Result<AgentPlatformTaskCommandPO> command = cancelLockRow<AgentPlatformTaskCommandPO>(
        db_, ctx_, "command_id = ? AND task_id = ?", claim_.CommandID, task->TaskID);
    if (!command) return Fail(command.error());
    // The attempt number works as a fence: if the caller claimed attempt 1 and the row now stands
    // at attempt 2, the command was claimed again, and the older claim must not settle it.
    if (command->Status != "processing" || command->Attempts != claim_.Attempt) {
      return cancelConflict();
    }

    // Decisions already made are kept. With members approved, rejected and pending, the third
    // alone becomes "invalidated" and gains a revision.
    for (CancelMemberPO& m : *members) {
      if (m.Status != "pending") continue;
      m.Status = "invalidated";
      m.Revision += 1;
      m.DecidedAt = now_;
      m.UpdatedAt = now_;
    }
    // A batch that ended as completed, failed or rejected keeps its outcome and revision, though
    // its task is still canceled. For other statuses an execution end time that is already set is
    // preserved.
    if (batch->Status != "completed" && batch->Status != "failed" && batch->Status != "rejected") {
      batch->Status = "invalidated";
      batch->Revision += 1;
      if (!batch->ExecutionCompletedAt.has_value()) batch->ExecutionCompletedAt = now_;
      batch->UpdatedAt = now_;
    }
    // Has to follow the changes to batch and members: closeActivities looks for the status
    // "invalidated" and builds the display payload from these updated rows.
    Result<std::vector<AgentPlatformActivityPO>> changed = closeActivities(*task, *batch, *members);
    if (!changed) return Fail(changed.error());

    // Clearing the active batch id releases the task from the batch. The error fields are emptied
    // so that a canceled task does not carry an earlier failure, and an existing finish time
    // stays.
    task->Status = "canceled";
    task->ActiveNativeHITLBatchID.clear();
    task->ErrorCode.clear();
    task->SafeErrorMessage.clear();
    task->Revision += 1;
    if (!task->FinishedAt.has_value()) task->FinishedAt = now_;
    task->UpdatedAt = now_;

    // Gives each event a source of its own within the request. For request "cr-1" and activity
    // "a1" it is "native_generation_cancel:cr-1:activity:a1", and the task's event ends in
    // ":task".
    const std::string source = "native_generation_cancel:" + requestID_;
    std::vector<AgentPlatformActivityEventPO> events;
    // Events are built from the rows as already changed but before the first save, so a failing
    // payload builder ends the call with nothing written. Activity events keep timeline order and
    // the task's event comes last.
    for (const AgentPlatformActivityPO& a : *changed) {
      Result<AgentPlatformActivityEventPO> ev = internal::nativeBatchActivityEvent(
          *task, a, source + ":activity:" + a.ActivityID, a.RunID, now_, builders_);
      if (!ev) return Fail(ev.error());
      events.push_back(std::move(*ev));
    }
    Result<AgentPlatformActivityEventPO> ev =
        internal::nativeBatchTaskEvent(*task, source + ":task", run->RunID, now_, builders_);
    if (!ev) return Fail(ev.error());
    events.push_back(std::move(*ev));

    for (CancelMemberPO& m : *members) {
      if (Status st = db_.DB.Save(ctx_, &m); !st) return Fail(st.error());
    }
    if (Status st = db_.DB.Save(ctx_, &*batch); !st) return Fail(st.error());
    for (AgentPlatformActivityPO& a : *changed) {
      if (Status st = db_.DB.Save(ctx_, &a); !st) return Fail(st.error());
    }
    if (Status st = db_.DB.Save(ctx_, &*task); !st) return Fail(st.error());
    // Settles the command in the same transaction as the task, so neither can be committed without
    // the other. The null next_attempt_at leaves no retry time on the finished command.
    Result<int64_t> n =
        db_.DB.Model<AgentPlatformTaskCommandPO>()
            .Where("command_id = ? AND task_id = ?", command->CommandID, task->TaskID)
            .Updates(ctx_, orm::ColumnMap{{"status", claim_.FinalStatus},
                                          {"last_error_code", claim_.ErrorCode},
                                          {"next_attempt_at", orm::Value::Null()},
                                          {"updated_at", now_}});
    if (!n) return Fail(n.error());
    if (Status st = InsertAgentPlatformActivityEvents(db_, ctx_, events); !st) {
      return Fail(st.error());
    }
    // The rows are moved out only after the last write has succeeded; on an earlier return the
    // caller's result is untouched.
    out.Task = std::move(*task);
    out.Run = std::move(*run);
    out.Batch = std::move(*batch);
    out.Members = std::move(*members);
    out.Events = std::move(events);
    return Ok();
  }

 private:
  // Every activity of the task, locked in timeline order (ids only: a task may hold thousands),
  // then the rows a cancellation may change (running, the approval activity, narration of an
  // undetermined purpose), read whole under those locks; answers the changed ones in that order.
  Result<std::vector<AgentPlatformActivityPO>> closeActivities(
      const AgentPlatformTaskPO& task, const CancelBatchPO& batch,
      const std::vector<CancelMemberPO>& members) {
    Result<std::vector<std::string>> locked = db_.DB.Model<AgentPlatformActivityPO>()
                                                  .Where("task_id = ?", task.TaskID)
                                                  .Order("activity_seq ASC")
                                                  .ForUpdate()
                                                  .Pluck<std::string>(ctx_, "activity_id");
    if (!locked) return Fail(locked.error());
    // An activity id on the batch must name one of this task's activities. An empty id is allowed,
    // as the batch may never have been shown.
    if (!batch.ActivityID.empty() &&
        std::find(locked->begin(), locked->end(), batch.ActivityID) == locked->end()) {
      return Fail(cancelConflict());
    }
    ZELNOR_ASSIGN_OR_RETURN(
        std::vector<AgentPlatformActivityPO> all,
        db_.DB.Model<AgentPlatformActivityPO>()
            .Where("task_id = ? AND (status = ? OR activity_id = ? OR (kind = ? AND "
                   "text_purpose IN (?, ?)))",
                   task.TaskID, std::string("running"), batch.ActivityID,
                   std::string("assistant_text"), std::string(), std::string("undetermined"))
            .Order("activity_seq ASC")
            .All(ctx_));
    std::vector<AgentPlatformActivityPO> changed;
    for (AgentPlatformActivityPO& a : all) {
      // The check for an empty id matters: without it, a batch that has no activity could match an
      // activity with an empty id.
      const bool approval = !batch.ActivityID.empty() && a.ActivityID == batch.ActivityID;
      bool touched = false;
      // The approval activity is canceled even after it ended if the batch is now invalidated: a
      // "completed" approval of an approved batch becomes "canceled". If the batch itself had
      // completed, an ended approval keeps its status.
      if (approval && (a.Status == "running" || batch.Status == "invalidated")) {
        a.Status = "canceled";
        a.EndedAt = now_;
        a.SafeErrorCode.clear();
        a.SafeErrorMessage.clear();
        touched = true;
      } else if (a.Status == "running") {
        // Other running activities are cut off where they stand. Their content is sealed now,
        // unless it was sealed earlier, in which case that time is kept.
        a.Status = "canceled";
        a.EndedAt = now_;
        if (!a.ContentSealedAt.has_value()) a.ContentSealedAt = now_;
        touched = true;
      }
      // Independent of the status branches above: narration that ended long ago but has no settled
      // purpose is still changed to "progress", and running narration gets both changes in one
      // revision.
      if (a.Kind == "assistant_text" &&
          (a.TextPurpose.empty() || a.TextPurpose == "undetermined")) {
        a.TextPurpose = "progress";
        touched = true;
      }
      if (!touched) continue;
      // One step per activity, however many of its fields changed. Rows left alone keep their
      // revision and produce no event.
      a.Revision += 1;
      a.UpdatedAt = now_;
      if (approval) {
        // The display carries the activity's revision, not the batch's, so a copy is altered. With
        // the activity going from 3 to 4 and the batch at 6, the payload shows 4 and the stored
        // batch stays at 6.
        CancelBatchPO shown = batch;
        shown.Revision = a.Revision;
        Result<std::string> display = builders_.BuildDisplay(shown, members);
        if (!display) return Fail(display.error());
        a.DisplayPayloadJSON = orm::Json(std::move(*display));
      }
      changed.push_back(std::move(a));
    }
    return changed;
  }

  const Database& db_;
  const Context& ctx_;
  const std::string requestID_;
  const NativeGenerationPayloadBuilders& builders_;
  const AgentPlatformTaskCommandClaim& claim_;
  const Time now_;
};

// A batch that was only prepared: never shown, authorised or executed.
bool abandonUntouched(const CancelBatchPO& b) {
  // One trace of authorisation, activity, workflow or execution is enough to answer false. The
  // status is not looked at here; the caller tests it.
  return b.AuthorizeToolCallID.empty() && b.AuthorizeSessionID.empty() &&
         b.AuthorizationID.empty() && b.ExecuteToolCallID.empty() && b.ExecuteSessionID.empty() &&
         b.ActivityID.empty() && b.WorkflowClientRunID.empty() && b.WorkflowRunID.empty() &&
         !b.HITLRequestedAt.has_value() && !b.HITLResolvedAt.has_value() &&
         !b.ExecutionStartedAt.has_value() && !b.ExecutionCompletedAt.has_value();
}

// True for an empty list as well, so the caller first compares the number of members with the
// batch's own count.
bool abandonAll(const std::vector<CancelMemberPO>& members, std::string_view status) {
  return std::all_of(members.begin(), members.end(),
                     [&](const CancelMemberPO& m) { return m.Status == status; });
}

}  // namespace

Result<AgentPlatformNativeGenerationMutation> CancelAgentPlatformNativeGenerationBatch(
    const Database& db, const Context& ctx, std::string_view taskID, std::string_view runID,
    std::string_view batchID, std::string_view cancelRequestID, Time occurredAt,
    const NativeGenerationPayloadBuilders& builders, const AgentPlatformTaskCommandClaim& claim) {
  const std::string task_id = internal::nativeBatchTrim(taskID);
  const std::string run_id = internal::nativeBatchTrim(runID);
  const std::string batch_id = internal::nativeBatchTrim(batchID);
  std::string request_id = internal::nativeBatchTrim(cancelRequestID);
  // The claim must carry a positive attempt and the final status "succeeded": a cancellation that
  // goes through can settle its command in no other way.
  if (task_id.empty() || run_id.empty() || batch_id.empty() || request_id.empty() ||
      !internal::nativeBatchBuildersPresent(builders) ||
      internal::nativeBatchTrim(claim.CommandID).empty() || claim.Attempt <= 0 ||
      claim.FinalStatus != "succeeded") {
    return Fail(Error::New("cancel native generation batch: invalid input"));
  }
  const Time now = internal::nativeBatchTime(db, occurredAt);
  return internal::nativeBatchTransaction<CancelMutation>(
      db, ctx, [&](const Database& tx, CancelMutation& out) -> Status {
        return CancelTx(tx, ctx, request_id, builders, claim, now)
            .Run(task_id, run_id, batch_id, out);
      });
}

Result<AgentPlatformNativeGenerationMutation> AbandonAgentPlatformNativeGenerationBeforeExecution(
    const Database& db, const Context& ctx, std::string_view batchID, std::string_view runID,
    std::string_view platformSessionID, std::string_view reason, Time occurredAt) {
  const std::string batch_id = internal::nativeBatchTrim(batchID);
  const std::string run_id = internal::nativeBatchTrim(runID);
  const std::string session = internal::nativeBatchTrim(platformSessionID);
  const std::string why = internal::nativeBatchTrim(reason);
  if (batch_id.empty() || run_id.empty() || session.empty() || why.empty() ||
      why.size() > kAbandonReasonMaxBytes) {
    return Fail(Error::New("abandon native generation before execution: invalid input"));
  }
  const Time now = internal::nativeBatchTime(db, occurredAt);
  // This read happens before the transaction and supplies just the task id needed for locking.
  // Nothing else relies on it, and how the rows belong together is checked again under the locks.
  Result<AgentPlatformNativeGenerationIdentity> identity =
      GetAgentPlatformNativeGenerationIdentity(db, ctx, batch_id);
  if (!identity) return Fail(identity.error());
  return internal::nativeBatchTransaction<CancelMutation>(
      db, ctx, [&](const Database& tx, CancelMutation& out) -> Status {
        Result<AgentPlatformNativeGenerationLockedScope> scope =
            LockAgentPlatformNativeGenerationScope(tx, ctx, identity->TaskID, run_id, batch_id,
                                                   true);
        if (!scope) return Fail(scope.error());
        AgentPlatformNativeGenerationLockedScope& s = *scope;
        // Batch and run must both belong to the caller's session, so a batch id alone is not
        // enough to abandon it from another session.
        if (s.Batch.AgentRunID != s.Run.RunID || s.Run.TaskID != s.Task.TaskID ||
            s.Task.CurrentRunID != s.Run.RunID ||
            s.Batch.PlatformConversationID != s.Run.PlatformConversationID ||
            s.Batch.PlatformSessionID != session || s.Run.PlatformSessionID != session ||
            s.Members.size() != static_cast<size_t>(s.Batch.MemberCount)) {
          return cancelConflict();
        }
        // Makes a repeated abandon harmless: if the batch is already invalidated without a trace
        // of approval or execution and the task has moved on, the stored rows are answered and
        // nothing is written. It must come before the "prepared" test, which would refuse them. A
        // batch invalidated by a cancellation conflicts, because its task has a cancel request
        // time.
        if (s.Batch.Status == "invalidated") {
          if (!s.Batch.AuthorizeToolCallID.empty() || !s.Batch.ExecuteToolCallID.empty() ||
              !s.Batch.ActivityID.empty() || s.Batch.HITLRequestedAt.has_value() ||
              s.Batch.HITLResolvedAt.has_value() || s.Batch.ExecutionStartedAt.has_value() ||
              s.Task.ActiveNativeHITLBatchID == s.Batch.BatchID ||
              s.Task.CancelRequestedAt.has_value() || !abandonAll(s.Members, "invalidated")) {
            return cancelConflict();
          }
          out = internal::nativeBatchMutation(std::move(s), true);
          return Ok();
        }
        // The opposite of the cancel path's conditions: the task is running, its run is unfinished
        // and no cancellation is pending. One member already decided is enough for a conflict.
        if (s.Batch.Status != "prepared" || !abandonUntouched(s.Batch) ||
            s.Task.Status != "running" || s.Task.ActiveNativeHITLBatchID != s.Batch.BatchID ||
            s.Task.CancelRequestedAt.has_value() || internal::nativeBatchFinished(s.Run.Status) ||
            !abandonAll(s.Members, "pending")) {
          return cancelConflict();
        }
        for (CancelMemberPO& m : s.Members) {
          m.Status = "invalidated";
          m.Revision += 1;
          m.DecidedAt = now;
          m.UpdatedAt = now;
          if (Status st = tx.DB.Save(ctx, &m); !st) return Fail(st.error());
        }
        // ExecutionCompletedAt stays empty here, unlike in a cancellation, because this batch
        // never began to execute.
        s.Batch.Status = "invalidated";
        s.Batch.Revision += 1;
        s.Batch.UpdatedAt = now;
        if (Status st = tx.DB.Save(ctx, &s.Batch); !st) return Fail(st.error());
        // Comes last so that the helper receives the scope with batch and members already
        // invalidated. It runs on the same transaction, so its failure also undoes the saves
        // above.
        return internal::nativeBatchClearBarrier(tx, ctx, s, now, out);
      });
}

}  // namespace zelnor::database
