/*
 * Stores prepared requests, confirmed pauses and call bindings as write-once facts, and reads them
 * back in the form in which they were digested. Public operations check their arguments first,
 * then open one transaction in which all reads, checks and writes happen, so a failure at any step
 * undoes the writes before it. ConfirmPause and RegisterCall take the session lock as their first
 * step, and the checks that follow rely on it. Feedback, binding and pause of a call may arrive in
 * different orders, so each writer compares its fact with whichever of the others is already
 * stored.
 */
#include "zelnor/nativeprotocol/store.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zelnor/nativeprotocol/canonical.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/store_internal.h"

namespace zelnor::nativeprotocol {

namespace internal {

Error payloadConflict(std::string_view table, std::string_view key) {
  return Errorf("%w: %s holds another fact under key %s", ErrConflict, table, key);
}

// Takes the decoder as a plain function pointer with an untyped target, so this body exists once
// while decodeInto supplies the type. The pointer behind out must be of the type that decode was
// instantiated for.
Status decodePayload(std::string_view table, std::string_view payload, void* out,
                     Status (*decode)(std::string_view, void*)) {
  Status st = decode(payload, out);
  // A payload that does not decode is a conflict and not a missing row, so readFactIfAny passes it
  // on as an error instead of answering false.
  if (!st) return Fail(Errorf("%w: stored %s payload: %v", ErrConflict, table, st.error()));
  return Ok();
}

Result<std::string> readPayload(const Context& ctx, const orm::Session& tx, const std::string& sql,
                                std::string_view scopeKey, std::string_view key) {
  // The SQL binds key before scope_key, the reverse of this function's parameter order; both are
  // string views, so the compiler would not notice a swap.
  Result<orm::ResultSet> rows = tx.Query(ctx, sql, key, scopeKey);
  if (!rows) return Fail(rows.error());
  // readFactIfAny recognises exactly this error as absence; a different one here would turn every
  // optional read of a missing fact into a failure.
  if (rows->empty()) return Fail(orm::ErrRecordNotFound);
  orm::Value& payload = rows->MutableAt(0, 0);
  if (payload.IsNull()) return Fail(Errorf("%w: stored payload is NULL", ErrConflict));
  return std::move(payload).text();
}

}  // namespace internal

namespace {

// Raw JSON read back from a payload loses its HTML escapes; bring it back to canonical form.
Status storeRecanonical(json::RawJSON& raw) {
  // Empty bytes stand for a member that was not there; they stay empty because an empty text is
  // not JSON and would fail to canonicalise.
  if (raw.bytes.empty()) return Ok();
  Result<std::string> canonical = CanonicalJSON(raw.bytes);
  if (!canonical) return Fail(Errorf("%w: stored JSON: %v", ErrConflict, canonical.error()));
  raw.bytes = std::move(*canonical);
  return Ok();
}

Error storeInvalid(std::string_view what) { return Errorf("%w: %s", ErrInvalid, what); }

}  // namespace

Result<bool> readBindingIfAny(const Context& ctx, const orm::Session& tx, std::string_view scopeKey,
                              std::string_view callKey, CallBinding* out) {
  Result<bool> found = readFactIfAny<NativeCoreCallPO>(ctx, tx, scopeKey, callKey, out);
  if (!found) return Fail(found.error());
  // The found test must come first, since out is not filled in when the row is missing. Only a
  // binding with a question carries raw JSON that needs restoring.
  if (*found && out->Question) {
    if (Status st = storeRecanonical(out->Question->Metadata); !st) return Fail(st.error());
  }
  return *found;
}

Result<bool> readFeedbackIfAny(const Context& ctx, const orm::Session& tx,
                               std::string_view scopeKey, std::string_view callKey, Feedback* out) {
  Result<bool> found = readFactIfAny<NativeCoreFeedbackPO>(ctx, tx, scopeKey, callKey, out);
  if (!found) return Fail(found.error());
  if (!*found) return false;
  if (Status st = storeRecanonical(out->Content); !st) return Fail(st.error());
  if (out->Approval) {
    if (Status st = storeRecanonical(out->Approval->OverrideArgs); !st) return Fail(st.error());
  }
  return true;
}

// Two layers of result: the outer one fails on a store or decoding error, the inner one is empty
// when no pause is confirmed. Callers must test both before using the calls.
Result<std::optional<std::vector<PendingCall>>> readPauseCalls(const Context& ctx,
                                                               const orm::Session& tx,
                                                               std::string_view scopeKey,
                                                               const Session& session) {
  std::vector<PendingCall> calls;
  Result<bool> found =
      readFactIfAny<NativeCorePausePO>(ctx, tx, scopeKey, pauseKey(scopeKey, session), &calls);
  if (!found) return Fail(found.error());
  if (!*found) return std::optional<std::vector<PendingCall>>();
  return std::optional<std::vector<PendingCall>>(std::move(calls));
}

bool pauseHolds(const std::vector<PendingCall>& calls, const PendingCall& call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

Status lockSession(const Context& ctx, const orm::Session& tx, std::string_view scopeKey,
                   const Session& session) {
  const std::string key = sessionKey(scopeKey, session);
  // The fact is put before the SELECT because FOR UPDATE can lock only a row that exists; for a
  // new session the lock would otherwise hold nothing. For a known session the put is a replay and
  // changes nothing.
  if (Status st = putFact<NativeCoreSessionPO>(ctx, tx, scopeKey, key, session); !st) {
    return Fail(st.error());
  }
  // Built on first use and deliberately never freed, so the text stays valid during program exit.
  static const std::string& lockSQL =
      *new std::string("SELECT key FROM \"" + std::string(NativeCoreSessionPO::TableName()) +
                       "\" WHERE key = ? AND scope_key = ? FOR UPDATE");
  Result<orm::ResultSet> locked = tx.Query(ctx, lockSQL, key, scopeKey);
  if (!locked) return Fail(locked.error());
  if (locked->empty()) return orm::ErrRecordNotFound;
  return Ok();
}

Status checkEarlyFeedback(const Context& ctx, const orm::Session& tx, std::string_view scopeKey,
                          const Session& session, const PendingCall& call,
                          std::string_view requestID) {
  Feedback early;
  Result<bool> found =
      readFeedbackIfAny(ctx, tx, scopeKey, callKey(scopeKey, session, call.ToolCallID), &early);
  if (!found) return Fail(found.error());
  if (!*found) return Ok();
  // The key covers only the tool call id, so feedback found under it can still belong to a call of
  // another kind; this comparison catches that.
  if (early.Call != call) {
    return Errorf("%w: feedback of call %s is for another kind", ErrConflict, call.ToolCallID);
  }
  // ConfirmPause passes an empty id because a pause does not know the requests, which skips this
  // test. With a request id of R1, early feedback naming R2 conflicts, and so does feedback naming
  // R1 that also carries a question id.
  if (!requestID.empty() && (early.RequestID != requestID || !early.QuestionID.empty())) {
    return Errorf("%w: feedback of call %s names another request", ErrConflict, call.ToolCallID);
  }
  return Ok();
}

Status registerCallLocked(const Context& ctx, const orm::Session& tx, std::string_view scopeKey,
                          const Session& session, const CallBinding& binding) {
  Request request;
  // The request must already be registered; if it is not, the ORM's not-found error reaches the
  // caller and no binding is written.
  if (Status st = readFact<NativeCoreRequestPO>(ctx, tx, scopeKey, binding.RequestID, &request);
      !st) {
    return Fail(st.error());
  }
  if (Status st = checkEarlyFeedback(ctx, tx, scopeKey, session, binding.Call, binding.RequestID);
      !st) {
    return Fail(st.error());
  }
  auto pause = readPauseCalls(ctx, tx, scopeKey, session);
  if (!pause) return Fail(pause.error());
  // Without a confirmed pause the binding is accepted, and ConfirmPause later compares the kinds
  // from its side. Once a pause exists, its set of calls is closed.
  if (*pause && !pauseHolds(**pause, binding.Call)) {
    return Errorf("%w: call %s is not in the confirmed pause", ErrConflict,
                  binding.Call.ToolCallID);
  }
  // The key leaves out the request id, so a call bound to R1 and then to R2 meets its own earlier
  // row and conflicts, while binding it to R1 again is a replay.
  return putFact<NativeCoreCallPO>(ctx, tx, scopeKey,
                                   callKey(scopeKey, session, binding.Call.ToolCallID), binding);
}

// ---- requests

namespace {

Status registerRequestMembers(const Context& ctx, const orm::Session& tx,
                              const std::string& scopeKey, const Request& request,
                              const std::vector<MemberRef>& approved) {
  for (const MemberRef& member : request.Members) {
    Result<bool> inserted = putFactInserted<NativeCoreMemberConfigPO>(
        ctx, tx, scopeKey, memberConfigKey(scopeKey, member), member);
    if (!inserted) return Fail(inserted.error());
    // The inserted flag ties the approval to the first registration of the member. If a member is
    // already stored, for example through another request that shares it, no decision is written
    // even when it is listed as approved.
    if (*inserted && std::find(approved.begin(), approved.end(), member) != approved.end()) {
      Status st = putFact<NativeCoreDecisionPO>(ctx, tx, scopeKey, decisionKey(scopeKey, member),
                                                Decision{member, true});
      if (!st) return Fail(st.error());
    }
  }
  return putFact<NativeCoreRequestPO>(ctx, tx, scopeKey, request.ID, request);
}

Status registerRequest(const orm::Session& db, const Context& ctx, const Scope& scope,
                       const Request& given, const std::vector<MemberRef>& approved,
                       const TaskGuard* guard) {
  // Rebuilds the request from its members and options, so the id is derived here and not taken on
  // the caller's word. The rebuilt request is also the one that gets stored.
  Result<Request> request = NewRequest(scope, given.Members, given.Options.bytes);
  if (!request) return Fail(request.error());
  if (request->ID != given.ID) {
    return Errorf("%w: request id %s does not match its content", ErrConflict, given.ID);
  }
  const std::string scopeKey = *scope.key();
  return db.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // Runs before the first write and on the same transaction, so its answer and the facts stand
    // or fall together. RegisterRequest passes null and has no such condition.
    if (guard != nullptr) {
      if (Status st = (*guard)(tx); !st) return Fail(st.error());
    }
    return registerRequestMembers(ctx, tx, scopeKey, *request, approved);
  });
}

}  // namespace

