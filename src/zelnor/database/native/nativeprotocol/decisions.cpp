/*
 * Turns a user's verdict on a paused session into stored facts and then tries to resume that
 * session. Both submit functions refuse malformed input first, then run a step inside the routed
 * transaction through a shared wrapper that has already loaded the pause. A step matches the
 * submission against what the store holds for the call, saves decisions or feedback, and finishes
 * with the resume attempt, whose counts fill the receipt. A session-wide grant is written between
 * saving and resuming, under an id derived from the run, so that repeating it changes nothing.
 */
#include "zelnor/database/native/nativeprotocol/decisions.h"

#include <map>
#include <utility>

#include "zelnor/base/strconv.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/generation/records.h"
#include "zelnor/database/native/generation/session_mode.h"
#include "zelnor/database/native/nativeprotocol/decisions_internal.h"
#include "zelnor/database/native/nativeprotocol/resume_attempt.h"
#include "zelnor/database/native/nativeprotocol/retry_request.h"
#include "zelnor/database/native/nativeprotocol/scope_continuation.h"
#include "zelnor/database/native/nativeprotocol/scope_continuation_internal.h"
#include "zelnor/nativeprotocol/canonical.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/store.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::ErrInvalid;

// The paused session an invocation reports on, read in its routed transaction.
struct DecisionSession {
  // Built on the transaction's session, so it must not be kept beyond the step that receives it.
  nativeprotocol::Store Store;
  nativeprotocol::Scope Scope;
  nativeprotocol::Session Session;
  nativeprotocol::APPause Pause;
};
using DecisionStep = std::function<Status(
    orm::Session& tx, const nativeprotocol::NativeProtocolBinding& binding, DecisionSession& s)>;

// Routes the invocation and runs step with its session's confirmed pause;
// ErrNativeProtocolSessionNotPaused without one. A non-empty retryCheckedRequest is first checked
// against the active user retries of the task, before the pause is read.
Status withDecisionSession(const Database& db, const Context& ctx,
                           const nativeprotocol::NativeProtocolRoute& route,
                           const NativeProtocolInvocation& invocation,
                           std::string_view retryCheckedRequest, const DecisionStep& step) {
  // The step runs inside the routing callback, so its reads and writes share the transaction that
  // holds the task and run locks. An error returned from the callback comes back through routed
  // and is passed on unchanged.
  Result<nativeprotocol::NativeProtocolBinding> routed = WithNativeProtocolInvocation(
      db, ctx, route, invocation,
      [&](orm::Session& tx, const nativeprotocol::NativeProtocolBinding& binding) -> Status {
        // Decisions pass their request id here, while question answers pass an empty string and
        // skip the check. Because the check comes first, a request it rejects is reported with
        // that error even when the session has no pause either.
        if (!retryCheckedRequest.empty()) {
          if (Status st = RejectNativeProtocolUserRetryAPRequest(Database(tx, false), ctx, binding,
                                                                 retryCheckedRequest);
              !st) {
            return Fail(st.error());
          }
        }
        // The session is identified by the conversation from the routed binding and the session id
        // from the invocation, so a caller can't pair its session id with a conversation of its
        // own choosing.
        DecisionSession s{nativeprotocol::NewStore(tx),
                          binding.Scope(),
                          {binding.APConversationID, invocation.APSessionID},
                          {}};
        Result<std::optional<nativeprotocol::APPause>> pause =
            s.Store.ReadPause(ctx, s.Scope, s.Session);
        if (!pause) return Fail(pause.error());
        if (!pause->has_value()) return Fail(ErrNativeProtocolSessionNotPaused);
        s.Pause = std::move(**pause);
        return step(tx, binding, s);
      });
  // The binding that routing returns is dropped here, since the step has already used it; callers
  // need only success or the error.
  if (!routed) return Fail(routed.error());
  return Ok();
}

// The resume attempt that ends a decision or an answer, and what it leaves pending.
Status resumeIntoReceipt(const Context& ctx, const orm::Session& tx,
                         const nativeprotocol::NativeProtocolBinding& binding,
                         const nativeprotocol::Session& session,
                         NativeProtocolDecisionReceipt& receipt) {
  // Runs after the facts are saved in the same transaction, so the pending numbers already take
  // the new decision or answer into account. The receipt is filled only on success, and
  // DecisionsSaved is left to the caller.
  NativeProtocolAdvance advance;
  if (Status st = TryResumeNativeProtocolFacts(ctx, tx, binding, session, &advance); !st) {
    return Fail(st.error());
  }
  receipt.PendingDecisions = advance.PendingDecisions;
  receipt.PendingBindings = advance.PendingBindings;
  receipt.PendingResults = advance.PendingResults;
  receipt.ResumeCommandID = advance.CommandID;
  return Ok();
}

}  // namespace

