// Deployment environments: where the command line's environment tuples come from, how a release
// build pins the one tuple it was built for, and the checks that keep credentials away from
// internal, private or mismatched endpoints.
//
// A tuple comes from, in this order of precedence: a public client configuration file
// (--client-config or ZELNOR_CLIENT_CONFIG), the catalogue set at build time
// (EnvironmentConfigJSON), or the embedded catalogue; a release build additionally carries one
// compiled tuple (ReleaseEnvironment) that every selection must agree with.
//
//   connection c = InitialConnection(getenv, DefaultEnvironment());
//   if (Status st = ConfigureEnvironment(c); !st) return ConfigurationFailure(errOut,
//   st.error()); c.selected.MCPURL  // the endpoint; c.profile the private profile path
//
// Every function takes the build settings as a parameter (the compiled ones by default), so tests
// cover every release configuration without rebuilding.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "zelnor/base/error.h"
#include "zelnor/capabilitycli/core/connection.h"
#include "zelnor/capabilitycli/core/envelope.h"

namespace zelnor::capabilitycli {

// ---- build settings -----------------------------------------------------------------------------

// The string settings a build may set (the defaults are those of a build that sets nothing).
struct BuildSettings {
  std::string Version = "0.1.0";  // fallback when BuildVersion is empty
  std::string BuildVersion;       // release version: the client version and `version` output
  std::string BuildRevision;      // source revision printed by `version`
  std::string DefaultEnvironment = "dev";  // when neither ZELNOR_ENVIRONMENT nor a tuple selects
  std::string ReleaseEnvironment;     // base64 of the compiled release tuple's JSON; release only
  std::string EnvironmentConfigJSON;  // a catalogue that replaces the embedded one
  // Origins of the release download sites: the development site serves "dev", the production
  // site every other environment.
  std::string ReleaseDownloadDevOrigin = "https://downloads.dev.zelnor-internal.example";
  std::string ReleaseDownloadProdOrigin = "https://downloads.zelnor.example";
};

// The settings this executable was built with (CMake cache variables ZELNOR_VERSION,
// ZELNOR_BUILD_VERSION, ZELNOR_BUILD_REVISION, ZELNOR_DEFAULT_ENVIRONMENT,
// ZELNOR_RELEASE_ENVIRONMENT, ZELNOR_ENVIRONMENT_CONFIG_JSON, ZELNOR_RELEASE_DOWNLOAD_DEV_ORIGIN,
// ZELNOR_RELEASE_DOWNLOAD_PROD_ORIGIN).
const BuildSettings& CompiledBuildSettings();

// BuildVersion, else Version: the client version sent to the service.
std::string BuildVersion(const BuildSettings& settings = CompiledBuildSettings());

// The environment used when ZELNOR_ENVIRONMENT is empty: the compiled release tuple's name when
// one is compiled in and valid, else DefaultEnvironment.
std::string DefaultEnvironment(const BuildSettings& settings = CompiledBuildSettings());

// ---- constants and errors -----------------------------------------------------------------------

// The operator's internal development domain: never an endpoint of a public environment.
inline constexpr std::string_view kInternalDevelopmentDomain = "zelnor-internal.example";
// The plugin's loopback callback of every tuple derived from a release tuple.
inline constexpr std::string_view kPluginCallbackURI = "http://127.0.0.1:8766/callback";
// The path of the MCP endpoint under an environment's origin.
inline constexpr std::string_view kMCPPath = "/multimodal/mcp";
// The largest client configuration or catalogue accepted.
inline constexpr size_t kMaxClientConfigBytes = 65536;

// Compared by identity (configurationFailure maps them to their codes).
// "Invalid compiled deployment configuration; obtain a verified release"
extern const Error errReleaseConfiguration;
// "Public builds pin issuer/resource/client together; use the matching environment and catalog or
// obtain the correct build"
extern const Error errEnvironmentMismatch;

// ---- tuples and catalogues ----------------------------------------------------------------------

// A compiled release tuple. Its JSON form has exactly the string keys "environment", "origin",
// "cli_client_id", "plugin_client_id" and "backend_id".
struct releaseEnvironment {
  std::string Name;            // dev, pre or prod
  std::string Origin;          // "https://" + host name, nothing else
  std::string ClientID;        // public OAuth client of the command line
  std::string PluginClientID;  // public OAuth client of the plugin
  std::string BackendID;       // lane

