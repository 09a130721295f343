// The protocol layer of sign-in: what makes an issuer and an MCP resource URL canonical, the check
// of a sign-in configuration, the fixed endpoint paths under the issuer, the HTTP client of every
// OAuth request, the strict reader of OAuth JSON answers and the discovery of the authorisation
// server.
//
//   if (Status st = ValidateConfiguration(issuer, resource, client_id); !st) ...
//   Result<authorizationMetadata> md = discover(ctx, issuer);   // contract checked
//   std::string token_url = issuer + std::string(kTokenPath);
//
// Nothing here prints or logs; errors carry only safe diagnostics (client/diagnostics.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/http/client.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/time.h"
#include "zelnor/capabilitymcp/client/diagnostics.h"

namespace zelnor::capabilitymcp::login {

// ---- fixed paths and limits ---------------------------------------------------------------------

// Appended to the issuer (which ends with "/").
inline constexpr std::string_view kMetadataPath = ".well-known/oauth-authorization-server";
inline constexpr std::string_view kAuthorizePath =
    "video/api/v2/capability-consent/oauth/authorize";
inline constexpr std::string_view kTokenPath = "video/api/v2/capability-consent/oauth/token";
inline constexpr std::string_view kRevokePath = "video/api/v2/capability-consent/oauth/revoke";

// Every OAuth request is bounded by this.
inline constexpr std::chrono::seconds kOAuthRequestTimeout{20};
// The largest OAuth JSON answer accepted (one byte more is read to detect excess).
inline constexpr int64_t kMaxOAuthResponseBytes = 65536;
// Longest access or refresh token accepted.
inline constexpr size_t kMaxTokenLength = 16384;

// ---- errors -------------------------------------------------------------------------------------

// "Zelnor returned an invalid OAuth response; no response details logged"
extern const Error errOAuthResponse;
// "invalid canonical HTTPS URL", "invalid canonical HTTPS port", "invalid canonical HTTPS host"
extern const Error errCanonicalURL;
extern const Error errCanonicalPort;
extern const Error errCanonicalHost;
// "invalid Zelnor issuer or public client"
extern const Error errIssuerOrClient;
// "invalid canonical MCP resource"
extern const Error errCanonicalResource;
// "invalid Zelnor issuer" (discovery at an issuer that is not a canonical origin with path "/")
extern const Error errInvalidIssuer;
// "Zelnor authorization-server metadata does not match the configured issuer and public PKCE
// contract"
extern const Error errMetadataContract;

// ---- character classes --------------------------------------------------------------------------

// ---- canonical URLs and the configuration check -------------------------------------------------

// An accepted canonical HTTPS URL, split into its parts.
struct CanonicalURL {
  std::string Text;      // the URL as given (it is its own canonical form)
  std::string Host;      // host and ":port" when a port is written
  std::string Hostname;  // host without port (IPv6 literals keep their brackets)
  std::string Port;      // decimal port, empty when none is written
  std::string Path;      // "" or a path starting with "/"
};

// The URL when raw is an absolute "https" URL that is already in its canonical written form: lower
// case, no user information, query, fragment or escaped path, a host not ending in ".", a port
// other than 443 without leading zeros. Errors: errCanonicalURL, errCanonicalPort,
// errCanonicalHost.
Result<CanonicalURL> CanonicalHTTPS(std::string_view raw);

// The same check, for the command line's environment checks.
Status ValidateConfiguration(std::string_view issuer, std::string_view resource,
                             std::string_view client_id);

// ---- the OAuth HTTP client ----------------------------------------------------------------------

// What OAuth requests run on; tests put their own into the context (WithOAuthEnvironment). Empty
// members mean the defaults.
struct OAuthEnvironment {
  std::string ca_file;    // PEM bundle trusted in place of the system's authorities
  client::SendFunc send;  // performs one exchange; default: a new http::Client per request
  Clock now;              // the "received_at" clock of token answers; default SystemClock()
};

Context WithOAuthEnvironment(const Context& ctx, OAuthEnvironment env);
// The environment a context carries (defaults filled in).
OAuthEnvironment OAuthEnvironmentFrom(const Context& ctx);

// A request to an OAuth endpoint with the limits every OAuth request carries (20 s; body cap one
// byte above 64 KiB so that excess is detected, not truncated).
http::Request NewOAuthRequest(std::string method, std::string url);

// Go's url.Values.Encode: keys in sorted order, keys and values query-escaped ("+" for space).
std::string EncodeForm(const std::map<std::string, std::string>& form);
// Go's url.QueryEscape.
std::string QueryEscape(std::string_view s);

// ---- strict OAuth JSON --------------------------------------------------------------------------

// An answer as far as the OAuth layer reads it. `body_error` is set when the body could not be read
// whole (a transport failure after the status line, or more than the cap).
struct oauthAnswer {
  int status = 0;
  http::Headers headers;
  std::string body;
  int64_t content_length = -1;
  Error body_error;
};

// The answer of a send result: a response, or a transport failure that came after the status line
// (its status and headers, with body_error set). nullopt for a failure before any answer.
std::optional<oauthAnswer> AnswerOf(const Result<http::Response>& sent);

// ---- discovery ----------------------------------------------------------------------------------

// The authorisation-server metadata as far as it is read (other members ignored).
struct authorizationMetadata {
  std::string Issuer;                                      // "issuer"
  std::string AuthorizationEndpoint;                       // "authorization_endpoint"
  std::string TokenEndpoint;                               // "token_endpoint"
  std::string RevocationEndpoint;                          // "revocation_endpoint"
  std::vector<std::string> CodeChallengeMethodsSupported;  // "code_challenge_methods_supported"
  std::vector<std::string>
      TokenEndpointAuthMethodsSupported;         // "token_endpoint_auth_methods_supported"
  std::vector<std::string> GrantTypesSupported;  // "grant_types_supported"

  static const json::Record<authorizationMetadata>& JsonRecord();
};

}  // namespace zelnor::capabilitymcp::login
