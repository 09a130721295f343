/*
 * Runs token exchanges against scripted peers and checks three things: which refresh sentinel each
 * outcome turns into, whether a replay is allowed, and that no credential shows in any error. A
 * test scripts one or more answers on a fake authorization server or uses a peer that hangs up,
 * calls exchangeToken or exchangeTokenReplayingOnce, then inspects the error, its diagnostics and
 * the requests the peer recorded. The request counts matter as much as the errors, because a
 * second request presents the same refresh token again. The replay tests pass their own wait
 * function, so the delay is recorded rather than slept.
 */
#include "zelnor/capabilitymcp/login/token_exchange.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/json/record.h"
#include "zelnor/capabilitymcp/client/diagnostics.h"
#include "zelnor/capabilitymcp/login/login_testing.h"
#include "zelnor/capabilitymcp/login/token_exchange_internal.h"

namespace zelnor::capabilitymcp::login {
namespace {

using testsupport::Answer;
using testsupport::FakeAuthorizationServer;

// These four values use letters, digits, '-' and '_', which form encoding leaves as they are. They
// can therefore be searched for verbatim in error output and appended unescaped to an expected
// request body.
const std::string kRefreshToken = "rt-Sekr3tRefreshValue_0123456789";
const std::string kAccessToken = "at-Sekr3tAccessValue_0123456789";
const std::string kCode = "code-Sekr3tCodeValue_0123456789";
const std::string kVerifier = "verifier-Sekr3tVerifierValue_0123456789";

// Form is a sorted map, so the order written here is not the order sent: the body starts with
// client_id, then grant_type, refresh_token and resource.
Form RefreshForm(const std::string& resource) {
  return {{"grant_type", "refresh_token"},
          {"client_id", "zelnor-cli"},
          {"refresh_token", kRefreshToken},
          {"resource", resource}};
}

// Everything an error could show: its text, the texts of its causes, its diagnostics as JSON.
std::string Visible(const Error& err) {
  std::string out = err.Text();
  // Walks the whole cause tree depth-first, since an error may have several causes and a
  // credential could sit in a nested one that the top-level text hides. The error itself is
  // visited too, so its text appears twice, which does no harm to a substring search.
  std::vector<Error> stack{err};
  while (!stack.empty()) {
    Error e = stack.back();
    stack.pop_back();
    out += "\n" + e.Text();
    for (const Error& c : e.Causes()) stack.push_back(c);
  }
  auto [d, ok] = client::ErrorDiagnostics(err);
  if (ok) out += "\n" + json::Marshal(d).value_or("");
  return out;
}

// Looks for all four credentials whichever of them the request carried, so tests can call it
// without saying what they sent.
void ExpectNoSecrets(const Error& err) {
  const std::string visible = Visible(err);
  for (const std::string& secret : {kRefreshToken, kAccessToken, kCode, kVerifier}) {
    EXPECT_EQ(visible.find(secret), std::string::npos) << "leaked: " << secret;
  }
}

// Builds a complete 200 body that matches the server's own issuer and resource. The text in extra
// goes in just before the closing brace, so it must begin with a comma, as in
// ,"legacy_workspace_id":"old-ws". The received_at of 2001 is deliberately far from any test
// clock, which makes a failure to overwrite it visible.
std::string GoodTokenBody(const FakeAuthorizationServer& s, std::string extra = "") {
  return R"({"access_token":"new-access","refresh_token":"new-refresh","token_type":"Bearer",)"
         R"("expires_in":3600,"scope":"project:read offline_access","issuer":")" +
         s.Issuer() + R"(","resource":")" + s.Resource() +
         R"(","client_id":"zelnor-cli","subject":"user-1","workspace_id":"ws-1",)"
         R"("grant_id":"grant-1","received_at":"2001-01-01T00:00:00Z")" +
         extra + "}";
}

// Pins the clock that stamps received_at. The CA file has to be set here because this context does
// not go through the server's Attach, and without the test authority the TLS handshake would fail
// before any answer arrived.
Context FakeNowContext(Time now) {
  OAuthEnvironment env;
  env.ca_file = testsupport::TestAuthority::Get().ca_file();
  env.now = [now] { return now; };
  return WithOAuthEnvironment(Context::Background(), env);
}

