/*
 * Ends an agent run tied to a generation approval batch in one of three ways: settling it as
 * completed, failing it, or canceling the task that waits on it. The three public functions trim
 * their ids, reject unusable input and work in one transaction that locks the task row first.
 * Settling then writes the run row only. Failing and canceling share one closing object, which
 * locks the batch and its rows, changes them in memory, builds events from the changed rows and
 * only then saves. State that does not fit the request ends in a conflict or a record-not-found
 * error.
 */
#include "zelnor/database/native/generationbatches/approval_ends.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/schema.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/generation/approvals.h"
#include "zelnor/database/native/generation/session_mode.h"
#include "zelnor/database/native/generationbatches/approval_rows.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

using ApprovalPO = AgentPlatformGenerationApprovalPO;
using BatchPO = AgentPlatformGenerationApprovalBatchPO;
using ActivityPO = AgentPlatformActivityPO;
using EventPO = AgentPlatformActivityEventPO;
using SettleInput = SettleAgentPlatformGenerationApprovalBatchRunInput;
using FailInput = FailWaitingAgentPlatformGenerationApprovalBatchRunInput;
using FailResult = FailWaitingAgentPlatformGenerationApprovalBatchRunResult;
using CancelResult = CancelWaitingAgentPlatformGenerationApprovalBatchResult;

const Error& endsConflict() { return ErrAgentPlatformGenerationApprovalConflict; }

// Copies the trimmed text, so the result owns its characters and can outlive the view passed in.
std::string endsTrim(std::string_view s) { return std::string(TrimSpace(s)); }

// Any status other than these two, the empty one included, counts as not open.
bool endsRunOpen(std::string_view status) {
  status = TrimSpace(status);
  return status == "created" || status == "running";
}

// Whether a repeated terminal payload is the stored one. The stored column is jsonb, which
// renders numbers anew (1e2 as 100, -0 as 0) and orders keys its own way, so both are compared as
// JSON values; text that is not JSON equals nothing.
bool endsSamePayload(std::string_view stored, std::string_view given) {
  Result<json::Value> a = json::Parse(stored);
  Result<json::Value> b = json::Parse(given);
  return a.has_value() && b.has_value() && json::JsonEqual(*a, *b);
}

// Filtering on both ids makes a run of another task fail just like a missing run. The row lock
// lasts for the surrounding transaction, so call this inside one, after the task is locked.
Result<AgentPlatformRunPO> endsLockRun(const Database& db, const Context& ctx,
                                       const std::string& runID, const std::string& taskID) {
  AgentPlatformRunPO run;
  Status st = db.DB.Model<AgentPlatformRunPO>()
                  .Where("run_id = ? AND task_id = ?", runID, taskID)
                  .ForUpdate()
                  .First(ctx, &run);
  if (!st) return Fail(st.error());
  return run;
}

// ---- settling
// -------------------------------------------------------------------------------------

class SettleTx {
 public:
  // Stores references to the database, context and input, not copies. The one caller constructs
  // the object and calls Run in a single expression, which keeps the transaction-bound database
  // alive until Run returns.
  SettleTx(const Database& db, const Context& ctx, const SettleInput& in, Time at)
      : db_(db), ctx_(ctx), in_(in), at_(at) {}

  // Locks task, then run, the order that failing a run also follows, so the two operations queue
  // on the task row rather than deadlock.
  Result<AgentPlatformRunPO> Run() {
    Result<AgentPlatformTaskPO> task = LockAgentPlatformTask(db_, ctx_, in_.TaskID);
    if (!task) return Fail(task.error());
    Result<AgentPlatformRunPO> run = endsLockRun(db_, ctx_, in_.RunID, task->TaskID);
    if (!run) return Fail(run.error());
    // These checks come before the run's own status is looked at, so a repeated settle of a
    // completed run also conflicts once the task has moved to another run or has a cancel request.
    if (task->CurrentRunID != run->RunID || task->CancelRequestedAt.has_value() ||
        !task->ActiveQuestionID.empty() || !task->ActiveApprovalID.empty()) {
      return Fail(endsConflict());
    }
    // The batch id picks the precondition: with one, the task must still wait on that batch;
    // without one, the task must already be running again. An id of blanks was trimmed to empty by
    // then and takes the second path.
    Status waits = in_.BatchID.empty() ? checkSettled(*task, *run) : checkWaiting(*task, *run);
    if (!waits) return Fail(waits.error());
    return settle(std::move(*run));
  }

