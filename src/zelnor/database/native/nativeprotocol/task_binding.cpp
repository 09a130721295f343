/*
 * Stores a task's binding to its runtime conversation as JSON, at most one row per task, and lets
 * a later call with the same binding pass as a replay. The lock and bind calls share one step that
 * reads the task and run rows FOR UPDATE and compares both with the binding before anything is
 * written. An accepted start first builds its binding from the task, run and contract, then takes
 * the ordinary bind path inside the caller's transaction.
 */
#include "zelnor/database/native/nativeprotocol/task_binding.h"

#include <string>
#include <utility>

#include "zelnor/base/json/record.h"
#include "zelnor/database/native/nativeprotocol/records.h"
#include "zelnor/database/tables.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::NativeProtocolBinding;

struct lockedNativeProtocolTask {
  AgentPlatformTaskPO task;
  AgentPlatformRunPO run;
};

bool taskAgreesWithNativeProtocolBinding(const AgentPlatformTaskPO& task,
                                         const NativeProtocolBinding& b) {
  // The current run is compared as well as the status: once a task has moved from run-1 to run-2,
  // a binding for run-1 fails although the run-1 row still exists. "waiting_user" passes here so
  // that a replay can succeed while the task waits; a first binding is held to "running" later.
  return task.ExperienceVersion == 2 && task.UserID == b.UserID && task.ProjectID == b.ProjectID &&
         task.ThreadID == b.ThreadID && task.ConversationID == b.ConversationID &&
         task.CurrentRunID == b.RunID && !task.CancelRequestedAt.has_value() &&
         task.CancelRequestID.empty() && !task.FinishedAt.has_value() &&
         (task.Status == "running" || task.Status == "waiting_user");
}

bool runAgreesWithNativeProtocolBinding(const AgentPlatformRunPO& run,
                                        const NativeProtocolBinding& b) {
  // The run's task is not compared because the query that locked the row already filters on
  // task_id. Preset and runtime conversation are stored on the run, so a binding that differs in
  // either fails here, before a stored binding is looked at.
  return run.ProjectID == b.ProjectID && run.ThreadID == b.ThreadID &&
         run.ConversationID == b.ConversationID &&
         run.PlatformConversationID == b.APConversationID && run.PlatformPresetID == b.APPresetID &&
         run.Status == "running" && !run.FinishedAt.has_value();
}

Result<lockedNativeProtocolTask> lockNativeProtocolTaskRows(const Context& ctx,
                                                            const orm::Session& tx,
                                                            const NativeProtocolBinding& b) {
  lockedNativeProtocolTask locked;
  // Binders of one task queue on this row. Taking the run first could deadlock with a transaction
  // that holds the task and waits for the run.
  if (Status st = tx.Model<AgentPlatformTaskPO>()
                      .Where("task_id = ?", b.TaskID)
                      .ForUpdate()
                      .First(ctx, &locked.task);
      !st) {
    return Fail(st.error());
  }
  // A run that exists under another task gives record-not-found here, not ErrConflict.
  if (Status st = tx.Model<AgentPlatformRunPO>()
                      .Where("run_id = ? AND task_id = ?", b.RunID, b.TaskID)
                      .ForUpdate()
                      .First(ctx, &locked.run);
      !st) {
    return Fail(st.error());
  }
  // The comparison waits until both rows are locked, so a missing run is reported as not found
  // even when the task disagrees too.
  if (!taskAgreesWithNativeProtocolBinding(locked.task, b)) {
    return Fail(Errorf("%w: task %s no longer matches its binding", ErrConflict, b.TaskID));
  }
  if (!runAgreesWithNativeProtocolBinding(locked.run, b)) {
    return Fail(Errorf("%w: run %s no longer matches its binding", ErrConflict, b.RunID));
  }
  return locked;
}

// A task whose first binding may be written: running, nothing waiting on the user and never
// through a native generation batch.
Status checkFirstNativeProtocolBinding(const Context& ctx, const orm::Session& tx,
                                       const AgentPlatformTaskPO& task) {
  if (task.Status != "running") {
    return Errorf("%w: task %s is %s, not running", ErrConflict, task.TaskID, task.Status);
  }
  if (!task.ActiveQuestionID.empty() || !task.ActiveApprovalID.empty() ||
      !task.ActiveApprovalBatchID.empty() || !task.ActiveNativeHITLBatchID.empty()) {
    return Errorf("%w: task %s waits on the user", ErrConflict, task.TaskID);
  }
  // The count filters on the task alone, so a finished batch bars the first binding as much as an
  // open one.
  Result<int64_t> batches =
      tx.Table(std::string(TableOf<AgentPlatformNativeGenerationBatchPO>::kTable))
          .Where("task_id = ?", task.TaskID)
          .Count(ctx);
  if (!batches) return Fail(batches.error());
  if (*batches != 0) {
    return Errorf("%w: task %s has native generation batches", ErrConflict, task.TaskID);
  }
  return Ok();
}

}  // namespace