// The record is built once, on first use, and deliberately never deleted, so the returned
// reference stays valid even while other statics are destroyed at exit. The two records below
// follow the same pattern.
const json::Record<NativeProtocolMemberDecision>& NativeProtocolMemberDecision::JsonRecord() {
  using D = NativeProtocolMemberDecision;
  static const auto& r = *new auto(json::Record<D>("NativeProtocolMemberDecision")
                                       .Field("member_id", &D::MemberID)
                                       .Field("approved", &D::Approved));
  return r;
}

// The JSON keys are the outward contract, so renaming a member in C++ must leave these strings
// alone. Only the two optional choices, allow_scope and continuation_scope_id, are marked to be
// omitted when empty.
const json::Record<NativeProtocolDecisionSubmission>&
NativeProtocolDecisionSubmission::JsonRecord() {
  using S = NativeProtocolDecisionSubmission;
  static const auto& r =
      *new auto(json::Record<S>("NativeProtocolDecisionSubmission")
                    .Field("tool_call_id", &S::ToolCallID)
                    .Field("request_id", &S::RequestID)
                    .Field("decisions", &S::Decisions)
                    .Field("allow_scope", &S::AllowScope, json::kOmitEmpty)
                    .Field("continuation_scope_id", &S::ContinuationScopeID, json::kOmitEmpty));
  return r;
}

// The three pending counts carry no omit flag, unlike resume_command_id and view, so a zero count
// stays distinguishable from an absent one.
const json::Record<NativeProtocolDecisionReceipt>& NativeProtocolDecisionReceipt::JsonRecord() {
  using R = NativeProtocolDecisionReceipt;
  static const auto& r =
      *new auto(json::Record<R>("NativeProtocolDecisionReceipt")
                    .Field("decisions_saved", &R::DecisionsSaved)
                    .Field("pending_decisions", &R::PendingDecisions)
                    .Field("pending_bindings", &R::PendingBindings)
                    .Field("pending_results", &R::PendingResults)
                    .Field("resume_command_id", &R::ResumeCommandID, json::kOmitEmpty)
                    .Field("view", &R::View, json::kOmitEmpty));
  return r;
}

// Hashes task, run, conversation and session in this fixed order. The same session of the same run
// therefore yields the same id on each call, which is what lets a repeated grant find its earlier
// command; reordering or adding a part would make existing commands unfindable.
std::string nativeProtocolSessionAutoModeID(const nativeprotocol::NativeProtocolBinding& binding,
                                            const nativeprotocol::Session& session) {
  const std::vector<std::string> identity = {binding.TaskID, binding.RunID,
                                             binding.APConversationID, session.ParentSessionID};
  return std::string(kNativeAutoModePrefix) + nativeprotocol::FactDigest(identity);
}

// Turns the thread's approval mode to auto at most once per derived id, using the stored command
// row as the marker. Callers hold the task and run locks, and the id contains both ids, so two
// grants with the same id can't both miss the row and go on to create it.
Status enableNativeProtocolSessionAuto(const Context& ctx, const orm::Session& tx,
                                       const nativeprotocol::NativeProtocolBinding& binding,
                                       const nativeprotocol::Session& session) {
  const std::string clientModeID = nativeProtocolSessionAutoModeID(binding, session);
  AgentPlatformGenerationApprovalSessionModeCommandPO applied;
  Status found = tx.Model<AgentPlatformGenerationApprovalSessionModeCommandPO>()
                     .Where("client_mode_id = ?", clientModeID)
                     .First(ctx, &applied);
  if (found) {
    // A row under this id must agree on project, thread, user and mode before it counts as the
    // same grant; any difference is a conflict, not a repeat.
    if (applied.ProjectID != binding.ProjectID || applied.ThreadID != binding.ThreadID ||
        applied.UserID != binding.UserID || applied.Mode != kGenerationApprovalModeAuto) {
      return Errorf("%w: session grant %s was recorded for another thread", ErrConflict,
                    clientModeID);
    }
    // Returns without touching the mode, so a repeated submission doesn't switch auto back on if
    // the user has changed the mode since the first grant.
    return Ok();
  }
  // Only a missing row means the grant is new; any other read error stops here before anything is
  // written.
  if (!found.error().Is(orm::ErrRecordNotFound)) return Fail(found.error());
  const Time now = tx.Now().UTC();
  // The mode is written before the command because the command records the mode's id and resulting
  // revision. Both use the same timestamp, and the wrapped session keeps both writes in one
  // transaction.
  Result<AgentPlatformGenerationApprovalSessionModePO> mode = UpsertGenerationApprovalSessionMode(
      Database(tx, false), ctx, binding.ProjectID, binding.ThreadID, binding.UserID, binding.UserID,
      kGenerationApprovalModeAuto, clientModeID, "", now);
  if (!mode) return Fail(mode.error());
  AgentPlatformGenerationApprovalSessionModeCommandPO command;
  command.ClientModeID = clientModeID;
  command.SessionModeID = mode->SessionModeID;
  command.ProjectID = binding.ProjectID;
  command.ThreadID = binding.ThreadID;
  command.UserID = binding.UserID;
  command.Mode = mode->Mode;
  command.AppliedRevision = mode->Revision;
  command.CreatedAt = now;
  return tx.Create(ctx, &command);
}

