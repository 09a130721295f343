// The server side of the streamable HTTP transport, on a loopback address.
//
//   mcp::HttpServer http(server, {.path = "/mcp"});
//   auto port = http.Listen();              // 127.0.0.1, a free port
//   std::thread t([&] { (void)http.Serve(ctx); });
//   ... http.url() ...
//   http.Shutdown(); t.join();
//
// POST carries client messages: an initialize request opens a session whose id is returned in
// Mcp-Session-Id and must come with every later request (missing: 400; unknown or ended: 404).
// Requests are answered with application/json, or with text/event-stream when sse_responses is set
// and the client accepts it; notifications alone get 202. DELETE ends a session. GET is answered
// 405 (this server opens no server-initiated streams, so list-changed notifications do not reach
// HTTP clients). A request with an Origin header that is not a loopback origin (or one of
// allowed_origins) is refused with 403. Handlers run under a context of the server (ended by
// Shutdown), not of the HTTP connection: a client that gives up cancels with
// notifications/cancelled.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/http/client.h"
#include "zelnor/mcp/server.h"

namespace zelnor::mcp {

// What `authorize` answers for a request it refuses.
struct HttpRejection {
  int status = 0;  // 0: accepted
  http::Headers headers;
  std::string body;
  std::string content_type = "application/json";
};

struct HttpServerOptions {
  std::string path = "/mcp";
  bool sse_responses = false;
  size_t max_body_bytes = 16u << 20;
  size_t max_sessions = 1024;
  size_t threads = 16;
  // How long an idle kept-alive connection is held; stopping the server waits at most this long for
  // connections that clients keep open.
  int keep_alive_seconds = 5;
  std::vector<std::string> allowed_origins;  // exact origins besides loopback ones
  // Sees the headers of every request first; a non-zero status refuses it with that answer.
  std::function<HttpRejection(const std::string& method, const http::Headers& headers)> authorize;
};

class HttpServer {
 public:
  HttpServer(Server& server, HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port (port 0 picks a free one) and returns the port.
  Result<int> Listen(const std::string& host = "127.0.0.1", int port = 0);
  // Serves until the context is done or Shutdown is called; then ends every session.
  Status Serve(const Context& ctx);
  void Shutdown();

  // "http://host:port/path" once listening.
  std::string url() const;
  size_t session_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelnor::mcp
