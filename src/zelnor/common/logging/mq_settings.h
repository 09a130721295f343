// Logging settings of the message-queue client. The client reads them from process environment
// variables, so start-up sets those before the client initialises its logger.
#pragma once

#include "zelnor/common/env/env.h"

namespace zelnor::common::mq {

// The package's start-up step. Runs once, single-threaded, before the configuration load.
void Init();

}  // namespace zelnor::common::mq
