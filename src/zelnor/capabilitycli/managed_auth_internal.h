// The helpers that the files of capabilitycli and its tests share, kept out of its public header
// managed_auth.h.
#pragma once

#include "zelnor/capabilitycli/managed_auth.h"

namespace zelnor::capabilitycli {

// Runs one managed sign-in command ("auth.login", "auth.status", "auth.logout", "auth.refresh")
// with the words that follow the two command words; returns the exit code. The environment steps
// come from environments (getenv locates the user configuration directory); `auth login` verifies
// the new credential with one session opened by connect.
int managedAuthCommand(const Environments& environments, const Connector& connect,
                       const Context& ctx, std::string_view name, Args rest, const Writer& out,
                       const Writer& errOut, connection conn, const Getenv& getenv);

// Asks the system to open the address in the user's browser, bounded to 10 s.
Status openAuthBrowser(const Context& ctx, std::string_view url);

// AUTH_HOST_MANAGED (exit 4): sign-in commands cannot change a host-injected key.
int hostManagedAuthFailure(const Writer& errOut);

}  // namespace zelnor::capabilitycli
