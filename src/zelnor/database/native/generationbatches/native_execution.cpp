/*
 * Takes a batch from approval to the end of its execution, with ids stored on the batch row
 * linking one call to the next. Begin stores the execute tool call, which bind and release must
 * present again; bind stores the workflow run, which settle and release must present. The calls
 * therefore work in the order begin, bind, settle, release. Begin, settle and release share one
 * path: look up the batch's identity, lock its scope, check, change the locked records and move
 * them into the result. A repeated call is recognised from the stored state and returned as
 * idempotent without a write, except in bind, which saves again.
 */
#include "zelnor/database/native/generationbatches/native_execution.h"

#include <optional>
#include <string>
#include <utility>

#include "zelnor/base/ids.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/generation/native_batches.h"
#include "zelnor/database/native/generation/session_mode.h"
#include "zelnor/database/native/generationbatches/native_execution_internal.h"
#include "zelnor/database/native/generationbatches/native_ops.h"
#include "zelnor/database/native/generationbatches/run_context.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

using ExecMutation = AgentPlatformNativeGenerationMutation;
using ExecScope = AgentPlatformNativeGenerationLockedScope;
using ExecBatchPO = AgentPlatformNativeGenerationBatchPO;

// The state guards share this one error, so a caller learns that the call conflicts but not which
// check refused it.
const Error& execConflict() { return ErrAgentPlatformNativeGenerationConflict; }

// The batch row carries its own member count. Comparing it with the locked rows keeps begin and
// settle from acting on a partial set.
bool execMembersComplete(const ExecScope& s) {
  return s.Members.size() == static_cast<size_t>(s.Batch.MemberCount);
}

// The task holds this batch and nothing else.
bool execTaskHoldsOnly(const AgentPlatformTaskPO& task, const ExecBatchPO& batch) {
  // Stricter than execTaskOpenOn about other holds: an open question or approval on the task also
  // refuses the start of execution.
  return task.ActiveNativeHITLBatchID == batch.BatchID && task.ActiveQuestionID.empty() &&
         task.ActiveApprovalID.empty() && task.ActiveApprovalBatchID.empty();
}

// The task holds this batch, has no cancel request and has not finished.
bool execTaskOpenOn(const AgentPlatformTaskPO& task, const ExecBatchPO& batch) {
  return task.ActiveNativeHITLBatchID == batch.BatchID && !task.CancelRequestedAt.has_value() &&
         !internal::nativeBatchFinished(task.Status);
}

// Whether the task (experience 2, running, no cancel request or id, on this run) and the run (of
// the task, its project and thread, accepted by RequireLegacyExecutionProtocol) admit execution.
bool nativeGenerationTaskAdmitsExecution(const AgentPlatformTaskPO* task,
                                         const AgentPlatformRunPO* run) {
  if (task == nullptr || run == nullptr) return false;
  if (task->ExperienceVersion != 2 || !RequireLegacyExecutionProtocol(run)) return false;
  // Requiring CurrentRunID to be this run shuts out an earlier run of the same task, even if its
  // task, project and thread all match.
  return task->Status == "running" && !task->CancelRequestedAt.has_value() &&
         task->CancelRequestID.empty() && task->CurrentRunID == run->RunID &&
         run->TaskID == task->TaskID && run->ProjectID == task->ProjectID &&
         run->ThreadID == task->ThreadID;
}

// The identity of the batch, then its scope with members locked in one transaction.
template <class Body>
Result<ExecMutation> execInScope(const Database& db, const Context& ctx, const std::string& batchID,
                                 Body&& body) {
  // Read before the transaction because the lock order starts with the task and the run, whose ids
  // the caller does not supply. Just the ids are used from this read; the checks in the body work
  // on the records locked afterwards.
  Result<AgentPlatformNativeGenerationIdentity> identity =
      GetAgentPlatformNativeGenerationIdentity(db, ctx, batchID);
  if (!identity) return Fail(identity.error());
  return internal::nativeBatchTransaction<ExecMutation>(
      db, ctx, [&](const Database& tx, ExecMutation& out) -> Status {
        Result<ExecScope> scope = LockAgentPlatformNativeGenerationScope(
            tx, ctx, identity->TaskID, identity->AgentRunID, identity->BatchID, true);
        if (!scope) return Fail(scope.error());
        return body(tx, *scope, out);
      });
}

