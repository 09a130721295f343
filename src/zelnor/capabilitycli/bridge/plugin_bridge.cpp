/*
 * Runs one serving session of the bridge, from flags to exit code. The connection handed in is
 * completed first by the flags and then by one of two configuration paths, chosen by whether a key
 * was injected, and only a configured connection gets a transport. The serving call blocks until
 * the session is over; its status then becomes the exit code and, on failure, an error object on
 * errOut.
 */
#include "zelnor/capabilitycli/bridge/plugin_bridge.h"

#include <unistd.h>

#include <utility>

#include "zelnor/capabilitycli/bridge/plugin_bridge_internal.h"
#include "zelnor/capabilitycli/bridge/plugin_upstream.h"
#include "zelnor/capabilitycli/bridge/plugin_upstream_internal.h"
#include "zelnor/capabilitycli/core/injected_credentials.h"

namespace zelnor::capabilitycli {

int PluginMCPCommandWithEnv(const Context& ctx, Args rest, const Writer& errOut, connection conn,
                            const Getenv& getenv, const pluginBridgeHooks& hooks) {
  const BuildSettings& settings =
      hooks.settings != nullptr ? *hooks.settings : CompiledBuildSettings();
  connection cfg = std::move(conn);
  std::unique_ptr<FlagSet> set = Flags("mcp.serve");
  // Ties the flags to cfg, so Parse fills the fields that are tested below.
  cfg.flags(*set);
  Status parsed = set->Parse(rest);
  if (!parsed || !set->Args().empty()) {
    return WriteError(errOut, kExitUsage, "INVALID_ARGUMENT", kPluginBridgeModeMessage);
  }
  if (cfg.injectedKey.empty()) {
    // The managed profile is the only credential: no endpoint, token file or workspace of the
    // direct mode, whether from flags or from the environment.
    if (!cfg.url.empty() || !cfg.file.empty() || !cfg.workspace.empty()) {
      return WriteError(errOut, kExitUsage, "INVALID_ARGUMENT", kPluginBridgeModeMessage);
    }
    if (Status st = ConfigureEnvironment(cfg, settings, getenv); !st) {
      return ConfigurationFailure(errOut, st.error());
    }
  } else {
    if (Status st = ConfigureInjectedCredential(cfg, settings, getenv); !st) {
      return ConfigurationFailure(errOut, st.error());
    }
  }

  std::unique_ptr<mcp::Transport> transport =
      hooks.transport ? hooks.transport() : mcp::NewStdioTransport(STDIN_FILENO, STDOUT_FILENO);
  Status served = hooks.serve ? hooks.serve(ctx, cfg, *transport, getenv)
                              : servePluginMCPWithEnv(ctx, cfg, *transport, getenv);
  // Closed before the status is looked at, so success and failure both release it.
  transport->Close();
  if (served) return kExitOK;
  const Error& err = served.error();
  if (err.Is(errPluginCredentialLifecycle) || err.Is(errPluginUpstreamConnection)) {
    // These two kinds get a code and message built for the environment in use; other errors get
    // the fixed text below, without their own wording.
    pluginConnectionErrorData d = pluginConnectionFailureData(err, cfg.environment, settings);
    return WriteError(errOut, kExitCredential, d.Code, d.Message);
  }
  return WriteError(errOut, kExitCredential, "PLUGIN_CONNECTION_FAILED",
                    kPluginBridgeUnavailableMessage);
}

}  // namespace zelnor::capabilitycli
