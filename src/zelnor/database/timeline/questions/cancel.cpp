/*
 * Ends, or records a request to end, a question that an agent task has put to its user. Three
 * entry points each validate their input and then do all their work in one database transaction.
 * The request path records intent only: at most it marks a running task and stores a command for
 * the current continuation, leaving question and activity as they are. The other two cancel the
 * question and its activity through shared helpers, clear the task's active question and insert
 * events. Rows are locked task first, then run, then the rest, so concurrent callers for one task
 * queue on its row.
 */
#include "zelnor/database/timeline/questions/cancel.h"

#include <chrono>
#include <utility>

#include "zelnor/base/ids.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/timeline/questions/continuations.h"
#include "zelnor/database/timeline/tasks/json.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

namespace {

// The RunReason that marks a run as a continuation started by an answer. Such a run has a source
// question and a parent run that asked it, and the request path relies on both.
constexpr std::string_view kCancelQuestionAnswerReason = "question_answer";

// The payload of a cancel command, members in sorted order.
struct cancelCommandPayload {
  std::string ClientCancelID;
  std::string QuestionID;
  std::string RunID;
  // Written into the stored payload, so changing it makes a repeated request with an already
  // stored command compare as different and end in a conflict.
  int64_t SchemaVersion = 1;
  std::string TaskID;

  // Built once on first use and deliberately never freed, so no destructor runs at process exit
  // while another thread may still be marshalling. The names given here are the stored JSON keys;
  // renaming one breaks the comparison with commands already in the table.
  static const json::Record<cancelCommandPayload>& JsonRecord() {
    static const auto& r =
        *new auto(json::Record<cancelCommandPayload>("cancelCommandPayload")
                      .Field("client_cancel_id", &cancelCommandPayload::ClientCancelID)
                      .Field("question_id", &cancelCommandPayload::QuestionID)
                      .Field("run_id", &cancelCommandPayload::RunID)
                      .Field("schema_version", &cancelCommandPayload::SchemaVersion)
                      .Field("task_id", &cancelCommandPayload::TaskID));
    return r;
  }
};

// The text goes through "%s" so that a percent sign in a refusal would be printed and not read as
// a format directive.
Error cancelRefusal(std::string_view text) { return Errorf("%s", text); }

// Loads one row of type R with FOR UPDATE, binding args to the "?" marks in order. An error from
// First, a missing row included, is passed on unchanged, so callers can still recognise the ORM's
// not-found error. The callers here pair the row's id with the task id, so a row of another task
// is not found instead of being locked. The lock lasts until the surrounding transaction ends,
// which is why tx must be a transaction's session.
template <class R, class... A>
Result<R> cancelLock(const orm::Session& tx, const Context& ctx, std::string condition,
                     const A&... args) {
  R row;
  Status st = tx.Model<R>().Where(std::move(condition), args...).ForUpdate().First(ctx, &row);
  if (!st) return Fail(st.error());
  return row;
}

// The open question and its activity, FOR UPDATE, checked against the run that asked.
struct cancelOpenQuestion {
  AgentPlatformQuestionPO question;
  AgentPlatformActivityPO activity;
};

// Locks the question before its activity, because the activity's id is read from the question row.
// The question must still await the user and must have been asked by runID; its activity must be a
// running "waiting_user" one. With activityOfRun the activity must also belong to runID, which the
// native cancel does not demand. A state mismatch is a conflict, while a missing row keeps the
// ORM's error.
Result<cancelOpenQuestion> cancelLockOpenQuestion(const orm::Session& tx, const Context& ctx,
                                                  const AgentPlatformTaskPO& task,
                                                  std::string_view questionID,
                                                  std::string_view runID, bool activityOfRun) {
  Result<AgentPlatformQuestionPO> question = cancelLock<AgentPlatformQuestionPO>(
      tx, ctx, "question_id = ? AND task_id = ?", std::string(questionID), task.TaskID);
  if (!question) return Fail(question.error());
  // Tested under the lock: if an answer or another cancel changed the status first, this caller
  // sees the new value here and stops before changing anything.
  if (question->Status != "awaiting_user" || question->AskedRunID != runID) {
    return Fail(ErrAgentPlatformQuestionStateConflict);
  }
  Result<AgentPlatformActivityPO> activity = cancelLock<AgentPlatformActivityPO>(
      tx, ctx, "activity_id = ? AND task_id = ?", question->ActivityID, task.TaskID);
  if (!activity) return Fail(activity.error());
  if ((activityOfRun && activity->RunID != runID) || activity->Kind != "waiting_user" ||
      activity->Status != "running") {
    return Fail(ErrAgentPlatformQuestionStateConflict);
  }
  return cancelOpenQuestion{std::move(*question), std::move(*activity)};
}

// The question and its activity as a cancel leaves them.
Status cancelQuestionAndActivity(cancelOpenQuestion& open, Time now,
                                 const AgentPlatformQuestionDisplayBuilder& buildQuestionDisplay) {
  // Changes the loaded rows in memory only; the caller saves them. The question is updated first
  // because the display is built from it and has to show the canceled state. If the builder fails,
  // the question is already changed while the activity is not, so the caller must return the error
  // without saving either.
  open.question.Status = "canceled";
  open.question.Revision += 1;
  open.question.CanceledAt = now;
  Result<std::string> display = buildQuestionDisplay(open.question);
  if (!display) return Fail(display.error());
  open.activity.Status = "canceled";
  open.activity.Revision += 1;
  open.activity.EndedAt = now;
  open.activity.DisplayPayloadJSON = orm::Json(std::move(*display));
  return Ok();
}

}  // namespace

