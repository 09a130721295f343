// The MCP session of the client: one streamable HTTP session with the service, opened with a bearer
// token and routing headers, and the typed tool calls (tools.h) made over it.
//
//   auto client = ConnectWithOptions(ctx, "https://mcp.example/mcp", token,
//                                    {.ClientName = "zelnor-cli", .ClientVersion = "1.2.3"});
//   if (!client) return Fail(client.error());
//   auto project = (*client)->GetProject(ctx, {.ProjectID = "p1"});
//   if (const auto* f = project.error().As<capabilityimage::Failure>()) ...  // the tool's envelope
//   (void)(*client)->Close(ctx);
//
// Every request of the session carries the bearer token and goes only to the endpoint's origin;
// redirects are refused. Every error of a typed call carries the transport diagnostics of its
// exchange (ErrorDiagnostics), and never the token.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/http/client.h"
#include "zelnor/base/json/value.h"
#include "zelnor/capabilitymcp/client/tools.h"
#include "zelnor/mcp/client.h"

namespace zelnor::capabilitymcp::client {

// Implementation name and version announced when the options leave them empty.
inline constexpr std::string_view kDefaultClientName = "zelnor-mcp-test-client";
inline constexpr std::string_view kDefaultClientVersion = "0.1.0";

// A 3xx answer that would redirect the session (the HTTP client's error wraps it).
extern const Error ErrRedirectsDisabled;  // "MCP redirects are disabled"
// A request aimed at an origin other than the endpoint's; nothing was sent.
extern const Error ErrRefusesCredentialForwarding;  // "MCP client refuses credential forwarding"

// The per-session settings.
struct ConnectOptions {
  std::string Workspace;      // granted workspace id to route to; empty when none was chosen
  std::string BackendID;      // deployment lane (routing only); empty when none
  std::string ClientName;     // empty announces kDefaultClientName and sends no header
  std::string ClientVersion;  // empty announces kDefaultClientVersion and sends no header
};

// The HTTP transport under the session: pins the origin, attaches the bearer token and the routing
// headers to a copy of each request, and sends the first POST of a typed call through the observed
// exchange so that its diagnostics reach the call.
class bearerTransport {
 public:
  bearerTransport(const ConnectOptions& options, std::string token, std::string endpoint);

  // Sends one request of the session (the caller's request is not changed).
  Result<http::Response> Send(const Context& ctx, const http::Request& request) const;

  const std::string& endpoint() const { return endpoint_; }

 private:
  std::string backendID_;
  std::string workspace_;
  std::string clientName_;
  std::string clientVersion_;
  std::string token_;
  std::string endpoint_;  // scheme "://" host[:port], as parsed from the endpoint URL
};

// One open MCP session: the typed tool calls of Tools over its tools/call requests. The command
// that opened it closes it with Close.
class Client : public Tools {
 public:
  explicit Client(std::unique_ptr<mcp::Client> session) : Session(std::move(session)) {}

  // Ends the session; the library's error.
  Status Close(const Context& ctx);

  // One tools/call over the session; every error is wrapped with the call's diagnostics.
  Status Call(const Context& ctx, std::string_view tool, std::string arguments_json,
              const DecodeStructured& decode) override;

  std::unique_ptr<mcp::Client> Session;
};

// Checks the arguments, then opens the session (the MCP initialize handshake) within ctx. The
// checks fail with plain errors that never echo the endpoint, token or workspace.
Result<std::unique_ptr<Client>> ConnectWithOptions(const Context& ctx, std::string_view endpoint,
                                                   std::string_view token,
                                                   const ConnectOptions& options);

// The structured content of a tools/call result (raw JSON of the answer's result), or the error it
// stands for (the tool's Failure, "MCP tool failed", "empty MCP tool result", "MCP tool omitted
// structuredContent"). `decode` tells whether a failure happened while reading the answer rather
// than being the tool's own error result.
struct ResultJSON {
  Result<json::Value> json;
  bool decode = false;
};

}  // namespace zelnor::capabilitymcp::client