// Does the work of begin inside one transaction. It keeps references to the caller's arguments, so
// it must not outlive the call that creates it.
class BeginTx {
 public:
  BeginTx(const Database& db, const Context& ctx,
          const BeginAgentPlatformNativeGenerationExecutionInput& in, Time now)
      : db_(db), ctx_(ctx), in_(in), now_(now) {}

  Status Run(ExecScope& s, ExecMutation& out) {
    ExecBatchPO& batch = s.Batch;
    if (in_.PlatformConversationID != batch.PlatformConversationID ||
        in_.PlatformConversationID != s.Run.PlatformConversationID || !execMembersComplete(s)) {
      return execConflict();
    }
    // A stored tool call means that execution has already begun. This must come before the status
    // checks below: a begun batch is no longer "approved" or "prepared", so a legitimate repeat
    // would end as a conflict.
    if (!batch.ExecuteToolCallID.empty()) return replay(s, out);
    if (!nativeGenerationTaskAdmitsExecution(&s.Task, &s.Run)) return execConflict();
    // The user's authorization must be present as well as equal; without the empty check, a blank
    // input would match a batch that has no authorization stored.
    if (batch.ApprovalMode == "ask") {
      if (batch.Status != "approved" || in_.AuthorizationID.empty() ||
          in_.AuthorizationID != batch.AuthorizationID || !execTaskHoldsOnly(s.Task, batch)) {
        return execConflict();
      }
    } else {
      // In this mode the authorization id is generated here, so a caller that brings one is
      // refused.
      if (batch.Status != "prepared" || !in_.AuthorizationID.empty() ||
          !execTaskHoldsOnly(s.Task, batch)) {
        return execConflict();
      }
      if (Status st = approveAutomatically(s); !st) return Fail(st.error());
    }
    // A user may reject some members: approved, approved, rejected still runs, while three
    // rejections leave nothing to execute and conflict.
    bool anyApproved = false;
    for (const AgentPlatformNativeGenerationMemberPO& m : s.Members) {
      anyApproved = anyApproved || m.Status == "approved";
    }
    if (!anyApproved) return execConflict();
    batch.Status = "executing";
    batch.ExecuteToolCallID = in_.ToolCallID;
    batch.ExecuteSessionID = in_.PlatformSessionID;
    batch.WorkflowClientRunID = in_.WorkflowClientRunID;
    batch.ExecutionStartedAt = now_;
    batch.UpdatedAt = now_;
    batch.Revision += 1;
    // Also stores the authorization that approveAutomatically has set in memory; that method saves
    // the members but not the batch.
    if (Status st = db_.DB.Save(ctx_, &batch); !st) return Fail(st.error());
    // Moves the whole scope out, and batch refers into it, so this has to follow the save and the
    // last use of batch.
    out = internal::nativeBatchMutation(std::move(s), false);
    return Ok();
  }

 private:
  Status replay(ExecScope& s, ExecMutation& out) {
    const ExecBatchPO& batch = s.Batch;
    // An empty session on either side matches. Stored "s1" accepts "s1" or an empty id, but not
    // "s2".
    const bool sameSession = batch.ExecuteSessionID == in_.PlatformSessionID ||
                             batch.ExecuteSessionID.empty() || in_.PlatformSessionID.empty();
    if (batch.ExecuteToolCallID != in_.ToolCallID || !sameSession ||
        batch.WorkflowClientRunID != in_.WorkflowClientRunID) {
      return execConflict();
    }
    // Once a workflow run is bound, the repeat is answered whatever has become of the task. Before
    // that, the batch must still be executing and the task must still admit execution, so a
    // canceled task cannot be resumed by repeating the call.
    if (batch.WorkflowRunID.empty() &&
        (batch.Status != "executing" || !nativeGenerationTaskAdmitsExecution(&s.Task, &s.Run))) {
      return execConflict();
    }
    out = internal::nativeBatchMutation(std::move(s), true);
    return Ok();
  }

