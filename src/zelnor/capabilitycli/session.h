// The one MCP session a command opens, as the command code sees it: open it, make the typed tool
// calls of the client library (capabilitymcp/client/tools.h) and the tools/list request, close it.
// ConnectMCP (mcp_session.h) opens the real session on the service-connection library; tests put a
// fake in its place.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/value.h"
#include "zelnor/capabilitymcp/client/tools.h"

namespace zelnor::capabilitycli {

// Per-session settings: granted workspace, deployment lane (routing only), client name and version.
struct SessionOptions {
  std::string Workspace;
  std::string BackendID;
  std::string ClientName;
  std::string ClientVersion;
  friend bool operator==(const SessionOptions&, const SessionOptions&) = default;
};

// The typed tool calls of Tools (one method per tool, built on Call), the tools/list request and
// the end of the session.
class Session : public capabilitymcp::client::Tools {
 public:
  // The first page of tools/list (no cursor): the result object with "_meta" and "nextCursor" when
  // present and "tools", each tool definition as the server sent it.
  virtual Result<json::Value> ListTools(const Context& ctx) = 0;

  // The MCP protocol revision negotiated at initialisation.
  virtual std::string ProtocolVersion() const = 0;

  // Ends the session.
  virtual Status Close() = 0;
};

// Opens one session to the endpoint with the bearer token; the connection error carries transport
// diagnostics (an HTTP 401 among them lets a managed profile refresh once).
using Connector = std::function<Result<std::unique_ptr<Session>>(
    const Context& ctx, std::string_view url, std::string_view token,
    const SessionOptions& options)>;

}  // namespace zelnor::capabilitycli
