// Test support (included by tests only): a fake authorisation server over HTTPS on 127.0.0.1 with
// scripted answers, its test certificate authority (made once per process with the openssl command
// into a temporary directory), a raw TCP peer that reads a request and hangs up without answering,
// and a port on which nothing listens.
//
//   FakeAuthorizationServer server;
//   server.ScriptToken({{400, R"({"error":"invalid_grant"})"}});
//   Context ctx = server.Attach(Context::Background());   // trusts the test authority
//   auto r = exchangeToken(ctx, server.TokenEndpoint(), form, {});
//   server.Requests(kTokenPath)   // what the server saw
#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/capabilitymcp/login/endpoints.h"

namespace zelnor::capabilitymcp::login::testing {

// Loopback peers only: a proxy named by the environment that runs the tests must not take these
// requests.
inline const bool kProxyEnvironmentCleared = [] {
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
  return true;
}();

// A certificate authority and a server certificate for 127.0.0.1 signed by it, made once per
// process. The directory is removed at exit.
class TestAuthority {
 public:
  static const TestAuthority& Get() {
    static const TestAuthority authority;
    return authority;
  }
  const std::string& ca_file() const { return ca_file_; }
  const std::string& cert_file() const { return cert_file_; }
  const std::string& key_file() const { return key_file_; }

  ~TestAuthority() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

 private:
  TestAuthority() {
    char tmpl[] = "/tmp/zelnor-oauth-ca-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    ca_file_ = dir_ + "/ca.pem";
    cert_file_ = dir_ + "/server.pem";
    key_file_ = dir_ + "/server.key";
    const std::string ext = dir_ + "/server.ext";
    {
      std::FILE* f = std::fopen(ext.c_str(), "w");
      if (f == nullptr) throw std::runtime_error("cannot write extension file");
      std::fputs(
          "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
          "extendedKeyUsage=serverAuth\n",
          f);
      std::fclose(f);
    }
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string cmd =
        "cd " + dir_ + " && openssl req -x509" + ec +
        " -keyout ca.key -out ca.pem -days 2 -subj '/CN=zelnor test authority'" +
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign" +
        " && openssl req" + ec + " -keyout server.key -out server.csr -subj '/CN=127.0.0.1'" +
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial" +
        " -out server.pem -days 2 -extfile server.ext";
    const std::string quiet = "(" + cmd + ") >/dev/null 2>&1";
    if (std::system(quiet.c_str()) != 0) throw std::runtime_error("openssl failed: " + cmd);
  }

  std::string dir_, ca_file_, cert_file_, key_file_;
};

// One scripted answer.
struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";  // empty: no Content-Type header
  std::multimap<std::string, std::string> headers;
};

// What the server saw of one request.
struct SeenRequest {
  std::string method;
  std::string path;
  std::string body;
  std::string content_type;
  std::string accept;
  std::string remote_addr;
  int remote_port = 0;
};

