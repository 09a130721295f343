/*
 * Settles execute calls of a runtime session: it binds one to a request and lets the host start
 * the work, records a rejection, or marks calls that nobody took up as unavailable. The first two
 * are routed by an invocation, which yields the task's binding and a transaction; the expiry is
 * handed the binding and opens its own transaction. Each checks its arguments first, then writes
 * the fact through the store and ends with an attempt to resume the session. Fact and resume
 * attempt share one transaction, so a failed attempt fails the whole step.
 */
#include "zelnor/database/native/nativeprotocol/execution.h"

#include <string>

#include "zelnor/base/json/record.h"
#include "zelnor/base/strconv.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/native/nativeprotocol/records.h"
#include "zelnor/database/native/nativeprotocol/retry_request.h"
#include "zelnor/database/native/nativeprotocol/task_binding.h"
#include "zelnor/nativeprotocol/canonical.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/prepared_store.h"
#include "zelnor/nativeprotocol/runtime_json.h"
#include "zelnor/nativeprotocol/runtime_session.h"
#include "zelnor/nativeprotocol/store.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::ErrInvalid;

// A binding maps each allowed tool to the kind of call it may be made as. A tool that is absent
// and one listed under another kind are refused alike.
Status requireExecuteTool(const nativeprotocol::NativeProtocolBinding& binding) {
  auto it = binding.AllowedTools.find(std::string(nativeprotocol::kExecuteGenerationTool));
  if (it == binding.AllowedTools.end() || it->second != nativeprotocol::kCallKindCall) {
    return Errorf("%w: the binding does not allow %s as a call", ErrConflict,
                  nativeprotocol::kExecuteGenerationTool);
  }
  return Ok();
}

// The resume attempt after an execution step; the advance stays with the store.
Status tryResumeAfterExecution(const Context& ctx, const orm::Session& tx,
                               const nativeprotocol::NativeProtocolBinding& binding,
                               const nativeprotocol::Session& session) {
  NativeProtocolAdvance advance;
  return TryResumeNativeProtocolFacts(ctx, tx, binding, session, &advance);
}

}  // namespace

// Binds the execute call to its request and runs the callback for the first binding only. The
// callback should write through the tx it receives: work done on another connection would remain
// if a later step, such as the resume attempt, failed.
Status WithNativeProtocolExecution(const Database& db, const Context& ctx,
                                   const nativeprotocol::NativeProtocolRoute& route,
                                   const NativeProtocolInvocation& invocation,
                                   std::string_view toolCallID, std::string_view requestID,
                                   const NativeProtocolExecutionCallback& callback) {
  // This and the id checks run before routing, so malformed arguments open no transaction.
  if (!callback) return Errorf("%w: no execution callback", ErrInvalid);
  if (!nativeprotocol::ValidWireID(toolCallID) || !StorableText(toolCallID)) {
    return Errorf("%w: execute call id", ErrInvalid);
  }
  if (BlankID(requestID)) return Errorf("%w: execute without a request", ErrInvalid);
  if (!StorableText(requestID)) return Errorf("%w: execute request id", ErrInvalid);
  Result<nativeprotocol::NativeProtocolBinding> routed = WithNativeProtocolInvocation(
      db, ctx, route, invocation,
      [&](orm::Session& tx, const nativeprotocol::NativeProtocolBinding& binding) -> Status {
        if (Status st = requireExecuteTool(binding); !st) return Fail(st.error());
        if (Status st = RejectNativeProtocolUserRetryAPRequest(Database(tx, false), ctx, binding,
                                                               requestID);
            !st) {
          return Fail(st.error());
        }
        const nativeprotocol::Store store = nativeprotocol::NewStore(tx);
        const nativeprotocol::Scope scope = binding.Scope();
        // The members are read before the call is bound, so a request that cannot be read stops
        // here. Their snapshot and refs are what the callback works from.
        Result<nativeprotocol::PreparedRead> prepared =
            nativeprotocol::ReadPreparedMembers(store, ctx, scope, requestID);
        if (!prepared) return Fail(prepared.error());
        const nativeprotocol::Session session{binding.APConversationID, invocation.APSessionID};
        nativeprotocol::CallBinding call;
        call.Call = {std::string(toolCallID), std::string(nativeprotocol::kCallKindCall)};
        call.RequestID = std::string(requestID);
        // The host starts the generation once: for the call that binds the execute call. A call
        // already bound to this request is a replay (the task and run locks let one caller bind
        // it); one bound to another request fails in the fact store below.
        Result<nativeprotocol::CallBinding> stored =
            store.ReadCallBinding(ctx, scope, session, call.Call);
        // Not found is the normal first case. Any other read error must stop the step, because
        // taking it for an unbound call could start the generation a second time.
        if (!stored && !stored.error().Is(orm::ErrRecordNotFound)) return Fail(stored.error());
        if (!stored || stored->RequestID != call.RequestID) {
          // Binding comes before the callback, so a conflict surfaces before the host starts
          // anything. With the call stored for R1, a repeat for R1 skips this block, while one for
          // R2 enters it and fails here.
          if (Status st = store.RegisterCall(ctx, scope, session, call); !st) {
            return Fail(st.error());
          }
          if (Status st = callback(tx, binding, prepared->Snapshot, prepared->Refs); !st) {
            return Fail(st.error());
          }
        }
        // Replays reach this too, so repeating a call gives the session another chance to resume.
        return tryResumeAfterExecution(ctx, tx, binding, session);
      });
  if (!routed) return Fail(routed.error());
  return Ok();
}

