/*
 * Runs the settings step against in-memory maps instead of the real process environment, so the
 * cases cannot affect each other or the test process. Each case gives the variables before the
 * call and the client settings expected after it.
 */
#include "zelnor/common/logging/mq_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "zelnor/common/logging/mq_settings_internal.h"

namespace zelnor::common::mq {
namespace {

using Vars = std::map<std::string, std::string>;

TEST(ConfigureRocketMQLogging, Settings) {
  struct Case {
    Vars given;
    Vars want;  // the three settings after the call; absent: not set
  };
  const std::vector<Case> cases = {
      {{},
       {{"rocketmq.client.logRoot", "/var/log/rocketmq"}, {"mq.consoleAppender.enabled", "true"}}},
      {{{"ROCKETMQ_LOG_ROOT", ""}, {"ROCKETMQ_LOG_TO_CONSOLE", ""}, {"ROCKETMQ_LOG_LEVEL", ""}},
       {{"rocketmq.client.logRoot", "/var/log/rocketmq"}, {"mq.consoleAppender.enabled", "true"}}},
      {{{"ROCKETMQ_LOG_ROOT", "/logs"},
        {"ROCKETMQ_LOG_TO_CONSOLE", "false"},
        {"ROCKETMQ_LOG_LEVEL", "WARN"}},
       {{"rocketmq.client.logRoot", "/logs"},
        {"mq.consoleAppender.enabled", "false"},
        {"rocketmq.client.logLevel", "warn"}}},
      // Without a level the existing setting is left as it is.
      {{{"rocketmq.client.logLevel", "debug"}},
       {{"rocketmq.client.logRoot", "/var/log/rocketmq"},
        {"mq.consoleAppender.enabled", "true"},
        {"rocketmq.client.logLevel", "debug"}}},
  };
  for (const Case& c : cases) {
    // The call writes its settings into the map it is given, so each case works on a copy and the
    // table stays const.
    Vars vars = c.given;
    configureRocketMQLogging(env::MapEnvironment(&vars));
    for (const char* key :
         {"rocketmq.client.logRoot", "mq.consoleAppender.enabled", "rocketmq.client.logLevel"}) {
      auto want = c.want.find(key);
      auto got = vars.find(key);
      if (want == c.want.end()) {
        // A setting missing from the expected map must be missing from the result too, which
        // catches a level written as an empty string.
        EXPECT_EQ(got, vars.end()) << key;
      } else {
        ASSERT_NE(got, vars.end()) << key;
        EXPECT_EQ(got->second, want->second) << key;
      }
    }
  }
}

}  // namespace
}  // namespace zelnor::common::mq
