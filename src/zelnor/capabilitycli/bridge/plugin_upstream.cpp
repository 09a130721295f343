/*
 * Turns a plugin's credential into an open upstream MCP session, and a failure on that way into an
 * error the host can act on. A session key is prepared first, from the injected key or the managed
 * profile; a connection is then opened with it, with one token renewal after a 401 and one retry
 * after a transient failure. The pool repeats the preparation at each acquisition and reuses its
 * session while the key stays equal. Sessions are reference counted, so replacing one in the pool
 * leaves running calls alone. Errors keep their category and cause through wrapping, and the retry
 * and description steps choose by these.
 */
#include "zelnor/capabilitycli/bridge/plugin_upstream.h"

#include <utility>

#include "zelnor/capabilitycli/bridge/plugin_upstream_internal.h"
#include "zelnor/capabilitycli/core/managed_profile.h"
#include "zelnor/capabilitycli/update/update_check.h"
#include "zelnor/capabilitymcp/login/refresh_journal.h"
#include "zelnor/capabilitymcp/login/token_exchange.h"
#include "zelnor/mcp/jsonrpc.h"

namespace zelnor::capabilitycli {

Duration pluginRetryBackoff(const Context& ctx);

// Shares a newly opened session so that dropping its last reference closes it.
pluginClient sharePluginClient(std::unique_ptr<capabilitymcp::client::Client> client);

// The current key: in injected-key mode the key and the record's workspace; in managed mode the
// profile's token and workspace, after the profile was locked, read and renewed when due (within
// kPluginProfileTimeout). A profile path that names nothing fails with errPluginProfileMissing, any
// other preparation failure with its cause, both behind errPluginCredentialLifecycle. The lane is
// the record's or else the selected environment's; the version the effective installed one.
Result<pluginSessionKey> preparePluginSessionKey(
    const Context& ctx, const connection& cfg, const Getenv& getenv,
    const BuildSettings& settings = CompiledBuildSettings());

// preparePluginSessionKey, then connectPluginKeyWithRefresh.
Result<pluginConnection> pluginUpstreamWithEnv(
    const Context& ctx, const connection& cfg, const Getenv& getenv,
    const BuildSettings& settings = CompiledBuildSettings());

namespace client = capabilitymcp::client;
namespace login = capabilitymcp::login;

// These values are matched with Is, so they must stay in the wrapped chain. The lifecycle category
// means that no usable credential was obtained; the connection category means that opening the
// session failed, which permits a retry.
const Error errPluginCredentialLifecycle = Error::New("plugin credential lifecycle unavailable");
const Error errPluginProfileMissing = Error::New("plugin credential profile missing");
const Error errPluginUpstreamConnection = Error::New("plugin upstream MCP connection unavailable");

namespace {

const ContextKey<pluginConnector> kPluginConnectorKey;

// Travels in the context as one value, so the pause length and the way of waiting are replaced
// together. An empty sleep leaves the waiting to the context.
struct pluginRetryPause {
  Duration backoff = kPluginRetryBackoff;
  pluginSleeper sleep;
};
const ContextKey<pluginRetryPause> kPluginRetryPauseKey;

// An override that is present but empty counts as absent, so the real client is used instead of
// calling an empty function.
pluginConnector connectorFrom(const Context& ctx) {
  if (const pluginConnector* c = ctx.Value(kPluginConnectorKey); c != nullptr && *c) return *c;
  return [](const Context& c, std::string_view endpoint, std::string_view token,
            const client::ConnectOptions& options) {
    return client::ConnectWithOptions(c, endpoint, token, options);
  };
}

// Waits the retry pause; nil when it passed, the context's error when the context ended first.
Error waitPluginRetryPause(const Context& ctx) {
  const Duration backoff = pluginRetryBackoff(ctx);
  // With no pause to wait for, the context's state is still returned, so an ended context stops
  // the retry here as well.
  if (backoff <= Duration::zero()) return ctx.Err();
  const pluginRetryPause* p = ctx.Value(kPluginRetryPauseKey);
  if (p != nullptr && p->sleep) return p->sleep(ctx, backoff);
  return ctx.Sleep(backoff);
}

// "%w: %w": the category first, the cause second.
Error pluginWrap(const Error& category, const Error& cause) {
  return Errorf("%w: %w", category, cause);
}

// The mode depends on injectedKey alone; an accessToken already in the record does not change it.
bool isManagedMode(const connection& cfg) { return cfg.injectedKey.empty(); }

}  // namespace

Context WithPluginConnector(const Context& ctx, pluginConnector connect) {
  return WithValue(ctx, kPluginConnectorKey, std::move(connect));
}

Context WithPluginRetryBackoff(const Context& ctx, Duration backoff, pluginSleeper sleep) {
  return WithValue(ctx, kPluginRetryPauseKey, pluginRetryPause{backoff, std::move(sleep)});
}

Duration pluginRetryBackoff(const Context& ctx) {
  if (const pluginRetryPause* p = ctx.Value(kPluginRetryPauseKey); p != nullptr) return p->backoff;
  return kPluginRetryBackoff;
}

// ---- sessions -----------------------------------------------------------------------------------

pluginClient sharePluginClient(std::unique_ptr<client::Client> c) {
  if (!c) return nullptr;
  // Ownership passes to the shared pointer, whose deleter closes the session and then frees it. It
  // runs on whichever thread drops the last reference and can wait for the close, which is why the
  // pool drops references outside its lock.
  return pluginClient(c.release(), [](client::Client* session) {
    // A fresh background context is used because the one that opened the session may have ended
    // long before; the timeout keeps a silent peer from holding up the caller.
    auto [ctx, cancel] = WithTimeout(Context::Background(), kPluginCloseTimeout);
    (void)session->Close(ctx);
    cancel();
    delete session;
  });
}

Result<pluginSessionKey> preparePluginSessionKey(const Context& ctx, const connection& cfg,
                                                 const Getenv& getenv,
                                                 const BuildSettings& settings) {
  // Profile preparation writes the token and workspace into the record, so it works on a copy and
  // the caller's record can serve for the next preparation.
  connection c = cfg;
  pluginSessionKey key;
  if (!isManagedMode(c)) {
    key.accessToken = c.injectedKey;
    key.workspace = c.workspace;
  } else {
    // An existence check that itself fails does not count as missing: it falls through to the
    // preparation, which then reports the cause.
    if (!c.profile.empty()) {
      // A missing profile is told apart from one that cannot be used: the user has not signed in.
      if (Result<bool> exists = PathExists(c.profile); exists && !*exists) {
        return Fail(pluginWrap(errPluginCredentialLifecycle, errPluginProfileMissing));
      }
    }
    // Emptied so that what stands here after the preparation came from the profile and not from an
    // older record.
    c.accessToken.clear();
    c.workspace.clear();
    auto [pctx, cancel] = WithTimeout(ctx, kPluginProfileTimeout);
    Status st = PrepareProfileWithRejectedToken(pctx, c, false, "");
    cancel();
    if (!st) return Fail(pluginWrap(errPluginCredentialLifecycle, st.error()));
    key.accessToken = c.accessToken;
    key.workspace = c.workspace;
  }
  // The record's lane wins over the environment's: with --backend-id lane-b the key carries
  // lane-b, and without it the selected BackendID.
  key.backendID = !cfg.backendID.empty() ? cfg.backendID : cfg.selected.BackendID;
  key.clientVersion = EffectiveInstalledVersion(ctx, c, getenv, settings);
  return key;
}

// Makes a single attempt. The cause stays wrapped inside the connection category, so that
// IsHandshakeUnauthorized can still find the HTTP status in it.
Result<pluginClient> connectPluginKey(const Context& ctx, const connection& cfg,
                                      const pluginSessionKey& key) {
  client::ConnectOptions options;
  options.Workspace = key.workspace;
  options.BackendID = key.backendID;
  options.ClientName = std::string(kPluginBridgeClientName);
  options.ClientVersion = key.clientVersion;
  // The time limit is laid over the caller's context, so the attempt ends at whichever deadline
  // comes first.
  auto [cctx, cancel] = WithTimeout(ctx, kPluginConnectTimeout);
  auto opened = connectorFrom(ctx)(cctx, cfg.selected.MCPURL, key.accessToken, options);
  cancel();
  if (!opened) return Fail(pluginWrap(errPluginUpstreamConnection, opened.error()));
  return sharePluginClient(std::move(*opened));
}

// The key is both input and output: after a renewal it holds the new token, and it keeps that
// token even if the second connection fails. There are at most two connection attempts.
Result<pluginClient> connectPluginKeyWithRefresh(const Context& ctx, const connection& cfg,
                                                 pluginSessionKey& key) {
  Result<pluginClient> first = connectPluginKey(ctx, cfg, key);
  // Renewal makes sense just for a managed token that the server refused with 401. An injected key
  // cannot be renewed here, and other failures say nothing about the token.
  if (first || !isManagedMode(cfg) || !IsHandshakeUnauthorized(first.error()) || ctx.Done()) {
    return first;
  }
  // Renew only if the profile still holds the refused token; a token that another process renewed
  // meanwhile comes back as it is.
  connection c = cfg;
  c.accessToken.clear();
  c.workspace.clear();
  auto [pctx, cancel] = WithTimeout(ctx, kPluginProfileTimeout);
  Status renewed = PrepareProfileWithRejectedToken(pctx, c, true, key.accessToken);
  cancel();
  // If no different token came back, a second attempt would meet the same refusal, so the original
  // 401 is returned. An error of the renewal itself is not passed on.
  if (!renewed || c.accessToken.empty() || c.accessToken == key.accessToken) return first;
  key.accessToken = c.accessToken;
  // A profile without a workspace keeps the one prepared earlier.
  if (!c.workspace.empty()) key.workspace = c.workspace;
  return connectPluginKey(ctx, cfg, key);
}

// Returns the key beside the client because the token may have been renewed while connecting, so
// it can differ from the one first prepared.
Result<pluginConnection> pluginUpstreamWithEnv(const Context& ctx, const connection& cfg,
                                               const Getenv& getenv,
                                               const BuildSettings& settings) {
  Result<pluginSessionKey> key = preparePluginSessionKey(ctx, cfg, getenv, settings);
  if (!key) return Fail(key.error());
  Result<pluginClient> c = connectPluginKeyWithRefresh(ctx, cfg, *key);
  if (!c) return Fail(c.error());
  return pluginConnection{std::move(*c), std::move(*key)};
}

// Retries once, and then returns the second outcome whatever it is. A 502 on connecting falls in
// the connection category and is tried again after the pause; a missing profile is returned at
// once, since waiting would not cure it.
Result<pluginClient> retryPluginConnection(
    const Context& ctx, const std::function<Result<pluginClient>(const Context&)>& connect) {
  Result<pluginClient> first = connect(ctx);
  if (first) return first;
  const Error& err = first.error();
  if ((!err.Is(errPluginUpstreamConnection) && !err.Is(login::ErrRefreshNotSent)) || ctx.Done()) {
    return first;
  }
  // If the context ends during the pause, the caller gets the connection failure rather than the
  // cancellation, as it tells more.
  if (!waitPluginRetryPause(ctx).IsNil()) return first;
  return connect(ctx);
}

// The key is prepared anew inside each attempt, so the retry also covers a refresh request that
// could not be sent.
Result<pluginClient> pluginConnectWithRetry(const Context& ctx, const connection& cfg,
                                            const Getenv& getenv, const BuildSettings& settings) {
  return retryPluginConnection(ctx, [&](const Context& c) -> Result<pluginClient> {
    Result<pluginConnection> got = pluginUpstreamWithEnv(c, cfg, getenv, settings);
    if (!got) return Fail(got.error());
    return std::move(got->client);
  });
}

// An error without diagnostics gives false, as does another status such as 502, so neither leads
// to a token renewal.
bool IsHandshakeUnauthorized(const Error& err) {
  client::ErrorDiagnosticsResult d = client::ErrorDiagnostics(err);
  return d.ok && d.diagnostics.HTTPStatus == 401;
}

// ---- the pool -----------------------------------------------------------------------------------

pluginUpstreamPool::pluginUpstreamPool(connection cfg, Getenv getenv, const BuildSettings& settings)
    : cfg_(std::move(cfg)), getenv_(std::move(getenv)), settings_(settings) {}

pluginUpstreamPool::~pluginUpstreamPool() { close(); }

// Prepares the key on every call, so a new login or a renewed token shows up as a different key
// and replaces the session. The lock covers just the reading and swapping of current_ and key_,
// never the preparation or the connecting, so other callers are not held up by the network.
Result<pluginAcquisition> pluginUpstreamPool::acquire(const Context& ctx) {
  Result<pluginSessionKey> key = preparePluginSessionKey(ctx, cfg_, getenv_, settings_);
  // Repeats the preparation after a pause only when the refresh request was not sent; other
  // failures go straight to the caller.
  if (!key && key.error().Is(login::ErrRefreshNotSent) && !ctx.Done()) {
    if (!waitPluginRetryPause(ctx).IsNil()) return Fail(key.error());
    key = preparePluginSessionKey(ctx, cfg_, getenv_, settings_);
  }
  if (!key) return Fail(key.error());

  pluginClient released;
  {
    std::lock_guard lock(mu_);
    if (current_ && key_ == *key) return pluginAcquisition{current_, key_, true};
    // The old session leaves the pool before the new one is opened, so if connecting fails the
    // pool stays empty and the next call starts afresh.
    released = std::move(current_);
    current_.reset();
    key_ = {};
  }
  // Closes now, or when the last call still using it ends.
  released.reset();

  pluginSessionKey connected;
  Result<pluginClient> opened =
      retryPluginConnection(ctx, [&](const Context& c) -> Result<pluginClient> {
        // Each attempt starts from a copy of the prepared key, because connecting may change it.
        // The key is kept only on success, so connected describes the session that was really
        // opened.
        pluginSessionKey attempt = *key;
        Result<pluginClient> r = connectPluginKeyWithRefresh(c, cfg_, attempt);
        if (r) connected = std::move(attempt);
        return r;
      });
  if (!opened) return Fail(opened.error());

  pluginAcquisition out{std::move(*opened), connected, false};
  pluginClient dropped;
  {
    std::lock_guard lock(mu_);
    // The lock was free while connecting, so two callers can arrive here with equal keys: the
    // first installs its session, the second finds it, takes it over and drops its own. With a
    // different key the later arrival replaces the installed one.
    if (current_ && key_ == connected) {
      // Another acquisition installed a session for the same key meanwhile: keep that one, so
      // that the calls already using it go on, and drop this one.
      dropped = std::exchange(out.client, current_);
      out.reused = true;
    } else {
      dropped = std::exchange(current_, out.client);
      key_ = connected;
    }
  }
  // Dropped after the lock is released, since closing may wait for the peer.
  dropped.reset();
  return out;
}

// Removes the session only if it is still the pooled one, so a caller reporting an old, failed
// session cannot throw out its replacement. The reference is declared outside the locked block and
// therefore goes after the lock.
void pluginUpstreamPool::invalidate(const pluginClient& target) {
  if (!target) return;
  pluginClient released;
  {
    std::lock_guard lock(mu_);
    if (current_ != target) return;
    released = std::move(current_);
    current_.reset();
    key_ = {};
  }
}

// Gives up just the pool's own reference; a session still held by a caller closes when that caller
// lets go. A second call finds nothing to release.
void pluginUpstreamPool::close() {
  pluginClient released;
  {
    std::lock_guard lock(mu_);
    released = std::move(current_);
    current_.reset();
    key_ = {};
  }
}

// ---- failure description ------------------------------------------------------------------------

const json::Record<pluginConnectionErrorData>& pluginConnectionErrorData::JsonRecord() {
  using D = pluginConnectionErrorData;
  // Allocated once and never destroyed, so the record remains usable while other static objects
  // are torn down. Fields marked kOmitEmpty vanish when empty, whereas operation_forwarded is
  // written even when false.
  static const auto& r = *new auto(json::Record<D>("pluginConnectionErrorData")
                                       .Field("code", &D::Code)
                                       .Field("message", &D::Message)
                                       .Field("retry_action", &D::RetryAction)
                                       .Field("recovery_url", &D::RecoveryURL, json::kOmitEmpty)
                                       .Field("oauth_reason", &D::OAuthReason, json::kOmitEmpty)
                                       .Field("operation_forwarded", &D::OperationForwarded)
                                       .Field("diagnostics", &D::Diagnostics, json::kOmitEmpty));
  return r;
}

std::string pluginInstallGuideURL(std::string_view environment, const BuildSettings& settings) {
  return ReleaseDownloadOrigin(environment, settings) + "/install/plugin.md";
}

// Picks code, text and suggested action from the error chain. An error outside the lifecycle
// category counts as a connection failure; within it the branches are tried in order, and the last
// one takes causes that none of them knows.
pluginConnectionErrorData pluginConnectionFailureData(const Error& err,
                                                      std::string_view environment,
                                                      const BuildSettings& settings) {
  // The name goes into a command for the user to run, so an unknown one is shown as prod: staging
  // gives `--environment prod`. The guide address below is built from the name as it was passed.
  const std::string shown = (environment == "dev" || environment == "pre" || environment == "prod")
                                ? std::string(environment)
                                : std::string("prod");
  const std::string guide = pluginInstallGuideURL(environment, settings);
  pluginConnectionErrorData d;
  std::string text;
  if (!err.Is(errPluginCredentialLifecycle)) {
    d.Code = "PLUGIN_CONNECTION_UNAVAILABLE";
    text = "Zelnor MCP upstream connection unavailable; operation was not forwarded";
    d.RetryAction = "retry_read";
  } else if (err.Is(errPluginProfileMissing)) {
    d.Code = "PLUGIN_AUTH_REQUIRED";
    text = Sprintf(
        "Zelnor Plugin is not signed in yet. Run `zelnor --environment %s auth plugin-login` to "
        "sign in and choose your workspace (setup guide: %s); this running session will pick up "
        "the login automatically without reinstalling the plugin or restarting the host. The "
        "original operation was not forwarded.",
        shown, guide);
    d.RetryAction = "plugin_login";
    d.RecoveryURL = guide;
  } else if (err.Is(login::ErrRefreshNotSent)) {
    d.Code = "PLUGIN_REFRESH_NOT_SENT";
    text =
        "Zelnor token endpoint connection failed before refresh was sent; operation was not "
        "forwarded";
    d.RetryAction = "retry_read";
  } else if (err.Is(login::ErrRefreshBlocked)) {
    d.Code = "PLUGIN_REFRESH_BLOCKED";
    text =
        "Zelnor token endpoint access blocked; profile retained without replay; connection "
        "review required";
    d.RetryAction = "review_connection";
  } else if (err.Is(login::ErrRefreshRejected)) {
    d.Code = "PLUGIN_REFRESH_REJECTED";
    text = Sprintf(
        "Zelnor Plugin authorization is no longer valid. Automatic refresh has stopped. Run "
        "`zelnor --environment %s auth plugin-login` to sign in again (guide: %s); this running "
        "session will pick up the new login automatically without reinstalling the plugin or "
        "restarting the host. The original operation was not forwarded.",
        shown, guide);
    d.RetryAction = "plugin_login";
    d.RecoveryURL = guide;
  } else if (err.Is(login::ErrRefreshConfigurationRejected)) {
    d.Code = "PLUGIN_REFRESH_CONFIGURATION_REJECTED";
    text =
        "Zelnor refresh client or grant configuration rejected; configuration review required; "
        "profile retained without replay";
    d.RetryAction = "review_connection";
  } else if (err.Is(login::ErrRefreshUncertain)) {
    d.Code = "PLUGIN_REFRESH_UNCERTAIN";
    text = Sprintf(
        "Zelnor refresh outcome uncertain during a network interruption; if retrying once "
        "connectivity returns does not recover, run `zelnor --environment %s auth plugin-login` "
        "to sign in again; the original operation was not forwarded",
        shown);
    d.RetryAction = "recover_connection";
  } else {
    d.Code = "PLUGIN_CONNECTION_REVIEW_REQUIRED";
    text = "Zelnor plugin credential lifecycle unavailable; connection review required";
    d.RetryAction = "review_connection";
  }
  // Added after the branches, so an OAuth reason found in the error appears in the text under
  // whichever code was chosen.
  d.OAuthReason = login::RefreshOAuthReason(err);
  if (!d.OAuthReason.empty()) text += "; OAuth error: " + d.OAuthReason;
  // The code is repeated at the front of the message, as in `PLUGIN_AUTH_REQUIRED: Zelnor Plugin
  // is not signed in yet`, so it survives where only the message is shown.
  d.Message = d.Code + ": " + text;
  d.OperationForwarded = false;
  if (client::ErrorDiagnosticsResult diag = client::ErrorDiagnostics(err); diag.ok) {
    d.Diagnostics = diag.diagnostics;
  }
  return d;
}

Error pluginConnectionFailure(const Error& err, std::string_view environment,
                              const BuildSettings& settings) {
  pluginConnectionErrorData d = pluginConnectionFailureData(err, environment, settings);
  Result<std::string> data = json::Marshal(d);
  // If the data cannot be encoded, the error still goes out with its code and message and an empty
  // data part.
  return mcp::MakeRpcError(kPluginConnectionErrorCode, d.Message, data ? *data : std::string());
}

}  // namespace zelnor::capabilitycli