// The same input gives the same id, so a repeated request derives the command it stored before.
// The input is hashed as passed: " c1" and "c1" give different ids, so trimming is up to the
// caller.
std::string AgentPlatformQuestionCancelCommandID(std::string_view cancelRequestID) {
  return "cmd_question_cancel_" + UUIDv5(kNamespaceOID, cancelRequestID);
}

// Works through the locks in the order task, current run, open question, source question, start
// command. It then looks up the cancel command by key and creates it if there is none. Repeating a
// request with the same id therefore changes nothing and returns the stored command. For a waiting
// task whose current run is no continuation it writes nothing and just returns the locked rows'
// contents, so the question itself still has to be canceled elsewhere.
Result<RequestAgentPlatformQuestionCancelResult> RequestAgentPlatformQuestionCancel(
    const Database& db, const Context& ctx, std::string_view projectID, std::string_view threadID,
    int64_t userID, std::string_view requestedRunID, std::string_view cancelRequestID, Time now) {
  // A blank id would record a cancel intent that other writers read as absent, and every blank
  // request would share one cancel command across all tasks.
  if (IsBlank(cancelRequestID)) return Fail(cancelRefusal(kRequestQuestionCancelIDRequired));
  // A blank project or thread names no thread: tasks stored with those columns empty are not its.
  if (BlankID(projectID) || BlankID(threadID)) return Fail(orm::ErrRecordNotFound);
  // Trimmed once, here: the stored request, the comparison with an earlier request and the cancel
  // command's id, key and payload all use this value, so one request written with surrounding
  // white space or without it is one command.
  const std::string cancelID(TrimSpace(cancelRequestID));

  return db.DB.Transaction<RequestAgentPlatformQuestionCancelResult>(
      ctx, [&](orm::Session& tx) -> Result<RequestAgentPlatformQuestionCancelResult> {
        RequestAgentPlatformQuestionCancelResult out;
        AgentPlatformTaskPO task;
        // Only the two listed statuses can come back, which the later test for "waiting_user"
        // relies on: a task failing it is "running". Ordering by task_id makes the choice
        // repeatable when a thread has several such tasks.
        if (Status found =
                tx.Model<AgentPlatformTaskPO>()
                    .Where("project_id = ? AND thread_id = ? AND user_id = ?",
                           std::string(projectID), std::string(threadID), userID)
                    .Where("?",
                           IDIn(tx, "status", std::vector<std::string>{"waiting_user", "running"}))
                    .Order("task_id ASC")
                    .ForUpdate()
                    .First(ctx, &task);
            !found) {
          return Fail(found.error());
        }
        Result<AgentPlatformRunPO> run = cancelLock<AgentPlatformRunPO>(
            tx, ctx, "run_id = ? AND task_id = ?", task.CurrentRunID, task.TaskID);
        if (!run) return Fail(run.error());
        const bool continuation = run->RunReason == kCancelQuestionAnswerReason;

        // An empty requestedRunID accepts whatever run is current. Otherwise a caller may still
        // name the run that asked: with current run "r1" being a continuation of "r0", both "r0"
        // and "r1" pass and "r2" is a conflict. If "r1" is no continuation, only "r1" passes.
        if (!requestedRunID.empty() && requestedRunID != run->RunID &&
            !(continuation && run->ParentRunID == requestedRunID)) {
          return Fail(ErrAgentPlatformQuestionStateConflict);
        }
        // The task is "running" here. Without a continuation the run is ordinary work and not the
        // handling of an answer, so this call refuses it.
        if (task.Status != "waiting_user") {
          if (!continuation) return Fail(ErrAgentPlatformQuestionStateConflict);
          // A repeat with the same id falls through without a write, so the first request time and
          // the revision stay as they were. A different id is a conflict. The stored id is trimmed
          // for the comparison because cancelID already is.
          if (task.CancelRequestedAt) {
            if (TrimSpace(task.CancelRequestID) != cancelID) {
              return Fail(ErrAgentPlatformQuestionStateConflict);
            }
          } else {
            task.CancelRequestedAt = now;
            task.CancelRequestID = cancelID;
            task.Revision += 1;
            if (Status saved = tx.Save(ctx, &task); !saved) return Fail(saved.error());
          }
        }
        // A task that is running again may have no open question; Question then stays empty, which
        // is not an error. An id that is set but has no row is one.
        if (!task.ActiveQuestionID.empty()) {
          Result<AgentPlatformQuestionPO> open = cancelLock<AgentPlatformQuestionPO>(
              tx, ctx, "question_id = ? AND task_id = ?", task.ActiveQuestionID, task.TaskID);
          if (!open) return Fail(open.error());
          out.Question = std::move(*open);
        }
        // Depends on the run alone, so a waiting task whose current run is a continuation also
        // gets a cancel command, although its cancel request fields are not set above.
        if (continuation) {
          Result<AgentPlatformQuestionPO> source = cancelLock<AgentPlatformQuestionPO>(
              tx, ctx, "question_id = ? AND task_id = ?", run->SourceQuestionID, task.TaskID);
          if (!source) return Fail(source.error());
          // Rebuilds the idempotency key of the start command from the answer's client id: answer
          // "a1" gives "question_answer:a1".
          const std::string startKey = "question_answer:" + source->ClientAnswerID;
          // The candidate types are tried in the order returned and the first match wins. When
          // none matches, StartCommand stays empty and the cancel command is still stored.
          for (const std::string& type :
               AgentPlatformQuestionContinuationCommandTypes(run->ContinuationContextJSON.text)) {
            ZELNOR_ASSIGN_OR_RETURN(
                std::optional<AgentPlatformTaskCommandPO> start,
                tx.Model<AgentPlatformTaskCommandPO>()
                    .Where("task_id = ? AND command_type = ? AND idempotency_key = ?", task.TaskID,
                           type, startKey)
                    .ForUpdate()
                    .FirstOrNone(ctx));
            if (start) {
              out.StartCommand = std::move(*start);
              break;
            }
          }

          // Uses the current run's id, not requestedRunID. With current run "r1" and asking run
          // "r0", a first request naming "r0" and a repeat naming "r1" thus produce the same
          // payload and agree on one command.
          Result<std::string> payload =
              json::Marshal(cancelCommandPayload{.ClientCancelID = cancelID,
                                                 .QuestionID = source->QuestionID,
                                                 .RunID = run->RunID,
                                                 .SchemaVersion = 1,
                                                 .TaskID = task.TaskID});
          if (!payload) return Fail(payload.error());
          AgentPlatformTaskCommandPO cancel;
          cancel.CommandID = AgentPlatformQuestionCancelCommandID(cancelID);
          cancel.TaskID = task.TaskID;
          cancel.CommandType = std::string(kAgentPlatformCancelContinuationCommandType);
          cancel.IdempotencyKey = "question_cancel:" + cancelID;
          cancel.PayloadJSON = orm::Json(*payload);
          cancel.Status = "pending";
          cancel.Attempts = 0;
          cancel.CreatedAt = now;
          cancel.UpdatedAt = now;
          // Searches by key alone, without the task id, so a request id already used for another
          // task is found and refused below instead of being taken as new.
          ZELNOR_ASSIGN_OR_RETURN(std::optional<AgentPlatformTaskCommandPO> stored,
                                  tx.Model<AgentPlatformTaskCommandPO>()
                                      .Where("idempotency_key = ?", cancel.IdempotencyKey)
                                      .FirstOrNone(ctx));
          if (!stored) {
            if (Status created = tx.Create(ctx, &cancel); !created) return Fail(created.error());
            // Lets a new command pass through the same check and return path as one found in the
            // table.
            stored = cancel;
          }
          // The key only proves that the request id was used before. Task, type and payload must
          // agree as well, or the caller would be handed a command that stops something else.
          // Payloads are compared as JSON values, because the stored text need not match the
          // marshalled text byte for byte.
          if (stored->TaskID != task.TaskID ||
              stored->CommandType != kAgentPlatformCancelContinuationCommandType ||
              !AgentPlatformJSONSemanticallyEqual(stored->PayloadJSON.text, *payload)) {
            return Fail(Errorf("%w: cancel command %s belongs to another request",
                               ErrAgentPlatformQuestionStateConflict, stored->CommandID));
          }
          out.CancelCommand = std::move(*stored);
        }
        out.Task = std::move(task);
        out.Run = std::move(*run);
        return out;
      });
}

