// The helpers that the files of nativeprotocol and its tests share, kept out of its public header
// observation.h.
#pragma once

#include "zelnor/database/native/nativeprotocol/observation.h"

namespace zelnor::database {

// The shared body: claimAt set for a claim, none for a read.
Result<std::optional<NativeProtocolObservation>> nativeProtocolObservation(
    const Database& db, const Context& ctx, std::string_view commandID,
    const nativeprotocol::NativeProtocolRoute& route, std::optional<Time> claimAt);

}  // namespace zelnor::database
