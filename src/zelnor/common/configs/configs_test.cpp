/*
 * Checks the configuration load against in-memory environments: the table of keys and defaults,
 * the conversion of values, the exact text of failures, and the precedence of the runtime file
 * over variables and of variables over defaults. The load tests go through Load, which presents a
 * map as an Environment and fills a fresh record, so their results do not depend on the variables
 * of the test process. Tests that need a runtime file write one with TempFile, name it in
 * RUNTIME_CONFIG_FILE and unlink it themselves.
 */
#include "zelnor/common/configs/configs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "tests/support/status_matchers.h"

namespace zelnor::common::configs {
namespace {

using Vars = std::map<std::string, std::string>;

// vars is taken by value because MapEnvironment keeps a pointer to the map: the copy lives until
// the load is over, and anything stored through set stays out of the caller's map. With a status
// pointer the outcome is handed to the caller; without one a failed load fails the test.
Configs Load(Vars vars, Status* status = nullptr) {
  Configs c;
  Status s = LoadConfig(&c, env::MapEnvironment(&vars));
  if (status != nullptr) {
    *status = s;
  } else {
    ZELNOR_EXPECT_OK(s);
  }
  return c;
}

std::string TempFile(const std::string& content) {
  // mkstemp replaces the X's in place, so this must be a writable array, and it holds the real
  // name only after the call.
  char path[] = "/tmp/zelnor-config-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  ::close(fd);
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

TEST(Configs, DeclaresEveryKeyOnce) {
  const auto& fields = Configs::EnvFields().fields();
  // Adding or removing a key in configs.def changes this count, and the count of defaults below
  // too if the key has a non-empty default.
  EXPECT_EQ(fields.size(), 172u);
  std::set<std::string> keys;
  std::set<std::string> names;
  int defaults = 0;
  for (const auto& f : fields) {
    // ParseEnvTag reports an empty "default=" as no default, so such a key is left out of the
    // tally.
    env::EnvTag tag = env::ParseEnvTag(f.tag);
    // The second member is false for a key already in the set, so two fields that read the same
    // variable fail here.
    EXPECT_TRUE(keys.insert(tag.key).second) << tag.key;
    EXPECT_TRUE(names.emplace(f.name).second) << f.name;
    EXPECT_FALSE(tag.required) << tag.key;
    if (tag.default_value) ++defaults;
  }
  // Three credential keys that elsewhere carry a value have none built in here.
  EXPECT_EQ(defaults, 78);
  for (const char* key :
       {"GATEWAY_OPS_GRAFANA_TOKEN", "INTERNAL_MAINTENANCE_TOKEN", "VIDEO_RENDERER_TOKEN"}) {
    EXPECT_TRUE(keys.count(key)) << key;
  }
}

// Holds only while nothing in this test process has called Init(); the load tests fill records of
// their own.
TEST(Configs, ConfigStartsEmpty) {
  EXPECT_EQ(Config()->SandboxCPU, 0);
  EXPECT_FALSE(Config()->WorkflowWorkerEnabled);
  EXPECT_EQ(Config()->RDSDB, "");
}

TEST(LoadConfig, DefaultsOfAnEmptyEnvironment) {
  Configs c = Load({});
  EXPECT_EQ(c.RDSDB, "video_gateway");
  EXPECT_EQ(c.OperationsDB, "zelnor_operations");
  EXPECT_EQ(c.ADBPGPort, "5432");
  EXPECT_EQ(c.OssRegion, "ap-southeast-1");
  EXPECT_EQ(c.AgentRuntimeHost, "127.0.0.1:8888");
  EXPECT_EQ(c.WorkspaceInternalJWTAllowedServices, "workspace-center,skelt");
  EXPECT_EQ(c.GatewayRuleOrganizerModel, "gateway@openai-responses:gpt-5.6-luna");
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_EQ(c.HomepageURL, "http://localhost:3000");
  EXPECT_TRUE(c.DefaultAvatarURL.starts_with("https://"));
  EXPECT_TRUE(c.DefaultAvatarURL.ends_with("/home/avatar-default.png"));
  EXPECT_TRUE(c.TemporalAddress.ends_with(":7233"));
  // The external endpoint must equal the internal one without the nine characters of "-internal".
  // The assertion has to precede the erase, which throws std::out_of_range when given npos.
  std::string external = c.OssEndpoint;
  ASSERT_NE(external.find("-internal"), std::string::npos);
  external.erase(external.find("-internal"), 9);
  EXPECT_EQ(c.OssExternalEndpoint, external);
  EXPECT_TRUE(c.ZernioBaseURL.ends_with("/api/v1"));
  EXPECT_EQ(c.GatewayOpsGrafanaDatasourceUID.size(), 14u);
  EXPECT_EQ(c.GatewayOpsGrafanaToken, "");
  EXPECT_EQ(c.InternalMaintenanceToken, "");
  EXPECT_EQ(c.VideoRendererToken, "");
  EXPECT_TRUE(c.VideoRendererURL.starts_with("https://"));

  EXPECT_TRUE(c.AgentPlatformStartupRecoveryEnabled);
  EXPECT_FALSE(c.AgentGenerationWaitWorkerEnabled);
  EXPECT_TRUE(c.WorkflowWorkerEnabled);
  EXPECT_FALSE(c.AssetHubProjectBackfillEnabled);
  EXPECT_EQ(c.SandboxCPU, 2);
  EXPECT_EQ(c.SandboxMemory, 4096);
  EXPECT_EQ(c.RiskControlHTTPTimeoutMS, 500);
  EXPECT_EQ(c.GatewayRuleOrganizerLookbackHours, 168);
  EXPECT_DOUBLE_EQ(c.GatewayRuleOrganizerMinConfidence, 0.80);
  EXPECT_EQ(c.SocialPublisherZernioTargetRPM, 20000);
  EXPECT_EQ(c.SocialPublisherZernioQuotaRefreshMin, 10);
  EXPECT_EQ(c.VideoRendererExportTimeoutSec, 57600);
}

// Some variables are named unlike their fields, such as REDIS_ADDR for RedisAddress, so this pins
// the mapping as well as the conversion.
TEST(LoadConfig, EnvironmentValues) {
  Configs c = Load({{"SANDBOX_CPU", "8"},
                    {"REDIS_ADDR", "cache:6379"},
                    {"INTERNAL_GATEWAY_BIZ_TOKEN", "t"},
                    {"WORKSPACE_CENTER_BASE_URL_NEW", "https://w"},
                    {"RDS_DB", ""},
                    {"USER_RISK_MVP_ENABLED", "false"},
                    {"GATEWAY_RULE_ORGANIZER_MIN_CONFIDENCE", "0.5"}});
  EXPECT_EQ(c.SandboxCPU, 8);
  EXPECT_EQ(c.RedisAddress, "cache:6379");
  EXPECT_EQ(c.VarnelAPIToken, "t");
  EXPECT_EQ(c.WorkspaceCenterNativeBaseURL, "https://w");
  EXPECT_EQ(c.RDSDB, "");  // present and empty: the default is not used
  EXPECT_FALSE(c.UserRiskMVPEnabled);
  EXPECT_DOUBLE_EQ(c.GatewayRuleOrganizerMinConfidence, 0.5);
}

// Each layer puts its context in front of the cause: the load, then the field loop in env, then
// the setter that refused the value. An empty string counts as present, so it reaches the setter
// in place of the default and is refused there. "1s" fails at its second character, since an
// integer is an optional sign and decimal digits.
TEST(LoadConfig, MalformedValuesNestTheirMessages) {
  struct Case {
    Vars vars;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"SANDBOX_CPU", "abc"}},
       "failed to load config from environment: failed to set field SandboxCPU: invalid integer "
       "value for field SandboxCPU: abc"},
      {{{"SANDBOX_CPU", ""}},
       "failed to load config from environment: failed to set field SandboxCPU: invalid integer "
       "value for field SandboxCPU: "},
      {{{"WORKFLOW_WORKER_ENABLED", ""}},
       "failed to load config from environment: failed to set field WorkflowWorkerEnabled: invalid "
       "boolean value for field WorkflowWorkerEnabled: "},
      {{{"GATEWAY_RULE_ORGANIZER_MIN_CONFIDENCE", "high"}},
       "failed to load config from environment: failed to set field "
       "GatewayRuleOrganizerMinConfidence: invalid float value for field "
       "GatewayRuleOrganizerMinConfidence: high"},
      {{{"RISK_CONTROL_TIMEOUT_MS", "1s"}},
       "failed to load config from environment: failed to set field RiskControlHTTPTimeoutMS: "
       "invalid integer value for field RiskControlHTTPTimeoutMS: 1s"},
  };
  for (const Case& c : cases) {
    Status st;
    Load(c.vars, &st);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.error);
  }
}

