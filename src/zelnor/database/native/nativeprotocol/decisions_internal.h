// The helpers that the files of nativeprotocol and its tests share, kept out of its public header
// decisions.h.
#pragma once

#include "zelnor/database/native/nativeprotocol/decisions.h"

namespace zelnor::database {

// "native-auto-" + digest of [task id, run id, runtime conversation id, paused session id].
std::string nativeProtocolSessionAutoModeID(const nativeprotocol::NativeProtocolBinding& binding,
                                            const nativeprotocol::Session& session);

// Grants "auto" to the binding's thread once for the paused session, in tx: a recorded grant of
// the same project, thread, user and mode "auto" is a replay (nothing written), another is
// nativeprotocol::ErrConflict; else the mode row is upserted and the grant's command row inserted.
Status enableNativeProtocolSessionAuto(const Context& ctx, const orm::Session& tx,
                                       const nativeprotocol::NativeProtocolBinding& binding,
                                       const nativeprotocol::Session& session);

}  // namespace zelnor::database