 private:
  // The batch the run still waits on, with its approval activity.
  Status checkWaiting(const AgentPlatformTaskPO& task, const AgentPlatformRunPO& run) {
    Result<BatchPO> batch =
        internal::approvalRequire(internal::lockApprovalBatch(db_, ctx_, in_.BatchID, task.TaskID));
    if (!batch) return Fail(batch.error());
    // A batch of the same task but another run is reported as not found, not as a conflict.
    if (batch->AgentRunID != run.RunID) return Fail(orm::ErrRecordNotFound);
    Result<ActivityPO> activity = internal::approvalRequire(
        internal::lockApprovalActivity(db_, ctx_, batch->ActivityID, task.TaskID));
    if (!activity) return Fail(activity.error());
    if (activity->RunID != run.RunID) return Fail(orm::ErrRecordNotFound);
    // Batch and approval activity carry the same revision while the batch waits. A batch at
    // revision 4 with its activity at 3 is therefore a conflict, even if both statuses look right.
    if (task.Status != "waiting_user" || task.ActiveApprovalBatchID != batch->BatchID ||
        !internal::approvalBatchOpen(batch->Status) || batch->CanceledAt.has_value() ||
        batch->InvalidatedAt.has_value() || activity->Status != "running" ||
        activity->Revision != batch->Revision) {
      return endsConflict();
    }
    return Ok();
  }

  // A task that runs on: the run had an approved batch, or it delivers a workflow result.
  Status checkSettled(const AgentPlatformTaskPO& task, const AgentPlatformRunPO& run) {
    if (task.Status != "running" || !task.ActiveApprovalBatchID.empty()) return endsConflict();
    // Batches with an empty activity_id are left out of the count, so an approved batch without an
    // activity does not qualify the run.
    Result<int64_t> approved =
        db_.DB.Model<BatchPO>()
            .Where("task_id = ? AND agent_run_id = ? AND activity_id <> ? AND status = ?",
                   task.TaskID, run.RunID, std::string(), std::string("approved"))
            .Count(ctx_);
    if (!approved) return Fail(approved.error());
    // One approved batch is enough. With a count of 0, only the run reason "workflow_result" lets
    // the run settle.
    if (*approved == 0 && run.RunReason != "workflow_result") return endsConflict();
    return Ok();
  }

  // Repeatable: a completed run is compared with the input and returned as stored, without a write
  // or new timestamps; an open run is completed; any other status is a conflict.
  Result<AgentPlatformRunPO> settle(AgentPlatformRunPO run) {
    const std::string status = endsTrim(run.Status);
    if (status == "completed") {
      // An empty cursor or payload in the input means "not compared", so a repeat that gives
      // neither succeeds against whatever is stored.
      if (!in_.PlatformSSEID.empty() && in_.PlatformSSEID != run.LastPlatformSSEID) {
        return Fail(Errorf("%w: approval batch run terminal cursor differs", endsConflict()));
      }
      if (!in_.RunTerminalPayloadJSON.empty() &&
          !endsSamePayload(run.TerminalPayloadJSON.text, in_.RunTerminalPayloadJSON)) {
        return Fail(Errorf("%w: approval batch run terminal payload differs", endsConflict()));
      }
      return run;
    }
    // A run that is already "failed", for example, stops here and keeps its outcome.
    if (!endsRunOpen(status)) {
      return Fail(Errorf("%w: approval batch run has status %s", endsConflict(), run.Status));
    }
    run.Status = "completed";
    // An empty cursor keeps the stored one, while the payload below is assigned whatever the input
    // holds.
    if (!in_.PlatformSSEID.empty()) run.LastPlatformSSEID = in_.PlatformSSEID;
    run.TerminalPayloadJSON = orm::Json(in_.RunTerminalPayloadJSON);
    run.FinishedAt = at_;
    run.UpdatedAt = at_;
    if (Status st = db_.DB.Save(ctx_, &run); !st) return Fail(st.error());
    return run;
  }

