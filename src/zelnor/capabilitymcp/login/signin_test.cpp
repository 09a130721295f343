/*
 * Runs the sign-in package end to end and piece by piece with GoogleTest. The first tests feed
 * tables of input straight to the rules for callbacks, tokens, scopes and URLs. The loopback tests
 * let a real HTTP server and a pasted-line reader compete for one shared latch, whose first result
 * stands. The sign-in tests run the whole command against a scripted token endpoint and a browser
 * object that follows the consent redirect, then inspect the saved file, the printed text and the
 * recorded requests. The last ones start real processes as browser openers.
 */
#include "zelnor/capabilitymcp/login/signin.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/crypto.h"
#include "zelnor/base/strings.h"
#include "zelnor/capabilitymcp/client/diagnostics.h"
#include "zelnor/capabilitymcp/login/browser.h"
#include "zelnor/capabilitymcp/login/callback.h"
#include "zelnor/capabilitymcp/login/callback_internal.h"
#include "zelnor/capabilitymcp/login/login_testing.h"
#include "zelnor/capabilitymcp/login/refresh_journal.h"
#include "zelnor/capabilitymcp/login/signin_internal.h"

namespace zelnor::capabilitymcp::login {
namespace {

using testsupport::ExpectNoSecret;

// The trailing slash is part of the value: kIss below is the percent-encoded form of exactly this
// string, and the callback's iss parameter is compared with it.
constexpr std::string_view kIssuer = "https://auth.zelnor.test/";
constexpr std::string_view kResource = "https://api.zelnor.test/mcp";

// Returns an empty map when there is no '?', so callers holding a bare form body put a "?" in
// front of it. A query that does not parse records a test failure and also gives an empty map.
std::map<std::string, std::string> QueryOf(std::string_view url) {
  std::map<std::string, std::string> out;
  size_t q = url.find('?');
  if (q == std::string_view::npos) return out;
  auto params = parseQuery(url.substr(q + 1));
  ZELNOR_EXPECT_OK(params);
  if (params) {
    // A repeated key keeps its last value here, so this map cannot show that a parameter was sent
    // twice.
    for (auto& [k, v] : *params) out[k] = v;
  }
  return out;
}

// ---- callback rules -----------------------------------------------------------------------------

const std::string kState = "state-0123456789abcdefghijklmnopqrstuvwxyzABC";
const std::string kHost = "127.0.0.1:5555";
const std::string kIss = "https%3A%2F%2Fauth.zelnor.test%2F";

// One callback request goes in, and either its code or an error comes out. Of the errors, only a
// well-formed refusal gives ErrAuthorizationDenied; every other bad shape in the table gives
// errInvalidCallback.
TEST(CallbackCode, JudgesEveryRequestShape) {
  // Has a valid state and issuer but no code, so a case appends just the part it is about. Used
  // alone it is the "no code" case.
  const std::string good = "/callback?state=" + kState + "&iss=" + kIss;
  const std::string code4096(4096, 'c');
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::vector<std::string> host;
    std::string want_code;  // empty: an error
    Error want_error;
  };
  // The two long codes fix the limit: 4096 characters pass and 4097 fail. In "code with space" the
  // plus sign decodes to a space, which a code may not contain. An error parameter that is empty,
  // repeated or joined by a code is a malformed callback, not a refusal.
  const Case cases[] = {
      {"code", "GET", good + "&code=code-1", {kHost}, "code-1", {}},
      {"code of 4096", "GET", good + "&code=" + code4096, {kHost}, code4096, {}},
      {"code of 4097", "GET", good + "&code=" + code4096 + "c", {kHost}, "", errInvalidCallback},
      {"denied", "GET", good + "&error=access_denied", {kHost}, "", ErrAuthorizationDenied},
      {"empty error", "GET", good + "&error=", {kHost}, "", errInvalidCallback},
      {"error and code", "GET", good + "&error=x&code=code-1", {kHost}, "", errInvalidCallback},
      {"two errors", "GET", good + "&error=x&error=y", {kHost}, "", errInvalidCallback},
      {"two states",
       "GET",
       good + "&state=" + kState + "&code=code-1",
       {kHost},
       "",
       errInvalidCallback},
      {"wrong state",
       "GET",
       "/callback?state=x&iss=" + kIss + "&code=code-1",
       {kHost},
       "",
       errInvalidCallback},
      {"missing iss",
       "GET",
       "/callback?state=" + kState + "&code=code-1",
       {kHost},
       "",
       errInvalidCallback},
      {"other iss",
       "GET",
       "/callback?state=" + kState + "&iss=https%3A%2F%2Fx%2F&code=code-1",
       {kHost},
       "",
       errInvalidCallback},
      {"two codes", "GET", good + "&code=code-1&code=code-2", {kHost}, "", errInvalidCallback},
      {"code with space", "GET", good + "&code=code+1", {kHost}, "", errInvalidCallback},
      {"no code", "GET", good, {kHost}, "", errInvalidCallback},
      {"wrong host", "GET", good + "&code=code-1", {"localhost:5555"}, "", errInvalidCallback},
      {"two hosts", "GET", good + "&code=code-1", {kHost, kHost}, "", errInvalidCallback},
      {"post", "POST", good + "&code=code-1", {kHost}, "", errInvalidCallback},
      {"other path", "GET", "/favicon.ico", {kHost}, "", errInvalidCallback},
      {"trailing slash",
       "GET",
       "/callback/?state=" + kState + "&iss=" + kIss + "&code=code-1",
       {kHost},
       "",
       errInvalidCallback},
      {"semicolon", "GET", good + ";x=1&code=code-1", {kHost}, "", errInvalidCallback},
      {"bad escape", "GET", good + "&code=code-%zz", {kHost}, "", errInvalidCallback},
  };
  for (const Case& c : cases) {
    // Names the failing row in the test output, since all rows share the same assertion lines.
    SCOPED_TRACE(c.name);
    Result<std::string> r = callbackCode({c.method, c.target, c.host}, kState, kIssuer, kHost);
    if (c.want_code.empty()) {
      // A fatal assertion leaves the whole test, so the rows after a failing one do not run; it
      // also keeps error() from being read on a result that holds a value.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.want_error);
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, c.want_code);
    }
  }
}

