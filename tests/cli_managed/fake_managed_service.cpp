// A loopback fake of the hosted service for tests that run the built command line in
// managed-profile mode: one HTTPS origin on 127.0.0.1 that is both the authorisation server and
// the MCP endpoint, as a deployment environment requires (the issuer is "https://127.0.0.1:PORT/"
// and the MCP endpoint "https://127.0.0.1:PORT/multimodal/mcp"). Its certificate is issued at start
// by a throw-away test authority.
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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/fake_service.h"
#include "zelnor/base/crypto.h"
#include "zelnor/base/http/client.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/capability/toolnames/toolnames.h"
#include "zelnor/capabilitymcp/login/callback.h"
#include "zelnor/capabilitymcp/login/endpoints.h"
#include "zelnor/capabilitymcp/login/fake_authorization_server.h"

namespace {

namespace login = zelnor::capabilitymcp::login;
using login::testing::TestAuthority;
using zelnor::json::Quote;

constexpr std::string_view kMCPPath = "/multimodal/mcp";
constexpr char kWorkspace[] = "ws-1";
constexpr char kGrant[] = "grant-1";
constexpr char kSubject[] = "user-1";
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

// The parameters of a query or form body; a parameter given twice counts as missing.
std::map<std::string, std::string> ParseForm(std::string_view text) {
  std::map<std::string, std::string> out;
  auto pairs = login::parseQuery(text);
  if (!pairs) return out;
  std::map<std::string, int> seen;
  for (auto& [k, v] : *pairs) {
    if (++seen[k] == 1) {
      out[k] = v;
    } else {
      out.erase(k);
    }
  }
  return out;
}

std::string NewSecret(std::string_view prefix) {
  auto token = zelnor::RandomToken(24);
  if (!token) {
    std::cerr << "no random source\n";
    std::exit(1);
  }
  return std::string(prefix) + *token;
}

// An issued authorisation code and what its request asked for.
struct Grant {
  std::string client_id;
  std::string redirect_uri;
  std::string resource;
  std::string scope;
  std::string challenge;
};

class Server {
 public:
  Server()
      : https_(TestAuthority::Get().cert_file().c_str(), TestAuthority::Get().key_file().c_str()) {}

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