TEST(ExchangeToken, SuccessDecodesAndStampsReceivedAt) {
  FakeAuthorizationServer server;
  const Time now = Time::Date(2026, 3, 4, 5, 6, 7, 0, 0);
  Context ctx = FakeNowContext(now);
  server.ScriptToken({Answer{200, GoodTokenBody(server, R"(,"legacy_workspace_id":"old-ws")")}});
  Result<TokenResponse> r =
      exchangeToken(ctx, server.TokenEndpoint(), RefreshForm(server.Resource()), {kAccessToken});
  ZELNOR_ASSERT_OK(r);
  EXPECT_EQ(r->AccessToken, "new-access");
  EXPECT_EQ(r->RefreshToken, "new-refresh");
  EXPECT_EQ(r->TokenType, "Bearer");
  EXPECT_EQ(r->ExpiresIn, 3600);
  EXPECT_EQ(r->Issuer, server.Issuer());
  EXPECT_EQ(r->LegacyWorkspaceID, "old-ws");
  EXPECT_EQ(r->GrantID, "grant-1");
  EXPECT_TRUE(r->ReceivedAt.Equal(now));  // the server's value is overwritten

  // One recorded request proves the success path sends the form once. The body is compared as a
  // whole, which pins the sorted key order and the escaping of the resource URL together.
  auto seen = server.Requests(kTokenPath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].accept, "application/json");
  EXPECT_EQ(seen[0].body, "client_id=zelnor-cli&grant_type=refresh_token&refresh_token=" +
                              kRefreshToken + "&resource=" + QueryEscape(server.Resource()));
}

// Compares the exact JSON text, so reordering the record's fields, or dropping an empty string or
// zero other than the legacy key, breaks it.
TEST(TokenResponse, EncodesKeysInOrder) {
  TokenResponse r;
  r.AccessToken = "a";
  r.ReceivedAt = Time::Date(2026, 1, 2, 3, 4, 5, 0, 0);
  EXPECT_EQ(json::Marshal(r).value(),
            R"({"access_token":"a","refresh_token":"","token_type":"","expires_in":0,"scope":"",)"
            R"("issuer":"","resource":"","client_id":"","subject":"","workspace_id":"",)"
            R"("grant_id":"","received_at":"2026-01-02T03:04:05Z"})");
  // Once it has a value, the legacy key must appear directly after workspace_id, not at the end of
  // the object.
  r.LegacyWorkspaceID = "w";
  EXPECT_NE(json::Marshal(r).value().find(R"("workspace_id":"","legacy_workspace_id":"w",)"),
            std::string::npos);
}

// One scripted answer and everything its error must show. The sentinel is held by address, so the
// loop can compare it with each entry of its list of sentinels.
struct OutcomeCase {
  const char* name;
  Answer answer;
  const Error* sentinel;
  std::string oauth_code;  // carried by a refreshOAuthError, or ""
  // The expected NetworkStage. It is "response_decode" for an unreadable body under 200 or 400,
  // while an unreadable body under 429 or a 5xx stays at "http", because there the status alone
  // settles the outcome.
  std::string stage;
  bool replayable;
};

