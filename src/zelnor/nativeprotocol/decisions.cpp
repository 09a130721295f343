/*
 * Stores the decisions on a request's members and reads decisions, admissions, requests and
 * feedback back with cross-checks. SaveDecisions writes in one transaction, after the caller's
 * guard and against the members of the stored request. The readers do not rely on a fact's key
 * alone: they compare the identities inside the fact with those asked for and answer ErrConflict
 * when they differ. ReadBoundRequest and ReadBoundFeedback start from the call's binding, whose
 * marks decide which further facts must exist.
 */
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "zelnor/nativeprotocol/canonical.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/store.h"
#include "zelnor/nativeprotocol/store_internal.h"

namespace zelnor::nativeprotocol {

namespace {
Error decisionInvalid(std::string_view what) { return Errorf("%w: %s", ErrInvalid, what); }
}  // namespace

Status Store::SaveDecisions(const Context& ctx, const Scope& scope, std::string_view requestID,
                            const std::vector<Decision>& decisions, const TaskGuard& guard) const {
  Result<std::string> scopeKey = scope.key();
  if (!scopeKey) return Fail(scopeKey.error());
  if (!ValidProtocolID(requestID)) return decisionInvalid("request id");
  if (decisions.empty()) return decisionInvalid("no decisions");
  if (!guard) return decisionInvalid("a task guard is required");
  std::vector<Decision> sorted = decisions;
  // Sorting puts decisions on the same member next to each other, which the duplicate test in the
  // loop depends on. It also makes the order of writes independent of the order the caller passed.
  std::sort(sorted.begin(), sorted.end(), [](const Decision& a, const Decision& b) {
    return a.Member.MemberID < b.Member.MemberID;
  });
  return db_.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // The guard runs inside the transaction and before any read or write here, so its refusal ends
    // the save with nothing put.
    if (Status st = guard(tx); !st) return Fail(st.error());
    Request request;
    if (Status st = readFact<NativeCoreRequestPO>(ctx, tx, *scopeKey, requestID, &request); !st) {
      return Fail(st.error());
    }
    std::map<std::string, MemberRef> requestMembers;
    for (const MemberRef& m : request.Members) requestMembers.emplace(m.MemberID, m);
    for (size_t i = 0; i < sorted.size(); ++i) {
      const Decision& d = sorted[i];
      auto it = requestMembers.find(d.Member.MemberID);
      // The whole reference is compared, so a decision that names a known member id with another
      // attempt or config hash is refused too.
      if (it == requestMembers.end() || it->second != d.Member) {
        return decisionInvalid("decision on a member the request does not hold");
      }
      // Member ids b, a, b are sorted to a, b, b, and the third is refused against the second.
      // Earlier decisions have been put by then, so the error has to leave through the
      // transaction.
      if (i > 0 && d.Member.MemberID == sorted[i - 1].Member.MemberID) {
        return decisionInvalid("two decisions on one member");
      }
      Status st =
          putFact<NativeCoreDecisionPO>(ctx, tx, *scopeKey, decisionKey(*scopeKey, d.Member), d);
      if (!st) return Fail(st.error());
    }
    return Ok();
  });
}

Result<Admission> Store::ReadAdmission(const Context& ctx, const Scope& scope,
                                       const MemberRef& member) const {
  Result<std::string> scopeKey = scope.key();
  if (!scopeKey) return Fail(scopeKey.error());
  if (!member.valid()) return Fail(decisionInvalid("member"));
  Admission admission;
  if (Status st = readFact<NativeCoreAdmissionPO>(ctx, db_, *scopeKey,
                                                  AdmissionFactKey(*scopeKey, member), &admission);
      !st) {
    return Fail(st.error());
  }
  // The key was derived from the member, yet the stored content must name it as well.
  if (admission.Member != member) {
    return Fail(Errorf("%w: admission names another member", ErrConflict));
  }
  // Only an admitted outcome promises an execution and an approval; the others are returned
  // without the checks below.
  if (admission.Outcome != kAdmissionAdmitted) return admission;
  // The execution id is a function of scope and member, so it can be recomputed and compared
  // instead of believed.
  if (admission.ExecutionID != MemberExecutionID(*scopeKey, member)) {
    return Fail(Errorf("%w: admitted member carries another execution id", ErrConflict));
  }
  Decision decision;
  if (Status st = readFact<NativeCoreDecisionPO>(ctx, db_, *scopeKey,
                                                 decisionKey(*scopeKey, member), &decision);
      !st) {
    return Fail(st.error());
  }
  // An admission counts only together with an approval of the very same member reference. A
  // missing decision has already returned the read error above.
  if (decision.Member != member || !decision.Approved) {
    return Fail(Errorf("%w: admitted member has no approved decision", ErrConflict));
  }
  return admission;
}

