/*
 * Ends a conversation task and its current run in one transaction: it locks the rows involved,
 * works out the outcome in memory, then saves the rows and inserts the events. Control passes from
 * the locks and refusals through the delivery gate to the activity sweep, the choice of the final
 * answer and a copy of the task in its end state. A requested completed can still turn into
 * failed. A call on a task that has already ended compares outcomes and settles commands, without
 * new events. One change flag per activity drives its revision, event and save, which keeps the
 * three in step.
 */
#include "zelnor/database/timeline/taskfinalize/finalize.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/nativeprotocol/pause_activity.h"
#include "zelnor/database/timeline/taskfinalize/delivery_gate.h"
#include "zelnor/database/timeline/taskfinalize/finalize_input_check.h"
#include "zelnor/database/timeline/taskfinalize/run_terminal.h"
#include "zelnor/database/timeline/tasklifecycle/terminal_session.h"
#include "zelnor/database/timeline/taskstream/assistant_text.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

namespace {

constexpr std::string_view kFinalizeEngine = "gateway";
constexpr std::string_view kIncompleteActivityCode = "incomplete_activity_state";

// Wraps the conflict error, so callers can match it with Is whatever the reason text says.
Error finalizeRefusal(std::string_view reason) {
  return Errorf("%w: %s", ErrAgentPlatformFinalizeConflict, std::string(reason));
}

// Tells whether the stored task has already ended, in which case the finalisation takes its repeat
// path and saves none of the rows it worked out.
bool finalizeTerminal(std::string_view status) {
  const std::string_view s = TrimSpace(status);
  return s == "failed" || s == "canceled" || s == "completed";
}

// Serves both to check the final status a caller asks for and to see that a related command is
// already settled.
bool finalCommandStatus(std::string_view s) { return s == "succeeded" || s == "failed"; }

// Reads one row under a lock that lasts to the end of the transaction. A missing row comes back as
// the unchanged orm error, which finalizeMessage relies on to tell a new message from a failed
// read.
template <class R, class... A>
Result<R> finalizeLock(const orm::Session& tx, const Context& ctx, std::string condition,
                       const A&... args) {
  R row;
  Status st = tx.Model<R>().Where(std::move(condition), args...).ForUpdate().First(ctx, &row);
  if (!st) return Fail(st.error());
  return row;
}

// The activity status the task's outcome gives a closed activity.
std::string finalizeActivityStatus(std::string_view taskStatus) {
  if (taskStatus == "completed") return "succeeded";
  return std::string(taskStatus);
}

// The sweep's result over the locked activities.
struct finalizeSweep {
  std::vector<bool> changed;                       // by position in the locked activities
  std::vector<AgentPlatformActivityPO> preserved;  // as found, in sweep order
  // Set when a task meant to end as completed still had work running; the caller then ends the
  // task as failed.
  bool incomplete = false;
};

// Closes the question's activity and every running activity of the task, in memory.
Result<finalizeSweep> sweepFinalizeActivities(std::vector<AgentPlatformActivityPO>& activities,
                                              const FinalizeConversationTaskRunInput& in,
                                              const AgentPlatformQuestionPO* question,
                                              const AgentPlatformQuestionDisplayBuilder& display,
                                              Time at) {
  finalizeSweep out;
  out.changed.assign(activities.size(), false);
  const std::string mapped = finalizeActivityStatus(in.DesiredTaskStatus);
  for (size_t i = 0; i < activities.size(); ++i) {
    AgentPlatformActivityPO& a = activities[i];
    // An empty purpose becomes undetermined just within this call: the purpose loop of the
    // finalisation later makes each assistant text final or progress. An unknown purpose refuses
    // the whole call.
    if (a.Kind == "assistant_text") {
      const std::string& p = a.TextPurpose;
      if (!p.empty() && p != "final" && p != "progress" && p != "undetermined") {
        return Fail(
            Errorf("%w: invalid assistant purpose %q", ErrAgentPlatformFinalizeConflict, p));
      }
      if (p.empty()) {
        a.TextPurpose = "undetermined";
        out.changed[i] = true;
      }
    }
    // The question's activity ends as canceled even where the task ends as failed, and its error
    // fields are cleared. The builder is given the question already moved to canceled. The
    // continue keeps the general closing below from overwriting all this with the task's status
    // and error.
    if (question != nullptr && a.ActivityID == question->ActivityID) {
      Result<std::string> payload = display(*question);
      if (!payload) return Fail(payload.error());
      a.Status = "canceled";
      a.DisplayPayloadJSON = orm::Json(std::move(*payload));
      a.EndedAt = at;
      a.SafeErrorCode.clear();
      a.SafeErrorMessage.clear();
      a.UpdatedAt = at;
      out.changed[i] = true;
      continue;
    }
    // Assistant texts are loaded whatever their status, so closed ones get this far and must keep
    // their status and end time.
    if (a.Status != "running") continue;
    // Holds only for a generation under a canceled task. The row itself is still closed as
    // canceled below; the copy taken first keeps the running fields from which the live event is
    // built.
    const bool preserve = in.PreserveRunningGenerationActivities &&
                          in.DesiredTaskStatus == "canceled" && a.Kind == "generation";
    if (preserve)
      out.preserved.push_back(a);  // as found: a generation's fields are not changed yet
    std::string status = mapped;
    // Under a completed task, running reasoning, assistant text and native pauses close as
    // succeeded. A running activity of another kind, say a generation, closes as failed and sets
    // the flag that fails the task.
    const bool incomplete = in.DesiredTaskStatus == "completed" && a.Kind != "reasoning" &&
                            a.Kind != "assistant_text" && a.Kind != "native_pause";
    if (incomplete) {
      status = "failed";
      out.incomplete = true;
    }
    if (a.Kind == "native_pause") {
      a.DisplayPayloadJSON =
          orm::Json(SealNativePauseDisplayPayloadReadOnly(a.DisplayPayloadJSON.text));
    }
    a.Status = status;
    a.EndedAt = at;
    // A seal set earlier stands, so content sealed before the task ended keeps its own time.
    if (!a.ContentSealedAt) a.ContentSealedAt = at;
    a.UpdatedAt = at;
    // The order of these writes matters: the task's code and message go in first and the special
    // cases replace them. A preserved generation replaces just the code and keeps the task's
    // message, while an incomplete activity replaces both. The two cases cannot meet, as one needs
    // canceled and the other completed.
    if (status != "succeeded") {
      a.SafeErrorCode = in.SafeErrorCode;
      a.SafeErrorMessage = in.SafeErrorMessage;
      if (preserve) a.SafeErrorCode = "preserving_in_flight_generation";
      if (incomplete) {
        a.SafeErrorCode = std::string(kIncompleteActivityCode);
        a.SafeErrorMessage = "The activity stopped before completion.";
      }
    }
    out.changed[i] = true;
  }
  return out;
}

// The final answer: the last succeeded assistant text after the boundary that is not progress and
// has content; -1 without one.
int finalizeFinalAnswer(const std::vector<AgentPlatformActivityPO>& activities, int64_t after) {
  // With a boundary of 4 and succeeded texts at 3, 5 and 8, where 8 is progress, 3 fails the
  // boundary and 8 the purpose, so the index of 5 is returned. The boundary is exclusive: a text
  // at 4 itself is out.
  int best = -1;
  for (size_t i = 0; i < activities.size(); ++i) {
    const AgentPlatformActivityPO& a = activities[i];
    if (a.Kind != "assistant_text" || a.Status != "succeeded" || a.TextPurpose == "progress" ||
        TrimSpace(a.ContentText).empty() || a.ActivitySeq <= after) {
      continue;
    }
    if (best < 0 || a.ActivitySeq > activities[static_cast<size_t>(best)].ActivitySeq) {
      best = static_cast<int>(i);
    }
  }
  return best;
}

// The final message of the answer, locked, checked and brought up to date in memory; the flag
// says whether it exists already.
Result<std::pair<AgentPlatformMessagePO, bool>> finalizeMessage(
    const Context& ctx, const orm::Session& tx, const AgentPlatformTaskPO& task,
    const AgentPlatformActivityPO& final, Time at) {
  const std::string messageID(TrimSpace(final.MessageID));
  if (messageID.empty()) return Fail(finalizeRefusal("final activity has no message id"));
  Result<AgentPlatformMessagePO> locked = finalizeLock<AgentPlatformMessagePO>(
      tx, ctx, "thread_id = ? AND message_id = ?", task.ThreadID, messageID);
  bool exists = true;
  AgentPlatformMessagePO m;
  if (locked) {
    m = std::move(*locked);
  } else {
    // Only a missing row leads to a new message. Another read error has to come back as it is,
    // since the row may well exist.
    if (!locked.error().Is(orm::ErrRecordNotFound)) return Fail(locked.error());
    exists = false;
    m.MessageID = messageID;
    m.ConversationID = task.ConversationID;
    m.ProjectID = task.ProjectID;
    m.ThreadID = task.ThreadID;
    // The run is the activity's own: the answer is picked from the whole task and need not belong
    // to the run being ended.
    m.RunID = final.RunID;
    m.Role = "assistant";
    m.Visibility = "visible";
    m.PlatformMessageID = messageID;
    // For run r1 and burst b7 the key is r1:assistant_burst:b7, the same on each try for that
    // burst.
    m.IdempotencyKey = final.RunID + ":assistant_burst:" + final.TextBurstID;
    m.CreatedAt = final.StartedAt;
  }
  // A new message passes this by construction, so the check is for a row already stored under the
  // id: one of another project, run or role is refused instead of being overwritten.
  if (m.ThreadID != task.ThreadID || m.ProjectID != task.ProjectID || m.RunID != final.RunID ||
      m.Role != "assistant") {
    return Fail(finalizeRefusal("final message ownership mismatch"));
  }
  Result<std::string> agui =
      MarshalCanonicalAssistantMessage(messageID, final.PlatformMessageID, final.ContentText);
  if (!agui) return Fail(agui.error());
  m.ContentText = final.ContentText;
  m.AGUIMessageJSON = orm::Json(std::move(*agui));
  m.Visibility = "visible";
  m.Status = "completed";
  m.UpdatedAt = at;
  // The flag later decides between Save and Create; nothing is written here.
  return std::pair{std::move(m), exists};
}

// Settles a locked command with its final status (and, for the claimed one of a first call that
// kept generations alive, the preserved type).
Status settleFinalizeCommand(const Context& ctx, const orm::Session& tx,
                             const AgentPlatformTaskCommandPO& command, const std::string& status,
                             const std::string& errorCode, Time at, bool preserved) {
  // Only the columns named here are written, so the command's attempts stay as claimed. The null
  // clears the planned time of a next attempt.
  orm::ColumnMap set;
  set.Set("status", status);
  set.Set("last_error_code", errorCode);
  set.Set("next_attempt_at", nullptr);
  set.Set("updated_at", at);
  if (preserved) set.Set("command_type", std::string(kAgentPlatformCancelTaskPreservedCommandType));
  Result<int64_t> n =
      tx.Model<AgentPlatformTaskCommandPO>()
          .Where("command_id = ? AND task_id = ?", command.CommandID, command.TaskID)
          .UpdateColumns(ctx, set);
  if (!n) return Fail(n.error());
  return Ok();
}

}  // namespace