TEST(ExchangeToken, AnswerTable) {
  FakeAuthorizationServer server;
  Context ctx = server.Attach(Context::Background());
  const std::string good = GoodTokenBody(server);
  std::string over = good;
  // Pads with spaces before the closing brace up to 65537 bytes, one more than 64 KiB (65536). The
  // JSON stays valid, so size is the one reason left to refuse it.
  over.insert(over.size() - 1, std::string(65537 - good.size(), ' '));
  // Location points at a live server, so a client that followed the redirect would report some
  // other status than the 302 expected below.
  Answer redirect{302, "", "text/html"};
  redirect.headers.emplace("Location", server.Issuer());
  // The rows vary status and body separately to show which one decides. The code invalid_grant
  // means rejection under 400, yet under 451 the result is still blocked and under 401 still
  // uncertain. A duplicated JSON member makes a body unreadable even when both values agree. The
  // replayable rows are the 5xx answers that do not carry temporarily_unavailable; that code means
  // not sent, which calls for a later attempt instead of a replay.
  const OutcomeCase cases[] = {
      {"200 not JSON", Answer{200, "<html>"}, &ErrRefreshUncertain, "", "response_decode", false},
      {"200 wrong media type", Answer{200, good, "text/plain"}, &ErrRefreshUncertain, "",
       "response_decode", false},
      {"200 repeated member",
       Answer{200, good.substr(0, good.size() - 1) + R"(,"access_token":"x"})"},
       &ErrRefreshUncertain, "", "response_decode", false},
      {"200 expires_in not an integer", Answer{200, R"({"access_token":"a","expires_in":"3600"})"},
       &ErrRefreshUncertain, "", "response_decode", false},
      {"200 expires_in fractional", Answer{200, R"({"access_token":"a","expires_in":1.5})"},
       &ErrRefreshUncertain, "", "response_decode", false},
      {"200 trailing data", Answer{200, good + "{}"}, &ErrRefreshUncertain, "", "response_decode",
       false},
      {"200 over 64 KiB", Answer{200, over}, &ErrRefreshUncertain, "", "response_decode", false},
      {"400 invalid_grant", Answer{400, R"({"error":"invalid_grant"})"}, &ErrRefreshRejected,
       "invalid_grant", "http", false},
      {"400 invalid_client", Answer{400, R"({"error":"invalid_client"})"},
       &ErrRefreshConfigurationRejected, "invalid_client", "http", false},
      {"400 invalid_target", Answer{400, R"({"error":"invalid_target"})"},
       &ErrRefreshConfigurationRejected, "invalid_target", "http", false},
      {"400 invalid_scope", Answer{400, R"({"error":"invalid_scope"})"},
       &ErrRefreshConfigurationRejected, "invalid_scope", "http", false},
      {"400 unsupported_grant_type", Answer{400, R"({"error":"unsupported_grant_type"})"},
       &ErrRefreshConfigurationRejected, "unsupported_grant_type", "http", false},
      {"400 invalid_request", Answer{400, R"({"error":"invalid_request"})"}, &ErrRefreshUncertain,
       "", "http", false},
      {"400 bad body", Answer{400, "nope", "text/plain"}, &ErrRefreshUncertain, "",
       "response_decode", false},
      {"400 repeated error member",
       Answer{400, R"({"error":"invalid_grant","error":"invalid_grant"})"}, &ErrRefreshUncertain,
       "", "response_decode", false},
      {"403", Answer{403, "denied", "text/plain"}, &ErrRefreshBlocked, "", "http", false},
      {"451", Answer{451, R"({"error":"invalid_grant"})"}, &ErrRefreshBlocked, "", "http", false},
      {"429 temporarily_unavailable", Answer{429, R"({"error":"temporarily_unavailable"})"},
       &ErrRefreshNotSent, "", "http", false},
      {"503 temporarily_unavailable", Answer{503, R"({"error":"temporarily_unavailable"})"},
       &ErrRefreshNotSent, "", "http", false},
      {"503 other code", Answer{503, R"({"error":"server_error"})"}, &ErrRefreshUncertain, "",
       "http", true},
      {"503 bad body", Answer{503, "busy", "text/plain"}, &ErrRefreshUncertain, "", "http", true},
      {"429 other", Answer{429, "slow down", "text/plain"}, &ErrRefreshUncertain, "", "http",
       false},
      {"500", Answer{500, "oops", "text/plain"}, &ErrRefreshUncertain, "", "http", true},
      {"502", Answer{502, "bad gateway", "text/plain"}, &ErrRefreshUncertain, "", "http", true},
      {"302", redirect, &ErrRefreshUncertain, "", "http", false},
      {"401", Answer{401, R"({"error":"invalid_grant"})"}, &ErrRefreshUncertain, "", "http", false},
  };
  const std::vector<const Error*> sentinels = {
      &ErrRefreshNotSent, &ErrRefreshUncertain, &ErrRefreshRejected,
      &ErrRefreshConfigurationRejected, &ErrRefreshBlocked};
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = c.answer;
    // A server that echoes a credential in its log header must not get it into diagnostics.
    a.headers.emplace("X-Log-ID", kRefreshToken);
    // A harmless header that must survive, showing that the empty LogID checked below comes from
    // the credential in it and not from dropping all response headers.
    a.headers.emplace("CF-Ray", "8a1b2c3d4e5f6789-SJC");
    server.ScriptToken({a});
    Form form = RefreshForm(server.Resource());
    // The refresh token is also listed among the secrets here, although form values already count
    // as secrets; the access token is not in the form and has to be passed.
    Result<TokenResponse> r =
        exchangeToken(ctx, server.TokenEndpoint(), form, {kAccessToken, kRefreshToken});
    ASSERT_FALSE(r.has_value());
    const Error& err = r.error();
    // Checks every sentinel, not just the expected one: callers branch with Is, so an error
    // matching two of them would take whichever branch is tested first.
    for (const Error* s : sentinels) EXPECT_EQ(err.Is(*s), s == c.sentinel) << s->Text();
    // The text must equal the sentinel's exactly, so status, stage and OAuth code are reachable
    // through diagnostics or As but never appear in the message.
    EXPECT_EQ(err.Text(), c.sentinel->Text());
    const refreshOAuthError* oe = err.As<refreshOAuthError>();
    if (c.oauth_code.empty()) {
      EXPECT_EQ(oe, nullptr);
    } else {
      ASSERT_NE(oe, nullptr);
      EXPECT_EQ(oe->code, c.oauth_code);
      EXPECT_EQ(oe->cause, *c.sentinel);
    }
    auto [d, ok] = client::ErrorDiagnostics(err);
    ASSERT_TRUE(ok);
    EXPECT_EQ(d.NetworkStage, c.stage);
    // The status is kept even for a 200 whose body failed to decode, which lets a replay decision
    // tell that case from a 5xx with the same sentinel.
    EXPECT_EQ(d.HTTPStatus, c.answer.status);
    EXPECT_TRUE(d.DurationMS.has_value());
    EXPECT_EQ(d.LogID, "");
    EXPECT_EQ(d.CFRay, "8a1b2c3d4e5f6789-SJC");
    EXPECT_EQ(MayReplayRefresh(err), c.replayable);
    ExpectNoSecrets(err);
  }
  // The server is shared by all rows, so the total equals the number of rows only if each exchange
  // sent exactly one token request, including the replayable ones: exchangeToken itself does not
  // retry.
  EXPECT_EQ(server.Requests(kTokenPath).size(), std::size(cases));
}

