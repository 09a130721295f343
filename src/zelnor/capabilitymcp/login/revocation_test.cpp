/*
 * Exercises Revoke against a fake authorization server that records requests and lets each test
 * replace its metadata or revocation answer. A test attaches the server to a Context, starts from
 * the valid credential built by Credential, changes one thing and checks both the returned Status
 * and the requests that arrived. The request counts matter as much as the errors, because they
 * show that a token was not sent when an earlier check failed.
 */
#include "zelnor/capabilitymcp/login/revocation.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "tests/support/status_matchers.h"
#include "zelnor/capabilitymcp/login/endpoints.h"
#include "zelnor/capabilitymcp/login/login_testing.h"
#include "zelnor/capabilitymcp/login/token_exchange.h"

namespace zelnor::capabilitymcp::login {
namespace {

using testsupport::Answer;
using testsupport::FakeAuthorizationServer;

// The two tokens differ, so a request body shows which one was sent, and both are distinctive
// enough to search for in error texts.
const std::string kRefreshToken = "rt-Sekr3tRefresh_abcdef0123456789";
const std::string kAccessToken = "at-Sekr3tAccess_abcdef0123456789";

// Builds a credential that passes all checks, with both tokens present; the tests then break or
// remove single fields.
client::OAuthFile Credential(const FakeAuthorizationServer& server) {
  client::OAuthFile f;
  f.Issuer = server.Issuer();
  f.Resource = server.Resource();
  f.ClientID = "zelnor-cli";
  f.Subject = "user-1";
  client::OAuthToken t;
  t.AccessToken = kAccessToken;
  t.TokenType = "Bearer";
  t.RefreshToken = kRefreshToken;
  f.Token = t;
  return f;
}

// The failed status is asserted first because the lines after it read the error.
void ExpectNoSecrets(const Status& st) {
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text().find(kRefreshToken), std::string::npos);
  EXPECT_EQ(st.error().Text().find(kAccessToken), std::string::npos);
}

TEST(Revoke, SendsTheRefreshToken) {
  FakeAuthorizationServer server;
  Context ctx = server.Attach(Context::Background());
  Status st = Revoke(ctx, Credential(server));
  ZELNOR_ASSERT_OK(st);
  auto seen = server.Requests(kRevokePath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].body,
            "client_id=zelnor-cli&token=" + kRefreshToken + "&token_type_hint=refresh_token");
  // One revocation costs exactly one metadata request.
  EXPECT_EQ(server.Requests(kMetadataPath).size(), 1u);

  // A signed-in profile revokes the same way.
  CredentialFile profile;
  profile.OAuthFile = Credential(server);
  ZELNOR_ASSERT_OK(Revoke(ctx, profile));
  // The count includes the request from the first half of the test, so one more makes two.
  EXPECT_EQ(server.Requests(kRevokePath).size(), 2u);
}

TEST(Revoke, SendsTheAccessTokenWithoutARefreshToken) {
  FakeAuthorizationServer server;
  Context ctx = server.Attach(Context::Background());
  client::OAuthFile cred = Credential(server);
  // Clears the text but keeps the Token object, since a missing Token would be refused as an
  // invalid credential.
  cred.Token->RefreshToken.clear();
  ZELNOR_ASSERT_OK(Revoke(ctx, cred));
  auto seen = server.Requests(kRevokePath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body,
            "client_id=zelnor-cli&token=" + kAccessToken + "&token_type_hint=access_token");
}

