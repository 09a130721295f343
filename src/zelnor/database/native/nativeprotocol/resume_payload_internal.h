// The helpers that the files of nativeprotocol and its tests share, kept out of its public header
// resume_payload.h.
#pragma once

#include "zelnor/database/native/nativeprotocol/resume_payload.h"

namespace zelnor::database {

// Reads a stored payload; decoding errors are returned as they are.
Status decodeNativeProtocolResumePayload(std::string_view text, NativeProtocolResumePayload* out);

// Two JSON documents that say the same thing: the same canonical bytes, or, for a document read
// back from a jsonb column (which renders numbers anew: 1e2 as 100, -0 as 0), the same values
// (json::JsonEqual). Else nativeprotocol::ErrConflict; a document that is not JSON gives the
// conversion's error (nativeprotocol::ErrInvalid).
Status sameNativeProtocolJSON(std::string_view stored, std::string_view candidate);

// Writes a protocol command once in the open transaction tx: inserted with ON CONFLICT DO NOTHING
// and read back by its id; a stored row of another task, type or key, or with another payload
// (sameNativeProtocolJSON), is nativeprotocol::ErrConflict. The same row again is a replay.
Status writeNativeProtocolCommandOnce(const Context& ctx, const orm::Session& tx,
                                      AgentPlatformTaskCommandPO& row);

}  // namespace zelnor::database
