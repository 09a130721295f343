// The helpers that the files of nativeprotocol and its tests share, kept out of its public header
// active_retry.h.
#pragma once

#include "zelnor/database/native/nativeprotocol/active_retry.h"

namespace zelnor::database {

// The payload of a pending row if the row is consistent; nativeprotocol::ErrConflict otherwise.
Result<NativeProtocolActiveRetryPayload> decodeNativeProtocolActiveRetry(
    const AgentPlatformTaskCommandPO& row);

}  // namespace zelnor::database