// A pasted line has to be the full loopback URL, with the scheme, host, port and path the sign-in
// expects. White space around it is dropped, including the "\r\n" that a terminal paste may bring,
// but a bare code is not accepted.
TEST(ParseCallbackURL, AcceptsOnlyTheLoopbackCallback) {
  const std::string query = "?state=" + kState + "&iss=" + kIss + "&code=code-7";
  struct Case {
    std::string name;
    std::string raw;
    bool ok;
  };
  const Case cases[] = {
      {"plain", "http://" + kHost + "/callback" + query, true},
      {"white space", "  \thttp://" + kHost + "/callback" + query + " \r\n", true},
      {"https", "https://" + kHost + "/callback" + query, false},
      {"other host", "http://localhost:5555/callback" + query, false},
      {"other port", "http://127.0.0.1:5556/callback" + query, false},
      {"user info", "http://u@" + kHost + "/callback" + query, false},
      {"fragment", "http://" + kHost + "/callback" + query + "#x", false},
      {"other path", "http://" + kHost + "/cb" + query, false},
      {"not a URL", "code-7", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> r = parseCallbackURL(c.raw, kState, kIssuer, kHost);
    EXPECT_EQ(r.has_value(), c.ok);
    if (r) {
      EXPECT_EQ(*r, "code-7");
    } else {
      EXPECT_EQ(r.error(), errInvalidCallback);
    }
  }
}

// ---- token validation ---------------------------------------------------------------------------

TEST(ValidateToken, ChecksEveryField) {
  // The scopes the sign-in asked for. The response may grant fewer of them, as "narrower grant"
  // shows, but none outside the list.
  const std::string requested(testsupport::kGrantedScope);
  struct Case {
    std::string name;
    std::function<void(TokenResponse&)> edit;
    bool ok;
  };
  // Each edit spoils one field of a valid response. The sample lives 3600 seconds, the longest
  // lifetime accepted, so in "already expired" a response received 3601 seconds ago ran out one
  // second ago. In "missing dependency" the scope was requested, but it is granted without the
  // scopes it relies on.
  const Case cases[] = {
      {"valid", [](TokenResponse&) {}, true},
      {"expires_in 3600", [](TokenResponse& r) { r.ExpiresIn = 3600; }, true},
      {"narrower grant", [](TokenResponse& r) { r.Scope = "project:read offline_access"; }, true},
      {"expires_in 0", [](TokenResponse& r) { r.ExpiresIn = 0; }, false},
      {"expires_in 3601", [](TokenResponse& r) { r.ExpiresIn = 3601; }, false},
      {"lower-case bearer", [](TokenResponse& r) { r.TokenType = "bearer"; }, false},
      {"offline twice",
       [](TokenResponse& r) { r.Scope = "project:read offline_access offline_access"; }, false},
      {"offline without refresh token", [](TokenResponse& r) { r.RefreshToken = ""; }, false},
      {"scope not requested", [](TokenResponse& r) { r.Scope = "asset:read offline_access"; },
       false},
      {"two spaces", [](TokenResponse& r) { r.Scope = "project:read  offline_access"; }, false},
      {"missing dependency", [](TokenResponse& r) { r.Scope = "resource:download offline_access"; },
       false},
      {"subject of 256", [](TokenResponse& r) { r.Subject = std::string(256, 's'); }, false},
      {"other issuer", [](TokenResponse& r) { r.Issuer = "https://other.zelnor.test/"; }, false},
      {"no workspace", [](TokenResponse& r) { r.WorkspaceID = ""; }, false},
      {"bad access token", [](TokenResponse& r) { r.AccessToken = "at new"; }, false},
      {"no received_at", [](TokenResponse& r) { r.ReceivedAt = Time(); }, false},
      {"received in the future",
       [](TokenResponse& r) { r.ReceivedAt = Time::Now().Add(std::chrono::seconds(60)); }, false},
      {"already expired",
       [](TokenResponse& r) { r.ReceivedAt = Time::Now().Add(std::chrono::seconds(-3601)); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so an edit cannot reach the next one. It has to be recent as well:
    // no clock is passed to validateToken, which then takes the system time for its future and
    // expiry checks.
    TokenResponse r = testsupport::SampleResponse(kIssuer, kResource, "1");
    c.edit(r);
    Result<CredentialFile> cred =
        validateToken(&r, kIssuer, kResource, testsupport::kClientID, requested);
    EXPECT_EQ(cred.has_value(), c.ok);
    if (!cred) {
      // All failures share one error, so the caller learns that the response was refused but not
      // which field caused it.
      EXPECT_EQ(cred.error(), errOAuthResponse);
    }
    if (cred) {
      EXPECT_EQ(cred->Scope, r.Scope);
      // The expiry is counted from the moment the response was received, not from the moment of
      // the check: received at second 1000 with a lifetime of 3600, the token expires at 4600.
      EXPECT_EQ(cred->OAuthFile.Token->Expiry.Unix(), r.ReceivedAt.Unix() + r.ExpiresIn);
      // The backend ID does not come from the token response. It stays empty after a new sign-in,
      // and the refresh test further down shows it carried over from an existing profile.
      EXPECT_TRUE(cred->OAuthFile.BackendID.empty());
    }
  }
  // A null response is an ordinary failure, so callers may pass on a missing one without testing
  // for it first.
  EXPECT_FALSE(validateToken(nullptr, kIssuer, kResource, testsupport::kClientID, requested));
}

// Pins the exact bytes of a saved profile. Key order, the omitted empty backend ID and the single
// final newline all matter, because the refresh journal hashes these same bytes.
TEST(CredentialFile, EncodesInFieldOrderWithOneNewline) {
  TokenResponse r = testsupport::SampleResponse(kIssuer, kResource, "1");
  // A fixed time makes the expected text constant: 03:04:05 plus 3600 seconds gives the 04:04:05
  // expiry below. The clock passed to validateToken reads one second later, so the response is
  // neither from the future nor expired.
  r.ReceivedAt = Time::Date(2026, 1, 2, 3, 4, 5, 0, 0);
  CredentialFile c =
      *validateToken(&r, kIssuer, kResource, testsupport::kClientID, testsupport::kGrantedScope,
                     [] { return Time::Date(2026, 1, 2, 3, 4, 6, 0, 0); });
  // The expected text ends in "Z", so the expiry is put in UTC before it is encoded.
  c.OAuthFile.Token->Expiry = c.OAuthFile.Token->Expiry.UTC();
  Result<std::string> text = EncodeCredentialFile(c);
  ZELNOR_ASSERT_OK(text);
  EXPECT_EQ(*text,
            "{\"workspace_id\":\"ws-1\",\"issuer\":\"https://auth.zelnor.test/\",\"resource\":"
            "\"https://api.zelnor.test/mcp\",\"client_id\":\"zelnor-cli-test\",\"subject\":"
            "\"user-1\",\"token\":{\"access_token\":\"at-new-1\",\"token_type\":\"Bearer\","
            "\"refresh_token\":\"rt-new-1\",\"expiry\":\"2026-01-02T04:04:05Z\"},\"grant_id\":"
            "\"grant-1\",\"scope\":\"project:read resource:download resource:read "
            "offline_access\"}\n");
}

// ---- PKCE and the authorization URL -------------------------------------------------------------

TEST(AuthorizationURL, CarriesTheS256ChallengeOfTheVerifier) {
  Result<PKCEParams> p = NewPKCE();
  ZELNOR_ASSERT_OK(p);
  // Forty-three characters are what 32 bytes take in unpadded base64url: 256 bits at 6 bits a
  // character, rounded up.
  EXPECT_EQ(p->state.size(), 43u);
  EXPECT_EQ(p->code_verifier.size(), 43u);
  // The state travels in the URL and the verifier must not, so the two have to be different
  // values.
  EXPECT_NE(p->state, p->code_verifier);
  // The token endpoint repeats this computation on the verifier it is sent, so the hash is taken
  // over the verifier's text, not over the bytes that the text encodes.
  EXPECT_EQ(p->code_challenge, Base64URLEncode(Sha256(p->code_verifier)));

  Result<std::string> url =
      authorizationURL("https://auth.zelnor.test/authorize", "cid", "http://127.0.0.1:9/callback",
                       kResource, "project:read offline_access", *p, false);
  ZELNOR_ASSERT_OK(url);
  // A find result of 0 means the URL starts with this text, which also fixes the sorted order,
  // client_id before code_challenge.
  EXPECT_EQ(url->find("https://auth.zelnor.test/authorize?client_id=cid&code_challenge="), 0u);
  // The URL passes through the browser and the terminal, so it may carry the challenge but not the
  // verifier behind it.
  EXPECT_EQ(url->find(p->code_verifier), std::string::npos);
  auto q = QueryOf(*url);
  EXPECT_EQ(q["code_challenge_method"], "S256");
  EXPECT_EQ(q["response_type"], "code");
  EXPECT_EQ(q["scope"], "project:read offline_access");
  EXPECT_EQ(q["state"], p->state);
  // Uses count because operator[] would insert an empty entry and so could not tell an absent
  // prompt from an empty one.
  EXPECT_EQ(q.count("prompt"), 0u);

  // This endpoint already has a query, so the parameters are joined with "&" instead of a second
  // "?", and the existing x=1 stays in front.
  Result<std::string> again =
      authorizationURL("https://auth.zelnor.test/a?x=1", "cid", "http://127.0.0.1:9/callback",
                       kResource, "s", *p, true);
  ZELNOR_ASSERT_OK(again);
  EXPECT_NE(again->find("/a?x=1&client_id="), std::string::npos);
  EXPECT_EQ(QueryOf(*again)["prompt"], "consent");
}

TEST(RequestedScopes, CanonicalWithOfflineAccess) {
  // Deliberately out of order: the result comes back in canonical order with offline_access last,
  // which is the string a server is expected to grant.
  std::vector<std::string> names{"resource:download", "project:read", "resource:read"};
  Result<std::vector<std::string>> r = requestedScopes(names);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Join(*r, " "), testsupport::kGrantedScope);
  // The refused lists are an empty one, a scope without its dependencies, a duplicate and a name
  // in the wrong letter case. Names are neither merged nor folded to lower case.
  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
           {}, {"resource:download"}, {"project:read", "project:read"}, {"Project:read"}}) {
    Result<std::vector<std::string>> e = requestedScopes(bad);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error(), errUnsupportedScope);
  }
}

