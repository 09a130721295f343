// Logging settings of the message-queue client. The client reads them from process environment
// variables, so start-up sets those before the client initialises its logger.
#pragma once

#include "zelnor/common/env/env.h"

namespace zelnor::common::mq {

// Sets "rocketmq.client.logRoot" (ROCKETMQ_LOG_ROOT, or "/var/log/rocketmq"),
// "mq.consoleAppender.enabled" (ROCKETMQ_LOG_TO_CONSOLE, or "true") and, only when
// ROCKETMQ_LOG_LEVEL is set and not empty, "rocketmq.client.logLevel" (its value in lower case).
// Failures to set a variable are ignored.
void configureRocketMQLogging(const env::Environment& environment = env::ProcessEnvironment());

// The package's start-up step. Runs once, single-threaded, before the configuration load.
void Init();

}  // namespace zelnor::common::mq
