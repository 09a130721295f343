/*
 * Writes the start and the end of a task's life: it stores the first rows of a new task,
 * terminates a task with its running activities, and completes a run whose work moves on to a
 * workflow while the task keeps running. The writers check their arguments first and then do their
 * reads and writes in one transaction, so a failure leaves nothing half stored. Termination and
 * settlement lock the task row before they judge its state, which lets a repeated call find the
 * earlier outcome. Creation has no task row to lock yet and serialises on the thread instead.
 */
#include "zelnor/database/timeline/tasklifecycle/lifecycle.h"

#include <string>
#include <utility>

#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/advisory_keys.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/generation/session_mode.h"
#include "zelnor/database/timeline/tasklifecycle/approval_mode.h"
#include "zelnor/database/timeline/tasklifecycle/terminal_session.h"
#include "zelnor/database/timeline/tasks/json.h"
#include "zelnor/nativeprotocol/active_retries.h"
#include "zelnor/nativeprotocol/resume_delivery.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

constexpr std::string_view kLifecycleAuto = "auto";

bool lifecycleBlank(std::string_view s) { return TrimSpace(s).empty(); }

// Serves task and run statuses alike and compares exactly. The settlement passes a trimmed run
// status, while termination passes the task status as stored.
bool lifecycleFinalTaskStatus(std::string_view status) {
  return status == "completed" || status == "failed" || status == "canceled";
}

Error lifecycleCreateError(std::string_view reason) {
  return Errorf("create agent platform initial task run: %s", reason);
}

// The checks of a new task's initial projection, before any statement.
Status lifecycleCheckProjection(const AgentPlatformTaskPO* task, const AgentPlatformRunPO* run,
                                const AgentPlatformMessagePO* message,
                                const AgentPlatformActivityPO* activity,
                                std::span<AgentPlatformActivityEventPO* const> events) {
  // The null checks stand first so that the ID checks after them can dereference the pointers.
  if (task == nullptr || run == nullptr || message == nullptr || activity == nullptr ||
      lifecycleBlank(task->TaskID) || lifecycleBlank(run->RunID) ||
      lifecycleBlank(message->MessageID) || lifecycleBlank(activity->ActivityID) ||
      events.empty()) {
    return lifecycleCreateError("complete initial projection is required");
  }
  // Three empty thread IDs would agree with each other, so emptiness is tested separately.
  if (task->ThreadID.empty() || task->ThreadID != run->ThreadID ||
      task->ThreadID != message->ThreadID) {
    return lifecycleCreateError("thread mismatch");
  }
  if (run->TaskID != task->TaskID || activity->TaskID != task->TaskID) {
    return lifecycleCreateError("task mismatch");
  }
  // A new task has a single run, which is therefore both its root and its current run, and the
  // activity must belong to that run.
  if (activity->RunID != run->RunID || task->RootRunID != run->RunID ||
      task->CurrentRunID != run->RunID || task->RootMessageID != message->MessageID) {
    return lifecycleCreateError("root linkage mismatch");
  }
  // Both event counters must equal the number of events: a projection with two events needs 2 in
  // each. NextActivitySeq may be ahead of the activity's number but not behind it.
  if (task->NextActivitySeq < activity->ActivitySeq ||
      static_cast<int64_t>(events.size()) != task->LastEventSeq ||
      task->LastEventSeq != task->NextEventSeq) {
    return lifecycleCreateError("sequence mismatch");
  }
  // Events have to be listed in sequence from 1 without gaps or repeats, so three events carry 1,
  // 2 and 3 in that order.
  int64_t seq = 0;
  for (const AgentPlatformActivityEventPO* event : events) {
    ++seq;
    if (event == nullptr || lifecycleBlank(event->EventID) || event->TaskID != task->TaskID ||
        event->TaskEventSeq != seq) {
      return lifecycleCreateError("invalid initial event");
    }
    // An event may leave ActivityID empty, but if it names an activity it must be the one created
    // here.
    if (!event->ActivityID.empty() && event->ActivityID != activity->ActivityID) {
      return lifecycleCreateError("activity event mismatch");
    }
  }
  return Ok();
}

