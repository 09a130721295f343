/*
 * Translates the ROCKETMQ_* variables into the names that the queue client reads, with defaults
 * for the log directory and the console switch.
 */
#include "zelnor/common/logging/mq_settings.h"

#include <optional>
#include <string>

#include "zelnor/base/strings.h"
#include "zelnor/common/logging/mq_settings_internal.h"

namespace zelnor::common::mq {

namespace {
std::string ValueOr(const env::Environment& environment, const std::string& key,
                    const std::string& fallback) {
  std::optional<std::string> v = environment.lookup(key);
  // An empty variable counts as unset, so ROCKETMQ_LOG_ROOT="" still gives the default directory.
  if (!v || v->empty()) return fallback;
  return *v;
}
}  // namespace

void configureRocketMQLogging(const env::Environment& environment) {
  (void)environment.set("rocketmq.client.logRoot",
                        ValueOr(environment, "ROCKETMQ_LOG_ROOT", "/var/log/rocketmq"));
  (void)environment.set("mq.consoleAppender.enabled",
                        ValueOr(environment, "ROCKETMQ_LOG_TO_CONSOLE", "true"));
  // There is no fallback here, so without a level whatever the client's own key already holds
  // stays.
  if (std::optional<std::string> level = environment.lookup("ROCKETMQ_LOG_LEVEL");
      level && !level->empty()) {
    (void)environment.set("rocketmq.client.logLevel", ToLower(*level));
  }
}

void Init() { configureRocketMQLogging(); }

}  // namespace zelnor::common::mq
