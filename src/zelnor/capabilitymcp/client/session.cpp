#include "zelnor/capabilitymcp/client/session.h"

#include <chrono>
#include <optional>
#include <utility>

#include "zelnor/base/netaddr.h"
#include "zelnor/base/strings.h"
#include "zelnor/base/url.h"
#include "zelnor/capability/capabilityimage/failure.h"
#include "zelnor/capabilitymcp/client/diagnostics.h"
#include "zelnor/capabilitymcp/client/diagnostics_internal.h"
#include "zelnor/capabilitymcp/client/session_internal.h"
#include "zelnor/mcp/http_client.h"
#include "zelnor/mcp/jsonrpc.h"
#include "zelnor/mcp/protocol.h"

namespace zelnor::capabilitymcp::client {

const Error ErrRedirectsDisabled = Error::New("MCP redirects are disabled");
const Error ErrRefusesCredentialForwarding = Error::New("MCP client refuses credential forwarding");

namespace {

constexpr std::chrono::seconds kRequestTimeout{90};

const Error kInvalidBackendLane = Error::New("invalid backend lane");
const Error kInvalidWorkspace = Error::New("invalid workspace selection");
const Error kInvalidClientMetadata = Error::New("invalid client metadata");
const Error kInvalidEndpoint = Error::New("invalid MCP endpoint or credential");
const Error kRequiresHTTPS = Error::New("non-loopback MCP requires HTTPS");

// ---- URLs -------------------------------------------------------------------------------------
// The session takes the shared split and also refuses malformed escapes in the path and in a
// non-empty fragment; the scheme compares without case.

std::optional<URLParts> ParseURL(std::string_view raw) {
  std::optional<URLParts> u = SplitURL(raw);
  if (!u || !ValidURLEscapes(u->path)) return std::nullopt;
  if (!u->fragment.empty() && !ValidURLEscapes(u->fragment)) return std::nullopt;
  return u;
}

// The scheme (lower case), "://", and the host and port as written (after unescaping).
std::string Origin(const URLParts& u) { return ToLower(u.scheme) + "://" + u.HostPort(); }

bool IsLoopbackHost(const std::string& hostname) {
  if (hostname == "localhost") return true;
  std::optional<IP16> ip = ParseIP(hostname);
  return ip && IsLoopbackIP(*ip);
}

// ---- argument checks ----------------------------------------------------------------------------

bool HasWhitespace(std::string_view s) { return s.find_first_of(" \t\r\n") != s.npos; }

bool ValidLane(std::string_view lane) {
  if (lane.size() > 128) return false;
  for (char c : lane) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The result of a connection check: the parsed endpoint, or the error that ends the connection.
Result<URLParts> CheckArguments(std::string_view endpoint, std::string_view token,
                                const ConnectOptions& options) {
  if (!ValidLane(options.BackendID)) return Fail(kInvalidBackendLane);
  if (options.Workspace.size() > 255 || HasWhitespace(options.Workspace)) {
    return Fail(kInvalidWorkspace);
  }
  if (options.ClientName.size() > 128 || HasWhitespace(options.ClientName) ||
      options.ClientVersion.size() > 128 || HasWhitespace(options.ClientVersion)) {
    return Fail(kInvalidClientMetadata);
  }
  std::optional<URLParts> url = ParseURL(endpoint);
  if (!url || url->host.empty() || url->has_user_info || !url->raw_query.empty() ||
      !url->fragment.empty() || token.empty() || HasWhitespace(token)) {
    return Fail(kInvalidEndpoint);
  }
  const std::string scheme = ToLower(url->scheme);
  if (scheme == "https") return *url;
  if (scheme == "http" && IsLoopbackHost(url->host)) return *url;
  return Fail(kRequiresHTTPS);
}

// An answer the HTTP client would follow as a redirect.
bool IsRedirect(const http::Response& r) {
  switch (r.status) {
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
      return !r.headers.Get("Location").empty();
    default:
      return false;
  }
}

}  // namespace

// ---- bearer transport ---------------------------------------------------------------------------

bearerTransport::bearerTransport(const ConnectOptions& options, std::string token,
                                 std::string endpoint)
    : backendID_(options.BackendID),
      workspace_(options.Workspace),
      clientName_(options.ClientName),
      clientVersion_(options.ClientVersion),
      token_(std::move(token)),
      endpoint_(std::move(endpoint)) {}

Result<http::Response> bearerTransport::Send(const Context& ctx,
                                             const http::Request& request) const {
  std::optional<URLParts> target = ParseURL(request.url);
  if (!target || Origin(*target) != endpoint_) return Fail(ErrRefusesCredentialForwarding);

  http::Request copy = request;
  copy.headers.Set("Authorization", "Bearer " + token_);
  if (!backendID_.empty()) copy.headers.Set("X-Backend-Id", backendID_);
  if (!workspace_.empty()) copy.headers.Set("X-Zelnor-Workspace-Id", workspace_);
  if (!clientName_.empty()) copy.headers.Set("X-Zelnor-Client-Name", clientName_);
  if (!clientVersion_.empty()) copy.headers.Set("X-Zelnor-Client-Version", clientVersion_);
  // Redirects are never followed: the answer that would redirect ends the exchange.
  copy.on_response_headers = [inner = request.on_response_headers](const http::Response& r) {
    if (IsRedirect(r)) return Status(ErrRedirectsDisabled);
    return inner ? inner(r) : Ok();
  };

  std::shared_ptr<callObservation> observation = CallObservationFrom(ctx);
  if (observation != nullptr && copy.method == "POST" && observation->claim()) {
    ObservedHTTP observed =
        ObserveHTTP(ctx, copy,
                    [](const Context& c, const http::Request& r, http::Trace* trace) {
                      return http::DefaultClient().Send(c, r, trace);
                    },
                    {token_});
    observation->record(observed.diagnostics);
    return std::move(observed.response);
  }
  return http::DefaultClient().Send(ctx, copy);
}

// ---- session ------------------------------------------------------------------------------------

Result<std::unique_ptr<Client>> ConnectWithOptions(const Context& ctx, std::string_view endpoint,
                                                   std::string_view token,
                                                   const ConnectOptions& options) {
  Result<URLParts> url = CheckArguments(endpoint, token, options);
  if (!url) return Fail(url.error());

  auto transport =
      std::make_shared<const bearerTransport>(options, std::string(token), Origin(*url));
  mcp::HttpClientOptions http_options;
  http_options.url = std::string(endpoint);
  http_options.timeout = kRequestTimeout;
  http_options.send = [transport](const Context& c, http::Request& r) {
    return transport->Send(c, r);
  };

  mcp::ClientOptions client_options;
  client_options.info.name =
      options.ClientName.empty() ? std::string(kDefaultClientName) : options.ClientName;
  client_options.info.version =
      options.ClientVersion.empty() ? std::string(kDefaultClientVersion) : options.ClientVersion;
  client_options.info.title.clear();
  client_options.sending_middleware.push_back([](mcp::SendHandler next) -> mcp::SendHandler {
    return diagnosticMiddleware(std::move(next),
                                [](const Error& err) { return mcp::AsRpcError(err) != nullptr; });
  });

  auto session = mcp::Client::Connect(ctx, mcp::NewHttpConnection(std::move(http_options)),
                                      std::move(client_options));
  if (!session) return Fail(session.error());
  return std::make_unique<Client>(std::move(*session));
}

Status Client::Close(const Context& ctx) {
  if (Session == nullptr) return Ok();
  return Session->Close(ctx);
}

// ---- typed call ---------------------------------------------------------------------------------

ResultJSON resultJSON(std::string_view raw_result) {
  std::string_view trimmed = TrimSpace(raw_result);
  if (trimmed.empty() || trimmed == "null") {
    return {Fail(Error::New("empty MCP tool result")), true};
  }
  Result<mcp::CallToolResult> result = mcp::CallToolResult::Decode(raw_result);
  if (!result) return {Fail(result.error()), true};
  if (result->is_error) {
    if (std::optional<capabilityimage::Failure> failure =
            capabilityimage::ReadFailure(true, result->content)) {
      return {Fail(failure->AsError()), false};
    }
    return {Fail(Error::New("MCP tool failed")), false};
  }
  if (!result->structured_content.has_value()) {
    return {Fail(Error::New("MCP tool omitted structuredContent")), true};
  }
  return {std::move(*result->structured_content), true};
}

Status Client::Call(const Context& ctx, std::string_view tool, std::string arguments_json,
                    const DecodeStructured& decode) {
  auto observation = std::make_shared<callObservation>();
  struct Finish {
    callObservation* o;
    ~Finish() { o->finish(); }
  } finish{observation.get()};
  if (Session == nullptr) return observation->wrap(mcp::ErrClosed, true);

  mcp::CallToolParams params;
  params.name = std::string(tool);
  params.arguments = std::move(arguments_json);
  Result<std::string> raw = Session->Request(WithCallObservation(ctx, observation),
                                             mcp::kMethodToolsCall, params.Encode());
  if (!raw) return observation->wrap(raw.error(), true);
  ResultJSON reduced = resultJSON(*raw);
  if (!reduced.json) return observation->wrap(reduced.json.error(), reduced.decode);
  if (Status st = decode(*reduced.json); !st) return observation->wrap(st.error(), true);
  return Ok();
}

}  // namespace zelnor::capabilitymcp::client