Result<NativeProtocolDecisionReceipt> SubmitNativeProtocolDecisions(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    const NativeProtocolInvocation& invocation,
    const NativeProtocolDecisionSubmission& submission) {
  if (BlankID(submission.ToolCallID) || BlankID(submission.RequestID)) {
    return Fail(Errorf("%w: decisions need a tool call and a request", ErrInvalid));
  }
  // Both ends are inclusive: 32 decisions pass, 0 and 33 are refused.
  if (submission.Decisions.empty() || submission.Decisions.size() > 32) {
    return Fail(Errorf("%w: %d decisions (1 to 32)", ErrInvalid,
                       static_cast<int64_t>(submission.Decisions.size())));
  }
  if (!submission.AllowScope.empty() && submission.AllowScope != kNativeAllowScopeSession) {
    return Fail(Errorf("%w: allow scope %q", ErrInvalid, submission.AllowScope));
  }
  for (const NativeProtocolMemberDecision& d : submission.Decisions) {
    if (BlankID(d.MemberID)) return Fail(Errorf("%w: a decision without a member", ErrInvalid));
    if (!StorableText(d.MemberID)) return Fail(Errorf("%w: a member id no row holds", ErrInvalid));
  }
  // Member ids were checked in the loop above; these are the remaining caller-supplied texts that
  // reach the store or its queries.
  for (std::string_view text :
       {std::string_view(submission.ToolCallID), std::string_view(submission.RequestID),
        std::string_view(submission.ContinuationScopeID)}) {
    if (!StorableText(text)) {
      return Fail(Errorf("%w: decision text with a NUL byte or invalid UTF-8", ErrInvalid));
    }
  }
  // Filled by reference from inside the step and returned only once the whole transaction has
  // succeeded, so a failure after the counts were set never hands them out.
  NativeProtocolDecisionReceipt receipt;
  Status done = withDecisionSession(
      db, ctx, route, invocation, submission.RequestID,
      [&](orm::Session& tx, const nativeprotocol::NativeProtocolBinding& binding,
          DecisionSession& s) -> Status {
        const nativeprotocol::PendingCall call{submission.ToolCallID, "approval"};
        bool listed = false;
        // The comparison covers the call's kind as well as its id, so a paused call with the same
        // id but a kind other than "approval" doesn't match.
        for (const nativeprotocol::PendingCall& c : s.Pause.Calls) listed = listed || c == call;
        if (!listed) {
          return Errorf("%w: %s is not an approval call of the pause", ErrConflict,
                        submission.ToolCallID);
        }
        Result<nativeprotocol::Request> request =
            s.Store.ReadBoundRequest(ctx, s.Scope, s.Session, call);
        if (!request) return Fail(request.error());
        // Guards against a stale submission: the call may be paused, yet bound to a different
        // request than the one the user was looking at.
        if (request->ID != submission.RequestID) {
          return Errorf("%w: call %s is bound to another request", ErrConflict,
                        submission.ToolCallID);
        }
        // Holds the request's members not yet named by this submission. Each accepted decision
        // removes its member, so for members a and b, the list a, b, a fails on the third entry as
        // not open. Members left over at the end are no error, so a submission may cover only part
        // of a request.
        std::map<std::string, nativeprotocol::MemberRef> open;
        for (const nativeprotocol::MemberRef& m : request->Members) open.emplace(m.MemberID, m);
        std::vector<nativeprotocol::Decision> decisions;
        for (const NativeProtocolMemberDecision& d : submission.Decisions) {
          auto it = open.find(d.MemberID);
          if (it == open.end()) {
            return Errorf("%w: member %q is not open in the request", ErrInvalid, d.MemberID);
          }
          // Absent is kept apart from false, so a forgotten flag is refused instead of being taken
          // as a rejection.
          if (!d.Approved.has_value()) {
            return Errorf("%w: member %q has no approved flag", ErrInvalid, d.MemberID);
          }
          if (submission.AllowScope == kNativeAllowScopeSession && !*d.Approved) {
            return Errorf("%w: a session-wide grant approves every member", ErrInvalid);
          }
          // The member reference is copied into the decision before the erase, which invalidates
          // the iterator.
          decisions.push_back({it->second, *d.Approved});
          open.erase(it);
        }
        if (Status st = saveNativeScopeConfirmation(ctx, tx, binding, submission.RequestID,
                                                    submission.ContinuationScopeID, decisions);
            !st) {
          return Fail(st.error());
        }
        // The callback handed to the store adds no work of its own and simply reports success.
        if (Status st = s.Store.SaveDecisions(ctx, s.Scope, submission.RequestID, decisions,
                                              [](orm::Session&) { return Ok(); });
            !st) {
          return Fail(st.error());
        }
        // Reached only when every submitted decision approves, as the loop above refuses a
        // rejection under this scope.
        if (submission.AllowScope == kNativeAllowScopeSession) {
          if (Status st = enableNativeProtocolSessionAuto(ctx, tx, binding, s.Session); !st) {
            return Fail(st.error());
          }
        }
        // Counts the decisions in this submission, not the members of the request: two decisions
        // on a request of five members give 2.
        receipt.DecisionsSaved = static_cast<int64_t>(decisions.size());
        return resumeIntoReceipt(ctx, tx, binding, s.Session, receipt);
      });
  if (!done) return Fail(done.error());
  return receipt;
}