  // Origin + "/".
  std::string issuer() const;
  // Origin + "/multimodal/mcp".
  std::string resource() const;
  // The environment tuple: issuer, resource, both clients, the lane, kPluginCallbackURI.
  environmentConfig canonical() const;
  // The tuple's own checks (origin, clients, name, agreement with the official development
  // tuple, and the environment checks of its canonical form).
  Status validate() const;

  friend bool operator==(const releaseEnvironment&, const releaseEnvironment&) = default;
};

// Environment name -> tuple.
using environmentCatalog = std::map<std::string, environmentConfig>;

// ---- checks -------------------------------------------------------------------------------------

// Checks the connection's environment, issuer override and lane against the compiled tuple.
// errReleaseConfiguration when the tuple is broken, errEnvironmentMismatch when the selection
// contradicts it; success when none is compiled in.
Status ValidateCompiledSelection(const connection& c,
                                 const BuildSettings& settings = CompiledBuildSettings());

// Selects and checks the environment tuple and fills c.selected and (managed mode) c.profile.
// In host-managed mode (non-empty injectedKey) a client configuration other than the host's own
// ZELNOR_CLIENT_CONFIG is refused, no CLI client is required and no profile path is derived.
// getenv locates the user configuration directory.
Status ConfigureEnvironment(connection& c, const BuildSettings& settings = CompiledBuildSettings(),
                            const Getenv& getenv = nullptr);

// The user configuration directory: $XDG_CONFIG_HOME (absolute), else $HOME/.config.
Result<std::string> UserConfigDir(const Getenv& getenv);

// Reports a configuration error through fail: INVALID_RELEASE_CONFIG, ENVIRONMENT_MISMATCH or
// ENVIRONMENT_CONFIG_INVALID, the error's text, exit 2. Returns 2.
int ConfigurationFailure(const Writer& w, const Error& err);

// The `version` record: name, transport, version, revision, environment, and issuer and resource
// of the environment when the build knows them.
std::map<std::string, std::string> VersionInformation(
    const connection& c, const BuildSettings& settings = CompiledBuildSettings());

// ---- the collaborator ---------------------------------------------------------------------------

// The environment steps as the dispatcher and the sign-in commands call them; DefaultServices fills
// them with the functions above on the compiled settings. An empty configureEnvironment (or
// configureInjectedCredential) means the build lacks managed (or host-managed) mode.
struct Environments {
  // The environment used when ZELNOR_ENVIRONMENT is empty (a compiled release tuple's name, else
  // the build's default).
  std::function<std::string()> defaultEnvironment = [] { return std::string("dev"); };
  // BuildVersion, else Version: the client version sent to the service.
  std::function<std::string()> buildVersion = [] { return std::string("0.1.0"); };
  // Checks the selection against the compiled release tuple (none compiled: success).
  std::function<Status(const connection&)> validateCompiledSelection = [](const connection&) {
    return Ok();
  };
  // Selects the environment tuple and fills selected and profile (managed mode); getenv locates
  // the user configuration directory.
  std::function<Status(connection&, const Getenv&)> configureEnvironment;
  // Host-injected key: selects the environment, sets url and accessToken and the lane.
  std::function<Status(connection&, const Getenv&)> configureInjectedCredential;
  // Reports a configuration error through fail; returns 2. Empty: ENVIRONMENT_CONFIG_INVALID with
  // the error's text.
  std::function<int(const Writer&, const Error&)> configurationFailure;
  // The version record.
  std::function<std::map<std::string, std::string>(const connection&)> versionInformation;

  // configurationFailure, or its fallback when empty.
  int failConfiguration(const Writer& errOut, const Error& err) const;
};

}  // namespace zelnor::capabilitycli
