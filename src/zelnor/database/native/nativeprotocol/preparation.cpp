/*
 * Turns a set of prepared members and their options into a stored request, and returns that
 * request with its decisions. The prepare entry points share one path: check the options, enter
 * the routed invocation, answer from an earlier request with the same explicit operation id if
 * there is one, and otherwise run the guards, register, and sync the pause activity. Registration
 * first tests whether the run is a retry, which is answered from its registered request instead of
 * a new one. The steps inside the invocation share its session, and a separate lookup finds an
 * earlier explicit prepare by deriving the same operation id.
 */
#include "zelnor/database/native/nativeprotocol/preparation.h"

#include <string>
#include <utility>
#include <vector>

#include "zelnor/base/crypto.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/native/generation/native_policy.h"
#include "zelnor/database/native/generation/session_mode.h"
#include "zelnor/database/native/nativeprotocol/pause_activity.h"
#include "zelnor/database/native/nativeprotocol/pause_activity_internal.h"
#include "zelnor/database/native/nativeprotocol/preparation_internal.h"
#include "zelnor/database/native/nativeprotocol/retry_request.h"
#include "zelnor/database/native/nativeprotocol/scope_continuation.h"
#include "zelnor/database/native/nativeprotocol/scope_continuation_internal.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/nativeprotocol/chat_retry.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/prepared_store.h"
#include "zelnor/nativeprotocol/store.h"

namespace zelnor::database {

namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::ErrInvalid;
using nativeprotocol::NativeProtocolBinding;

// Counted in bytes, not characters: an id of 512 bytes passes and one of 513 is refused.
constexpr size_t kMaxPrepareCallIDBytes = 512;

// The "canvas_id" of request options that decode as an object; none otherwise.
std::optional<std::string> preparedCanvasID(std::string_view options) {
  Result<json::Value> v = json::Parse(options);
  // Options that do not parse and options that are not an object look the same to the caller as a
  // missing canvas, so the retry check reports a conflict rather than a parse error.
  if (!v || !v->IsObject()) return std::nullopt;
  const json::Value* canvas = v->Find("canvas_id");
  if (canvas == nullptr || !canvas->IsString()) return std::nullopt;
  return std::string(canvas->AsString());
}

// The member as compared in a retry run: its label left out.
Result<std::string> retryComparableMember(nativeprotocol::PreparedMember member) {
  // The member is taken by value, so clearing the label leaves the caller's copy intact. A node
  // renamed since registration still compares equal.
  member.NodeLabel.clear();
  return json::Marshal(member);
}

}  // namespace

const json::Record<NativeProtocolPreparedRequest>& NativeProtocolPreparedRequest::JsonRecord() {
  // Built on first use and deliberately not deleted, so the reference stays valid even while other
  // statics are being destroyed.
  static const auto& r =
      *new auto(json::Record<NativeProtocolPreparedRequest>("NativeProtocolPreparedRequest")
                    .Embed(&NativeProtocolPreparedRequest::Request));
  return r;
}

// Derives a stable operation id from the session and call id. An empty call id is not an error: it
// yields an empty string, which callers read as "no explicit operation".
Result<std::string> nativeExplicitPrepareOperation(const NativeProtocolInvocation& inv) {
  if (inv.PrepareCallID.empty()) return std::string();
  // Surrounding whitespace is refused rather than trimmed, so two spellings of one call id cannot
  // become two operations. The session id is required because it is part of the hashed value.
  if (TrimSpace(inv.PrepareCallID) != inv.PrepareCallID ||
      inv.PrepareCallID.size() > kMaxPrepareCallIDBytes || inv.APSessionID.empty()) {
    return Fail(Errorf("%w: prepare call id", ErrInvalid));
  }
  // Hashing a JSON array keeps the boundaries between the parts. Session "ab" with call "c" and
  // session "a" with call "bc" give different arrays, while plain concatenation would give "abc"
  // for both.
  Result<std::string> array = json::Marshal(
      std::vector<std::string>{"explicit-prepare", inv.APSessionID, inv.PrepareCallID});
  if (!array) return Fail(array.error());
  return std::string(kExplicitPrepareOperationPrefix) + Sha256Hex(*array);
}