  const Database& db_;
  const Context& ctx_;
  const SettleInput& in_;
  const Time at_;
};

// ---- closing a waiting batch
// ----------------------------------------------------------------------

// How the waiting batch ends.
struct EndsTerminal {
  std::string ActivityStatus;  // "failed" or "canceled"
  std::string ErrorCode;       // failing only
  // Copied to activities only when ErrorCode is not empty.
  std::string ErrorMessage;
  std::string SourceKey;  // the prefix of every event's source id
  std::string RunID;      // the events' run
  Time At;
};

// The rows a failure or cancellation locks and changes. The transaction of the operation reads
// them in the operation's lock order and then hands them here.
class WaitingBatchClosing {
 public:
  // The methods build on each other: LockBatch, LockActivity, Close, EndTask, NumberEvents,
  // SaveBatch, InsertEvents, Fill. Nothing is written before SaveBatch, so an error in the earlier
  // steps leaves only locks behind.
  WaitingBatchClosing(const Database& db, const Context& ctx, EndsTerminal terminal)
      : db_(db), ctx_(ctx), t_(std::move(terminal)) {}

  // The mode row, then the active batch of the task (FOR UPDATE; another run's batch is not found
  // when runMustMatch, else a conflict), then its members.
  Status LockBatch(const AgentPlatformTaskPO& task, bool runMustMatch) {
    // The mode is not used afterwards; the call matters for its lock and its place in the lock
    // order. An empty optional is accepted, and only an error stops the closing.
    Result<std::optional<AgentPlatformGenerationApprovalSessionModePO>> mode =
        LockGenerationApprovalSessionMode(db_, ctx_, task.ProjectID, task.ThreadID, task.UserID);
    if (!mode) return Fail(mode.error());
    Result<BatchPO> batch = internal::approvalRequire(
        internal::lockApprovalBatch(db_, ctx_, task.ActiveApprovalBatchID, task.TaskID));
    if (!batch) return Fail(batch.error());
    // Failing passes true for runMustMatch and canceling passes false, so the same mismatch gives
    // not found in one and a conflict in the other.
    if (batch->AgentRunID != t_.RunID) {
      return runMustMatch ? Fail(orm::ErrRecordNotFound) : Fail(endsConflict());
    }
    if (!internal::approvalBatchOpen(batch->Status)) return endsConflict();
    batch_ = std::move(*batch);
    Result<std::vector<ApprovalPO>> members =
        LockGenerationApprovalBatchMembers(db_, ctx_, batch_.BatchID);
    if (!members) return Fail(members.error());
    // All members must be present before any is changed: a MemberCount of 3 with two rows locked
    // is a conflict. A negative count becomes a huge unsigned number in the cast and cannot match.
    if (members->size() != static_cast<size_t>(batch_.MemberCount)) return endsConflict();
    members_ = std::move(*members);
    return Ok();
  }

  // The batch's approval activity FOR UPDATE (of the run when runMustMatch).
  Status LockActivity(const AgentPlatformTaskPO& task, bool runMustMatch) {
    // Reads the activity id from batch_, so LockBatch must have succeeded first.
    Result<ActivityPO> activity = internal::approvalRequire(
        internal::lockApprovalActivity(db_, ctx_, batch_.ActivityID, task.TaskID));
    if (!activity) return Fail(activity.error());
    if (runMustMatch && activity->RunID != t_.RunID) return Fail(orm::ErrRecordNotFound);
    activity_ = std::move(*activity);
    return Ok();
  }

  // Meaningful only between LockActivity and Close, because Close sets the activity to "canceled"
  // and this then returns false.
  bool ActivityWaits() const {
    return activity_.Status == "running" && activity_.Revision == batch_.Revision;
  }