// ---- loopback server and pasted URLs ------------------------------------------------------------

struct Page {
  // Stays 0 when no HTTP response came back at all, so a connection failure cannot be mistaken for
  // a 400 or 409 answer.
  int status = 0;
  std::string body;
  std::string cache_control;
};

// Sends one request to "host:port". An empty host leaves the Host header to the HTTP client, which
// builds it from the address; a given one replaces it. A method other than "GET" is sent as a POST
// with an empty body.
Page Get(const std::string& address, const std::string& target, const std::string& host = "",
         const std::string& method = "GET") {
  auto colon = address.find(':');
  httplib::Client cli(address.substr(0, colon), std::stoi(address.substr(colon + 1)));
  httplib::Headers headers;
  if (!host.empty()) headers.emplace("Host", host);
  httplib::Result r = method == "GET" ? cli.Get(target.c_str(), headers)
                                      : cli.Post(target.c_str(), headers, "", "text/plain");
  if (!r) return {};
  return {r->status, r->body, r->get_header_value("Cache-Control")};
}

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 asks for any free port, so tests can run side by side and read the real port from
    // Address().
    Result<std::unique_ptr<LoopbackServer>> s = LoopbackServer::Listen(0);
    ZELNOR_ASSERT_OK(s);
    server_ = std::move(*s);
    // The server gets the same latch that the paste reader is given in the tests below. Sharing it
    // is what makes the two sources compete for a single result.
    server_->Start(kState, std::string(kIssuer), latch_);
  }
  std::string Target(std::string_view code) const {
    return "/callback?state=" + kState + "&iss=" + kIss + "&code=" + std::string(code);
  }

  std::shared_ptr<callbackLatch> latch_ = std::make_shared<callbackLatch>();
  std::unique_ptr<LoopbackServer> server_;
};

