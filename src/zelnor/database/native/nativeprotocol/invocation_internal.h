// The helpers that the files of nativeprotocol and its tests share, kept out of its public header
// invocation.h.
#pragma once

#include "zelnor/database/native/nativeprotocol/invocation.h"

namespace zelnor::database {

// The child snapshot in canonical JSON and its parent session id; nativeprotocol::ErrInvalid for a
// missing, padded or over-long parent (conversion errors as they are).
Result<std::pair<std::string, std::string>> nativeProtocolChildParent(std::string_view snapshot);

// Verifies a calling child's lineage and the one resume command of the task that created it, in
// the routing transaction tx (task and run locked). Returns the parent session and the payload.
Result<std::pair<nativeprotocol::Session, NativeProtocolResumePayload>>
verifyNativeProtocolChildCommand(const Context& ctx, const orm::Session& tx,
                                 const nativeprotocol::NativeProtocolBinding& binding,
                                 const NativeProtocolInvocation& invocation,
                                 std::string_view canonicalSnapshot,
                                 std::string_view parentSessionID);

}  // namespace zelnor::database