  // Locks the task's other open activities in timeline order and changes every row in memory.
  Status Close(const AgentPlatformTaskPO& task) {
    // Besides running activities, this picks up assistant texts whose purpose is still open, even
    // if they have ended. The approval activity is excluded because it is already locked and is
    // changed separately. The fixed order lets two transactions that want the same rows take them
    // in the same sequence.
    ZELNOR_ASSIGN_OR_RETURN(
        std::vector<ActivityPO> others,
        db_.DB.Model<ActivityPO>()
            .Where("task_id = ? AND activity_id <> ? AND (status = ? OR (kind = ? AND "
                   "text_purpose IN (?, ?)))",
                   task.TaskID, activity_.ActivityID, std::string("running"),
                   std::string("assistant_text"), std::string(), std::string("undetermined"))
            .Order("activity_seq ASC")
            .ForUpdate()
            .All(ctx_));
    for (ApprovalPO& m : members_) {
      // Members already decided keep their status, revision and timestamps.
      if (m.Status != "pending") continue;
      m.Status = "canceled";
      m.Revision += 1;
      m.CanceledAt = t_.At;
      m.UpdatedAt = t_.At;
    }
    // Computed once and given to both rows, so they stay equal: batch and activity at 4 both go to
    // 5.
    const int64_t revision = batch_.Revision + 1;
    batch_.Status = "canceled";
    batch_.Revision = revision;
    batch_.CanceledAt = t_.At;
    batch_.UpdatedAt = t_.At;
    // The approval activity ends as "canceled" even when the run fails; only the other running
    // activities take the terminal's status.
    activity_.Status = "canceled";
    activity_.Revision = revision;
    activity_.EndedAt = t_.At;
    activity_.UpdatedAt = t_.At;
    // Built after the batch and its members have changed, so the stored display shows the final
    // state and not the waiting one.
    Result<std::string> display = BuildGenerationApprovalBatchDisplayJSON(batch_, members_);
    if (!display) return Fail(display.error());
    activity_.DisplayPayloadJSON = orm::Json(std::move(*display));
    for (ActivityPO& a : others) {
      // An activity fetched only for its open text purpose skips this block and keeps its status
      // and end time.
      if (a.Status == "running") {
        a.Status = t_.ActivityStatus;
        a.EndedAt = t_.At;
        // Content sealed earlier keeps its original time.
        if (!a.ContentSealedAt.has_value()) a.ContentSealedAt = t_.At;
        // Canceling passes an empty code, which leaves the error fields of the activities as they
        // were.
        if (!t_.ErrorCode.empty()) {
          a.SafeErrorCode = t_.ErrorCode;
          a.SafeErrorMessage = t_.ErrorMessage;
        }
      }
      // No text stays undecided once the task is over. A finished text at revision 3 with an empty
      // purpose becomes "progress" at revision 4, its status unchanged.
      if (a.Kind == "assistant_text" &&
          (a.TextPurpose.empty() || a.TextPurpose == "undetermined")) {
        a.TextPurpose = "progress";
      }
      a.Revision += 1;
      a.UpdatedAt = t_.At;
    }
    changed_ = std::move(others);
    // Copied, not moved, because activity_ is still needed by SaveBatch and Fill.
    changed_.push_back(activity_);
    // The approval activity was appended at the end and has to move to its place: sequences 3, 8,
    // 5 become 3, 5, 8. Events and saves both follow this order.
    std::stable_sort(
        changed_.begin(), changed_.end(),
        [](const ActivityPO& a, const ActivityPO& b) { return a.ActivitySeq < b.ActivitySeq; });
    return Ok();
  }

