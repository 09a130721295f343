// A fake authorisation server in its own process, for tests that run the built executable: HTTPS on
// 127.0.0.1 with a certificate of a test authority made at start, the metadata document, a token
// endpoint with scripted answers, and a record of every request on standard output.
//
//   fake_oauth_server --token 200:good.json --token 400:invalid_grant.json --hold 1
//
//   --token STATUS:FILE     the next answer of the token endpoint (JSON body read from FILE, in
//                           which every "@ISSUER@" stands for this server's issuer); answers are
//                           used in order, then the fallback answers
//   --fallback STATUS:FILE  the answer once the scripted ones ran out (default 500 server_error)
//   --hold N                the N-th token request is recorded but not answered until "release"
//                           is read on standard input (or standard input ends)
//
// Standard output, one JSON object per line, flushed at once:
//   {"event":"ready","issuer":"https://127.0.0.1:PORT/","ca_file":"/tmp/.../ca.pem"}
//   {"event":"request","n":N,"method":"POST","path":"/...","body":"grant_type=..."}  (n counts
//                           token requests; 0 for other paths)
//   {"event":"holding","n":N}
// Standard input: "release" lets held answers go; end of input stops the server.
#include <httplib.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "zelnor/capabilitymcp/login/endpoints.h"
#include "zelnor/capabilitymcp/login/fake_authorization_server.h"

namespace {

using zelnor::capabilitymcp::login::kMetadataPath;
using zelnor::capabilitymcp::login::kRevokePath;
using zelnor::capabilitymcp::login::kTokenPath;
using zelnor::capabilitymcp::login::testing::Answer;
using zelnor::capabilitymcp::login::testing::TestAuthority;

constexpr std::string_view kIssuerMark = "@ISSUER@";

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

bool ParseAnswer(const std::string& text, Answer* out) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  std::ifstream in(text.substr(colon + 1), std::ios::binary);
  if (!in) return false;
  std::stringstream body;
  body << in.rdbuf();
  out->status = std::atoi(text.substr(0, colon).c_str());
  out->body = body.str();
  return out->status >= 100;
}

class Server {
 public:
  Server()
      : https_(TestAuthority::Get().cert_file().c_str(), TestAuthority::Get().key_file().c_str()) {}

  bool Start() {
    if (!https_.is_valid()) return false;
    port_ = https_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return false;
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Handle(req, res);
    };
    https_.Get(".*", handler);
    https_.Post(".*", handler);
    thread_ = std::thread([this] { https_.listen_after_bind(); });
    while (!https_.is_running()) std::this_thread::yield();
    return true;
  }

  void Stop() {
    Release();
    https_.stop();
    if (thread_.joinable()) thread_.join();
  }

  void Release() {
    std::lock_guard<std::mutex> g(mu_);
    released_ = true;
    cv_.notify_all();
  }

  std::string Issuer() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

  std::deque<Answer> token;
  Answer fallback{500, R"({"error":"server_error"})"};
  int hold = 0;

  void Print(const std::string& line) {
    std::lock_guard<std::mutex> g(out_mu_);
    std::cout << line << "\n" << std::flush;
  }

 private:
  std::string Metadata() const {
    const std::string i = Issuer();
    using zelnor::capabilitymcp::login::kAuthorizePath;
    return R"({"issuer":")" + i + R"(","authorization_endpoint":")" + i +
           std::string(kAuthorizePath) + R"(","token_endpoint":")" + i + std::string(kTokenPath) +
           R"(","revocation_endpoint":")" + i + std::string(kRevokePath) +
           R"(","code_challenge_methods_supported":["S256"],)"
           R"("token_endpoint_auth_methods_supported":["none"],)"
           R"("grant_types_supported":["authorization_code","refresh_token"],)"
           R"("response_types_supported":["code"]})";
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    Answer a;
    int n = 0;
    bool held = false;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (req.path == "/" + std::string(kMetadataPath)) {
        a = Answer{200, Metadata()};
      } else if (req.path == "/" + std::string(kTokenPath)) {
        n = ++token_requests_;
        held = n == hold;
        if (!token.empty()) {
          a = token.front();
          token.pop_front();
        } else {
          a = fallback;
        }
      } else if (req.path == "/" + std::string(kRevokePath)) {
        a = Answer{200, ""};
      } else {
        a = Answer{404, "not found", "text/plain"};
      }
    }
    Print(R"({"event":"request","n":)" + std::to_string(n) + R"(,"method":)" + Quote(req.method) +
          R"(,"path":)" + Quote(req.path) + R"(,"body":)" + Quote(req.body) + "}");
    if (held) {
      Print(R"({"event":"holding","n":)" + std::to_string(n) + "}");
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return released_; });
    }
    res.status = a.status;
    const std::string issuer = Issuer();
    for (size_t at = a.body.find(kIssuerMark); at != std::string::npos;
         at = a.body.find(kIssuerMark, at + issuer.size())) {
      a.body.replace(at, kIssuerMark.size(), issuer);
    }
    if (a.content_type.empty()) {
      res.body = a.body;
    } else {
      res.set_content(a.body, a.content_type);
    }
  }

  httplib::SSLServer https_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int token_requests_ = 0;
  std::mutex out_mu_;
};

}  // namespace

int main(int argc, char** argv) {
  (void)zelnor::capabilitymcp::login::testing::kProxyEnvironmentCleared;
  Server server;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) {
      std::cerr << "missing value of " << flag << "\n";
      return 2;
    }
    const std::string value = argv[++i];
    Answer a;
    if (flag == "--token" && ParseAnswer(value, &a)) {
      server.token.push_back(a);
    } else if (flag == "--fallback" && ParseAnswer(value, &a)) {
      server.fallback = a;
    } else if (flag == "--hold") {
      server.hold = std::atoi(value.c_str());
    } else {
      std::cerr << "bad argument " << flag << " " << value << "\n";
      return 2;
    }
  }
  if (!server.Start()) {
    std::cerr << "cannot start the server\n";
    return 1;
  }
  server.Print(R"({"event":"ready","issuer":)" + Quote(server.Issuer()) + R"(,"ca_file":)" +
               Quote(TestAuthority::Get().ca_file()) + "}");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "release") server.Release();
  }
  server.Stop();
  return 0;
}
