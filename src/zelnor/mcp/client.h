// The MCP client: one session with a server over a ClientConnection (a stream transport such as
// standard input/output or the in-memory pair, or streamable HTTP, see http_client.h).
//
//   auto [client_end, server_end] = mcp::NewInMemoryTransports();
//   auto client = mcp::Client::Connect(ctx, mcp::NewStreamConnection(std::move(client_end)),
//                                      {.info = {.name = "zelnor-catalog-builder", .version =
//                                      "1"}});
//   auto tools = (*client)->ListAllTools(ctx);
//   auto result = (*client)->CallTool(ctx, {.name = "echo", .arguments = R"({"x":1})"});
//   (*client)->Close(ctx);
//
// Calls may be made from several threads at once. A call whose context ends first returns the
// context's error and tells the server with notifications/cancelled. A JSON-RPC error answer is
// returned as an Error with its RpcError payload (code, message and data as received).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/mcp/jsonrpc.h"
#include "zelnor/mcp/protocol.h"
#include "zelnor/mcp/transport.h"

namespace zelnor::mcp {

// The wire under a client session.
class ClientConnection {
 public:
  virtual ~ClientConnection() = default;

  // Sends a request (a complete message with this id) and waits for its response.
  virtual Result<Message> Call(const Context& ctx, const RequestId& id, std::string request) = 0;
  // Sends a notification.
  virtual Status Notify(const Context& ctx, std::string notification) = 0;
  // Ends the session (HTTP: DELETE; streams: closes the transport). Idempotent.
  virtual Status Close(const Context& ctx) = 0;
  // Receives the server's notifications (possibly on another thread). Set before the first call.
  virtual void SetNotificationHandler(std::function<void(const Message&)> handler) = 0;
  // The negotiated protocol revision, once known (HTTP sends it as a header).
  virtual void SetProtocolVersion(std::string version) { (void)version; }
};

// A connection over a stream transport. A reader thread (joined by Close or destruction) takes the
// server's messages: responses go to their waiting calls, notifications to the handler, and
// requests of the server are answered (ping with an empty result, anything else with method not
// found).
std::unique_ptr<ClientConnection> NewStreamConnection(std::unique_ptr<Transport> transport);

// Sends one request and returns the raw JSON of its result.
using SendHandler = std::function<Result<std::string>(const Context&, std::string_view method,
                                                      std::string_view params)>;
// Sending middleware: wraps every outgoing request (initialize included); the last added runs
// first.
using SendingMiddleware = std::function<SendHandler(SendHandler next)>;

struct ClientOptions {
  Implementation info{"zelnor-mcp-client", "0.1.0", ""};
  // The revision asked for in initialize; the server's answer must be a supported revision.
  std::string protocol_version = std::string(kLatestProtocolVersion);
  std::string capabilities = "{}";  // raw JSON of the client's capabilities
  // Server notifications (list-changed and others), called on the connection's reader thread (or
  // the thread of the HTTP call that received them). It must not wait for a call of the same
  // client.
  std::function<void(const Message&)> on_notification;
  std::vector<SendingMiddleware> sending_middleware;
};

class Client {
 public:
  // Performs initialize (negotiating the protocol revision) and sends notifications/initialized. On
  // failure the connection is closed.
  static Result<std::unique_ptr<Client>> Connect(const Context& ctx,
                                                 std::unique_ptr<ClientConnection> connection,
                                                 ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const InitializeResult& initialize_result() const { return init_; }
  const std::string& protocol_version() const { return init_.protocol_version; }

  // Any request; returns the raw JSON of the result.
  Result<std::string> Request(const Context& ctx, std::string_view method, std::string_view params);
  Status Notify(const Context& ctx, std::string_view method, std::string_view params);

  Status Ping(const Context& ctx);
  // One page of tools; definitions keep their bytes in Tool::raw.
  Result<ListToolsResult> ListTools(const Context& ctx, std::string_view cursor = {});
  // Every page, in order. Fails when a page repeats the cursor it was asked with, or after
  // max_pages pages that all name a further page.
  Result<std::vector<Tool>> ListAllTools(const Context& ctx, int max_pages = 100);
  Result<CallToolResult> CallTool(const Context& ctx, const CallToolParams& params);
  Result<ListResourcesResult> ListResources(const Context& ctx, std::string_view cursor = {});
  Result<ListResourceTemplatesResult> ListResourceTemplates(const Context& ctx,
                                                            std::string_view cursor = {});
  Result<ReadResourceResult> ReadResource(const Context& ctx, const ReadResourceParams& params);

  // Ends the session. Later calls fail with ErrClosed.
  Status Close(const Context& ctx);

 private:
  Client(std::unique_ptr<ClientConnection> connection, ClientOptions options);
  Result<std::string> RawRequest(const Context& ctx, std::string_view method,
                                 std::string_view params);

  std::unique_ptr<ClientConnection> connection_;
  ClientOptions options_;
  SendHandler send_;
  InitializeResult init_;
  std::atomic<int64_t> next_id_{1};
  std::atomic<bool> closed_{false};
  std::mutex close_mu_;
};

}  // namespace zelnor::mcp
