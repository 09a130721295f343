/*
 * Opens and settles the user's approval of a prepared generation batch. Both entry points trim and
 * check their input, fix one time and start a transaction, in which a Run method locks the scope,
 * checks it, answers a repeated request without writing, or else moves batch, approval activity
 * and task on together with their timeline events. Activation has to come first: it stores the
 * tool call and session that a resolution must present, and creates the activity that the
 * resolution ends. Rows are changed in memory before the events are built from them, and the task
 * is saved after the other state rows.
 */
#include "zelnor/database/native/generationbatches/native_hitl.h"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "zelnor/base/ids.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/generation/native_batches.h"
#include "zelnor/database/native/generation/session_mode.h"
#include "zelnor/database/native/generationbatches/narration.h"
#include "zelnor/database/native/generationbatches/narration_internal.h"
#include "zelnor/database/native/generationbatches/native_ops.h"
#include "zelnor/database/timeline/tasks/timeline.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

using HitlMutation = AgentPlatformNativeGenerationMutation;
using HitlScope = AgentPlatformNativeGenerationLockedScope;

// The one refusal for a request that does not fit the locked rows; malformed input gets a plain
// error in the entry points instead.
const Error& hitlConflict() { return ErrAgentPlatformNativeGenerationConflict; }

// The first value that is not blank, trimmed; "native_generation_hitl" when all are blank.
std::string firstNonEmptyNativeSource(std::span<const std::string> values) {
  for (const std::string& v : values) {
    std::string_view t = TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return "native_generation_hitl";
}

// Keeps an approval from being opened or decided on part of a batch: with a MemberCount of 3 and
// only two member rows in the scope, the request is refused.
bool hitlMembersComplete(const HitlScope& s) {
  return s.Members.size() == static_cast<size_t>(s.Batch.MemberCount);
}

// Saves the task whole, inserts the events and answers the scope with the approval activity and
// the events.
Status hitlWriteTask(const Database& db, const Context& ctx, HitlScope& s,
                     AgentPlatformActivityPO activity,
                     std::vector<AgentPlatformActivityEventPO> events, HitlMutation& out) {
  // Saved before the scope is moved into the answer below; s must not be read after that move.
  if (Status st = db.DB.Save(ctx, &s.Task); !st) return Fail(st.error());
  if (Status st = InsertAgentPlatformActivityEvents(db, ctx, events); !st) {
    return Fail(st.error());
  }
  out = internal::nativeBatchMutation(std::move(s), false);
  // Set after the mutation is assigned, since that assignment replaces the whole of out.
  out.Activity = std::move(activity);
  out.Events = std::move(events);
  return Ok();
}

// One activation inside one transaction. It keeps references to the caller's input and builders,
// so it must not outlive the transaction callback that creates it.
class ActivateTx {
 public:
  ActivateTx(const Database& db, const Context& ctx,
             const ActivateAgentPlatformNativeGenerationHITLInput& in,
             const NativeGenerationPayloadBuilders& builders, Time now)
      : db_(db), ctx_(ctx), in_(in), builders_(builders), now_(now) {}

  Status Run(HitlMutation& out) {
    Result<HitlScope> scope = LockAgentPlatformNativeGenerationScope(
        db_, ctx_, in_.TaskID, in_.AgentRunID, in_.BatchID, true);
    if (!scope) return Fail(scope.error());
    HitlScope& s = *scope;
    // Batch, run and task must point at one another, and the request must name the batch's
    // conversation and session. The run's own session is left for the first-activation checks
    // below, so a replay still works after the run has moved to another session.
    if (s.Batch.TaskID != s.Task.TaskID || s.Batch.AgentRunID != s.Run.RunID ||
        s.Run.TaskID != s.Task.TaskID || s.Task.CurrentRunID != s.Run.RunID ||
        s.Batch.PlatformConversationID != in_.PlatformConversationID ||
        s.Run.PlatformConversationID != in_.PlatformConversationID ||
        s.Batch.PlatformSessionID != in_.PlatformSessionID || !hitlMembersComplete(s)) {
      return hitlConflict();
    }
    // A stored tool call means the batch was activated before. The same call from the same session
    // replays, whatever status the batch has reached since; another one is a conflict. This has to
    // precede the status checks, which demand "prepared" and would refuse a repeat.
    if (!s.Batch.AuthorizeToolCallID.empty()) {
      if (s.Batch.AuthorizeToolCallID != in_.ToolCallID ||
          s.Batch.AuthorizeSessionID != in_.PlatformSessionID) {
        return hitlConflict();
      }
      out = internal::nativeBatchMutation(std::move(s), true);
      return Ok();
    }
    // A first activation needs a running task with no cancel, open question or other approval, and
    // the task must already name this batch as its active one. AllowRunSessionAdvance waives only
    // the match with the run's session.
    if ((!in_.AllowRunSessionAdvance && s.Run.PlatformSessionID != in_.PlatformSessionID) ||
        s.Batch.Status != "prepared" || s.Batch.ApprovalMode != "ask" ||
        s.Task.Status != "running" || s.Task.CancelRequestedAt.has_value() ||
        !s.Task.ActiveQuestionID.empty() || !s.Task.ActiveApprovalID.empty() ||
        !s.Task.ActiveApprovalBatchID.empty() ||
        s.Task.ActiveNativeHITLBatchID != s.Batch.BatchID) {
      return hitlConflict();
    }
    // The narration is closed first; its sealed activities get their events ahead of the
    // approval's own, and are saved through saveAgentPlatformNarrationSeal further down.
    Result<AgentPlatformNarrationSeal> seal =
        CloseAgentPlatformNarrationForGenerationApproval(db_, ctx_, s.Task, now_);
    if (!seal) return Fail(seal.error());

    AgentPlatformTaskPO& task = s.Task;
    AgentPlatformNativeGenerationBatchPO& batch = s.Batch;
    // The batch keeps its revision here and the activity takes it over; resolution raises it and
    // copies it again. A batch at revision 1 gives an activity at 1, and both stand at 2 once
    // resolved.
    batch.Status = "pending";
    batch.AuthorizeToolCallID = in_.ToolCallID;
    batch.AuthorizeSessionID = in_.PlatformSessionID;
    batch.HITLRequestedAt = now_;
    batch.UpdatedAt = now_;
    batch.ActivityID = NativeGenerationHITLActivityID(batch.BatchID);

    AgentPlatformActivityPO activity;
    activity.ActivityID = batch.ActivityID;
    activity.TaskID = task.TaskID;
    activity.RunID = s.Run.RunID;
    activity.Kind = "generation_approval";
    activity.Status = "running";
    activity.Revision = batch.Revision;
    activity.SourceType = "agent_platform_native_hitl";
    activity.SourceID = batch.BatchID;
    activity.StartedAt = now_;
    activity.CreatedAt = now_;
    activity.UpdatedAt = now_;
    // Built after the batch fields are set, so the display is made from the pending batch.
    Result<std::string> display = builders_.BuildDisplay(batch, s.Members);
    if (!display) return Fail(display.error());
    activity.DisplayPayloadJSON = orm::Json(std::move(*display));
    // Has to run before the requested event is built from the activity and before the activity and
    // task are saved, so that all of them carry the numbering.
    NumberAgentPlatformActivity(task, activity);

    task.Status = "waiting_user";
    task.ActiveNativeHITLBatchID = batch.BatchID;
    // Raised once, ahead of the events: with the task at revision 4, the events below are all
    // built from revision 5.
    task.Revision += 1;
    task.UpdatedAt = now_;

    std::vector<AgentPlatformActivityEventPO> events;
    // The activity id is part of the source, so several activities sealed by one activation do not
    // share one. Each event goes under the run of its own activity, which need not be the run
    // being approved.
    for (const AgentPlatformActivityPO& sealed : seal->Activities) {
      Result<AgentPlatformActivityEventPO> ev = internal::nativeBatchActivityEvent(
          task, sealed, "native_generation_hitl_barrier:" + batch.BatchID + ":" + sealed.ActivityID,
          sealed.RunID, now_, builders_);
      if (!ev) return Fail(ev.error());
      events.push_back(std::move(*ev));
    }
    // The caller's event id wins when it is given; otherwise batch b1 and tool call c1 yield
    // "native_generation_hitl_requested:b1:c1".
    const std::string sources[] = {in_.SourceEventID, "native_generation_hitl_requested:" +
                                                          batch.BatchID + ":" + in_.ToolCallID};
    Result<AgentPlatformActivityEventPO> requested = internal::nativeBatchActivityEvent(
        task, activity, firstNonEmptyNativeSource(sources), s.Run.RunID, now_, builders_);
    if (!requested) return Fail(requested.error());
    events.push_back(std::move(*requested));
    Result<AgentPlatformActivityEventPO> waiting = internal::nativeBatchTaskEvent(
        task, "native_generation_hitl_waiting:" + batch.BatchID, s.Run.RunID, now_, builders_);
    if (!waiting) return Fail(waiting.error());
    events.push_back(std::move(*waiting));

    // The payload builders have run by now, so a failing one returns before these saves.
    if (Status st = db_.DB.Save(ctx_, &batch); !st) return Fail(st.error());
    if (Status st = db_.DB.Create(ctx_, &activity); !st) return Fail(st.error());
    if (Status st = saveAgentPlatformNarrationSeal(db_, ctx_, *seal); !st) return Fail(st.error());
    return hitlWriteTask(db_, ctx_, s, std::move(activity), std::move(events), out);
  }

 private:
  const Database& db_;
  const Context& ctx_;
  const ActivateAgentPlatformNativeGenerationHITLInput& in_;
  const NativeGenerationPayloadBuilders& builders_;
  const Time now_;
};

// One resolution inside one transaction. The request names a batch but neither task nor run, so
// identity_ supplies those two for the lock.
class ResolveTx {
 public:
  ResolveTx(const Database& db, const Context& ctx,
            const ResolveAgentPlatformNativeGenerationHITLInput& in,
            const AgentPlatformNativeGenerationIdentity& identity,
            const NativeGenerationPayloadBuilders& builders, Time now)
      : db_(db), ctx_(ctx), in_(in), identity_(identity), builders_(builders), now_(now) {}

  Status Run(HitlMutation& out) {
    Result<HitlScope> scope = LockAgentPlatformNativeGenerationScope(
        db_, ctx_, identity_.TaskID, identity_.AgentRunID, identity_.BatchID, true);
    if (!scope) return Fail(scope.error());
    HitlScope& s = *scope;
    // Compares the request with the tool call and session that activation stored. A batch never
    // activated has an empty tool call, which cannot equal the request's, as the entry point
    // demands one.
    if (in_.PlatformConversationID != s.Batch.PlatformConversationID ||
        in_.ToolCallID != s.Batch.AuthorizeToolCallID ||
        in_.PlatformSessionID != s.Batch.AuthorizeSessionID || !hitlMembersComplete(s) ||
        s.Run.TaskID != s.Task.TaskID) {
      return hitlConflict();
    }
    // A stored authorization means the batch was resolved before. The same id and hash replay only
    // while the batch is still approved or rejected; once it has moved on, for example into
    // execution, the repeat is a conflict.
    if (!s.Batch.AuthorizationID.empty()) {
      if (s.Batch.AuthorizationID != in_.AuthorizationID ||
          s.Batch.AuthorizationHash != in_.AuthorizationHash ||
          (s.Batch.Status != "approved" && s.Batch.Status != "rejected")) {
        return hitlConflict();
      }
      out = internal::nativeBatchMutation(std::move(s), true);
      return Ok();
    }
    if (s.Task.ActiveNativeHITLBatchID != s.Batch.BatchID || s.Task.CancelRequestedAt.has_value() ||
        internal::nativeBatchFinished(s.Task.Status) ||
        (s.Batch.Status != "pending" && s.Batch.Status != "submitting")) {
      return hitlConflict();
    }
    Result<std::map<std::string, std::string>> decisions = collect(s);
    if (!decisions) return Fail(decisions.error());

    bool anyApproved = false;
    // A conflict found at a later member also undoes the members already saved, because the error
    // ends the transaction.
    for (AgentPlatformNativeGenerationMemberPO& m : s.Members) {
      auto it = decisions->find(m.MemberID);
      if (it == decisions->end() || m.Status != "pending") return hitlConflict();
      m.Status = it->second == "approve" ? "approved" : "rejected";
      anyApproved = anyApproved || it->second == "approve";
      m.Revision += 1;
      m.DecidedAt = now_;
      m.UpdatedAt = now_;
      if (Status st = db_.DB.Save(ctx_, &m); !st) return Fail(st.error());
    }
    AgentPlatformNativeGenerationBatchPO& batch = s.Batch;
    // One approval is enough: approve, approve, reject gives an approved batch with one rejected
    // member, and only a batch without any approval is rejected.
    batch.Status = anyApproved ? "approved" : "rejected";
    // From here on the authorization marks the batch as resolved for the replay check above, and
    // in mode ask a begin must present the same id.
    batch.AuthorizationID = in_.AuthorizationID;
    batch.AuthorizationHash = in_.AuthorizationHash;
    batch.HITLResolvedAt = now_;
    batch.UpdatedAt = now_;
    batch.Revision += 1;

    AgentPlatformTaskPO& task = s.Task;
    // A session-wide allowance is an approval's: a resolution that approves nothing grants none.
    if (in_.AllowScope == "session" && anyApproved) {
      // Written in the same transaction, so the allowance does not outlast a resolution that fails
      // further down.
      Result<AgentPlatformGenerationApprovalSessionModePO> mode =
          UpsertGenerationApprovalSessionMode(db_, ctx_, task.ProjectID, task.ThreadID, task.UserID,
                                              task.UserID, kGenerationApprovalModeAuto,
                                              "native-hitl:" + in_.AuthorizationID, batch.BatchID,
                                              now_);
      if (!mode) return Fail(mode.error());
    }
    // Finds the row through the id that activation stored on the batch; when it is gone, the
    // resolution ends with the lookup's error.
    AgentPlatformActivityPO activity;
    if (Status st = db_.DB.Model<AgentPlatformActivityPO>()
                        .Where("activity_id = ?", batch.ActivityID)
                        .ForUpdate()
                        .First(ctx_, &activity);
        !st) {
      return Fail(st.error());
    }
    activity.Status = anyApproved ? "succeeded" : "canceled";
    activity.Revision = batch.Revision;
    activity.EndedAt = now_;
    activity.UpdatedAt = now_;
    // Must follow the member and batch changes, so the display is built from the decisions and not
    // from the pending state.
    Result<std::string> display = builders_.BuildDisplay(batch, s.Members);
    if (!display) return Fail(display.error());
    activity.DisplayPayloadJSON = orm::Json(std::move(*display));

    task.Status = "running";
    // After an approval the task keeps naming the batch, which still has to be executed; a full
    // rejection leaves nothing to run and frees the slot for another batch.
    if (!anyApproved) task.ActiveNativeHITLBatchID.clear();
    task.Revision += 1;
    task.UpdatedAt = now_;

    std::vector<AgentPlatformActivityEventPO> events;
    Result<AgentPlatformActivityEventPO> resolved = internal::nativeBatchActivityEvent(
        task, activity,
        "native_generation_hitl_resolved:" + batch.BatchID + ":" + in_.AuthorizationID, s.Run.RunID,
        now_, builders_);
    if (!resolved) return Fail(resolved.error());
    events.push_back(std::move(*resolved));
    Result<AgentPlatformActivityEventPO> resumed = internal::nativeBatchTaskEvent(
        task, "native_generation_hitl_resumed:" + batch.BatchID, s.Run.RunID, now_, builders_);
    if (!resumed) return Fail(resumed.error());
    events.push_back(std::move(*resumed));

    // Batch and activity are saved before the activity is moved into hitlWriteTask, which saves
    // the task and then inserts the events.
    if (Status st = db_.DB.Save(ctx_, &batch); !st) return Fail(st.error());
    if (Status st = db_.DB.Save(ctx_, &activity); !st) return Fail(st.error());
    return hitlWriteTask(db_, ctx_, s, std::move(activity), std::move(events), out);
  }

 private:
  // The decision of each member id: the request's list, or "reject" for every member on a denial.
  Result<std::map<std::string, std::string>> collect(const HitlScope& s) const {
    std::map<std::string, std::string> out;
    for (const DecideAgentPlatformNativeGenerationMember& d : in_.Decisions) {
      // An emplace that inserts nothing means the id came twice, so two entries for one member are
      // a conflict even when they agree. The blank check runs before the id is moved.
      std::string id = internal::nativeBatchTrim(d.MemberID);
      std::string decision = internal::nativeBatchTrim(d.Decision);
      if (id.empty() || (decision != "approve" && decision != "reject") ||
          !out.emplace(std::move(id), std::move(decision)).second) {
        return Fail(hitlConflict());
      }
    }
    // A denial must come without a list and is spread over the members; an approval must bring
    // one, though each of its entries may still be "reject".
    if (in_.ResolutionSource == "deny") {
      if (!out.empty()) return Fail(hitlConflict());
      for (const AgentPlatformNativeGenerationMemberPO& m : s.Members) out[m.MemberID] = "reject";
    } else if (out.empty()) {
      return Fail(hitlConflict());
    }
    // Refuses a partial list. An unknown id passes here when the counts agree, as with three
    // entries for three members, but then some member has no entry and Run refuses it.
    if (out.size() != s.Members.size()) return Fail(hitlConflict());
    return out;
  }

  const Database& db_;
  const Context& ctx_;
  const ResolveAgentPlatformNativeGenerationHITLInput& in_;
  const AgentPlatformNativeGenerationIdentity& identity_;
  const NativeGenerationPayloadBuilders& builders_;
  const Time now_;
};

}  // namespace

