// The helpers that the files of login and its tests share, kept out of its public header
// profile_locks.h.
#pragma once

#include "zelnor/capabilitymcp/login/profile_locks.h"

namespace zelnor::capabilitymcp::login {

// One try at the refresh lock (P + ".refresh.flock" with the legacy P + ".refresh-lock"); the
// errors of acquireScopedLock. The refresh maps every failure to its own "busy" message.
Result<ReleaseFunc> acquireRefreshLock(const Context& ctx, std::string_view profile);

}  // namespace zelnor::capabilitymcp::login