// Looks through the prepared requests in the binding's scope for the one with this operation id.
// No match is a success with an empty optional, which lets the caller go on to register.
Result<std::optional<NativeProtocolPreparedRequest>> readNativePreparedOperation(
    const Context& ctx, const orm::Session& tx, const NativeProtocolBinding& binding,
    std::string_view operationID) {
  const nativeprotocol::Store store = nativeprotocol::NewStore(tx);
  std::optional<nativeprotocol::Request> match;
  Status walked = nativeprotocol::VisitPreparedRequests(
      store, ctx, binding.Scope(),
      [&](const nativeprotocol::Request& request,
          const nativeprotocol::PreparedSnapshot& snapshot) -> Status {
        if (snapshot.OperationID != operationID) return Ok();
        // A single member marked as a retry attempt rules out the whole request, even if its
        // operation id matches.
        for (const nativeprotocol::PreparedMember& m : snapshot.Members) {
          if (m.RetryAttempt) return Ok();  // a user retry's request never answers a prepare
        }
        // Returning Ok after a match lets the walk go on, so a second request of the same
        // operation is noticed. Meeting the same request id again is harmless; a different id is a
        // conflict.
        if (match && match->ID != request.ID) {
          return Errorf("%w: two requests of operation %s", ErrConflict, std::string(operationID));
        }
        match = request;
        return Ok();
      });
  if (!walked) return Fail(walked.error());
  if (!match) return std::optional<NativeProtocolPreparedRequest>();
  Result<std::vector<nativeprotocol::Decision>> decisions =
      store.ReadRequestDecisions(ctx, binding.Scope(), match->ID);
  if (!decisions) return Fail(decisions.error());
  return std::optional<NativeProtocolPreparedRequest>(
      NativeProtocolPreparedRequest{std::move(*match), std::move(*decisions)});
}

// Has three outcomes: an empty optional for an ordinary run, the registered request for a retry
// run whose member and canvas match, and an error for a retry run that differs. It registers
// nothing itself.
Result<std::optional<NativeProtocolPreparedRequest>> ResolveNativeProtocolRetryPrepare(
    const Database& db, const Context& ctx, const NativeProtocolBinding& binding,
    const std::vector<nativeprotocol::PreparedMember>& members, std::string_view options) {
  AgentPlatformRunPO run;
  if (Status st = db.DB.Model<AgentPlatformRunPO>()
                      .Where("run_id = ? AND task_id = ?", binding.RunID, binding.TaskID)
                      .First(ctx, &run);
      !st) {
    return Fail(st.error());
  }
  // Both tests must hold for a retry run. An id of 12 bytes counts as an ordinary run even if it
  // starts with the prefix.
  if (run.ClientRunID.size() < 13 || !run.ClientRunID.starts_with(kNativeRetryCredentialPrefix)) {
    return std::optional<NativeProtocolPreparedRequest>();
  }
  // From here on the run is known to be a retry, so each failure must be an error. An empty
  // optional would make the caller register a fresh request for it.
  Result<NativeProtocolRetryReceipt> receipt =
      ReadNativeProtocolRetryCredential(db, ctx, binding, run.ClientRunID);
  if (!receipt) return Fail(receipt.error());
  const nativeprotocol::Store store = nativeprotocol::NewStore(db.DB);
  Result<nativeprotocol::PreparedRead> stored =
      nativeprotocol::ReadPreparedMembers(store, ctx, binding.Scope(), receipt->RequestID);
  if (!stored) return Fail(stored.error());
  const nativeprotocol::PreparedSnapshot& snapshot = stored->Snapshot;
  // The front() calls below depend on both lists holding exactly one member.
  if (members.size() != 1 || snapshot.Members.size() != 1) {
    return Fail(Errorf("%w: a retry run prepares its one registered member", ErrConflict));
  }
  Result<std::string> offered = retryComparableMember(members.front());
  if (!offered) return Fail(offered.error());
  Result<std::string> registered = retryComparableMember(snapshot.Members.front());
  if (!registered) return Fail(registered.error());
  if (Status same = nativeprotocol::CompareNativeProtocolJSON(*registered, *offered); !same) {
    return Fail(same.error());
  }
  const std::optional<std::string> storedCanvas = preparedCanvasID(snapshot.Options.bytes);
  const std::optional<std::string> offeredCanvas = preparedCanvasID(options);
  // Equality alone is not enough: two empty canvas ids match each other but are still refused, as
  // is a canvas id that is absent or not a string on either side.
  if (!storedCanvas || !offeredCanvas || storedCanvas->empty() || *offeredCanvas != *storedCanvas) {
    return Fail(Errorf("%w: a retry run prepares on its registered canvas", ErrConflict));
  }
  // The request is rebuilt from the stored snapshot, not from what was offered. The offered label
  // and any options besides the canvas may therefore differ without affecting the result.
  Result<nativeprotocol::PreparedRequest> rebuilt = nativeprotocol::NewPreparedRequest(
      binding.Scope(), snapshot.OperationID, snapshot.Members, snapshot.Options.bytes);
  if (!rebuilt) return Fail(rebuilt.error());
  Result<std::vector<nativeprotocol::Decision>> decisions =
      store.ReadRequestDecisions(ctx, binding.Scope(), receipt->RequestID);
  if (!decisions) return Fail(decisions.error());
  return std::optional<NativeProtocolPreparedRequest>(
      NativeProtocolPreparedRequest{std::move(rebuilt->Request), std::move(*decisions)});
}

