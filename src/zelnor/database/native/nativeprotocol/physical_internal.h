// The helpers that the files of nativeprotocol and its tests share, kept out of its public header
// physical.h.
#pragma once

#include "zelnor/database/native/nativeprotocol/physical.h"

namespace zelnor::database {

// The same check in tx.
Result<bool> isAgentPlatformConversationForkBootstrapSession(
    const Context& ctx, const orm::Session& tx, std::string_view conversationID,
    std::string_view projectID, std::string_view threadID, std::string_view apConversationID,
    std::string_view observedSessionID);

// The classification rules in tx for the binding and the invocation's session currentSessionID.
Result<NativeProtocolPhysicalRole> classifyNativeProtocolPhysical(
    const Context& ctx, const orm::Session& tx,
    const nativeprotocol::NativeProtocolBinding& binding, std::string_view currentSessionID,
    std::string_view observedSessionID, const std::vector<NativeProtocolSessionLookup>& lookups);

// Whether observedSessionID holds a confirmed pause of an earlier, finished native task of the
// same thread, user and runtime conversation whose binding agrees with its run's accepted start
// and with the current binding, on a backend lane that shares pause history. Reads only, in tx.
Result<bool> hasHistoricalNativeProtocolPause(const Context& ctx, const orm::Session& tx,
                                              const nativeprotocol::NativeProtocolBinding& binding,
                                              std::string_view observedSessionID);

}  // namespace zelnor::database
