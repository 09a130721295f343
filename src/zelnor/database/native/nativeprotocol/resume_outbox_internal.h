// The helpers that the files of nativeprotocol and its tests share, kept out of its public header
// resume_outbox.h.
#pragma once

#include "zelnor/database/native/nativeprotocol/resume_outbox.h"

namespace zelnor::database {

// Listing limits: 1 to 32, anything else means 32.
int64_t nativeProtocolListLimit(int64_t limit);

// Reads the command without a lock, then locks the task, the run and the command (FOR UPDATE, in
// that order) and checks them against the payload's binding, the stored binding row and the route
// (see the file comment). Database errors, the ORM's record-not-found included, come back
// unchanged; every failed comparison is nativeprotocol::ErrConflict. Neither the task's nor the
// run's status is checked.
Result<LockedNativeProtocolDelivery> lockNativeProtocolDelivery(
    const Context& ctx, const orm::Session& tx, std::string_view commandID,
    const nativeprotocol::NativeProtocolRoute& route);

// Whether the pause the delivery answers is still the task's state: the run is the task's current
// run, the task live without a cancel request, the run running and still on the resumed session.
bool nativeProtocolPauseCurrent(const LockedNativeProtocolDelivery& locked);

// Stores the payload into the command and writes payload, status, attempts, next_attempt_at,
// last_error_code and updated_at = now to its row (by command id), in the open transaction tx.
// Once the payload is accepted or the command "succeeded" or "failed", the values of the resume
// environment's shell variables (which may carry credentials) are written empty, their names
// kept: the request is not posted again. The caller's payload is left as it was.
Status saveNativeProtocolDelivery(const Context& ctx, const orm::Session& tx,
                                  AgentPlatformTaskCommandPO& command,
                                  const NativeProtocolResumePayload& payload, Time now);

// The back-off before the next claim: 2^min(attempts, 6) seconds; once accepted 2^min(attempts,
// 9) seconds held between 60 and 300 seconds.
Duration nativeProtocolResumeRetryDelay(int64_t attempts, bool accepted);

}  // namespace zelnor::database
