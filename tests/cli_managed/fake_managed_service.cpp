// A loopback fake of the hosted service for tests that run the built command line in
// managed-profile mode: one HTTPS origin on 127.0.0.1 that is both the authorisation server and
// the MCP endpoint, as a deployment environment requires (the issuer is "https://127.0.0.1:PORT/"
// and the MCP endpoint "https://127.0.0.1:PORT/multimodal/mcp"). The authorisation server is the
// shared fake of tests/support/fake_authorization_server.h issuing grants; the MCP endpoint is a
// route on its origin. Its certificate is issued at start by a throw-away test authority.
//
//   fake_managed_service
//
// Authorisation server:
//   - the metadata document;
//   - the authorisation endpoint answers 302 to the request's loopback redirect_uri with a new
//     code, the state and the issuer, as a consent page does once the user approved;
//   - the token endpoint redeems a code once (client, redirect URI, resource and the PKCE verifier
//     checked against the challenge) and a refresh token once (it rotates on every refresh); it
//     grants the scope the authorisation request asked for, for workspace "ws-1";
//   - the revocation endpoint answers 200.
// MCP endpoint: requests whose bearer token is the last access token issued are passed to a fake
// MCP service (tests/support/fake_service.h) in the same process; any other token is answered 401.
// zelnor_projects_list answers one page with project "p1".
//
// Standard input, one command a line, each acknowledged by {"event":"ack","command":...} once done:
//   expires N     tokens issued from now on live N seconds (3600 at start)
//   reject N      the next N MCP requests are answered 401 whatever their token
//   sync          nothing (every event of a request answered before it was printed before the ack)
// End of input stops the server.
//
// Standard output, one JSON object per line:
//   {"event":"ready","issuer":...,"mcp_url":...,"ca_file":...}
//   {"event":"authorize","status":N,"code":...,"client_id":...,"redirect_uri":...,"scope":...}
//   {"event":"token","status":N,"grant_type":...,"code":...,"code_verifier":...,
//    "refresh_token":...,"issued_access_token":...,"issued_refresh_token":...,"expires_in":N,
//    "error":...}
//   {"event":"mcp","status":N,"method":...,"authorization":...,"workspace":...,"backend":...,
//    "body":...}
//   {"event":"revoke","body":...}
// Secrets are printed on purpose: the test checks that none of them reaches the command's output.
#include <httplib.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tests/support/fake_authorization_server.h"
#include "tests/support/fake_service.h"
#include "zelnor/base/http/client.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/capability/toolnames/toolnames.h"
#include "zelnor/capabilitymcp/login/endpoints.h"

namespace {

namespace oauth = zelnor::testsupport::oauth;
using zelnor::json::Quote;

constexpr std::string_view kMCPPath = "/multimodal/mcp";
constexpr char kProjectPage[] =
    R"({"items":[{"project_id":"p1","workspace_id":"ws-1","title":"First",)"
    R"("type":"workflow_canvas"}],"page":1,"page_size":20,"total":1,"total_pages":1})";

// Headers of one hop (or pseudo headers of the HTTP library) that are not passed on.
bool IsHopHeader(std::string_view name) {
  static constexpr std::string_view kNames[] = {"Host",       "Content-Length", "Transfer-Encoding",
                                                "Connection", "Keep-Alive",     "Content-Type",
                                                "Expect",     "REMOTE_ADDR",    "REMOTE_PORT",
                                                "LOCAL_ADDR", "LOCAL_PORT",     "Accept-Encoding"};
  for (std::string_view n : kNames) {
    if (zelnor::http::EqualHeaderName(n, name)) return true;
  }
  return false;
}

class Service {
 public:
  Service() : auth_(std::string(kMCPPath.substr(1))) {}

  bool Start() {
    auto mcp = zelnor::testsupport::FakeService::Start();
    if (!mcp) {
      std::cerr << mcp.error().Text() << "\n";
      return false;
    }
    mcp_ = std::move(*mcp);
    mcp_->SetStructuredResult(zelnor::toolnames::kProjectsList, kProjectPage);
    const std::string inner = mcp_->Origin();
    mcp_port_ = std::atoi(inner.substr(inner.rfind(':') + 1).c_str());

    auth_.IssueGrants();
    auth_.OnAuthorize([this](const oauth::AuthorizeEvent& e) {
      Print(R"({"event":"authorize","status":)" + std::to_string(e.status) + R"(,"code":)" +
            Quote(e.code) + R"(,"client_id":)" + Quote(e.client_id) + R"(,"redirect_uri":)" +
            Quote(e.redirect_uri) + R"(,"scope":)" + Quote(e.scope) + "}");
    });
    auth_.OnToken([this](const oauth::TokenEvent& e) {
      Print(R"({"event":"token","status":)" + std::to_string(e.status) + R"(,"grant_type":)" +
            Quote(e.grant_type) + R"(,"code":)" + Quote(e.code) + R"(,"code_verifier":)" +
            Quote(e.code_verifier) + R"(,"refresh_token":)" + Quote(e.refresh_token) +
            R"(,"issued_access_token":)" + Quote(e.issued_access_token) +
            R"(,"issued_refresh_token":)" + Quote(e.issued_refresh_token) + R"(,"expires_in":)" +
            std::to_string(e.expires_in) + R"(,"error":)" + Quote(e.error) + "}");
    });
    auth_.OnRequest([this](const oauth::SeenRequest& r, int) {
      if (r.path == "/" + std::string(zelnor::capabilitymcp::login::kRevokePath) &&
          r.method == "POST") {
        Print(R"({"event":"revoke","body":)" + Quote(r.body) + "}");
      }
    });
    auth_.Route(std::string(kMCPPath),
                [this](const httplib::Request& req, httplib::Response& res) { MCP(req, res); });
    return true;
  }