  // The events of the closed batch on the task in its final status: one snapshot per changed
  // activity in timeline order, then the task's.
  Status NumberEvents(AgentPlatformTaskPO& task,
                      const AgentPlatformActivitySnapshotBuilder& buildActivity,
                      const AgentPlatformTaskBuilder& buildTask) {
    // The builder receives the task along with the activity, so EndTask must already have run for
    // the payloads to show the final status. Both callers save the task after this call, which
    // also stores anything the event helpers change in it.
    for (const ActivityPO& a : changed_) {
      Result<std::string> payload = buildActivity(task, a);
      if (!payload) return Fail(payload.error());
      // The source id is built from the operation's key and the activity: run r1 failing with
      // activity a7 gives "generation_approval_batch_run_error:r1:activity:a7". The same operation
      // on the same rows yields the same ids.
      Result<EventPO> ev =
          internal::approvalSnapshotEvent(task, a, t_.SourceKey + ":activity:" + a.ActivityID,
                                          t_.RunID, t_.At, std::move(*payload));
      if (!ev) return Fail(ev.error());
      events_.push_back(std::move(*ev));
    }
    AgentPlatformEventSource source;
    source.Engine = "gateway";
    source.EventID = t_.SourceKey + ":task";
    source.OccurredAt = t_.At;
    source.RunID = t_.RunID;
    Result<EventPO> ev = NextAgentPlatformTaskUpdatedEvent(task, source, buildTask);
    if (!ev) return Fail(ev.error());
    events_.push_back(std::move(*ev));
    return Ok();
  }

  // Saves every member, the batch and the changed activities in timeline order.
  Status SaveBatch() {
    // Members that were not pending are saved too, with unchanged values.
    for (ApprovalPO& m : members_) {
      if (Status st = db_.DB.Save(ctx_, &m); !st) return Fail(st.error());
    }
    if (Status st = db_.DB.Save(ctx_, &batch_); !st) return Fail(st.error());
    for (ActivityPO& a : changed_) {
      if (Status st = db_.DB.Save(ctx_, &a); !st) return Fail(st.error());
      // changed_ holds a separate copy of the approval activity, so the saved copy is taken back
      // for Fill to hand out.
      if (a.ActivityID == activity_.ActivityID) activity_ = a;
    }
    return Ok();
  }

  Status InsertEvents() { return InsertAgentPlatformActivityEvents(db_, ctx_, events_); }

  // Moves the rows out, so it must be the last call on this object. It fits any result type that
  // has these four fields.
  template <class Out>
  void Fill(Out& out) {
    out.Batch = std::move(batch_);
    out.Members = std::move(members_);
    out.Activity = std::move(activity_);
    out.Events = std::move(events_);
  }

  // The task closed with the batch: its revision raised, the batch released.
  void EndTask(AgentPlatformTaskPO& task, std::string status) const {
    // Changes memory only; the caller saves the task. Error fields are not touched here, and the
    // failing operation sets them itself.
    task.Status = std::move(status);
    task.ActiveApprovalBatchID.clear();
    task.Revision += 1;
    task.FinishedAt = t_.At;
    task.UpdatedAt = t_.At;
  }

 private:
  const Database& db_;
  const Context& ctx_;
  const EndsTerminal t_;
  BatchPO batch_;
  std::vector<ApprovalPO> members_;
  ActivityPO activity_;
  // Filled by Close: the other activities plus a copy of activity_, in timeline order.
  std::vector<ActivityPO> changed_;
  std::vector<EventPO> events_;
};

// The batch id must be present because LockBatch looks the batch up by it. The cancel request is
// left to the callers, since failing needs it absent and canceling needs it set.
bool endsTaskWaitsOnBatch(const AgentPlatformTaskPO& task, const std::string& runID) {
  return task.Status == "waiting_user" && task.CurrentRunID == runID &&
         !task.ActiveApprovalBatchID.empty() && task.ActiveQuestionID.empty() &&
         task.ActiveApprovalID.empty();
}

}  // namespace

Result<AgentPlatformRunPO> SettleAgentPlatformGenerationApprovalBatchRun(const Database& db,
                                                                         const Context& ctx,
                                                                         SettleInput input) {
  input.TaskID = endsTrim(input.TaskID);
  input.RunID = endsTrim(input.RunID);
  input.BatchID = endsTrim(input.BatchID);
  input.PlatformSSEID = endsTrim(input.PlatformSSEID);
  // The batch id may stay empty, since that selects the check for a task that already runs on.
  if (input.TaskID.empty() || input.RunID.empty()) {
    return Fail(Error::New("settle generation approval batch run: task and run are required"));
  }
  // Taken once, outside the transaction, so the run's finish and update times are equal.
  const Time at = NormalizeAgentPlatformGenerationApprovalTime(input.OccurredAt);
  return db.DB.Transaction<AgentPlatformRunPO>(
      ctx, [&](orm::Session& tx) -> Result<AgentPlatformRunPO> {
        return SettleTx(db.WithTx(tx), ctx, input, at).Run();
      });
}

