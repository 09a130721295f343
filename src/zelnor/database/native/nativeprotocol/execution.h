// Execute calls of a paused runtime session: the runtime asks to start the generation of a
// prepared request with "workflow_execute_generation_batch". The execution binds the call to the
// request and runs the host's callback in the same routed transaction (task, then run, locked), so
// a failing callback leaves no call binding and a replay of a bound call does not run it again;
// the rejection answers the call with the fixed
// "execution_rejected" result instead; the expiry answers every plain call that never got a
// binding or feedback with the fixed "execution_unavailable" result. All three end with the
// resume attempt.
//
//   Status st = WithNativeProtocolExecution(db, ctx, route, inv, "call-1", requestID,
//       [&](orm::Session& tx, const NativeProtocolBinding& b, const PreparedSnapshot& request,
//           const std::vector<MemberRef>& members) -> Status { ...start the generation in tx... });
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/nativeprotocol/invocation.h"
#include "zelnor/database/native/nativeprotocol/resume_attempt.h"
#include "zelnor/nativeprotocol/binding.h"
#include "zelnor/nativeprotocol/identity.h"
#include "zelnor/nativeprotocol/prepared.h"
#include "zelnor/nativeprotocol/route.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// The host starts the generation of the prepared request inside tx; an error rolls the whole
// execution back.
using NativeProtocolExecutionCallback =
    std::function<Status(orm::Session& tx, const nativeprotocol::NativeProtocolBinding& binding,
                         const nativeprotocol::PreparedSnapshot& request,
                         const std::vector<nativeprotocol::MemberRef>& members)>;

// Binds the execute call toolCallID of the invocation's session to the prepared request and runs
// the callback, then attempts the resume. A call already bound to the request is a replay: the
// callback does not run, the resume is attempted and the replay succeeds. Refused unsent with
// nativeprotocol::ErrInvalid: no callback, a blank, padded or over-long (512 bytes) tool call id, a
// call or request id holding a NUL byte or invalid UTF-8. Routed: nativeprotocol::ErrConflict when
// the binding does not allow the execute tool as a call; the fact store's errors (a call bound to
// another request, a call the pause does not list), the prepared read's and the callback's errors
// unchanged; any error keeps nothing.
Status WithNativeProtocolExecution(const Database& db, const Context& ctx,
                                   const nativeprotocol::NativeProtocolRoute& route,
                                   const NativeProtocolInvocation& invocation,
                                   std::string_view toolCallID, std::string_view requestID,
                                   const NativeProtocolExecutionCallback& callback);

// Answers the execute call toolCallID with the fixed rejected-execution result and attempts the
// resume. Recording the same rejection again succeeds; a call already bound to a request is the
// fact store's conflict.
Status RecordNativeProtocolExecutionRejection(const Database& db, const Context& ctx,
                                              const nativeprotocol::NativeProtocolRoute& route,
                                              const NativeProtocolInvocation& invocation,
                                              std::string_view toolCallID);

struct NativeProtocolExpiry {
  NativeProtocolAdvance Advance;
  int64_t Expired = 0;  // calls answered as unavailable
};

// Answers every plain call of the session's pause that has neither a binding nor feedback with the
// fixed execution-unavailable result, then attempts the resume; one transaction. Refused unsent
// with nativeprotocol::ErrInvalid: an invalid binding, a session of another conversation or
// without a parent session. nativeprotocol::ErrConflict when the run no longer runs that session
// or the stored binding differs. No pause: nothing written, an empty advance and 0.
Result<NativeProtocolExpiry> ExpireNativeProtocolUnboundExecutes(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolBinding& binding,
    const nativeprotocol::Session& session);

}  // namespace zelnor::database
