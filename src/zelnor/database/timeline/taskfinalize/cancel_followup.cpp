/*
 * Deals with what remains after a task was asked to cancel. One operation takes a failed cancel
 * command back into processing for another attempt; the other stores the terminal state that the
 * provider reported for the canceled task's run. Both decide inside a transaction on rows locked
 * task first, then run, and the reopening locks its command last. Work that is already done is
 * returned without a write, while a state that does not fit is refused with
 * ErrAgentPlatformFinalizeConflict.
 */
#include "zelnor/database/timeline/taskfinalize/cancel_followup.h"

#include <string>
#include <utility>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/schema.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/generationbatches/native_wait.h"
#include "zelnor/database/native/nativeprotocol/invocation.h"
#include "zelnor/database/native/nativeprotocol/task_binding.h"
#include "zelnor/database/timeline/taskfinalize/cancel_followup_internal.h"
#include "zelnor/database/timeline/tasklifecycle/terminal_session.h"
#include "zelnor/nativeprotocol/binding.h"
#include "zelnor/nativeprotocol/cursors.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

namespace {

// Surrounding white space is ignored. The spelling is "canceled" with one l, and an empty status
// counts as not finished.
bool terminalStatus(std::string_view status) {
  const std::string_view s = TrimSpace(status);
  return s == "failed" || s == "canceled" || s == "completed";
}

// Both parts are required: a request time with a blank request id is not an intent.
bool hasCancelIntent(const AgentPlatformTaskPO& task) {
  return task.CancelRequestedAt.has_value() && !TrimSpace(task.CancelRequestID).empty();
}

// Wraps the shared conflict error with %w, so callers can test for it whatever the reason text
// says.
Error finalizeConflict(std::string_view reason) {
  return Errorf("%w: %s", ErrAgentPlatformFinalizeConflict, std::string(reason));
}

// A canceled task's run without an open native approval batch proves that the native protocol
// owns it: the run carries the native start marker and its binding routes its current session.
Status proveNativeOwner(const Context& ctx, orm::Session& tx, const AgentPlatformTaskPO& task,
                        const AgentPlatformRunPO& run) {
  // Looks only at the run already in hand, so a run without the marker is refused before the
  // binding is read.
  if (!HasAgentPlatformNativeMemberMarker(&run)) {
    return finalizeConflict("terminal repair has no native owner");
  }
  Result<nativeprotocol::NativeProtocolBinding> read =
      ReadNativeProtocolTaskBinding(ctx, tx, task.TaskID);
  if (!read) return Fail(read.error());
  const nativeprotocol::NativeProtocolBinding& binding = *read;
  const nativeprotocol::NativeProtocolRoute route{binding.APBaseURL, binding.APTenantID,
                                                  binding.BackendLane};
  // The identity is put together from three sources: project, thread and user from the task, the
  // tenant from the stored binding, and conversation and session from the run. A run whose session
  // does not fit the binding therefore fails the check below.
  NativeProtocolInvocation invocation;
  invocation.RunID = run.RunID;
  invocation.ProjectID = task.ProjectID;
  invocation.ThreadID = task.ThreadID;
  invocation.UserID = task.UserID;
  invocation.APTenantID = binding.APTenantID;
  invocation.APConversationID = run.PlatformConversationID;
  invocation.APSessionID = run.PlatformSessionID;
  // The handle wraps the open transaction, so the check runs within it alongside the locked rows.
  // Only success or failure matters here; the returned binding is not used.
  Result<nativeprotocol::NativeProtocolBinding> routed = WithNativeProtocolBoundSession(
      Database(tx, false), ctx, route, invocation, nullptr, true, nullptr);
  if (!routed) return Fail(routed.error());
  return Ok();
}

}  // namespace

// Equal bytes match first, which lets two empty or two identical unparsable texts count as the
// same. Otherwise both must parse and be equal as JSON: {"a":1} and { "a": 1 } match, but a text
// that does not parse matches nothing other than itself.
bool sameAgentPlatformTerminalPayload(std::string_view a, std::string_view b) {
  if (a == b) return true;
  Result<json::Value> va = json::Parse(a);
  Result<json::Value> vb = json::Parse(b);
  return va && vb && json::JsonEqual(*va, *vb);
}

// True when the incoming cursor adds nothing, meaning that the later of the two is the stored one.
// An empty incoming cursor is covered by anything, and a pair that cannot be compared counts as
// not covered.
bool agentPlatformTerminalCursorCovered(std::string_view stored, std::string_view incoming) {
  if (incoming.empty()) return true;
  Result<std::string> later = nativeprotocol::LaterNativeProtocolCursor(stored, incoming);
  return later && *later == stored;
}

