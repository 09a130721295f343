/*
 * Ties an execute call to the request that a confirmed revision points at, and finds the paused
 * approval call that belongs to a request. Both entry points work inside the transaction opened by
 * WithNativeProtocolInvocation and first compare the caller's source with the one kept in the
 * task's root run. The approval path then walks the calls of the pause. The execution path picks a
 * revision from the confirmed rows or a resolver, checks it, registers the call, runs the callback
 * and finally tries to resume the session; each step relies on the ones before it.
 */
#include "zelnor/database/conversations/adagent/generation_revisions.h"

#include <string>
#include <utility>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/conversations/adagent/generation_revisions_internal.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/nativeprotocol/resume_attempt.h"
#include "zelnor/database/native/nativeprotocol/retry_request.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/prepared_store.h"
#include "zelnor/nativeprotocol/store.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

namespace {

// The ad agent source stored in a root run's continuation context, or ErrConflict.
Result<std::string> storedAdAgentSource(std::string_view context) {
  json::ReadOptions read;
  // A repeated key does not fail the parse; the last occurrence counts, so a context holding the
  // source twice yields the second one.
  read.duplicates = json::Duplicates::kLastWins;
  Result<json::Value> parsed = json::Parse(context, read);
  if (!parsed || !parsed->IsObject()) {
    return Fail(Errorf("%w: root run context does not decode", nativeprotocol::ErrConflict));
  }
  const json::Value* field = parsed->Find(kAdAgentSourceKey);
  if (field == nullptr || field->IsNull()) {
    return Fail(Errorf("%w: root run has no ad agent source", nativeprotocol::ErrConflict));
  }
  // The source is cut out of the context as it was written instead of being encoded again, so the
  // later comparison works on the stored text itself.
  Result<std::string_view> raw = json::SourceBytes(context, *field);
  if (!raw || TrimSpace(*raw).empty()) {
    return Fail(Errorf("%w: root run has no ad agent source", nativeprotocol::ErrConflict));
  }
  // raw is only a view, so the text is copied into a string the caller owns.
  return std::string(*raw);
}

}  // namespace

Result<bool> AdAgentGenerationRevisionsEnabled(const Context& ctx, const orm::Session& tx) {
  // The session is tested before the context, so a closed session answers false even when the
  // context has already finished.
  if (!tx.IsOpen()) return false;
  if (ctx.Done()) return Fail(ctx.Err());
  // A probe that fails says nothing about the table: its error is the caller's, never "no table",
  // which would let a governed call run ungoverned.
  return tx.HasTable(ctx, AdAgentGenerationRevisionPO::TableName());
}

Result<std::vector<AdAgentGenerationRevisionPO>> ConfirmedAdAgentGenerationRevisions(
    const Context& ctx, const orm::Session& tx, std::string_view taskID) {
  // Here the context comes first: a finished one is an error even for a blank task id, and an
  // empty list therefore never stands for a cancelled call.
  if (ctx.Done()) return Fail(ctx.Err());
  if (BlankID(taskID)) return std::vector<AdAgentGenerationRevisionPO>();
  Result<bool> enabled = AdAgentGenerationRevisionsEnabled(ctx, tx);
  if (!enabled) return Fail(enabled.error());
  if (!*enabled) return std::vector<AdAgentGenerationRevisionPO>();
  // selectAdGenerationRevision depends on this order. It returns the first row whose RequestID
  // matches, so with versions 3, 2 and 1 of a request it gets version 3.
  return tx.Model<AdAgentGenerationRevisionPO>()
      .Where("task_id = ? AND confirmed_at IS NOT NULL", std::string(taskID))
      .Order("request_id ASC, version DESC")
      .All(ctx);
}

Status CheckAdAgentGenerationSource(const Context& ctx, const orm::Session& tx,
                                    const nativeprotocol::NativeProtocolBinding& binding,
                                    std::string_view source) {
  if (TrimSpace(source).empty()) {
    return Errorf("%w: empty ad agent source", nativeprotocol::ErrConflict);
  }
  AgentPlatformTaskPO task;
  Status st =
      tx.Model<AgentPlatformTaskPO>().Where("task_id = ?", binding.TaskID).First(ctx, &task);
  if (!st) return Fail(st.error());
  // The root run is looked up by run id and task id together, so a RootRunID that names a run of
  // another task ends as not found instead of supplying that task's context.
  AgentPlatformRunPO root;
  st = tx.Model<AgentPlatformRunPO>()
           .Where("run_id = ? AND task_id = ?", task.RootRunID, task.TaskID)
           .First(ctx, &root);
  if (!st) return Fail(st.error());
  // The user is compared on the task, and the project and thread on its root run; the stored
  // source is read only once all three agree with the binding.
  if (task.UserID != binding.UserID || root.ProjectID != binding.ProjectID ||
      root.ThreadID != binding.ThreadID) {
    return Errorf("%w: root run does not belong to the binding", nativeprotocol::ErrConflict);
  }
  Result<std::string> stored = storedAdAgentSource(root.ContinuationContextJSON.text);
  if (!stored) return Fail(stored.error());
  return nativeprotocol::CompareNativeProtocolJSON(*stored, source);
}

