/*
 * Checks the answers given to paused tool calls, stores them, and turns a fully answered pause
 * into one resume command. saveFeedback normalises an answer before opening its transaction, then
 * takes the session lock and compares it with the call's binding and the pause. TryResume takes
 * the same lock, reads the stored facts back and repeats the binding checks, because an answer may
 * have been stored before its binding. The fixed answers at the top are compared byte for byte by
 * the validators, so their wording is part of the stored protocol.
 */
#include <string>
#include <utility>
#include <vector>

#include "zelnor/nativeprotocol/canonical.h"
#include "zelnor/nativeprotocol/canonical_internal.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/store.h"
#include "zelnor/nativeprotocol/store_internal.h"

namespace zelnor::nativeprotocol {

// ---- the fixed answers

std::string_view executionRejectedResult() {
  // Has to be canonical JSON as written, with keys in sorted order and no blanks: saved content
  // passes through CanonicalJSON and is then compared with these bytes.
  return R"({"message":"This prepared request_id belongs to a previous or inactive Task and cannot be executed in this turn. No generation was started by this call. Do not reuse this old request_id: if generation is needed in the current turn, call workflow_prepare_generation_batch first to create a fresh request_id, then authorize and execute that new request_id.","outcome":"execution_rejected","retryable":true})";
}

std::string_view executionRejectedBeforeResult() {
  return R"({"message":"This prepared request was rejected before execution. No generation was started by this call. Explain the failure; do not retry this call or recreate generation automatically.","outcome":"execution_rejected","retryable":false})";
}

std::string_view executionUnavailableResult() {
  return R"({"message":"Generation did not start: this prepared request could not be accepted by the generation service. No generation was started by this call and no credits were charged. Explain this to the user and offer to try again; do not retry this call or recreate generation automatically.","outcome":"execution_unavailable","retryable":true})";
}

// Plain text, not JSON, because it travels in Approval.Reason, which normalizeFeedback leaves as
// it is.
std::string_view invalidApprovalReason() {
  return "invalid_native_approval_request: this request_id does not belong to the current active "
         "Task (or has expired); call workflow_prepare_generation_batch in the current turn to get "
         "a fresh request_id before calling workflow_authorize_generation_batch";
}

// Accepted by validateInvalidApprovalFeedback on a par with the long reason;
// invalidApprovalFeedback itself uses the long one.
std::string_view invalidApprovalShortReason() {
  return "invalid_native_approval_request: prepare a valid request before requesting approval";
}

// Leaves QuestionID, Content and the override arguments empty, as validateInvalidApprovalFeedback
// demands. It passes there only if requestID equals the id in the binding.
Feedback invalidApprovalFeedback(const PendingCall& call, std::string_view requestID) {
  Feedback f;
  f.Call = call;
  f.RequestID = requestID;
  f.Approval = Approval{false, std::string(invalidApprovalReason()), {}};
  return f;
}

// RequestID stays empty because the binding of a rejected execution must have none either.
Feedback executionRejectionFeedback(const PendingCall& call) {
  Feedback f;
  f.Call = call;
  f.Content.bytes = executionRejectedResult();
  return f;
}

Feedback executionUnavailableFeedback(const PendingCall& call) {
  Feedback f;
  f.Call = call;
  f.Content.bytes = executionUnavailableResult();
  return f;
}

// ---- normalising and checking feedback

namespace {

// The argument continues the sentence "feedback ...", and %w keeps the sentinel visible to
// Is(ErrInvalid).
Error feedbackInvalid(std::string_view what) { return Errorf("%w: feedback %s", ErrInvalid, what); }
Error feedbackConflict(std::string_view what) {
  return Errorf("%w: feedback %s", ErrConflict, what);
}

}  // namespace

// Checks only what the feedback itself shows, without the store, and returns a copy whose JSON
// parts are canonical. Later byte comparisons in the validators rely on that form.
Result<Feedback> normalizeFeedback(const Feedback& feedback) {
  if (!feedback.Call.valid()) return Fail(feedbackInvalid("call"));
  // A question answer is an approval identified by its question id alone; a request id beside it
  // would name two targets.
  if (!feedback.QuestionID.empty() &&
      (!feedback.RequestID.empty() || feedback.Call.Kind != kCallKindApproval)) {
    return Fail(feedbackInvalid("question id goes only with an approval and no request id"));
  }
  Feedback out = feedback;
  // A call carries content and no approval. Whatever is not a call is handled as an approval
  // below, so the kind must have passed valid() first.
  if (feedback.Call.Kind == kCallKindCall) {
    if (feedback.Approval) return Fail(feedbackInvalid("of a call carries no approval"));
    // Content is required here: an empty text is not JSON and fails, while the literal null is
    // accepted and stored.
    Result<std::string> content = CanonicalJSON(feedback.Content.bytes);
    if (!content) return Fail(content.error());
    // Searched in the canonical text, as an escape. An escaped backslash followed by u0000 is
    // ordinary text and passes.
    if (holdsNulEscape(*content)) {
      return Fail(feedbackInvalid("content holds U+0000, which the resume cannot store"));
    }
    out.Content.bytes = std::move(*content);
    return out;
  }
  if (!feedback.Approval) return Fail(feedbackInvalid("of an approval call needs an approval"));
  if (!feedback.Content.empty()) return Fail(feedbackInvalid("of an approval call has no content"));
  // The reason is not JSON, so the NUL would be a raw byte here and not an escape.
  if (feedback.Approval->Reason.find('\0') != std::string::npos) {
    return Fail(feedbackInvalid("reason holds U+0000, which the resume cannot store"));
  }
  // Empty override arguments mean that none were given and stay empty; running them through
  // CanonicalJSON would turn a plain approval into an error.
  if (!feedback.Approval->OverrideArgs.empty()) {
    Result<std::string> args = CanonicalJSON(feedback.Approval->OverrideArgs.bytes);
    if (!args) {
      return Fail(Errorf("%w: feedback override arguments: %v", ErrInvalid, args.error()));
    }
    // Canonical text has no leading blanks, so the first byte is enough to tell an object from,
    // say, "[1]".
    if ((*args)[0] != '{') return Fail(feedbackInvalid("override arguments must be an object"));
    if (holdsNulEscape(*args)) {
      return Fail(feedbackInvalid("override arguments hold U+0000, which the resume cannot store"));
    }
    out.Approval->OverrideArgs.bytes = std::move(*args);
  }
  return out;
}

// Both sides must agree: the binding is marked as an invalid approval request and nothing else,
// and the feedback is a denial with one of the two fixed reasons. A free reason such as "no" is a
// conflict, as is an approval.
Status validateInvalidApprovalFeedback(const CallBinding& binding, const Feedback& feedback) {
  const bool bindingOk = binding.InvalidRequest && !binding.ExecutionRejected &&
                         binding.Call.Kind == kCallKindApproval && !binding.Question &&
                         ValidProtocolID(binding.RequestID);
  const bool feedbackOk = feedback.Call == binding.Call &&
                          feedback.RequestID == binding.RequestID && feedback.QuestionID.empty() &&
                          feedback.Approval && !feedback.Approval->Approved &&
                          (feedback.Approval->Reason == invalidApprovalReason() ||
                           feedback.Approval->Reason == invalidApprovalShortReason()) &&
                          feedback.Approval->OverrideArgs.empty() && feedback.Content.empty();
  if (!bindingOk || !feedbackOk)
    return feedbackConflict("is not the denial of an invalid approval");
  return Ok();
}

// Expects normalised feedback, since the content is compared byte for byte. The same members in
// another order match only after canonicalisation. Neither side may carry a request id.
Status validateExecutionRejectionFeedback(const CallBinding& binding, const Feedback& feedback) {
  const bool bindingOk = binding.ExecutionRejected && binding.Call.Kind == kCallKindCall &&
                         binding.RequestID.empty() && !binding.Question && !binding.InvalidRequest;
  const std::string_view content = feedback.Content.bytes;
  const bool feedbackOk =
      feedback.Call == binding.Call && feedback.RequestID.empty() && feedback.QuestionID.empty() &&
      !feedback.Approval &&
      (content == executionRejectedResult() || content == executionRejectedBeforeResult() ||
       content == executionUnavailableResult());
  if (!bindingOk || !feedbackOk) return feedbackConflict("is not a fixed execution result");
  return Ok();
}

// Identity comes first, question id and then request id, and only then the fixed answers of
// invalid or rejected calls. The checks are exact, so a missing request id must be filled in by
// the caller, as saveFeedback does.
Status checkFeedbackAgainstBinding(const CallBinding& binding, const Feedback& feedback) {
  // A question can only be answered with Approved set; a denial is a conflict even when the
  // question id is right.
  if (binding.Question) {
    if (feedback.QuestionID != binding.Question->ID || !feedback.RequestID.empty() ||
        !feedback.Approval || !feedback.Approval->Approved) {
      return feedbackConflict("does not answer the call's question");
    }
  } else if (!feedback.QuestionID.empty()) {
    return feedbackConflict("names a question the call does not ask");
  }
  // Also reached for questions. Their feedback has an empty request id by now, so the binding's
  // must be empty too.
  if (feedback.RequestID != binding.RequestID) {
    return feedbackConflict("names another request than the call's binding");
  }
  if (binding.InvalidRequest) return validateInvalidApprovalFeedback(binding, feedback);
  if (binding.ExecutionRejected) return validateExecutionRejectionFeedback(binding, feedback);
  return Ok();
}

// ---- saving feedback

Status Store::SaveFeedback(const Context& ctx, const Scope& scope, const Session& session,
                           const Feedback& feedback) const {
  // A call without a binding is refused with orm::ErrRecordNotFound.
  return saveFeedback(ctx, scope, session, feedback, true);
}

// Accepts an answer that comes before its binding, provided it names its request id. The
// comparison with the binding is then left to TryResume.
Status Store::RecordFeedback(const Context& ctx, const Scope& scope, const Session& session,
                             const Feedback& feedback) const {
  return saveFeedback(ctx, scope, session, feedback, false);
}

Status Store::saveFeedback(const Context& ctx, const Scope& scope, const Session& session,
                           const Feedback& feedback, bool requireBinding) const {
  Result<std::string> scopeKey = scope.key();
  if (!scopeKey) return Fail(scopeKey.error());
  if (!session.valid()) return Errorf("%w: session", ErrInvalid);
  Result<Feedback> normalized = normalizeFeedback(feedback);
  if (!normalized) return Fail(normalized.error());
  Feedback& fb = *normalized;
  return db_.Transaction(ctx, [&](orm::Session& tx) -> Status {
    const std::string key = callKey(*scopeKey, session, fb.Call.ToolCallID);
    // Taken before the binding and pause are read, as TryResume does, so that checking and writing
    // happen under one session lock.
    if (Status st = lockSession(ctx, tx, *scopeKey, session); !st) return Fail(st.error());
    CallBinding binding;
    Result<bool> bound = readBindingIfAny(ctx, tx, *scopeKey, key, &binding);
    if (!bound) return Fail(bound.error());
    if (*bound) {
      if (binding.Call.Kind != fb.Call.Kind) {
        return feedbackConflict("is for another kind of call than its binding");
      }
      // Lets a caller omit the request id: with "req-1" in the binding, an empty id is stored as
      // "req-1", while "req-2" is kept and refused by the next check. Questions are left out
      // because their answers must have none.
      if (!binding.Question && fb.RequestID.empty()) fb.RequestID = binding.RequestID;
      if (Status st = checkFeedbackAgainstBinding(binding, fb); !st) return Fail(st.error());
    } else {
      if (requireBinding) {
        return orm::ErrRecordNotFound;
      }
      // With no binding there is nothing to fill the request id from, and a question id could not
      // be checked against its question.
      if (!ValidProtocolID(fb.RequestID) || !fb.QuestionID.empty()) {
        return feedbackInvalid("of an unbound call needs a request id and no question id");
      }
    }
    auto pause = readPauseCalls(ctx, tx, *scopeKey, session);
    if (!pause) return Fail(pause.error());
    // An absent pause is no error, so an answer may be saved before the pause is confirmed. Once
    // there is one, the call must belong to it.
    if (*pause && !pauseHolds(**pause, fb.Call)) {
      return Errorf("%w: call %s is not in the confirmed pause", ErrConflict, fb.Call.ToolCallID);
    }
    // Stored under the call key that also led to the binding; TryResume builds the same key from
    // the pause's calls.
    return putFact<NativeCoreFeedbackPO>(ctx, tx, *scopeKey, key, fb);
  });
}

// ---- resume readiness

Result<bool> Store::TryResume(const Context& ctx, const Scope& scope, const Session& session,
                              const Enqueue& enqueue) const {
  Result<std::string> scopeKey = scope.key();
  if (!scopeKey) return Fail(scopeKey.error());
  if (!session.valid()) return Fail(Errorf("%w: session", ErrInvalid));
  if (!enqueue) return Fail(Errorf("%w: an enqueue function is required", ErrInvalid));
  // Stays false on the early Ok returns below: a missing pause, binding or answer means "not yet",
  // not a failure.
  bool ready = false;
  Status done = db_.Transaction(ctx, [&](orm::Session& tx) -> Status {
    if (Status st = lockSession(ctx, tx, *scopeKey, session); !st) return Fail(st.error());
    auto pause = readPauseCalls(ctx, tx, *scopeKey, session);
    if (!pause) return Fail(pause.error());
    if (!*pause) return Ok();
    Resume resume;
    resume.ConversationID = session.ConversationID;
    resume.ResumeFrom = session.ParentSessionID;
    // The first call without a binding or an answer ends the walk before enqueue is reached, so a
    // partial resume is never handed on.
    for (const PendingCall& call : **pause) {
      const std::string key = callKey(*scopeKey, session, call.ToolCallID);
      CallBinding binding;
      Result<bool> bound = readBindingIfAny(ctx, tx, *scopeKey, key, &binding);
      if (!bound) return Fail(bound.error());
      if (!*bound) return Ok();
      Feedback fb;
      Result<bool> answered = readFeedbackIfAny(ctx, tx, *scopeKey, key, &fb);
      if (!answered) return Fail(answered.error());
      if (!*answered) return Ok();
      // Needed even though saving checks the binding, because RecordFeedback may have run before
      // it existed. An answer recorded for "req-1" whose call is later bound to "req-2" ends here
      // as ErrConflict.
      if (binding.Call != call || fb.Call != call || fb.RequestID != binding.RequestID) {
        return Errorf("%w: stored binding and feedback of call %s disagree", ErrConflict,
                      call.ToolCallID);
      }
      if (Status st = checkFeedbackAgainstBinding(binding, fb); !st) return Fail(st.error());
      // Approvals and call results go into separate lists, each entry carrying its ToolCallID to
      // tie it to its call.
      if (call.Kind == kCallKindApproval) {
        if (!fb.Approval) return feedbackConflict("of an approval call holds no approval");
        resume.UserInteractions.push_back(UserInteraction{call.ToolCallID, *fb.Approval});
      } else {
        resume.ToolResults.push_back(ToolResult{call.ToolCallID, fb.Content});
      }
    }
    // Runs inside the open transaction and gets tx, so the callback can write under the same
    // session lock. The key depends only on scope and session, so a repeated TryResume passes the
    // same one.
    if (Status st = enqueue(tx, ResumeFactKey(*scopeKey, session), resume); !st) {
      return Fail(st.error());
    }
    ready = true;
    return Ok();
  });
  // Tested before ready, because the transaction can still fail after the lambda has set it to
  // true.
  if (!done) return Fail(done.error());
  return ready;
}

}  // namespace zelnor::nativeprotocol
