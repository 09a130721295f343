/*
 * Takes a question that a run asks the user through its life: the open stores it and parks the
 * task, the settle completes the asking run, and the answer stores the reply and hands the task to
 * a continuation run. These steps must come in that order, since the answer refuses a run that is
 * not settled. Each step cleans its input first, then works in one transaction that locks the
 * task, the run and the question in that order. A repeated call is recognised from the stored rows
 * and returns them without writing. The open and the answer also build activity and task events,
 * which draw their sequence numbers from the locked task row, so that row is saved in the same
 * transaction.
 */
#include "zelnor/database/timeline/questions/questions.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/timeline/questions/continuations.h"
#include "zelnor/database/timeline/questions/continuations_internal.h"
#include "zelnor/database/timeline/questions/questions_internal.h"
#include "zelnor/database/timeline/tasks/json.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

namespace {

constexpr std::string_view kQuestionAwaitingUser = "awaiting_user";
// Spelled like the task status that the functions below compare and set, but this is the kind of
// an activity; the question's own waiting status is awaiting_user.
constexpr std::string_view kQuestionActivityKind = "waiting_user";
constexpr std::string_view kQuestionSourceType = "main_question";
// Source engine of the events an answer writes; those of an open carry agent_platform instead.
constexpr std::string_view kQuestionGatewayEngine = "gateway";
constexpr std::string_view kAgentPlatformQuestionSourceEngine = "agent_platform";

// The text goes through a fixed format, so a percent sign in it is not read as a conversion.
Error questionRefusal(std::string_view text) { return Errorf("%s", text); }

std::string questionTrim(std::string_view s) { return std::string(TrimSpace(s)); }

// Whether text can be stored as the runtime sent it: valid UTF-8 without a NUL byte (PostgreSQL's
// text and jsonb hold neither), so that a question is refused before any statement instead of
// failing inside its transaction.
bool questionTextStorable(std::string_view s) { return StorableText(s); }

// Empty text is refused before parsing. A repeated key is accepted with its last value, which is
// also what PostgreSQL's jsonb keeps.
bool questionWellFormedJSON(std::string_view raw) {
  return !raw.empty() && json::Parse(raw, {json::Duplicates::kLastWins}).has_value();
}

// A task in one of these states accepts no further question; the open then ignores the call
// instead of failing it.
bool questionTaskFinal(std::string_view status) {
  return status == "completed" || status == "failed" || status == "canceled";
}

// The row FOR UPDATE; a missing row is the ORM's not-found error.
template <class R, class... A>
Result<R> questionLock(const orm::Session& tx, const Context& ctx, std::string condition,
                       const A&... args) {
  R row;
  // The row stays locked until the surrounding transaction ends, so checks made on it still hold
  // when the changes are saved.
  Status st = tx.Model<R>().Where(std::move(condition), args...).ForUpdate().First(ctx, &row);
  if (!st) return Fail(st.error());
  return row;
}

// The row without a lock; a missing row is the ORM's not-found error.
template <class R, class... A>
Result<R> questionRead(const orm::Session& tx, const Context& ctx, std::string condition,
                       const A&... args) {
  R row;
  Status st = tx.Model<R>().Where(std::move(condition), args...).First(ctx, &row);
  if (!st) return Fail(st.error());
  return row;
}

// The task's running reasoning activities, FOR UPDATE in activity_seq order.
Result<std::vector<AgentPlatformActivityPO>> questionLockReasoning(const orm::Session& tx,
                                                                   const Context& ctx,
                                                                   const std::string& taskID) {
  // The fixed order lets two transactions that lock the same activities take them in the same
  // sequence, and it also sets the order of their events in the open.
  return tx.Model<AgentPlatformActivityPO>()
      .Where("task_id = ? AND kind = ? AND status = ?", taskID, std::string("reasoning"),
             std::string("running"))
      .Order("activity_seq ASC")
      .ForUpdate()
      .All(ctx);
}

// Without a run id the source's RunID stays empty, as for the activity events of an open.
AgentPlatformEventSource questionSource(std::string_view engine, std::string eventID, Time at,
                                        std::string runID = {}) {
  return AgentPlatformEventSource{.Engine = std::string(engine),
                                  .EventID = std::move(eventID),
                                  .OccurredAt = at,
                                  .RunID = std::move(runID)};
}

// The continuation context that the answer itself stored: the continuation_context member of its
// command's payload (the answer checked it equal to the run's context). The run's own column is
// not it once the run has started: the start replaces it with the context the runtime accepted,
// which may carry more members. Empty when the payload holds no such member.
std::optional<std::string> questionAnsweredContext(const AgentPlatformTaskCommandPO& command) {
  Result<json::Value> payload = AgentPlatformDecodeJSON(command.PayloadJSON.text);
  if (!payload || !payload->IsObject()) return std::nullopt;
  const json::Value* carried = payload->Find("continuation_context");
  if (carried == nullptr) return std::nullopt;
  // Written anew from the parsed value, so spacing may differ from the stored text; the callers
  // therefore compare it by JSON meaning and not byte by byte.
  return json::Write(*carried);
}

// The stored continuation run carries what the answer's input run carries; its context is the one
// the answer stored.
bool questionSameContinuationRun(const AgentPlatformRunPO& stored, const AgentPlatformRunPO& in,
                                 std::string_view answeredContext) {
  // Status, cursor, terminal payload and times are left out on purpose: they change as the run
  // proceeds, and a late repeat of the answer must still match.
  return stored.RunID == in.RunID && stored.TaskID == in.TaskID &&
         stored.ParentRunID == in.ParentRunID && stored.SourceQuestionID == in.SourceQuestionID &&
         stored.ProjectID == in.ProjectID && stored.ThreadID == in.ThreadID &&
         stored.ConversationID == in.ConversationID && stored.RunReason == in.RunReason &&
         stored.InputVisibility == in.InputVisibility && stored.RunScope == in.RunScope &&
         stored.ClientRunID == in.ClientRunID && stored.RequestID == in.RequestID &&
         stored.SkillID == in.SkillID && stored.PlatformPresetID == in.PlatformPresetID &&
         stored.RuntimeGenerationApproval == in.RuntimeGenerationApproval &&
         AgentPlatformJSONSemanticallyEqual(answeredContext, in.ContinuationContextJSON.text);
}

bool questionSameContinuationCommand(const AgentPlatformTaskCommandPO& stored,
                                     const AgentPlatformTaskCommandPO& in,
                                     std::string_view answeredContext) {
  // The stored type may be the start-continuation type while the input carries the type derived
  // from the answered context. Both name the same command, so a repeat is not refused over that
  // difference; another type still is.
  const bool sameType =
      stored.CommandType == in.CommandType ||
      (stored.CommandType == kAgentPlatformStartContinuationCommandType &&
       in.CommandType == AgentPlatformQuestionContinuationCommandType(answeredContext));
  return stored.CommandID == in.CommandID && stored.TaskID == in.TaskID && sameType &&
         stored.IdempotencyKey == in.IdempotencyKey &&
         AgentPlatformJSONSemanticallyEqual(stored.PayloadJSON.text, in.PayloadJSON.text);
}

}  // namespace

