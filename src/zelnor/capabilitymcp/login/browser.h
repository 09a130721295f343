// The browser opener of sign-in: asks the system's URL opener to show the authorisation page.
//
//   Context c = WithBrowser(ctx, SystemBrowserOpener());
//
// The opener runs without a shell (the URL is one argument), with standard input and output on
// /dev/null so that nothing reaches the command's own output, with an empty signal mask and default
// signal actions whatever the command blocks or ignores, and is bounded in time.
#pragma once

#include <chrono>
#include <string>

#include "zelnor/capabilitymcp/login/signin.h"

namespace zelnor::capabilitymcp::login {

// How long the system's URL opener may run.
inline constexpr std::chrono::seconds kBrowserOpenLimit{10};

// "xdg-open URL", at most 10 s.
BrowserOpener SystemBrowserOpener();

// "program URL" found on PATH. Fails ("cannot open browser") when it cannot be started, ends with
// a status other than 0, or runs longer than limit or the context (it is then killed). The error
// never holds the URL.
BrowserOpener CommandBrowserOpener(std::string program, std::chrono::milliseconds limit);

}  // namespace zelnor::capabilitymcp::login