// Bad requests must not use up the sign-in. A page on another site or a browser asking for an icon
// can reach the port, and the real callback has to be accepted after them.
TEST_F(LoopbackTest, StrayRequestsAreRefusedAndTheFirstCallbackWins) {
  const std::string addr = server_->Address();
  EXPECT_EQ(Get(addr, "/favicon.ico").status, 400);
  EXPECT_EQ(Get(addr, "/callback?state=wrong&iss=" + kIss + "&code=code-1").status, 400);
  EXPECT_EQ(Get(addr, Target("code-1"), "localhost").status, 400);
  EXPECT_EQ(Get(addr, Target("code-1"), "attacker.example:80").status, 400);
  EXPECT_EQ(Get(addr, Target("code-1"), "", "POST").status, 400);

  // Nothing has been delivered yet.
  auto [waiting, cancel] = WithCancel(Context::Background());
  // Cancelled before the wait, so an empty latch answers at once instead of blocking the test.
  cancel();
  EXPECT_FALSE(latch_->Wait(waiting).has_value());

  Page first = Get(addr, Target("code-1"));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "Authorization received. Return to the terminal.\n");
  EXPECT_EQ(first.cache_control, "no-store");
  Page second = Get(addr, Target("code-2"));
  // The second callback is valid in itself and is refused only because a result is already held;
  // the latch still gives code-1 below.
  EXPECT_EQ(second.status, 409);
  EXPECT_NE(second.body.find("Callback already received"), std::string::npos);

  std::optional<callbackResult> r = latch_->Wait(Context::Background());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->code, "code-1");
  EXPECT_TRUE(r->err.IsNil());
}

// The error value is "x" here, so a refusal is recognised by the presence of a single non-empty
// error and not by the word access_denied. The state and issuer still have to match, and the page
// is a 200 because the callback itself was in order.
TEST_F(LoopbackTest, DenialIsDeliveredWithItsPage) {
  Page p = Get(server_->Address(), "/callback?state=" + kState + "&iss=" + kIss + "&error=x");
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.body, "Authorization was not approved. Return to the terminal.\n");
  std::optional<callbackResult> r = latch_->Wait(Context::Background());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->err, ErrAuthorizationDenied);
}

// The reader handed to a paste reader's thread. The thread drops it as the last thing it does, so
// Finished() tells that the thread no longer runs: a test must not end (and the process exit) while
// the thread still handles a line.
class TrackedReader {
 public:
  explicit TrackedReader(ByteReader inner) {
    // Owned by the wrapped reader and, until the constructor returns, by this local variable. When
    // the last copy of the reader goes away, the destructor of Done completes the future.
    auto done = std::make_shared<Done>();
    finished_ = done->dropped.get_future();
    reader_ = [inner = std::move(inner), done](std::span<char> buf) { return inner(buf); };
  }
  // Hands the reader over by move, because a copy kept here would hold Done alive and Finished()
  // would wait its full time. Call it once.
  ByteReader Take() { return std::move(reader_); }
  // Waits at most 10 seconds, so a thread that hangs shows up as a failed expectation and not as a
  // test run that does not end.
  bool Finished() {
    return finished_.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }

 private:
  // Turns destruction into a signal: the promise is fulfilled when the last owner lets go,
  // whichever path the thread took to its end.
  struct Done {
    std::promise<void> dropped;
    ~Done() { dropped.set_value(); }
  };
  ByteReader reader_;
  std::future<void> finished_;
};

// A pipe whose read end feeds a paste reader.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    CloseWrite();
    // The read end stays open: a paste reader may still be blocked on it.
  }
  void Write(std::string_view s) {
    // Needs the whole text to go out in one call. The lines written here are short enough for the
    // pipe's buffer, so a write may come before a reader exists.
    ASSERT_EQ(::write(fds[1], s.data(), s.size()), ssize_t(s.size()));
  }
  void CloseWrite() {
    if (fds[1] >= 0) ::close(fds[1]);
    // Marks the end as closed, so the destructor can call this again after a test did without
    // closing a descriptor number that may have been reused since.
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

TEST_F(LoopbackTest, PastedURLFirstMakesTheLoopbackCallbackLose) {
  Pipe pipe;
  TrackedReader reader(FileDescriptorReader(pipe.fds[0]));
  StartPasteReader(reader.Take(), latch_, kState, std::string(kIssuer), server_->Address());
  // Blank lines are skipped, not judged as malformed pastes; otherwise pressing Enter would end
  // the sign-in.
  pipe.Write("   \n\n");
  pipe.Write("http://" + server_->Address() + Target("code-paste") + "\n");
  std::optional<callbackResult> r = latch_->Wait(Context::Background());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->code, "code-paste");
  // The paste took the latch, so a valid browser callback now gets the same 409 as a second
  // callback would.
  EXPECT_EQ(Get(server_->Address(), Target("code-loop")).status, 409);
  EXPECT_TRUE(reader.Finished());
}

TEST_F(LoopbackTest, LoopbackFirstMakesThePasteIrrelevant) {
  EXPECT_EQ(Get(server_->Address(), Target("code-loop")).status, 200);
  Pipe pipe;
  TrackedReader reader(FileDescriptorReader(pipe.fds[0]));
  StartPasteReader(reader.Take(), latch_, kState, std::string(kIssuer), server_->Address());
  // This line would end the wait with errInvalidCallback if it came first. The latch already holds
  // code-loop, so the error has no effect.
  pipe.Write("not a url\n");
  pipe.CloseWrite();
  std::optional<callbackResult> r = latch_->Wait(Context::Background());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->code, "code-loop");
  EXPECT_TRUE(reader.Finished());
}

TEST_F(LoopbackTest, MalformedPasteEndsTheWaitAndOverlongLinesAreIgnored) {
  {
    // Each block uses a latch of its own, because a latch keeps its first result and could not
    // serve both halves of the test.
    auto latch = std::make_shared<callbackLatch>();
    Pipe pipe;
    TrackedReader reader(FileDescriptorReader(pipe.fds[0]));
    StartPasteReader(reader.Take(), latch, kState, std::string(kIssuer), server_->Address());
    pipe.Write("https://example.com/\n");
    std::optional<callbackResult> r = latch->Wait(Context::Background());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->err, errInvalidCallback);
    EXPECT_TRUE(reader.Finished());
  }
  {
    auto latch = std::make_shared<callbackLatch>();
    // One byte over the limit is enough to make the line overlong. A valid callback URL follows
    // it, to show that reading does not resume on the next line.
    std::string data(kMaxPastedLineBytes + 1, 'x');
    data += "\nhttp://" + server_->Address() + Target("code-late") + "\n";
    // Held through a shared pointer so that all copies of the reader function advance one common
    // position.
    auto offset = std::make_shared<size_t>(0);
    auto done = std::make_shared<std::atomic<bool>>(false);
    TrackedReader reader([data, offset, done](std::span<char> buf) -> Result<size_t> {
      size_t n = std::min(buf.size(), data.size() - *offset);
      std::copy_n(data.data() + *offset, n, buf.data());
      *offset += n;
      // Set only when the reader is asked again after all the data was handed out. It staying
      // false shows that the paste reader gave up at the long line and did not read on to the end
      // of input.
      if (n == 0) *done = true;
      return n;
    });
    StartPasteReader(reader.Take(), latch, kState, std::string(kIssuer), server_->Address());
    // The reader stops at the long line: the later valid line is never offered.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
    // An overlong line delivers neither a code nor an error, so the wait has to run into its own
    // 300 ms limit.
    EXPECT_FALSE(latch->Wait(ctx).has_value());
    // Checked before the flag: once the thread has dropped its reader, the flag can no longer
    // change.
    EXPECT_TRUE(reader.Finished());
    EXPECT_FALSE(*done);
  }
}