TEST(Revoke, AnswerTable) {
  FakeAuthorizationServer server;
  Context ctx = server.Attach(Context::Background());
  Answer redirect{302, "", "text/html"};
  // The redirect leads to a real address of the server, so a client that followed it could get
  // some other answer than the 302 that must be reported here.
  redirect.headers.emplace("Location", server.Issuer());
  struct Case {
    const char* name;
    Answer answer;
    bool ok;
  };
  const Case cases[] = {
      {"200 empty", Answer{200, "", ""}, true},
      {"200 with a body", Answer{200, R"({"ok":true})"}, true},
      {"200 with a body over 64 KiB", Answer{200, std::string(200000, 'x'), "text/plain"}, true},
      {"302", redirect, false},
      {"400", Answer{400, R"({"error":"invalid_request"})"}, false},
      {"401", Answer{401, "", "text/plain"}, false},
      {"503", Answer{503, "", "text/plain"}, false},
      {"204", Answer{204, "", ""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetRevoke(c.answer);
    Status st = Revoke(ctx, Credential(server));
    EXPECT_EQ(st.ok(), c.ok);
    if (!c.ok) {
      // Each refused status gives the same text, 204 included, although it is also a success code
      // in HTTP.
      EXPECT_EQ(st.error().Text(), "revocation not confirmed");
      ExpectNoSecrets(st);
    }
  }
}

TEST(Revoke, RevocationEndpointMustBeThePinnedOne) {
  FakeAuthorizationServer server;
  Context ctx = server.Attach(Context::Background());
  // The three values are an empty endpoint, another path under the same issuer, and the pinned
  // address with a slash added, which shows that the comparison is exact and not by prefix.
  for (const std::string& endpoint : {std::string(""), server.Issuer() + "revoke",
                                      server.Issuer() + std::string(kRevokePath) + "/"}) {
    SCOPED_TRACE(endpoint);
    std::string doc = server.GoodMetadata();
    const std::string pinned = server.Issuer() + std::string(kRevokePath);
    // Relies on GoodMetadata containing the pinned address; if find returned npos, replace would
    // throw.
    doc.replace(doc.find(pinned), pinned.size(), endpoint);
    server.SetMetadata(Answer{200, doc});
    Status st = Revoke(ctx, Credential(server));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "issuer has no matching pinned revocation endpoint");
  }
  EXPECT_TRUE(server.Requests(kRevokePath).empty());
}

TEST(Revoke, DiscoveryErrorsPassThrough) {
  FakeAuthorizationServer server;
  Context ctx = server.Attach(Context::Background());
  server.SetMetadata(Answer{500, "", "text/plain"});
  Status st = Revoke(ctx, Credential(server));
  ASSERT_FALSE(st.ok());
  // A server error and a malformed document reach the caller as two different discovery errors,
  // not as one of Revoke's own.
  EXPECT_TRUE(st.error().Is(ErrRefreshNotSent));
  server.SetMetadata(Answer{200, "{}"});
  st = Revoke(ctx, Credential(server));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), errMetadataContract);
  EXPECT_TRUE(server.Requests(kRevokePath).empty());
}

TEST(Revoke, NoAnswerIsOutcomeUnknown) {
  FakeAuthorizationServer server;
  testsupport::HangUpPeer peer;
  // Metadata from the fake server; the revocation request itself reaches a peer that hangs up.
  auto real = std::make_shared<http::Client>();
  OAuthEnvironment env;
  // Replaces just the sending step. The URL is changed after Revoke has compared the endpoint with
  // the pinned one, so that check still passes and the failure comes from the connection.
  env.send = [&, real](const Context& c, const http::Request& req,
                       http::Trace* trace) -> Result<http::Response> {
    http::Request r = req;
    r.ca_file = testsupport::TestAuthority::Get().ca_file();
    if (r.url.ends_with(std::string(kRevokePath))) r.url = peer.URL(kRevokePath);
    return real->Send(c, r, trace);
  };
  Context ctx = WithOAuthEnvironment(Context::Background(), env);
  Status st = Revoke(ctx, Credential(server));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "revocation outcome unknown");
  // Exactly one attempt: a request whose outcome is unknown is not repeated.
  EXPECT_EQ(peer.requests(), 1);
  ExpectNoSecrets(st);
}

TEST(Revoke, InvalidCredentials) {
  FakeAuthorizationServer server;
  Context ctx = server.Attach(Context::Background());
  struct Case {
    const char* name;
    std::function<void(client::OAuthFile&)> change;
  };
  const Case cases[] = {
      {"no token", [](client::OAuthFile& f) { f.Token.reset(); }},
      {"no tokens at all",
       [](client::OAuthFile& f) {
         f.Token->RefreshToken.clear();
         f.Token->AccessToken.clear();
       }},
      {"refresh token with a space", [](client::OAuthFile& f) { f.Token->RefreshToken = "a b"; }},
      {"access token too long",
       [](client::OAuthFile& f) {
         // With the refresh token gone the access token is the one chosen, so its length of 16385
         // is what gets checked.
         f.Token->RefreshToken.clear();
         f.Token->AccessToken = std::string(16385, 'a');
       }},
      {"issuer without slash", [](client::OAuthFile& f) { f.Issuer.pop_back(); }},
      {"resource not /mcp", [](client::OAuthFile& f) { f.Resource += "/x"; }},
      {"empty client id", [](client::OAuthFile& f) { f.ClientID.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes a new credential, so the changes do not add up.
    client::OAuthFile cred = Credential(server);
    c.change(cred);
    Status st = Revoke(ctx, cred);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "invalid revocation credential");
  }
  // Not even metadata was requested, which proves that the credential is checked before discovery.
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace zelnor::capabilitymcp::login
