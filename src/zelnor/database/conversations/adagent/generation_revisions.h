// Generation revisions of the ad agent on the native protocol: once the host has confirmed a
// revision of a prepared request, the runtime's execute call for that request is bound to the
// revision's effective request and the caller's execution runs on it.
//
//   Result<bool> governed = WithAdAgentGenerationExecution(db, ctx, route, invocation, callID,
//       requestID, source, apply, {resolver});
//   if (!governed) return Fail(governed.error());
//   if (!*governed) ... the call is the caller's to run as it is
//
// Both entry points run inside the routing transaction of the invocation (task, then run, locked
// FOR UPDATE), so two calls of one task are serialised; the revisions are read without locks. The
// call's session is the binding's runtime conversation with the invocation's runtime session as
// parent. Refusals are the protocol's sentinels (nativeprotocol::ErrInvalid, ErrConflict,
// ErrDecisionsIncomplete, ErrNativeProtocolSessionNotPaused); store errors pass unchanged; any
// error rolls the whole transaction back, the callback's writes and the call binding included.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/conversations/adagent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/nativeprotocol/invocation.h"
#include "zelnor/nativeprotocol/binding.h"
#include "zelnor/nativeprotocol/identity.h"
#include "zelnor/nativeprotocol/prepared.h"
#include "zelnor/nativeprotocol/records.h"
#include "zelnor/nativeprotocol/route.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// The member of the root run's continuation context that holds the ad agent source.
inline constexpr std::string_view kAdAgentSourceKey = "ad_agent_source";
// The runtime's execute tool, which the binding must allow as a "call".
inline constexpr std::string_view kAdAgentExecuteTool = "workflow_execute_generation_batch";

// The caller's work on an approval call of a prepared request.
using AdAgentGenerationApprovalApply = std::function<Status(
    orm::Session& tx, const nativeprotocol::NativeProtocolBinding& binding,
    const nativeprotocol::PendingCall& call, const nativeprotocol::PreparedSnapshot& snapshot,
    const std::vector<nativeprotocol::MemberRef>& refs)>;
// The caller's execution of the effective request of a governed execute call.
using AdAgentGenerationExecutionApply = std::function<Status(
    orm::Session& tx, const nativeprotocol::NativeProtocolBinding& binding,
    std::string_view effectiveRequestID, const nativeprotocol::PreparedSnapshot& snapshot,
    const std::vector<nativeprotocol::MemberRef>& refs)>;
// The host's own search for a revision of a request that no confirmed revision names: a revision,
// none, or ErrAdAgentGenerationNotGoverned (also none).
using AdAgentGenerationRevisionResolver =
    std::function<Result<std::optional<AdAgentGenerationRevisionPO>>(
        orm::Session& tx, const nativeprotocol::NativeProtocolBinding& binding,
        std::string_view requestID, const nativeprotocol::PreparedSnapshot& snapshot,
        const std::vector<nativeprotocol::MemberRef>& refs)>;

// Whether the revision table exists: false without an open session; a finished context's error,
// or the probe's own when it fails (never read as a missing table).
Result<bool> AdAgentGenerationRevisionsEnabled(const Context& ctx, const orm::Session& tx);

// The task's confirmed revisions ("request_id ASC, version DESC"); empty without the table or for
// a blank task id (nothing sent then). A failed probe of the table is returned as the error.
Result<std::vector<AdAgentGenerationRevisionPO>> ConfirmedAdAgentGenerationRevisions(
    const Context& ctx, const orm::Session& tx, std::string_view taskID);

// Whether source is the ad agent source stored in the binding's root run: equal as canonical
// JSON. nativeprotocol::ErrConflict for an empty source, a task or root run of another user,
// project or thread, a context that does not decode, or a stored source that is absent, empty or
// null; read errors (not found included) unchanged.
Status CheckAdAgentGenerationSource(const Context& ctx, const orm::Session& tx,
                                    const nativeprotocol::NativeProtocolBinding& binding,
                                    std::string_view source);

// The approval call of the request: the first "approval" call of the paused session bound to
// requestID (calls whose bound request cannot be read are skipped), its prepared snapshot and
// members handed to apply. nativeprotocol::ErrInvalid for a blank request id or no apply (unsent);
// ErrNativeProtocolSessionNotPaused without a pause; nativeprotocol::ErrConflict when no call is
// bound to the request.
Status WithAdAgentGenerationApproval(const Database& db, const Context& ctx,
                                     const nativeprotocol::NativeProtocolRoute& route,
                                     const NativeProtocolInvocation& invocation,
                                     std::string_view requestID, std::string_view source,
                                     const AdAgentGenerationApprovalApply& apply);

// The execute call callID of requestID: true once a revision governed it, the call was bound to
// the revision's effective request, apply ran and the transaction committed; false (nothing
// written but what a resolver wrote) when no revision governs it. A task without confirmed
// revisions ends before the user-retry check; a resolver is asked only when exactly one is given.
// nativeprotocol::ErrInvalid for a blank call or request id or no apply (unsent);
// nativeprotocol::ErrDecisionsIncomplete for an unconfirmed revision; nativeprotocol::ErrConflict
// for a binding without the execute tool, a revision of another run or source, or a call already
// bound to another request.
Result<bool> WithAdAgentGenerationExecution(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    const NativeProtocolInvocation& invocation, std::string_view callID, std::string_view requestID,
    std::string_view source, const AdAgentGenerationExecutionApply& apply,
    const std::vector<AdAgentGenerationRevisionResolver>& resolvers = {});

}  // namespace zelnor::database