// ---- interactive sign-in ------------------------------------------------------------------------

// A stand-in for the user's browser and the consent page: the authorisation page (served over
// plain HTTP on loopback at the authorize path) answers with a redirect to the loopback callback,
// which the browser follows.
class StandInBrowser {
 public:
  explicit StandInBrowser(std::string issuer) : issuer_(std::move(issuer)) {
    // Answers a GET on any path, taking the redirect target and the state from the request itself,
    // as an authorization server does. The sign-in therefore sees its own random port and state
    // come back. The handler runs on a server thread, hence the lock.
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> g(mu_);
      if (deny_) {
        res.set_redirect(req.get_param_value("redirect_uri") +
                         "?error=access_denied&state=" + QueryEscape(req.get_param_value("state")) +
                         "&iss=" + QueryEscape(issuer_));
        return;
      }
      res.set_redirect(req.get_param_value("redirect_uri") + "?code=code-abc&state=" +
                       QueryEscape(req.get_param_value("state")) + "&iss=" + QueryEscape(issuer_));
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Listening blocks, so it gets its own thread. The constructor then spins until the server
    // runs, so that neither a request nor the destructor's stop() can come too early.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~StandInBrowser() {
    // Stopping first makes the listening call return; joining before that would wait without end.
    server_.stop();
    thread_.join();
  }

  void Deny() { deny_ = true; }

  // Opens the authorisation page: the consent page's redirect target (the callback URL).
  std::string Authorize(const std::string& url) {
    {
      // The lock is released before the request is sent. The handler takes the same mutex on
      // another thread, so holding it across the request would block both sides.
      std::lock_guard<std::mutex> g(mu_);
      last_url_ = url;
    }
    std::string target = url.substr(url.find('/', std::string("https://").size()));
    httplib::Client cli("127.0.0.1", port_);
    // The client does not follow redirects by default, so the 302 and its Location can be read
    // here. Following it is left to the caller, which lets the paste tests use the URL without
    // calling it.
    httplib::Result r = cli.Get(target.c_str());
    if (!r || r->status != 302) return "";
    return r->get_header_value("Location");
  }

  // A browser that opens the page and follows the redirect to the loopback callback.
  BrowserOpener Opener() {
    // The callback is completed before the opener returns. That works only if Run is already
    // listening when it calls the opener, and if the latch keeps the result until Run starts to
    // wait. The opener refers to this object, which has to outlive the sign-in.
    return [this](const Context&, std::string_view url) -> Status {
      std::string location = Authorize(std::string(url));
      std::string rest = location.substr(std::string("http://").size());
      std::string address = rest.substr(0, rest.find('/'));
      Page page = Get(address, rest.substr(rest.find('/')));
      // Taken only after Authorize has returned, since that locks the same non-recursive mutex.
      std::lock_guard<std::mutex> g(mu_);
      callback_page_ = page;
      return Ok();
    };
  }

  std::string last_url() {
    std::lock_guard<std::mutex> g(mu_);
    return last_url_;
  }
  Page callback_page() {
    std::lock_guard<std::mutex> g(mu_);
    return callback_page_;
  }

 private:
  std::string issuer_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Guards the fields below, which the server thread, the opener and the test body share. It must
  // not be held across a request to server_.
  std::mutex mu_;
  bool deny_ = false;
  std::string last_url_;
  Page callback_page_;
};

class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = server_.Attach(Context::Background());
    out_path_ = dir_.File("credential.json");
    // The default is one successful exchange, giving at-new-1 and rt-new-1. A test that needs
    // another outcome scripts its own response before it calls Run.
    server_.ScriptToken({{200, testsupport::ResponseBody(testsupport::SampleResponse(
                                   server_.Issuer(), server_.Resource(), "1"))}});
  }

  // Mixes "--flag value" with "-flag=value" on purpose, so that each sign-in here also covers both
  // forms. Extra arguments go to the end.
  std::vector<std::string> Args(std::vector<std::string> extra = {}) {
    std::vector<std::string> a{"--issuer",
                               server_.Issuer(),
                               "--resource",
                               server_.Resource(),
                               "-client-id=" + std::string(testsupport::kClientID),
                               "--out",
                               out_path_};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // Has to be declared before browser_, whose initializer asks it for the issuer.
  testsupport::FakeAuthorizationServer server_;
  StandInBrowser browser_{server_.Issuer()};
  testsupport::PrivateTempDir dir_;
  std::string out_path_;
  Context ctx_;
};

