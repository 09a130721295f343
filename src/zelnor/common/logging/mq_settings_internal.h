// The helpers that the files of logging and its tests share, kept out of its public header
// mq_settings.h.
#pragma once

#include "zelnor/common/logging/mq_settings.h"

namespace zelnor::common::mq {

// Sets "rocketmq.client.logRoot" (ROCKETMQ_LOG_ROOT, or "/var/log/rocketmq"),
// "mq.consoleAppender.enabled" (ROCKETMQ_LOG_TO_CONSOLE, or "true") and, only when
// ROCKETMQ_LOG_LEVEL is set and not empty, "rocketmq.client.logLevel" (its value in lower case).
// Failures to set a variable are ignored.
void configureRocketMQLogging(const env::Environment& environment = env::ProcessEnvironment());

}  // namespace zelnor::common::mq
