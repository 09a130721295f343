/*
 * Decides whether a session that continues a paused one may act on the user's approval, and hands
 * back the decisions when it may. Both entry points leave routing and locking to the invocation
 * functions and do their checks in a callback, whose error becomes the result. Admission accepts a
 * suitable resume of the task, whichever it is; the read is stricter and follows the one resume
 * that created the calling child. It compares the approval in that resume, the request bound to
 * the call and the stored feedback, and reads the members last.
 */
#include "zelnor/database/native/nativeprotocol/authorization.h"

#include <string>
#include <utility>

#include "zelnor/database/native/nativeprotocol/approval_view_internal.h"
#include "zelnor/database/native/nativeprotocol/invocation_internal.h"
#include "zelnor/database/native/nativeprotocol/resume_outbox.h"
#include "zelnor/database/native/nativeprotocol/resume_payload.h"
#include "zelnor/database/native/nativeprotocol/resume_payload_internal.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/resume_delivery.h"
#include "zelnor/nativeprotocol/runtime_json.h"
#include "zelnor/nativeprotocol/store.h"

namespace zelnor::database {

namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::ErrInvalid;

}  // namespace

const json::Record<NativeProtocolAuthorizeResult>& NativeProtocolAuthorizeResult::JsonRecord() {
  using R = NativeProtocolAuthorizeResult;
  // Created on first use and never destroyed, so the reference stays valid even while other static
  // objects are torn down at exit.
  static const auto& r = *new auto(json::Record<R>("NativeProtocolAuthorizeResult")
                                       .Field("protocol", &R::Protocol)
                                       .Field("request_id", &R::RequestID)
                                       .Field("members", &R::Members)
                                       .Field("approved_count", &R::ApprovedCount)
                                       .Field("rejected_count", &R::RejectedCount));
  return r;
}

Result<nativeprotocol::NativeProtocolBinding> ResolveNativeProtocolAuthorizeInvocation(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    const NativeProtocolInvocation& invocation) {
  // Routed as every other call: the run's current session, or a child proving its lineage and the
  // resume that created it; then a resume of the task must have been posted.
  return WithNativeProtocolInvocation(
      db, ctx, route, invocation,
      [&](orm::Session& tx, const nativeprotocol::NativeProtocolBinding& binding) -> Status {
        // No order is asked for, since one suitable command is enough.
        ZELNOR_ASSIGN_OR_RETURN(std::vector<AgentPlatformTaskCommandPO> commands,
                                tx.Model<AgentPlatformTaskCommandPO>()
                                    .Where("task_id = ? AND command_type = ?", binding.TaskID,
                                           nativeprotocol::kResumeCommandType)
                                    .All(ctx));
        for (const AgentPlatformTaskCommandPO& cmd : commands) {
          NativeProtocolResumePayload p;
          // A payload that cannot be decoded ends the call with its error; it is not passed over.
          if (Status d = decodeNativeProtocolResumePayload(cmd.PayloadJSON.text, &p); !d) {
            return Fail(d.error());
          }
          const NativeProtocolDeliveryCertainty certainty = p.Delivery.Certainty();
          // An unknown acceptance counts like a known one, because the runtime may have taken the
          // post and started the child. A quiesced command does not count: one that is "accepted"
          // but carries kChildQuiescedCode is skipped and the search goes on.
          if ((certainty == kDeliveryAcceptanceUnknown || certainty == kDeliveryAccepted) &&
              cmd.LastErrorCode != kChildQuiescedCode) {
            return Ok();
          }
        }
        // Also reached when the task has no resume command at all.
        return Errorf("%w: no resume of task %s was posted", ErrConflict, binding.TaskID);
      });
}

