// The helpers that the files of nativeprotocol and its tests share, kept out of its public header
// approval_view.h.
#pragma once

#include "zelnor/database/native/nativeprotocol/approval_view.h"

namespace zelnor::database {

// The call's feedback read from the store, or none when the call has no answer yet (other read
// errors are returned).
Result<std::optional<nativeprotocol::Feedback>> nativeProtocolFeedbackIfAny(
    const Context& ctx, const nativeprotocol::Store& store, const nativeprotocol::Scope& scope,
    const nativeprotocol::Session& session, const nativeprotocol::PendingCall& call);

// True when the feedback rejects an approval with the steer reason (trimmed).
bool isSteerSupersededApprovalFeedback(const std::optional<nativeprotocol::Feedback>& feedback);

// True when the feedback approves with override arguments whose "answers" object is non-empty
// and holds "__steered__". Undecodable arguments: false.
bool isSteerSupersededQuestionFeedback(const nativeprotocol::Feedback* feedback);

// The member views of a prepared request: each member's ref, node id and label, the decision
// (null while undecided) and the first projector's settings (only the first projector counts).
Result<std::vector<NativeProtocolApprovalMemberView>> nativeProtocolApprovalMembers(
    const Context& ctx, const nativeprotocol::Store& store, const nativeprotocol::Scope& scope,
    std::string_view requestID, const std::vector<NativeProtocolApprovalSpecProjector>& projectors);

// Fills paused, protocol, calls, questions and counters of the view for the session
// {binding's runtime conversation, view.APSessionID}, reading the facts in tx. Without a pause:
// ErrNativeProtocolSessionNotPaused unless allowUnpaused. Store errors are returned.
Status populateNativeProtocolPauseView(
    const Context& ctx, const orm::Session& tx,
    const nativeprotocol::NativeProtocolBinding& binding, NativeProtocolApprovalView& view,
    bool allowUnpaused, const std::vector<NativeProtocolApprovalSpecProjector>& projectors);

}  // namespace zelnor::database
