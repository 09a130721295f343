/*
 * Decides whether a runtime session may act for a task and runs the caller's work while that
 * answer still holds. WithNativeProtocolBoundSession does the checks and keeps the task and run
 * rows locked until the transaction ends; the other entry points choose its matcher, mode and
 * callback. For a call with a child snapshot the matcher also accepts the parent session, and the
 * child's lineage and resume command are then proved inside the transaction, ahead of the caller's
 * callback. A refusal inside the transaction rolls it back and is returned as the error.
 */
#include "zelnor/database/native/nativeprotocol/invocation.h"

#include <string>
#include <vector>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/nativeprotocol/export_stop.h"
#include "zelnor/database/native/nativeprotocol/invocation_internal.h"
#include "zelnor/database/native/nativeprotocol/records.h"
#include "zelnor/database/native/nativeprotocol/resume_outbox.h"
#include "zelnor/database/native/nativeprotocol/resume_outbox_internal.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/nativeprotocol/canonical.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/lanes.h"
#include "zelnor/nativeprotocol/resume_delivery.h"
#include "zelnor/nativeprotocol/runtime_child.h"
#include "zelnor/nativeprotocol/runtime_json.h"
#include "zelnor/nativeprotocol/start_contract.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::ErrInvalid;
using nativeprotocol::NativeProtocolBinding;

// Applied to both task and run, and only together with a set FinishedAt, to recognise finished
// history.
bool invocationTerminal(std::string_view s) {
  return s == "failed" || s == "canceled" || s == "completed";
}

// Compared with the status that VerifyAPChildLineage returns for the child session, whose words
// differ from those of tasks and runs.
bool invocationChildEnded(std::string_view s) {
  return s == "failed" || s == "killed" || s == "archived" || s == "committed" ||
         s == "interrupted";
}

}  // namespace