    if (!https_.is_valid()) return false;
    port_ = https_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return false;
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Handle(req, res);
    };
    https_.Get(".*", handler);
    https_.Post(".*", handler);
    https_.Delete(".*", handler);
    thread_ = std::thread([this] { https_.listen_after_bind(); });
    while (!https_.is_running()) std::this_thread::yield();
    return true;
  }

  void Stop() {
    https_.stop();
    if (thread_.joinable()) thread_.join();
    mcp_.reset();
  }

  std::string Issuer() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string MCPURL() const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(kMCPPath);
  }

  void Command(const std::string& line) {
    const size_t space = line.find(' ');
    const std::string name = line.substr(0, space);
    const int value = space == std::string::npos ? 0 : std::atoi(line.c_str() + space + 1);
    {
      std::lock_guard<std::mutex> g(mu_);
      if (name == "expires") expires_in_ = value;
      if (name == "reject") rejections_ = value;
    }
    Print(R"({"event":"ack","command":)" + Quote(line) + "}");
  }

  void Print(const std::string& line) {
    std::lock_guard<std::mutex> g(out_mu_);
    std::cout << line << "\n" << std::flush;
  }

 private:
  std::string Metadata() const {
    const std::string i = Issuer();
    return R"({"issuer":")" + i + R"(","authorization_endpoint":")" + i +
           std::string(login::kAuthorizePath) + R"(","token_endpoint":")" + i +
           std::string(login::kTokenPath) + R"(","revocation_endpoint":")" + i +
           std::string(login::kRevokePath) +
           R"(","code_challenge_methods_supported":["S256"],)"
           R"("token_endpoint_auth_methods_supported":["none"],)"
           R"("grant_types_supported":["authorization_code","refresh_token"],)"
           R"("response_types_supported":["code"]})";
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    const auto at = [](std::string_view relative) { return "/" + std::string(relative); };
    if (req.path == at(login::kMetadataPath) && req.method == "GET") {
      res.set_content(Metadata(), "application/json");
    } else if (req.path == at(login::kAuthorizePath) && req.method == "GET") {
      Authorize(req, res);
    } else if (req.path == at(login::kTokenPath) && req.method == "POST") {
      Token(req, res);
    } else if (req.path == at(login::kRevokePath) && req.method == "POST") {
      Print(R"({"event":"revoke","body":)" + Quote(req.body) + "}");
      res.status = 200;
    } else if (req.path == kMCPPath) {
      MCP(req, res);
    } else {
      res.status = 404;
      res.set_content("not found", "text/plain");
    }
  }

  // The consent page, approved at once: a redirect to the loopback callback.
  void Authorize(const httplib::Request& req, httplib::Response& res) {
    const size_t q = req.target.find('?');
    auto p = ParseForm(q == std::string::npos ? "" : std::string_view(req.target).substr(q + 1));
    const std::string& redirect = p["redirect_uri"];
    const bool ok = p["response_type"] == "code" && p["code_challenge_method"] == "S256" &&
                    !p["code_challenge"].empty() && !p["state"].empty() &&
                    !p["client_id"].empty() && !p["scope"].empty() && p["resource"] == MCPURL() &&
                    redirect.starts_with("http://127.0.0.1:") && redirect.ends_with("/callback");
    std::string code;
    if (ok) {
      code = NewSecret("code-");
      std::lock_guard<std::mutex> g(mu_);
      codes_[code] =
          Grant{p["client_id"], redirect, p["resource"], p["scope"], p["code_challenge"]};
      res.set_redirect(redirect + "?code=" + httplib::detail::encode_query_param(code) +
                       "&state=" + httplib::detail::encode_query_param(p["state"]) +
                       "&iss=" + httplib::detail::encode_query_param(Issuer()));
    } else {
      res.status = 400;
      res.set_content("bad authorization request", "text/plain");
    }
    Print(R"({"event":"authorize","status":)" + std::to_string(res.status) + R"(,"code":)" +
          Quote(code) + R"(,"client_id":)" + Quote(p["client_id"]) + R"(,"redirect_uri":)" +
          Quote(redirect) + R"(,"scope":)" + Quote(p["scope"]) + "}");
  }

  void Token(const httplib::Request& req, httplib::Response& res) {
    auto f = ParseForm(req.body);
    std::string error;
    std::optional<Grant> grant;
    std::string issued_access, issued_refresh;
    int expires_in = 0;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (f["grant_type"] == "authorization_code") {
        auto it = codes_.find(f["code"]);
        if (it == codes_.end()) {
          error = "invalid_grant";
        } else {
          Grant c = it->second;
          codes_.erase(it);  // a code is redeemed once, whatever the outcome
          const std::string challenge = zelnor::Base64URLEncode(zelnor::Sha256(f["code_verifier"]));
          if (f["client_id"] != c.client_id || f["redirect_uri"] != c.redirect_uri ||
              f["resource"] != c.resource || f["code_verifier"].empty() ||
              challenge != c.challenge) {
            error = "invalid_grant";
          } else {
            grant = c;
          }
        }
      } else if (f["grant_type"] == "refresh_token") {
        if (!refresh_token_.empty() && f["refresh_token"] == refresh_token_ &&
            f["client_id"] == granted_.client_id && f["resource"] == granted_.resource) {
          grant = granted_;
        } else {
          error = "invalid_grant";
        }
      } else {
        error = "unsupported_grant_type";
      }
      if (grant) {
        granted_ = *grant;
        access_token_ = issued_access = NewSecret("at-");
        refresh_token_ = issued_refresh = NewSecret("rt-");
        expires_in = expires_in_;
      }
    }
    if (grant) {
      res.status = 200;
      res.set_content(R"({"access_token":)" + Quote(issued_access) + R"(,"refresh_token":)" +
                          Quote(issued_refresh) + R"(,"token_type":"Bearer","expires_in":)" +
                          std::to_string(expires_in) + R"(,"scope":)" + Quote(grant->scope) +
                          R"(,"issuer":)" + Quote(Issuer()) + R"(,"resource":)" +
                          Quote(grant->resource) + R"(,"client_id":)" + Quote(grant->client_id) +
                          R"(,"subject":")" + kSubject + R"(","workspace_id":")" + kWorkspace +
                          R"(","grant_id":")" + kGrant + R"("})",
                      "application/json");
    } else {
      res.status = 400;
      res.set_content(R"({"error":)" + Quote(error) + "}", "application/json");
    }
    Print(R"({"event":"token","status":)" + std::to_string(res.status) + R"(,"grant_type":)" +
          Quote(f["grant_type"]) + R"(,"code":)" + Quote(f["code"]) + R"(,"code_verifier":)" +
          Quote(f["code_verifier"]) + R"(,"refresh_token":)" + Quote(f["refresh_token"]) +
          R"(,"issued_access_token":)" + Quote(issued_access) + R"(,"issued_refresh_token":)" +
          Quote(issued_refresh) + R"(,"expires_in":)" + std::to_string(expires_in) +
          R"(,"error":)" + Quote(error) + "}");
  }

  // The MCP endpoint: the bearer token checked, then the request passed to the fake MCP service.
  void MCP(const httplib::Request& req, httplib::Response& res) {
    const std::string authorization = req.get_header_value("Authorization");
    bool refused;
    {
      std::lock_guard<std::mutex> g(mu_);
      refused =
          rejections_ > 0 || access_token_.empty() || authorization != "Bearer " + access_token_;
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

  httplib::SSLServer https_;
  int port_ = 0;
  std::thread thread_;
  std::unique_ptr<zelnor::testsupport::FakeService> mcp_;
  int mcp_port_ = 0;

  std::mutex mu_;
  std::map<std::string, Grant> codes_;
  Grant granted_;
  std::string access_token_;
  std::string refresh_token_;
  int expires_in_ = 3600;
  int rejections_ = 0;
  std::mutex out_mu_;
};

}  // namespace

int main() {
  (void)login::testing::kProxyEnvironmentCleared;
  Server server;
  if (!server.Start()) {
    std::cerr << "cannot start the server\n";
    return 1;
  }
  server.Print(R"({"event":"ready","issuer":)" + Quote(server.Issuer()) + R"(,"mcp_url":)" +
               Quote(server.MCPURL()) + R"(,"ca_file":)" + Quote(TestAuthority::Get().ca_file()) +
               "}");
  std::string line;
  while (std::getline(std::cin, line)) server.Command(line);
  server.Stop();
  return 0;
}
