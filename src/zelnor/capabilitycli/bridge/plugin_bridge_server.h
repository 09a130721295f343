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
#include "zelnor/capabilitycli/core/connection.h"
#include "zelnor/capabilitycli/core/environments.h"
#include "zelnor/capabilitycli/bridge/plugin_bridge_poll.h"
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

// Every upstream tool page: at most kPluginToolPagesMax requests and kPluginToolsMax tools, each
// next cursor differing from the one it answered ("too many upstream tools", "upstream tool
// pagination exceeded limit", "upstream tool pagination did not advance"); a request's error as
// it is.
Result<std::vector<mcp::Tool>> listAllPluginTools(const Context& ctx, mcp::Client& upstream);

// kPluginCatalogCacheName in the folder of the record's profile; empty without a profile.
std::string pluginCatalogCachePath(const connection& cfg);

// One JSON line (< > & escaped), the definitions in their received member order.
Result<std::string> encodePluginCatalog(const cachedPluginCatalog& catalog);
// A usable cache: a JSON object whose "tools" holds at least one definition, each with a
// non-empty name and an input schema (other keys ignored).
Result<cachedPluginCatalog> decodePluginCatalog(std::string_view bytes);

// Writes the cache privately through a staging folder ".catalog-<hex>" beside it; best effort
// (nothing without a path or without tools; an existing file is replaced only when it reads as a
// private file within kPluginCatalogCacheMaxBytes).
void savePluginCatalogCache(const Context& ctx, const connection& cfg,
                            const cachedPluginCatalog& catalog);

// The built-in catalogue, replaceable in tests.
using pluginBuiltinCatalog = std::function<Result<std::vector<mcp::Tool>>()>;

// The cache when usable (a private file within kPluginCatalogCacheMaxBytes), else the built-in
// catalogue without resources or templates; an error only when that cannot be built.
Result<cachedPluginCatalog> loadFallbackPluginCatalog(const Context& ctx, const connection& cfg,
                                                      const pluginBuiltinCatalog& builtin = {});

// The tools whose failed call may be sent again after a renewal (exact names).
bool isReadOnlyBridgeTool(std::string_view name);

// ---- redaction ----------------------------------------------------------------------------------

// The secret as it is and percent-encoded (upper- and lower-case hex), each non-empty form once.
std::vector<std::string> redactionForms(std::string_view secret);
// s with every form replaced by kRedacted; whether anything changed.
bool redactText(std::string& s, const std::vector<std::string>& forms);

// No error stays none. A JSON-RPC error (or an error wrapping one) becomes that error alone with
// the secret replaced in its message and without its data when the data holds the secret; another
// error whose text holds it becomes a plain error with the replaced text. An empty secret changes
// nothing.
Error redactBridgeError(const Error& err, std::string_view secret);
// The error as above; in a result, every text of its content items, its structured content and
// its _meta (strings and member names), with isError kept.
Result<mcp::CallToolResult> redactBridgeToolOutcome(Result<mcp::CallToolResult> outcome,
                                                    std::string_view secret);
// The error as above; in a read result, each item's text and _meta and the result's _meta (URIs,
// MIME types and blobs unchanged).
Result<mcp::ReadResourceResult> redactBridgeResourceOutcome(Result<mcp::ReadResourceResult> outcome,
                                                            std::string_view secret);

// ---- serving ------------------------------------------------------------------------------------

// Sends every logger of the process to standard error, whose standard output is the MCP stream.
void routePluginLogsToStandardError();

struct pluginBridgeServerOptions {
  const BuildSettings* settings = nullptr;  // null: the compiled settings
  bridgePollSettings poll = defaultBridgePollSettings();
  pluginBuiltinCatalog builtin;  // empty: DefaultPublicTools
};

// servePluginMCPWithEnv with replaceable parts.
Status servePluginMCPWithOptions(const Context& ctx, const connection& cfg,
                                 mcp::Transport& transport, const Getenv& getenv,
                                 const pluginBridgeServerOptions& options);

}  // namespace zelnor::capabilitycli
