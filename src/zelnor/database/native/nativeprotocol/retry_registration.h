// Registration of user retries: a retry is filed exactly once per user operation. The caller's
// registration callback runs inside the transaction that holds the source task and its root run;
// its receipt is kept as the receipt command named by the retry's credential, and a repeated
// request returns that stored receipt (Idempotent set) without running the callback again.
//
//   Result<NativeProtocolRetryReceipt> r = WithNativeProtocolRetry(db, ctx, route, actor, request,
//       [&](orm::Session& tx, const NativeProtocolRetrySource& source, std::string_view credential)
//           -> Result<NativeProtocolRetryReceipt> {
//         Result<nativeprotocol::Request> req = RegisterNativeProtocolRetryRequest(
//             Database(tx, false), ctx, binding, source.Snapshot.OperationID, member, options);
//         ...
//       });
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/nativeprotocol/retry_request.h"
#include "zelnor/nativeprotocol/binding.h"
#include "zelnor/nativeprotocol/prepared.h"
#include "zelnor/nativeprotocol/records.h"
#include "zelnor/nativeprotocol/route.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// The host's registration of a new retry: decides the route, registers the retry's request,
// files the pending row of an active retry and fills the receipt.
using NativeProtocolRetryRegistration = std::function<Result<NativeProtocolRetryReceipt>(
    orm::Session& tx, const NativeProtocolRetrySource& source, std::string_view credential)>;

// Registers the one-member request of a retry in the scope of binding (the task that runs it),
// with the approvals of the thread's approval mode. The task must be live (running or waiting for
// the user, no cancellation, not finished, no export stop requested) and match the binding; unless
// operationID is the task's root message id, the options' "retry_of" must name the member's
// source in a request of the same operation, node and interface. nativeprotocol::ErrConflict
// otherwise; read and fact-store errors unchanged. Runs on db as given (bind it to the caller's
// transaction).
Result<nativeprotocol::Request> RegisterNativeProtocolRetryRequest(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolBinding& binding,
    std::string_view operationID, const nativeprotocol::PreparedMember& member,
    std::string_view options);

// Files the retry once (see the file comment). nativeprotocol::ErrInvalid for no callback, an
// actor below 1 or an invalid request, before any statement; nativeprotocol::ErrConflict for a
// stored command of another registration or a callback receipt that does not fit the request and
// its source; every error rolls back what the callback wrote.
Result<NativeProtocolRetryReceipt> WithNativeProtocolRetry(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    int64_t actor, const NativeProtocolRetryRequest& request,
    const NativeProtocolRetryRegistration& registration);

}  // namespace zelnor::database