// Everything is checked and changed in memory first, then both events are built, and only then are
// rows saved; a failing builder therefore returns before the first write. A second call after a
// success is a conflict, since the task is then "canceled" and no longer "waiting_user".
Result<CancelWaitingAgentPlatformQuestionResult> CancelWaitingAgentPlatformQuestion(
    const Database& db, const Context& ctx, std::string_view taskID, std::string_view runID,
    std::string_view cancelRequestID, Time now,
    const AgentPlatformActivitySnapshotBuilder& buildActivityPayload,
    const AgentPlatformTaskBuilder& buildTaskPayload,
    const AgentPlatformQuestionDisplayBuilder& buildQuestionDisplay,
    const std::vector<AgentPlatformTaskCommandClaim>& commandClaims) {
  // Blank ids are refused but the others are not trimmed: they are matched, stored and put into
  // event ids exactly as passed.
  if (IsBlank(taskID) || IsBlank(runID) || IsBlank(cancelRequestID)) {
    return Fail(cancelRefusal(kCancelWaitingQuestionIdentityRequired));
  }
  // The vector serves as an optional value: no element means that no command is being settled, and
  // one element is the claim.
  if (commandClaims.size() > 1) return Fail(cancelRefusal(kCancelWaitingQuestionOneClaim));
  const AgentPlatformTaskCommandClaim* claim =
      commandClaims.empty() ? nullptr : &commandClaims.front();
  // A claim has to name a command, a positive attempt and one of the two final statuses, since
  // FinalStatus is later written to the command row as it stands.
  if (claim != nullptr && (IsBlank(claim->CommandID) || claim->Attempt <= 0 ||
                           (claim->FinalStatus != "succeeded" && claim->FinalStatus != "failed"))) {
    return Fail(cancelRefusal(kCancelWaitingQuestionInvalidClaim));
  }
  const std::string task_id(taskID);
  const std::string run_id(runID);
  const std::string cancelID(cancelRequestID);

  return db.DB.Transaction<CancelWaitingAgentPlatformQuestionResult>(
      ctx, [&](orm::Session& tx) -> Result<CancelWaitingAgentPlatformQuestionResult> {
        CancelWaitingAgentPlatformQuestionResult out;
        // Binds the database handle to this transaction, so the task lock and the event insert
        // commit or roll back with the saves made through tx.
        Database inTx = db.WithTx(tx);
        Result<AgentPlatformTaskPO> task = LockAgentPlatformTask(inTx, ctx, task_id);
        if (!task) return Fail(task.error());
        Result<AgentPlatformRunPO> run =
            cancelLock<AgentPlatformRunPO>(tx, ctx, "run_id = ? AND task_id = ?", run_id, task_id);
        if (!run) return Fail(run.error());
        // The asking run must have completed and still be current. If the task has moved on to
        // "r1", a cancel for "r0" is a conflict, even though "r0" itself is completed.
        if (task->Status != "waiting_user" || task->CurrentRunID != run_id ||
            run->Status != "completed" || task->ActiveQuestionID.empty()) {
          return Fail(ErrAgentPlatformQuestionStateConflict);
        }
        std::optional<AgentPlatformTaskCommandPO> command;
        if (claim != nullptr) {
          Result<AgentPlatformTaskCommandPO> locked = cancelLock<AgentPlatformTaskCommandPO>(
              tx, ctx, "command_id = ? AND task_id = ?", claim->CommandID, task_id);
          if (!locked) return Fail(locked.error());
          // The attempt number shows whether the caller still holds the command. A claim for
          // attempt 2 is refused once the row says 3, so a late worker cannot settle a command
          // that has since been picked up again.
          if (locked->Status != "processing" || locked->Attempts != claim->Attempt) {
            return Fail(Errorf("%w: command %s is not held by this claim",
                               ErrAgentPlatformQuestionStateConflict, claim->CommandID));
          }
          command = std::move(*locked);
        }
        // Passing true requires the activity to belong to the asking run too, as this path settles
        // exactly that run's wait.
        Result<cancelOpenQuestion> open =
            cancelLockOpenQuestion(tx, ctx, *task, task->ActiveQuestionID, run_id, true);
        if (!open) return Fail(open.error());
        if (Status changed = cancelQuestionAndActivity(*open, now, buildQuestionDisplay);
            !changed) {
          return Fail(changed.error());
        }
        // Done before the events are built, because both builders read the task and must describe
        // it as canceled with no active question.
        task->Status = "canceled";
        task->Revision += 1;
        task->ActiveQuestionID.clear();
        task->CancelRequestID = cancelID;
        task->CancelRequestedAt = now;
        task->FinishedAt = now;

        // Shared prefix of both event ids: request "c1" gives "question_cancel:c1:activity" and
        // "question_cancel:c1:task". The suffix keeps the two apart.
        const std::string source = "question_cancel:" + cancelID;
        std::vector<AgentPlatformActivityEventPO> events;
        Result<AgentPlatformActivityEventPO> activityEvent =
            NextAgentPlatformActivitySnapshotEvent(*task, open->activity,
                                                   {.Engine = "gateway",
                                                    .EventID = source + ":activity",
                                                    .OccurredAt = now,
                                                    .RunID = run_id},
                                                   buildActivityPayload);
        if (!activityEvent) return Fail(activityEvent.error());
        events.push_back(std::move(*activityEvent));
        Result<AgentPlatformActivityEventPO> taskEvent = NextAgentPlatformTaskUpdatedEvent(
            *task,
            {.Engine = "gateway", .EventID = source + ":task", .OccurredAt = now, .RunID = run_id},
            buildTaskPayload);
        if (!taskEvent) return Fail(taskEvent.error());
        events.push_back(std::move(*taskEvent));

        if (Status saved = tx.Save(ctx, &open->question); !saved) return Fail(saved.error());
        if (Status saved = tx.Save(ctx, &open->activity); !saved) return Fail(saved.error());
        if (Status saved = tx.Save(ctx, &*task); !saved) return Fail(saved.error());
        // The command was locked and checked above, so its status still matches the claim.
        // Clearing NextAttemptAt leaves no retry time on a settled command, and the claim's error
        // code is copied for either final status.
        if (command) {
          command->Status = claim->FinalStatus;
          command->LastErrorCode = claim->ErrorCode;
          command->NextAttemptAt.reset();
          if (Status saved = tx.Save(ctx, &*command); !saved) return Fail(saved.error());
        }
        if (Status inserted = InsertAgentPlatformActivityEvents(inTx, ctx, events); !inserted) {
          return Fail(inserted.error());
        }
        // The moves come last, since the saves and the insert above still read these objects.
        out.Task = std::move(*task);
        out.Question = std::move(open->question);
        out.Activity = std::move(open->activity);
        out.Events = std::move(events);
        return out;
      });
}

