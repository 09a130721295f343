// The helpers that the files of nativeprotocol and its tests share, kept out of its public header
// resume_views.h.
#pragma once

#include "zelnor/database/native/nativeprotocol/resume_views.h"

namespace zelnor::database {

// The newest resume command of the binding's task that resumes pausedSessionID, read in the open
// transaction tx without a lock (created_at, then command id, descending). None without such a
// command (or for a blank session id, unsent); a command that does not belong to the binding or
// holds an impossible state is nativeprotocol::ErrConflict.
Result<std::optional<NativeProtocolResumeDeliveryView>> nativeProtocolResumeDeliveryView(
    const Context& ctx, const orm::Session& tx,
    const nativeprotocol::NativeProtocolBinding& binding, std::string_view pausedSessionID);

// The anchor of a delivered pause, read in the open transaction tx: none without a view, a
// command id or a creation time, and for a task whose activity schema is not 1. Errors of the task
// read (not found included) and of the previous-activity read are returned.
Result<std::optional<NativeProtocolTimelineAnchor>> nativeProtocolTimelineAnchor(
    const Context& ctx, const orm::Session& tx,
    const nativeprotocol::NativeProtocolBinding& binding,
    const std::optional<NativeProtocolResumeDeliveryView>& view);

// When the pause that resume commandID (created at resumeTime) answered began: the previous
// activity's end (or content seal) when not after resumeTime, moved to the creation of an earlier
// resume of the task in between (commandID itself left out). The earlier-resume read runs in a
// savepoint of tx, so its failure leaves the caller's transaction usable; it only keeps the
// candidate.
std::optional<Time> nativeProtocolPauseStartedAt(
    const Context& ctx, const orm::Session& tx,
    const nativeprotocol::NativeProtocolBinding& binding, const AgentPlatformActivityPO& previous,
    Time resumeTime, std::string_view commandID);

}  // namespace zelnor::database