Result<AgentPlatformCancelReopen> ReopenFailedAgentPlatformTaskCancelCommand(
    const Database& db, const Context& ctx, std::string_view commandID, int64_t expectedAttempts) {
  const std::string id(TrimSpace(commandID));
  if (id.empty()) return Fail(Errorf("reopen failed cancel command: command id is required"));
  return db.DB.Transaction<AgentPlatformCancelReopen>(
      ctx, [&](orm::Session& tx) -> Result<AgentPlatformCancelReopen> {
        AgentPlatformCancelReopen out;
        // The command is read unlocked only to learn its task; the rows are then locked task first,
        // as every other writer of the task locks them, and the checks are made on the locked rows.
        AgentPlatformTaskCommandPO command;
        if (Status read = tx.Model<AgentPlatformTaskCommandPO>()
                              .Where("command_id = ?", id)
                              .First(ctx, &command);
            !read) {
          return Fail(read.error());
        }
        AgentPlatformTaskPO task;
        if (Status read = tx.Model<AgentPlatformTaskPO>()
                              .Where("task_id = ?", command.TaskID)
                              .ForUpdate()
                              .First(ctx, &task);
            !read) {
          return Fail(read.error());
        }
        // A missing run matters only once the checks below need it.
        AgentPlatformRunPO run;
        // Stays Ok when the task names no current run, and keeps a not-found error for later; any
        // other read error ends the transaction at once.
        Status runRead = Ok();
        if (!TrimSpace(task.CurrentRunID).empty()) {
          runRead = tx.Model<AgentPlatformRunPO>()
                        .Where("run_id = ? AND task_id = ?", task.CurrentRunID, task.TaskID)
                        .ForUpdate()
                        .First(ctx, &run);
          if (!runRead && !runRead.error().Is(orm::ErrRecordNotFound)) return Fail(runRead.error());
        }
        // Reads the command a second time, now under lock, replacing the unlocked copy. The task
        // id in the condition makes the read fail if the command no longer belongs to the locked
        // task.
        if (Status read = tx.Model<AgentPlatformTaskCommandPO>()
                              .Where("command_id = ? AND task_id = ?", id, task.TaskID)
                              .ForUpdate()
                              .First(ctx, &command);
            !read) {
          return Fail(read.error());
        }
        // The attempt count acts as a fence: a caller that saw the command fail at attempt 3 is
        // refused once another worker has taken it to 4, even if it has failed again since.
        if (command.Status != "failed" || command.Attempts != expectedAttempts) {
          return Fail(finalizeConflict("cancel command claimant changed"));
        }
        // A finished task needs no more cancelling, so the command goes back as it is, still
        // "failed", with Reopened left false. This comes before the intent and run checks, which
        // such a task need not pass.
        if (terminalStatus(task.Status)) {
          out.Command = std::move(command);
          return out;
        }
        if (!hasCancelIntent(task))
          return Fail(finalizeConflict("durable cancel intent is missing"));
        if (TrimSpace(task.CurrentRunID).empty())
          return Fail(finalizeConflict("task has no current run"));
        // Only here does a missing run become an error; for a finished task it was of no interest.
        if (!runRead) return Fail(runRead.error());
        // While the provider's run is still going, the command stays failed and is not reopened.
        if (!terminalStatus(run.Status))
          return Fail(finalizeConflict("provider run is not terminal"));
        const Time now = tx.Now().UTC();
        // The condition repeats the status and attempts checked above, so the update changes the
        // row only in that state, and any count other than one is a conflict.
        Result<int64_t> n = tx.Model<AgentPlatformTaskCommandPO>()
                                .Where("command_id = ? AND status = ? AND attempts = ?", id,
                                       "failed", expectedAttempts)
                                .UpdateColumns(ctx, {{"next_attempt_at", nullptr},
                                                     {"status", "processing"},
                                                     {"attempts", expectedAttempts + 1},
                                                     {"updated_at", now}});
        if (!n) return Fail(n.error());
        if (*n != 1) return Fail(finalizeConflict("cancel command claimant changed"));
        // Brings the copy in memory in line with the updated columns, so the caller gets the new
        // attempt number (3 becomes 4) without another read.
        command.NextAttemptAt.reset();
        command.Status = "processing";
        command.Attempts = expectedAttempts + 1;
        command.UpdatedAt = now;
        out.Command = std::move(command);
        out.Reopened = true;
        return out;
      });
}

