// Observation of delivered resumes: a resume whose child session still runs the task is watched
// by a host observer until the child pauses or is rejected. An observer lists the observable
// resumes of its route, claims one for 60 seconds (the command's next_attempt_at is the lease) or
// reads one without claiming. Claims and reads lock like every delivery step: task, run, command.
//
// sweep plan: exempt ClaimNativeProtocolObservation, claims the one command its id names (a key
// read and update); the listing is the poll
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/nativeprotocol/resume_payload.h"
#include "zelnor/nativeprotocol/route.h"

namespace zelnor::database {

inline constexpr Duration kObservationLease = std::chrono::seconds(60);

struct NativeProtocolObservation {
  AgentPlatformRunPO Run;               // locked when read: its session is the child to observe
  NativeProtocolResumePayload Payload;  // the delivered resume with its receipt
};

// sweep paging: exempt ListNativeProtocolObservationCommands, a poll of at most 32 due ids without
// an offset or cursor: the next poll reads what is still due
// Observable resumes of the route (oldest due first, limit 1 to 32, else 32), read without a
// transaction. An empty route string or the zero time is nativeprotocol::ErrConflict, unsent.
Result<std::vector<std::string>> ListNativeProtocolObservationCommands(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    Time now, int64_t limit, const std::vector<std::string>& taskIDs);

// Claims the observation until now + 60 seconds: none while another observer's lease runs or when
// the resume is no longer observable. The zero time is nativeprotocol::ErrInvalid, unsent.
Result<std::optional<NativeProtocolObservation>> ClaimNativeProtocolObservation(
    const Database& db, const Context& ctx, std::string_view commandID,
    const nativeprotocol::NativeProtocolRoute& route, Time now);

// The same without a lease; writes nothing.
Result<std::optional<NativeProtocolObservation>> ReadNativeProtocolObservation(
    const Database& db, const Context& ctx, std::string_view commandID,
    const nativeprotocol::NativeProtocolRoute& route);

}  // namespace zelnor::database
