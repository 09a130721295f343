/*
 * Builds the connection record in two steps: InitialConnection fills it from the environment
 * through a Getenv, then flags binds eight of its fields to a flag set, so that parsing overwrites
 * just the ones given on the command line. Running the steps the other way round would let the
 * environment replace what the flags had set.
 */
#include "zelnor/capabilitycli/core/connection.h"

#include <cstdlib>
#include <string>
#include <string_view>

namespace zelnor::capabilitycli {

void connection::flags(FlagSet& set) {
  set.String("environment", &environment, "dev, pre or prod (ZELNOR_ENVIRONMENT)");
  set.String("client-config", &configPath, "public environment JSON file (ZELNOR_CLIENT_CONFIG)");
  set.String("profile", &profile, "private profile in the selected environment");
  set.String("backend-id", &backendID, "optional backend deployment lane (not authorization)");
  set.String("workspace-id", &workspace, "explicit granted workspace");
  set.String("url", &url, "MCP endpoint");
  set.String("token-file", &file, "private credential file");
  set.Duration("timeout", &timeout, "request deadline (1s-5m)");
}

std::unique_ptr<FlagSet> Flags(std::string name) {
  return std::make_unique<FlagSet>(std::move(name));
}

Getenv ProcessGetenv() {
  return [](std::string_view name) {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy. Its
    // null for an unset variable must not reach the std::string constructor.
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v ? v : "");
  };
}

connection InitialConnection(const Getenv& getenv, std::string_view default_environment) {
  connection c;
  c.environment = getenv("ZELNOR_ENVIRONMENT");
  // A variable set to the empty string falls back to the default too.
  if (c.environment.empty()) c.environment = std::string(default_environment);
  c.configPath = getenv("ZELNOR_CLIENT_CONFIG");
  c.hostConfigPath = c.configPath;
  c.issuer = getenv("ZELNOR_OAUTH_ISSUER");
  c.url = getenv("ZELNOR_MCP_URL");
  c.file = getenv("ZELNOR_MCP_TOKEN_FILE");
  c.workspace = getenv("ZELNOR_WORKSPACE_ID");
  c.injectedKey = getenv("ZELNOR_API_KEY");
  c.timeout = kDefaultTimeout;
  return c;
}

}  // namespace zelnor::capabilitycli