Result<FinalizeConversationTaskRunResult> FinalizeAgentPlatformConversationTaskRun(
    const Database& db, const Context& ctx, const FinalizeConversationTaskRunInput& input,
    const AgentPlatformActivitySnapshotBuilder& buildActivityPayload,
    const AgentPlatformTaskBuilder& buildTaskPayload,
    const std::vector<AgentPlatformQuestionDisplayBuilder>& questionDisplayBuilders) {
  // Whether both payload builders are set reaches the check as one flag; the code below calls them
  // without testing them again. From here on the checked copy is used, not the caller's input.
  Result<FinalizeConversationTaskRunInput> checked =
      internal::checkFinalizeConversationTaskRunInput(
          input, buildActivityPayload && buildTaskPayload, Time::Now());
  if (!checked) return Fail(checked.error());
  const FinalizeConversationTaskRunInput& in = *checked;
  // One time for every row and event this call writes, in whole microseconds as stored.
  const Time at = in.OccurredAt.UTC().Truncate(std::chrono::microseconds(1));
  const std::string commandID(TrimSpace(in.CommandID));
  const std::string relatedID(TrimSpace(in.RelatedCommandID));

  return db.DB.Transaction<FinalizeConversationTaskRunResult>(
      ctx, [&](orm::Session& tx) -> Result<FinalizeConversationTaskRunResult> {
        FinalizeConversationTaskRunResult out;
        const Database inTx = db.WithTx(tx);
        // The rows are locked in the order task, run, claimed command, related command, question,
        // activities, final message. Keep it when adding a lock: transactions that take the same
        // rows in different orders can deadlock.
        Result<AgentPlatformTaskPO> task = LockAgentPlatformTask(inTx, ctx, in.TaskID);
        if (!task) return Fail(task.error());
        Result<AgentPlatformRunPO> run = finalizeLock<AgentPlatformRunPO>(
            tx, ctx, "run_id = ? AND task_id = ?", in.RunID, in.TaskID);
        if (!run) return Fail(run.error());
        // A run the task has moved on from must not end it: with run-2 current, a late call for
        // run-1 is refused.
        if (task->CurrentRunID != in.RunID) {
          return Fail(Errorf("%w: run %s is not current task run %s",
                             ErrAgentPlatformFinalizeConflict, in.RunID, task->CurrentRunID));
        }
        if (Status trusted =
                CheckAgentPlatformTerminalSession(inTx, ctx, *run, in.ObservedPlatformSessionID);
            !trusted) {
          return Fail(trusted.error());
        }
        // Once cancellation has been requested only canceled is accepted, so a completion or
        // failure that arrives late cannot replace it.
        if (task->CancelRequestedAt && in.DesiredTaskStatus != "canceled") {
          return Fail(
              Errorf("%w: %w", ErrAgentPlatformFinalizeConflict, ErrAgentPlatformTaskCancelWins));
        }
        std::optional<AgentPlatformTaskCommandPO> claimed;
        if (!commandID.empty()) {
          Result<AgentPlatformTaskCommandPO> locked = finalizeLock<AgentPlatformTaskCommandPO>(
              tx, ctx, "command_id = ? AND task_id = ?", commandID, in.TaskID);
          if (!locked) return Fail(locked.error());
          // The attempt count works as a claim token. A caller that claimed the command at attempt
          // 1 is refused once the row stands at attempt 2 or has left processing, so two claimants
          // cannot both settle it.
          if (locked->Status != "processing" || locked->Attempts != in.CommandAttempt ||
              !finalCommandStatus(in.CommandFinalStatus)) {
            return Fail(finalizeRefusal("continuation command claimant changed"));
          }
          claimed = std::move(*locked);
        }
        std::optional<AgentPlatformTaskCommandPO> related;
        if (!relatedID.empty()) {
          Result<AgentPlatformTaskCommandPO> locked = finalizeLock<AgentPlatformTaskCommandPO>(
              tx, ctx, "command_id = ? AND task_id = ?", relatedID, in.TaskID);
          if (!locked) return Fail(locked.error());
          // Only the requested status is checked, not the row's own: a related command that is
          // already settled is accepted and later left as it is.
          if (!finalCommandStatus(in.RelatedCommandStatus)) {
            return Fail(finalizeRefusal("invalid related command terminal status"));
          }
          related = std::move(*locked);
        }
        std::optional<AgentPlatformQuestionPO> question;
        AgentPlatformQuestionDisplayBuilder display;
        // The question is canceled in memory here and saved near the end, after its activity has
        // been checked. The first successful call clears ActiveQuestionID, so a repeat skips this
        // block.
        if (const std::string questionID(TrimSpace(task->ActiveQuestionID)); !questionID.empty()) {
          Result<AgentPlatformQuestionPO> locked = finalizeLock<AgentPlatformQuestionPO>(
              tx, ctx, "question_id = ? AND task_id = ?", questionID, in.TaskID);
          if (!locked) return Fail(locked.error());
          if (in.DesiredTaskStatus == "completed") {
            return Fail(finalizeRefusal("completed run has an active question"));
          }
          if (locked->Status != "awaiting_user" || locked->ActivityID.empty()) {
            return Fail(finalizeRefusal("active question state is invalid"));
          }
          // The list serves as an optional argument: it may be empty while no question is active,
          // but an active question needs exactly one builder that is set.
          if (questionDisplayBuilders.size() != 1 || !questionDisplayBuilders.front()) {
            return Fail(
                Errorf("finalize agent platform task run: question display builder is required"));
          }
          display = questionDisplayBuilders.front();
          locked->Status = "canceled";
          locked->Revision += 1;
          locked->CanceledAt = at;
          locked->UpdatedAt = at;
          question = std::move(*locked);
        }
        if (!task->ActiveApprovalID.empty()) {
          return Fail(finalizeRefusal("legacy active generation approval is unsupported"));
        }
        // Wraps the same two errors as the delivery gate, so a caller can treat an open batch and
        // an unsettled delivery alike.
        if (!task->ActiveNativeHITLBatchID.empty()) {
          return Fail(Errorf("%w: %w", ErrAgentPlatformFinalizeConflict,
                             ErrAgentPlatformNativeGenerationActive));
        }
        // On the export stop the gate writes cancellations into this transaction. A refusal
        // further down must therefore return an error and not a normal result, or those
        // cancellations would be committed without the end of the task.
        if (Status gate = internal::checkFinalizeNativeDeliveries(
                ctx, tx, *task, *run, claimed ? &*claimed : nullptr, in);
            !gate) {
          return Fail(gate.error());
        }
        // Every activity of the task locked in timeline order by id (a task may hold thousands; the
        // ids are left in the driver's reply, unread, since only the locks matter), then read whole
        // under those locks only the rows the sweep and the final answer look at: the running ones,
        // every assistant text and the question's.
        if (Result<orm::ResultSet> locked = tx.Model<AgentPlatformActivityPO>()
                                                .Select("activity_id")
                                                .Where("task_id = ?", in.TaskID)
                                                .Order("activity_seq ASC")
                                                .ForUpdate()
                                                .Rows(ctx);
            !locked) {
          return Fail(locked.error());
        }
        ZELNOR_ASSIGN_OR_RETURN(
            std::vector<AgentPlatformActivityPO> activities,
            tx.Model<AgentPlatformActivityPO>()
                .Where("task_id = ? AND (status = ? OR kind = ? OR activity_id = ?)", in.TaskID,
                       std::string("running"), std::string("assistant_text"),
                       question ? question->ActivityID : std::string())
                .Order("activity_seq ASC")
                .All(ctx));
        if (Status terminal = internal::checkFinalizeRunTerminal(*run, in); !terminal) {
          return Fail(terminal.error());
        }
        if (question) {
          if (question->AskedRunID != in.RunID) {
            return Fail(finalizeRefusal("active question is not owned by the terminal run"));
          }
          // The read above takes in the question's activity whatever its status, so a missing row
          // and a row in the wrong state end in different refusals.
          const AgentPlatformActivityPO* owned = nullptr;
          for (const AgentPlatformActivityPO& a : activities) {
            if (a.ActivityID == question->ActivityID) owned = &a;
          }
          if (owned == nullptr) {
            return Fail(finalizeRefusal(
                "active question must own exactly one running waiting_user activity"));
          }
          if (owned->TaskID != in.TaskID || owned->RunID != in.RunID ||
              owned->Kind != "waiting_user" || owned->Status != "running") {
            return Fail(
                finalizeRefusal("active question activity ownership or lifecycle is invalid"));
          }
        }

        Result<finalizeSweep> sweep =
            sweepFinalizeActivities(activities, in, question ? &*question : nullptr, display, at);
        if (!sweep) return Fail(sweep.error());
        // Picked after the sweep, because a text that was still running counts only once the sweep
        // has closed it as succeeded.
        int final = in.DesiredTaskStatus == "completed"
                        ? finalizeFinalAnswer(activities, in.FinalAssistantAfterActivitySeq)
                        : -1;
        std::string status = in.DesiredTaskStatus;
        std::string errorCode = in.SafeErrorCode;
        std::string errorMessage = in.SafeErrorMessage;
        if (in.DesiredTaskStatus == "completed") {
          // An activity cut short outweighs an answer: final goes back to -1, so no message is
          // saved and no text is marked final.
          if (sweep->incomplete) {
            status = "failed";
            errorCode = std::string(kIncompleteActivityCode);
            errorMessage = "The task stopped before an activity completed. Please try again.";
            final = -1;
          } else if (final < 0 && !in.AllowMissingFinalOutput) {
            // With AllowMissingFinalOutput this branch is skipped, and the task completes with an
            // empty FinalMessageID.
            status = "failed";
            errorCode = "missing_final_output";
            errorMessage = "The task completed without a final answer. Please try again.";
          }
        }
        for (size_t i = 0; i < activities.size(); ++i) {
          AgentPlatformActivityPO& a = activities[i];
          if (a.Kind != "assistant_text") continue;
          const std::string purpose =
              status == "completed" && static_cast<int>(i) == final ? "final" : "progress";
          // A text already stored as final can only be confirmed. If it sits at index 2 and index
          // 5 was picked, or if the task ends as failed, the call is refused and the text is not
          // demoted.
          if (a.TextPurpose == "final" && purpose != "final") {
            return Fail(finalizeRefusal("stored final activity differs from eligible final"));
          }
          if (a.TextPurpose != purpose) {
            a.TextPurpose = purpose;
            a.UpdatedAt = at;
            sweep->changed[i] = true;
          }
        }
        // One step per row, however many of the changes above touched it: a running text that is
        // closed and then marked final goes from revision 3 to 4.
        for (size_t i = 0; i < activities.size(); ++i) {
          if (sweep->changed[i]) activities[i].Revision += 1;
        }

        std::optional<std::pair<AgentPlatformMessagePO, bool>> message;
        // Only a task that really ends as completed gets a message, as final is -1 in the other
        // cases.
        if (final >= 0) {
          Result<std::pair<AgentPlatformMessagePO, bool>> m =
              finalizeMessage(ctx, tx, *task, activities[static_cast<size_t>(final)], at);
          if (!m) return Fail(m.error());
          message = std::move(*m);
        }

        // A copy, because the stored task is still needed below for the comparison on a repeated
        // call.
        AgentPlatformTaskPO done = *task;
        done.Status = status;
        done.Revision += 1;
        done.CurrentRunID = in.RunID;
        done.ActiveQuestionID.clear();
        done.ActiveApprovalID.clear();
        done.FinalMessageID = message ? message->first.MessageID : "";
        // A task that ends as completed drops an error code or message that came with the input.
        done.ErrorCode = status == "completed" ? "" : errorCode;
        done.SafeErrorMessage = status == "completed" ? "" : errorMessage;
        done.FinishedAt = at;
        done.UpdatedAt = at;

        // The claimed command, and the related one unless it is settled already; the preserved type
        // only on a first call.
        auto settleCommands = [&](bool preserved) -> Status {
          if (claimed) {
            if (Status s = settleFinalizeCommand(ctx, tx, *claimed, in.CommandFinalStatus,
                                                 in.CommandErrorCode, at, preserved);
                !s) {
              return Fail(s.error());
            }
          }
          if (related && !finalCommandStatus(related->Status)) {
            return settleFinalizeCommand(ctx, tx, *related, in.RelatedCommandStatus,
                                         in.CommandErrorCode, at, false);
          }
          return Ok();
        };
        // A repeat must arrive at the same status, final message and error as the stored end; a
        // task stored as completed and now asked to fail is refused. The rows worked out above are
        // dropped and only the commands are settled, so the stored revisions and times stay and
        // Events is empty.
        if (finalizeTerminal(task->Status)) {
          if (task->Status != done.Status || task->FinalMessageID != done.FinalMessageID ||
              task->ErrorCode != done.ErrorCode ||
              task->SafeErrorMessage != done.SafeErrorMessage) {
            return Fail(finalizeRefusal("task terminal outcome differs"));
          }
          if (Status s = settleCommands(false); !s) return Fail(s.error());
          out.Task = std::move(*task);
          out.Run = std::move(*run);
          out.AlreadyApplied = true;
          return out;
        }

        // Events: the changed activities in activity_seq order, the task, then the live copies.
        std::vector<AgentPlatformActivityEventPO> events;
        for (size_t i = 0; i < activities.size(); ++i) {
          if (!sweep->changed[i]) continue;
          const AgentPlatformActivityPO& a = activities[i];
          // The event id is derived from the source event: ap-end and activity a-1 give
          // ap-end:activity:a-1, so a retry with the same input arrives at the same id.
          Result<AgentPlatformActivityEventPO> ev = NextAgentPlatformActivitySnapshotEvent(
              done, a,
              {.Engine = std::string(kFinalizeEngine),
               .EventID = in.SourceEventID + ":activity:" + a.ActivityID,
               .OccurredAt = at,
               .RunID = a.RunID},
              buildActivityPayload);
          if (!ev) return Fail(ev.error());
          events.push_back(std::move(*ev));
        }
        // Built after the activity snapshots, so a reader of the events sees the activities close
        // before the task does.
        Result<AgentPlatformActivityEventPO> taskEvent =
            NextAgentPlatformTaskUpdatedEvent(done,
                                              {.Engine = std::string(kFinalizeEngine),
                                               .EventID = in.SourceEventID + ":task",
                                               .OccurredAt = at,
                                               .RunID = in.RunID},
                                              buildTaskPayload);
        if (!taskEvent) return Fail(taskEvent.error());
        events.push_back(std::move(*taskEvent));
        // A preserved generation goes on under a new identity: with NextActivitySeq at 12, the
        // copies of two kept activities get 13 and 14, and the id g-1 becomes g-1_live. Their
        // events follow the task's, so a reader who has seen the task end still gets them as
        // running.
        for (const AgentPlatformActivityPO& kept : sweep->preserved) {
          AgentPlatformActivityPO live = kept;
          done.NextActivitySeq += 1;
          live.ActivityID = kept.ActivityID + "_live";
          live.ActivitySeq = done.NextActivitySeq;
          live.Status = "running";
          live.Revision = 1;
          live.EndedAt.reset();
          live.ContentSealedAt.reset();
          live.SafeErrorCode.clear();
          live.SafeErrorMessage.clear();
          Result<AgentPlatformActivityEventPO> ev = NextAgentPlatformActivitySnapshotEvent(
              done, live,
              {.Engine = std::string(kFinalizeEngine),
               .EventID = in.SourceEventID + ":preserve_live:" + kept.ActivityID,
               .OccurredAt = at,
               .RunID = live.RunID},
              buildActivityPayload);
          if (!ev) return Fail(ev.error());
          events.push_back(std::move(*ev));
        }

        Result<AgentPlatformRunPO> finalized = internal::finalizedRun(*run, in, at);
        if (!finalized) return Fail(finalized.error());
        AgentPlatformRunPO& ended = *finalized;
        // The saves start once the events are built, so a payload builder that fails stops the
        // call before these rows are touched.
        if (Status saved = tx.Save(ctx, &ended); !saved) return Fail(saved.error());
        if (message) {
          Status saved =
              message->second ? tx.Save(ctx, &message->first) : tx.Create(ctx, &message->first);
          if (!saved) return Fail(saved.error());
        }
        if (question) {
          if (Status saved = tx.Save(ctx, &*question); !saved) return Fail(saved.error());
        }
        for (size_t i = 0; i < activities.size(); ++i) {
          if (!sweep->changed[i]) continue;
          if (Status saved = tx.Save(ctx, &activities[i]); !saved) return Fail(saved.error());
        }
        // Saved after the live copies have advanced NextActivitySeq; otherwise the stored counter
        // would lag behind the numbers already given out.
        if (Status saved = tx.Save(ctx, &done); !saved) return Fail(saved.error());
        // The preserved command type is recorded only when the claimed command ends as succeeded;
        // a failed one keeps its type.
        if (Status s = settleCommands(in.PreserveRunningGenerationActivities &&
                                      in.CommandFinalStatus == "succeeded");
            !s) {
          return Fail(s.error());
        }
        if (Status inserted = InsertAgentPlatformActivityEvents(inTx, ctx, events); !inserted) {
          return Fail(inserted.error());
        }
        // Moved out last, since the saves and the event insert above still use these objects.
        out.Task = std::move(done);
        out.Run = std::move(ended);
        out.Events = std::move(events);
        return out;
      });
}

}  // namespace zelnor::database
