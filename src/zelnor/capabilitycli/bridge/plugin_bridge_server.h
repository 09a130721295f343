// The bridge server behind `mcp serve`: mirrors the service's catalogue to the assistant host and
// forwards the host's tool calls and resource reads upstream (plugin_upstream.h).
//
//   Status st = servePluginMCPWithEnv(ctx, cfg, transport, getenv);   // plugin_bridge.h
//
// At start-up it probes the service (15 s): an upstream session, every tool page, the resources
// and the resource templates. It registers what it found byte for byte; when the service cannot be
// listed it serves the private catalogue cache beside the managed profile, or else the built-in
// catalogue (DefaultPublicTools) with the "zelnor-ui" template, and completes the mirror on the
// first call that reaches the service (the late sync, which the host learns of through
// list-changed notifications). The host's requests run concurrently; no lock of the bridge is held
// while a request goes upstream, and a host's notifications/cancelled ends the forwarded call.
//
// A failed call on a reused session that the service refused with HTTP 401 is sent once more after
// one forced renewal of the profile, only for the read-only tools and for resource reads, only in
// managed-profile mode. With a host-injected key, the key (as it is and percent-encoded) is
// replaced by "[REDACTED]" in every text, structured content, _meta and error the host receives.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/capabilitycli/bridge/plugin_bridge_poll.h"
#include "zelnor/capabilitycli/core/connection.h"
#include "zelnor/capabilitycli/core/environments.h"
#include "zelnor/mcp/client.h"
#include "zelnor/mcp/protocol.h"
#include "zelnor/mcp/server.h"
#include "zelnor/mcp/transport.h"

namespace zelnor::capabilitycli {

// ---- limits and names ---------------------------------------------------------------------------

inline constexpr std::string_view kPluginBridgeServerName = "zelnor-plugin-bridge";
inline constexpr Duration kPluginProbeTimeout = std::chrono::seconds(15);
inline constexpr Duration kPluginLateSyncTimeout = std::chrono::seconds(10);
inline constexpr Duration kPluginReplayRefreshTimeout = std::chrono::seconds(30);
inline constexpr int kPluginToolPagesMax = 10;
inline constexpr size_t kPluginToolsMax = 200;
// The catalogue cache file beside the managed profile, and its own size cap (reading it, and
// replacing an existing one): the catalogue's descriptions and schemas do not fit a credential's
// 64 KiB.
inline constexpr std::string_view kPluginCatalogCacheName = "plugin-catalog-cache.json";
inline constexpr int64_t kPluginCatalogCacheMaxBytes = 4 * 1024 * 1024;
// What replaces the host-injected key.
inline constexpr std::string_view kRedacted = "[REDACTED]";
// The template registered with the built-in catalogue, for the tool pages its tools point to.
inline constexpr std::string_view kPluginFallbackTemplate =
    R"({"uriTemplate":"ui://zelnor/{+path}","name":"zelnor-ui","mimeType":"text/html;profile=mcp-app"})";

// ---- the catalogue ------------------------------------------------------------------------------

// The mirrored catalogue, also the content of the cache file: {"tools":[...]} with
// "resources" and "resource_templates" when not empty. Each element keeps the definition as
// received (raw).
struct cachedPluginCatalog {
  std::vector<mcp::Tool> Tools;
  std::vector<mcp::Resource> Resources;
  std::vector<mcp::ResourceTemplate> ResourceTemplates;
};

// The built-in catalogue, replaceable in tests.
using pluginBuiltinCatalog = std::function<Result<std::vector<mcp::Tool>>()>;

// ---- redaction ----------------------------------------------------------------------------------

// ---- serving ------------------------------------------------------------------------------------

struct pluginBridgeServerOptions {
  const BuildSettings* settings = nullptr;  // null: the compiled settings
  bridgePollSettings poll = internal::defaultBridgePollSettings();
  pluginBuiltinCatalog builtin;  // empty: DefaultPublicTools
};

}  // namespace zelnor::capabilitycli
