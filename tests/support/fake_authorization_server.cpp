/*
 * Plays the authorization server of an OAuth login over TLS on a loopback port, with a certificate
 * from a throwaway authority made by the openssl command. Requests without a route of their own
 * get answers set by the test, or, once IssueGrants was called, real codes and tokens checked
 * against the PKCE challenge. Server threads and the test share State, whose changing fields are
 * guarded by mu; observers and routes are copied under the lock and called without it, so they may
 * call back into the server. HangUpPeer and ClosedPort stand for endpoints that drop a request or
 * do not listen.
 */
#include "tests/support/fake_authorization_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "zelnor/base/crypto.h"
#include "zelnor/capabilitymcp/login/callback.h"
#include "zelnor/capabilitymcp/login/callback_internal.h"
#include "zelnor/capabilitymcp/login/endpoints.h"

namespace zelnor::testsupport::oauth {
namespace {

namespace login = capabilitymcp::login;

// Answer bodies may carry this mark because the port, and so the issuer, is known only after the
// server has bound. Handle replaces it when it sends the body.
constexpr std::string_view kIssuerMark = "@ISSUER@";

std::string At(std::string_view relative) { return "/" + std::string(relative); }

// The parameters of a query or form body; a parameter given twice counts as missing.
std::map<std::string, std::string> ParseForm(std::string_view text) {
  std::map<std::string, std::string> out;
  auto pairs = login::parseQuery(text);
  // Text that does not parse yields an empty map, so callers see each parameter as missing.
  if (!pairs) return out;
  std::map<std::string, int> seen;
  for (auto& [k, v] : *pairs) {
    // The count lives outside out so that a third occurrence does not bring the parameter back:
    // for a=1&a=2&a=3 the first stores 1, the second erases it and the third finds nothing to
    // erase.
    if (++seen[k] == 1) {
      out[k] = v;
    } else {
      out.erase(k);
    }
  }
  return out;
}

std::string NewSecret(std::string_view prefix) {
  auto token = RandomToken(24);
  if (!token) throw std::runtime_error("no random source");
  return std::string(prefix) + *token;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

// Named rather than anonymous: the server's state holds grants, and a member of internal linkage
// in it draws a warning wherever the unity build places this file.
namespace fake_authorization_internal {

// What an authorisation code was issued for.
struct Grant {
  std::string client_id;
  std::string redirect_uri;
  std::string resource;
  std::string scope;
  // The S256 challenge: the base64url form of the SHA-256 of a verifier that the client shows only
  // when it redeems the code.
  std::string challenge;
};

}  // namespace fake_authorization_internal

using fake_authorization_internal::Grant;

// ---- test authority ----------------------------------------------------------------------------

const TestAuthority& TestAuthority::Get() {
  // Built on first use and shared by the servers of the process, so openssl runs once; the
  // directory goes when the process exits normally.
  static const TestAuthority authority;
  return authority;
}

TestAuthority::~TestAuthority() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

TestAuthority::TestAuthority() {
  char tmpl[] = "/tmp/zelnor-oauth-ca-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
  // array.
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  ca_file_ = dir_ + "/ca.pem";
  cert_file_ = dir_ + "/server.pem";
  key_file_ = dir_ + "/server.key";
  const std::string ext = dir_ + "/server.ext";
  {
    std::FILE* f = std::fopen(ext.c_str(), "w");
    if (f == nullptr) throw std::runtime_error("cannot write extension file");
    // Clients connect to an IP address, and certificate checks match that against an IP entry in
    // subjectAltName, not against a DNS name.
    std::fputs(
        "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
        "extendedKeyUsage=serverAuth\n",
        f);
    std::fclose(f);
  }
  // With -nodes the private keys are written unencrypted, so no passphrase is asked for here or
  // when the server loads its key.
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // The steps depend on each other: the authority signs itself, the server key gets a signing
  // request, and the authority signs that. Joined by &&, the first failure ends the chain and
  // gives the non-zero status tested below.
  const std::string cmd =
      "cd " + dir_ + " && openssl req -x509" + ec +
      " -keyout ca.key -out ca.pem -days 2 -subj '/CN=zelnor test authority'" +
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign" +
      " && openssl req" + ec + " -keyout server.key -out server.csr -subj '/CN=127.0.0.1'" +
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial" +
      " -out server.pem -days 2 -extfile server.ext";
  // The parentheses make the redirection cover the whole chain, not just its last command.
  const std::string quiet = "(" + cmd + ") >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) throw std::runtime_error("openssl failed: " + cmd);
}

// ---- the server --------------------------------------------------------------------------------

struct FakeAuthorizationServer::State {
  explicit State(std::string resource)
      : server(TestAuthority::Get().cert_file().c_str(), TestAuthority::Get().key_file().c_str()),
        resource_path(std::move(resource)) {}

  std::string Issuer() const { return "https://127.0.0.1:" + std::to_string(port) + "/"; }
  std::string Resource() const { return Issuer() + resource_path; }

  void Handle(const httplib::Request& req, httplib::Response& res);
  void Authorize(const httplib::Request& req, httplib::Response& res);
  // The issuing token endpoint; fills the answer.
  void Issue(const httplib::Request& req, Answer& a);

  httplib::SSLServer server;
  std::string resource_path;
  int port = 0;
  std::thread thread;

  // Guards the fields below it. The port is not among them: it is written once, before the
  // listening thread starts.
  mutable std::mutex mu;
  std::condition_variable released_cv;
  Answer metadata;
  std::deque<Answer> token;
  // Sent for a token request when the script is used up and no grantee is set.
  Answer token_fallback{500, R"({"error":"server_error"})"};
  Answer revoke{200, ""};
  std::vector<SeenRequest> seen;
  int token_requests = 0;
  // Number of the token request to hold. Numbers start at 1, so 0 holds none.
  int hold = 0;
  // Stays true once set, so a request held after Release passes straight through.
  bool released = false;
  std::map<std::string, std::function<void(const httplib::Request&, httplib::Response&)>> routes;

  std::function<void(const SeenRequest&, int)> on_request;
  std::function<void(int)> on_hold;
  std::function<void(const AuthorizeEvent&)> on_authorize;
  std::function<void(const TokenEvent&)> on_token;

  // Issuing grants.
  std::optional<Grantee> grantee;
  int expires_in = 3600;
  std::map<std::string, Grant> codes;
  // What the latest tokens were issued for; a refresh must come from the same client and for the
  // same resource.
  Grant granted;
  std::string access_token;
  std::string refresh_token;
};

// Picks the answer in a fixed order: a route for the exact path, then the issuing consent page,
// then the configured answers. Choosing and counting happen under mu, while observers, the hold
// and the issuing of tokens come after the lock is let go.
void FakeAuthorizationServer::State::Handle(const httplib::Request& req, httplib::Response& res) {
  std::function<void(const httplib::Request&, httplib::Response&)> route;
  {
    std::lock_guard<std::mutex> g(mu);
    if (auto it = routes.find(req.path); it != routes.end()) route = it->second;
  }
  if (route) {
    // A routed request returns before it is recorded, so it neither shows in Requests nor counts
    // as a token request.
    route(req, res);
    return;
  }
  if (req.path == At(login::kAuthorizePath) && req.method == "GET") {
    bool issuing;
    {
      std::lock_guard<std::mutex> g(mu);
      issuing = grantee.has_value();
    }
    // Without a grantee the consent path falls through to the general case below, where it is
    // recorded and answered with 404.
    if (issuing) {
      {
        std::lock_guard<std::mutex> g(mu);
        seen.push_back({req.method, req.path, req.body, req.get_header_value("Content-Type"),
                        req.get_header_value("Accept"), req.remote_addr, req.remote_port});
      }
      Authorize(req, res);
      return;
    }
  }

  Answer a;
  SeenRequest request{req.method,
                      req.path,
                      req.body,
                      req.get_header_value("Content-Type"),
                      req.get_header_value("Accept"),
                      req.remote_addr,
                      req.remote_port};
  int n = 0;
  bool held = false;
  bool issue = false;
  std::function<void(const SeenRequest&, int)> observe;
  std::function<void(int)> observe_hold;
  {
    std::lock_guard<std::mutex> g(mu);
    seen.push_back(request);
    observe = on_request;
    observe_hold = on_hold;
    if (req.path == At(login::kMetadataPath)) {
      a = metadata;
    } else if (req.path == At(login::kTokenPath)) {
      n = ++token_requests;
      held = n == hold;
      // Scripted answers come before issuing. With two scripted answers and a grantee, token
      // requests 1 and 2 get the script and request 3 gets real tokens.
      if (!token.empty()) {
        a = token.front();
        token.pop_front();
      } else if (grantee) {
        issue = true;
      } else {
        a = token_fallback;
      }
    } else if (req.path == At(login::kRevokePath)) {
      a = revoke;
    } else {
      a = Answer{404, "not found", "text/plain"};
    }
  }
  // The answer was picked above, so a script or fallback changed from inside this observer takes
  // effect from the next request on.
  if (observe) observe(request, n);
  if (held) {
    // Called before the wait, so a test learns that the request has arrived and can act while it
    // is held. Since Issue runs after the wait, a held request has no tokens issued until Release.
    if (observe_hold) observe_hold(n);
    std::unique_lock<std::mutex> lock(mu);
    released_cv.wait(lock, [this] { return released; });
  }
  if (issue) Issue(req, a);

  res.status = a.status;
  for (const auto& [k, v] : a.headers) res.set_header(k, v);
  const std::string issuer = Issuer();
  // The search goes on behind the inserted issuer, so inserted text is not scanned again and each
  // mark in the body is replaced.
  for (size_t at = a.body.find(kIssuerMark); at != std::string::npos;
       at = a.body.find(kIssuerMark, at + issuer.size())) {
    a.body.replace(at, kIssuerMark.size(), issuer);
  }
  // An empty type sends the body without setting a Content-Type here, so a test can leave the
  // header out or give it through headers.
  if (a.content_type.empty()) {
    res.body = a.body;
  } else {
    res.set_content(a.body, a.content_type);
  }
}

// The consent page, approved at once: a redirect to the loopback callback.
void FakeAuthorizationServer::State::Authorize(const httplib::Request& req,
                                               httplib::Response& res) {
  // Parsed from the raw target, so that a parameter sent twice counts as missing here as it does
  // in a token request.
  const size_t q = req.target.find('?');
  auto p = ParseForm(q == std::string::npos ? "" : std::string_view(req.target).substr(q + 1));
  // The reference stays valid although later p[...] lookups may insert keys, because std::map does
  // not move its elements.
  const std::string& redirect = p["redirect_uri"];
  const bool ok = p["response_type"] == "code" && p["code_challenge_method"] == "S256" &&
                  !p["code_challenge"].empty() && !p["state"].empty() && !p["client_id"].empty() &&
                  !p["scope"].empty() && p["resource"] == Resource() &&
                  redirect.starts_with("http://127.0.0.1:") && redirect.ends_with("/callback");
  AuthorizeEvent event;
  std::function<void(const AuthorizeEvent&)> observe;
  if (ok) {
    event.code = NewSecret("code-");
    // Held to the end of this block and released before mu is locked again for the observer; the
    // mutex is not recursive, so the two scopes must not overlap.
    std::lock_guard<std::mutex> g(mu);
    // Stored before the redirect goes out, so the client can redeem the code as soon as its
    // callback is reached.
    codes[event.code] =
        Grant{p["client_id"], redirect, p["resource"], p["scope"], p["code_challenge"]};
    res.set_redirect(redirect + "?code=" + httplib::detail::encode_query_param(event.code) +
                     "&state=" + httplib::detail::encode_query_param(p["state"]) +
                     "&iss=" + httplib::detail::encode_query_param(Issuer()));
  } else {
    res.status = 400;
    res.set_content("bad authorization request", "text/plain");
  }
  {
    std::lock_guard<std::mutex> g(mu);
    observe = on_authorize;
  }
  // The observer also hears of refused requests: their event has status 400 and an empty code.
  event.status = res.status;
  event.client_id = p["client_id"];
  event.redirect_uri = redirect;
  event.scope = p["scope"];
  if (observe) observe(event);
}

// Redeems a code or a refresh token and writes the JSON answer. The check, the removal of the code
// and the new tokens share one lock, so of two requests racing with the same code only one can
// succeed.
void FakeAuthorizationServer::State::Issue(const httplib::Request& req, Answer& a) {
  auto f = ParseForm(req.body);
  TokenEvent event;
  event.grant_type = f["grant_type"];
  event.code = f["code"];
  event.code_verifier = f["code_verifier"];
  event.refresh_token = f["refresh_token"];
  std::optional<Grant> grant;
  Grantee who;
  std::function<void(const TokenEvent&)> observe;
  {
    std::lock_guard<std::mutex> g(mu);
    observe = on_token;
    // Has a value here: Handle asks for issuing only when a grantee is set, and IssueGrants can
    // replace it but not clear it.
    who = *grantee;
    if (f["grant_type"] == "authorization_code") {
      auto it = codes.find(f["code"]);
      if (it == codes.end()) {
        event.error = "invalid_grant";
      } else {
        Grant c = it->second;
        codes.erase(it);  // a code is redeemed once, whatever the outcome
        // Repeats the client's S256 computation on the verifier; only the party that began the
        // login can match the challenge stored with the code.
        const std::string challenge = Base64URLEncode(Sha256(f["code_verifier"]));
        if (f["client_id"] != c.client_id || f["redirect_uri"] != c.redirect_uri ||
            f["resource"] != c.resource || f["code_verifier"].empty() || challenge != c.challenge) {
          event.error = "invalid_grant";
        } else {
          grant = c;
        }
      }
    } else if (f["grant_type"] == "refresh_token") {
      // The empty check matters before the first grant: a request without refresh_token reads as
      // an empty string and would equal the empty stored one.
      if (!refresh_token.empty() && f["refresh_token"] == refresh_token &&
          f["client_id"] == granted.client_id && f["resource"] == granted.resource) {
        grant = granted;
      } else {
        event.error = "invalid_grant";
      }
    } else {
      event.error = "unsupported_grant_type";
    }
    if (grant) {
      granted = *grant;
      access_token = event.issued_access_token = NewSecret("at-");
      // A refresh replaces both tokens, so the refresh token just used gets invalid_grant the next
      // time.
      refresh_token = event.issued_refresh_token = NewSecret("rt-");
      event.expires_in = expires_in;
    }
  }
  if (grant) {
    a = Answer{200, R"({"access_token":)" + Quote(event.issued_access_token) +
                        R"(,"refresh_token":)" + Quote(event.issued_refresh_token) +
                        R"(,"token_type":"Bearer","expires_in":)" +
                        std::to_string(event.expires_in) + R"(,"scope":)" + Quote(grant->scope) +
                        R"(,"issuer":)" + Quote(Issuer()) + R"(,"resource":)" +
                        Quote(grant->resource) + R"(,"client_id":)" + Quote(grant->client_id) +
                        R"(,"subject":)" + Quote(who.subject) + R"(,"workspace_id":)" +
                        Quote(who.workspace_id) + R"(,"grant_id":)" + Quote(who.grant_id) + "}"};
  } else {
    a = Answer{400, R"({"error":)" + Quote(event.error) + "}"};
  }
  event.status = a.status;
  if (observe) observe(event);
}

FakeAuthorizationServer::FakeAuthorizationServer(std::string resource_path)
    : state_(std::make_unique<State>(std::move(resource_path))) {
  State& s = *state_;
  if (!s.server.is_valid()) throw std::runtime_error("SSL server not valid");
  // Binding comes before GoodMetadata, which needs the port for its URLs. The metadata can be set
  // without the lock because no request is served until the thread below starts.
  s.port = s.server.bind_to_any_port("127.0.0.1");
  if (s.port <= 0) throw std::runtime_error("cannot bind");
  s.metadata = Answer{200, GoodMetadata()};
  auto handler = [&s](const httplib::Request& req, httplib::Response& res) { s.Handle(req, res); };
  s.server.Get(".*", handler);
  s.server.Post(".*", handler);
  s.server.Delete(".*", handler);
  // Listening blocks, hence the thread. The constructor returns only once the server reports that
  // it is running, so a test can connect at once.
  s.thread = std::thread([&s] { s.server.listen_after_bind(); });
  while (!s.server.is_running()) std::this_thread::yield();
}

FakeAuthorizationServer::~FakeAuthorizationServer() {
  // Must come first: a handler still held in Handle would keep the listening thread from
  // finishing, and the join below would not return.
  Release();
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

int FakeAuthorizationServer::port() const { return state_->port; }
std::string FakeAuthorizationServer::Issuer() const { return state_->Issuer(); }
std::string FakeAuthorizationServer::Resource() const { return state_->Resource(); }
std::string FakeAuthorizationServer::TokenEndpoint() const {
  return Issuer() + std::string(login::kTokenPath);
}

std::string FakeAuthorizationServer::GoodMetadata() const {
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

Context FakeAuthorizationServer::Attach(const Context& ctx) const {
  login::OAuthEnvironment env;
  // The authority that signed the server's certificate, without which a client has no reason to
  // accept it.
  env.ca_file = TestAuthority::Get().ca_file();
  return login::WithOAuthEnvironment(ctx, env);
}

void FakeAuthorizationServer::SetMetadata(Answer a) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->metadata = std::move(a);
}

void FakeAuthorizationServer::ScriptToken(std::vector<Answer> answers) {
  std::lock_guard<std::mutex> g(state_->mu);
  // Replaces what is left of an earlier script rather than adding to it.
  state_->token.assign(answers.begin(), answers.end());
}

void FakeAuthorizationServer::SetTokenFallback(Answer a) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->token_fallback = std::move(a);
}

void FakeAuthorizationServer::SetRevoke(Answer a) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->revoke = std::move(a);
}

void FakeAuthorizationServer::HoldTokenRequest(int n) {
  std::lock_guard<std::mutex> g(state_->mu);
  // Counted over the server's whole life, scripted and issued answers alike; a number already
  // passed holds nothing.
  state_->hold = n;
}

void FakeAuthorizationServer::Release() {
  std::lock_guard<std::mutex> g(state_->mu);
  // Set under the lock, so a handler between testing the flag and going to sleep cannot miss the
  // wake-up.
  state_->released = true;
  state_->released_cv.notify_all();
}

void FakeAuthorizationServer::OnRequest(std::function<void(const SeenRequest&, int)> f) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->on_request = std::move(f);
}

void FakeAuthorizationServer::OnHold(std::function<void(int)> f) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->on_hold = std::move(f);
}