// Chooses the approval mode in order: the task's own policy, then the session row, then asking the
// user.
Result<std::string> nativePrepareApprovalMode(const Database& db, const Context& ctx,
                                              const AgentPlatformTaskPO& task,
                                              const NativeProtocolBinding& binding) {
  // Both conditions are needed. A version 2 task with another policy still goes through the
  // session row, while an auto task returns before that row is locked.
  if (task.ExperienceVersion == 2 && task.GenerationApprovalPolicy == kGenerationApprovalModeAuto) {
    return std::string(kGenerationApprovalModeAuto);
  }
  Result<std::optional<AgentPlatformGenerationApprovalSessionModePO>> row =
      LockGenerationApprovalSessionMode(db, ctx, binding.ProjectID, binding.ThreadID,
                                        binding.UserID);
  if (!row) return Fail(row.error());
  // The row is keyed by the project's current owner, so a thread can lose its row (a change of
  // owner); without one the user is asked, never "auto" by default.
  if (!row->has_value()) return std::string(kGenerationApprovalModeAsk);
  const std::string& mode = (*row)->Mode;
  // An unknown mode is an error, not a fallback to asking; the fallback above covers a missing row
  // alone.
  if (mode != kGenerationApprovalModeAsk && mode != kGenerationApprovalModeAuto) {
    return Fail(Errorf("%w: session mode %q", ErrInvalid, mode));
  }
  return mode;
}