Result<NativeProtocolDecisionReceipt> SubmitNativeProtocolQuestion(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    const NativeProtocolInvocation& invocation, std::string_view toolCallID,
    std::string_view questionID, const NativeProtocolQuestionAnswer& answer) {
  if (BlankID(toolCallID) || BlankID(questionID) || !answer) {
    return Fail(
        Errorf("%w: an answer needs a call, a question and an answer function", ErrInvalid));
  }
  if (!StorableText(toolCallID) || !StorableText(questionID)) {
    return Fail(Errorf("%w: answer text with a NUL byte or invalid UTF-8", ErrInvalid));
  }
  NativeProtocolDecisionReceipt receipt;
  Status done = withDecisionSession(
      db, ctx, route, invocation, "",
      [&](orm::Session& tx, const nativeprotocol::NativeProtocolBinding& binding,
          DecisionSession& s) -> Status {
        const nativeprotocol::PendingCall call{std::string(toolCallID), "approval"};
        Result<nativeprotocol::CallBinding> bound =
            s.Store.ReadCallBinding(ctx, s.Scope, s.Session, call);
        if (!bound) return Fail(bound.error());
        // The presence test comes first because the id comparison reads the question. A call that
        // also carries a request id is refused, since it has to be settled through member
        // decisions instead.
        if (!bound->Question.has_value() || bound->Question->ID != questionID ||
            !bound->RequestID.empty()) {
          return Errorf("%w: call %s does not ask question %s", ErrConflict,
                        std::string(toolCallID), std::string(questionID));
        }
        // Called only after the question has matched, so the host's function never sees another
        // call's question. It runs with the task and run locks held, so a slow function keeps
        // other work on that run waiting.
        Result<nativeprotocol::Approval> approval = answer(*bound->Question);
        if (!approval) return Fail(approval.error());
        // Only the presence of argument bytes is tested here; their content is passed on to the
        // store as it is.
        if (!approval->Approved || approval->OverrideArgs.bytes.empty()) {
          return Errorf("%w: an answer approves and carries the answers", ErrInvalid);
        }
        nativeprotocol::Feedback feedback;
        feedback.Call = call;
        feedback.QuestionID = std::string(questionID);
        feedback.Approval = *approval;
        if (Status st = s.Store.SaveFeedback(ctx, s.Scope, s.Session, feedback); !st) {
          return Fail(st.error());
        }
        // One question call takes one answer, so the count is fixed.
        receipt.DecisionsSaved = 1;
        return resumeIntoReceipt(ctx, tx, binding, s.Session, receipt);
      });
  if (!done) return Fail(done.error());
  return receipt;
}

}  // namespace zelnor::database
