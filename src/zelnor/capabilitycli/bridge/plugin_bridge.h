// The command `mcp serve`: the executable as a local MCP server on standard input and output for
// an assistant host, forwarding to the service (the upstream, plugin_upstream.h).
//
//   int code = PluginMCPCommandWithEnv(ctx, rest, errOut, conn, getenv);
//
// It settles the credential mode (the plugin's managed profile, or a host-injected
// ZELNOR_API_KEY), then serves until the host closes its input. Standard output carries only the
// MCP stream: the command itself writes nothing there, and its error object goes to standard
// error. Exit 0 after a clean end, 2 for flag and configuration errors, 3 when the bridge cannot
// serve.
#pragma once

#include <functional>
#include <memory>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/capabilitycli/core/connection.h"
#include "zelnor/capabilitycli/core/envelope.h"
#include "zelnor/capabilitycli/core/environments.h"
#include "zelnor/mcp/transport.h"

namespace zelnor::capabilitycli {

// The message of every refused form of the command (flags, extra words, direct-mode overrides).
inline constexpr std::string_view kPluginBridgeModeMessage =
    "Plugin bridge requires a managed plugin profile or host-injected ZELNOR_API_KEY; direct "
    "token and workspace overrides are not accepted";
// The exit message of a serving failure that is neither a connection nor a credential failure.
inline constexpr std::string_view kPluginBridgeUnavailableMessage =
    "Plugin MCP bridge unavailable; check the plugin-only login and connection";

// What the command serves with; empty members take the defaults (the compiled settings, the
// process's standard input and output, servePluginMCPWithEnv).
struct pluginBridgeHooks {
  const BuildSettings* settings = nullptr;
  std::function<std::unique_ptr<mcp::Transport>()> transport;
  std::function<Status(const Context&, const connection&, mcp::Transport&, const Getenv&)> serve;
};

// `mcp serve` with the words after it (flag set "mcp.serve": the connection flags only). conn
// comes from the dispatcher with pluginProfile set.
int PluginMCPCommandWithEnv(const Context& ctx, Args rest, const Writer& errOut, connection conn,
                            const Getenv& getenv, const pluginBridgeHooks& hooks = {});

}  // namespace zelnor::capabilitycli
