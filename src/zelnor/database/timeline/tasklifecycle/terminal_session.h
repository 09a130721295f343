// Whether a terminal observation of an agent run may be trusted as coming from the run's current
// runtime session.
#pragma once

#include <optional>
#include <string>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

// With an observed session id, it must be the run's platform_session_id exactly. Without one, the
// run may not have taken part in the native protocol: neither a "native_protocol_start" member in
// its continuation context nor any "resume_native_protocol_pause" command of its task (any
// status). Refusals wrap ErrAgentPlatformFinalizeConflict ("...: terminal observation belongs to a
// superseded AP session", "...: native terminal observation requires AP session identity"); a
// continuation context that cannot be read gives the native protocol's invalid-fact error, a failed
// count its error. Reads only, on db (bound to the caller's transaction).
Status CheckAgentPlatformTerminalSession(const Database& db, const Context& ctx,
                                         const AgentPlatformRunPO& run,
                                         const std::optional<std::string>& observedSessionID);

}  // namespace zelnor::database
