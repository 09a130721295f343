// The bridge server behind `mcp serve`.
#include "zelnor/capabilitycli/plugin_bridge.h"

namespace zelnor::capabilitycli {

// Not built yet: the command reports the bridge as unavailable.
Status servePluginMCPWithEnv(const Context& ctx, const connection& cfg, mcp::Transport& transport,
                             const Getenv& getenv) {
  (void)ctx;
  (void)cfg;
  (void)transport;
  (void)getenv;
  return Error::New("plugin bridge server unavailable");
}

}  // namespace zelnor::capabilitycli