Result<NativeProtocolAuthorizeResult> ReadNativeProtocolAuthorization(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    const NativeProtocolInvocation& invocation, std::string_view toolCallID,
    std::string_view requestID, std::string_view childSnapshot) {
  // Checked before routing, so malformed ids cost no transaction.
  if (!nativeprotocol::ValidWireIDs({toolCallID, requestID})) {
    return Fail(Errorf("%w: authorisation call or request id", ErrInvalid));
  }
  Result<std::pair<std::string, std::string>> child = nativeProtocolChildParent(childSnapshot);
  if (!child) return Fail(child.error());
  const std::string parent = child->second;
  // The run may still stand at the paused parent or already at the calling session; both are let
  // through here, and the lineage is proved in the callback. The captured locals outlive the
  // routing call.
  NativeProtocolSessionMatcher matcher = [&](std::string_view current) {
    return current == parent || current == invocation.APSessionID;
  };
  NativeProtocolAuthorizeResult out;
  Result<nativeprotocol::NativeProtocolBinding> routed = WithNativeProtocolBoundSession(
      db, ctx, route, invocation, matcher, false,
      [&](orm::Session& tx, const nativeprotocol::NativeProtocolBinding& binding) -> Status {
        Result<std::pair<nativeprotocol::Session, NativeProtocolResumePayload>> verified =
            verifyNativeProtocolChildCommand(ctx, tx, binding, invocation, child->first, parent);
        if (!verified) return Fail(verified.error());
        const nativeprotocol::Session& session = verified->first;
        // Only an approval of this very call counts. If the resume approves call-1 and rejects
        // call-2, asking for call-2 leaves this false and ends in ErrConflict.
        bool approvedInResume = false;
        for (const nativeprotocol::UserInteraction& ui :
             verified->second.Request.Resume.UserInteractions) {
          approvedInResume =
              approvedInResume || (ui.ToolCallID == toolCallID && ui.Approval.Approved);
        }
        if (!approvedInResume) {
          return Errorf("%w: the resume does not approve call %s", ErrConflict,
                        std::string(toolCallID));
        }
        const nativeprotocol::Store store = nativeprotocol::NewStore(tx);
        const nativeprotocol::Scope scope = binding.Scope();
        const nativeprotocol::PendingCall call{std::string(toolCallID),
                                               std::string(nativeprotocol::kCallKindApproval)};
        // Read under the session that the verification returned, not under the calling child,
        // because the call was bound in the paused session.
        Result<nativeprotocol::Request> request = store.ReadBoundRequest(ctx, scope, session, call);
        if (!request) return Fail(request.error());
        // Keeps an approval given for one request from being used for another.
        if (request->ID != requestID) {
          return Errorf("%w: call %s is bound to another request", ErrConflict,
                        std::string(toolCallID));
        }
        Result<nativeprotocol::Feedback> feedback =
            store.ReadBoundFeedback(ctx, scope, session, call);
        if (!feedback) return Fail(feedback.error());
        // Stored feedback need not hold an approval at all, so its presence is tested before its
        // value.
        if (!feedback->Approval.has_value() || !feedback->Approval->Approved) {
          return Errorf("%w: call %s was not approved", ErrConflict, std::string(toolCallID));
        }
        // The empty projector list leaves the members without spec views.
        Result<std::vector<NativeProtocolApprovalMemberView>> members =
            nativeProtocolApprovalMembers(ctx, store, scope, requestID, {});
        if (!members) return Fail(members.error());
        for (const NativeProtocolApprovalMemberView& m : *members) {
          if (!m.Approved.has_value()) {
            return Errorf("%w: member %s has no decision", ErrConflict, m.Member.MemberID);
          }
          // An approved call may still hold rejected members: decisions of yes, no, yes give
          // counts of 2 and 1. As undecided members have already failed, the two counts add up to
          // the number of members.
          ++(*m.Approved ? out.ApprovedCount : out.RejectedCount);
        }
        out.Members = std::move(*members);
        out.Protocol = binding.Protocol;
        return Ok();
      });
  // On failure the partly filled result is dropped, counts included.
  if (!routed) return Fail(routed.error());
  out.RequestID = std::string(requestID);
  return out;
}

}  // namespace zelnor::database