Result<RecordAgentPlatformRunTerminalAfterTaskCancelResult>
RecordAgentPlatformRunTerminalAfterTaskCancel(
    const Database& db, const Context& ctx,
    const RecordAgentPlatformRunTerminalAfterTaskCancelInput& input) {
  const std::string taskID(TrimSpace(input.TaskID));
  const std::string runID(TrimSpace(input.RunID));
  const std::string sseID(TrimSpace(input.PlatformSSEID));
  const std::string runStatus(TrimSpace(input.RunStatus));
  // A status such as "running" is refused here too, since only an end state may be recorded.
  if (taskID.empty() || runID.empty() || !terminalStatus(runStatus)) {
    return Fail(Errorf(
        "record agent platform terminal after task cancel: terminal task and run identity are "
        "required"));
  }
  if (!sseID.empty()) {
    // The cursor is parsed before the transaction starts, so a malformed one takes no locks. An
    // empty cursor is allowed and leaves the stored one alone.
    if (Result<nativeprotocol::NativeStreamID> cursor = nativeprotocol::ParseNativeStreamID(sseID);
        !cursor) {
      return Fail(Errorf("record agent platform terminal after task cancel: %w", cursor.error()));
    }
  }
  return db.DB.Transaction<RecordAgentPlatformRunTerminalAfterTaskCancelResult>(
      ctx, [&](orm::Session& tx) -> Result<RecordAgentPlatformRunTerminalAfterTaskCancelResult> {
        RecordAgentPlatformRunTerminalAfterTaskCancelResult out;
        const Time occurred = input.OccurredAt.IsZero() ? tx.Now().UTC() : input.OccurredAt;
        // Both names refer into the result, so every successful return, early ones included,
        // carries the rows as they stand at that point.
        AgentPlatformTaskPO& task = out.Task;
        AgentPlatformRunPO& run = out.Run;
        if (Status read = tx.Model<AgentPlatformTaskPO>()
                              .Where("task_id = ?", taskID)
                              .ForUpdate()
                              .First(ctx, &task);
            !read) {
          return Fail(read.error());
        }
        if (Status read = tx.Model<AgentPlatformRunPO>()
                              .Where("run_id = ? AND task_id = ?", runID, taskID)
                              .ForUpdate()
                              .First(ctx, &run);
            !read) {
          return Fail(read.error());
        }
        // An observation of a run the task has since moved on from is refused, as is one for a
        // task nobody asked to cancel.
        if (task.CurrentRunID != run.RunID || !hasCancelIntent(task)) {
          return Fail(finalizeConflict(
              "terminal observation is not owned by the current canceled task run"));
        }
        // Runs before any "already applied" answer, so a repeated report must pass the session
        // check as well.
        if (Status trusted = CheckAgentPlatformTerminalSession(Database(tx, false), ctx, run,
                                                               input.ObservedPlatformSessionID);
            !trusted) {
          return Fail(trusted.error());
        }
        if (terminalStatus(task.Status)) {
          // Task and run have both ended, so there is nothing left to record. The report is not
          // compared with the stored values here, unlike in the branch for an unfinished task.
          if (task.Status == "canceled" && terminalStatus(run.Status)) {
            out.AlreadyApplied = true;
            return out;
          }
          // Past this point the task is canceled while its run is still open, and that gap is
          // filled only for experience version 2.
          if (task.Status != "canceled" || task.ExperienceVersion != 2) {
            return Fail(
                Errorf("%w: task is already %s", ErrAgentPlatformFinalizeConflict, task.Status));
          }
          // An active batch id on the task is accepted as it stands; without one, the native
          // protocol's ownership has to be proved from the run and its binding.
          if (task.ActiveNativeHITLBatchID.empty()) {
            if (Status owned = proveNativeOwner(ctx, tx, task, run); !owned) {
              return Fail(owned.error());
            }
          }
        } else if (terminalStatus(run.Status)) {
          // The task is still open but its run has ended, so this must be a repeat of the same
          // report. Optional fields left empty are not compared, and a cursor behind the stored
          // one is accepted; a different status, or a later cursor, is a conflict.
          const bool same =
              TrimSpace(run.Status) == runStatus &&
              agentPlatformTerminalCursorCovered(run.LastPlatformSSEID, sseID) &&
              (input.RunTerminalPayloadJSON.empty() ||
               sameAgentPlatformTerminalPayload(input.RunTerminalPayloadJSON,
                                                run.TerminalPayloadJSON.text)) &&
              (input.RunErrorCode.empty() || input.RunErrorCode == run.ErrorCode) &&
              (input.RunErrorMessage.empty() || input.RunErrorMessage == run.ErrorMessage);
          if (!same)
            return Fail(finalizeConflict("stored run terminal differs from provider observation"));
          out.AlreadyApplied = true;
          return out;
        }
        // Reached only while the stored run is unfinished, so an end state already recorded is not
        // overwritten.
        run.Status = runStatus;
        if (!sseID.empty()) {
          // Keeps the later of the two cursors, so a late report with an older position cannot
          // move the run's stream backwards.
          Result<std::string> later =
              nativeprotocol::LaterNativeProtocolCursor(run.LastPlatformSSEID, sseID);
          if (!later) return Fail(later.error());
          run.LastPlatformSSEID = std::move(*later);
        }
        // Payload, error code and message are replaced even when the input leaves them empty, in
        // contrast to the cursor.
        run.TerminalPayloadJSON = orm::Json(input.RunTerminalPayloadJSON);
        run.ErrorCode = input.RunErrorCode;
        run.ErrorMessage = input.RunErrorMessage;
        run.FinishedAt = occurred;
        run.UpdatedAt = occurred;
        // Only the run is saved; the task was locked for the checks and is returned as read, its
        // status unchanged.
        ZELNOR_RETURN_IF_ERROR(tx.Save(ctx, &run));
        return out;
      });
}

}  // namespace zelnor::database
