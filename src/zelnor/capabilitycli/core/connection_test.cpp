/*
 * Checks how a connection record gets its values: first from a map that stands in for the process
 * environment, then from an argument list parsed over them. No real environment variable is read,
 * so the results do not depend on the machine.
 */
#include "zelnor/capabilitycli/core/connection.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"

namespace zelnor::capabilitycli {
namespace {

// The lambda keeps its own copy of the map, so the reader outlives the temporary passed in. A
// missing name gives an empty string, as ProcessGetenv does.
Getenv From(std::map<std::string, std::string> env) {
  return [env](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  };
}

TEST(ConnectionTest, InitialValuesFromTheEnvironment) {
  connection c = InitialConnection(From({{"ZELNOR_CLIENT_CONFIG", "cfg.json"},
                                         {"ZELNOR_OAUTH_ISSUER", "https://i/"},
                                         {"ZELNOR_MCP_URL", "https://m/multimodal/mcp"},
                                         {"ZELNOR_MCP_TOKEN_FILE", "tok"},
                                         {"ZELNOR_WORKSPACE_ID", "ws"},
                                         {"ZELNOR_API_KEY", "key"}}),
                                   "dev");
  // ZELNOR_ENVIRONMENT is absent from the map, so the default passed in wins; the first check
  // after the block shows a set value beating it.
  EXPECT_EQ(c.environment, "dev");
  EXPECT_EQ(c.configPath, "cfg.json");
  EXPECT_EQ(c.issuer, "https://i/");
  EXPECT_EQ(c.url, "https://m/multimodal/mcp");
  EXPECT_EQ(c.file, "tok");
  EXPECT_EQ(c.workspace, "ws");
  EXPECT_EQ(c.injectedKey, "key");
  EXPECT_EQ(c.timeout, std::chrono::seconds(30));
  EXPECT_EQ(c.profile, "");
  EXPECT_EQ(c.backendID, "");
  EXPECT_FALSE(c.pluginProfile);
  EXPECT_EQ(InitialConnection(From({{"ZELNOR_ENVIRONMENT", "prod"}}), "dev").environment, "prod");
  EXPECT_EQ(InitialConnection(From({}), "pre").environment, "pre");
}

TEST(ConnectionTest, FlagsBindTheEightFieldsAndKeepUnsetValues) {
  connection c =
      InitialConnection(From({{"ZELNOR_MCP_URL", "env-url"}, {"ZELNOR_WORKSPACE_ID", "w"}}), "dev");
  auto set = Flags("zelnor");
  c.flags(*set);
  // Mixes one and two dashes, and values joined by = or given as the next word. Parsing ends at
  // "rest", the first word that is not a flag.
  std::vector<std::string> args = {"-environment=pre",
                                   "--client-config",
                                   "c",
                                   "--profile=p",
                                   "--backend-id",
                                   "lane",
                                   "--token-file",
                                   "t",
                                   "--timeout",
                                   "1m30s",
                                   "rest"};
  ZELNOR_ASSERT_OK(set->Parse(args));
  EXPECT_EQ(c.environment, "pre");
  EXPECT_EQ(c.configPath, "c");
  EXPECT_EQ(c.profile, "p");
  EXPECT_EQ(c.backendID, "lane");
  EXPECT_EQ(c.file, "t");
  // 1m30s is 60 + 30 = 90 seconds.
  EXPECT_EQ(c.timeout, std::chrono::seconds(90));
  // Neither --url nor --workspace-id was given, so both fields keep the environment's values.
  EXPECT_EQ(c.url, "env-url");
  EXPECT_EQ(c.workspace, "w");
  EXPECT_EQ(set->Args(), std::vector<std::string>{"rest"});
  EXPECT_EQ(set->Flags().size(), 8u);
  // No flag for the issuer override, the injected key or the plugin profile.
  EXPECT_FALSE(set->Defined("issuer"));
  EXPECT_FALSE(set->Defined("api-key"));
}

}  // namespace
}  // namespace zelnor::capabilitycli