Result<FailResult> FailWaitingAgentPlatformGenerationApprovalBatchRun(
    const Database& db, const Context& ctx, FailInput input,
    const AgentPlatformActivitySnapshotBuilder& buildActivityPayload,
    const AgentPlatformTaskBuilder& buildTaskPayload) {
  // The terminal payload is not in this list and is stored as given.
  for (std::string* s : {&input.TaskID, &input.RunID, &input.PlatformSSEID, &input.SafeErrorCode,
                         &input.SafeErrorMessage}) {
    *s = endsTrim(*s);
  }
  // The builders are tested up front because they are called in the middle of the transaction,
  // after the rows have been locked.
  if (input.TaskID.empty() || input.RunID.empty() || input.SafeErrorCode.empty() ||
      input.SafeErrorMessage.empty() || !buildActivityPayload || !buildTaskPayload) {
    return Fail(Error::New("fail waiting generation approval batch run: invalid input"));
  }
  const Time at = NormalizeAgentPlatformGenerationApprovalTime(input.OccurredAt);
  return internal::approvalTransaction<FailResult>(
      db, ctx, [&](const Database& tx, FailResult& out) -> Status {
        Result<AgentPlatformTaskPO> task = LockAgentPlatformTask(tx, ctx, input.TaskID);
        if (!task) return Fail(task.error());
        Result<AgentPlatformRunPO> run = endsLockRun(tx, ctx, input.RunID, task->TaskID);
        if (!run) return Fail(run.error());
        // A task with a pending cancel request is refused here, so a failure cannot overtake the
        // cancellation.
        if (!endsTaskWaitsOnBatch(*task, run->RunID) || task->CancelRequestedAt.has_value() ||
            !endsRunOpen(run->Status)) {
          return endsConflict();
        }
        // The terminal is filled by position, in the order the struct declares its fields: status,
        // code, message, source key, run, time.
        WaitingBatchClosing closing(
            tx, ctx,
            {"failed", input.SafeErrorCode, input.SafeErrorMessage,
             "generation_approval_batch_run_error:" + run->RunID, run->RunID, at});
        if (Status st = closing.LockBatch(*task, true); !st) return Fail(st.error());
        if (Status st = closing.LockActivity(*task, true); !st) return Fail(st.error());
        // Must be asked before Close, which overwrites the status and revision it compares.
        if (!closing.ActivityWaits()) return endsConflict();
        if (Status st = closing.Close(*task); !st) return Fail(st.error());
        // Task and run take their final values before the events are built, so the snapshots
        // describe the ended task.
        closing.EndTask(*task, "failed");
        task->ErrorCode = input.SafeErrorCode;
        task->SafeErrorMessage = input.SafeErrorMessage;
        run->Status = "failed";
        if (!input.PlatformSSEID.empty()) run->LastPlatformSSEID = input.PlatformSSEID;
        run->TerminalPayloadJSON = orm::Json(input.RunTerminalPayloadJSON);
        run->ErrorCode = input.SafeErrorCode;
        run->ErrorMessage = input.SafeErrorMessage;
        run->FinishedAt = at;
        run->UpdatedAt = at;
        if (Status st = closing.NumberEvents(*task, buildActivityPayload, buildTaskPayload); !st) {
          return Fail(st.error());
        }
        // Saves run from the batch rows to the run and the task, with the events last, all in the
        // same transaction.
        if (Status st = closing.SaveBatch(); !st) return Fail(st.error());
        if (Status st = tx.DB.Save(ctx, &*run); !st) return Fail(st.error());
        if (Status st = tx.DB.Save(ctx, &*task); !st) return Fail(st.error());
        if (Status st = closing.InsertEvents(); !st) return Fail(st.error());
        closing.Fill(out);
        out.Task = std::move(*task);
        out.Run = std::move(*run);
        return Ok();
      });
}