void FakeAuthorizationServer::IssueGrants(Grantee grantee) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->grantee = std::move(grantee);
}

void FakeAuthorizationServer::SetExpiresIn(int seconds) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->expires_in = seconds;
}

void FakeAuthorizationServer::OnAuthorize(std::function<void(const AuthorizeEvent&)> f) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->on_authorize = std::move(f);
}

void FakeAuthorizationServer::OnToken(std::function<void(const TokenEvent&)> f) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->on_token = std::move(f);
}

std::string FakeAuthorizationServer::IssuedAccessToken() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->access_token;
}

void FakeAuthorizationServer::Route(
    std::string path, std::function<void(const httplib::Request&, httplib::Response&)> handler) {
  std::lock_guard<std::mutex> g(state_->mu);
  // The key is compared with the whole request path, leading slash included; a second handler for
  // a path replaces the first.
  state_->routes[std::move(path)] = std::move(handler);
}

std::vector<SeenRequest> FakeAuthorizationServer::Requests(std::string_view relative) const {
  std::lock_guard<std::mutex> g(state_->mu);
  std::vector<SeenRequest> out;
  for (const SeenRequest& r : state_->seen) {
    // An empty name selects every recorded request; otherwise the name has no leading slash, since
    // At adds it.
    if (relative.empty() || r.path == At(relative)) out.push_back(r);
  }
  return out;
}

