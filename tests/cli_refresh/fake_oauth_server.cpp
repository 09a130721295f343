// The fake authorisation server (tests/support/fake_authorization_server.h) in its own process, for
// tests that run the built executable: scripted token answers and a record of every request on
// standard output.
//
//   fake_oauth_server --token 200:good.json --token 400:invalid_grant.json --hold 1
//
//   --token STATUS:FILE     the next answer of the token endpoint (JSON body read from FILE, in
//                           which every "@ISSUER@" stands for this server's issuer); answers are
//                           used in order, then the fallback answers
//   --fallback STATUS:FILE  the answer once the scripted ones ran out (default 500 server_error)
//   --hold N                the N-th token request is recorded but not answered until "release"
//                           is read on standard input (or standard input ends)
//   --forward PATH=URL      requests to PATH on this origin are passed on to URL (plain HTTP on
//                           loopback) and answered with its answer: a service endpoint on the
//                           issuer's origin
//
// Standard output, one JSON object per line, flushed at once:
//   {"event":"ready","issuer":"https://127.0.0.1:PORT/","ca_file":"/tmp/.../ca.pem"}
//   {"event":"request","n":N,"method":"POST","path":"/...","body":"grant_type=..."}  (n counts
//                           token requests; 0 for other paths)
//   {"event":"holding","n":N}
// Standard input: "release" lets held answers go; end of input stops the server.
#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fake_authorization_server.h"
#include "zelnor/base/json/writer.h"

namespace {

namespace oauth = zelnor::testsupport::oauth;
using zelnor::json::Quote;

bool ParseAnswer(const std::string& text, oauth::Answer* out) {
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

std::mutex out_mu;

// Passes a request on to target ("http://127.0.0.1:PORT/path") and copies its answer back.
void ForwardRequest(const std::string& target, const httplib::Request& req,
                    httplib::Response& res) {
  const std::string rest = target.substr(std::string("http://").size());
  const std::string address = rest.substr(0, rest.find('/'));
  const std::string path = rest.substr(address.size());
  const size_t colon = address.find(':');
  httplib::Client cli(address.substr(0, colon), std::atoi(address.substr(colon + 1).c_str()));
  cli.set_read_timeout(120, 0);
  httplib::Headers headers;
  for (const auto& [name, value] : req.headers) {
    if (name == "Host" || name == "Content-Length" || name == "Content-Type" ||
        name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    headers.emplace(name, value);
  }
  httplib::Result r = req.method == "POST"     ? cli.Post(path, headers, req.body,
                                                          req.get_header_value("Content-Type").c_str())
                      : req.method == "DELETE" ? cli.Delete(path, headers)
                                               : cli.Get(path, headers);
  if (!r) {
    res.status = 502;
    return;
  }
  for (const auto& [name, value] : r->headers) {
    if (name != "Content-Length" && name != "Transfer-Encoding" && name != "Content-Type") {
      res.set_header(name, value);
    }
  }
  res.status = r->status;
  res.set_content(r->body, r->get_header_value("Content-Type").c_str());
}

void Print(const std::string& line) {
  std::lock_guard<std::mutex> g(out_mu);
  std::cout << line << "\n" << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
  (void)oauth::kProxyEnvironmentCleared;
  std::vector<oauth::Answer> token;
  oauth::Answer fallback{500, R"({"error":"server_error"})"};
  int hold = 0;
  std::vector<std::pair<std::string, std::string>> forwards;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) {
      std::cerr << "missing value of " << flag << "\n";
      return 2;
    }
    const std::string value = argv[++i];
    oauth::Answer a;
    if (flag == "--token" && ParseAnswer(value, &a)) {
      token.push_back(a);
    } else if (flag == "--fallback" && ParseAnswer(value, &a)) {
      fallback = a;
    } else if (flag == "--forward" && value.find('=') != std::string::npos) {
      forwards.emplace_back(value.substr(0, value.find('=')), value.substr(value.find('=') + 1));
    } else if (flag == "--hold") {
      hold = std::atoi(value.c_str());
    } else {
      std::cerr << "bad argument " << flag << " " << value << "\n";
      return 2;
    }
  }
  oauth::FakeAuthorizationServer server;
  server.ScriptToken(token);
  server.SetTokenFallback(fallback);
  server.HoldTokenRequest(hold);
  for (const auto& [path, target] : forwards) {
    server.Route(path, [target](const httplib::Request& req, httplib::Response& res) {
      ForwardRequest(target, req, res);
    });
  }
  server.OnRequest([](const oauth::SeenRequest& r, int n) {
    Print(R"({"event":"request","n":)" + std::to_string(n) + R"(,"method":)" + Quote(r.method) +
          R"(,"path":)" + Quote(r.path) + R"(,"body":)" + Quote(r.body) + "}");
  });
  server.OnHold([](int n) { Print(R"({"event":"holding","n":)" + std::to_string(n) + "}"); });
  Print(R"({"event":"ready","issuer":)" + Quote(server.Issuer()) + R"(,"ca_file":)" +
        Quote(oauth::TestAuthority::Get().ca_file()) + "}");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "release") server.Release();
  }
  return 0;
}