// Nothing listens on the port, so the failure comes at the connect stage, before the refresh token
// could leave the process. The old token is still unspent, but MayReplayRefresh stays false
// because it answers for uncertain outcomes alone.
TEST(ExchangeToken, ConnectionRefusedIsNotSent) {
  const std::string endpoint = "https://127.0.0.1:" + std::to_string(testsupport::ClosedPort()) +
                               "/" + std::string(kTokenPath);
  Result<TokenResponse> r =
      exchangeToken(Context::Background(), endpoint, RefreshForm("https://api.example/mcp"), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrRefreshNotSent));
  EXPECT_FALSE(r.error().Is(ErrRefreshUncertain));
  EXPECT_FALSE(MayReplayRefresh(r.error()));
  EXPECT_EQ(client::ErrorDiagnostics(r.error()).diagnostics.NetworkStage, "connect");
  ExpectNoSecrets(r.error());
}

// Uses a background context without Attach, so the server's certificate has no known authority.
// The handshake fails before the request header goes out, and the empty request list confirms that
// the form never reached the server.
TEST(ExchangeToken, UntrustedServerIsNotSent) {
  FakeAuthorizationServer server;
  Result<TokenResponse> r = exchangeToken(Context::Background(), server.TokenEndpoint(),
                                          RefreshForm(server.Resource()), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrRefreshNotSent));
  EXPECT_EQ(client::ErrorDiagnostics(r.error()).diagnostics.NetworkStage, "tls");
  EXPECT_TRUE(server.Requests().empty());
}

// The context is already ended when the exchange starts, so cancellation counts as not sent rather
// than uncertain.
TEST(ExchangeToken, CancelledBeforeSendingIsNotSent) {
  FakeAuthorizationServer server;
  auto [ctx, cancel] = WithCancel(server.Attach(Context::Background()));
  cancel();
  Result<TokenResponse> r =
      exchangeToken(ctx, server.TokenEndpoint(), RefreshForm(server.Resource()), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrRefreshNotSent));
  EXPECT_TRUE(server.Requests().empty());
}

// The peer receives the request and closes without a status line, so the client cannot know
// whether the token was rotated. The authorization code and verifier are added to the form so that
// the check for credentials covers form values not listed in the secrets argument.
TEST(ExchangeToken, HangUpAfterTheRequestIsUncertainAndReplayable) {
  testsupport::HangUpPeer peer;
  Form form = RefreshForm("https://api.example/mcp");
  form["code"] = kCode;
  form["code_verifier"] = kVerifier;
  Result<TokenResponse> r =
      exchangeToken(Context::Background(), peer.URL(kTokenPath), form, {kAccessToken});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrRefreshUncertain));
  EXPECT_EQ(r.error().Text(), "refresh outcome unknown; do not replay old refresh token");
  EXPECT_TRUE(MayReplayRefresh(r.error()));
  EXPECT_EQ(peer.requests(), 1);
  ExpectNoSecrets(r.error());
}

