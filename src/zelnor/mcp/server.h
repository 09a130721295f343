// The MCP server: registries of tools, resources and resource templates, receiving middleware, and
// the request handling shared by every transport (standard input/output, streamable HTTP,
// in-memory).
//
//   mcp::Server server({.name = "zelnor-mcp", .version = "1"});
//   server.AddTypedTool<EchoIn, EchoOut>(tool, [](const Context& ctx, const mcp::CallToolRequest&
//   req,
//                                                 const EchoIn& in) -> Result<EchoOut> { ... });
//   server.AddRawTool(definition_json, [](const Context&, const mcp::CallToolRequest& req)
//                                           -> Result<mcp::CallToolResult> { ... });
//   Status st = server.Run(ctx, *transport);   // serves one session until its input ends
//
// Requests of one session are handled concurrently (one thread per request, joined before Run
// returns); responses and notifications are written under one lock. `notifications/cancelled`
// cancels the context of the named request, whose response is then not sent. Registering or
// removing tools, resources or templates is safe while serving; initialised sessions then receive
// the list-changed notification when the server advertises it.
//
// Tool handlers return a CallToolResult or an error. An error that carries an RpcError
// (MakeRpcError) is answered as that JSON-RPC error, exactly; any other error becomes a tool result
// with isError true and one text item holding the error's text.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/http/client.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/json/schema.h"
#include "zelnor/mcp/jsonrpc.h"
#include "zelnor/mcp/protocol.h"
#include "zelnor/mcp/transport.h"

namespace zelnor::mcp {

class ServerSession;

// One incoming request as the method handlers see it.
struct ServerRequest {
  std::string method;
  std::string params;  // raw JSON; empty when absent
  RequestId id;
  ServerSession* session = nullptr;
  const http::Headers* http_headers = nullptr;  // the HTTP request's headers; nullptr on streams
};

// Handles one request and returns the raw JSON of its result.
using MethodHandler = std::function<Result<std::string>(const Context&, const ServerRequest&)>;
// Receiving middleware: wraps the handler of every request (initialize included).
using Middleware = std::function<MethodHandler(MethodHandler next)>;

struct CallToolRequest {
  std::string name;
  std::string arguments;  // raw JSON exactly as the client sent it; empty when absent
  std::string meta;       // raw JSON of the request's "_meta"; empty when absent
  const ServerRequest* request = nullptr;
};
using ToolHandler = std::function<Result<CallToolResult>(const Context&, const CallToolRequest&)>;

// The handler of a checked tool: raw arguments in, the JSON text of its output record out.
using CheckedToolHandler =
    std::function<Result<std::string>(const Context&, const CallToolRequest&)>;

template <class In, class Out>
using TypedToolHandler =
    std::function<Result<Out>(const Context&, const CallToolRequest&, const In&)>;

struct ReadResourceRequest {
  std::string uri;
  std::string meta;  // raw JSON
  const ServerRequest* request = nullptr;
};
using ResourceHandler =
    std::function<Result<ReadResourceResult>(const Context&, const ReadResourceRequest&)>;

struct ServerOptions {
  std::string instructions;  // sent in the initialize result when not empty
  size_t page_size = 1000;   // tools, resources and templates per listing page
  // The list-changed flags advertised (and the notifications sent when registrations change).
  bool tools_list_changed = true;
  bool resources_list_changed = true;
  // Advertise the capability even while nothing of the kind is registered.
  bool advertise_tools = false;
  bool advertise_resources = false;
  // Run on a stream transport: the end of the input cancels the requests still running (their
  // answers are not sent) instead of finishing and answering them first.
  bool cancel_at_end_of_input = false;
};

// The state of one client session on a server.
class ServerSession {
 public:
  using Writer = std::function<Status(std::string_view message)>;

  ServerSession(std::string id, Writer writer);
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;

  // The session id given by the HTTP transport; empty on streams.
  const std::string& id() const { return id_; }
  bool initialized() const;
  std::string protocol_version() const;
  Implementation client_info() const;