// A blank id and an unknown id both give an empty optional, so an error here means that the query
// itself failed.
Result<std::optional<AgentPlatformQuestionPO>> GetAgentPlatformQuestionByID(
    const Database& db, const Context& ctx, std::string_view questionID) {
  if (BlankID(questionID)) return std::optional<AgentPlatformQuestionPO>();
  return db.DB.Model<AgentPlatformQuestionPO>()
      .Where("question_id = ?", TrimSpace(questionID))
      .FirstOrNone(ctx);
}

Time agentPlatformQuestionStorageTime(const Database& db, Time t) {
  if (t.IsZero()) return db.DB.Now();
  // PostgreSQL timestamps hold microseconds, so finer digits are cut before use: 12.3456789 s
  // becomes 12.345678 s. The rows and events returned to the caller then equal what a later read
  // gives.
  return t.UTC().Truncate(std::chrono::microseconds(1));
}

// Stores the question with its activity, seals running reasoning and sets the task to
// waiting_user. Three outcomes are not errors: a fresh open returns events, a repeat returns the
// stored question with Ignored set, and an open that no longer applies returns Ignored without a
// question.
Result<OpenAgentPlatformQuestionResult> OpenAgentPlatformQuestion(
    const Database& db, const Context& ctx, OpenAgentPlatformQuestionInput in,
    const AgentPlatformActivitySnapshotBuilder& buildActivityPayload,
    const AgentPlatformTaskBuilder& buildTaskPayload,
    const AgentPlatformQuestionDisplayBuilder& buildQuestionDisplay) {
  // Trims in place, so the lookups, comparisons and stored rows below use the same cleaned values.
  // One missing or unstorable id refuses the whole call before a transaction starts.
  for (std::string* s : {&in.TaskID, &in.RunID, &in.SourceEventID, &in.QuestionID, &in.ActivityID,
                         &in.ToolCallID, &in.QuestionPayloadHash}) {
    *s = questionTrim(*s);
    if (s->empty() || !questionTextStorable(*s)) {
      return Fail(questionRefusal(kOpenQuestionIdentityRequired));
    }
  }
  // The payload is required, but the message id may be empty; it just has to be storable.
  if (in.QuestionPayloadJSON.empty() || !questionTextStorable(in.QuestionPayloadJSON) ||
      !questionTextStorable(in.QuestionMessageID)) {
    return Fail(questionRefusal(kOpenQuestionIdentityRequired));
  }
  // Checked up front because the builders are called inside the transaction, when rows are already
  // locked.
  if (!buildActivityPayload || !buildTaskPayload || !buildQuestionDisplay) {
    return Fail(questionRefusal(kOpenQuestionBuildersRequired));
  }
  // Taken once, so the question, the activities and the events of this open share one time.
  const Time at = agentPlatformQuestionStorageTime(db, in.OccurredAt);

  return db.DB.Transaction<OpenAgentPlatformQuestionResult>(
      ctx, [&](orm::Session& tx) -> Result<OpenAgentPlatformQuestionResult> {
        OpenAgentPlatformQuestionResult out;
        Database inTx = db.WithTx(tx);
        // Task, then run, then question: the settle and the answer lock in this order too. Taking
        // them in another order here could deadlock with those calls.
        Result<AgentPlatformTaskPO> task = LockAgentPlatformTask(inTx, ctx, in.TaskID);
        if (!task) return Fail(task.error());
        Result<AgentPlatformRunPO> run = questionLock<AgentPlatformRunPO>(
            tx, ctx, "run_id = ? AND task_id = ?", in.RunID, in.TaskID);
        if (!run) return Fail(run.error());
        // A run and a tool call identify a repeated open. This lookup has to precede the task
        // checks, because the first open leaves the task in waiting_user and its repeat would
        // otherwise be refused as already pending.
        ZELNOR_ASSIGN_OR_RETURN(
            std::vector<AgentPlatformQuestionPO> existing,
            tx.Model<AgentPlatformQuestionPO>()
                .Where("asked_run_id = ? AND tool_call_id = ?", in.RunID, in.ToolCallID)
                .Limit(1)
                .ForUpdate()
                .All(ctx));
        out.Task = *task;
        out.Run = *run;

        if (!existing.empty()) {
          const AgentPlatformQuestionPO& q = existing.front();
          // The same tool call with another question id, activity id or payload hash is a
          // different question, not a repeat, and must not be answered with the stored one.
          if (q.QuestionID != in.QuestionID || q.ActivityID != in.ActivityID ||
              q.QuestionPayloadHash != in.QuestionPayloadHash) {
            return Fail(ErrAgentPlatformQuestionSourceConflict);
          }
          Result<AgentPlatformActivityPO> activity = questionRead<AgentPlatformActivityPO>(
              tx, ctx, "activity_id = ? AND task_id = ?", q.ActivityID, task->TaskID);
          if (!activity) return Fail(activity.error());
          out.Question = q;
          out.Activity = std::move(*activity);
          // Events stays empty on this path, since the first open has already stored them.
          out.Ignored = true;
          return out;
        }
        // The call comes too late or does not apply: other schema versions, a finished task, or a
        // run that is no longer current. It changes nothing and is no failure, so the caller
        // should test Ignored before using Question.
        if (task->ExperienceVersion != 2 || task->ActivitySchemaVersion != 1 ||
            questionTaskFinal(task->Status) || task->CurrentRunID != in.RunID) {
          out.Ignored = true;
          return out;
        }
        // A run that is still marked created may ask as well. Another run status is a conflict
        // even though the task itself is running.
        if (task->Status == "running") {
          if (run->Status != "created" && run->Status != "running") {
            return Fail(Errorf("%w: asking run has status %s",
                               ErrAgentPlatformQuestionStateConflict, run->Status));
          }
        } else if (task->Status == "waiting_user" || !task->ActiveQuestionID.empty()) {
          return Fail(ErrAgentPlatformQuestionAlreadyPending);
        } else {
          return Fail(Errorf("%w: run %s is not the running current task run",
                             ErrAgentPlatformQuestionStateConflict, in.RunID));
        }
        // Second guard for one open question per task: it looks at the question rows themselves,
        // in case one still waits although the task says running. The locked task keeps a
        // competing open from adding one after the count.
        Result<int64_t> open = tx.Model<AgentPlatformQuestionPO>()
                                   .Where("task_id = ? AND status = ?", task->TaskID,
                                          std::string(kQuestionAwaitingUser))
                                   .Count(ctx);
        if (!open) return Fail(open.error());
        if (*open > 0) return Fail(ErrAgentPlatformQuestionAlreadyPending);

        AgentPlatformQuestionPO question;
        question.QuestionID = in.QuestionID;
        question.TaskID = task->TaskID;
        question.ActivityID = in.ActivityID;
        question.AskedRunID = run->RunID;
        question.ToolCallID = in.ToolCallID;
        question.QuestionMessageID = questionTrim(in.QuestionMessageID);
        question.QuestionPayloadJSON = orm::Json(in.QuestionPayloadJSON);
        question.QuestionPayloadHash = in.QuestionPayloadHash;
        question.Status = std::string(kQuestionAwaitingUser);
        question.Revision = 1;
        question.CreatedAt = at;
        question.UpdatedAt = at;
        // The builder gets the finished question row, before a write has happened, so its failure
        // ends the call with nothing to undo.
        Result<std::string> display = buildQuestionDisplay(question);
        if (!display) return Fail(display.error());

        Result<std::vector<AgentPlatformActivityPO>> reasoning =
            questionLockReasoning(tx, ctx, task->TaskID);
        if (!reasoning) return Fail(reasoning.error());
        // Asking ends the reasoning that is still running. A seal time that is already set is
        // kept, so an activity sealed earlier does not seem to have been sealed by the question.
        // These are changes in memory, saved further down.
        for (AgentPlatformActivityPO& a : *reasoning) {
          a.Status = "succeeded";
          a.Revision += 1;
          a.EndedAt = at;
          if (!a.ContentSealedAt) a.ContentSealedAt = at;
        }

        AgentPlatformActivityPO activity;
        activity.ActivityID = in.ActivityID;
        activity.TaskID = task->TaskID;
        activity.RunID = run->RunID;
        activity.Kind = std::string(kQuestionActivityKind);
        activity.Status = "running";
        activity.Revision = 1;
        // Numbered from the locked task, so two calls cannot number activities of one task at the
        // same time.
        NumberAgentPlatformActivity(*task, activity);
        activity.SourceType = std::string(kQuestionSourceType);
        // Run id and question id joined: run r-1 and question q-1 give r-1:q-1.
        activity.SourceID = run->RunID + ":" + in.QuestionID;
        activity.UpstreamSourceID = in.ToolCallID;
        activity.DisplayPayloadJSON = orm::Json(std::move(*display));
        activity.StartedAt = at;
        activity.CreatedAt = at;
        activity.UpdatedAt = at;

        // Changed before the events are built, because the builders take their payload from this
        // task; built earlier, the task event would still show it running.
        task->Status = "waiting_user";
        task->ActiveQuestionID = in.QuestionID;
        task->CurrentRunID = run->RunID;
        task->Revision += 1;

        std::vector<AgentPlatformActivityEventPO> events;
        // One call stores several events, so each gets its own id from the source event: e-1 with
        // reasoning activity a-9 gives e-1:reasoning:a-9, followed by e-1:activity and e-1:task.
        // With one reasoning activity, NextEventSeq goes from 4 to 7.
        for (const AgentPlatformActivityPO& a : *reasoning) {
          Result<AgentPlatformActivityEventPO> ev = NextAgentPlatformActivitySnapshotEvent(
              *task, a,
              questionSource(kAgentPlatformQuestionSourceEngine,
                             in.SourceEventID + ":reasoning:" + a.ActivityID, at),
              buildActivityPayload);
          if (!ev) return Fail(ev.error());
          events.push_back(std::move(*ev));
        }
        Result<AgentPlatformActivityEventPO> activityEvent = NextAgentPlatformActivitySnapshotEvent(
            *task, activity,
            questionSource(kAgentPlatformQuestionSourceEngine, in.SourceEventID + ":activity", at),
            buildActivityPayload);
        if (!activityEvent) return Fail(activityEvent.error());
        events.push_back(std::move(*activityEvent));
        // Built last, so that a reader who follows the sequence sees the activities change before
        // the task turns to waiting.
        Result<AgentPlatformActivityEventPO> taskEvent = NextAgentPlatformTaskUpdatedEvent(
            *task,
            questionSource(kAgentPlatformQuestionSourceEngine, in.SourceEventID + ":task", at,
                           run->RunID),
            buildTaskPayload);
        if (!taskEvent) return Fail(taskEvent.error());
        events.push_back(std::move(*taskEvent));

        for (AgentPlatformActivityPO& a : *reasoning) {
          if (Status saved = tx.Save(ctx, &a); !saved) return Fail(saved.error());
        }
        if (Status created = tx.Create(ctx, &activity); !created) return Fail(created.error());
        if (Status created = tx.Create(ctx, &question); !created) return Fail(created.error());
        // Also stores the sequence counter that building the events advanced. Without this save
        // the next call would hand out the same numbers again.
        if (Status saved = tx.Save(ctx, &*task); !saved) return Fail(saved.error());
        if (Status inserted = InsertAgentPlatformActivityEvents(inTx, ctx, events); !inserted) {
          return Fail(inserted.error());
        }
        out.Task = std::move(*task);
        out.Question = std::move(question);
        out.Activity = std::move(activity);
        out.Events = std::move(events);
        return out;
      });
}

