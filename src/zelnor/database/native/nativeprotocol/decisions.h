// The user's decisions on a paused approval call and answers to question calls. A submission of
// decisions records one write-once decision fact per member (optionally with a session-wide grant
// that moves the thread's approval mode to "auto"); an answer records the question call's
// feedback. Both run in the routing transaction of their invocation (task, then run, locked) and
// end with the resume attempt, which derives the approval feedback and enqueues the resume once
// every paused call is answered; the receipt tells what is still pending.
//
//   NativeProtocolDecisionSubmission sub{"call-1", requestID, {{memberID, true}}};
//   Result<NativeProtocolDecisionReceipt> r = SubmitNativeProtocolDecisions(db, ctx, route, inv, sub);
//
// Lock order: task, run (the routing), the session's fact row (the fact store), then the thread's
// approval mode row (the session-wide grant).
//
// Session operations (decisions.h, execution.h, authorization.h, cursor_ack.h, physical.h). The
// user's decisions and question answers, execute calls (the host's callback runs inside the routed
// transaction, so a failing callback keeps no call binding), their rejection and the expiry of
// unbound ones all run in the routing transaction of their invocation (task, then run) and end with
// TryResumeNativeProtocolFacts; a session-wide grant then locks the thread's approval mode row and
// records its "native-auto-" command once. Authorisation calls only read and lock; a cursor
// acknowledgement locks, takes the conversation row last and moves both cursors (the run's and the
// conversation's) forward only; the classification of an observed runtime session reads only. Blank
// ids are refused before any statement. The host's functions are parameters
// (NativeProtocolExecutionCallback, NativeProtocolQuestionAnswer, NativeProtocolSessionLookup);
// their test doubles are in tests/support/nativedelivery/native_session_doubles.h, the fixture in
// session_testing.h, and session_interleaving_test.cpp forces both orders of a grant against an
// ingest and of two acknowledgements.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/nativeprotocol/approval_view.h"
#include "zelnor/database/native/nativeprotocol/invocation.h"
#include "zelnor/nativeprotocol/binding.h"
#include "zelnor/nativeprotocol/identity.h"
#include "zelnor/nativeprotocol/records.h"
#include "zelnor/nativeprotocol/route.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// The prefix of the client mode id of a session-wide grant.
inline constexpr std::string_view kNativeAutoModePrefix = "native-auto-";
// The allow scope of a session-wide grant.
inline constexpr std::string_view kNativeAllowScopeSession = "session";

struct NativeProtocolMemberDecision {
  std::string MemberID;
  std::optional<bool> Approved;  // required: absent or null is refused

  static const json::Record<NativeProtocolMemberDecision>& JsonRecord();
};

struct NativeProtocolDecisionSubmission {
  std::string ToolCallID;                               // the approval call of the paused session
  std::string RequestID;                                // the prepared request bound to that call
  std::vector<NativeProtocolMemberDecision> Decisions;  // 1 to 32
  std::string AllowScope;                               // "" or "session"
  std::string ContinuationScopeID;  // the continued scope the user confirms, if any

  static const json::Record<NativeProtocolDecisionSubmission>& JsonRecord();
};

struct NativeProtocolDecisionReceipt {
  int64_t DecisionsSaved = 0;
  int64_t PendingDecisions = 0;
  int64_t PendingBindings = 0;
  int64_t PendingResults = 0;
  std::string ResumeCommandID;  // the resume (or export stop) that now exists, if any
  std::optional<NativeProtocolApprovalView> View;  // not filled here

  static const json::Record<NativeProtocolDecisionReceipt>& JsonRecord();
};

// The host's answer to a question call: an approving Approval whose override arguments hold the
// answers. Called inside the transaction.
using NativeProtocolQuestionAnswer =
    std::function<Result<nativeprotocol::Approval>(const nativeprotocol::QuestionCall& question)>;

// Records the decisions on the approval call of the session the invocation names. Refused unsent
// with nativeprotocol::ErrInvalid: a blank tool call or request id, 0 or more than 32 decisions,
// an allow scope other than "" and "session", a call, request, member or continued scope id
// holding a NUL byte or invalid UTF-8. Then, routed: ErrNativeProtocolSessionNotPaused
// without a pause; nativeprotocol::ErrConflict for a call that is not an approval call of the
// pause, another request than the bound one, or a decision contrary to a stored one;
// nativeprotocol::ErrInvalid for an unknown or repeated member, a missing approved flag, or a
// rejection within a session-wide grant. Any error rolls everything back.
Result<NativeProtocolDecisionReceipt> SubmitNativeProtocolDecisions(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    const NativeProtocolInvocation& invocation, const NativeProtocolDecisionSubmission& submission);

// Records the answer to the question call toolCallID (question questionID) of the session the
// invocation names; answer is called inside the transaction. Refused unsent with
// nativeprotocol::ErrInvalid: a blank call or question id, no answer function, a call or question
// id holding a NUL byte or invalid UTF-8. Routed:
// ErrNativeProtocolSessionNotPaused without a pause; nativeprotocol::ErrConflict for a call that
// holds no question, another question or a request; nativeprotocol::ErrInvalid for an answer that
// does not approve or carries no answers (the answer function's own error unchanged).
Result<NativeProtocolDecisionReceipt> SubmitNativeProtocolQuestion(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    const NativeProtocolInvocation& invocation, std::string_view toolCallID,
    std::string_view questionID, const NativeProtocolQuestionAnswer& answer);

}  // namespace zelnor::database
