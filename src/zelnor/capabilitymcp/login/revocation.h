// Revocation of a signed-in credential at the issuer's pinned revocation endpoint (logout).
//
//   if (Status st = Revoke(ctx, credential); !st) ...   // nothing is written here
//
// Errors never contain the token or the response body.
#pragma once

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/capabilitymcp/client/oauth_file.h"
#include "zelnor/capabilitymcp/login/signin.h"

namespace zelnor::capabilitymcp::login {

// "invalid revocation credential"
extern const Error errInvalidRevocationCredential;
// "issuer has no matching pinned revocation endpoint"
extern const Error errNoPinnedRevocationEndpoint;
// "cannot create revocation request"
extern const Error errCannotCreateRevocationRequest;
// "revocation outcome unknown"
extern const Error errRevocationOutcomeUnknown;
// "revocation not confirmed"
extern const Error errRevocationNotConfirmed;

// Revokes the credential's refresh token (hint "refresh_token"), or its access token (hint
// "access_token") when it has no refresh token. The credential is the OAuthFile part of a signed-in
// profile (issuer, resource, client ID and token are all that is read). Discovery errors are
// returned as they are; a metadata "revocation_endpoint" other than the issuer + the pinned
// revocation path is errNoPinnedRevocationEndpoint; a transport failure
// errRevocationOutcomeUnknown; a status other than 200 (redirects included) or an unreadable body
// errRevocationNotConfirmed.
Status Revoke(const Context& ctx, const client::OAuthFile& credential);
// The same for a signed-in profile.
inline Status Revoke(const Context& ctx, const CredentialFile& credential) {
  return Revoke(ctx, credential.OAuthFile);
}

}  // namespace zelnor::capabilitymcp::login