// Whether the creation writes the thread's approval mode.
bool lifecycleWritesApprovalMode(const AgentPlatformTaskPO& task) {
  // Both conditions must hold. For another experience version, or under the "auto" policy, a mode
  // supplied by the caller is neither validated nor applied.
  return task.ExperienceVersion == 2 && task.GenerationApprovalPolicy != kLifecycleAuto;
}

}  // namespace

// Passes no explicit mode, so where a mode is written at all it is derived from the run's
// RuntimeGenerationApproval flag.
Status CreateAgentPlatformInitialTaskRun(const Database& db, const Context& ctx,
                                         AgentPlatformTaskPO* task, AgentPlatformRunPO* run,
                                         AgentPlatformMessagePO* message,
                                         AgentPlatformActivityPO* activity,
                                         std::span<AgentPlatformActivityEventPO* const> events) {
  return CreateAgentPlatformInitialTaskRunWithApprovalMode(db, ctx, std::nullopt, task, run,
                                                           message, activity, events);
}

// Stores task, run, message, activity and events together or not at all. A thread that already has
// a running or waiting task yields ErrAgentPlatformActiveTaskExists. On any failure the caller's
// rows keep their former contents, because the work is done on copies.
Status CreateAgentPlatformInitialTaskRunWithApprovalMode(
    const Database& db, const Context& ctx,
    const std::optional<AgentPlatformInitialApprovalMode>& mode, AgentPlatformTaskPO* task,
    AgentPlatformRunPO* run, AgentPlatformMessagePO* message, AgentPlatformActivityPO* activity,
    std::span<AgentPlatformActivityEventPO* const> events) {
  if (Status st = lifecycleCheckProjection(task, run, message, activity, events); !st) {
    return Fail(st.error());
  }
  // A mode that would be applied is refused before anything is sent.
  if (mode.has_value() && lifecycleWritesApprovalMode(*task) &&
      !internal::validInitialGenerationApprovalMode(mode->Mode)) {
    return lifecycleCreateError("invalid approval mode");
  }

  // The rows as stored; the caller's rows take them over once the transaction has committed.
  AgentPlatformTaskPO taskRow = *task;
  AgentPlatformRunPO runRow = *run;
  AgentPlatformMessagePO messageRow = *message;
  AgentPlatformActivityPO activityRow = *activity;
  std::vector<AgentPlatformActivityEventPO> eventRows;
  eventRows.reserve(events.size());
  for (const AgentPlatformActivityEventPO* event : events) {
    eventRows.push_back(*event);
    // An event without a run ID takes that of the new run. One that is already set is kept as
    // given, since the projection check does not compare it.
    if (eventRows.back().RunID.empty()) eventRows.back().RunID = runRow.RunID;
  }

  // The body must go through the guarded database it is handed, not through db, for its statements
  // to belong to the guarded write.
  Status st = WithAccountDeletionRunWrite(
      db, ctx, taskRow.UserID, taskRow.ProjectID, [&](const Database& guarded) -> Status {
        return guarded.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
          const Database inTx = guarded.WithTx(tx);
          if (tx.Dialect() == orm::kPostgres) {
            // The FOR UPDATE below can lock only rows that exist. With no active task in the
            // thread, two creators could both find nothing and go on, so PostgreSQL first takes a
            // lock keyed by the thread, held until the transaction ends.
            if (Status lock = tx.AdvisoryXactLock(
                    ctx, AdvisoryLockKey("agent_platform_task_create", taskRow.ThreadID));
                !lock) {
              return Fail(lock.error());
            }
          }
          ZELNOR_ASSIGN_OR_RETURN(
              std::optional<AgentPlatformTaskPO> active,
              tx.Model<AgentPlatformTaskPO>()
                  .Where("thread_id = ? AND status IN ('running', 'waiting_user')",
                         taskRow.ThreadID)
                  .ForUpdate()
                  .FirstOrNone(ctx));
          if (active) return ErrAgentPlatformActiveTaskExists;

          if (Status ins = tx.Create(ctx, &taskRow); !ins) {
            // A unique violation on the task row gives the same answer as the lookup above, so a
            // caller handles one error for both. Violations on the rows that follow are returned
            // as they are.
            if (IsUniqueConstraintViolation(ins.error())) return ErrAgentPlatformActiveTaskExists;
            return Fail(ins.error());
          }
          if (Status ins = tx.Create(ctx, &runRow); !ins) return Fail(ins.error());
          if (Status ins = tx.Create(ctx, &messageRow); !ins) return Fail(ins.error());
          if (Status ins = tx.Create(ctx, &activityRow); !ins) return Fail(ins.error());

          if (lifecycleWritesApprovalMode(taskRow)) {
            // An explicit mode is applied as given. Without one, the session default is "ask" if
            // the run has RuntimeGenerationApproval set and "auto" otherwise.
            if (mode.has_value()) {
              if (Status ap =
                      internal::applyInitialGenerationApprovalMode(inTx, ctx, taskRow, *mode);
                  !ap) {
                return Fail(ap.error());
              }
            } else {
              auto ensured = EnsureGenerationApprovalSessionModeDefault(
                  inTx, ctx, taskRow.ProjectID, taskRow.ThreadID, taskRow.UserID,
                  runRow.RuntimeGenerationApproval ? "ask" : "auto", runRow.RunID,
                  taskRow.CreatedAt);
              if (!ensured) return Fail(ensured.error());
            }
          }
          // The events in list order, one statement.
          Result<int64_t> inserted = tx.Model<AgentPlatformActivityEventPO>().CreateInBatches(
              ctx, &eventRows, eventRows.size());
          if (!inserted) return Fail(inserted.error());
          return Ok();
        });
      });
  if (!st) return Fail(st.error());
  *task = std::move(taskRow);
  *run = std::move(runRow);
  *message = std::move(messageRow);
  *activity = std::move(activityRow);
  for (size_t i = 0; i < events.size(); ++i) *events[i] = std::move(eventRows[i]);
  return Ok();
}

