// The client side of the streamable HTTP transport: every message is one POST to the endpoint; a
// request is answered with application/json or with a text/event-stream whose events carry the
// response (and any notifications before it). The session id the server returns with initialize
// (Mcp-Session-Id) and the negotiated revision (MCP-Protocol-Version) are sent with every later
// request; Close sends DELETE.
//
//   mcp::HttpClientOptions o;
//   o.url = "http://127.0.0.1:8080/mcp";
//   o.send = [](const Context& ctx, http::Request& req) {        // credentials, pinning, tracing
//     req.headers.Set("Authorization", "Bearer ...");
//     return http::DefaultClient().Send(ctx, req);
//   };
//   auto client = mcp::Client::Connect(ctx, mcp::NewHttpConnection(std::move(o)));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/http/client.h"
#include "zelnor/mcp/client.h"

namespace zelnor::mcp {

using HttpSendFunc = std::function<Result<http::Response>(const Context&, http::Request&)>;

struct HttpClientOptions {
  std::string url;                       // the MCP endpoint, path included
  http::Headers headers;                 // added to every request
  std::chrono::milliseconds timeout{0};  // per HTTP request (the whole exchange); zero for none
  int64_t max_response_bytes = 64 << 20;
  // Performs one exchange; http::DefaultClient().Send when empty. A replacement may change the
  // request (headers, checks) but must keep its body callbacks, which read the answer as it streams
  // in.
  HttpSendFunc send;
};

// The payload of the error for an answer whose status is not 2xx. Text: "mcp: HTTP status <n>".
struct HttpStatusError {
  int status = 0;
  http::Headers headers;
  std::string body;  // at most the first 4096 bytes
};

std::unique_ptr<ClientConnection> NewHttpConnection(HttpClientOptions options);

}  // namespace zelnor::mcp