// The run row is neither locked nor changed here; the run id serves only to check ownership and to
// label the events. The command that carries the cancellation is finished in the same transaction,
// so task and command change together.
Result<CancelResult> CancelWaitingAgentPlatformGenerationApprovalBatch(
    const Database& db, const Context& ctx, std::string_view taskID, std::string_view runID,
    std::string_view cancelRequestID, Time canceledAt,
    const AgentPlatformActivitySnapshotBuilder& buildActivityPayload,
    const AgentPlatformTaskBuilder& buildTaskPayload, const AgentPlatformTaskCommandClaim& claim) {
  const std::string task_id = endsTrim(taskID);
  const std::string run_id = endsTrim(runID);
  const std::string request_id = endsTrim(cancelRequestID);
  // The claim must come from a real attempt, so 0 is refused, and "succeeded" is the only final
  // status accepted.
  if (task_id.empty() || run_id.empty() || request_id.empty() || !buildActivityPayload ||
      !buildTaskPayload || BlankID(claim.CommandID) || claim.Attempt <= 0 ||
      claim.FinalStatus != "succeeded") {
    return Fail(Error::New("cancel waiting generation approval batch: invalid input"));
  }
  const Time at = NormalizeAgentPlatformGenerationApprovalTime(canceledAt);
  return internal::approvalTransaction<CancelResult>(
      db, ctx, [&](const Database& tx, CancelResult& out) -> Status {
        Result<AgentPlatformTaskPO> task = LockAgentPlatformTask(tx, ctx, task_id);
        if (!task) return Fail(task.error());
        // The request id has to match the one on the task, so an older or different cancel request
        // cannot close the batch.
        if (!endsTaskWaitsOnBatch(*task, run_id) || !task->CancelRequestedAt.has_value() ||
            task->CancelRequestID != request_id) {
          return endsConflict();
        }
        // Empty code and message tell Close to leave the activities' error fields alone. The
        // source key comes from the request id rather than the run id.
        WaitingBatchClosing closing(
            tx, ctx,
            {"canceled", "", "", "generation_approval_batch_cancel:" + request_id, run_id, at});
        if (Status st = closing.LockBatch(*task, false); !st) return Fail(st.error());
        if (Status st = closing.LockActivity(*task, false); !st) return Fail(st.error());
        // The command is locked after the approval activity and before Close locks the remaining
        // activities; keep this position when adding locks.
        AgentPlatformTaskCommandPO command;
        Status read = tx.DB.Model<AgentPlatformTaskCommandPO>()
                          .Where("command_id = ? AND task_id = ?", claim.CommandID, task->TaskID)
                          .ForUpdate()
                          .First(ctx, &command);
        if (!read) return Fail(read.error());
        // The attempt number ties the work to the current claim: a worker holding attempt 2 gets a
        // conflict once the row shows 3, and changes nothing.
        if (command.Status != "processing" || command.Attempts != claim.Attempt ||
            !closing.ActivityWaits()) {
          return endsConflict();
        }
        if (Status st = closing.Close(*task); !st) return Fail(st.error());
        closing.EndTask(*task, "canceled");
        if (Status st = closing.NumberEvents(*task, buildActivityPayload, buildTaskPayload); !st) {
          return Fail(st.error());
        }
        if (Status st = closing.SaveBatch(); !st) return Fail(st.error());
        if (Status st = tx.DB.Save(ctx, &*task); !st) return Fail(st.error());
        // Updates just these columns and clears the next attempt time, leaving the attempt counter
        // as it is. The row count is not examined, because the row was already found and locked
        // above.
        Result<int64_t> n =
            tx.DB.Model<AgentPlatformTaskCommandPO>()
                .Where("command_id = ? AND task_id = ?", command.CommandID, task->TaskID)
                .Updates(ctx, orm::ColumnMap{{"status", claim.FinalStatus},
                                             {"last_error_code", claim.ErrorCode},
                                             {"next_attempt_at", orm::Value::Null()},
                                             {"updated_at", at}});
        if (!n) return Fail(n.error());
        if (Status st = closing.InsertEvents(); !st) return Fail(st.error());
        closing.Fill(out);
        out.Task = std::move(*task);
        return Ok();
      });
}

}  // namespace zelnor::database
