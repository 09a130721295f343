// The helpers that the files of polltracker and its tests share, kept out of its public header
// polltracker.h.
#pragma once

#include "zelnor/capabilitymcp/polltracker/polltracker.h"

namespace zelnor::capabilitymcp {

// "<kind>:<user id>:<workspace id>:<application id>:<target id>", the caller's fields taken from
// the principal's identity: two users, workspaces or applications reading one target are counted
// apart.
std::string pollTrackerKey(const capabilityauth::Principal& principal, std::string_view kind,
                           std::string_view targetID);

// The delay for the count-th unchanged read: base doubled count - 1 times, capped at the ceiling;
// a base at or above the ceiling is returned as it is, and a base of 0 or less gives 0.
int64_t progressivePollAfter(int64_t base, int64_t count, int64_t ceiling);

}  // namespace zelnor::capabilitymcp
