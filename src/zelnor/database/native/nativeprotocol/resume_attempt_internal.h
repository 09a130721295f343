// The helpers that the files of nativeprotocol and its tests share, kept out of its public header
// resume_attempt.h.
#pragma once

#include "zelnor/database/native/nativeprotocol/resume_attempt.h"

namespace zelnor::database {

// After a user steer of the paused session (an "unconsumed:" marker of a steered queued run):
// bound approvals without feedback are rejected with the steer reason and unanswered questions
// answered with the steer answer; the marker is cleared once every approval call is bound and one
// was superseded or answered. The marker count runs in a savepoint of tx: without the queued-runs
// table the step is skipped and tx stays usable.
Status autoSupersedeStaleNativePauseForSteer(const Context& ctx, const orm::Session& tx,
                                             const nativeprotocol::Store& store,
                                             const nativeprotocol::NativeProtocolBinding& binding,
                                             const nativeprotocol::Session& session,
                                             const std::vector<nativeprotocol::PendingCall>& calls);

// Saves the approval feedback of every approval call whose request has a decision for each
// member (approved true, whatever the decisions), and counts what is still pending into advance.
Status deriveNativeApprovalFeedback(const Context& ctx, const nativeprotocol::Store& store,
                                    const nativeprotocol::NativeProtocolBinding& binding,
                                    const nativeprotocol::Session& session,
                                    const std::vector<nativeprotocol::PendingCall>& calls,
                                    NativeProtocolAdvance* advance);

// The enqueue step: writes the resume command of the pause once (ON CONFLICT DO NOTHING, read
// back); a stored command of another task, type or key, or whose payload differs in value once its
// delivery state, environment and request metadata are removed, is nativeprotocol::ErrConflict.
Status enqueueNativeProtocolResume(const Context& ctx, const orm::Session& tx,
                                   const nativeprotocol::NativeProtocolBinding& binding,
                                   const nativeprotocol::APPause& pause, std::string_view resumeKey,
                                   const nativeprotocol::Resume& resume,
                                   NativeProtocolAdvance* advance);

}  // namespace zelnor::database