// A null matcher means that the session ids must be equal, and a null callback means that only the
// checks are made. The checks go from the cheapest to those that need locked rows, and the
// callback comes last, so it never sees a binding that a later check could refuse.
Result<NativeProtocolBinding> WithNativeProtocolBoundSession(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    const NativeProtocolInvocation& inv, const NativeProtocolSessionMatcher& matcher,
    bool snapshotOnly, const NativeProtocolBoundCallback& callback) {
  // Malformed input is refused before the transaction starts and so takes no locks.
  if (inv.UserID < 1) return Fail(Errorf("%w: invocation user", ErrInvalid));
  if (!nativeprotocol::ValidWireIDs({inv.RunID, inv.ProjectID, inv.ThreadID, inv.APTenantID,
                                     inv.APConversationID, inv.APSessionID, route.APBaseURL,
                                     route.APTenantID, route.BackendLane})) {
    return Fail(Errorf("%w: invocation identifiers", ErrInvalid));
  }
  // Well-formed identifiers of a different tenant are a conflict with the route, not invalid
  // input.
  if (inv.APTenantID != route.APTenantID) {
    return Fail(Errorf("%w: invocation of another tenant", ErrConflict));
  }
  NativeProtocolBinding binding;
  Status st = db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // This read takes no lock because the task must be locked before the run. Locking the run
    // first could deadlock with a delivery, which takes task, run and command in that order.
    Result<std::vector<std::string>> taskIDs = tx.Model<AgentPlatformRunPO>()
                                                   .Where("run_id = ?", inv.RunID)
                                                   .Limit(1)
                                                   .Pluck<std::string>(ctx, "task_id");
    if (!taskIDs) return Fail(taskIDs.error());
    if (taskIDs->empty()) return orm::ErrRecordNotFound;
    const std::string taskID = taskIDs->front();
    AgentPlatformTaskPO task;
    if (Status r = tx.Model<AgentPlatformTaskPO>()
                       .Where("task_id = ?", taskID)
                       .ForUpdate()
                       .First(ctx, &task);
        !r) {
      return Fail(r.error());
    }
    AgentPlatformRunPO run;
    // The task id is part of the condition because it was read without a lock; a run that no
    // longer belongs to that task is not found.
    if (Status r = tx.Model<AgentPlatformRunPO>()
                       .Where("run_id = ? AND task_id = ?", inv.RunID, taskID)
                       .ForUpdate()
                       .First(ctx, &run);
        !r) {
      return Fail(r.error());
    }
    // A native task has a single run, which is therefore both its root and its current run. With
    // root run A and current run B, calls for either are refused. The project, thread and
    // conversation stored on both rows must agree too.
    if (task.ExperienceVersion != 2 || task.UserID != inv.UserID ||
        task.ProjectID != inv.ProjectID || task.ThreadID != inv.ThreadID ||
        task.CurrentRunID != run.RunID || task.RootRunID != run.RunID ||
        task.RootMessageID.empty() || run.ProjectID != task.ProjectID ||
        run.ThreadID != task.ThreadID || run.ConversationID != task.ConversationID ||
        run.RunScope != "task") {
      return Errorf("%w: run %s is not the single run of a native task", ErrConflict, inv.RunID);
    }
    const bool taskLive = task.CancelRequestID.empty() && !task.CancelRequestedAt.has_value() &&
                          !task.FinishedAt.has_value() &&
                          (task.Status == "running" || task.Status == "waiting_user");
    // A created run counts as live here so that it can reach the acceptance-pending answer below
    // instead of being reported as a conflict.
    const bool runLive =
        !run.FinishedAt.has_value() && (run.Status == "created" || run.Status == "running");
    if (!snapshotOnly && !(taskLive && runLive)) {
      return Errorf("%w: task %s is no longer live", ErrConflict, task.TaskID);
    }
    Result<std::optional<nativeprotocol::NativeProtocolStartContract>> contract =
        nativeprotocol::NativeProtocolAcceptedStartContract(run.ContinuationContextJSON.text,
                                                            run.ContinuationContextJSON.text);
    if (!contract) return Fail(contract.error());
    // A run without an accepted contract gets an error of its own, so callers can tell it from a
    // broken contract or a conflict.
    if (!contract->has_value()) return ErrNativeProtocolNotSelected;
    const nativeprotocol::NativeProtocolStartContract& c = **contract;
    binding.TaskID = task.TaskID;
    binding.RunID = run.RunID;
    binding.ProjectID = task.ProjectID;
    binding.ThreadID = task.ThreadID;
    binding.ConversationID = task.ConversationID;
    binding.UserID = task.UserID;
    binding.Protocol = c.Protocol;
    binding.BackendLane = c.BackendLane;
    binding.APBaseURL = c.APBaseURL;
    binding.APTenantID = c.APTenantID;
    // The one binding field taken from the call itself. It is proved below, first against the
    // run's conversation and then through the comparison with the stored binding.
    binding.APConversationID = inv.APConversationID;
    binding.APPresetID = c.APPresetID;
    binding.AllowedTools = c.AllowedTools;
    // Finished history may be read from a lane that the contract does not admit. All the
    // conditions are needed: a canceled task whose FinishedAt is still empty has to pass the lane
    // test like a live one.
    const bool terminalHistory = snapshotOnly && invocationTerminal(task.Status) &&
                                 invocationTerminal(TrimSpace(run.Status)) &&
                                 task.FinishedAt.has_value() && run.FinishedAt.has_value();
    if (!binding.valid() || binding.APBaseURL != route.APBaseURL ||
        binding.APTenantID != route.APTenantID ||
        (!terminalHistory &&
         !nativeprotocol::BackendScopesAllowInvocation(binding.BackendLane, route.BackendLane)) ||
        binding.APPresetID != run.PlatformPresetID) {
      return Errorf("%w: task %s is not served on this route", ErrConflict, task.TaskID);
    }
    // The runtime's acceptance has not been recorded yet. This must come before the session tests,
    // which would turn this passing state into a conflict.
    if (run.Status == "created" && run.PlatformSessionID.empty() &&
        run.PlatformConversationID.empty()) {
      return ErrNativeProtocolAcceptancePending;
    }
    // The matcher is asked only when the ids differ, so it can widen the admission but not narrow
    // it.
    const bool sessionMatches =
        run.PlatformSessionID == inv.APSessionID || (matcher && matcher(run.PlatformSessionID));
    // Outside snapshot-only mode the run must be running, so a created run that already has
    // platform ids passes the live test above but stops here.
    if ((!snapshotOnly && run.Status != "running") ||
        run.PlatformConversationID != inv.APConversationID || !sessionMatches) {
      return Errorf("%w: session %s does not run task %s", ErrConflict, inv.APSessionID,
                    task.TaskID);
    }
    AgentPlatformNativeProtocolBindingPO stored;
    if (Status r = tx.Model<AgentPlatformNativeProtocolBindingPO>()
                       .Where("task_id = ?", task.TaskID)
                       .First(ctx, &stored);
        !r) {
      // A missing row means that the task was never bound and becomes a conflict; other database
      // errors are passed on unchanged.
      if (r.error().Is(orm::ErrRecordNotFound)) {
        return Errorf("%w: task %s was never bound", ErrConflict, task.TaskID);
      }
      return Fail(r.error());
    }
    // Compares the whole derived binding with the stored one, so a later change to the rows or the
    // contract cannot silently reroute the task.
    Result<std::string> derived = json::Marshal(binding);
    if (!derived) return Fail(derived.error());
    if (Status same = nativeprotocol::CompareNativeProtocolJSON(stored.PayloadJSON.text, *derived);
        !same) {
      return Fail(same.error());
    }
    if (!snapshotOnly) {
      Result<bool> stop = NativeExportStopRequested(ctx, tx, task.TaskID);
      if (!stop) return Fail(stop.error());
      if (*stop) return Errorf("%w: task %s is stopping", ErrConflict, task.TaskID);
    }
    // The callback's status becomes the transaction's: an error undoes its writes and keeps the
    // binding from being returned.
    if (callback) return callback(tx, binding);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return binding;
}

