// The helpers that the files of nativeprotocol and its tests share, kept out of its public header
// retry_request.h.
#pragma once

#include "zelnor/database/native/nativeprotocol/retry_request.h"

namespace zelnor::database {

// Reads and checks the source of a retry in tx: the task and its root run (locked, in that order),
// the task's binding, the run's start contract, the prepared request and the admitted member.
// nativeprotocol::ErrInvalid for an actor below 1 or an invalid request (nothing sent);
// nativeprotocol::ErrConflict for every failed comparison; read errors (the ORM's not-found
// included: no task, run, binding, request or admission) unchanged.
Result<NativeProtocolRetrySource> readNativeRetrySource(
    const Context& ctx, const orm::Session& tx, const nativeprotocol::NativeProtocolRoute& route,
    int64_t actor, const NativeProtocolRetryRequest& request);

// The receipt command stored under credential, read in tx without a lock; none when there is none.
Result<std::optional<AgentPlatformTaskCommandPO>> readNativeRetryCommand(
    const Context& ctx, const orm::Session& tx, std::string_view credential);

// The stored receipt of a command that must be this very registration: type, status, task,
// idempotency key, actor, all seven request fields and the receipt's credential; Idempotent set.
// nativeprotocol::ErrConflict otherwise.
Result<NativeProtocolRetryReceipt> nativeStoredRetryReceipt(
    const AgentPlatformTaskCommandPO& row, int64_t actor, const NativeProtocolRetryRequest& request,
    std::string_view credential);

Result<NativeStoredRetry> readNativeStoredRetry(const Context& ctx, const orm::Session& tx,
                                                const nativeprotocol::NativeProtocolRoute& route,
                                                int64_t actor,
                                                const NativeProtocolRetryRequest& request);

}  // namespace zelnor::database