// Equality with the sentinel, not just Is, shows that nothing was wrapped around it. With no
// record of an exchange attached, MayReplayRefresh refuses it.
TEST(ExchangeToken, RequestThatCannotBeBuiltIsBareUncertain) {
  Result<TokenResponse> r = exchangeToken(Context::Background(), "not a url", {}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrRefreshUncertain);
  EXPECT_FALSE(MayReplayRefresh(r.error()));
}

// A reused keep-alive connection would show the same client port twice, so different ports prove
// that the second exchange connected anew.
TEST(ExchangeToken, EachExchangeOpensItsOwnConnection) {
  FakeAuthorizationServer server;
  Context ctx = server.Attach(Context::Background());
  server.ScriptToken({Answer{200, GoodTokenBody(server)}, Answer{200, GoodTokenBody(server)}});
  ASSERT_TRUE(exchangeToken(ctx, server.TokenEndpoint(), RefreshForm(server.Resource()), {}));
  ASSERT_TRUE(exchangeToken(ctx, server.TokenEndpoint(), RefreshForm(server.Resource()), {}));
  auto seen = server.Requests(kTokenPath);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].remote_port, seen[1].remote_port);
}

// The sentinel alone is not enough, and neither is the sentinel with empty diagnostics attached by
// hand. A nil error is refused as well.
TEST(MayReplayRefresh, OnlyExchangeErrors) {
  EXPECT_FALSE(MayReplayRefresh(Error()));
  EXPECT_FALSE(MayReplayRefresh(ErrRefreshUncertain));
  EXPECT_FALSE(MayReplayRefresh(client::WithDiagnostics(ErrRefreshUncertain, {})));
  EXPECT_FALSE(MayReplayRefresh(ErrRefreshNotSent));
}

TEST(NewRefreshOAuthError, MatchesItsSentinel) {
  Error e = NewRefreshOAuthError(ErrRefreshRejected, "invalid_grant");
  EXPECT_EQ(e.Text(), ErrRefreshRejected.Text());
  EXPECT_TRUE(e.Is(ErrRefreshRejected));
  ASSERT_NE(e.As<refreshOAuthError>(), nullptr);
  EXPECT_EQ(e.As<refreshOAuthError>()->code, "invalid_grant");
}

// ---- the single replay --------------------------------------------------------------------------

struct ReplayCase {
  const char* name;
  std::vector<Answer> answers;
  size_t want_requests;     // token requests that reach the server
  const Error* want_error;  // nullptr: success
  int want_status;          // status in the returned error's diagnostics
};