Result<std::pair<std::string, std::string>> nativeProtocolChildParent(std::string_view snapshot) {
  Result<std::string> canonical = nativeprotocol::CanonicalJSON(snapshot);
  if (!canonical) return Fail(canonical.error());
  Result<json::Value> v = json::Parse(*canonical);
  // A failed parse, a value that is not an object and a missing key all leave this null and end in
  // the same ErrInvalid.
  const json::Value* parent = v && v->IsObject() ? v->Find("parent_session_id") : nullptr;
  if (parent == nullptr || !parent->IsString() ||
      !nativeprotocol::ValidWireID(parent->AsString())) {
    return Fail(Errorf("%w: child snapshot without a proper parent_session_id", ErrInvalid));
  }
  return std::pair<std::string, std::string>(*canonical, std::string(parent->AsString()));
}

// Proves the lineage first, then finds the resume with an unlocked scan, and only then locks that
// command and judges its delivery.
Result<std::pair<nativeprotocol::Session, NativeProtocolResumePayload>>
verifyNativeProtocolChildCommand(const Context& ctx, const orm::Session& tx,
                                 const NativeProtocolBinding& binding,
                                 const NativeProtocolInvocation& inv,
                                 std::string_view canonicalSnapshot,
                                 std::string_view parentSessionID) {
  // The identity comes from the binding apart from the session id, which the snapshot supplies, so
  // a child of another tenant, user or preset does not pass as one of this task.
  nativeprotocol::APIdentity parent;
  parent.Session = nativeprotocol::Session{binding.APConversationID, std::string(parentSessionID)};
  parent.TenantID = binding.APTenantID;
  parent.UserID = std::to_string(binding.UserID);
  parent.PresetID = binding.APPresetID;
  Result<std::string> status =
      nativeprotocol::VerifyAPChildLineage(canonicalSnapshot, parent, inv.APSessionID);
  if (!status) return Fail(status.error());
  if (invocationChildEnded(*status)) {
    return Fail(Errorf("%w: child session %s has ended", ErrConflict, inv.APSessionID));
  }
  ZELNOR_ASSIGN_OR_RETURN(std::vector<AgentPlatformTaskCommandPO> commands,
                          tx.Model<AgentPlatformTaskCommandPO>()
                              .Where("task_id = ? AND command_type = ?", binding.TaskID,
                                     nativeprotocol::kResumeCommandType)
                              .All(ctx));
  std::string resumeID;
  int found = 0;
  for (const AgentPlatformTaskCommandPO& cmd : commands) {
    NativeProtocolResumePayload p;
    // An unreadable payload fails the call instead of being skipped, since it might be the resume
    // being looked for.
    if (Status d = decodeNativeProtocolResumePayload(cmd.PayloadJSON.text, &p); !d) {
      return Fail(d.error());
    }
    if (p.Request.Resume.ResumeFrom == parentSessionID) {
      ++found;
      resumeID = cmd.CommandID;
    }
  }
  // No match means that the parent was never resumed, and two would leave open which one started
  // the child. With resumes from s0 and s1, a child of s1 finds exactly one.
  if (found != 1) {
    return Fail(
        Errorf("%w: %d resumes of session %s", ErrConflict, found, std::string(parentSessionID)));
  }
  // The command is locked after the task and run, which keeps the common order. The decisions
  // below use the payload read under this lock, because the scan's copy may be out of date.
  Result<LockedNativeProtocolDelivery> locked =
      lockNativeProtocolDelivery(ctx, tx, resumeID, binding.Route());
  if (!locked) return Fail(locked.error());
  const NativeProtocolDelivery& d = locked->Payload.Delivery;
  // A posted resume without a receipt is accepted, because the child can call before its receipt
  // is stored. Once there is a receipt, it must name this very session and conversation.
  if (d.Certainty() == kDeliveryNeverPosted ||
      locked->Command.LastErrorCode == kChildQuiescedCode ||
      (d.Receipt.has_value() && (d.Receipt->SessionID != inv.APSessionID ||
                                 d.Receipt->ConversationID != inv.APConversationID))) {
    return Fail(
        Errorf("%w: resume %s did not start child %s", ErrConflict, resumeID, inv.APSessionID));
  }
  return std::pair<nativeprotocol::Session, NativeProtocolResumePayload>(parent.Session,
                                                                         locked->Payload);
}

