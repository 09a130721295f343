// The helpers that the files of login and its tests share, kept out of its public header signin.h.
#pragma once

#include "zelnor/capabilitymcp/login/signin.h"

namespace zelnor::capabilitymcp::login {

// The requested scope list: the names parsed, non-empty and with their dependencies, in canonical
// order, followed by "offline_access". errUnsupportedScope otherwise.
Result<std::vector<std::string>> requestedScopes(std::span<const std::string> names);

Result<GrantedScopes> grantedScopes(std::string_view scope);

// The check of a token response against the configuration and the requested scope string, which
// builds the credential. errOAuthResponse on any failure.
Result<CredentialFile> validateToken(const TokenResponse* response, std::string_view issuer,
                                     std::string_view resource, std::string_view client_id,
                                     std::string_view requested_scope,
                                     const Clock& now = SystemClock());

// The authorization URL: endpoint, "?" (or "&" when it has a query), then the sorted form of
// client_id, code_challenge, code_challenge_method=S256, prompt=consent (when asked), redirect_uri,
// resource, response_type=code, scope, state. "cannot create authorization URL" when it does not
// parse.
Result<std::string> authorizationURL(std::string_view endpoint, std::string_view client_id,
                                     std::string_view redirect_uri, std::string_view resource,
                                     std::string_view scope, const PKCEParams& pkce,
                                     bool prompt_consent);

}  // namespace zelnor::capabilitymcp::login