  // Sends a notification to the client. Sessions without a channel to the client (HTTP without a
  // stream) drop it.
  Status Notify(const Context& ctx, std::string_view method, std::string_view params = {});

  // Cancels every request in flight.
  void CancelAll();

 private:
  friend class Server;
  struct InFlight {
    CancelFunc cancel;
    bool cancelled = false;
  };

  std::string id_;
  Writer writer_;
  mutable std::mutex mu_;
  bool initialized_ = false;
  std::string protocol_version_;
  Implementation client_info_;
  std::map<std::string, std::shared_ptr<InFlight>> in_flight_;  // by raw request id
};

class Server {
 public:
  explicit Server(Implementation info, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const Implementation& info() const { return info_; }

  // Registers a tool from its definition JSON, kept byte for byte (the listing serves exactly these
  // bytes). The definition must be an object with a non-empty string "name" and an object
  // "inputSchema". The handler gets the raw arguments; nothing is validated. A tool of the same
  // name is replaced.
  Status AddRawTool(std::string definition, ToolHandler handler);
  // Several at once, with one list-changed notification.
  Status AddRawTools(std::vector<std::pair<std::string, ToolHandler>> tools);
  // Registers a tool built from fields (Tool::Encode); the handler gets raw arguments.
  Status AddTool(const Tool& tool, ToolHandler handler);

  // A typed tool: the arguments are validated against tool.input_schema (a failure is answered as a
  // JSON-RPC invalid-params error and the handler does not run) and decoded leniently into In; the
  // handler's Out is encoded, validated against tool.output_schema when there is one (a failure is
  // an internal JSON-RPC error) and becomes the result's structuredContent and its one text item. A
  // handler error becomes an error result (or the JSON-RPC error it carries). Fails when a schema
  // does not compile.
  template <class In, class Out>
  Status AddTypedTool(const Tool& tool, TypedToolHandler<In, Out> handler);

  // A checked tool: like a typed tool, except that the handler reads the raw arguments (request
  // .arguments, exactly as sent) and decodes them itself. Object arguments (absent or null ones
  // count as {}) are validated against tool.input_schema first: a failure is a JSON-RPC
  // invalid-params error and the handler does not run. Arguments that are not an object reach the
  // handler unchecked, so that its decoder answers them. The handler's JSON text is validated
  // against tool.output_schema when there is one (a failure is an internal JSON-RPC error) and
  // becomes the result's structuredContent and its one text item; a handler error becomes a result
  // with isError true and one text item holding the error's text (or the JSON-RPC error it
  // carries). Fails when a schema does not compile.
  Status AddCheckedTool(const Tool& tool, CheckedToolHandler handler);

  bool RemoveTool(std::string_view name);

  // Resources (by URI) and templates (by URI template, RFC 6570 level 1-3 matching), kept byte for
  // byte like tools. A read names a registered resource exactly, or else the first template (in URI
  // template order) that matches it; otherwise it is answered with JSON-RPC error -32002.
  Status AddRawResource(std::string definition, ResourceHandler handler);
  Status AddResource(const Resource& resource, ResourceHandler handler);
  Status AddRawResourceTemplate(std::string definition, ResourceHandler handler);
  Status AddResourceTemplate(const ResourceTemplate& tmpl, ResourceHandler handler);

  // Adds receiving middleware; the last added runs first.
  void AddMiddleware(Middleware middleware);

  // The registered tools in listing order (ascending byte order of their names).
  std::vector<Tool> Tools() const;

  // Serves one session on a stream transport until its input ends (Ok; requests still running are
  // finished and answered first, or cancelled with ServerOptions::cancel_at_end_of_input) or the
  // context is done (the context's error; running requests are cancelled). The transport is not
  // closed.
  Status Run(const Context& ctx, Transport& transport);

  // ---- for transports that manage their own sessions (HTTP) ----

  // Handles one request of a session and returns its response message, or nothing when the request
  // was cancelled.
  std::optional<std::string> HandleRequest(const Context& ctx, ServerSession& session,
                                           const Message& request,
                                           const http::Headers* http_headers = nullptr);
  // Runs one request through the middleware and the method handlers, without the session's
  // in-flight bookkeeping: for hosts that route a request to a server of their own choosing.
  // request.session may be null (then initialisation is not checked).
  Result<std::string> Handle(const Context& ctx, const ServerRequest& request);
  // Handles one notification of a session.
  void HandleNotification(ServerSession& session, const Message& notification);
  // Sessions receive list-changed notifications while attached.
  void AttachSession(const std::shared_ptr<ServerSession>& session);
  void DetachSession(const ServerSession* session);

 private:
  struct ToolEntry {
    std::string name;
    std::string definition;  // raw JSON
    ToolHandler handler;
  };
  struct ResourceEntry {
    std::string key;         // URI or URI template
    std::string definition;  // raw JSON
    ResourceHandler handler;
    std::shared_ptr<const void> matcher;  // templates: compiled matcher
  };

  using TypedCore = std::function<Result<std::string>(const Context&, const CallToolRequest&,
                                                      const json::Value& arguments)>;
  Status AddTypedToolImpl(const Tool& tool, TypedCore core, bool other_kinds_to_core = false);
  // The compiled form of a published schema text; tools that publish the same text share one.
  Result<json::Schema> CompiledSchema(const std::string& text);
  // Adds a tool whose definition (the encoding of `tool`) is known to read back as a valid one.
  Status AddReadableTool(const Tool& tool, ToolHandler handler);

  // A request entered in its session's in-flight table before it runs, so that a cancellation that
  // arrives while it waits for a worker already finds it.
  struct StartedRequest {
    Context ctx;
    CancelFunc cancel;
    std::shared_ptr<ServerSession::InFlight> flight;
    std::string key;
  };
  StartedRequest BeginRequest(const Context& ctx, ServerSession& session, const Message& request);
  std::optional<std::string> FinishRequest(const StartedRequest& started, ServerSession& session,
                                           const Message& request,
                                           const http::Headers* http_headers);

  Result<std::string> Dispatch(const Context& ctx, const ServerRequest& request);
  Result<std::string> Initialize(const ServerRequest& request);
  Result<std::string> ListTools(const ServerRequest& request);
  Result<std::string> CallTool(const Context& ctx, const ServerRequest& request);
  Result<std::string> ListResources(const ServerRequest& request, bool templates);
  Result<std::string> ReadResource(const Context& ctx, const ServerRequest& request);
  std::string Capabilities() const;
  void NotifyListChanged(std::string_view method);

  Implementation info_;
  ServerOptions options_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const ToolEntry>> tools_;
  std::map<std::string, json::Schema, std::less<>> compiled_schemas_;  // by schema text
  std::map<std::string, std::shared_ptr<const ResourceEntry>> resources_;
  std::map<std::string, std::shared_ptr<const ResourceEntry>> templates_;
  std::vector<Middleware> middleware_;
  MethodHandler chain_;  // rebuilt when middleware is added
  std::vector<std::weak_ptr<ServerSession>> sessions_;
};

// ---- template definitions
// -------------------------------------------------------------------------

template <class In, class Out>
Status Server::AddTypedTool(const Tool& tool, TypedToolHandler<In, Out> handler) {
  return AddTypedToolImpl(
      tool,
      [handler = std::move(handler)](const Context& ctx, const CallToolRequest& request,
                                     const json::Value& arguments) -> Result<std::string> {
        In in{};
        Status decoded = json::FromValue(arguments, &in, json::kLenient);
        if (!decoded) {
          return Fail(
              MakeRpcError(kInvalidParams, "invalid tool arguments: " + decoded.error().Text()));
        }
        Result<Out> out = handler(ctx, request, in);
        if (!out) return Fail(out.error());
        return json::Marshal(*out);
      });
}

}  // namespace zelnor::mcp
