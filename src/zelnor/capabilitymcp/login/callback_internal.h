// The helpers that the files of login and its tests share, kept out of its public header
// callback.h.
#pragma once

#include "zelnor/capabilitymcp/login/callback.h"

namespace zelnor::capabilitymcp::login {

// Go's url.ParseQuery: pairs in order; a semicolon or a malformed percent escape fails.
Result<std::vector<std::pair<std::string, std::string>>> parseQuery(std::string_view raw);

// The code of a callback request: the query parses; GET of exactly "/callback"; a single Host equal
// to host; "state" once and equal to expected_state; "iss" once and equal to issuer; then either a
// denial ("error" once, non-empty, no "code": errAuthorizationDenied) or "code" once and opaque (at
// most 4096 characters). Every other failure is errInvalidCallback.
Result<std::string> callbackCode(const callbackRequest& request, std::string_view expected_state,
                                 std::string_view issuer, std::string_view host);

// The code of a pasted callback URL: trimmed, an "http" URL whose host is exactly host, path
// "/callback", no user information and no fragment, then judged as a GET by callbackCode.
Result<std::string> parseCallbackURL(std::string_view raw, std::string_view expected_state,
                                     std::string_view issuer, std::string_view host);

}  // namespace zelnor::capabilitymcp::login
