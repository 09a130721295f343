// The fake OAuth authorisation server of every sign-in and refresh test: HTTPS on 127.0.0.1 with a
// certificate of a test authority, the metadata document, a token endpoint with scripted answers
// and a record of every request. The same server runs inside test binaries and, behind thin mains,
// as a process of its own for the tests of the built executable.
//
//   FakeAuthorizationServer server;
//   server.ScriptToken({{400, R"({"error":"invalid_grant"})"}});
//   Context ctx = server.Attach(Context::Background());   // trusts the test authority
//   auto r = exchangeToken(ctx, server.TokenEndpoint(), form, {});
//   server.Requests(kTokenPath)   // what the server saw
//
// Beyond scripted answers it can hold one token request until released, report each request to an
// observer, serve further paths on its origin (an MCP endpoint beside the issuer), and issue real
// grants: with IssueGrants() the authorisation endpoint approves at once (a redirect to the
// request's loopback redirect URI with a new code) and the token endpoint, once the scripted
// answers ran out, redeems each code once (client, redirect URI, resource and PKCE verifier
// checked) and the last refresh token once (it rotates).
//
// Also here: the test certificate authority (made once per process with the openssl command into
// a temporary directory), a raw TCP peer that reads a request and hangs up without answering, and
// a port on which nothing listens.
#pragma once

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zelnor/base/context.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace zelnor::testsupport::oauth {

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
  static const TestAuthority& Get();
  const std::string& ca_file() const { return ca_file_; }
  const std::string& cert_file() const { return cert_file_; }
  const std::string& key_file() const { return key_file_; }
  ~TestAuthority();

 private:
  TestAuthority();
  std::string dir_, ca_file_, cert_file_, key_file_;
};

// One scripted answer. "@ISSUER@" in the body stands for the server's issuer.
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

// An authorisation request the server answered (issuing grants only).
struct AuthorizeEvent {
  int status = 0;
  std::string code;  // empty when refused
  std::string client_id;
  std::string redirect_uri;
  std::string scope;
};

// A token request that the issuing token endpoint answered.
struct TokenEvent {
  int status = 0;
  std::string grant_type;
  std::string code;
  std::string code_verifier;
  std::string refresh_token;
  std::string issued_access_token;
  std::string issued_refresh_token;
  int expires_in = 0;
  std::string error;
};

// Who the issued grants are for.
struct Grantee {
  std::string subject = "user-1";
  std::string workspace_id = "ws-1";
  std::string grant_id = "grant-1";
};

class FakeAuthorizationServer {
 public:
  // resource_path: the MCP resource below the issuer, without a leading "/".
  explicit FakeAuthorizationServer(std::string resource_path = "mcp");
  ~FakeAuthorizationServer();
  FakeAuthorizationServer(const FakeAuthorizationServer&) = delete;
  FakeAuthorizationServer& operator=(const FakeAuthorizationServer&) = delete;

  int port() const;
  std::string Issuer() const;
  std::string Resource() const;
  std::string TokenEndpoint() const;

  // The metadata document this server publishes by default (a valid one).
  std::string GoodMetadata() const;

  // A context whose OAuth requests trust the test authority.
  Context Attach(const Context& ctx) const;

  void SetMetadata(Answer a);
  // Answers of the token endpoint, in order; when they run out, issued grants (IssueGrants) or
  // `fallback` answer.
  void ScriptToken(std::vector<Answer> answers);
  void SetTokenFallback(Answer a);
  void SetRevoke(Answer a);

  // The n-th token request (counted from 1) is recorded but not answered until Release().
  void HoldTokenRequest(int n);
  void Release();

  // Called for every request once it is recorded, before it is answered, with the number of the
  // token request (0 for other paths); and when a request starts being held.
  void OnRequest(std::function<void(const SeenRequest&, int token_request)> f);
  void OnHold(std::function<void(int token_request)> f);

  // Issues grants to the grantee; tokens live SetExpiresIn seconds (3600 by default).
  void IssueGrants(Grantee grantee = Grantee());
  void SetExpiresIn(int seconds);
  void OnAuthorize(std::function<void(const AuthorizeEvent&)> f);
  void OnToken(std::function<void(const TokenEvent&)> f);
  // The access token issued last (empty before the first grant).
  std::string IssuedAccessToken() const;

  // Serves another path of the origin (exact match, every method) with the given handler.
  void Route(std::string path,
             std::function<void(const httplib::Request&, httplib::Response&)> handler);

  // Requests seen at a path relative to the issuer (empty: all).
  std::vector<SeenRequest> Requests(std::string_view relative = {}) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A plain TCP peer on 127.0.0.1 that accepts connections, reads each request's header block and
// declared body, and closes the connection without a byte of answer.
class HangUpPeer {
 public:
  HangUpPeer();
  ~HangUpPeer();
  HangUpPeer(const HangUpPeer&) = delete;
  HangUpPeer& operator=(const HangUpPeer&) = delete;

  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path);
  }
  int requests() const { return requests_.load(); }

 private:
  void Serve();

  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A loopback port on which nothing listens (bound once, then closed).
int ClosedPort();

}  // namespace zelnor::testsupport::oauth
