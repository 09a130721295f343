// The one MCP session a command opens, as the command code sees it: open it, make typed tool calls
// and the tools/list request, close it. ConnectMCP (mcp_session.h) opens the real session on the
// service-connection library; tests put a fake in its place.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/json/value.h"

namespace zelnor::capabilitycli {

// Per-session settings: granted workspace, deployment lane (routing only), client name and version.
struct SessionOptions {
  std::string Workspace;
  std::string BackendID;
  std::string ClientName;
  std::string ClientVersion;
  friend bool operator==(const SessionOptions&, const SessionOptions&) = default;
};

class Session {
 public:
  virtual ~Session() = default;

  // One tools/call of `tool` with `arguments` (JSON text). A result flagged as an error becomes the
  // Failure record (found with As<capabilityimage::Failure>()) or "MCP tool failed"; a successful
  // result hands the JSON of its structured content to `decode`, whose error is returned. Every
  // error carries the call's transport diagnostics when there are any.
  virtual Status Call(const Context& ctx, std::string_view tool, std::string_view arguments,
                      const std::function<Status(std::string_view structured)>& decode) = 0;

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

// The typed tool call: arguments encoded as JSON, the structured result decoded leniently into T.
template <class T, class A>
Result<T> callTool(const Context& ctx, Session& session, std::string_view tool, const A& args) {
  Result<std::string> arguments = json::Marshal(args);
  if (!arguments) return Fail(arguments.error());
  T out{};
  Status st = session.Call(ctx, tool, *arguments, [&out](std::string_view structured) -> Status {
    return json::Unmarshal(structured, &out, json::kLenient);
  });
  if (!st.ok()) return Fail(st.error());
  return out;
}

}  // namespace zelnor::capabilitycli