// A version 5 UUID is computed from its name, so the same batch id gives the same activity id each
// time.
std::string NativeGenerationHITLActivityID(std::string_view batchID) {
  return "activity_" + UUIDv5(kNamespaceOID, "native-generation-hitl:" + std::string(batchID));
}

Result<AgentPlatformNativeGenerationMutation> ActivateAgentPlatformNativeGenerationHITL(
    const Database& db, const Context& ctx, ActivateAgentPlatformNativeGenerationHITLInput input,
    const NativeGenerationPayloadBuilders& builders) {
  for (std::string* s :
       {&input.BatchID, &input.TaskID, &input.AgentRunID, &input.PlatformConversationID,
        &input.PlatformSessionID, &input.ToolCallID, &input.SourceEventID}) {
    *s = internal::nativeBatchTrim(*s);
  }
  // SourceEventID may stay empty, because activation then builds a source of its own.
  if (input.BatchID.empty() || input.TaskID.empty() || input.AgentRunID.empty() ||
      input.PlatformConversationID.empty() || input.PlatformSessionID.empty() ||
      input.ToolCallID.empty() || !internal::nativeBatchBuildersPresent(builders)) {
    return Fail(Error::New("activate native generation HITL: invalid input"));
  }
  // Fixed once before the transaction, so the batch, the activity and the events share one time.
  const Time now = internal::nativeBatchTime(db, input.OccurredAt);
  return internal::nativeBatchTransaction<HitlMutation>(
      db, ctx, [&](const Database& tx, HitlMutation& out) -> Status {
        return ActivateTx(tx, ctx, input, builders, now).Run(out);
      });
}

