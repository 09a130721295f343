// The upstream side of the local MCP bridge (`mcp serve`): what identifies an upstream session,
// how one is opened, retried, pooled, replaced and refreshed after an HTTP 401, and how a failed
// connection is described to the host and to the command's caller.
//
//   pluginUpstreamPool pool(cfg, getenv);
//   auto got = pool.acquire(ctx);
//   if (!got) return Fail(pluginConnectionFailure(got.error(), cfg.environment));
//   auto result = got->client->Session->CallTool(ctx, params);
//   if (!result) pool.invalidate(got->client);   // the next acquisition connects anew
//   ...
//   pool.close();
//
// The bridge runs in one of two modes: with a host-injected key (ZELNOR_API_KEY) the key is the
// bearer and nothing is refreshed; otherwise the plugin's own managed profile is re-read (and
// renewed when due) before every acquisition, so a sign-in made while the bridge runs is used by
// the next call.
//
// Sessions are shared: acquire hands out a reference, and a session that the pool lets go of (it
// was replaced or invalidated, or the pool was closed) is closed when the last call holding it
// ends, never under a call that still uses it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/time.h"
#include "zelnor/capabilitycli/core/connection.h"
#include "zelnor/capabilitycli/core/environments.h"
#include "zelnor/capabilitymcp/client/diagnostics.h"
#include "zelnor/capabilitymcp/client/session.h"

namespace zelnor::capabilitycli {

// ---- errors -------------------------------------------------------------------------------------

// Categories of a failed acquisition, each wrapped "%w: %w" in front of its cause so that the
// failure matches both; compared by identity.
extern const Error errPluginCredentialLifecycle;  // "plugin credential lifecycle unavailable"
extern const Error errPluginProfileMissing;       // "plugin credential profile missing"
extern const Error errPluginUpstreamConnection;   // "plugin upstream MCP connection unavailable"

// ---- limits and names ---------------------------------------------------------------------------

// The implementation name the bridge announces upstream.
inline constexpr std::string_view kPluginBridgeClientName = "zelnor-plugin-bridge";
// One connection attempt, and one preparation (or forced renewal) of the managed profile.
inline constexpr Duration kPluginConnectTimeout = std::chrono::seconds(10);
inline constexpr Duration kPluginProfileTimeout = std::chrono::seconds(30);
// The pause before the one retry of a connection.
inline constexpr Duration kPluginRetryBackoff = std::chrono::milliseconds(200);
// How long closing a released session may take.
inline constexpr Duration kPluginCloseTimeout = std::chrono::seconds(5);

// ---- replaceable parts (tests) ------------------------------------------------------------------

// Opens one MCP session (ConnectWithOptions unless the context carries a replacement).
using pluginConnector = std::function<Result<std::unique_ptr<capabilitymcp::client::Client>>(
    const Context&, std::string_view endpoint, std::string_view token,
    const capabilitymcp::client::ConnectOptions&)>;
Context WithPluginConnector(const Context& ctx, pluginConnector connect);

// Waits out a pause; the context's error when it ends first (nil after the whole pause).
using pluginSleeper = std::function<Error(const Context&, Duration)>;
// The pause before a retry (kPluginRetryBackoff unless replaced; zero or less retries at once)
// and the way it is waited (the context's own sleep unless replaced).
Context WithPluginRetryBackoff(const Context& ctx, Duration backoff, pluginSleeper sleep = nullptr);

// ---- sessions -----------------------------------------------------------------------------------

// What identifies an upstream session: two keys are equal when all four texts are equal byte for
// byte. A renewed token, another workspace in the profile or a new effective client version each
// lead to a new session.
struct pluginSessionKey {
  std::string accessToken;    // the bearer token or injected key
  std::string workspace;      // sent with the session; may be empty
  std::string backendID;      // the lane; may be empty
  std::string clientVersion;  // the client version announced upstream

  friend bool operator==(const pluginSessionKey&, const pluginSessionKey&) = default;
};

// An open upstream session, shared by the calls that use it. It is closed (within
// kPluginCloseTimeout) when its last reference is dropped.
using pluginClient = std::shared_ptr<capabilitymcp::client::Client>;

// A session and the key it was opened with.
struct pluginConnection {
  pluginClient client;
  pluginSessionKey key;
};

// True when the error carries diagnostics (ErrorDiagnostics) whose HTTP status is 401.
bool IsHandshakeUnauthorized(const Error& err);

// What acquire hands out. reused is true when the session was already held by the pool.
struct pluginAcquisition {
  pluginClient client;
  pluginSessionKey key;
  bool reused = false;
};

// The bridge's single upstream session. Thread-safe; the mutex guards only the comparison,
// removal and installation of the held session and its key: preparing keys, connecting, renewing,
// waiting and closing happen outside it.
class pluginUpstreamPool {
 public:
  pluginUpstreamPool(connection cfg, Getenv getenv,
                     const BuildSettings& settings = CompiledBuildSettings());
  ~pluginUpstreamPool();
  pluginUpstreamPool(const pluginUpstreamPool&) = delete;
  pluginUpstreamPool& operator=(const pluginUpstreamPool&) = delete;

  // The held session when its key equals the current one (reused). Otherwise the held session is
  // let go of and a new one is connected (retryPluginConnection, with the forced renewal after a
  // 401 in managed mode) and installed with the key that connected; when meanwhile another
  // acquisition installed a session with that same key, that one is kept and returned (reused),
  // and the new one is dropped. A key preparation that failed with ErrRefreshNotSent is tried once
  // more after the retry pause. A failure leaves the pool as it is.
  Result<pluginAcquisition> acquire(const Context& ctx);

  // Lets go of target when it is the held session (it closes when the calls using it end);
  // otherwise, or for an empty target, nothing happens.
  void invalidate(const pluginClient& target);

  // Lets go of the held session, if any.
  void close();

  // The record the pool was made from.
  const connection& config() const { return cfg_; }

 private:
  const connection cfg_;
  const Getenv getenv_;
  const BuildSettings settings_;
  std::mutex mu_;
  pluginClient current_;  // guarded by mu_, set and cleared together with key_
  pluginSessionKey key_;  // guarded by mu_
};

// ---- failure description ------------------------------------------------------------------------

// A failed upstream connection as the host receives it (JSON-RPC error data) and as the command
// reports it on exit.
struct pluginConnectionErrorData {
  std::string Code;                 // "code": upper-case, begins with PLUGIN_
  std::string Message;              // "message": code, ": ", text
  std::string RetryAction;          // "retry_action"
  std::string RecoveryURL;          // "recovery_url", omitted when empty
  std::string OAuthReason;          // "oauth_reason", omitted when empty
  bool OperationForwarded = false;  // "operation_forwarded", always written (always false)
  std::optional<capabilitymcp::client::Diagnostics> Diagnostics;  // "diagnostics", when present

  static const json::Record<pluginConnectionErrorData>& JsonRecord();
};

// The JSON-RPC error code of a bridge failure that stops forwarding.
inline constexpr int64_t kPluginConnectionErrorCode = -32000;

}  // namespace zelnor::capabilitycli
