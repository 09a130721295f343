// The paused-session snapshot of the external agent runtime: ReadAPPause checks it against the
// identity the task expects and the tools bound to the task, and turns it into an APPause
// (records.h): the pending calls, and what the snapshot says of some of them. Pure: reads and
// writes nothing.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/nativeprotocol/records.h"
#include "zelnor/nativeprotocol/runtime_session.h"

namespace zelnor::nativeprotocol {

// Reads a runtime session snapshot. A session that is not awaiting tool results gives no pause and
// no error. Refusals: ErrInvalid (incomplete identity or no allowed tools, input above 32 MiB or
// nested too deep, undecodable snapshot, unknown status, no deferred calls, blank, padded or
// repeated tool call ids, unsupported types, malformed metadata), ErrConflict (another session's
// snapshot, a tool not bound with the call's kind), and the errors of canonical JSON and of the
// question rules unchanged.
Result<std::optional<APPause>> ReadAPPause(std::string_view raw, const APIdentity& expected,
                                           const AllowedTools& allowed);

}  // namespace zelnor::nativeprotocol