// Returns the events it wrote: one for each running activity by ascending activity_seq, then one
// for the task. A blank task ID or a task that is already final gives an empty list and no error.
Result<std::vector<AgentPlatformActivityEventPO>> TerminateAgentPlatformTask(
    const Database& db, const Context& ctx, std::string_view taskID, std::string_view taskStatus,
    std::string_view activityStatus, std::string_view errorCode, std::string_view safeErrorMessage,
    std::string_view sourceEventID, Time occurredAt,
    const AgentPlatformActivitySnapshotBuilder& activityPayload,
    const AgentPlatformTaskBuilder& taskPayload) {
  const std::string id(TrimSpace(taskID));
  if (id.empty()) return std::vector<AgentPlatformActivityEventPO>{};
  // Runs before the transaction opens, so text that cannot be stored is refused without taking a
  // lock.
  for (std::string_view text :
       {taskID, taskStatus, activityStatus, errorCode, safeErrorMessage, sourceEventID}) {
    if (!StorableText(text)) {
      return Fail(Error::New(std::string(kTerminateTaskTextRefused)));
    }
  }
  // An unset time means now. It is fixed once, so the activities, the task and their events all
  // carry the same moment.
  if (occurredAt == Time{}) occurredAt = db.DB.Now();

  using Events = std::vector<AgentPlatformActivityEventPO>;
  return db.DB.Transaction<Events>(ctx, [&](orm::Session& tx) -> Result<Events> {
    const Database inTx = db.WithTx(tx);
    Result<AgentPlatformTaskPO> locked = LockAgentPlatformTask(inTx, ctx, id);
    if (!locked) return Fail(locked.error());
    AgentPlatformTaskPO task = std::move(*locked);
    // Judged under the row lock, so of two concurrent terminations the later one sees the final
    // status and leaves the first outcome in place.
    if (lifecycleFinalTaskStatus(task.Status)) return Events{};

    // The order here becomes the order of the events. Activities with another status are left
    // alone.
    ZELNOR_ASSIGN_OR_RETURN(std::vector<AgentPlatformActivityPO> running,
                            tx.Model<AgentPlatformActivityPO>()
                                .Where("task_id = ? AND status = ?", task.TaskID, "running")
                                .Order("activity_seq ASC")
                                .ForUpdate()
                                .All(ctx));
    std::vector<AgentPlatformActivityEventPO> events;
    for (AgentPlatformActivityPO& activity : running) {
      activity.Status = std::string(activityStatus);
      activity.Revision += 1;
      activity.EndedAt = occurredAt;
      // Content sealed earlier keeps its own seal time.
      if (!activity.ContentSealedAt.has_value()) activity.ContentSealedAt = occurredAt;
      activity.SafeErrorCode = std::string(errorCode);
      activity.SafeErrorMessage = std::string(safeErrorMessage);
      AgentPlatformEventSource source;
      source.Engine = "gateway";
      // The suffix keeps IDs from one source event apart: source "e1" gives "e1:activity:a1" for
      // activity a1 and "e1:task" for the task.
      source.EventID = std::string(sourceEventID) + ":activity:" + activity.ActivityID;
      source.OccurredAt = occurredAt;
      // Built after the fields above are set, so that the event describes the ended activity and
      // not the running one.
      Result<AgentPlatformActivityEventPO> event =
          NextAgentPlatformActivitySnapshotEvent(task, activity, source, activityPayload);
      if (!event) return Fail(event.error());
      if (Status s = tx.Save(ctx, &activity); !s) return Fail(s.error());
      events.push_back(std::move(*event));
    }

    task.Status = std::string(taskStatus);
    // Rises by one per termination, however many activities ended with it.
    task.Revision += 1;
    task.ErrorCode = std::string(errorCode);
    task.SafeErrorMessage = std::string(safeErrorMessage);
    task.FinishedAt = occurredAt;
    AgentPlatformEventSource source;
    source.Engine = "gateway";
    source.EventID = std::string(sourceEventID) + ":task";
    source.OccurredAt = occurredAt;
    Result<AgentPlatformActivityEventPO> event =
        NextAgentPlatformTaskUpdatedEvent(task, source, taskPayload);
    if (!event) return Fail(event.error());
    events.push_back(std::move(*event));
    if (Status s = tx.Save(ctx, &task); !s) return Fail(s.error());
    // An error here fails the transaction, which also takes back the activity and task rows saved
    // before.
    if (Status s = InsertAgentPlatformActivityEvents(inTx, ctx, events); !s) {
      return Fail(s.error());
    }
    return events;
  });
}

