// Codex plugin installs of the product and the retirement of legacy ones.
//
// Before 1.0.6 the Codex plugin reached the service as a remote MCP server, for which Codex keeps
// an OAuth credential; from 1.0.6 on it runs the local bridge. `plugin retire-legacy` finds the
// cached copies of the plugin under the Codex home
// (<home>/plugins/cache/<marketplace>/zelnor/<version>), classifies each, signs the legacy server's
// credential out and uninstalls the legacy copies, every change made by a `codex` child process
// (never by deleting files here).
//
//   Result<std::string> home = ResolveCodexHome(flag, getenv);
//   Result<std::vector<pluginInstall>> installs = DiscoverPluginInstalls(*home);
//   Result<std::string> codex = ResolveCodexBin("", getenv);
//   Result<codexServer> server = ConfiguredZelnorServer(ctx, *codex, *home);
//
// A Codex child runs without a shell, with CODEX_HOME set to the resolved home, for at most 60
// seconds (WithCodexTimeout changes that for tests); each of its output streams is kept up to
// 262,144 bytes and the rest is read and dropped, so a child never blocks on a full pipe. Its
// process group is killed when the time is up, and a grandchild that holds the pipes does not hold
// the run past the time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/value.h"
#include "zelnor/capabilitycli/core/connection.h"
#include "zelnor/capabilitycli/core/envelope.h"

namespace zelnor::json {
template <class R>
class Record;
}  // namespace zelnor::json

namespace zelnor::capabilitycli {

inline constexpr std::string_view kNativeBridgeMinVersion = "1.0.6";
inline constexpr std::string_view kRetireLegacyUsage =
    "Usage: zelnor plugin retire-legacy [--dry-run] [--codex-home DIR] [--codex-bin PATH]";
// Each captured output stream of a Codex child keeps this many bytes (a limited buffer).
inline constexpr size_t kCodexOutputLimit = 262144;
inline constexpr std::chrono::seconds kCodexTimeout{60};
// Plugin manifests and MCP configurations are read up to this size.
inline constexpr int64_t kPluginJSONMaxBytes = 65536;

// One cached version folder of the product's plugin.
struct pluginInstall {
  std::string Marketplace;  // "marketplace"
  std::string PluginID;     // "plugin_id": "zelnor@" + marketplace
  std::string Version;      // "version": the manifest's, as written
  std::string Transport;    // "transport": "remote_mcp", "local_bridge" or "unknown"
  std::string URL;          // "url": the remote server of a remote_mcp install; omitted when empty
  std::string Path;         // "path"
  std::string Action;       // "action": "retire", "keep" or "skip"
  std::string Reason;       // "reason"

  static const json::Record<pluginInstall>& JsonRecord();
  friend bool operator==(const pluginInstall&, const pluginInstall&) = default;
};

// The MCP server Codex has configured under the product's name.
struct codexServer {
  bool Found = false;
  std::string Transport;
  std::string URL;
};

// One step of the retirement report.
struct retireStep {
  std::string Step;     // "codex_mcp_logout" or "codex_plugin_remove"
  std::string Target;   // omitted when empty
  std::string Outcome;  // "planned", "skipped", "not_applicable", "done", "failed"
  std::string Detail;   // omitted when empty

  static const json::Record<retireStep>& JsonRecord();
};

// The Codex home: the flag, else CODEX_HOME, else ~/.codex (HOME of getenv), made absolute.
// Errors: "Cannot locate the Codex home directory; pass --codex-home", "Invalid Codex home
// directory".
Result<std::string> ResolveCodexHome(std::string_view flag, const Getenv& getenv);

// The Codex executable: the flag looked up as process::LookPath does (its result and error as they
// come), else "codex" on PATH ("codex CLI not found").
Result<std::string> ResolveCodexBin(std::string_view flag, const Getenv& getenv);

// Every cached version folder of the product's plugin under home, sorted by path. A home without a
// plugin cache has none. Errors: "Cannot read the Codex plugin cache", "Cannot read the Zelnor
// plugin cache".
Result<std::vector<pluginInstall>> DiscoverPluginInstalls(std::string_view home);

// The plugin manifest and the MCP configuration as read from a version folder.
struct pluginManifest {
  std::string Name;
  std::string Version;
  static const json::Record<pluginManifest>& JsonRecord();
};
struct pluginMCPServer {
  std::string URL;
  std::string Command;
  static const json::Record<pluginMCPServer>& JsonRecord();
};
struct pluginMCPConfig {
  std::map<std::string, pluginMCPServer> MCPServers;  // "mcpServers"
  static const json::Record<pluginMCPConfig>& JsonRecord();
};

// Fills record from the first candidate that is a regular file (not a link) of at most 64 KiB that
// reads and decodes (leniently: unknown members ignored, names in any case); false when none does.
bool ReadPluginJSON(pluginManifest& record, const std::vector<std::string>& candidates);
bool ReadPluginJSON(pluginMCPConfig& record, const std::vector<std::string>& candidates);

struct VersionBefore {
  bool Before = false;
  bool Parsed = false;
};

// What the child gave, in every case, and its error (exit status, start, time-out).
struct CodexRun {
  std::string Stdout;
  std::string Stderr;
  Error Err;
};

// The time a Codex child may run (kCodexTimeout when the context sets none).
Context WithCodexTimeout(const Context& ctx, std::chrono::milliseconds timeout);

// `codex mcp get zelnor --json`: not found (no error) when Codex says "No MCP server named";
// "unexpected codex mcp get output" when the answer is not a JSON object.
Result<codexServer> ConfiguredZelnorServer(const Context& ctx, std::string_view codex,
                                           std::string_view home);

// The "zelnor_server" description of the report (members in byte order): status "unknown" when the
// query was not made or failed (queried false), "absent", or "configured" with its transport, and
// for "streamable_http" the url with source "legacy_plugin" or "user_config_or_other" plus
// shadows_local_bridge. *shadows tells the latter.
json::Value DescribeZelnorServer(bool queried, const codexServer& server,
                                 const std::vector<pluginInstall>& installs, bool* shadows);

// The list of installs as a JSON array of records.
json::Value InstallsValue(const std::vector<pluginInstall>& installs);

// An object whose members are written in byte order of their names.
json::Value SortedObject(std::map<std::string, json::Value> members);

// `plugin retire-legacy [--dry-run] [--codex-home DIR] [--codex-bin PATH]`.
int RetireLegacyPluginCommand(const Context& ctx, std::span<const std::string> args,
                              const Writer& out, const Writer& errOut, const Getenv& getenv);

}  // namespace zelnor::capabilitycli