Status WithAdAgentGenerationApproval(const Database& db, const Context& ctx,
                                     const nativeprotocol::NativeProtocolRoute& route,
                                     const NativeProtocolInvocation& invocation,
                                     std::string_view requestID, std::string_view source,
                                     const AdAgentGenerationApprovalApply& apply) {
  if (BlankID(requestID) || !apply) {
    return Errorf("%w: approval call needs a request id and a callback",
                  nativeprotocol::ErrInvalid);
  }
  Result<nativeprotocol::NativeProtocolBinding> routed = WithNativeProtocolInvocation(
      db, ctx, route, invocation,
      [&](orm::Session& tx, const nativeprotocol::NativeProtocolBinding& binding) -> Status {
        if (Status st = CheckAdAgentGenerationSource(ctx, tx, binding, source); !st) {
          return Fail(st.error());
        }
        const nativeprotocol::Store store = nativeprotocol::NewStore(tx);
        const nativeprotocol::Scope scope = binding.Scope();
        const nativeprotocol::Session session{binding.APConversationID, invocation.APSessionID};
        Result<std::optional<nativeprotocol::APPause>> pause = store.ReadPause(ctx, scope, session);
        if (!pause) return Fail(pause.error());
        if (!pause->has_value()) return ErrNativeProtocolSessionNotPaused;
        std::optional<nativeprotocol::PendingCall> selected;
        for (const nativeprotocol::PendingCall& call : (*pause)->Calls) {
          if (call.Kind != nativeprotocol::kCallKindApproval) continue;
          // A bound request that cannot be read only skips its call: the read runs in a
          // savepoint, so a failed statement leaves the transaction usable.
          Result<nativeprotocol::Request> bound = tx.Transaction<nativeprotocol::Request>(
              ctx, [&](orm::Session& sp) -> Result<nativeprotocol::Request> {
                // The read goes through a store built on sp, not the outer store, which is what
                // places its statements inside the savepoint.
                return nativeprotocol::NewStore(sp).ReadBoundRequest(ctx, scope, session, call);
              });
          if (!bound) continue;
          if (bound->ID == requestID) {
            selected = call;
            break;
          }
        }
        if (!selected) {
          return Errorf("%w: no approval call of the paused session is bound to the request",
                        nativeprotocol::ErrConflict);
        }
        // The prepared members are read only after a call has been found, so a request no paused
        // call is bound to is refused as a conflict before this read.
        Result<nativeprotocol::PreparedRead> prepared =
            nativeprotocol::ReadPreparedMembers(store, ctx, scope, requestID);
        if (!prepared) return Fail(prepared.error());
        return apply(tx, binding, *selected, prepared->Snapshot, prepared->Refs);
      });
  if (!routed) return Fail(routed.error());
  return Ok();
}

// A row made for the request itself wins at once. A row that merely has the request as its
// effective one is remembered, and later rows replace it. With A revised to B and C revised to B,
// asking for B gives the row of C, unless B has a row of its own. The second match also covers a
// runtime that already names the effective request.
std::optional<AdAgentGenerationRevisionPO> selectAdGenerationRevision(
    const std::vector<AdAgentGenerationRevisionPO>& confirmed, std::string_view requestID) {
  std::optional<AdAgentGenerationRevisionPO> effective;
  for (const AdAgentGenerationRevisionPO& revision : confirmed) {
    if (revision.RequestID == requestID) return revision;
    if (revision.EffectiveRequestID == requestID) effective = revision;
  }
  return effective;
}

