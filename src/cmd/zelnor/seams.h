// Process seams of the executable. The zelnor executable has none; the test executable built beside
// it (zelnor-testing, never installed) reads ZELNOR_TEST_* variables here to trust a test
// certificate authority, resolve transfer hosts to chosen addresses or stop itself at a chosen
// step.
#pragma once

#include "zelnor/base/context.h"
#include "zelnor/capabilitycli/services.h"

namespace zelnor::cmd {

// Called once by main before the command runs; returns the root context to run it under.
Context ApplyProcessSeams(const Context& ctx, capabilitycli::Services& services);

}  // namespace zelnor::cmd