Status Store::RegisterRequest(const Context& ctx, const Scope& scope,
                              const Request& request) const {
  return registerRequest(db_, ctx, scope, request, {}, nullptr);
}

Status Store::RegisterPolicyApprovedRequest(const Context& ctx, const Scope& scope,
                                            const Request& request,
                                            const std::vector<MemberRef>& approved,
                                            const TaskGuard& guard) const {
  if (!guard) return storeInvalid("a task guard is required");
  // Members accepted so far; a list of M1, M1 fails on its second entry. These checks need no
  // database, so a bad list is refused before a transaction opens.
  std::vector<MemberRef> seen;
  for (const MemberRef& member : approved) {
    if (std::find(request.Members.begin(), request.Members.end(), member) ==
        request.Members.end()) {
      return storeInvalid("approved member is not in the request");
    }
    if (std::find(seen.begin(), seen.end(), member) != seen.end()) {
      return storeInvalid("approved member listed twice");
    }
    seen.push_back(member);
  }
  return registerRequest(db_, ctx, scope, request, approved, &guard);
}

// ---- pauses and bindings

Status Store::ConfirmPause(const Context& ctx, const Scope& scope, const Session& session,
                           const std::vector<PendingCall>& calls) const {
  Result<std::string> scopeKey = scope.key();
  if (!scopeKey) return Fail(scopeKey.error());
  if (!session.valid()) return storeInvalid("session");
  if (calls.empty()) return storeInvalid("a pause needs at least one call");
  // Facts are compared byte for byte, so order matters: confirming calls B, A after A, B must give
  // the same payload to count as a replay. The caller's vector is left as it was.
  std::vector<PendingCall> sorted = calls;
  std::sort(sorted.begin(), sorted.end(),
            [](const PendingCall& a, const PendingCall& b) { return a.ToolCallID < b.ToolCallID; });
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (!sorted[i].valid()) return storeInvalid("pending call");
    // Sorting has put equal ids side by side, so comparing neighbours finds every duplicate, also
    // when the two calls differ in kind.
    if (i > 0 && sorted[i].ToolCallID == sorted[i - 1].ToolCallID) {
      return storeInvalid("tool call id listed twice");
    }
  }
  return db_.Transaction(ctx, [&](orm::Session& tx) -> Status {
    if (Status st = lockSession(ctx, tx, *scopeKey, session); !st) return Fail(st.error());
    for (const PendingCall& call : sorted) {
      if (Status st = checkEarlyFeedback(ctx, tx, *scopeKey, session, call, ""); !st) {
        return Fail(st.error());
      }
      CallBinding binding;
      Result<bool> bound = readBindingIfAny(ctx, tx, *scopeKey,
                                            callKey(*scopeKey, session, call.ToolCallID), &binding);
      if (!bound) return Fail(bound.error());
      // The binding was looked up by the call's tool call id, so the kind is what remains to
      // compare. An unbound call passes and can be bound later.
      if (*bound && binding.Call.Kind != call.Kind) {
        return Errorf("%w: call %s is bound with another kind", ErrConflict, call.ToolCallID);
      }
    }
    return putFact<NativeCorePausePO>(ctx, tx, *scopeKey, pauseKey(*scopeKey, session), sorted);
  });
}