TEST(ExchangeTokenReplayingOnce, NeverPresentsARotatedTokenAgain) {
  FakeAuthorizationServer server;
  Context ctx = server.Attach(Context::Background());
  const std::string good = GoodTokenBody(server);
  // Where two answers are scripted and both fail, their statuses differ, so want_status tells
  // whose error was returned: 500 then 502 must end with 502, while 500 then an unsent 503 must
  // keep 500. The row with three answers is last, so its unused third answer cannot be served to
  // another row.
  const ReplayCase cases[] = {
      // The server answered 200: it has rotated the token; the body being unreadable changes
      // nothing, so the old token is not sent again.
      {"200 unreadable", {Answer{200, "garbage", "text/plain"}}, 1, &ErrRefreshUncertain, 200},
      {"200 repeated member",
       {Answer{200, good.substr(0, good.size() - 1) + R"(,"refresh_token":"x"})"}},
       1,
       &ErrRefreshUncertain,
       200},
      {"400 other code",
       {Answer{400, R"({"error":"invalid_request"})"}},
       1,
       &ErrRefreshUncertain,
       400},
      {"400 invalid_grant",
       {Answer{400, R"({"error":"invalid_grant"})"}},
       1,
       &ErrRefreshRejected,
       400},
      {"302", {Answer{302, "", "text/html"}}, 1, &ErrRefreshUncertain, 302},
      {"429 other", {Answer{429, "", "text/plain"}}, 1, &ErrRefreshUncertain, 429},
      {"403", {Answer{403, "", "text/plain"}}, 1, &ErrRefreshBlocked, 403},
      {"503 temporarily_unavailable",
       {Answer{503, R"({"error":"temporarily_unavailable"})"}},
       1,
       &ErrRefreshNotSent,
       503},
      // 5xx: most likely not processed; one replay, whose outcome counts.
      {"500 then 200", {Answer{500, "", "text/plain"}, Answer{200, good}}, 2, nullptr, 0},
      {"500 then 500",
       {Answer{500, "", "text/plain"}, Answer{502, "", "text/plain"}},
       2,
       &ErrRefreshUncertain,
       502},
      {"503 then invalid_grant",
       {Answer{503, "", "text/plain"}, Answer{400, R"({"error":"invalid_grant"})"}},
       2,
       &ErrRefreshRejected,
       400},
      // A replay that was not sent leaves the first error standing.
      {"500 then temporarily_unavailable",
       {Answer{500, "", "text/plain"}, Answer{503, R"({"error":"temporarily_unavailable"})"}},
       2,
       &ErrRefreshUncertain,
       500},
      // Never more than one replay.
      {"500 three times",
       {Answer{500, "", "text/plain"}, Answer{500, "", "text/plain"},
        Answer{500, "", "text/plain"}},
       2,
       &ErrRefreshUncertain,
       500},
  };
  for (const ReplayCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests accumulate over the rows, so each row is measured by the difference from this
    // count.
    const size_t before = server.Requests(kTokenPath).size();
    server.ScriptToken(c.answers);
    std::vector<Duration> waits;
    // Records the delay and returns at once. The context is live here, so Err is nil and the
    // replay goes ahead.
    auto wait = [&](const Context& w, Duration d) -> Error {
      waits.push_back(d);
      return w.Err();
    };
    Result<TokenResponse> r =
        exchangeTokenReplayingOnce(ctx, server.TokenEndpoint(), RefreshForm(server.Resource()),
                                   {kAccessToken}, std::chrono::milliseconds(150), wait);
    EXPECT_EQ(server.Requests(kTokenPath).size() - before, c.want_requests);
    // One wait comes before a replay and none before the first exchange: 2 requests mean 1 wait, 1
    // request means 0.
    EXPECT_EQ(waits.size(), c.want_requests - 1);
    for (Duration d : waits) EXPECT_EQ(d, std::chrono::milliseconds(150));
    if (c.want_error == nullptr) {
      ZELNOR_EXPECT_OK(r);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(*c.want_error)) << r.error().Text();
    EXPECT_EQ(client::ErrorDiagnostics(r.error()).diagnostics.HTTPStatus, c.want_status);
    ExpectNoSecrets(r.error());
  }
}

// The second hang-up is just as replayable as the first, so stopping after 2 requests shows that
// the limit comes from the function and not from the kind of error.
TEST(ExchangeTokenReplayingOnce, HangUpIsReplayedOnce) {
  testsupport::HangUpPeer peer;
  int waits = 0;
  auto wait = [&](const Context& w, Duration) -> Error {
    ++waits;
    return w.Err();
  };
  Result<TokenResponse> r = exchangeTokenReplayingOnce(Context::Background(), peer.URL(kTokenPath),
                                                       RefreshForm("https://api.example/mcp"), {},
                                                       std::chrono::milliseconds(150), wait);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrRefreshUncertain));
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(peer.requests(), 2);
}

TEST(ExchangeTokenReplayingOnce, CancelledWaitKeepsTheFirstError) {
  FakeAuthorizationServer server;
  auto [ctx, cancel] = WithCancel(server.Attach(Context::Background()));
  // The second answer would succeed, so a replay sent in spite of the cancellation would turn the
  // result into a success and fail the test.
  server.ScriptToken({Answer{500, "", "text/plain"}, Answer{200, GoodTokenBody(server)}});
  // Cancels during the wait and returns the context's error, as a real sleep would when
  // interrupted.
  auto wait = [&](const Context& w, Duration) -> Error {
    cancel();
    return w.Err();
  };
  Result<TokenResponse> r =
      exchangeTokenReplayingOnce(ctx, server.TokenEndpoint(), RefreshForm(server.Resource()), {},
                                 std::chrono::milliseconds(150), wait);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrRefreshUncertain));
  EXPECT_EQ(client::ErrorDiagnostics(r.error()).diagnostics.HTTPStatus, 500);
  EXPECT_EQ(server.Requests(kTokenPath).size(), 1u);
}

}  // namespace
}  // namespace zelnor::capabilitymcp::login
