// The helpers that the files of login and its tests share, kept out of its public header
// endpoints.h.
#pragma once

#include "zelnor/capabilitymcp/login/endpoints.h"

namespace zelnor::capabilitymcp::login {

// 1 to limit characters, each printable ASCII from 0x21 to 0x7E.
bool validOpaque(std::string_view value, size_t limit);

// 1 to 16,384 characters, each an ASCII letter or digit or one of "-._~+/=".
bool validToken(std::string_view value);

// "invalid_client", "invalid_target", "invalid_scope", "unsupported_grant_type".
bool configurationOAuthCode(std::string_view code);

// The sign-in configuration check: the issuer is a canonical origin whose path is "/", the client
// ID is opaque (at most 255 characters), and the resource is a canonical URL whose clean path ends
// in
// "/mcp". Errors: errIssuerOrClient, errCanonicalResource.
Status validateConfiguration(std::string_view issuer, std::string_view resource,
                             std::string_view client_id);

// The send function of one OAuth request: a new HTTP client (its own connection pool, closed when
// the function is destroyed), 20 s per request, redirects handed back as final answers, the
// context's CA file. `fresh_connection` opens a connection for the request alone (keep-alive off).
client::SendFunc oauthHTTPClient(const Context& ctx, bool fresh_connection = false);

// The top-level JSON object of a strict OAuth answer: media type "application/json" (parameters
// allowed), declared and actual length at most 64 KiB, an object whose top-level member names are
// not repeated, nothing but white space after it. errOAuthResponse on any failure.
Result<json::Value> readOAuthJSONValue(const oauthAnswer& answer);

// readOAuthJSONValue decoded into *target (unknown members ignored; a member of the wrong JSON type
// fails). errOAuthResponse on any failure.
template <class T>
Status readOAuthJSON(const oauthAnswer& answer, T* target) {
  Result<json::Value> v = readOAuthJSONValue(answer);
  if (!v) return Fail(v.error());
  T decoded{};
  if (!json::FromValue(*v, &decoded, json::kLenient)) return errOAuthResponse;
  *target = std::move(decoded);
  return Ok();
}

// Fetches and checks the issuer's metadata document. A transport failure or a status other than
// 200 is "Zelnor authorization-server discovery failed: " + ErrRefreshNotSent's text, wrapping
// ErrRefreshNotSent and carrying safe diagnostics; a bad document errOAuthResponse; a document that
// breaks the pinned contract (issuer, authorize and token endpoints, S256, auth method exactly
// "none", both grant types) errMetadataContract; an issuer that is not a canonical origin
// errInvalidIssuer. The revocation endpoint is not checked here (Revoke does).
Result<authorizationMetadata> discover(const Context& ctx, std::string_view issuer);

// The document part of discover: the metadata of a 200 answer for `issuer` (as given to discover),
// errOAuthResponse for a bad document, errMetadataContract for one that breaks the contract.
Result<authorizationMetadata> readDiscoveryDocument(const oauthAnswer& answer,
                                                    std::string_view issuer);

}  // namespace zelnor::capabilitymcp::login