// Completes the asking run while its question waits. It leaves task and question unchanged and
// writes no events, but the answer depends on the end time, cursor and terminal payload stored
// here.
Result<AgentPlatformRunPO> SettleAgentPlatformQuestionAskingRun(
    const Database& db, const Context& ctx, SettleAgentPlatformQuestionAskingRunInput in) {
  for (std::string* s : {&in.TaskID, &in.RunID, &in.QuestionID}) {
    *s = questionTrim(*s);
    if (s->empty()) return Fail(questionRefusal(kSettleQuestionIdentityRequired));
  }
  const Time at = agentPlatformQuestionStorageTime(db, in.OccurredAt);
  const std::string cursor = questionTrim(in.PlatformSSEID);

  return db.DB.Transaction<AgentPlatformRunPO>(
      ctx, [&](orm::Session& tx) -> Result<AgentPlatformRunPO> {
        AgentPlatformRunPO out;
        // Task and question are locked too, although just the run is saved, so that an answer or a
        // cancel cannot change them between the check and the save.
        Result<AgentPlatformTaskPO> task =
            questionLock<AgentPlatformTaskPO>(tx, ctx, "task_id = ?", in.TaskID);
        if (!task) return Fail(task.error());
        Result<AgentPlatformRunPO> run = questionLock<AgentPlatformRunPO>(
            tx, ctx, "run_id = ? AND task_id = ?", in.RunID, in.TaskID);
        if (!run) return Fail(run.error());
        Result<AgentPlatformQuestionPO> question = questionLock<AgentPlatformQuestionPO>(
            tx, ctx, "question_id = ? AND task_id = ? AND asked_run_id = ?", in.QuestionID,
            in.TaskID, in.RunID);
        if (!question) return Fail(question.error());
        // Task, run and question must still point at each other. After the answer the task is
        // running under another run, so a late settle ends here as a conflict, even a repeated
        // one.
        if (task->Status != "waiting_user" || task->ActiveQuestionID != in.QuestionID ||
            task->CurrentRunID != in.RunID || question->Status != kQuestionAwaitingUser) {
          return Fail(ErrAgentPlatformQuestionStateConflict);
        }
        // A repeat returns the stored run and keeps its first end time. Values left empty are not
        // compared: with s-9 stored, an empty cursor passes and s-8 is a conflict.
        if (run->Status == "completed") {
          if (!cursor.empty() && cursor != run->LastPlatformSSEID) {
            return Fail(Errorf("%w: asking run terminal cursor differs",
                               ErrAgentPlatformQuestionStateConflict));
          }
          if (!in.RunTerminalPayloadJSON.empty() &&
              !AgentPlatformJSONSemanticallyEqual(in.RunTerminalPayloadJSON,
                                                  run->TerminalPayloadJSON.text)) {
            return Fail(Errorf("%w: asking run terminal payload differs",
                               ErrAgentPlatformQuestionStateConflict));
          }
          out = std::move(*run);
          return out;
        }
        if (run->Status != "created" && run->Status != "running") {
          return Fail(Errorf("%w: asking run has status %s", ErrAgentPlatformQuestionStateConflict,
                             run->Status));
        }
        run->Status = "completed";
        // An empty cursor keeps the one the run already has, while the terminal payload below is
        // replaced in either case.
        if (!cursor.empty()) run->LastPlatformSSEID = cursor;
        run->TerminalPayloadJSON = orm::Json(in.RunTerminalPayloadJSON);
        run->FinishedAt = at;
        if (Status saved = tx.Save(ctx, &*run); !saved) return Fail(saved.error());
        out = std::move(*run);
        return out;
      });
}

