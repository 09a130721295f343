/*
 * Adapts the client library's MCP client to the command line's Session interface. ConnectMCP
 * copies the caller's options into the library's own, connects, and returns a session that owns
 * the client; a failed connect first passes through withHandshakeStatus, so that its HTTP status
 * can be read from the diagnostics. Tool calls go through the client's typed call, while the tool
 * listing is sent as a raw request and parsed here. Closing is attempted once, either explicitly
 * or from the destructor.
 */
#include "zelnor/capabilitycli/mcp_session.h"

#include <chrono>
#include <string>
#include <utility>

#include "zelnor/base/json/reader.h"
#include "zelnor/capabilitycli/mcp_session_internal.h"
#include "zelnor/capabilitymcp/client/diagnostics.h"
#include "zelnor/capabilitymcp/client/session.h"
#include "zelnor/mcp/http_client.h"
#include "zelnor/mcp/protocol.h"
#include "zelnor/mcp/transport.h"

namespace zelnor::capabilitycli {

namespace client = capabilitymcp::client;

namespace {

// Close has no context of its own: the session is ended within this bound even when the command's
// deadline has already passed.
constexpr std::chrono::seconds kCloseTimeout{5};

class mcpSession : public Session {
 public:
  explicit mcpSession(std::unique_ptr<client::Client> c) : client_(std::move(c)) {}
  ~mcpSession() override { (void)Close(); }

  // The decode callback runs inside the call's observation, so its error carries the call's
  // diagnostics like every other error of the call.
  Status Call(const Context& ctx, std::string_view tool, std::string arguments_json,
              const client::DecodeStructured& decode) override {
    return client_->Call(ctx, tool, std::move(arguments_json), decode);
  }

  Result<json::Value> ListTools(const Context& ctx) override {
    // The client can hold no protocol session; that is answered with ErrClosed instead of
    // dereferencing null, and ProtocolVersion gives an empty string in the same state.
    if (client_->Session == nullptr) return Fail(mcp::ErrClosed);
    Result<std::string> raw = client_->Session->Request(ctx, mcp::kMethodToolsList, "");
    if (!raw) return Fail(raw.error());
    Result<json::Value> list = json::Parse(*raw);
    if (!list) return Fail(list.error());
    if (!list->IsObject()) return Fail(Error::New("MCP tools/list result is not an object"));
    return list;
  }

  std::string ProtocolVersion() const override {
    return client_->Session != nullptr ? client_->Session->protocol_version() : std::string();
  }

  Status Close() override {
    if (closed_) return Ok();
    // Set before the attempt, so a later call, including the destructor's after an explicit Close,
    // returns Ok without closing again, even when the first attempt failed.
    closed_ = true;
    auto [ctx, cancel] = WithTimeout(Context::Background(), kCloseTimeout);
    Status st = client_->Close(ctx);
    cancel();
    return st;
  }

 private:
  std::unique_ptr<client::Client> client_;
  bool closed_ = false;
};

}  // namespace

Error withHandshakeStatus(const Error& err) {
  if (err.IsNil()) return err;
  auto [diag, ok] = client::ErrorDiagnostics(err);
  if (ok && diag.HTTPStatus != 0) return err;
  const auto* status = err.As<mcp::HttpStatusError>();
  if (status == nullptr) return err;
  // Works on a copy of the diagnostics found, so what they already hold is kept and only the
  // status and an empty stage are filled in.
  client::Diagnostics d = diag;
  d.HTTPStatus = status->status;
  if (d.NetworkStage.empty()) d.NetworkStage = "http";
  return client::WithDiagnostics(err, d);
}

Result<std::unique_ptr<Session>> ConnectMCP(const Context& ctx, std::string_view url,
                                            std::string_view token, const SessionOptions& options) {
  client::ConnectOptions o;
  o.Workspace = options.Workspace;
  o.BackendID = options.BackendID;
  o.ClientName = options.ClientName;
  o.ClientVersion = options.ClientVersion;
  Result<std::unique_ptr<client::Client>> c = client::ConnectWithOptions(ctx, url, token, o);
  if (!c) return Fail(withHandshakeStatus(c.error()));
  return std::unique_ptr<Session>(new mcpSession(std::move(*c)));
}

}  // namespace zelnor::capabilitycli