// Completes the run and leaves the task unchanged. Repeating the call with matching or empty
// cursor and payload succeeds with AlreadyApplied set and writes nothing. A state that does not
// allow the handoff gives an error that wraps ErrAgentPlatformFinalizeConflict.
Result<SettleAgentPlatformRunForWorkflowHandoffResult> SettleAgentPlatformRunForWorkflowHandoff(
    const Database& db, const Context& ctx,
    const SettleAgentPlatformRunForWorkflowHandoffInput& in) {
  const std::string taskID(TrimSpace(in.TaskID));
  const std::string runID(TrimSpace(in.RunID));
  const std::string sseID(TrimSpace(in.PlatformSSEID));
  // A version left at zero is refused here, so it cannot pass as a mere mismatch later.
  if (taskID.empty() || runID.empty() || in.ExpectedExperienceVersion <= 0 ||
      in.ExpectedActivitySchemaVersion <= 0) {
    return Fail(Errorf(
        "settle agent platform workflow handoff: task, run and protocol identity are required"));
  }
  // Used only when the run is completed by this call; a replay returns the stored FinishedAt.
  const Time occurredAt = in.OccurredAt == Time{} ? db.DB.Now() : in.OccurredAt;

  using SettleResult = SettleAgentPlatformRunForWorkflowHandoffResult;
  return db.DB.Transaction<SettleResult>(ctx, [&](orm::Session& tx) -> Result<SettleResult> {
    const Database inTx = db.WithTx(tx);
    Result<AgentPlatformTaskPO> locked = LockAgentPlatformTask(inTx, ctx, taskID);
    if (!locked) return Fail(locked.error());
    AgentPlatformTaskPO task = std::move(*locked);
    AgentPlatformRunPO run;
    // Looking up by both IDs means that a run of another task is reported as not found. The run is
    // locked after the task.
    if (Status s = tx.Model<AgentPlatformRunPO>()
                       .Where("run_id = ? AND task_id = ?", runID, taskID)
                       .ForUpdate()
                       .First(ctx, &run);
        !s) {
      return Fail(s.error());
    }
    // Comes before the run's status is looked at, so even a replay is accepted only while the task
    // is running on this same run. Once the task has finished or moved to another run, the
    // repeated call is a conflict.
    if (task.ExperienceVersion != in.ExpectedExperienceVersion ||
        task.ActivitySchemaVersion != in.ExpectedActivitySchemaVersion ||
        task.Status != "running" || task.CurrentRunID != run.RunID ||
        task.CancelRequestedAt.has_value() || !lifecycleBlank(task.ActiveQuestionID)) {
      return Fail(Errorf("%w: task no longer accepts workflow terminal handoff",
                         ErrAgentPlatformFinalizeConflict));
    }
    // Refuses a report from a session the run has left behind, for example "sess-0" when the run
    // holds "sess-1".
    if (Status s = CheckAgentPlatformTerminalSession(inTx, ctx, run, in.ObservedPlatformSessionID);
        !s) {
      return Fail(s.error());
    }
    Result<bool> resumeOpen =
        nativeprotocol::NativeProtocolAPResumeUnsettledExcept(ctx, tx, task.TaskID, "");
    if (!resumeOpen) return Fail(resumeOpen.error());
    bool busy = *resumeOpen;
    // The second query is needed only if no resume is open, as either one is enough to block the
    // handoff.
    if (!busy) {
      Result<bool> retryOpen =
          nativeprotocol::NativeProtocolRetryDecisionPending(ctx, tx, task.TaskID);
      if (!retryOpen) return Fail(retryOpen.error());
      busy = *retryOpen;
    }
    if (busy) {
      // Wraps both errors, so a caller can handle this as a conflict or single out the generation
      // that is still active.
      return Fail(Errorf("%w: %w", ErrAgentPlatformFinalizeConflict,
                         ErrAgentPlatformNativeGenerationActive));
    }
    if (run.ProjectID != task.ProjectID || run.ThreadID != task.ThreadID ||
        run.ConversationID != task.ConversationID) {
      return Fail(
          Errorf("%w: workflow handoff run ownership mismatch", ErrAgentPlatformFinalizeConflict));
    }
    SettleResult out;
    // The trimmed status picks the branch, but the replay test below uses the raw one. A stored "
    // completed" thus counts as final without being accepted as a replay.
    const std::string_view status = TrimSpace(run.Status);
    if (lifecycleFinalTaskStatus(status)) {
      // Only "completed" can be a replay; a failed or canceled run is a conflict. An empty cursor
      // or payload matches whatever is stored, and a given payload is compared by content, so key
      // order and spacing do not matter.
      const bool replay = run.Status == "completed" &&
                          (sseID.empty() || sseID == run.LastPlatformSSEID) &&
                          (in.RunTerminalPayloadJSON.empty() ||
                           AgentPlatformJSONSemanticallyEqual(in.RunTerminalPayloadJSON.text,
                                                              run.TerminalPayloadJSON.text));
      if (!replay) {
        return Fail(Errorf("%w: stored workflow handoff terminal differs",
                           ErrAgentPlatformFinalizeConflict));
      }
      out.AlreadyApplied = true;
    } else if (status == "created" || status == "running") {
      run.Status = "completed";
      // Without a new cursor the last one recorded stays, whereas the payload is replaced even by
      // an empty one.
      if (!sseID.empty()) run.LastPlatformSSEID = sseID;
      run.TerminalPayloadJSON = in.RunTerminalPayloadJSON;
      run.ErrorCode.clear();
      run.ErrorMessage.clear();
      run.FinishedAt = occurredAt;
      if (Status s = tx.Save(ctx, &run); !s) return Fail(s.error());
    } else {
      // Reached by statuses that are neither final nor open for completion, such as
      // awaiting_tool_results. The run is left as it is.
      return Fail(Errorf("%w: run status %s cannot hand off to Workflow",
                         ErrAgentPlatformFinalizeConflict, run.Status));
    }
    out.Task = std::move(task);
    out.Run = std::move(run);
    return out;
  });
}

// True only for a waiting task that is held by a batch alone. A single approval or an open
// question takes precedence and gives false.
bool HasPendingAgentPlatformGenerationApproval(const AgentPlatformTaskPO& task) {
  if (task.Status != "waiting_user") return false;
  if (!lifecycleBlank(task.ActiveApprovalID) || !lifecycleBlank(task.ActiveQuestionID)) {
    return false;
  }
  const bool approvalBatch = !lifecycleBlank(task.ActiveApprovalBatchID);
  const bool nativeBatch = !lifecycleBlank(task.ActiveNativeHITLBatchID);
  // Exactly one kind of batch must be set: an approval batch alone or a native batch alone gives
  // true, while both together or neither give false.
  return approvalBatch != nativeBatch;
}

}  // namespace zelnor::database
