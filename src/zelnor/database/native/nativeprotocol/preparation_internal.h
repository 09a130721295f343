// The helpers that the files of nativeprotocol and its tests share, kept out of its public header
// preparation.h.
#pragma once

#include "zelnor/database/native/nativeprotocol/preparation.h"

namespace zelnor::database {

// The explicit operation id of the invocation's prepare call id; empty without one.
// nativeprotocol::ErrInvalid for a padded call id, one over 512 bytes, or no runtime session id.
Result<std::string> nativeExplicitPrepareOperation(const NativeProtocolInvocation& invocation);

// The prepared request of the binding's scope whose snapshot has operationID and no retry attempt,
// with its decisions; none when there is none. Two such requests are nativeprotocol::ErrConflict.
Result<std::optional<NativeProtocolPreparedRequest>> readNativePreparedOperation(
    const Context& ctx, const orm::Session& tx,
    const nativeprotocol::NativeProtocolBinding& binding, std::string_view operationID);

// The approval mode a member of the binding's task is approved under, shared by the prepares, the
// active retries and the retry registration: "auto" for a task of experience version 2 whose policy
// is "auto" (the mode row is not read); else the thread's session-mode row, locked: its mode, or
// "ask" when the project's owner has no row. nativeprotocol::ErrInvalid for a stored mode other
// than "ask" or "auto". Runs on db as given (bind it to the caller's transaction).
Result<std::string> nativePrepareApprovalMode(const Database& db, const Context& ctx,
                                              const AgentPlatformTaskPO& task,
                                              const nativeprotocol::NativeProtocolBinding& binding);

// Registers the request in tx (db is the caller's handle; it is bound to tx where a store of its
// own is called): the retry run's request when there is one, else the members under the explicit
// operation id (or the one the scope continuation derives from the task's root message), checked
// against the scope's target scopes, with the approvals of the thread's approval mode and of the
// one policy (for a chat retry), and the scope confirmation of a continuation.
Result<NativeProtocolPreparedRequest> registerNativePreparedExecution(
    const Database& db, const Context& ctx, orm::Session& tx,
    const nativeprotocol::NativeProtocolBinding& binding,
    const std::vector<nativeprotocol::PreparedMember>& members, std::string_view options,
    std::string_view explicitOperationID,
    const std::vector<NativeChatRetryApprovalPolicy>& policies);

// The common body of both prepares (see PrepareNativeProtocolInvocation); policy may be empty.
Result<NativeProtocolPreparedRequest> prepareNativeProtocolInvocation(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    const NativeProtocolInvocation& invocation,
    const std::vector<nativeprotocol::PreparedMember>& members, std::string_view options,
    const NativeChatRetryApprovalPolicy& policy,
    const std::vector<NativeProtocolPrepareGuard>& guards);

}  // namespace zelnor::database