// ---- peers -------------------------------------------------------------------------------------

HangUpPeer::HangUpPeer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the kernel picks a free one, which getsockname then reads back.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) {
    throw std::runtime_error("cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

// Shutting the listening socket down makes the blocked accept fail, which ends Serve and lets the
// join return.
HangUpPeer::~HangUpPeer() {
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  if (thread_.joinable()) thread_.join();
}

// Takes one connection at a time, reads a whole request and closes without a reply, so the client
// has sent everything but gets no response.
void HangUpPeer::Serve() {
  for (;;) {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string data;
    char buf[4096];
    for (;;) {
      const size_t end = data.find("\r\n\r\n");
      if (end != std::string::npos) {
        // Stays 0 for a request without a body length. The value starts 16 characters on, the
        // length of the header name with colon and space. With the blank line found at 100 and a
        // length of 20, reading stops at 124 bytes.
        size_t want = 0;
        const size_t cl = data.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) want = std::stoul(data.substr(cl + 16));
        if (data.size() >= end + 4 + want) break;
      }
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    // Counted before the close, so a client that has seen the hang-up finds its request in the
    // count.
    requests_.fetch_add(1);
    ::close(c);
  }
}

// Lets the kernel choose a free port and gives it back without ever listening, so a connection to
// it is refused while nothing else takes the port.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace zelnor::testsupport::oauth