TEST(LoadConfig, RuntimeConfigFile) {
  // The "#" line is skipped, and the matching quotes around b1 are removed before the value is
  // stored.
  std::string file = TempFile("# service settings\nSANDBOX_CPU=16\nOSS_BUCKET=\"b1\"\n");
  Configs c = Load({{"RUNTIME_CONFIG_FILE", file}, {"SANDBOX_CPU", "4"}, {"SANDBOX_MEMORY", "1"}});
  EXPECT_EQ(c.SandboxCPU, 16);    // the file wins
  EXPECT_EQ(c.SandboxMemory, 1);  // keys the file does not set still come from the environment
  EXPECT_EQ(c.OssBucket, "b1");
  ::unlink(file.c_str());

  // An empty RUNTIME_CONFIG_FILE reads the environment alone.
  c = Load({{"RUNTIME_CONFIG_FILE", ""}, {"SANDBOX_CPU", "3"}});
  EXPECT_EQ(c.SandboxCPU, 3);
}

// The cases fail at different stages: splitting a line, opening the file, and converting a value
// that the file supplied. In the last one the file itself is well formed, yet the error keeps the
// "environment file" prefix.
TEST(LoadConfig, RuntimeConfigFileFailures) {
  std::string bad = TempFile("SANDBOX_CPU=1\nnot a pair\n");
  std::string malformed = TempFile("SANDBOX_CPU=lots\n");
  struct Case {
    Vars vars;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"RUNTIME_CONFIG_FILE", bad}},
       "failed to load config from environment file: failed to load environment file " + bad +
           ": invalid format at line 2: not a pair"},
      {{{"RUNTIME_CONFIG_FILE", "/nonexistent/zelnor.env"}},
       "failed to load config from environment file: failed to load environment file "
       "/nonexistent/zelnor.env: open /nonexistent/zelnor.env: no such file or directory"},
      {{{"RUNTIME_CONFIG_FILE", malformed}},
       "failed to load config from environment file: failed to set field SandboxCPU: invalid "
       "integer value for field SandboxCPU: lots"},
  };
  for (const Case& c : cases) {
    Status st;
    Load(c.vars, &st);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.error);
  }
  ::unlink(bad.c_str());
  ::unlink(malformed.c_str());
}