TEST_F(SignInTest, BrowserRedirectToTheLoopbackSavesThePrivateCredential) {
  std::ostringstream out;
  // The namespace is spelled out because a plain Run inside a fixture's test finds the member
  // function of testing::Test first.
  Status st = login::Run(WithBrowser(ctx_, browser_.Opener()), Args(), out);
  ZELNOR_ASSERT_OK(st);

  const std::string url = browser_.last_url();
  auto q = QueryOf(url);
  EXPECT_EQ(url.find(server_.Issuer() + std::string(kAuthorizePath) + "?"), 0u);
  EXPECT_EQ(q.count("prompt"), 0u);
  // No --scopes was given, so this is also the default scope list of the command.
  EXPECT_EQ(q["scope"], testsupport::kGrantedScope);
  EXPECT_EQ(browser_.callback_page().status, 200);

  // The code went to the token endpoint with the verifier of the challenge.
  auto token_requests = server_.Requests(kTokenPath);
  // Fatal, because the next line indexes the first request. Exactly one also means that the code
  // was not sent twice, as an authorization code works only once.
  ASSERT_EQ(token_requests.size(), 1u);
  auto form = QueryOf("?" + token_requests[0].body);
  EXPECT_EQ(form["grant_type"], "authorization_code");
  EXPECT_EQ(form["code"], "code-abc");
  // The token request has to repeat the redirect URI of the authorization request unchanged,
  // including the port picked for this run.
  EXPECT_EQ(form["redirect_uri"], q["redirect_uri"]);
  // Ties the two requests together: the verifier sent with the code hashes to the challenge that
  // was in the URL.
  EXPECT_EQ(Base64URLEncode(Sha256(form["code_verifier"])), q["code_challenge"]);

  struct stat info;
  ASSERT_EQ(::stat(out_path_.c_str(), &info), 0);
  // The mask removes the file type bits, leaving read and write for the owner and nothing for
  // anyone else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  CredentialFile saved;
  ZELNOR_ASSERT_OK(json::Unmarshal(testsupport::ReadAll(out_path_), &saved));
  EXPECT_EQ(saved.OAuthFile.Token->RefreshToken, "rt-new-1");
  EXPECT_EQ(saved.GrantID, "grant-1");

  const std::string printed = out.str();
  EXPECT_NE(printed.find("Zelnor requested to open the authorization page in your browser. "
                         "Backup URL (only if no page appeared):\n" +
                         url + "\n"),
            std::string::npos);
  EXPECT_NE(printed.find("Saved private credential file: " + out_path_ + "; expires "),
            std::string::npos);
  // The verifier is random in each run, so it is passed in addition to the fixed secrets that the
  // helper looks for.
  ExpectNoSecret(printed, {form["code_verifier"]});
}

TEST_F(SignInTest, ReauthorizeAsksForConsent) {
  std::ostringstream out;
  ZELNOR_ASSERT_OK(login::Run(WithBrowser(ctx_, browser_.Opener()), Args({"--reauthorize"}), out));
  EXPECT_EQ(QueryOf(browser_.last_url())["prompt"], "consent");
}

TEST_F(SignInTest, ManagedFlowPrintsNoSavedLine) {
  std::ostringstream out;
  ZELNOR_ASSERT_OK(login::Run(WithManagedFlow(WithBrowser(ctx_, browser_.Opener())), Args(), out));
  EXPECT_EQ(out.str().find("Saved private credential file"), std::string::npos);
}

TEST_F(SignInTest, DeniedConsentSavesNothing) {
  browser_.Deny();
  std::ostringstream out;
  Status st = login::Run(WithBrowser(ctx_, browser_.Opener()), Args(), out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), ErrAuthorizationDenied);
  EXPECT_EQ(browser_.callback_page().body,
            "Authorization was not approved. Return to the terminal.\n");
  EXPECT_FALSE(testsupport::Exists(out_path_));
  // A refusal carries no code, so the sign-in has to end before it contacts the token endpoint.
  EXPECT_TRUE(server_.Requests(kTokenPath).empty());
}

TEST_F(SignInTest, PastedCallbackURLWhenTheBrowserCannotOpen) {
  Pipe pipe;
  // Authorize returns the callback URL without calling it, so the loopback server receives nothing
  // and the paste is the only way this sign-in can finish. The line is written before the opener
  // reports its failure, and the pipe holds it until it is read.
  BrowserOpener user = [&](const Context&, std::string_view url) -> Status {
    // The user opens the page by hand and pastes the callback URL from the address bar.
    pipe.Write(" \n" + browser_.Authorize(std::string(url)) + "\n");
    return Error::New("no browser");
  };
  std::ostringstream out;
  Context c = WithCallbackInput(WithBrowser(ctx_, user), FileDescriptorReader(pipe.fds[0]));
  Status st = login::Run(c, Args(), out);
  ZELNOR_ASSERT_OK(st);
  EXPECT_EQ(out.str().find("Browser could not be opened automatically. Open this Zelnor "
                           "authorization URL in your browser:\n"),
            0u);
  EXPECT_TRUE(testsupport::Exists(out_path_));
}

TEST_F(SignInTest, MalformedPasteEndsTheSignIn) {
  Pipe pipe;
  // Written before Run starts and kept in the pipe. The port is wrong and both state and iss are
  // missing, so the line can belong to no sign-in.
  pipe.Write("http://127.0.0.1:1/callback?code=code-x\n");
  std::ostringstream out;
  Status st = login::Run(WithCallbackInput(ctx_, FileDescriptorReader(pipe.fds[0])), Args(), out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), errInvalidCallback);
  // No browser is configured, so the output begins with the plain request to open the URL and
  // mentions no failed attempt.
  EXPECT_EQ(out.str().find("Open this Zelnor authorization URL in your browser:\n"), 0u);
  EXPECT_FALSE(testsupport::Exists(out_path_));
}

TEST_F(SignInTest, CancelledWaitTimesOutAndRemovesTheOutput) {
  auto [c, cancel] = WithCancel(ctx_);
  // The name from the structured binding is copied into the capture, as C++17 does not allow
  // capturing a binding directly. The opener reports success but cancels the context, like a user
  // who never completes the page.
  BrowserOpener nobody = [cancel = cancel](const Context&, std::string_view) {
    cancel();
    return Ok();
  };
  std::ostringstream out;
  Status st = login::Run(WithBrowser(c, nobody), Args(), out);
  ASSERT_FALSE(st.ok());
  // Cancellation is reported in the same way as running out of time, and the output file does not
  // stay behind.
  EXPECT_EQ(st.error(), errLoginTimedOut);
  EXPECT_FALSE(testsupport::Exists(out_path_));
}

TEST_F(SignInTest, FailedCodeExchangeIsOneMessage) {
  // Replaces the successful response set up by the fixture. The server's reason must not reach the
  // caller: the error has a fixed text, and asking it for diagnostics yields none.
  server_.ScriptToken({{400, "{\"error\":\"invalid_grant\"}"}});
  std::ostringstream out;
  Status st = login::Run(WithBrowser(ctx_, browser_.Opener()), Args(), out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), errCodeExchangeFailed);
  ExpectNoSecret(st.error().Text());
  EXPECT_FALSE(client::ErrorDiagnostics(st.error()).ok);
  EXPECT_FALSE(testsupport::Exists(out_path_));
}

