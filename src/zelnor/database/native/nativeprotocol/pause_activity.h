// The pause activity: one "native_pause" activity of a task per paused runtime session, whose
// display payload is the session's approval view. The writers that change a pause's facts bring it
// up to date inside their own transaction (syncNativeProtocolPauseActivity), with one
// "activity.snapshot" event for every change; the task snapshot reader shows earlier pauses that
// have no stored activity through synthesised, unsaved ones.
//
// Lock order of a sync: the task row (FOR UPDATE; the caller already holds it), then the pause
// activity, then the stale pauses of other sessions in activity_seq order, then (creating) the
// running narration activities and their messages
// (CloseAgentPlatformNarrationForGenerationApproval).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/native/nativeprotocol/approval_view.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/nativeprotocol/binding.h"
#include "zelnor/nativeprotocol/identity.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

inline constexpr std::string_view kNativePauseActivityKind = "native_pause";
inline constexpr std::string_view kNativePauseSourceType = "native_protocol_pause";
inline constexpr std::string_view kNativePauseEventEngine = "gateway";

// "activity_" + UUID v5 (OID name space) of "native_protocol_pause:" + task + ":" + session, both
// trimmed.
std::string NativeProtocolPauseActivityID(std::string_view taskID,
                                          std::string_view parentSessionID);

// The payload with "read_only" true (keys sorted); the input unchanged when it is empty or not a
// JSON object.
std::string SealNativePauseDisplayPayloadReadOnly(std::string_view payload);

// The task's activities extended by unsaved pause activities of earlier pauses (at most 20 resume
// commands, then the current run's session) that have no activity of their own; numbered after
// the highest known activity_seq. Reads run in savepoints of tx (a read-only transaction will do)
// and every failure only leaves a candidate out; nothing is written.
std::vector<AgentPlatformActivityPO> SynthesizeHistoricalNativePauseActivities(
    const Context& ctx, const orm::Session& tx, const AgentPlatformTaskPO* task,
    const std::vector<AgentPlatformRunPO>& runs, std::vector<AgentPlatformActivityPO> activities);

// Installs (or, empty, removes) the default projector under the write lock. For the host.
void SetDefaultNativeProtocolApprovalSpecProjector(NativeProtocolApprovalSpecProjector projector);

}  // namespace zelnor::database