// Registers the request and returns it with its decisions. An empty explicitOperationID means the
// id is derived from the task's root message and the options.
Result<NativeProtocolPreparedRequest> registerNativePreparedExecution(
    const Database& db, const Context& ctx, orm::Session& tx, const NativeProtocolBinding& binding,
    const std::vector<nativeprotocol::PreparedMember>& members, std::string_view options,
    std::string_view explicitOperationID,
    const std::vector<NativeChatRetryApprovalPolicy>& policies) {
  // Helpers that take a Database get this one, so that they work in the same transaction as the
  // calls given tx directly.
  const Database txdb = db.WithTx(tx);
  AgentPlatformTaskPO task;
  if (Status st =
          tx.Model<AgentPlatformTaskPO>().Where("task_id = ?", binding.TaskID).First(ctx, &task);
      !st) {
    return Fail(st.error());
  }
  // Must come before an operation id is chosen or anything is stored: a retry run ends here with
  // its existing request, and the approval steps below do not apply to it.
  Result<std::optional<NativeProtocolPreparedRequest>> retry =
      ResolveNativeProtocolRetryPrepare(txdb, ctx, binding, members, options);
  if (!retry) return Fail(retry.error());
  if (retry->has_value()) return std::move(**retry);

  std::string operationID(explicitOperationID);
  if (operationID.empty()) {
    Result<NativeScopeRegistration> reg =
        nativeScopeContinuationRegistration(ctx, tx, binding, task.RootMessageID, options);
    if (!reg) return Fail(reg.error());
    operationID = reg->ID;
  }
  Result<std::optional<ScopeContinuation>> continuation = ReadScopeContinuation(options);
  if (!continuation) return Fail(continuation.error());
  Result<nativeprotocol::ChatRetryOptions> chat = nativeprotocol::ReadChatRetry(options);
  if (!chat) return Fail(chat.error());
  const nativeprotocol::Scope scope = binding.Scope();
  const nativeprotocol::Store store = nativeprotocol::NewStore(tx);
  // Tests the parameter, not operationID, which has been filled in by now and no longer shows
  // whether the caller supplied an id. Explicit prepares and both kinds of retry skip this check.
  if (explicitOperationID.empty() && !chat->Retry && chat->ScopeRetryRequestID.empty()) {
    if (Status st =
            nativeprotocol::ValidatePreparedTargetScope(store, ctx, scope, operationID, options);
        !st) {
      return Fail(st.error());
    }
  }
  Result<nativeprotocol::PreparedRequest> prepared =
      nativeprotocol::NewPreparedRequest(scope, operationID, members, options);
  if (!prepared) return Fail(prepared.error());
  const nativeprotocol::Request& request = prepared->Request;

  Result<std::string> mode = nativePrepareApprovalMode(txdb, ctx, task, binding);
  if (!mode) return Fail(mode.error());
  Result<std::vector<nativeprotocol::MemberRef>> approved =
      NativeGenerationPolicyApprovals(scope, operationID, members, request, *mode, {});
  if (!approved) return Fail(approved.error());
  // The policy needs the built request, so approvals are computed once without extras and then
  // again with them. The second result replaces the first, which is why it takes the same mode and
  // members.
  if (chat->Retry && policies.size() == 1 && policies.front()) {
    Result<std::vector<nativeprotocol::MemberRef>> extra = policies.front()(tx, binding, request);
    if (!extra) return Fail(extra.error());
    approved = NativeGenerationPolicyApprovals(scope, operationID, members, request, *mode, *extra);
    if (!approved) return Fail(approved.error());
  }
  if (Status st = store.RegisterPolicyApprovedRequest(ctx, scope, request, *approved,
                                                      [](orm::Session&) -> Status { return Ok(); });
      !st) {
    return Fail(st.error());
  }
  // Read back after registering, so the result carries the decisions as the store holds them,
  // including any that came from the approvals above.
  Result<std::vector<nativeprotocol::Decision>> decisions =
      store.ReadRequestDecisions(ctx, scope, request.ID);
  if (!decisions) return Fail(decisions.error());
  // Comes after registration because the confirmation records the request id and its decisions.
  // The decisions are moved into the result only after this step has used them.
  if (continuation->has_value()) {
    if (Status st =
            saveNativeScopeConfirmation(ctx, tx, binding, request.ID, operationID, *decisions);
        !st) {
      return Fail(st.error());
    }
  }
  return NativeProtocolPreparedRequest{request, std::move(*decisions)};
}