// Mistakes in the arguments have to show before anything happens that cannot be taken back. Each
// row checks the exact message, that nothing was printed and that no output file appeared.
TEST_F(SignInTest, ChecksRunBeforeAnyFileOrRequest) {
  testsupport::WritePrivate(dir_.File("existing.json"), "x");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  };
  const std::string iss = server_.Issuer(), res = server_.Resource();
  const std::string cid = std::string(testsupport::kClientID);
  // Port 1023 is refused with the message that missing flags get, while 1024 passes that check and
  // fails only on the existing output file. Flag errors name the flag with one dash even when two
  // were typed; a syntax error quotes the argument as it was given.
  const Case cases[] = {
      {"extra argument",
       {"--issuer", iss, "--resource", res, "--client-id", cid, "--out", out_path_, "now"},
       "unexpected auth argument"},
      {"reauthorize with refresh",
       {"--issuer", iss, "--resource", res, "--client-id", cid, "--out", out_path_,
        "--refresh-from", dir_.File("p.json"), "--reauthorize"},
       "reauthorize requires interactive login, not refresh"},
      {"no out",
       {"--issuer", iss, "--resource", res, "--client-id", cid},
       "out, client-id and valid loopback port required"},
      {"no client",
       {"--issuer", iss, "--resource", res, "--out", out_path_},
       "out, client-id and valid loopback port required"},
      {"port 1023",
       {"--issuer", iss, "--resource", res, "--client-id", cid, "--out", out_path_, "--port",
        "1023"},
       "out, client-id and valid loopback port required"},
      {"bad issuer",
       {"--issuer", "https://x.test", "--resource", res, "--client-id", cid, "--out", out_path_},
       "invalid issuer or MCP resource"},
      {"bad scope",
       {"--issuer", iss, "--resource", res, "--client-id", cid, "--out", out_path_, "--scopes",
        "project:read bogus"},
       "unsupported capability scope"},
      {"port 1024 and an existing output",
       {"--issuer", iss, "--resource", res, "--client-id", cid, "--out", dir_.File("existing.json"),
        "--port", "1024"},
       "cannot create new private output file"},
      {"help", {"-h"}, "flag: help requested"},
      {"unknown flag", {"--bogus"}, "flag provided but not defined: -bogus"},
      {"flag without its value", {"--out"}, "flag needs an argument: -out"},
      {"three dashes", {"---out", "x"}, "bad flag syntax: ---out"},
      {"bad boolean",
       {"--reauthorize=maybe"},
       "invalid boolean value \"maybe\" for -reauthorize: parse error"},
      {"bad port", {"--port", "12x"}, "invalid value \"12x\" for flag -port: parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    Status st = login::Run(WithBrowser(ctx_, browser_.Opener()), c.args, out);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.want);
    EXPECT_TRUE(out.str().empty());
    EXPECT_FALSE(testsupport::Exists(out_path_));
  }
  std::ostringstream out;
  Status st = login::Refresh(ctx_, Args(), out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "refresh-from required");
  // Covers all the rows and the Refresh call at once, because they share one server that records
  // its requests.
  EXPECT_TRUE(server_.Requests().empty());
  // The output must be a new file: the row that named this one may neither overwrite nor empty it.
  EXPECT_EQ(testsupport::ReadAll(dir_.File("existing.json")), "x");
}

TEST_F(SignInTest, RefreshFromWritesTheRotatedCredentialToANewFile) {
  const std::string source = dir_.File("profile.json");
  CredentialFile old = testsupport::SampleCredential(server_.Issuer(), server_.Resource());
  // A token response has no backend ID, so finding lane-2 in the new file proves that it was
  // carried over from the old profile.
  old.OAuthFile.BackendID = "lane-2";
  testsupport::WritePrivate(source, *EncodeCredentialFile(old));
  const std::string before = testsupport::ReadAll(source);

  std::ostringstream out;
  Status st = login::Refresh(ctx_, Args({"--refresh-from", source}), out);
  ZELNOR_ASSERT_OK(st);
  // The stored profile stays as it was, byte for byte; the rotated tokens go only to the new file.
  EXPECT_EQ(testsupport::ReadAll(source), before);
  CredentialFile saved;
  ZELNOR_ASSERT_OK(json::Unmarshal(testsupport::ReadAll(out_path_), &saved));
  EXPECT_EQ(saved.OAuthFile.Token->RefreshToken, "rt-new-1");
  EXPECT_EQ(saved.OAuthFile.BackendID, "lane-2");
  // The checked access makes the test fail with an exception if no token request was sent.
  auto form = QueryOf("?" + server_.Requests(kTokenPath).at(0).body);
  EXPECT_EQ(form["grant_type"], "refresh_token");
  EXPECT_EQ(form["refresh_token"], "rt-old-0");
  ExpectNoSecret(out.str());
}

// ---- headless sign-in ---------------------------------------------------------------------------

TEST_F(SignInTest, HeadlessTwoSteps) {
  std::vector<std::string> scopes{"project:read", "resource:read", "resource:download"};
  Result<HeadlessStart> start =
      StartHeadless(ctx_, server_.Issuer(), server_.Resource(), testsupport::kClientID, scopes);
  ZELNOR_ASSERT_OK(start);
  auto q = QueryOf(start->authorization_url);
  EXPECT_EQ(q["prompt"], "consent");
  EXPECT_EQ(q["redirect_uri"], start->pending.RedirectURI);
  EXPECT_EQ(q["state"], start->pending.State);
  EXPECT_EQ(Base64URLEncode(Sha256(start->pending.CodeVerifier)), q["code_challenge"]);
  EXPECT_EQ(start->pending.Scope, testsupport::kGrantedScope);
  // The pending state lives for 10 minutes; asking for more than 9 leaves a minute for a slow test
  // machine.
  EXPECT_TRUE(start->pending.ExpiresAt.After(Time::Now().Add(std::chrono::minutes(9))));

  // Nothing listens on the redirect port: the user copies the address bar.
  std::string callback = browser_.Authorize(start->authorization_url);
  ASSERT_FALSE(callback.empty());
  // The spaces and the newline stand for a careless copy from the address bar; completion trims
  // them as the paste reader does.
  Result<CredentialFile> cred = CompleteHeadless(ctx_, start->pending, "  " + callback + "\n");
  ZELNOR_ASSERT_OK(cred);
  EXPECT_EQ(cred->OAuthFile.Token->AccessToken, "at-new-1");
  auto form = QueryOf("?" + server_.Requests(kTokenPath).at(0).body);
  // The second step has no memory of the first, so the verifier can only come from the pending
  // state that is handed back.
  EXPECT_EQ(form["code_verifier"], start->pending.CodeVerifier);
}

