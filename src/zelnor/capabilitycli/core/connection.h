// The connection record of one command: where and as whom it connects. Filled from the ZELNOR_
// environment variables, then from the connection flags (before and after the command words), then
// by the environment, profile and injected-credential steps.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "zelnor/base/flags.h"
#include "zelnor/base/time.h"

namespace zelnor::json {
template <class R>
class Record;
}  // namespace zelnor::json

namespace zelnor::capabilitycli {

// Reads an environment variable; empty when unset.
using Getenv = std::function<std::string(std::string_view name)>;

// The environment reader of the process.
Getenv ProcessGetenv();

// The words of a command line (or of its part after the command words).
using Args = std::span<const std::string>;

// One deployment environment tuple.
struct environmentConfig {
  std::string Issuer;
  std::string MCPURL;
  std::string CLIClientID;
  std::string PluginClientID;
  std::string BackendID;
  std::string PluginCallbackURI;

  // Keys "issuer", "mcp_url", "cli_client_id", "plugin_client_id", "backend_id",
  // "plugin_callback_uri" (defined with the environments).
  static const json::Record<environmentConfig>& JsonRecord();
  friend bool operator==(const environmentConfig&, const environmentConfig&) = default;
};

inline constexpr Duration kDefaultTimeout = std::chrono::seconds(30);
inline constexpr Duration kMinTimeout = std::chrono::seconds(1);
inline constexpr Duration kMaxTimeout = std::chrono::minutes(5);
inline constexpr Duration kUploadTimeout = std::chrono::seconds(300);

struct connection {
  std::string backendID;  // X-Backend-Id lane; routing only
  std::string url;        // MCP endpoint
  std::string file;       // private credential file of direct mode (the profile in managed mode)
  std::string workspace;  // X-Zelnor-Workspace-Id
  Duration timeout = kDefaultTimeout;
  std::string environment;  // dev, pre or prod
  std::string configPath;   // public client configuration file
  std::string profile;      // private credential profile
  std::string issuer;       // OAuth issuer override
  environmentConfig selected;
  std::string accessToken;  // bearer token resolved for this command
  std::string injectedKey;  // API key injected by an assistant host
  bool pluginProfile = false;
  // ZELNOR_CLIENT_CONFIG as the process received it. configPath differs from it only when
  // --client-config replaced it; host-managed mode accepts no client configuration but the host's.
  std::string hostConfigPath;

  // Registers the eight connection flags on set, bound to this record (each flag's default is the
  // field's current value). The record must outlive the flag set's Parse.
  void flags(FlagSet& set);
};

// A new flag set that returns its errors and prints nothing.
std::unique_ptr<FlagSet> Flags(std::string name);

// The record before any flag: ZELNOR_ENVIRONMENT (else default_environment), ZELNOR_CLIENT_CONFIG,
// ZELNOR_OAUTH_ISSUER, ZELNOR_MCP_URL, ZELNOR_MCP_TOKEN_FILE, ZELNOR_WORKSPACE_ID, ZELNOR_API_KEY,
// a 30 s timeout. hostConfigPath keeps the ZELNOR_CLIENT_CONFIG value.
connection InitialConnection(const Getenv& getenv, std::string_view default_environment);

}  // namespace zelnor::capabilitycli
