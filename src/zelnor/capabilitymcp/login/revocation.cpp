/*
 * Asks the issuer to revoke one token of a signed-in credential and turns the answer into a
 * Status. The credential is checked first, then the issuer's metadata is fetched, and its
 * revocation endpoint must equal the address built here before the token is sent. Just an answer
 * with status 200 counts as success; the errors separate a request that could not be made, an
 * answer that never came and an answer that does not confirm.
 */
#include "zelnor/capabilitymcp/login/revocation.h"

#include <optional>
#include <string>

#include "zelnor/base/http/client.h"
#include "zelnor/capabilitymcp/login/endpoints.h"
#include "zelnor/capabilitymcp/login/endpoints_internal.h"

namespace zelnor::capabilitymcp::login {

const Error errInvalidRevocationCredential = Error::New("invalid revocation credential");
const Error errNoPinnedRevocationEndpoint =
    Error::New("issuer has no matching pinned revocation endpoint");
const Error errCannotCreateRevocationRequest = Error::New("cannot create revocation request");
const Error errRevocationOutcomeUnknown = Error::New("revocation outcome unknown");
const Error errRevocationNotConfirmed = Error::New("revocation not confirmed");

Status Revoke(const Context& ctx, const client::OAuthFile& credential) {
  if (!validateConfiguration(credential.Issuer, credential.Resource, credential.ClientID) ||
      !credential.Token.has_value()) {
    return errInvalidRevocationCredential;
  }
  std::string token = credential.Token->RefreshToken;
  std::string hint = "refresh_token";
  if (token.empty()) {
    token = credential.Token->AccessToken;
    hint = "access_token";
  }
  // Checks just the token that will be sent: a malformed access token does not matter while a
  // refresh token is present.
  if (!validOpaque(token, kMaxTokenLength)) return errInvalidRevocationCredential;

  Result<authorizationMetadata> md = discover(ctx, credential.Issuer);
  if (!md) return Fail(md.error());
  const std::string endpoint = credential.Issuer + std::string(kRevokePath);
  if (md->RevocationEndpoint != endpoint) return errNoPinnedRevocationEndpoint;

  if (!http::Origin(endpoint)) return errCannotCreateRevocationRequest;
  http::Request req = NewOAuthRequest("POST", endpoint);
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body =
      EncodeForm({{"client_id", credential.ClientID}, {"token", token}, {"token_type_hint", hint}});
  // At most one byte past 64 KiB of the answer is read, and then dropped.
  req.max_response_bytes = kMaxOAuthResponseBytes + 1;
  req.on_response_data = [](std::string_view) { return Ok(); };

  Result<http::Response> sent = oauthHTTPClient(ctx)(ctx, req, nullptr);
  std::optional<oauthAnswer> answer = AnswerOf(sent);
  if (!answer) {
    const http::TransportError* te = sent.error().As<http::TransportError>();
    // An invalid request is told apart from other transport failures, because with those the
    // issuer may already have acted on the token.
    if (te != nullptr && te->kind == http::ErrorKind::kInvalidRequest) {
      return errCannotCreateRevocationRequest;
    }
    return errRevocationOutcomeUnknown;
  }
  // An oversized body is no failure, since the status alone decides: a 200 with 200000 bytes still
  // confirms the revocation.
  if (!answer->body_error.IsNil() && !answer->body_error.Is(http::ErrBodyTooLarge)) {
    return errRevocationNotConfirmed;
  }
  if (answer->status != 200) return errRevocationNotConfirmed;
  return Ok();
}

}  // namespace zelnor::capabilitymcp::login