TEST_F(SignInTest, HeadlessCompletionChecksThePendingState) {
  std::vector<std::string> scopes{"project:read"};
  Result<HeadlessStart> start =
      StartHeadless(ctx_, server_.Issuer(), server_.Resource(), testsupport::kClientID, scopes);
  ZELNOR_ASSERT_OK(start);
  // One callback serves all the rows. That is possible because each of them fails before the code
  // is exchanged, which the last check of the test confirms.
  const std::string callback = browser_.Authorize(start->authorization_url);
  struct Case {
    std::string name;
    std::function<void(PendingPKCE&)> edit;
    Error want;
  };
  // Each row spoils one field of a valid pending state. A zero expiry counts as expired, not as
  // unlimited. In "other state" the pending data is well formed, but the callback carries a
  // different state, so the error is the callback's own.
  const Case cases[] = {
      {"zero expiry", [](PendingPKCE& p) { p.ExpiresAt = Time(); }, errPendingExpired},
      {"past expiry",
       [](PendingPKCE& p) { p.ExpiresAt = Time::Now().Add(std::chrono::seconds(-1)); },
       errPendingExpired},
      {"bad issuer", [](PendingPKCE& p) { p.Issuer = "http://x/"; }, errInvalidIssuerOrResource},
      {"empty verifier", [](PendingPKCE& p) { p.CodeVerifier = ""; }, errInvalidPendingState},
      {"empty scope", [](PendingPKCE& p) { p.Scope = ""; }, errInvalidPendingState},
      {"port 0", [](PendingPKCE& p) { p.RedirectURI = "http://127.0.0.1:0/callback"; },
       errInvalidPendingRedirect},
      {"localhost", [](PendingPKCE& p) { p.RedirectURI = "http://localhost:5000/callback"; },
       errInvalidPendingRedirect},
      {"query", [](PendingPKCE& p) { p.RedirectURI += "?x=1"; }, errInvalidPendingRedirect},
      {"other state", [](PendingPKCE& p) { p.State = "other-state"; }, errInvalidCallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PendingPKCE p = start->pending;
    c.edit(p);
    Result<CredentialFile> r = CompleteHeadless(ctx_, p, callback);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.want);
  }
  EXPECT_TRUE(server_.Requests(kTokenPath).empty());
}

// Empty strings are written out as well, unlike the empty backend ID of a saved credential, so a
// stored pending state has all its keys.
TEST(PendingPKCE, EncodesEveryKey) {
  PendingPKCE p;
  p.ExpiresAt = Time::Date(2026, 1, 1, 0, 10, 0, 0, 0);
  Result<std::string> text = json::Marshal(p);
  ZELNOR_ASSERT_OK(text);
  EXPECT_EQ(*text,
            "{\"issuer\":\"\",\"resource\":\"\",\"client_id\":\"\",\"redirect_uri\":\"\",\"state\":"
            "\"\",\"code_verifier\":\"\",\"scope\":\"\",\"expires_at\":\"2026-01-01T00:10:00Z\"}");
}

// ---- browser opener -----------------------------------------------------------------------------

TEST(CommandBrowserOpener, ReportsHowTheOpenerEnded) {
  const auto limit = std::chrono::milliseconds(5000);
  // The opener runs a program with the URL as its argument and reports how it ended. The "true"
  // program ignores the argument and exits with 0, so this is the successful case.
  ZELNOR_EXPECT_OK(CommandBrowserOpener("true", limit)({}, "https://x/?state=s"));
  Status failed = CommandBrowserOpener("false", limit)({}, "https://x/?state=s");
  ASSERT_FALSE(failed.ok());
  // The URL carries the state, so the error text of a failed opener must not quote it.
  EXPECT_EQ(failed.error().Text().find("state"), std::string::npos);
  // A program that cannot be started is an error too, which lets the sign-in fall back to printing
  // the URL.
  EXPECT_FALSE(CommandBrowserOpener("zelnor-no-such-opener", limit)({}, "u").ok());
  // An opener that does not end in time is stopped.
  EXPECT_FALSE(CommandBrowserOpener("sleep", std::chrono::milliseconds(50))({}, "30").ok());
}

// The command blocks SIGINT, SIGTERM and SIGHUP on its main thread (they are received on a thread
// of their own); the opener must not inherit that. The stand-in opener signals itself and only
// notes the URL when it survives.
TEST(CommandBrowserOpener, StartsWithACleanSignalState) {
  // The process ID in the name keeps test runs at the same time out of each other's directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("zelnor-opener-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string opener = (dir / "opener").string();
  {
    // The inner block closes the file before it is executed. Until then the script may not be
    // fully written, and Linux refuses to execute a file that is open for writing.
    std::ofstream script(opener);
    // The shell sends SIGTERM to itself. With default signal handling it dies there; with the
    // signal blocked it goes on and creates the file named by its argument.
    script << "#!/bin/sh\nkill -s TERM $$\necho \"$1\" > \"$1\"\n";
  }
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  const std::string survived = (dir / "survived").string();

  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&blocked, sig);
  // A blocked signal mask is inherited through fork and exec, so without a reset in the opener the
  // script would start with SIGTERM blocked. The old mask is kept to be restored.
  pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
  // The path of the marker file takes the place of the URL, which is how the script knows where to
  // write.
  Status st = CommandBrowserOpener(opener, std::chrono::milliseconds(10000))({}, survived);
  // Restored before the expectations, so later tests in this process get their normal signals
  // whatever the result.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(std::filesystem::exists(survived)) << "the opener ran with SIGTERM blocked";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zelnor::capabilitymcp::login

namespace zelnor::capabilitymcp::login {
namespace {

TEST_F(SignInTest, BusyCallbackPortFailsAndRemovesTheOutput) {
  // Keeps its port bound until the end of the test, so the Run below finds it taken.
  Result<std::unique_ptr<LoopbackServer>> taken = LoopbackServer::Listen(0);
  ZELNOR_ASSERT_OK(taken);
  const std::string address = (*taken)->Address();
  const std::string port = address.substr(address.find(':') + 1);
  std::ostringstream out;
  Status st = login::Run(WithBrowser(ctx_, browser_.Opener()), Args({"--port", port}), out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "loopback callback port unavailable");
  // The port problem must not leave an empty credential file behind, because a second attempt with
  // the same --out would then be refused as already existing.
  EXPECT_FALSE(testsupport::Exists(out_path_));
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace zelnor::capabilitymcp::login
