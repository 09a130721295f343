// The helpers that the files of bridge and its tests share, kept out of its public header
// plugin_upstream.h.
#pragma once

#include "zelnor/capabilitycli/bridge/plugin_upstream.h"

namespace zelnor::capabilitycli {

// One connection with one key to the selected environment's MCP URL (within
// kPluginConnectTimeout), announcing kPluginBridgeClientName and the key's version. A failure is
// errPluginUpstreamConnection in front of the cause (which keeps its diagnostics).
Result<pluginClient> connectPluginKey(const Context& ctx, const connection& cfg,
                                      const pluginSessionKey& key);

// connectPluginKey, and in managed mode after a refusal with HTTP 401 (while ctx is live): one
// forced renewal of the profile with the key's token as the rejected one and, when that yields
// another token, one more connection with it (and the profile's workspace when it has one). key is
// updated to the one that was used last. The first failure stands when the renewal fails.
Result<pluginClient> connectPluginKeyWithRefresh(const Context& ctx, const connection& cfg,
                                                 pluginSessionKey& key);

// At most two attempts: a second one only when the first failed with errPluginUpstreamConnection
// or ErrRefreshNotSent, the context is live, and the pause before it (pluginRetryBackoff) was not
// cut short by the context's end (the first outcome is then returned).
Result<pluginClient> retryPluginConnection(
    const Context& ctx, const std::function<Result<pluginClient>(const Context&)>& connect);

// A session outside any pool (retryPluginConnection of pluginUpstreamWithEnv): its holder's last
// reference closes it.
Result<pluginClient> pluginConnectWithRetry(
    const Context& ctx, const connection& cfg, const Getenv& getenv,
    const BuildSettings& settings = CompiledBuildSettings());

// The plugin setup guide: /install/plugin.md on the development release download site for "dev",
// on the production site otherwise.
std::string pluginInstallGuideURL(std::string_view environment,
                                  const BuildSettings& settings = CompiledBuildSettings());

// The description of err: code, text and retry action by the first matching kind (connection,
// missing profile, the refresh outcomes, any other credential failure), the setup guide where
// signing in helps, the OAuth reason of a refused refresh, and the error's safe diagnostics. An
// environment other than dev, pre and prod is shown as prod.
pluginConnectionErrorData pluginConnectionFailureData(
    const Error& err, std::string_view environment,
    const BuildSettings& settings = CompiledBuildSettings());

// The same as a JSON-RPC error value (code -32000, the record's message, the record as data) that
// the MCP server passes to the host unchanged.
Error pluginConnectionFailure(const Error& err, std::string_view environment,
                              const BuildSettings& settings = CompiledBuildSettings());

}  // namespace zelnor::capabilitycli
