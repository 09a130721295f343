// The command line in managed-profile mode from sign-in to service commands: RunWith with the
// managed sign-in commands and profile preparation, the fake authorisation server (HTTPS on
// loopback, trusted through the test authority in the context) and the fake MCP service.
//
// A profile's resource is an https URL on the authorisation server's origin; the fake MCP service
// speaks plain HTTP. The connect slot therefore maps that resource to the fake's URL and opens the
// real MCP session (ConnectMCP) there; every other URL is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/fake_service.h"
#include "tests/support/status_matchers.h"
#include "zelnor/capabilitycli/core/managed_profile.h"
#include "zelnor/capabilitycli/managed_auth.h"
#include "zelnor/capabilitycli/managed_auth_internal.h"
#include "zelnor/capabilitycli/managed_testing.h"
#include "zelnor/capabilitycli/mcp_session.h"
#include "zelnor/capabilitycli/run.h"
#include "zelnor/capabilitymcp/login/login_testing.h"

namespace zelnor::capabilitycli {
namespace {

namespace login = capabilitymcp::login;
using login::testsupport::ExpectNoSecret;
using login::testsupport::ResponseBody;
using login::testsupport::SampleResponse;
using testsupport::Captured;
using testsupport::Member;

class ManagedEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto service = testsupport::FakeService::Start();
    ZELNOR_ASSERT_OK(service);
    service_ = std::move(*service);
    service_->SetStructuredResult(
        "zelnor_projects_list",
        R"({"items":[{"project_id":"p1","workspace_id":"ws-1","title":"First",)"
        R"("type":"workflow_canvas"}],"page":1,"page_size":20,"total":1,"total_pages":1})");

    selected_.Issuer = auth_.Issuer();
    selected_.MCPURL = auth_.Issuer() + "multimodal/mcp";
    selected_.CLIClientID = std::string(login::testsupport::kClientID);
    selected_.BackendID = "lane-a";
    profile_ = dir_.File("zelnor/dev/credential.json");

    services_ = DefaultServices();
    services_.environments.configureEnvironment = [this](connection& c, const Getenv&) -> Status {
      c.selected = selected_;
      if (c.profile.empty()) c.profile = profile_;
      return Ok();
    };
    services_.signIn.managedAuthCommand = managedAuthCommand;
    services_.credentials.prepareProfileWithRejectedToken =
        [this](const Context& ctx, connection& conn, bool force, std::string_view rejected) {
          if (force) ++forced_;
          return PrepareProfileWithRejectedToken(ctx, conn, force, rejected);
        };
    services_.connect = [this](const Context& ctx, std::string_view url, std::string_view token,
                               const SessionOptions& options) -> Result<std::unique_ptr<Session>> {
      ++connects_;
      if (url != selected_.MCPURL) return Fail(Error::New("unexpected endpoint"));
      return ConnectMCP(ctx, service_->URL(), token, options);
    };

    // The user's browser approves at once; nothing is ever pasted.
    ctx_ = WithSystemURLOpener(
        login::WithCallbackInput(auth_.Attach(Context::Background()),
                                 [](std::span<char>) -> Result<size_t> { return size_t{0}; }),
        browser_.Opener());
  }

  Captured Go(std::vector<std::string> args) {
    Captured c;
    Getenv getenv = [](std::string_view) { return std::string(); };
    c.code = RunWith(services_, ctx_, args, c.Out(), c.Err(), getenv);
    outputs_ += c.out + c.err;
    return c;
  }

  // The token endpoint answers the code exchange and later refreshes, in order.
  void ScriptTokens(std::vector<std::pair<std::string, int64_t>> answers) {
    std::vector<login::testsupport::Answer> script;
    for (const auto& [suffix, expires_in] : answers) {
      login::TokenResponse r = SampleResponse(selected_.Issuer, selected_.MCPURL, suffix);
      r.ExpiresIn = expires_in;
      script.push_back({200, ResponseBody(r)});
    }
    auth_.ScriptToken(script);
  }

  size_t TokenRequests() const { return auth_.Requests(login::kTokenPath).size(); }

  // The bearer tokens the fake service saw, in order, without repeats in a row.
  std::vector<std::string> BearersSeen() const {
    std::vector<std::string> out;
    for (const auto& r : service_->Requests()) {
      std::string b = r.headers.Get("Authorization");
      if (out.empty() || out.back() != b) out.push_back(b);
    }
    return out;
  }

  void SignIn() {
    Captured c = Go({"auth", "login"});
    ASSERT_EQ(c.code, 0) << c.err;
    EXPECT_EQ(Member(c.Result(), "authenticated"), "true");
    EXPECT_EQ(Member(c.Result(), "workspace_id"), "ws-1");
    EXPECT_EQ(browser_.opened(), 1);
    ASSERT_EQ(TokenRequests(), 1u);
    service_->ClearRequests();
  }