// Records that an execute call was turned down. No request is needed and no callback runs, since
// nothing is started.
Status RecordNativeProtocolExecutionRejection(const Database& db, const Context& ctx,
                                              const nativeprotocol::NativeProtocolRoute& route,
                                              const NativeProtocolInvocation& invocation,
                                              std::string_view toolCallID) {
  // A blank id is refused unsent; the fact store judges every other one.
  if (BlankID(toolCallID)) return Errorf("%w: rejection without a call", ErrInvalid);
  if (!StorableText(toolCallID)) return Errorf("%w: rejection call id", ErrInvalid);
  Result<nativeprotocol::NativeProtocolBinding> routed = WithNativeProtocolInvocation(
      db, ctx, route, invocation,
      [&](orm::Session& tx, const nativeprotocol::NativeProtocolBinding& binding) -> Status {
        if (Status st = requireExecuteTool(binding); !st) return Fail(st.error());
        const nativeprotocol::Session session{binding.APConversationID, invocation.APSessionID};
        const nativeprotocol::PendingCall call{std::string(toolCallID),
                                               std::string(nativeprotocol::kCallKindCall)};
        // Earlier facts about the call are not looked up here; the store decides whether the
        // rejection fits them, and its error is passed on.
        if (Status st = nativeprotocol::NewStore(tx).RegisterExecutionRejection(
                ctx, binding.Scope(), session, call);
            !st) {
          return Fail(st.error());
        }
        return tryResumeAfterExecution(ctx, tx, binding, session);
      });
  if (!routed) return Fail(routed.error());
  return Ok();
}

// Marks as unavailable those execute calls of a paused session that are neither bound nor
// answered, and reports how many. The session must name a parent, because the run is expected to
// be on that parent session while the pause is read for the session itself.
Result<NativeProtocolExpiry> ExpireNativeProtocolUnboundExecutes(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolBinding& binding,
    const nativeprotocol::Session& session) {
  if (!binding.valid() || session.ConversationID != binding.APConversationID ||
      session.ParentSessionID.empty()) {
    return Fail(Errorf("%w: expiry of a session outside the binding", ErrInvalid));
  }
  NativeProtocolExpiry out;
  Status st = db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // The lock is taken before anything is read, so an execute call cannot be bound between the
    // checks below and the expiry.
    Result<AgentPlatformRunPO> run = LockNativeProtocolTask(ctx, tx, binding);
    if (!run) return Fail(run.error());
    // A run that has moved on to another session makes this expiry outdated, so it ends in a
    // conflict without touching any call.
    if (run->PlatformSessionID != session.ParentSessionID) {
      return Errorf("%w: run %s no longer runs session %s", ErrConflict, binding.RunID,
                    session.ParentSessionID);
    }
    AgentPlatformNativeProtocolBindingPO stored;
    if (Status r = tx.Model<AgentPlatformNativeProtocolBindingPO>()
                       .Where("task_id = ?", binding.TaskID)
                       .First(ctx, &stored);
        !r) {
      return Fail(r.error());
    }
    Result<std::string> derived = json::Marshal(binding);
    if (!derived) return Fail(derived.error());
    // The binding comes from the caller and must match the one stored for the task. Both are
    // compared as JSON and not as plain text, since the database may render the same value
    // differently.
    if (Status same = nativeprotocol::CompareNativeProtocolJSON(stored.PayloadJSON.text, *derived);
        !same) {
      return Fail(same.error());
    }
    const nativeprotocol::Store store = nativeprotocol::NewStore(tx);
    const nativeprotocol::Scope scope = binding.Scope();
    Result<std::optional<nativeprotocol::APPause>> pause = store.ReadPause(ctx, scope, session);
    if (!pause) return Fail(pause.error());
    // Without a pause there is nothing to expire: the result is a success with a count of 0.
    if (!pause->has_value()) return Ok();
    for (const nativeprotocol::PendingCall& call : (*pause)->Calls) {
      if (call.Kind != nativeprotocol::kCallKindCall) continue;
      Result<nativeprotocol::CallBinding> bound = store.ReadCallBinding(ctx, scope, session, call);
      // A bound call has been taken up, so its result is still to be awaited.
      if (bound) continue;
      if (!bound.error().Is(orm::ErrRecordNotFound)) return Fail(bound.error());
      // A call can be answered without ever being bound, so the missing binding alone is not
      // enough to expire it.
      Result<nativeprotocol::Feedback> answered =
          store.ReadBoundFeedback(ctx, scope, session, call);
      if (answered) continue;
      if (!answered.error().Is(orm::ErrRecordNotFound)) return Fail(answered.error());
      if (Status r = store.RegisterExecutionUnavailable(ctx, scope, session, call); !r) {
        return Fail(r.error());
      }
      // For a pause with one approval, one bound call, one answered call and one untouched call,
      // only the last is counted and Expired is 1.
      ++out.Expired;
    }
    // Runs even when nothing expired, so a pause whose calls were all settled earlier still gets
    // its resume attempt.
    return TryResumeNativeProtocolFacts(ctx, tx, binding, session, &out.Advance);
  });
  // The count was filled in inside the transaction; on failure it is dropped with it, so no expiry
  // is reported that was not kept.
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace zelnor::database