  std::string Issuer() const { return auth_.Issuer(); }
  std::string MCPURL() const { return auth_.Resource(); }

  void Command(const std::string& line) {
    const size_t space = line.find(' ');
    const std::string name = line.substr(0, space);
    const int value = space == std::string::npos ? 0 : std::atoi(line.c_str() + space + 1);
    if (name == "expires") auth_.SetExpiresIn(value);
    if (name == "reject") {
      std::lock_guard<std::mutex> g(mu_);
      rejections_ = value;
    }
    Print(R"({"event":"ack","command":)" + Quote(line) + "}");
  }

  void Print(const std::string& line) {
    std::lock_guard<std::mutex> g(out_mu_);
    std::cout << line << "\n" << std::flush;
  }

 private:
  // The MCP endpoint: the bearer token checked, then the request passed to the fake MCP service.
  void MCP(const httplib::Request& req, httplib::Response& res) {
    const std::string authorization = req.get_header_value("Authorization");
    const std::string access_token = auth_.IssuedAccessToken();
    bool refused;
    {
      std::lock_guard<std::mutex> g(mu_);
      refused =
          rejections_ > 0 || access_token.empty() || authorization != "Bearer " + access_token;
      if (rejections_ > 0) --rejections_;
    }
    if (refused) {
      res.status = 401;
      res.set_header("WWW-Authenticate", R"(Bearer error="invalid_token")");
      res.set_content(R"({"error":"invalid_token"})", "application/json");
    } else {
      Forward(req, res);
    }
    Print(R"({"event":"mcp","status":)" + std::to_string(res.status) + R"(,"method":)" +
          Quote(req.method) + R"(,"authorization":)" + Quote(authorization) + R"(,"workspace":)" +
          Quote(req.get_header_value("X-Zelnor-Workspace-Id")) + R"(,"backend":)" +
          Quote(req.get_header_value("X-Backend-Id")) + R"(,"body":)" + Quote(req.body) + "}");
  }

  void Forward(const httplib::Request& req, httplib::Response& res) {
    httplib::Client client("127.0.0.1", mcp_port_);
    client.set_read_timeout(60, 0);
    httplib::Headers out;
    for (const auto& [name, value] : req.headers) {
      if (!IsHopHeader(name)) out.emplace(name, value);
    }
    httplib::Result r =
        req.method == "POST"
            ? client.Post("/mcp", out, req.body, req.get_header_value("Content-Type").c_str())
        : req.method == "DELETE" ? client.Delete("/mcp", out)
                                 : client.Get("/mcp", out);
    if (!r) {
      res.status = 502;
      res.set_content("the MCP service behind did not answer", "text/plain");
      return;
    }
    for (const auto& [name, value] : r->headers) {
      if (!IsHopHeader(name)) res.set_header(name, value);
    }
    res.status = r->status;
    std::string content_type = r->get_header_value("Content-Type");
    if (content_type.empty()) content_type = "application/json";
    res.set_content(r->body, content_type);
  }

  std::unique_ptr<zelnor::testsupport::FakeService> mcp_;
  int mcp_port_ = 0;
  std::mutex mu_;
  int rejections_ = 0;
  std::mutex out_mu_;
  // Last, so that it stops first: its handlers use everything above.
  oauth::FakeAuthorizationServer auth_;
};

}  // namespace

int main() {
  (void)oauth::kProxyEnvironmentCleared;
  Service service;
  if (!service.Start()) {
    std::cerr << "cannot start the server\n";
    return 1;
  }
  service.Print(R"({"event":"ready","issuer":)" + Quote(service.Issuer()) + R"(,"mcp_url":)" +
                Quote(service.MCPURL()) + R"(,"ca_file":)" +
                Quote(oauth::TestAuthority::Get().ca_file()) + "}");
  std::string line;
  while (std::getline(std::cin, line)) service.Command(line);
  return 0;
}