Result<AgentPlatformNativeGenerationMutation> ResolveAgentPlatformNativeGenerationHITL(
    const Database& db, const Context& ctx, ResolveAgentPlatformNativeGenerationHITLInput input,
    const NativeGenerationPayloadBuilders& builders) {
  for (std::string* s : {&input.BatchID, &input.PlatformConversationID, &input.PlatformSessionID,
                         &input.ToolCallID, &input.AuthorizationID, &input.AuthorizationHash,
                         &input.AllowScope, &input.ResolutionSource}) {
    *s = internal::nativeBatchTrim(*s);
  }
  // The authorization id must not be empty, because an empty one on the batch stands for "not yet
  // resolved". The decisions are checked later, in collect, where the locked members are at hand.
  if (input.BatchID.empty() || input.PlatformConversationID.empty() ||
      input.PlatformSessionID.empty() || input.ToolCallID.empty() ||
      input.AuthorizationID.empty() || input.AuthorizationHash.empty() ||
      (input.ResolutionSource != "approve" && input.ResolutionSource != "deny") ||
      (!input.AllowScope.empty() && input.AllowScope != "session") ||
      !internal::nativeBatchBuildersPresent(builders)) {
    return Fail(Error::New("resolve native generation HITL: invalid input"));
  }
  const Time now = internal::nativeBatchTime(db, input.OccurredAt);
  // Read ahead of the transaction only to learn which task and run to lock; the checks that decide
  // the outcome use the locked rows.
  Result<AgentPlatformNativeGenerationIdentity> identity =
      GetAgentPlatformNativeGenerationIdentity(db, ctx, input.BatchID);
  if (!identity) return Fail(identity.error());
  return internal::nativeBatchTransaction<HitlMutation>(
      db, ctx, [&](const Database& tx, HitlMutation& out) -> Status {
        return ResolveTx(tx, ctx, input, *identity, builders, now).Run(out);
      });
}

}  // namespace zelnor::database
