// The managed sign-in commands: `auth login`, `auth status`, `auth logout` and `auth refresh` on
// the managed profile (and, with the connection's pluginProfile set, their plugin-profile forms).
// Each prints exactly one JSON document: the result on out, or one error object on errOut.
//
//   int code = managedAuthCommand(environments, connect, ctx, "auth.status", rest, out, errOut,
//   conn,
//                                 getenv);
//
// Exit codes: 0 success, 2 arguments or environment selection, 3 credential or sign-in, 4 the
// verification connection after sign-in, 6 unsafe or unwritable local files. No token, code or
// verifier is ever printed.
#pragma once

#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/capabilitycli/core/connection.h"
#include "zelnor/capabilitycli/core/envelope.h"
#include "zelnor/capabilitycli/core/environments.h"
#include "zelnor/capabilitycli/session.h"
#include "zelnor/capabilitymcp/login/signin.h"

namespace zelnor::capabilitycli {

inline constexpr std::string_view kManagedAuthArgumentsMessage =
    "Use managed auth with --environment, --client-config and --profile; choose workspace and "
    "permissions on the Zelnor page, not CLI scopes; use diagnostic flags for direct files";

// The options of `auth login`.
struct authLoginOptions {
  bool noBrowser = false;     // --no-browser
  bool restart = false;       // --restart: archive retired recovery files first
  bool printAuthURL = false;  // --print-auth-url: first step of a headless sign-in
  std::string callbackURL;    // --callback-url: second step of a headless sign-in
};

// What a logout that leaves recovery copies behind tells the user about them.
inline constexpr std::string_view kRetainedRecoveryNote =
    "These private copies of earlier sign-ins may still hold access and refresh tokens; zelnor "
    "never reads them again. Delete them once no sign-in needs to be recovered from them";

// Replaces the system's URL opener behind openAuthBrowser (tests stand in for the browser).
Context WithSystemURLOpener(const Context& ctx, capabilitymcp::login::BrowserOpener opener);

}  // namespace zelnor::capabilitycli
