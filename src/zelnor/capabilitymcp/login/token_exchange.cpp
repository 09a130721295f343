/*
 * Sends an OAuth token request as one form POST and turns the outcome into either a TokenResponse
 * or an error that says how far the old refresh token can still be relied on. exchangeToken makes
 * a single attempt and classifies the transport failure, status and body; its failures past the
 * endpoint and request checks carry an exchangeAttempt inside the error chain. MayReplayRefresh
 * reads that record back, and exchangeTokenReplayingOnce uses it to decide on one further attempt
 * with the same form. No state outlives a call apart from the constant errors and JSON records.
 */
#include "zelnor/capabilitymcp/login/token_exchange.h"

#include <chrono>
#include <optional>
#include <utility>

#include "zelnor/base/http/client.h"
#include "zelnor/capabilitymcp/client/diagnostics.h"
#include "zelnor/capabilitymcp/login/endpoints_internal.h"
#include "zelnor/capabilitymcp/login/token_exchange_internal.h"

namespace zelnor::capabilitymcp::login {

// These errors are the outcomes callers tell apart with Is, so exchangeToken keeps them as causes
// beneath the wrappers it adds.
const Error ErrRefreshNotSent =
    Error::New("refresh request was not sent; token endpoint connection failed");
const Error ErrRefreshUncertain =
    Error::New("refresh outcome unknown; do not replay old refresh token");
const Error ErrRefreshRejected = Error::New("refresh credential rejected; new login required");
const Error ErrRefreshConfigurationRejected =
    Error::New("refresh OAuth configuration rejected; maintainer review required");
const Error ErrRefreshBlocked =
    Error::New("refresh token endpoint blocked access; retain profile without replay");

// Keeps the cause's text and lists the cause for unwrapping, so a test such as
// Is(ErrRefreshRejected) still holds while the OAuth code travels along as typed data.
Error NewRefreshOAuthError(const Error& cause, std::string code) {
  return Error::Typed<refreshOAuthError>(cause.Text(), refreshOAuthError{cause, std::move(code)},
                                         {cause});
}

const json::Record<TokenResponse>& TokenResponse::JsonRecord() {
  // The record is heap-allocated once and deliberately never freed, so the returned reference
  // stays valid even during static destruction.
  static const auto& r = *new auto(
      json::Record<TokenResponse>("TokenResponse")
          .Field("access_token", &TokenResponse::AccessToken)
          .Field("refresh_token", &TokenResponse::RefreshToken)
          .Field("token_type", &TokenResponse::TokenType)
          .Field("expires_in", &TokenResponse::ExpiresIn)
          .Field("scope", &TokenResponse::Scope)
          .Field("issuer", &TokenResponse::Issuer)
          .Field("resource", &TokenResponse::Resource)
          .Field("client_id", &TokenResponse::ClientID)
          .Field("subject", &TokenResponse::Subject)
          .Field("workspace_id", &TokenResponse::WorkspaceID)
          .Field("legacy_workspace_id", &TokenResponse::LegacyWorkspaceID, json::kOmitEmpty)
          .Field("grant_id", &TokenResponse::GrantID)
          .Field("received_at", &TokenResponse::ReceivedAt));
  return r;
}

namespace {

// How far one exchange got, kept inside its error so that a caller can tell whether the server can
// have processed it. The error's text is its cause's text; it unwraps to its cause.
struct exchangeAttempt {
  Error cause;
  int status = 0;           // the answer's status; 0 when no status line arrived
  bool replayable = false;  // no status line after the request went out, or a 5xx answer
};

// The error body of a token-endpoint rejection.
struct oauthErrorBody {
  std::string Code;
  static const json::Record<oauthErrorBody>& JsonRecord() {
    static const auto& r = *new auto(
        json::Record<oauthErrorBody>("oauthErrorBody").Field("error", &oauthErrorBody::Code));
    return r;
  }
};

// The OAuth error code of an answer, or nullopt when its body is not a strict OAuth answer.
std::optional<std::string> ErrorCodeOf(const oauthAnswer& answer) {
  oauthErrorBody body;
  if (Status st = readOAuthJSON(answer, &body); !st) return std::nullopt;
  return body.Code;
}

}  // namespace

Result<TokenResponse> exchangeToken(const Context& ctx, std::string_view endpoint, const Form& form,
                                    std::vector<std::string> secrets) {
  // Form values include the credentials being exchanged, so each one joins the secrets handed to
  // ObserveHTTP and Diagnostics::Safe. The vector is a by-value copy, so the caller's list does
  // not grow.
  for (const auto& [key, value] : form) secrets.push_back(value);
  // This error carries no exchangeAttempt, so MayReplayRefresh answers false and a malformed
  // endpoint is never retried.
  if (!http::Origin(endpoint)) return Fail(ErrRefreshUncertain);

  http::Request req = NewOAuthRequest("POST", std::string(endpoint));
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.Set("Accept", "application/json");
  req.body = EncodeForm(form);

  const OAuthEnvironment env = OAuthEnvironmentFrom(ctx);
  const auto start = std::chrono::steady_clock::now();
  client::ObservedHTTP observed;
  {
    // A client of its own with keep-alive off; it and its connections end with this block.
    client::SendFunc send = oauthHTTPClient(ctx, /*fresh_connection=*/true);
    observed = client::ObserveHTTP(ctx, req, send, secrets);
  }

  // Builds the failure in layers: inner error, then exchangeAttempt, then diagnostics. Without a
  // stage, the NetworkStage recorded by ObserveHTTP stays in place; the duration runs from before
  // the send until this call, so it includes decoding the body.
  auto fail = [&](Error inner, std::optional<std::string> stage, int status,
                  bool replayable) -> Result<TokenResponse> {
    client::Diagnostics d = observed.diagnostics;
    d.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
    if (stage) d.NetworkStage = *stage;
    Error attempt = Error::Typed<exchangeAttempt>(
        inner.Text(), exchangeAttempt{inner, status, replayable}, {inner});
    return Fail(client::WithDiagnostics(attempt, d.Safe(secrets)));
  };

  std::optional<oauthAnswer> answer = AnswerOf(observed.response);
  if (!answer) {
    const http::TransportError* te = observed.response.error().As<http::TransportError>();
    if (te != nullptr && te->kind == http::ErrorKind::kInvalidRequest) {
      return Fail(ErrRefreshUncertain);
    }
    // Without the transport's progress the request may have gone out: uncertain.
    const bool sent = te == nullptr || te->phase >= http::Phase::kRequestHeaderWritten;
    if (!sent) return fail(ErrRefreshNotSent, std::nullopt, 0, false);
    return fail(ErrRefreshUncertain, std::nullopt, 0, true);
  }

  const int status = answer->status;
  // Only 5xx answers can be marked replayable below. For example, 502 gives an uncertain,
  // replayable error, while 404 gives an uncertain one that is final.
  const bool server_error = status >= 500 && status <= 599;
  switch (status) {
    case 200: {
      TokenResponse response;
      if (Status st = readOAuthJSON(*answer, &response); !st) {
        // The server answered: the old refresh token is spent, whatever the body says.
        return fail(ErrRefreshUncertain, "response_decode", status, false);
      }
      // Set after decoding, so the local clock replaces any received_at value the server put in
      // the body.
      response.ReceivedAt = env.now();
      return response;
    }
    case 400: {
      std::optional<std::string> code = ErrorCodeOf(*answer);
      if (!code) return fail(ErrRefreshUncertain, "response_decode", status, false);
      // The code decides between two remedies: invalid_grant means the user must log in again,
      // while a configuration code leaves the credential itself unjudged. Any other code stays
      // uncertain and is not replayed, since 400 is not a 5xx.
      if (*code == "invalid_grant") {
        return fail(NewRefreshOAuthError(ErrRefreshRejected, *code), "http", status, false);
      }
      if (configurationOAuthCode(*code)) {
        return fail(NewRefreshOAuthError(ErrRefreshConfigurationRejected, *code), "http", status,
                    false);
      }
      return fail(ErrRefreshUncertain, "http", status, false);
    }
    case 403:
    case 451:
      return fail(ErrRefreshBlocked, "http", status, false);
    case 429:
    case 503: {
      std::optional<std::string> code = ErrorCodeOf(*answer);
      // An explicit temporarily_unavailable is reported as not sent, although an answer did
      // arrive, and is not replayable. With any other body, 503 is uncertain and replayable, and
      // 429 is uncertain and final.
      if (code && *code == "temporarily_unavailable") {
        return fail(ErrRefreshNotSent, "http", status, false);
      }
      return fail(ErrRefreshUncertain, "http", status, server_error);
    }
    default:
      return fail(ErrRefreshUncertain, "http", status, server_error);
  }
}

// Needs both the uncertain error and an attempt record marked replayable; a nil error or an
// uncertain one without a record gives false.
bool MayReplayRefresh(const Error& err) {
  if (err.IsNil() || !err.Is(ErrRefreshUncertain)) return false;
  const exchangeAttempt* attempt = err.As<exchangeAttempt>();
  return attempt != nullptr && attempt->replayable;
}

// Returns the first result unless it is replayable, then waits and tries exactly once more with
// the same form. The second attempt is not examined for replay, so at most two requests go out.
Result<TokenResponse> exchangeTokenReplayingOnce(const Context& ctx, std::string_view endpoint,
                                                 const Form& form,
                                                 const std::vector<std::string>& secrets,
                                                 Duration delay, const ReplayWait& wait) {
  Result<TokenResponse> first = exchangeToken(ctx, endpoint, form, secrets);
  if (first || !MayReplayRefresh(first.error()) || ctx.Done()) return first;
  // An empty wait falls back to the context's own sleep for the same delay.
  const Error waited = wait
                           ? wait(ctx, delay)
                           : ctx.Sleep(std::chrono::duration_cast<Context::Clock::duration>(delay));
  // An interrupted wait or a finished context returns the first error, which still describes what
  // is known about the token.
  if (!waited.IsNil() || ctx.Done()) return first;
  Result<TokenResponse> second = exchangeToken(ctx, endpoint, form, secrets);
  // A second attempt that was not sent says nothing about the first. If the first got a 502 and
  // the second could not connect, returning the second would claim the token is unused, so the
  // uncertain first error is kept.
  if (!second && second.error().Is(ErrRefreshNotSent)) return first;
  return second;
}

}  // namespace zelnor::capabilitymcp::login