Result<NativeProtocolBinding> WithNativeProtocolInvocation(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    const NativeProtocolInvocation& inv, const NativeProtocolBoundCallback& callback) {
  // Without a snapshot the caller must be the run's current session.
  if (inv.ObservedChildSnapshot.empty()) {
    return WithNativeProtocolBoundSession(db, ctx, route, inv, nullptr, false, callback);
  }
  Result<std::pair<std::string, std::string>> child =
      nativeProtocolChildParent(inv.ObservedChildSnapshot);
  if (!child) return Fail(child.error());
  const std::string parent = child->second;
  // The run stays on the parent until the completion moves it to the child, so a child may call
  // before or after that step. The captured references are used only during the call below.
  NativeProtocolSessionMatcher matcher = [&](std::string_view current) {
    return current == parent || current == inv.APSessionID;
  };
  return WithNativeProtocolBoundSession(
      db, ctx, route, inv, matcher, false,
      [&](orm::Session& tx, const NativeProtocolBinding& binding) -> Status {
        // The matcher alone would admit a child on its own claim of a parent, so this proof has to
        // succeed before the caller's callback may write anything.
        Result<std::pair<nativeprotocol::Session, NativeProtocolResumePayload>> verified =
            verifyNativeProtocolChildCommand(ctx, tx, binding, inv, child->first, parent);
        if (!verified) return Fail(verified.error());
        if (callback) return callback(tx, binding);
        return Ok();
      });
}

// The locks are gone when this returns, so work that depends on the task staying live belongs in
// the callback of WithNativeProtocolInvocation.
Result<NativeProtocolBinding> ResolveNativeProtocolInvocation(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    const NativeProtocolInvocation& inv) {
  return WithNativeProtocolInvocation(db, ctx, route, inv, nullptr);
}

// The session must still equal the run's current one, and the rows are locked as for a live call,
// though nothing is written.
Result<NativeProtocolBinding> ResolveNativeProtocolBrowserBinding(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    const NativeProtocolInvocation& inv) {
  return WithNativeProtocolBoundSession(db, ctx, route, inv, nullptr, true, nullptr);
}

}  // namespace zelnor::database
