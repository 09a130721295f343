/*
 * Tests the sign-in protocol layer in the order in which its checks build on each other: character
 * classes, canonical URLs, the configuration check, form encoding, request limits, strict JSON and
 * discovery. The early tests are tables of plain calls without any network. The request-limit test
 * puts a recording send function into the context. The discovery tests mostly talk to a
 * FakeAuthorizationServer whose Attach supplies the context that discover needs to reach it, and
 * they set the metadata answer before the call it should affect. Failures are matched by error
 * value or exact text, and the discovery failures also by their diagnostics.
 */
#include "zelnor/capabilitymcp/login/endpoints.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/capabilitymcp/client/diagnostics.h"
#include "zelnor/capabilitymcp/login/endpoints_internal.h"
#include "zelnor/capabilitymcp/login/login_testing.h"
#include "zelnor/capabilitymcp/login/token_exchange.h"
#include "zelnor/capabilitymcp/login/token_exchange_internal.h"

namespace zelnor::capabilitymcp::login {
namespace {

using testsupport::Answer;
using testsupport::FakeAuthorizationServer;

// The accepted bytes run from 0x21 ('!') to 0x7E ('~'), and both ends are used here. Space (0x20)
// and 0x7F are the nearest bytes outside. The last row fails because 0xC3 and 0xA9 lie above the
// range, so UTF-8 text is refused byte by byte. Length is inclusive: 255 of 255 passes, 256 fails
// and so does 0.
TEST(CharacterClasses, Opaque) {
  EXPECT_TRUE(validOpaque(std::string(255, '!'), 255));
  EXPECT_TRUE(validOpaque("~a", 2));
  EXPECT_FALSE(validOpaque(std::string(256, 'a'), 255));
  EXPECT_FALSE(validOpaque("", 255));
  EXPECT_FALSE(validOpaque("a b", 255));
  EXPECT_FALSE(validOpaque("a\x7f", 255));
  EXPECT_FALSE(validOpaque("a\tb", 255));
  EXPECT_FALSE(validOpaque("caf\xc3\xa9", 255));
}

// The token alphabet is narrower than the opaque one: '!' passes validOpaque but fails here. The
// length limit of 16,384 is inclusive.
TEST(CharacterClasses, Token) {
  EXPECT_TRUE(validToken("abcXYZ019-._~+/="));
  EXPECT_TRUE(validToken(std::string(16384, 'a')));
  EXPECT_FALSE(validToken(std::string(16385, 'a')));
  EXPECT_FALSE(validToken(""));
  EXPECT_FALSE(validToken("a!b"));
  EXPECT_FALSE(validToken("a b"));
}

TEST(CharacterClasses, ConfigurationCodes) {
  for (const char* code :
       {"invalid_client", "invalid_target", "invalid_scope", "unsupported_grant_type"}) {
    EXPECT_TRUE(configurationOAuthCode(code)) << code;
  }
  // Real OAuth codes outside the set of four are refused too, and the comparison is
  // case-sensitive.
  for (const char* code : {"invalid_grant", "invalid_request", "", "INVALID_CLIENT"}) {
    EXPECT_FALSE(configurationOAuthCode(code)) << code;
  }
}

TEST(CanonicalHTTPS, Table) {
  // Rows name the expected error by pointer, so a URL that is refused by the wrong one of the
  // three checks fails the test as well.
  struct Case {
    const char* url;
    const Error* want;  // nullptr: accepted
  };
  // Near neighbours separate the three errors. A port that is no number (84x3) spoils the URL
  // itself, while a numeric port outside the rules is a port error: 443 is the default and must
  // not be written, 0443 has a leading zero, and 0 and 65536 fall just outside 1 to 65535. A colon
  // with nothing after it is a host error. A URL without a path is accepted here; only the issuer
  // check insists on "/".
  const Case cases[] = {
      {"https://auth.example/", nullptr},
      {"https://auth.example", nullptr},
      {"https://auth.example:8443/a/b", nullptr},
      {"https://127.0.0.1:9000/", nullptr},
      {"https://[::1]:9000/", nullptr},
      {"https://auth.example/multimodal/mcp", nullptr},
      {"https://Auth.example/", &errCanonicalURL},
      {"HTTPS://auth.example/", &errCanonicalURL},
      {"http://auth.example/", &errCanonicalURL},
      {"https://auth.example./", &errCanonicalURL},
      {"https://auth.example/?", &errCanonicalURL},
      {"https://auth.example/?a=b", &errCanonicalURL},
      {"https://auth.example/#f", &errCanonicalURL},
      {"https://user@auth.example/", &errCanonicalURL},
      {"https://user:pw@auth.example/", &errCanonicalURL},
      {"https://auth.example/a%41", &errCanonicalURL},
      {"https://auth.example/a b", &errCanonicalURL},
      {"https://auth.example/a\\b", &errCanonicalURL},
      {"https://auth.example/caf\xc3\xa9", &errCanonicalURL},
      {"https://auth.example/a!b", &errCanonicalURL},
      {"https:auth.example/", &errCanonicalURL},
      {"https:///path", &errCanonicalURL},
      {"https://:8443/", &errCanonicalURL},
      {"https://auth.example:84x3/", &errCanonicalURL},
      {"", &errCanonicalURL},
      {"https://auth.example:443/", &errCanonicalPort},
      {"https://auth.example:0443/", &errCanonicalPort},
      {"https://auth.example:0/", &errCanonicalPort},
      {"https://auth.example:65536/", &errCanonicalPort},
      {"https://auth.example:65535/", nullptr},
      {"https://auth.example:/", &errCanonicalHost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<CanonicalURL> u = CanonicalHTTPS(c.url);
    if (c.want == nullptr) {
      ZELNOR_ASSERT_OK(u);
      // An accepted URL comes back unchanged: input is either canonical already or refused, never
      // normalised.
      EXPECT_EQ(u->Text, c.url);
    } else {
      // Stops the test before error() is read from a result that holds a value.
      ASSERT_FALSE(u.has_value());
      EXPECT_TRUE(u.error().Is(*c.want)) << u.error().Text();
    }
  }
  // A written port shows how the parts differ: Host keeps ":8443", Hostname drops it, and Port
  // holds the digits without the colon.
  Result<CanonicalURL> u = CanonicalHTTPS("https://auth.example:8443/a/b");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Host, "auth.example:8443");
  EXPECT_EQ(u->Hostname, "auth.example");
  EXPECT_EQ(u->Port, "8443");
  EXPECT_EQ(u->Path, "/a/b");
}

// Each failing row breaks one input and leaves the other two valid. Issuer and client ID share one
// error text, so the row's name is what tells them apart.
TEST(ValidateConfiguration, Table) {
  struct Case {
    const char* name;
    std::string issuer;
    std::string resource;
    std::string client_id;
    std::string want;  // "" for success
  };
  const std::string kIssuerErr = "invalid Zelnor issuer or public client";
  const std::string kResourceErr = "invalid canonical MCP resource";
  const std::string ok_issuer = "https://auth.example/";
  const std::string ok_resource = "https://api.example/multimodal/mcp";
  // The issuer's path must be exactly "/" because endpoint paths are joined to it by plain
  // concatenation. The resource path must already be clean as written: "/a/../mcp" would clean to
  // "/mcp" but is still refused, as are "//mcp" and "/./mcp". "/mcpx" fails because the ending has
  // to be a whole "/mcp" segment.
  const Case cases[] = {
      {"valid", ok_issuer, ok_resource, "zelnor-cli", ""},
      {"bare /mcp", ok_issuer, "https://api.example/mcp", "c", ""},
      {"issuer without final slash", "https://auth.example", ok_resource, "c", kIssuerErr},
      {"issuer with a path", "https://auth.example/x/", ok_resource, "c", kIssuerErr},
      {"issuer upper case", "https://AUTH.example/", ok_resource, "c", kIssuerErr},
      {"client id 255", ok_issuer, ok_resource, std::string(255, 'c'), ""},
      {"client id 256", ok_issuer, ok_resource, std::string(256, 'c'), kIssuerErr},
      {"client id space", ok_issuer, ok_resource, "a b", kIssuerErr},
      {"client id non-ASCII", ok_issuer, ok_resource, "caf\xc3\xa9", kIssuerErr},
      {"client id empty", ok_issuer, ok_resource, "", kIssuerErr},
      {"resource trailing slash", ok_issuer, "https://api.example/mcp/", "c", kResourceErr},
      {"resource doubled slash", ok_issuer, "https://api.example//mcp", "c", kResourceErr},
      {"resource dot-dot", ok_issuer, "https://api.example/a/../mcp", "c", kResourceErr},
      {"resource dot", ok_issuer, "https://api.example/./mcp", "c", kResourceErr},
      {"resource other path", ok_issuer, "https://api.example/mcpx", "c", kResourceErr},
      {"resource query", ok_issuer, "https://api.example/mcp?x", "c", kResourceErr},
      {"resource http", ok_issuer, "http://api.example/mcp", "c", kResourceErr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = ValidateConfiguration(c.issuer, c.resource, c.client_id);
    if (c.want.empty()) {
      ZELNOR_EXPECT_OK(st);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
}

TEST(EncodeForm, SortedAndEscaped) {
  // The input order z, a, m comes out as a, m, z. A space becomes "+", so a literal "+" has to
  // become %2B to stay distinguishable; "=" and "&" are escaped because they separate pairs.
  EXPECT_EQ(EncodeForm({{"z", "1"}, {"a", "x y"}, {"m", "a+b/c=d&e"}}),
            "a=x+y&m=a%2Bb%2Fc%3Dd%26e&z=1");
  EXPECT_EQ(EncodeForm({}), "");
  // The unreserved characters pass through untouched. Others are escaped per byte with upper-case
  // hex digits, so one two-byte UTF-8 character yields two escapes.
  EXPECT_EQ(QueryEscape("-_.~Az09"), "-_.~Az09");
  EXPECT_EQ(QueryEscape("\xc3\xa9"), "%C3%A9");
}

// Sends one request by each of three routes, discovery, token exchange and a direct call of the
// send function, and compares what reaches the environment's send.
TEST(OAuthHTTPClient, EveryRequestCarriesTheOAuthLimits) {
  std::vector<http::Request> sent;
  OAuthEnvironment env;
  env.ca_file = "/test/ca.pem";
  // The lambda keeps a reference to sent, so that vector must outlive the calls made through ctx.
  // Answering 404 ends discovery and the exchange early; their results are discarded because only
  // the outgoing requests matter.
  env.send = [&](const Context&, const http::Request& req, http::Trace*) -> Result<http::Response> {
    sent.push_back(req);
    http::Response r;
    r.status = 404;
    return r;
  };
  Context ctx = WithOAuthEnvironment(Context::Background(), env);
  (void)discover(ctx, "https://auth.example/");
  (void)exchangeToken(ctx, "https://auth.example/" + std::string(kTokenPath), {{"a", "b"}}, {});
  // The caller asks for five minutes, yet 20 seconds is expected below: the send function imposes
  // the limit itself and does not rely on requests having kept the value from NewOAuthRequest.
  http::Request long_limit = NewOAuthRequest("GET", "https://auth.example/");
  long_limit.timeout = std::chrono::minutes(5);
  (void)oauthHTTPClient(ctx)(ctx, long_limit, nullptr);
  // Three calls give three requests, so a 404 causes no retry. The assertion also guards the
  // indexing below.
  ASSERT_EQ(sent.size(), 3u);
  for (const http::Request& r : sent) {
    EXPECT_EQ(r.timeout, std::chrono::seconds(20));
    EXPECT_EQ(r.ca_file, "/test/ca.pem");
    EXPECT_EQ(r.max_response_bytes, 65536);
  }
  // Indexes follow the call order: 0 is discovery, 1 the token exchange, 2 the direct call.
  EXPECT_EQ(sent[0].url, "https://auth.example/.well-known/oauth-authorization-server");
  EXPECT_FALSE(sent[0].fresh_connection);
  EXPECT_TRUE(sent[1].fresh_connection);  // the exchange never reuses a connection
  EXPECT_EQ(sent[1].method, "POST");
}

// ---- strict OAuth JSON --------------------------------------------------------------------------

oauthAnswer JSONAnswer(std::string body, std::string content_type = "application/json") {
  oauthAnswer a;
  a.status = 200;
  // An empty content_type leaves the header out altogether, which is how the "no media type" row
  // is made.
  if (!content_type.empty()) a.headers.Add("Content-Type", content_type);
  // The size must be taken before the body is moved from on the next line. Declared and actual
  // length therefore agree unless a row changes one.
  a.content_length = static_cast<int64_t>(body.size());
  a.body = std::move(body);
  return a;
}

// A JSON object of exactly n bytes: {"error":"x"} padded with spaces before the closing brace.
std::string PaddedObject(size_t n) {
  // The prefix is 12 bytes and the closing brace 1, so n = 65536 takes 65,523 spaces. n must be at
  // least 13; below that the unsigned subtraction wraps round.
  std::string s = R"({"error":"x")";
  s.append(n - s.size() - 1, ' ');
  s.push_back('}');
  return s;
}

TEST(ReadOAuthJSON, Table) {
  struct Case {
    const char* name;
    oauthAnswer answer;
    bool ok;
  };
  // This answer and the next carry a valid "{}" body, so only the declared length or the read
  // error can cause the refusal.
  oauthAnswer declared_too_long = JSONAnswer("{}");
  declared_too_long.content_length = 65537;
  oauthAnswer body_error = JSONAnswer("{}");
  body_error.body_error = Error::New("read failed");
  // Names must be unique at the top level only: a repeated "error" fails, while a repeated "k"
  // inside the ignored member "x" passes. White space may follow the object, other data may not.
  const Case cases[] = {
      {"plain object", JSONAnswer(R"({"error":"x"})"), true},
      {"media type with parameters", JSONAnswer("{}", "application/json; charset=utf-8"), true},
      {"media type in capitals", JSONAnswer("{}", "Application/JSON"), true},
      {"text/plain", JSONAnswer("{}", "text/plain"), false},
      {"no media type", JSONAnswer("{}", ""), false},
      {"json suffix type", JSONAnswer("{}", "application/problem+json"), false},
      {"exactly 64 KiB", JSONAnswer(PaddedObject(65536)), true},
      {"one byte over", JSONAnswer(PaddedObject(65537)), false},
      {"declared too long", declared_too_long, false},
      {"body read error", body_error, false},
      {"array", JSONAnswer("[]"), false},
      {"string", JSONAnswer(R"("x")"), false},
      {"repeated top-level name", JSONAnswer(R"({"error":"a","error":"b"})"), false},
      {"repeated nested name", JSONAnswer(R"({"error":"a","x":{"k":1,"k":2}})"), true},
      {"unclosed", JSONAnswer(R"({"error":"a")"), false},
      {"trailing data", JSONAnswer(R"({"error":"a"} x)"), false},
      {"trailing white space", JSONAnswer("{\"error\":\"a\"} \n\t"), true},
      {"empty body", JSONAnswer(""), false},
      {"wrong type", JSONAnswer(R"({"error":5})"), false},
      {"unknown member", JSONAnswer(R"({"error":"a","other":[1,2]})"), true},
  };
  // Knows a single member, so "x" and "other" count as unknown and are skipped, while {"error":5}
  // is sound JSON that fails only when decoded into the string.
  struct ErrorBody {
    std::string Code;
    static const json::Record<ErrorBody>& JsonRecord() {
      static const auto r = json::Record<ErrorBody>("ErrorBody").Field("error", &ErrorBody::Code);
      return r;
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorBody b;
    Status st = readOAuthJSON(c.answer, &b);
    EXPECT_EQ(st.ok(), c.ok);
    if (!st.ok()) {
      // Media type, size, syntax and decoding failures all give the same error, so it does not
      // reveal which check refused the answer.
      EXPECT_EQ(st.error(), errOAuthResponse);
    }
  }
}

// ---- discovery ----------------------------------------------------------------------------------

TEST(Discover, AcceptsTheContract) {
  FakeAuthorizationServer server;
  Context ctx = server.Attach(Context::Background());
  Result<authorizationMetadata> md = discover(ctx, server.Issuer());
  ZELNOR_ASSERT_OK(md);
  EXPECT_EQ(md->Issuer, server.Issuer());
  EXPECT_EQ(md->TokenEndpoint, server.TokenEndpoint());
  EXPECT_EQ(md->RevocationEndpoint, server.Issuer() + std::string(kRevokePath));
  // One discovery makes exactly one metadata request.
  auto seen = server.Requests(kMetadataPath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].accept, "application/json");
}

TEST(Discover, ContractTable) {
  FakeAuthorizationServer server;
  Context ctx = server.Attach(Context::Background());
  const std::string i = server.Issuer();
  const std::string authz = i + std::string(kAuthorizePath);
  const std::string token = i + std::string(kTokenPath);
  // The first three arguments are put between quotes, the last three are inserted as raw JSON
  // arrays. Nothing is escaped, so values must not contain quotes. No revocation endpoint is
  // written, so the accepted rows also show that discover does not ask for one.
  auto doc = [&](std::string issuer, std::string az, std::string tk, std::string methods,
                 std::string auth, std::string grants) {
    return R"({"issuer":")" + issuer + R"(","authorization_endpoint":")" + az +
           R"(","token_endpoint":")" + tk + R"(","code_challenge_methods_supported":)" + methods +
           R"(,"token_endpoint_auth_methods_supported":)" + auth + R"(,"grant_types_supported":)" +
           grants + "}";
  };
  // The method and grant lists hold more than the contract needs, since they only have to contain
  // the required entries. The auth method list must be exactly "none"; adding
  // "client_secret_basic" breaks it.
  const std::string m = R"(["plain","S256"])";
  const std::string a = R"(["none"])";
  const std::string g = R"(["refresh_token","authorization_code","device_code"])";
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {"valid, extra methods and grants", doc(i, authz, token, m, a, g), true},
      {"no revocation endpoint is fine here", doc(i, authz, token, m, a, g), true},
      {"issuer without slash", doc(i.substr(0, i.size() - 1), authz, token, m, a, g), false},
      {"other authorize endpoint", doc(i, authz + "x", token, m, a, g), false},
      {"other token endpoint", doc(i, authz, i + "token", m, a, g), false},
      {"no S256", doc(i, authz, token, R"(["plain"])", a, g), false},
      {"none plus another auth method",
       doc(i, authz, token, m, R"(["none","client_secret_basic"])", g), false},
      {"no auth methods", doc(i, authz, token, m, "[]", g), false},
      {"no refresh_token grant", doc(i, authz, token, m, a, R"(["authorization_code"])"), false},
      {"no authorization_code grant", doc(i, authz, token, m, a, R"(["refresh_token"])"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetMetadata(Answer{200, c.body});
    Result<authorizationMetadata> md = discover(ctx, i);
    EXPECT_EQ(md.has_value(), c.ok);
    if (!md) {
      // The rows are all well-formed documents, so a refusal must come from the contract check and
      // not from the JSON reader.
      EXPECT_EQ(md.error(), errMetadataContract);
    }
  }
}

TEST(Discover, StrictDocument) {
  FakeAuthorizationServer server;
  Context ctx = server.Attach(Context::Background());
  const std::string good = server.GoodMetadata();
  std::string padded = good;
  // Inserts the spaces before the closing brace, where JSON allows them, and brings the total to
  // exactly 65,536 bytes: a 500-byte document would get 65,036. The subtraction is unsigned, so
  // the good document must not be longer than that.
  padded.insert(padded.size() - 1, std::string(65536 - good.size(), ' '));
  std::string over = padded;
  over.insert(over.size() - 1, " ");
  struct Case {
    const char* name;
    Answer answer;
    bool ok;
  };
  // In the repeated-member row the first issuer is still the right one, so the repetition alone
  // causes the failure. {"issuer":1} fails in decoding, before the contract is looked at.
  const Case cases[] = {
      {"exactly 64 KiB", Answer{200, padded}, true},
      {"one byte over", Answer{200, over}, false},
      {"text/plain", Answer{200, good, "text/plain"}, false},
      {"repeated top-level member",
       Answer{200, good.substr(0, good.size() - 1) + R"(,"issuer":"x"})"}, false},
      {"not JSON", Answer{200, "<html>"}, false},
      {"wrong member type", Answer{200, R"({"issuer":1})"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetMetadata(c.answer);
    Result<authorizationMetadata> md = discover(ctx, server.Issuer());
    EXPECT_EQ(md.has_value(), c.ok);
    if (!md) {
      EXPECT_EQ(md.error(), errOAuthResponse) << md.error().Text();
    }
  }
}

// The same text covers bad statuses and transport failures; only the attached diagnostics tell
// them apart.
constexpr const char* kDiscoveryFailed =
    "Zelnor authorization-server discovery failed: refresh request was not sent; token endpoint "
    "connection failed";

TEST(Discover, StatusFailuresAreNotSent) {
  FakeAuthorizationServer server;
  Context ctx = server.Attach(Context::Background());
  // The body is valid metadata each time, so the status alone must cause the failure. For 302 the
  // reported status stays 302, which shows that the redirect is handed back and not followed.
  for (int status : {302, 404, 500, 503}) {
    SCOPED_TRACE(status);
    Answer a{status, server.GoodMetadata()};
    if (status == 302) a.headers.emplace("Location", server.Issuer());
    a.headers.emplace("X-Log-ID", "log-123");
    server.SetMetadata(a);
    Result<authorizationMetadata> md = discover(ctx, server.Issuer());
    ASSERT_FALSE(md.has_value());
    EXPECT_EQ(md.error().Text(), kDiscoveryFailed);
    EXPECT_TRUE(md.error().Is(ErrRefreshNotSent));
    // The ok flag tells whether the error carries diagnostics at all, so it is checked before the
    // fields.
    auto [d, ok] = client::ErrorDiagnostics(md.error());
    ASSERT_TRUE(ok);
    EXPECT_EQ(d.NetworkStage, "http");
    EXPECT_EQ(d.HTTPStatus, status);
    EXPECT_EQ(d.LogID, "log-123");
  }
}

TEST(Discover, TransportFailuresAreNotSent) {
  {
    // Nothing listens.
    OAuthEnvironment env;
    // An environment with empty members means the defaults, so a real HTTP client makes the
    // connection attempt.
    Context ctx = WithOAuthEnvironment(Context::Background(), env);
    const std::string issuer =
        "https://127.0.0.1:" + std::to_string(testsupport::ClosedPort()) + "/";
    Result<authorizationMetadata> md = discover(ctx, issuer);
    ASSERT_FALSE(md.has_value());
    EXPECT_EQ(md.error().Text(), kDiscoveryFailed);
    EXPECT_TRUE(md.error().Is(ErrRefreshNotSent));
    EXPECT_EQ(client::ErrorDiagnostics(md.error()).diagnostics.NetworkStage, "connect");
  }
  {
    // A server whose certificate authority is not trusted.
    FakeAuthorizationServer server;
    // Uses the plain background context instead of server.Attach, so the server's authority is
    // unknown to the client. The handshake fails before any HTTP request is sent, hence the empty
    // request list below.
    Result<authorizationMetadata> md = discover(Context::Background(), server.Issuer());
    ASSERT_FALSE(md.has_value());
    EXPECT_TRUE(md.error().Is(ErrRefreshNotSent));
    EXPECT_EQ(client::ErrorDiagnostics(md.error()).diagnostics.NetworkStage, "tls");
    EXPECT_TRUE(server.Requests().empty());
  }
}

TEST(Discover, InvalidIssuer) {
  for (const char* issuer : {"https://auth.example", "https://auth.example/x/", "http://a.example/",
                             "https://Auth.example/"}) {
    SCOPED_TRACE(issuer);
    Result<authorizationMetadata> md = discover(Context::Background(), issuer);
    ASSERT_FALSE(md.has_value());
    EXPECT_EQ(md.error(), errInvalidIssuer);
  }
}

}  // namespace
}  // namespace zelnor::capabilitymcp::login
