// The helpers that the files of bridge and its tests share, kept out of its public header
// plugin_bridge_server.h.
#pragma once

#include "zelnor/capabilitycli/bridge/plugin_bridge_server.h"

namespace zelnor::capabilitycli {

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

// The cache when usable (a private file within kPluginCatalogCacheMaxBytes), else the built-in
// catalogue without resources or templates; an error only when that cannot be built.
Result<cachedPluginCatalog> loadFallbackPluginCatalog(const Context& ctx, const connection& cfg,
                                                      const pluginBuiltinCatalog& builtin = {});

// The secret as it is and percent-encoded (upper- and lower-case hex), each non-empty form once.
std::vector<std::string> redactionForms(std::string_view secret);

// s with every form replaced by kRedacted; whether anything changed.
bool redactText(std::string& s, const std::vector<std::string>& forms);

// No error stays none. A JSON-RPC error (or an error wrapping one) becomes that error alone with
// the secret replaced in its message and without its data when the data holds the secret; another
// error whose text holds it becomes a plain error with the replaced text. An empty secret changes
// nothing.
Error redactBridgeError(const Error& err, std::string_view secret);

// The error as above; in a read result, each item's text and _meta and the result's _meta (URIs,
// MIME types and blobs unchanged).
Result<mcp::ReadResourceResult> redactBridgeResourceOutcome(Result<mcp::ReadResourceResult> outcome,
                                                            std::string_view secret);

// Sends every logger of the process to standard error, whose standard output is the MCP stream.
void routePluginLogsToStandardError();

// servePluginMCPWithEnv with replaceable parts.
Status servePluginMCPWithOptions(const Context& ctx, const connection& cfg,
                                 mcp::Transport& transport, const Getenv& getenv,
                                 const pluginBridgeServerOptions& options);

}  // namespace zelnor::capabilitycli