Status Store::RegisterCall(const Context& ctx, const Scope& scope, const Session& session,
                           const CallBinding& binding) const {
  Result<std::string> scopeKey = scope.key();
  if (!scopeKey) return Fail(scopeKey.error());
  if (!session.valid()) return storeInvalid("session");
  if (!binding.Call.valid()) return storeInvalid("pending call");
  if (!ValidProtocolID(binding.RequestID)) return storeInvalid("request id");
  // Bindings with a question or a failure mark belong to the other Register operations; this one
  // accepts only a plain link from call to request.
  if (binding.Question || binding.InvalidRequest || binding.ExecutionRejected) {
    return storeInvalid("a request call binding carries no question or marks");
  }
  return db_.Transaction(ctx, [&](orm::Session& tx) -> Status {
    if (Status st = lockSession(ctx, tx, *scopeKey, session); !st) return Fail(st.error());
    return registerCallLocked(ctx, tx, *scopeKey, session, binding);
  });
}

Result<std::optional<APPause>> Store::ReadPause(const Context& ctx, const Scope& scope,
                                                const Session& session) const {
  Result<std::string> scopeKey = scope.key();
  if (!scopeKey) return Fail(scopeKey.error());
  if (!session.valid()) return Fail(storeInvalid("session"));
  // Reads directly on the store's session without the session lock, so a pause confirmed by a
  // concurrent writer may appear just after this returns nullopt.
  auto calls = readPauseCalls(ctx, db_, *scopeKey, session);
  if (!calls) return Fail(calls.error());
  if (!*calls) return std::optional<APPause>();
  APPause pause;
  pause.Session = session;
  pause.Calls = std::move(**calls);
  return std::optional<APPause>(std::move(pause));
}

}  // namespace zelnor::nativeprotocol