// Closes the question and its activity, creates the continuation run and its command, and makes
// that run the task's current one. The same answer sent again returns the stored rows with
// Idempotent set; a different answer to an answered question is a conflict.
Result<AnswerAgentPlatformQuestionResult> AnswerAgentPlatformQuestion(
    const Database& db, const Context& ctx, AnswerAgentPlatformQuestionInput in,
    const AgentPlatformActivitySnapshotBuilder& buildActivityPayload,
    const AgentPlatformTaskBuilder& buildTaskPayload,
    const AgentPlatformQuestionDisplayBuilder& buildQuestionDisplay) {
  // References into the by-value input: trimming below cleans the very rows that are later created
  // and returned.
  AgentPlatformRunPO& next = in.ContinuationRun;
  AgentPlatformTaskCommandPO& command = in.ContinuationCommand;
  for (std::string* s : {&in.TaskID, &in.QuestionID, &in.AskedRunID, &in.ClientAnswerID,
                         &in.AnswerPayloadHash, &next.RunID, &command.CommandID}) {
    *s = questionTrim(*s);
    if (s->empty()) return Fail(questionRefusal(kAnswerQuestionIdentityRequired));
  }
  if (in.AnswerPayloadJSON.empty() || in.AnsweredBy <= 0) {
    return Fail(questionRefusal(kAnswerQuestionIdentityRequired));
  }
  // Parsed here so that malformed JSON is refused as bad input, not as a failed statement inside
  // the transaction.
  if (!questionWellFormedJSON(in.AnswerPayloadJSON) ||
      !questionWellFormedJSON(command.PayloadJSON.text)) {
    return Fail(questionRefusal(kAnswerQuestionPayloadsInvalid));
  }
  if (!buildActivityPayload || !buildTaskPayload || !buildQuestionDisplay) {
    return Fail(questionRefusal(kAnswerQuestionBuildersRequired));
  }
  const Time at = agentPlatformQuestionStorageTime(db, in.OccurredAt);
  // Ties the answer to its command: client answer id answer-1 gives question_answer:answer-1. A
  // repeat finds the stored command by it, and the event ids extend it with :activity and :task.
  const std::string commandKey = "question_answer:" + in.ClientAnswerID;

  return db.DB.Transaction<AnswerAgentPlatformQuestionResult>(
      ctx, [&](orm::Session& tx) -> Result<AnswerAgentPlatformQuestionResult> {
        AnswerAgentPlatformQuestionResult out;
        Database inTx = db.WithTx(tx);
        Result<AgentPlatformTaskPO> task = LockAgentPlatformTask(inTx, ctx, in.TaskID);
        if (!task) return Fail(task.error());
        Result<AgentPlatformRunPO> asking = questionLock<AgentPlatformRunPO>(
            tx, ctx, "run_id = ? AND task_id = ?", in.AskedRunID, in.TaskID);
        if (!asking) return Fail(asking.error());
        Result<AgentPlatformQuestionPO> question = questionLock<AgentPlatformQuestionPO>(
            tx, ctx, "question_id = ? AND task_id = ? AND asked_run_id = ?", in.QuestionID,
            in.TaskID, in.AskedRunID);
        if (!question) return Fail(question.error());

        // Must come before the state check: a successful answer leaves the task running, so a
        // repeat would fail there. Hash, payload and continuation run id must match as well as the
        // client answer id.
        if (question->Status == "answered") {
          if (question->ClientAnswerID != in.ClientAnswerID ||
              question->AnswerPayloadHash != in.AnswerPayloadHash ||
              !AgentPlatformJSONSemanticallyEqual(question->AnswerPayloadJSON.text,
                                                  in.AnswerPayloadJSON) ||
              question->AnswerRunID != next.RunID) {
            return Fail(ErrAgentPlatformQuestionAnswerConflict);
          }
          Result<AgentPlatformRunPO> storedRun = questionRead<AgentPlatformRunPO>(
              tx, ctx, "run_id = ? AND task_id = ?", question->AnswerRunID, in.TaskID);
          if (!storedRun) return Fail(storedRun.error());
          Result<AgentPlatformTaskCommandPO> storedCommand =
              questionRead<AgentPlatformTaskCommandPO>(tx, ctx, "idempotency_key = ?", commandKey);
          if (!storedCommand) return Fail(storedCommand.error());
          // Without a readable stored context there is nothing to compare the input with, so the
          // call counts as a conflict and not as a repeat.
          const std::optional<std::string> answeredContext =
              questionAnsweredContext(*storedCommand);
          if (!answeredContext ||
              !questionSameContinuationRun(*storedRun, next, *answeredContext) ||
              !questionSameContinuationCommand(*storedCommand, command, *answeredContext)) {
            return Fail(ErrAgentPlatformQuestionAnswerConflict);
          }
          out.Task = std::move(*task);
          out.Question = std::move(*question);
          out.Run = std::move(*storedRun);
          out.Command = std::move(*storedCommand);
          // Events stays empty, and the task and run are returned as they are now, which may be
          // further on than right after the first answer.
          out.Idempotent = true;
          return out;
        }

        // The continuation builds on a finished run, so status alone is not enough: end time,
        // cursor and terminal payload must be there too.
        const bool settled = asking->Status == "completed" && asking->FinishedAt.has_value() &&
                             !IsBlank(asking->LastPlatformSSEID) &&
                             !asking->TerminalPayloadJSON.empty();
        // Besides the usual agreement of task, run and question, the answer must come from the
        // task's own user, and a requested cancel blocks it.
        if (question->Status != kQuestionAwaitingUser || !settled ||
            task->Status != "waiting_user" || task->ActiveQuestionID != in.QuestionID ||
            task->CurrentRunID != in.AskedRunID || in.AnsweredBy != task->UserID ||
            task->CancelRequestedAt.has_value() || !IsBlank(task->CancelRequestID)) {
          return Fail(ErrAgentPlatformQuestionStateConflict);
        }

        // Finds a client answer id already used by another question. The read takes no lock, so
        // two answers at once can both pass; the unique index catches that case when the question
        // is saved.
        ZELNOR_ASSIGN_OR_RETURN(std::vector<AgentPlatformQuestionPO> owners,
                                tx.Model<AgentPlatformQuestionPO>()
                                    .Where("client_answer_id = ?", in.ClientAnswerID)
                                    .Limit(1)
                                    .All(ctx));
        if (!owners.empty() && owners.front().QuestionID != in.QuestionID) {
          return Fail(ErrAgentPlatformQuestionAnswerConflict);
        }

        Result<AgentPlatformActivityPO> activity = questionLock<AgentPlatformActivityPO>(
            tx, ctx, "activity_id = ? AND task_id = ?", question->ActivityID, in.TaskID);
        if (!activity) return Fail(activity.error());
        if (activity->RunID != in.AskedRunID || activity->Kind != kQuestionActivityKind ||
            activity->Status != "running") {
          return Fail(ErrAgentPlatformQuestionStateConflict);
        }

        // Runs while the task still shows the waiting question and the asking run. Placed after
        // the updates below, it would be given the changed task instead.
        if (Status ok = checkAgentPlatformQuestionContinuation(*task, in.QuestionID, *asking, next,
                                                               command, in.ClientAnswerID);
            !ok) {
          return Fail(ok.error());
        }

        question->Status = "answered";
        question->Revision += 1;
        question->AnswerPayloadJSON = orm::Json(in.AnswerPayloadJSON);
        question->AnswerPayloadHash = in.AnswerPayloadHash;
        question->ClientAnswerID = in.ClientAnswerID;
        question->AnswerRunID = next.RunID;
        question->AnsweredBy = in.AnsweredBy;
        question->AnsweredAt = at;
        // Called after the answer fields are set, so the activity's display is built from the
        // answered question.
        Result<std::string> display = buildQuestionDisplay(*question);
        if (!display) return Fail(display.error());

        activity->Status = "succeeded";
        activity->Revision += 1;
        activity->EndedAt = at;
        activity->DisplayPayloadJSON = orm::Json(std::move(*display));

        task->Status = "running";
        task->ActiveQuestionID.clear();
        // Names a run whose row is created further down; both become visible together when the
        // transaction commits.
        task->CurrentRunID = next.RunID;
        task->Revision += 1;

        std::vector<AgentPlatformActivityEventPO> events;
        // The activity event is attributed to the run that asked, and the task event to the run
        // that continues. The activity comes first, so it has the lower sequence number.
        Result<AgentPlatformActivityEventPO> activityEvent = NextAgentPlatformActivitySnapshotEvent(
            *task, *activity,
            questionSource(kQuestionGatewayEngine, commandKey + ":activity", at, in.AskedRunID),
            buildActivityPayload);
        if (!activityEvent) return Fail(activityEvent.error());
        events.push_back(std::move(*activityEvent));
        Result<AgentPlatformActivityEventPO> taskEvent = NextAgentPlatformTaskUpdatedEvent(
            *task, questionSource(kQuestionGatewayEngine, commandKey + ":task", at, next.RunID),
            buildTaskPayload);
        if (!taskEvent) return Fail(taskEvent.error());
        events.push_back(std::move(*taskEvent));

        // Saved ahead of the other rows, so a lost race over the client answer id shows up at
        // once. The index name is checked because another unique violation is a plain database
        // error. PostgreSQL aborts the transaction after such a failure, so the code returns
        // without a further statement.
        if (Status saved = tx.Save(ctx, &*question); !saved) {
          // A concurrent answer of another question took the client answer id first.
          if (IsUniqueConstraintViolation(saved.error()) &&
              saved.error().Text().find("idx_agent_platform_questions_client_answer") !=
                  std::string::npos) {
            return Fail(Errorf("%w: client answer id %s answers another question",
                               ErrAgentPlatformQuestionAnswerConflict, in.ClientAnswerID));
          }
          return Fail(saved.error());
        }
        if (Status saved = tx.Save(ctx, &*activity); !saved) return Fail(saved.error());
        if (in.UserMessage) {
          // The optional message must sit in the task's own project, thread and conversation. It
          // belongs to the asking run, since the user replied to that one, and not to the
          // continuation.
          AgentPlatformMessagePO& m = *in.UserMessage;
          if (m.ProjectID != task->ProjectID || m.ThreadID != task->ThreadID ||
              m.ConversationID != task->ConversationID || m.RunID != in.AskedRunID ||
              m.Role != "user") {
            return Fail(Errorf("%w: the answer's user message belongs elsewhere",
                               ErrAgentPlatformQuestionStateConflict));
          }
          if (Status created = tx.Create(ctx, &m); !created) return Fail(created.error());
        }
        // The run is created before the task that points at it is saved, and the command that
        // refers to both follows.
        if (Status created = tx.Create(ctx, &next); !created) return Fail(created.error());
        if (Status saved = tx.Save(ctx, &*task); !saved) return Fail(saved.error());
        if (Status created = tx.Create(ctx, &command); !created) return Fail(created.error());
        // The events were numbered from the task saved above; a failure here returns an error from
        // the transaction, so the counter and the events are kept or dropped together.
        if (Status inserted = InsertAgentPlatformActivityEvents(inTx, ctx, events); !inserted) {
          return Fail(inserted.error());
        }
        out.Task = std::move(*task);
        out.Question = std::move(*question);
        out.Run = next;
        out.Command = command;
        out.Events = std::move(events);
        return out;
      });
}

}  // namespace zelnor::database
