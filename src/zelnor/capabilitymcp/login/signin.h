// Sign-in to the service with the OAuth 2.0 authorization-code grant and PKCE (S256), and the
// private credential profile it produces.
//
//   Context c = WithBrowser(ctx, SystemBrowserOpener());
//   c = WithCallbackInput(c, FileDescriptorReader(0));
//   Status st = Run(c, {"--client-id", id, "--resource", mcp_url, "--out", path}, std::cout);
//
//   Result<HeadlessStart> start = StartHeadless(ctx, issuer, resource, client_id,
//   {"project:read"});
//   ... the user opens start->authorization_url, copies the callback URL from the address bar ...
//   Result<CredentialFile> cred = CompleteHeadless(ctx, start->pending, pasted_url);
//
// Codes, verifiers, states and tokens never appear in an error, in output or in a log.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/time.h"
#include "zelnor/capabilitymcp/client/oauth_file.h"
#include "zelnor/capabilitymcp/login/callback.h"
#include "zelnor/capabilitymcp/login/token_exchange.h"

namespace zelnor::capabilitymcp::login {

// ---- records ------------------------------------------------------------------------------------

// The private credential profile: the OAuthFile keys, then "grant_id" (omitted when empty) and
// "scope" (the granted scope string as the token response gave it).
struct CredentialFile {
  client::OAuthFile OAuthFile;  // embedded
  std::string GrantID;
  std::string Scope;

  static const json::Record<CredentialFile>& JsonRecord();
};

// The state of a headless sign-in between its two steps. As sensitive as a credential (it holds the
// code verifier); the caller stores it owner-only and hands it back unchanged.
struct PendingPKCE {
  std::string Issuer;        // "issuer"
  std::string Resource;      // "resource"
  std::string ClientID;      // "client_id"
  std::string RedirectURI;   // "redirect_uri"
  std::string State;         // "state"
  std::string CodeVerifier;  // "code_verifier"
  std::string Scope;         // "scope": requested names, space-separated, ending "offline_access"
  Time ExpiresAt;            // "expires_at": creation time (UTC) plus 10 minutes

  static const json::Record<PendingPKCE>& JsonRecord();
};

// The compact JSON encoding of a credential followed by one newline: the bytes of a saved profile
// (and the bytes whose hash is a refresh journal's applied hash).
Result<std::string> EncodeCredentialFile(const CredentialFile& credential);

// ---- errors -------------------------------------------------------------------------------------

// ErrAuthorizationDenied (callback.h) tells a refused consent from other failures.
// "Zelnor login timed out"
extern const Error errLoginTimedOut;
// "Zelnor code exchange failed; no token response logged"
extern const Error errCodeExchangeFailed;
// "unsupported capability scope"
extern const Error errUnsupportedScope;
// "invalid issuer or MCP resource"
extern const Error errInvalidIssuerOrResource;
// "pending login expired; run auth login --print-auth-url again"
extern const Error errPendingExpired;
// "invalid pending PKCE state"
extern const Error errInvalidPendingState;
// "invalid pending redirect URI"
extern const Error errInvalidPendingRedirect;

// ---- context options ----------------------------------------------------------------------------

// Asks the system to open the URL in a browser.
using BrowserOpener = std::function<Status(const Context& ctx, std::string_view url)>;

Context WithBrowser(const Context& ctx, BrowserOpener opener);
// The stream pasted callback URLs are read from.
Context WithCallbackInput(const Context& ctx, ByteReader input);
std::optional<ByteReader> HasCallbackInput(const Context& ctx);
// Marks a sign-in that runs inside a managed command (no "Saved ..." line is printed).
Context WithManagedFlow(const Context& ctx);
bool IsManagedFlow(const Context& ctx);

// ---- commands -----------------------------------------------------------------------------------

// The sign-in command: flags --issuer, --resource, --client-id, --out, --refresh-from, --port,
// --scopes, --reauthorize, in the flag syntax of base/flags.h (the issuer has no default from the
// environment: the command line passes ZELNOR_OAUTH_ISSUER as a leading --issuer). Interactive: a
// loopback callback races a pasted callback URL; the checked credential is written to the new
// owner-only file --out. With --refresh-from the stored credential is refreshed (through its
// refresh journal) into --out instead. Everything runs within 300 s.
Status Run(const Context& ctx, std::span<const std::string> args, std::ostream& out);
// Run that requires --refresh-from.
Status Refresh(const Context& ctx, std::span<const std::string> args, std::ostream& out);

// The first step of a headless sign-in: the pending state and the authorization URL (which always
// asks for a new consent). Nothing is printed. Bounded by 30 s.
struct HeadlessStart {
  PendingPKCE pending;
  std::string authorization_url;
};
Result<HeadlessStart> StartHeadless(const Context& ctx, std::string_view issuer,
                                    std::string_view resource, std::string_view client_id,
                                    std::span<const std::string> scope_names);

// The second step: the callback URL the user copied from the browser, exchanged for the checked
// credential, which the caller saves. The network part is bounded by 30 s.
Result<CredentialFile> CompleteHeadless(const Context& ctx, const PendingPKCE& pending,
                                        std::string_view callback_url);

// ---- inside the package -------------------------------------------------------------------------

// A scope string split at single spaces: the capability scopes (canonical) and whether
// "offline_access" (at most once) was among them. errOAuthResponse when a piece is not a scope,
// the set is empty or lacks a dependency.
struct GrantedScopes {
  std::vector<std::string> scopes;
  bool offline = false;
};

// The PKCE parameters of one sign-in.
struct PKCEParams {
  std::string state;           // 43 base64url characters
  std::string code_verifier;   // 43 base64url characters
  std::string code_challenge;  // base64url(SHA-256(verifier))
};
Result<PKCEParams> NewPKCE();

}  // namespace zelnor::capabilitymcp::login
