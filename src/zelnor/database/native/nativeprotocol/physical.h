// Which role an observed runtime session plays for the invocation's bound task: the runtime
// conversation of a task spans sessions (the paused one and its resumed children, the session a
// fork was bootstrapped from, the sessions of earlier tasks and runs). "boundary" is a session with
// a confirmed pause in the task's fact scope, "current" the invocation's own session, "historical"
// the conversation's past; host lookups decide what these rules do not. Classification reads
// only, inside the routing transaction (task, then run, locked); the acknowledgement then moves
// the bound run's stream cursor (cursor_ack.h).
//
//   Result<NativeProtocolPhysicalRole> role =
//       ClassifyNativeProtocolPhysical(db, ctx, route, inv, "ap-session-0", {lookup});
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/nativeprotocol/invocation.h"
#include "zelnor/nativeprotocol/binding.h"
#include "zelnor/nativeprotocol/route.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

using NativeProtocolPhysicalRole = std::string;
inline constexpr std::string_view kNativePhysicalCurrent = "current";
inline constexpr std::string_view kNativePhysicalBoundary = "boundary";
inline constexpr std::string_view kNativePhysicalHistorical = "historical";

// What the host knows of an observed session.
struct NativeProtocolSessionLookupResult {
  NativeProtocolPhysicalRole Role;
  bool Found = false;
};
// A host lookup of (transaction, binding, observed session id); an empty function is skipped.
using NativeProtocolSessionLookup = std::function<Result<NativeProtocolSessionLookupResult>(
    const orm::Session& tx, const nativeprotocol::NativeProtocolBinding& binding,
    std::string_view observedSessionID)>;

// Classifies observedSessionID for the invocation's bound task (the invocation's session is the
// current one). nativeprotocol::ErrInvalid for a blank, padded or over-long (512 bytes) id;
// nativeprotocol::ErrConflict when no rule and no lookup decides, or a lookup finds the session
// with a role other than "historical" or "boundary"; routing, store and lookup errors unchanged.
Result<NativeProtocolPhysicalRole> ClassifyNativeProtocolPhysical(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    const NativeProtocolInvocation& invocation, std::string_view observedSessionID,
    const std::vector<NativeProtocolSessionLookup>& lookups = {});

// Classifies the observed session (any role) and then acknowledges cursor on the bound run;
// returns the run's cursor. A malformed cursor is refused unsent.
Result<std::string> AcknowledgeNativeProtocolPhysical(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    const NativeProtocolInvocation& invocation, std::string_view observedSessionID,
    std::string_view cursor, const std::vector<NativeProtocolSessionLookup>& lookups = {});

// Whether observedSessionID is the session the conversation (of that project, thread and runtime
// conversation) was bootstrapped from by a fork: its metadata's "fork_bootstrap_session_id". No
// such conversation or a blank id: false; metadata that is not a JSON object: the parse error.
// Runs on db's session without a transaction.
Result<bool> IsAgentPlatformConversationForkBootstrapSession(const Database& db, const Context& ctx,
                                                             std::string_view conversationID,
                                                             std::string_view projectID,
                                                             std::string_view threadID,
                                                             std::string_view apConversationID,
                                                             std::string_view observedSessionID);

}  // namespace zelnor::database
