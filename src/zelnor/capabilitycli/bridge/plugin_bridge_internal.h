// The helpers that the files of bridge and its tests share, kept out of its public header
// plugin_bridge.h.
#pragma once

#include "zelnor/capabilitycli/bridge/plugin_bridge.h"

namespace zelnor::capabilitycli {

// The bridge server: mirrors the upstream catalogue on transport and forwards the host's calls
// until the transport's input ends (Ok) or ctx ends or start-up fails (the error). cfg has
// pluginProfile set and its credential mode settled.
Status servePluginMCPWithEnv(const Context& ctx, const connection& cfg, mcp::Transport& transport,
                             const Getenv& getenv);

}  // namespace zelnor::capabilitycli