  void TearDown() override {
    // No token, code, state or verifier reached either stream of any command.
    std::vector<std::string> secrets;
    for (const auto& r : auth_.Requests(login::kTokenPath)) {
      auto form = testsupport::QueryOf("?" + r.body);
      for (const char* key : {"code", "code_verifier", "refresh_token"}) {
        if (!form[key].empty()) secrets.push_back(form[key]);
      }
    }
    for (const std::string& s : secrets) {
      EXPECT_EQ(outputs_.find(s), std::string::npos) << "secret printed";
    }
    ExpectNoSecret(outputs_);
  }

  login::testsupport::FakeAuthorizationServer auth_;
  std::unique_ptr<testsupport::FakeService> service_;
  login::testsupport::PrivateTempDir dir_;
  testsupport::ApprovingBrowser browser_{auth_.Issuer()};
  environmentConfig selected_;
  std::string profile_;
  Services services_;
  Context ctx_;
  int connects_ = 0;
  int forced_ = 0;
  std::string outputs_;
};

TEST_F(ManagedEndToEndTest, SignInThenServiceCommandsUseTheProfile) {
  ScriptTokens({{"1", 3600}});
  SignIn();
  EXPECT_EQ(connects_, 1);  // the verification after sign-in

  Captured list = Go({"project", "list"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_NE(list.out.find("\"project_id\": \"p1\""), std::string::npos) << list.out;
  std::vector<testsupport::SeenRequest> seen = service_->Requests();
  ASSERT_FALSE(seen.empty());
  for (const auto& r : seen) {
    EXPECT_EQ(r.headers.Get("Authorization"), "Bearer at-new-1");
    EXPECT_EQ(r.headers.Get("X-Zelnor-Workspace-Id"), "ws-1");
    EXPECT_EQ(r.headers.Get("X-Backend-Id"), "lane-a");
  }
  EXPECT_EQ(TokenRequests(), 1u);  // a fresh token is used as it is

  // An explicit workspace wins over the profile's.
  service_->ClearRequests();
  ASSERT_EQ(Go({"project", "list", "--workspace-id", "ws-2"}).code, 0);
  EXPECT_EQ(service_->Requests().front().headers.Get("X-Zelnor-Workspace-Id"), "ws-2");

  Captured status = Go({"auth", "status"});
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(Member(status.Result(), "authenticated"), "true");
  EXPECT_EQ(Member(status.Result(), "renewal_due"), "false");

  Captured logout = Go({"auth", "logout"});
  ASSERT_EQ(logout.code, 0) << logout.err;
  EXPECT_EQ(Member(logout.Result(), "server_revoked"), "true");
  EXPECT_EQ(auth_.Requests(login::kRevokePath).size(), 1u);

  Captured after = Go({"project", "list"});
  EXPECT_EQ(after.code, 3);
  EXPECT_EQ(Member(after.ErrorBody(), "code"), "AUTH_REQUIRED");
}

TEST_F(ManagedEndToEndTest, AShortLivedTokenIsRenewedBeforeTheNextCommand) {
  ScriptTokens({{"1", 60}, {"2", 3600}});
  SignIn();
  Captured list = Go({"project", "list"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(TokenRequests(), 2u);
  EXPECT_EQ(BearersSeen(), std::vector<std::string>{"Bearer at-new-2"});
  EXPECT_EQ(forced_, 0);

  // The renewed token is good for an hour: the next command renews nothing.
  ASSERT_EQ(Go({"project", "list"}).code, 0);
  EXPECT_EQ(TokenRequests(), 2u);
}

TEST_F(ManagedEndToEndTest, AnUnauthorizedHandshakeLeadsToExactlyOneForcedRefresh) {
  ScriptTokens({{"1", 3600}, {"2", 3600}});
  SignIn();
  service_->FailNext(1, 401);
  Captured list = Go({"project", "list"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(TokenRequests(), 2u);
  EXPECT_EQ(forced_, 1);
  EXPECT_EQ(BearersSeen(), (std::vector<std::string>{"Bearer at-new-1", "Bearer at-new-2"}));
}

TEST_F(ManagedEndToEndTest, ASecondRefusalAfterTheForcedRefreshIsTheConnectionError) {
  ScriptTokens({{"1", 3600}, {"2", 3600}});
  SignIn();
  service_->FailNext(2, 401);
  Captured list = Go({"project", "list"});
  EXPECT_EQ(list.code, 4);
  EXPECT_EQ(Member(list.ErrorBody(), "code"), "MCP_CONNECT_FAILED");
  EXPECT_EQ(TokenRequests(), 2u);
  EXPECT_EQ(forced_, 1);
}

TEST_F(ManagedEndToEndTest, ARefusedRefreshAfterAnUnauthorizedHandshakeReportsTheConnection) {
  ScriptTokens({{"1", 3600}});
  auth_.SetTokenFallback({400, R"({"error":"invalid_grant"})"});
  SignIn();
  service_->FailNext(1, 401);
  Captured list = Go({"project", "list"});
  EXPECT_EQ(list.code, 4);
  EXPECT_EQ(Member(list.ErrorBody(), "code"), "MCP_CONNECT_FAILED");
  EXPECT_EQ(TokenRequests(), 2u);
  EXPECT_EQ(forced_, 1);
  EXPECT_EQ(BearersSeen(), std::vector<std::string>{"Bearer at-new-1"});
}

}  // namespace
}  // namespace zelnor::capabilitycli