Result<AgentPlatformRunPO> LockNativeProtocolTask(const Context& ctx, const orm::Session& tx,
                                                  const NativeProtocolBinding& binding) {
  Result<lockedNativeProtocolTask> locked = lockNativeProtocolTaskRows(ctx, tx, binding);
  if (!locked) return Fail(locked.error());
  return std::move(locked->run);
}

Status BindNativeProtocolTask(const Database& db, const Context& ctx,
                              const NativeProtocolBinding& binding) {
  if (!binding.valid()) return nativeprotocol::ErrInvalid;
  // Encoding comes before the transaction, so a failure here takes no lock.
  Result<std::string> payload = json::Marshal(binding);
  if (!payload) return Fail(payload.error());
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // The task row is read once, under its lock: nothing else may change it before the insert.
    Result<lockedNativeProtocolTask> locked = lockNativeProtocolTaskRows(ctx, tx, binding);
    if (!locked) return Fail(locked.error());
    AgentPlatformNativeProtocolBindingPO stored;
    Status read = tx.Model<AgentPlatformNativeProtocolBindingPO>()
                      .Where("task_id = ?", binding.TaskID)
                      .First(ctx, &stored);
    // A stored row ends the call before the first-binding checks; otherwise a replay would fail
    // once the task waits on the user or has native generation batches.
    if (read) return nativeprotocol::CompareNativeProtocolJSON(stored.PayloadJSON.text, *payload);
    // Not-found alone leads on to the insert; another read error must not pass for an unbound
    // task.
    if (!read.error().Is(orm::ErrRecordNotFound)) return Fail(read.error());
    if (Status first = checkFirstNativeProtocolBinding(ctx, tx, locked->task); !first) {
      return Fail(first.error());
    }
    AgentPlatformNativeProtocolBindingPO row{binding.TaskID, orm::Json(std::move(*payload)),
                                             tx.Now().UTC()};
    return tx.Create(ctx, &row);
  });
}

Status BindNativeProtocolAcceptedStart(
    const Database& db, const Context& ctx, const orm::Session& tx, const AgentPlatformTaskPO& task,
    const AgentPlatformRunPO& run,
    const std::optional<nativeprotocol::NativeProtocolStartContract>& contract,
    std::string_view apConversationID) {
  if (!contract) return Ok();
  // These checks use the records passed in and send no statement; the bind below reads both rows
  // again under lock.
  if (task.RootRunID != run.RunID || task.RootMessageID.empty() || run.RunScope != "task") {
    return Errorf("%w: run %s is not the root task run of task %s", ErrConflict, run.RunID,
                  task.TaskID);
  }
  NativeProtocolBinding binding;
  binding.TaskID = task.TaskID;
  binding.RunID = run.RunID;
  binding.ProjectID = task.ProjectID;
  binding.ThreadID = task.ThreadID;
  binding.ConversationID = task.ConversationID;
  binding.UserID = task.UserID;
  binding.Protocol = contract->Protocol;
  binding.BackendLane = contract->BackendLane;
  binding.APBaseURL = contract->APBaseURL;
  binding.APTenantID = contract->APTenantID;
  binding.APConversationID = std::string(apConversationID);
  binding.APPresetID = contract->APPresetID;
  binding.AllowedTools = contract->AllowedTools;
  // The lock step compares stored rows, so the run must already be stored as "running" with this
  // conversation and the contract's preset, or the call ends in ErrConflict.
  return BindNativeProtocolTask(db.WithTx(tx), ctx, binding);
}

Result<nativeprotocol::NativeProtocolBinding> ReadNativeProtocolTaskBinding(
    const Context& ctx, const orm::Session& tx, std::string_view taskID) {
  AgentPlatformNativeProtocolBindingPO row;
  if (Status st = tx.Model<AgentPlatformNativeProtocolBindingPO>()
                      .Where("task_id = ?", taskID)
                      .First(ctx, &row);
      !st) {
    return Fail(st.error());
  }
  nativeprotocol::NativeProtocolBinding binding;
  if (Status st = json::Unmarshal(row.PayloadJSON.text, &binding); !st) {
    return Fail(
        Errorf("%w: stored binding does not decode: %v", nativeprotocol::ErrConflict, st.error()));
  }
  return binding;
}

}  // namespace zelnor::database