// Shared by both prepare entry points; policy is null for a plain prepare.
Result<NativeProtocolPreparedRequest> prepareNativeProtocolInvocation(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    const NativeProtocolInvocation& inv, const std::vector<nativeprotocol::PreparedMember>& members,
    std::string_view options, const NativeChatRetryApprovalPolicy& policy,
    const std::vector<NativeProtocolPrepareGuard>& guards) {
  Result<std::optional<ScopeContinuation>> continuation = ReadScopeContinuation(options);
  if (!continuation) return Fail(continuation.error());
  Result<nativeprotocol::ChatRetryOptions> chat = nativeprotocol::ReadChatRetry(options);
  if (!chat) return Fail(chat.error());
  // Checked before the invocation is entered. Continuations and retries need one guard that is not
  // null, so two guards fail just as none does; other options accept any number.
  if ((continuation->has_value() || chat->Retry || !chat->ScopeRetryRequestID.empty()) &&
      (guards.size() != 1 || !guards.front())) {
    return Fail(Errorf("%w: these prepare options need exactly one guard", ErrConflict));
  }
  Result<std::string> explicitOperation = nativeExplicitPrepareOperation(inv);
  if (!explicitOperation) return Fail(explicitOperation.error());
  NativeProtocolPreparedRequest out;
  Result<NativeProtocolBinding> routed = WithNativeProtocolInvocation(
      db, ctx, route, inv, [&](orm::Session& tx, const NativeProtocolBinding& binding) -> Status {
        // A repeated prepare with the same session and call id gets the stored request back.
        // Guards, registration and the pause sync are not run a second time.
        if (!explicitOperation->empty()) {
          Result<std::optional<NativeProtocolPreparedRequest>> replay =
              readNativePreparedOperation(ctx, tx, binding, *explicitOperation);
          if (!replay) return Fail(replay.error());
          if (replay->has_value()) {
            out = std::move(**replay);
            return Ok();
          }
        }
        // Guards run in the given order before anything is registered, and the first failure stops
        // the prepare. Null entries are skipped, which can happen only for options that need no
        // guard.
        for (const NativeProtocolPrepareGuard& guard : guards) {
          if (!guard) continue;
          if (Status st = guard(tx, binding); !st) return Fail(st.error());
        }
        Result<NativeProtocolPreparedRequest> registered = registerNativePreparedExecution(
            db, ctx, tx, binding, members, options, *explicitOperation, {policy});
        if (!registered) return Fail(registered.error());
        // Follows registration so that the sync works with the new request in place. Its view is
        // not used here, but its failure fails the whole callback, and out stays unset.
        Result<std::optional<NativeProtocolApprovalView>> synced = syncNativeProtocolPauseActivity(
            ctx, tx, binding, nativeprotocol::Session{binding.APConversationID, inv.APSessionID});
        if (!synced) return Fail(synced.error());
        out = std::move(*registered);
        return Ok();
      });
  if (!routed) return Fail(routed.error());
  return out;
}

// Passes no approval policy, so registration adds no extra approvals even when the options carry a
// chat retry.
Result<NativeProtocolPreparedRequest> PrepareNativeProtocolInvocation(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    const NativeProtocolInvocation& invocation,
    const std::vector<nativeprotocol::PreparedMember>& members, std::string_view options,
    const std::vector<NativeProtocolPrepareGuard>& guards) {
  return prepareNativeProtocolInvocation(db, ctx, route, invocation, members, options, nullptr,
                                         guards);
}

Result<NativeProtocolPreparedRequest> PrepareNativeProtocolChatRetry(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    const NativeProtocolInvocation& invocation,
    const std::vector<nativeprotocol::PreparedMember>& members, std::string_view options,
    const NativeProtocolPrepareGuard& guard, const NativeChatRetryApprovalPolicy& policy) {
  Result<nativeprotocol::ChatRetryOptions> chat = nativeprotocol::ReadChatRetry(options);
  if (!chat) return Fail(chat.error());
  // Refuses an incomplete chat retry as invalid before the shared path is entered. Without this
  // test a missing policy would go unnoticed, since registration simply skips a null one.
  if (!chat->Retry || !guard || !policy) {
    return Fail(Errorf("%w: a chat retry needs its options, a guard and a policy", ErrInvalid));
  }
  return prepareNativeProtocolInvocation(db, ctx, route, invocation, members, options, policy,
                                         {guard});
}

// Looks up an earlier explicit prepare without registering one. The result is empty both when the
// invocation has no call id, in which case it is not even entered, and when no stored request
// matches; a malformed call id is an error.
Result<std::optional<NativeProtocolPreparedRequest>> ReadNativeProtocolPreparation(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    const NativeProtocolInvocation& invocation) {
  Result<std::string> operation = nativeExplicitPrepareOperation(invocation);
  if (!operation) return Fail(operation.error());
  if (operation->empty()) return std::optional<NativeProtocolPreparedRequest>();
  std::optional<NativeProtocolPreparedRequest> out;
  Result<NativeProtocolBinding> routed = WithNativeProtocolInvocation(
      db, ctx, route, invocation,
      [&](orm::Session& tx, const NativeProtocolBinding& binding) -> Status {
        Result<std::optional<NativeProtocolPreparedRequest>> read =
            readNativePreparedOperation(ctx, tx, binding, *operation);
        if (!read) return Fail(read.error());
        out = std::move(*read);
        return Ok();
      });
  if (!routed) return Fail(routed.error());
  return out;
}

}  // namespace zelnor::database