  // Mode "auto": the thread's mode row (locked after the members) must allow it, unless the
  // task's own policy is "auto"; then every member is approved under the automatic authorization.
  Status approveAutomatically(ExecScope& s) {
    const AgentPlatformTaskPO& task = s.Task;
    Result<std::optional<AgentPlatformGenerationApprovalSessionModePO>> row =
        LockGenerationApprovalSessionMode(db_, ctx_, task.ProjectID, task.ThreadID, task.UserID);
    if (!row) return Fail(row.error());
    // Without a mode row the default is "auto". A row saying "ask" refuses, unless the task's own
    // policy is "auto", in which case the row is locked but its mode is not consulted.
    std::string mode = std::string(kGenerationApprovalModeAuto);
    if (!(task.ExperienceVersion == 2 && task.GenerationApprovalPolicy == "auto") &&
        row->has_value()) {
      mode = (*row)->Mode;
    }
    if (mode != kGenerationApprovalModeAuto) return execConflict();
    s.Batch.AuthorizationID = nativeGenerationAutoAuthorizationID(s.Batch.BatchID, in_.ToolCallID);
    // Ties the automatic authorization to the payload the batch holds at this moment.
    s.Batch.AuthorizationHash = s.Batch.PayloadHash;
    for (AgentPlatformNativeGenerationMemberPO& m : s.Members) {
      m.Status = "approved";
      m.Revision += 1;
      m.DecidedAt = now_;
      m.UpdatedAt = now_;
      if (Status st = db_.DB.Save(ctx_, &m); !st) return Fail(st.error());
    }
    return Ok();
  }

  const Database& db_;
  const Context& ctx_;
  const BeginAgentPlatformNativeGenerationExecutionInput& in_;
  // One timestamp for the whole transaction, so automatic member decisions and the start of
  // execution carry the same time.
  const Time now_;
};

}  // namespace

std::string nativeGenerationAutoAuthorizationID(std::string_view batchID,
                                                std::string_view toolCallID) {
  // A version 5 UUID is a hash of its input, so the same pair gives the same id again: batch "b1"
  // with call "exec-b1" hashes "b1:exec-b1".
  return "authorization_auto_" +
         UUIDv5(kNamespaceOID, std::string(batchID) + ":" + std::string(toolCallID));
}

Result<AgentPlatformNativeGenerationMutation> BeginAgentPlatformNativeGenerationExecution(
    const Database& db, const Context& ctx,
    BeginAgentPlatformNativeGenerationExecutionInput input) {
  for (std::string* s : {&input.BatchID, &input.PlatformConversationID, &input.PlatformSessionID,
                         &input.ToolCallID, &input.AuthorizationID, &input.WorkflowClientRunID}) {
    *s = internal::nativeBatchTrim(*s);
  }
  // Session and authorization are left out on purpose: the session may be empty, and whether an
  // authorization is needed depends on the batch's mode, known once the row is read.
  if (input.BatchID.empty() || input.PlatformConversationID.empty() || input.ToolCallID.empty() ||
      input.WorkflowClientRunID.empty()) {
    return Fail(Error::New("begin native generation execution: invalid input"));
  }
  const Time now = internal::nativeBatchTime(db, input.OccurredAt);
  return execInScope(db, ctx, input.BatchID,
                     [&](const Database& tx, ExecScope& s, ExecMutation& out) -> Status {
                       return BeginTx(tx, ctx, input, now).Run(s, out);
                     });
}

Result<AgentPlatformNativeGenerationBatchPO> BindAgentPlatformNativeGenerationWorkflowRun(
    const Database& db, const Context& ctx, std::string_view batchID,
    std::string_view executeToolCallID, std::string_view workflowRunID, Time occurredAt) {
  const std::string batch_id = internal::nativeBatchTrim(batchID);
  const std::string tool_call = internal::nativeBatchTrim(executeToolCallID);
  const std::string run_id = internal::nativeBatchTrim(workflowRunID);
  if (batch_id.empty() || tool_call.empty() || run_id.empty()) {
    return Fail(Error::New("bind native generation workflow run: invalid input"));
  }
  const Time now = internal::nativeBatchTime(db, occurredAt);
  return internal::nativeBatchTransaction<ExecBatchPO>(
      db, ctx, [&](const Database& tx, ExecBatchPO& batch) -> Status {
        // The task is not looked at, so a cancel request alone does not stop a bind. A
        // cancellation that has gone through does, because the batch is then no longer
        // "executing".
        if (Status st = tx.DB.Model<ExecBatchPO>()
                            .Where("batch_id = ?", batch_id)
                            .ForUpdate()
                            .First(ctx, &batch);
            !st) {
          return Fail(st.error());
        }
        // The first bind finds an empty run id and stores, say, "wf-1". Binding "wf-1" again
        // passes while the batch executes; "wf-2" conflicts.
        if (batch.ExecuteToolCallID != tool_call || batch.Status != "executing" ||
            (!batch.WorkflowRunID.empty() && batch.WorkflowRunID != run_id)) {
          return execConflict();
        }
        batch.WorkflowRunID = run_id;
        batch.UpdatedAt = now;
        return tx.DB.Save(ctx, &batch);
      });
}