class FakeAuthorizationServer {
 public:
  FakeAuthorizationServer()
      : server_(TestAuthority::Get().cert_file().c_str(), TestAuthority::Get().key_file().c_str()) {
    if (!server_.is_valid()) throw std::runtime_error("SSL server not valid");
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind");
    metadata_ = Answer{200, GoodMetadata()};
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Handle(req, res);
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~FakeAuthorizationServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  FakeAuthorizationServer(const FakeAuthorizationServer&) = delete;
  FakeAuthorizationServer& operator=(const FakeAuthorizationServer&) = delete;

  int port() const { return port_; }
  std::string Issuer() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string Resource() const { return Issuer() + "mcp"; }
  std::string TokenEndpoint() const { return Issuer() + std::string(kTokenPath); }

  // The metadata document this server publishes by default (a valid one).
  std::string GoodMetadata() const {
    const std::string i = Issuer();
    return R"({"issuer":")" + i + R"(","authorization_endpoint":")" + i +
           std::string(kAuthorizePath) + R"(","token_endpoint":")" + i + std::string(kTokenPath) +
           R"(","revocation_endpoint":")" + i + std::string(kRevokePath) +
           R"(","code_challenge_methods_supported":["S256"],)"
           R"("token_endpoint_auth_methods_supported":["none"],)"
           R"("grant_types_supported":["authorization_code","refresh_token"],)"
           R"("response_types_supported":["code"]})";
  }

  // A context whose OAuth requests trust the test authority.
  Context Attach(const Context& ctx) const {
    OAuthEnvironment env;
    env.ca_file = TestAuthority::Get().ca_file();
    return WithOAuthEnvironment(ctx, env);
  }

  void SetMetadata(Answer a) {
    std::lock_guard<std::mutex> g(mu_);
    metadata_ = std::move(a);
  }
  // Answers of the token endpoint, in order; when they run out, `fallback` answers.
  void ScriptToken(std::vector<Answer> answers) {
    std::lock_guard<std::mutex> g(mu_);
    token_.assign(answers.begin(), answers.end());
  }
  void SetTokenFallback(Answer a) {
    std::lock_guard<std::mutex> g(mu_);
    token_fallback_ = std::move(a);
  }
  void SetRevoke(Answer a) {
    std::lock_guard<std::mutex> g(mu_);
    revoke_ = std::move(a);
  }

  // Requests seen at a path relative to the issuer (empty: all).
  std::vector<SeenRequest> Requests(std::string_view relative = {}) const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<SeenRequest> out;
    for (const SeenRequest& r : seen_) {
      if (relative.empty() || r.path == "/" + std::string(relative)) out.push_back(r);
    }
    return out;
  }

 private:
  void Handle(const httplib::Request& req, httplib::Response& res) {
    Answer a;
    {
      std::lock_guard<std::mutex> g(mu_);
      seen_.push_back({req.method, req.path, req.body, req.get_header_value("Content-Type"),
                       req.get_header_value("Accept"), req.remote_addr, req.remote_port});
      if (req.path == "/" + std::string(kMetadataPath)) {
        a = metadata_;
      } else if (req.path == "/" + std::string(kTokenPath)) {
        if (!token_.empty()) {
          a = token_.front();
          token_.pop_front();
        } else {
          a = token_fallback_;
        }
      } else if (req.path == "/" + std::string(kRevokePath)) {
        a = revoke_;
      } else {
        a = Answer{404, "not found", "text/plain"};
      }
    }
    res.status = a.status;
    for (const auto& [k, v] : a.headers) res.set_header(k, v);
    if (a.content_type.empty()) {
      res.body = a.body;
    } else {
      res.set_content(a.body, a.content_type);
    }
  }

  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  Answer metadata_;
  std::deque<Answer> token_;
  Answer token_fallback_{500, R"({"error":"server_error"})"};
  Answer revoke_{200, ""};
  std::vector<SeenRequest> seen_;
};

// A plain TCP peer on 127.0.0.1 that accepts connections, reads each request's header block and
// declared body, and closes the connection without a byte of answer.
class HangUpPeer {
 public:
  HangUpPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0) {
      throw std::runtime_error("cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HangUpPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  HangUpPeer(const HangUpPeer&) = delete;
  HangUpPeer& operator=(const HangUpPeer&) = delete;

  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path);
  }
  int requests() const { return requests_.load(); }

 private:
  void Serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string data;
      char buf[4096];
      for (;;) {
        const size_t end = data.find("\r\n\r\n");
        if (end != std::string::npos) {
          size_t want = 0;
          const size_t cl = data.find("Content-Length: ");
          if (cl != std::string::npos && cl < end) want = std::stoul(data.substr(cl + 16));
          if (data.size() >= end + 4 + want) break;
        }
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
      }
      requests_.fetch_add(1);
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A loopback port on which nothing listens (bound once, then closed).
inline int ClosedPort() {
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

}  // namespace zelnor::capabilitymcp::login::testing
