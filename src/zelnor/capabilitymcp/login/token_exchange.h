// The token-endpoint exchange (authorization code and refresh grants) and the classification of its
// outcome into the refresh sentinels.
//
//   Result<TokenResponse> r = exchangeToken(ctx, issuer + std::string(kTokenPath),
//       {{"grant_type", "refresh_token"}, {"client_id", id}, {"refresh_token", rt},
//        {"resource", resource}},
//       {old_access_token, rt});
//   if (!r && r.error().Is(ErrRefreshNotSent)) ...   // safe to try again later
//   if (!r && MayReplayRefresh(r.error())) ...       // the server did not process it, as far as
//                                                    // can be told: one replay at most
//
// A refresh token rotates on every successful refresh: once the server has answered 200 the old one
// is spent, even when the answer cannot be read. Errors never contain a form value, a token or a
// response body; they carry the safe diagnostics of the exchange (client::ErrorDiagnostics).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/time.h"
#include "zelnor/capabilitymcp/login/endpoints.h"

namespace zelnor::capabilitymcp::login {

// "refresh request was not sent; token endpoint connection failed"
extern const Error ErrRefreshNotSent;
// "refresh outcome unknown; do not replay old refresh token"
extern const Error ErrRefreshUncertain;
// "refresh credential rejected; new login required"
extern const Error ErrRefreshRejected;
// "refresh OAuth configuration rejected; maintainer review required"
extern const Error ErrRefreshConfigurationRejected;
// "refresh token endpoint blocked access; retain profile without replay"
extern const Error ErrRefreshBlocked;

// A token-endpoint rejection that names its OAuth error code. The error's text is its cause's text
// and it unwraps to its cause, so it matches the sentinel it carries.
struct refreshOAuthError {
  Error cause;
  std::string code;
};
// cause wrapped in a refreshOAuthError with that code.
Error NewRefreshOAuthError(const Error& cause, std::string code);

// The token endpoint's answer. "legacy_workspace_id" is written only when non-empty; every other
// key always.
struct TokenResponse {
  std::string AccessToken;        // "access_token"
  std::string RefreshToken;       // "refresh_token"
  std::string TokenType;          // "token_type"
  int64_t ExpiresIn = 0;          // "expires_in", seconds
  std::string Scope;              // "scope"
  std::string Issuer;             // "issuer"
  std::string Resource;           // "resource"
  std::string ClientID;           // "client_id"
  std::string Subject;            // "subject"
  std::string WorkspaceID;        // "workspace_id"
  std::string LegacyWorkspaceID;  // "legacy_workspace_id", omitted when empty
  std::string GrantID;            // "grant_id"
  Time ReceivedAt;                // "received_at": set locally when the answer was decoded

  static const json::Record<TokenResponse>& JsonRecord();
  friend bool operator==(const TokenResponse&, const TokenResponse&) = default;
};

// A form: keys are encoded in sorted order.
using Form = std::map<std::string, std::string>;

// Whether an exchange that failed with ErrRefreshUncertain may be made once more: only when the
// server gave no status line at all (the connection broke after the request went out) or answered
// with a 5xx status, so that it most likely did not process the request. Never after a 200 answer
// (the token has rotated, even if the body was unreadable), never after a 4xx, and never for an
// error that did not come straight from exchangeToken.
bool MayReplayRefresh(const Error& err);

// Waits d or until the context ends; returns the context's error when it ended first, else nil.
using ReplayWait = std::function<Error(const Context&, Duration)>;

}  // namespace zelnor::capabilitymcp::login