Result<bool> WithAdAgentGenerationExecution(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    const NativeProtocolInvocation& invocation, std::string_view callID, std::string_view requestID,
    std::string_view source, const AdAgentGenerationExecutionApply& apply,
    const std::vector<AdAgentGenerationRevisionResolver>& resolvers) {
  if (BlankID(callID) || BlankID(requestID) || !apply) {
    return Fail(Errorf("%w: execute call needs a call id, a request id and a callback",
                       nativeprotocol::ErrInvalid));
  }
  // The callback can return only a Status, so this flag carries the answer out. Each early Ok
  // leaves it false, meaning the call is not governed.
  bool governed = false;
  Result<nativeprotocol::NativeProtocolBinding> routed = WithNativeProtocolInvocation(
      db, ctx, route, invocation,
      [&](orm::Session& tx, const nativeprotocol::NativeProtocolBinding& binding) -> Status {
        auto tool = binding.AllowedTools.find(std::string(kAdAgentExecuteTool));
        if (tool == binding.AllowedTools.end() || tool->second != nativeprotocol::kCallKindCall) {
          return Errorf("%w: the binding does not allow the execute tool as a call",
                        nativeprotocol::ErrConflict);
        }
        if (Status st = CheckAdAgentGenerationSource(ctx, tx, binding, source); !st) {
          return Fail(st.error());
        }
        Result<std::vector<AdAgentGenerationRevisionPO>> confirmed =
            ConfirmedAdAgentGenerationRevisions(ctx, tx, binding.TaskID);
        if (!confirmed) return Fail(confirmed.error());
        std::optional<AdAgentGenerationRevisionPO> revision =
            selectAdGenerationRevision(*confirmed, requestID);
        // Beyond this point the task has confirmed revisions, though perhaps none for this
        // request. With a revision for A only, a call for A proceeds with it, while a call for C
        // goes on to the resolver.
        if (!revision && confirmed->empty()) return Ok();
        // The retry check gets a handle on the open transaction, so it reads under the same locks
        // and sees the same state.
        const Database bound = db.WithTx(tx);
        if (Status st = RejectNativeProtocolUserRetryAPRequest(bound, ctx, binding, requestID);
            !st) {
          return Fail(st.error());
        }
        const nativeprotocol::Store store = nativeprotocol::NewStore(tx);
        const nativeprotocol::Scope scope = binding.Scope();
        // This read happens even when a revision is already chosen, so a request whose members
        // cannot be read is refused either way. Its result is handed only to the resolver.
        Result<nativeprotocol::PreparedRead> requested =
            nativeprotocol::ReadPreparedMembers(store, ctx, scope, requestID);
        if (!requested) return Fail(requested.error());
        if (!revision) {
          // Calling an empty std::function would throw, so an empty resolver counts as none.
          if (resolvers.size() != 1 || !resolvers.front()) return Ok();
          Result<std::optional<AdAgentGenerationRevisionPO>> resolved =
              resolvers.front()(tx, binding, requestID, requested->Snapshot, requested->Refs);
          if (!resolved) {
            if (resolved.error().Is(ErrAdAgentGenerationNotGoverned)) return Ok();
            return Fail(resolved.error());
          }
          if (!resolved->has_value()) return Ok();
          revision = std::move(**resolved);
        }
        // Rows from the table already passed the confirmed_at filter, so this check matters for a
        // revision a resolver returned. The run and source checks apply to both kinds.
        if (!revision->ConfirmedAt) {
          return Errorf("%w: the revision is not confirmed",
                        nativeprotocol::ErrDecisionsIncomplete);
        }
        if (revision->RunID != binding.RunID) {
          return Errorf("%w: the revision belongs to another run", nativeprotocol::ErrConflict);
        }
        // Whatever makes the comparison fail is reported as the same conflict; its own error is
        // not passed on.
        if (Status same =
                nativeprotocol::CompareNativeProtocolJSON(revision->SourceJSON.text, source);
            !same) {
          return Errorf("%w: the revision was made for another source",
                        nativeprotocol::ErrConflict);
        }
        // From here on only the effective request counts. If A was revised to B, the members of B
        // are read, the call is bound to B and apply receives B.
        const std::string effectiveID = revision->EffectiveRequestID;
        Result<nativeprotocol::PreparedRead> effective =
            nativeprotocol::ReadPreparedMembers(store, ctx, scope, effectiveID);
        if (!effective) return Fail(effective.error());
        const nativeprotocol::Session session{binding.APConversationID, invocation.APSessionID};
        const nativeprotocol::PendingCall call{std::string(callID),
                                               std::string(nativeprotocol::kCallKindCall)};
        Result<nativeprotocol::CallBinding> existing =
            store.ReadCallBinding(ctx, scope, session, call);
        // A call already bound to the same effective request is a repeat and goes through
        // registration and apply again, so apply must cope with that. Not found is the ordinary
        // first call, and any other read error stops the work.
        if (existing) {
          if (existing->RequestID != effectiveID) {
            return Errorf("%w: the call is bound to another request", nativeprotocol::ErrConflict);
          }
        } else if (!existing.error().Is(orm::ErrRecordNotFound)) {
          return Fail(existing.error());
        }
        nativeprotocol::CallBinding callBinding;
        callBinding.Call = call;
        callBinding.RequestID = effectiveID;
        // The binding is registered before apply runs, so the callback never executes for a call
        // whose registration failed.
        if (Status st = store.RegisterCall(ctx, scope, session, callBinding); !st) {
          return Fail(st.error());
        }
        if (Status st = apply(tx, binding, effectiveID, effective->Snapshot, effective->Refs);
            !st) {
          return Fail(st.error());
        }
        governed = true;
        NativeProtocolAdvance advance;
        if (Status st = TryResumeNativeProtocolFacts(ctx, tx, binding, session, &advance); !st) {
          governed = false;
          return Fail(st.error());
        }
        return Ok();
      });
  // The flag is returned only once the routing call has succeeded. If it fails after the flag was
  // set, the caller gets the error and not true.
  if (!routed) return Fail(routed.error());
  return governed;
}

}  // namespace zelnor::database