// Used when the task's own cancel decides how the task ends: it removes the open question but
// leaves the task's status, finish time and cancel request fields alone. A second call is a
// conflict, because the active question id has been cleared by then.
Result<CancelWaitingAgentPlatformQuestionResult> CancelAgentPlatformQuestionForNativeTaskCancel(
    const Database& db, const Context& ctx, std::string_view taskID, std::string_view runID,
    std::string_view cancelRequestID, Time now,
    const AgentPlatformActivitySnapshotBuilder& buildActivityPayload,
    const AgentPlatformQuestionDisplayBuilder& buildQuestionDisplay) {
  const std::string task_id(TrimSpace(taskID));
  const std::string run_id(TrimSpace(runID));
  const std::string cancelID(TrimSpace(cancelRequestID));
  // Tested after trimming, so ids of white space only are refused. Empty builders are refused here
  // as well, before the transaction opens, because they would otherwise be called halfway through
  // it.
  if (task_id.empty() || run_id.empty() || cancelID.empty() || !buildActivityPayload ||
      !buildQuestionDisplay) {
    return Fail(cancelRefusal(kNativeCancelQuestionInvalidInput));
  }
  // One value serves the question, the activity and the event, so their times agree exactly: a
  // fraction of .123456789 seconds becomes .123456 in all three.
  const Time at = now.UTC().Truncate(std::chrono::microseconds(1));

  return db.DB.Transaction<CancelWaitingAgentPlatformQuestionResult>(
      ctx, [&](orm::Session& tx) -> Result<CancelWaitingAgentPlatformQuestionResult> {
        CancelWaitingAgentPlatformQuestionResult out;
        Database inTx = db.WithTx(tx);
        Result<AgentPlatformTaskPO> task = LockAgentPlatformTask(inTx, ctx, task_id);
        if (!task) return Fail(task.error());
        Result<AgentPlatformRunPO> run =
            cancelLock<AgentPlatformRunPO>(tx, ctx, "run_id = ? AND task_id = ?", run_id, task_id);
        if (!run) return Fail(run.error());
        // A view into run->Status, so run must stay unchanged while it is in use.
        const std::string_view runStatus = TrimSpace(run->Status);
        const std::string questionID(TrimSpace(task->ActiveQuestionID));
        // The cancel must already be recorded on the task under this same id; this call does not
        // record it. Any of the three ended statuses will do, unlike the waiting cancel, which
        // accepts "completed" only. The task's status is not examined.
        if (task->CurrentRunID != run_id || !task->CancelRequestedAt ||
            TrimSpace(task->CancelRequestID) != cancelID || questionID.empty() ||
            (runStatus != "failed" && runStatus != "canceled" && runStatus != "completed")) {
          return Fail(ErrAgentPlatformQuestionStateConflict);
        }
        // Passing false accepts an activity that belongs to another run. The question must still
        // have been asked by run_id.
        Result<cancelOpenQuestion> open =
            cancelLockOpenQuestion(tx, ctx, *task, questionID, run_id, false);
        if (!open) return Fail(open.error());
        if (Status changed = cancelQuestionAndActivity(*open, at, buildQuestionDisplay); !changed) {
          return Fail(changed.error());
        }
        task->ActiveQuestionID.clear();
        task->Revision += 1;
        // The "native_" prefix keeps this event id apart from the one the waiting cancel would
        // form for the same request id.
        Result<AgentPlatformActivityEventPO> ev = NextAgentPlatformActivitySnapshotEvent(
            *task, open->activity,
            {.Engine = "gateway",
             .EventID = "native_question_cancel:" + cancelID + ":activity",
             .OccurredAt = at,
             .RunID = run_id},
            buildActivityPayload);
        if (!ev) return Fail(ev.error());
        std::vector<AgentPlatformActivityEventPO> events{std::move(*ev)};

        // As in the waiting cancel, saving starts only once the event has been built, so a builder
        // error leaves the rows unwritten.
        if (Status saved = tx.Save(ctx, &open->question); !saved) return Fail(saved.error());
        if (Status saved = tx.Save(ctx, &open->activity); !saved) return Fail(saved.error());
        if (Status saved = tx.Save(ctx, &*task); !saved) return Fail(saved.error());
        if (Status inserted = InsertAgentPlatformActivityEvents(inTx, ctx, events); !inserted) {
          return Fail(inserted.error());
        }
        out.Task = std::move(*task);
        out.Question = std::move(open->question);
        out.Activity = std::move(open->activity);
        out.Events = std::move(events);
        return out;
      });
}

}  // namespace zelnor::database