TEST(LoadConfig, DevelopmentRenderer) {
  // The default address is read from a load without ENV, so the test need not repeat its text.
  const std::string production = Load({}).VideoRendererURL;
  EXPECT_NE(production, kDevelopmentVideoRendererURL);
  EXPECT_EQ(Load({{"ENV", "dev"}}).VideoRendererURL, kDevelopmentVideoRendererURL);
  // Present but empty is still present, so the development address does not replace it.
  EXPECT_EQ(Load({{"ENV", "dev"}, {"VIDEO_RENDERER_URL", ""}}).VideoRendererURL, "");
  EXPECT_EQ(Load({{"ENV", "dev"}, {"VIDEO_RENDERER_URL", "https://r"}}).VideoRendererURL,
            "https://r");
  // ENV is compared exactly: another letter case or a longer word keeps the default address.
  EXPECT_EQ(Load({{"ENV", "Dev"}}).VideoRendererURL, production);
  EXPECT_EQ(Load({{"ENV", "development"}}).VideoRendererURL, production);
  EXPECT_EQ(Load({{"ENV", "prod"}}).VideoRendererURL, production);

  // A renderer set by the runtime file counts as present.
  std::string file = TempFile("VIDEO_RENDERER_URL=https://from-file\n");
  EXPECT_EQ(Load({{"ENV", "dev"}, {"RUNTIME_CONFIG_FILE", file}}).VideoRendererURL,
            "https://from-file");
  ::unlink(file.c_str());
}

}  // namespace
}  // namespace zelnor::common::configs
