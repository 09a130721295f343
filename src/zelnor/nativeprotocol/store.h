// The fact store of the native protocol: every step of a paused runtime session, every prepared
// request and every decision is a fact written once and never changed.
//
//   nativeprotocol::Store store = nativeprotocol::NewStore(tx);   // the caller's open transaction
//   if (Status st = store.RegisterCall(ctx, scope, session, binding); !st) return Fail(st.error());
//
// Writing the same fact again is a replay and succeeds; a different fact under a taken key is
// ErrConflict. Every writing operation is one transaction on the store's session: a new one, or a
// savepoint of the caller's, so a failed operation undoes its own writes and nothing else.
// Session-scoped writers first lock the session's fact row (FOR UPDATE), which serialises every
// writer of one session until the caller's outermost transaction ends; sessions never block each
// other. Store errors, the ORM's record-not-found included, pass unchanged unless an operation says
// that a missing row means absent.
//
// The native protocol's facts (zelnor_nativeprotocol). Every protocol step is a fact written once
// into one of the eight agent_native_core_* tables (one row layout: key, scope key, payload). Keys
// are digests (lower-case SHA-256) of the fact encoding (json::Marshal of the record declarations,
// raw members in CanonicalJSON form); CanonicalJSON is json::Canonicalize (the one-pass form, no
// value tree) with its failures mapped onto ErrInvalid. Ids are checked byte for byte against the
// oracles tests/oracle/nativeprotocolcases and preparedcases. The write-once put is two statements:
// INSERT ... ON CONFLICT DO NOTHING, then a read-back by key and scope key compared byte for byte
// (same payload: a replay; another: the package's own ErrConflict). Store wraps the caller's
// session; each writing operation is one Transaction (a savepoint inside the caller's), and
// session-scoped writers first lock the session's fact row (lockSession, FOR UPDATE). Internals
// shared inside the package live in store_internal.h; reads that need the store but not its state
// are free functions taking const Store& first. Every JSON body from the external agent runtime
// goes through canonicalRuntimeJSON (runtime_json.h) before it is parsed: at most 32 MiB and 64
// levels of nesting, else ErrInvalid; identifiers read from the runtime use ValidWireID (the
// identifier rule plus at most 512 bytes). The base decoder writes raw members back without HTML
// escapes, so a raw member handed on for a size limit or a digest is canonicalised again. The pure
// readers' tests also run under the sanitizers (in the fuzz build).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/nativeprotocol/identity.h"
#include "zelnor/nativeprotocol/records.h"
#include "zelnor/nativeprotocol/scope.h"
#include "zelnor/orm/session.h"

namespace zelnor::nativeprotocol {

// The caller's last word on whether a write may go ahead (for example that its task is still
// live), run first inside the operation's transaction.
using TaskGuard = std::function<Status(orm::Session& tx)>;
// Records a ready resume for delivery inside the same transaction. A second call under one resume
// key must be a replay.
using Enqueue =
    std::function<Status(orm::Session& tx, const std::string& resumeKey, const Resume& resume)>;

class Store {
 public:
  explicit Store(orm::Session db) : db_(std::move(db)) {}
  const orm::Session& db() const { return db_; }

  // ---- requests, pauses and call bindings

  // Registers a prepared request (its id must be the one NewRequest gives) and its member attempts.
  Status RegisterRequest(const Context& ctx, const Scope& scope, const Request& request) const;
  // The same after the guard, and an approved decision for each listed member attempt registered
  // for the first time (a replay never touches decisions recorded since).
  Status RegisterPolicyApprovedRequest(const Context& ctx, const Scope& scope,
                                       const Request& request,
                                       const std::vector<MemberRef>& approved,
                                       const TaskGuard& guard) const;
  // Fixes the set of calls a paused session waits on (stored sorted by tool call id).
  Status ConfirmPause(const Context& ctx, const Scope& scope, const Session& session,
                      const std::vector<PendingCall>& calls) const;
  // Binds a pending call to a registered request.
  Status RegisterCall(const Context& ctx, const Scope& scope, const Session& session,
                      const CallBinding& binding) const;
  // The confirmed pause (session and calls only), or nullopt when none is confirmed.
  Result<std::optional<APPause>> ReadPause(const Context& ctx, const Scope& scope,
                                           const Session& session) const;

  // ---- feedback and resume

  // Stores the answer of a bound call (the ORM's not-found error when the call is not bound).
  Status SaveFeedback(const Context& ctx, const Scope& scope, const Session& session,
                      const Feedback& feedback) const;
  // The same, and the call may still be unbound (then the request id is required).
  Status RecordFeedback(const Context& ctx, const Scope& scope, const Session& session,
                        const Feedback& feedback) const;
  // When every call of the confirmed pause is bound and answered, hands the Resume to enqueue in
  // the same transaction and returns true. Writes no fact of its own.
  Result<bool> TryResume(const Context& ctx, const Scope& scope, const Session& session,
                         const Enqueue& enqueue) const;

  // ---- decisions, admissions and verified reads

  Status SaveDecisions(const Context& ctx, const Scope& scope, std::string_view requestID,
                       const std::vector<Decision>& decisions, const TaskGuard& guard) const;
  Result<Admission> ReadAdmission(const Context& ctx, const Scope& scope,
                                  const MemberRef& member) const;
  // The request a call is bound to; ErrInvalidApprovalRequest, ErrExecutionRejected or
  // ErrQuestionCall when the call has no generation request.
  Result<Request> ReadBoundRequest(const Context& ctx, const Scope& scope, const Session& session,
                                   const PendingCall& call) const;
  // The decisions stored for the request's members, in member order (possibly none).
  Result<std::vector<Decision>> ReadRequestDecisions(const Context& ctx, const Scope& scope,
                                                     std::string_view requestID) const;
  // The call's feedback, checked against its binding, normalised.
  Result<Feedback> ReadBoundFeedback(const Context& ctx, const Scope& scope, const Session& session,
                                     const PendingCall& call) const;

  // ---- calls the service answers itself

  // Binds an approval call of the confirmed pause; when its request is not registered, binds it
  // as an invalid approval and denies it with the fixed reason.
  Status RegisterObservedApprovalCall(const Context& ctx, const Scope& scope,
                                      const Session& session, const CallBinding& binding) const;
  // Binds an execute call as rejected and answers it with the fixed result for a request of
  // another task (Rejection) or for an unavailable generation service (Unavailable).
  Status RegisterExecutionRejection(const Context& ctx, const Scope& scope, const Session& session,
                                    const PendingCall& call) const;
  Status RegisterExecutionUnavailable(const Context& ctx, const Scope& scope,
                                      const Session& session, const PendingCall& call) const;

  // ---- question calls

  Status RegisterQuestionCall(const Context& ctx, const Scope& scope, const Session& session,
                              const CallBinding& binding) const;
  // The stored binding of a call, checked for its shape.
  Result<CallBinding> ReadCallBinding(const Context& ctx, const Scope& scope,
                                      const Session& session, const PendingCall& call) const;

 private:
  Status saveFeedback(const Context& ctx, const Scope& scope, const Session& session,
                      const Feedback& feedback, bool requireBinding) const;
  Status registerExecutionFailure(const Context& ctx, const Scope& scope, const Session& session,
                                  const PendingCall& call, const Feedback& answer) const;

  orm::Session db_;
};

// A store over the caller's session (usually its open transaction).
inline Store NewStore(orm::Session db) { return Store(std::move(db)); }

}  // namespace zelnor::nativeprotocol
