// The helpers that the files of nativeprotocol and its tests share, kept out of its public header
// pause_activity.h.
#pragma once

#include "zelnor/database/native/nativeprotocol/pause_activity.h"

namespace zelnor::database {

// Brings the pause activity of the paused session up to date in the caller's transaction tx and
// returns the view it computed (also when nothing was written). No view and no error without a
// transaction, for a blank task or session, a missing task, a task whose activity schema is not
// 1, missing activity tables, or no confirmed pause. A running pause of another session of the
// task is superseded ("canceled", payload read-only); creating the activity first closes the
// task's running narration. An unchanged activity (same status, payload equal by value) with no
// stale pause writes nothing. Errors are returned unchanged (the caller rolls back).
Result<std::optional<NativeProtocolApprovalView>> syncNativeProtocolPauseActivity(
    const Context& ctx, const orm::Session& tx,
    const nativeprotocol::NativeProtocolBinding& binding, const nativeprotocol::Session& paused);

// The "ACTIVITY_SNAPSHOT" document an activity's snapshot event carries.
Result<std::string> marshalCanonicalActivitySnapshot(const AgentPlatformActivityPO& activity);

// The process-wide settings projector that sync and synthesis hand to the approval view (read under
// the read lock of its reader-writer lock); empty when none is installed.
NativeProtocolApprovalSpecProjector getDefaultNativeProtocolApprovalSpecProjector();

}  // namespace zelnor::database