Result<Request> Store::ReadBoundRequest(const Context& ctx, const Scope& scope,
                                        const Session& session, const PendingCall& call) const {
  Result<std::string> scopeKey = scope.key();
  if (!scopeKey) return Fail(scopeKey.error());
  if (!session.valid() || !call.valid()) return Fail(decisionInvalid("session or call"));
  Result<CallBinding> binding = ReadCallBinding(ctx, scope, session, call);
  if (!binding) return Fail(binding.error());
  // A call with one of these marks has no request to return, and each mark has its own error so
  // that callers can tell them apart. When several are set, the first in this order wins.
  if (binding->InvalidRequest) return Fail(ErrInvalidApprovalRequest);
  if (binding->ExecutionRejected) return Fail(ErrExecutionRejected);
  if (binding->Question) return Fail(ErrQuestionCall);
  Request stored;
  if (Status st = readFact<NativeCoreRequestPO>(ctx, db_, *scopeKey, binding->RequestID, &stored);
      !st) {
    return Fail(st.error());
  }
  // The id is derived again from the stored members and options and must equal both the id in the
  // binding and the one in the stored request. The rebuilt request is returned, not the stored
  // copy.
  Result<Request> again = NewRequest(scope, stored.Members, stored.Options.bytes);
  if (!again || again->ID != binding->RequestID || again->ID != stored.ID) {
    return Fail(Errorf("%w: stored request no longer gives its id", ErrConflict));
  }
  return std::move(*again);
}

Result<std::vector<Decision>> Store::ReadRequestDecisions(const Context& ctx, const Scope& scope,
                                                          std::string_view requestID) const {
  Result<std::string> scopeKey = scope.key();
  if (!scopeKey) return Fail(scopeKey.error());
  if (!ValidProtocolID(requestID)) return Fail(decisionInvalid("request id"));
  Request request;
  if (Status st = readFact<NativeCoreRequestPO>(ctx, db_, *scopeKey, requestID, &request); !st) {
    return Fail(st.error());
  }
  std::vector<Decision> out;
  for (const MemberRef& member : request.Members) {
    Decision d;
    Result<bool> found = readFactIfAny<NativeCoreDecisionPO>(ctx, db_, *scopeKey,
                                                             decisionKey(*scopeKey, member), &d);
    if (!found) return Fail(found.error());
    // A member without a decision is left out. With three members of which the first and third are
    // decided, the result has two entries in the request's member order, so its indexes do not
    // line up with the members.
    if (!*found) continue;
    if (d.Member != member) {
      return Fail(Errorf("%w: decision names another member", ErrConflict));
    }
    out.push_back(std::move(d));
  }
  return out;
}

Result<Feedback> Store::ReadBoundFeedback(const Context& ctx, const Scope& scope,
                                          const Session& session, const PendingCall& call) const {
  Result<CallBinding> binding = ReadCallBinding(ctx, scope, session, call);
  if (!binding) return Fail(binding.error());
  const std::string scopeKey = *scope.key();  // ReadCallBinding tested the scope
  // An unmarked call must also lead to an intact request. The marked kinds skip this, since
  // ReadBoundRequest answers them with an error.
  if (!binding->Question && !binding->InvalidRequest && !binding->ExecutionRejected) {
    Result<Request> request = ReadBoundRequest(ctx, scope, session, call);
    if (!request) return Fail(request.error());
  }
  Feedback fb;
  Result<bool> found =
      readFeedbackIfAny(ctx, db_, scopeKey, callKey(scopeKey, session, call.ToolCallID), &fb);
  if (!found) return Fail(found.error());
  // Feedback that is not there yet is reported as a missing record, distinct from the conflicts
  // below.
  if (!*found) return Fail(orm::ErrRecordNotFound);
  // For a call that is no question this is empty, so feedback that carries a question id is then
  // refused.
  const std::string wantQuestion = binding->Question ? binding->Question->ID : std::string();
  if (fb.Call != call || fb.RequestID != binding->RequestID || fb.QuestionID != wantQuestion) {
    return Fail(Errorf("%w: feedback does not belong to its call", ErrConflict));
  }
  // For calls the service answered itself, the content of the feedback is checked against the
  // binding, not just its ids.
  if (binding->InvalidRequest) {
    if (Status st = validateInvalidApprovalFeedback(*binding, fb); !st) return Fail(st.error());
  }
  if (binding->ExecutionRejected) {
    if (Status st = validateExecutionRejectionFeedback(*binding, fb); !st) {
      return Fail(st.error());
    }
  }
  return normalizeFeedback(fb);
}

}  // namespace zelnor::nativeprotocol