Result<AgentPlatformNativeGenerationMutation> SettleAgentPlatformNativeGenerationWorkflow(
    const Database& db, const Context& ctx,
    SettleAgentPlatformNativeGenerationWorkflowInput input) {
  for (std::string* s : {&input.BatchID, &input.WorkflowRunID, &input.Status}) {
    *s = internal::nativeBatchTrim(*s);
  }
  if (input.BatchID.empty() || input.WorkflowRunID.empty() ||
      (input.Status != "completed" && input.Status != "failed")) {
    return Fail(Error::New("settle native generation workflow: invalid input"));
  }
  const Time now = internal::nativeBatchTime(db, input.OccurredAt);
  return execInScope(
      db, ctx, input.BatchID, [&](const Database& tx, ExecScope& s, ExecMutation& out) -> Status {
        ExecBatchPO& batch = s.Batch;
        // The input id is not empty here, so a batch without a bound run cannot match and cannot
        // be settled.
        if (batch.WorkflowRunID != input.WorkflowRunID || s.Run.TaskID != s.Task.TaskID ||
            batch.TaskID != s.Task.TaskID || batch.AgentRunID != s.Run.RunID ||
            !execMembersComplete(s)) {
          return execConflict();
        }
        // Comes before the status comparison, so a workflow that ends after a cancellation gets an
        // answer whichever status it reports, and the batch stays invalidated.
        if (batch.Status == "invalidated") {
          out = internal::nativeBatchMutation(std::move(s), true);
          return Ok();
        }
        if (batch.Status == "completed" || batch.Status == "failed") {
          // Reporting "completed" twice is a repeat; "failed" after "completed" would rewrite a
          // recorded result and is refused.
          if (batch.Status != input.Status || !batch.ExecutionCompletedAt.has_value()) {
            return execConflict();
          }
          out = internal::nativeBatchMutation(std::move(s), true);
          return Ok();
        }
        if (batch.Status != "executing" || !execTaskOpenOn(s.Task, batch)) return execConflict();
        batch.Status = input.Status;
        batch.ExecutionCompletedAt = now;
        batch.UpdatedAt = now;
        batch.Revision += 1;
        if (Status st = tx.DB.Save(ctx, &batch); !st) return Fail(st.error());
        out = internal::nativeBatchMutation(std::move(s), false);
        return Ok();
      });
}

Result<AgentPlatformNativeGenerationMutation> ReleaseAgentPlatformNativeGenerationBarrier(
    const Database& db, const Context& ctx, std::string_view batchID,
    std::string_view workflowRunID, std::string_view executeToolCallID, Time occurredAt) {
  const std::string batch_id = internal::nativeBatchTrim(batchID);
  const std::string run_id = internal::nativeBatchTrim(workflowRunID);
  const std::string tool_call = internal::nativeBatchTrim(executeToolCallID);
  if (batch_id.empty() || run_id.empty() || tool_call.empty()) {
    return Fail(Error::New("release native generation barrier: invalid input"));
  }
  const Time now = internal::nativeBatchTime(db, occurredAt);
  return execInScope(
      db, ctx, batch_id, [&](const Database& tx, ExecScope& s, ExecMutation& out) -> Status {
        const ExecBatchPO& batch = s.Batch;
        // Both ids must match and the batch must have ended, so the task cannot be freed while its
        // workflow is still executing.
        if (batch.WorkflowRunID != run_id || batch.ExecuteToolCallID != tool_call ||
            (batch.Status != "completed" && batch.Status != "failed") ||
            !batch.ExecutionCompletedAt.has_value() || s.Run.TaskID != s.Task.TaskID ||
            batch.TaskID != s.Task.TaskID || batch.AgentRunID != s.Run.RunID) {
          return execConflict();
        }
        // Has to precede the next check, which demands that the task still holds this batch and
        // would turn a repeated release into a conflict.
        if (s.Task.ActiveNativeHITLBatchID.empty()) {
          out = internal::nativeBatchMutation(std::move(s), true);
          return Ok();
        }
        if (!execTaskOpenOn(s.Task, batch)) return execConflict();
        return internal::nativeBatchClearBarrier(tx, ctx, s, now, out);
      });
}

}  // namespace zelnor::database
