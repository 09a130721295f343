// The zelnor command line: Run turns one command line into exactly one exit code, with one JSON
// result on the output writer or one JSON error on the error writer (or the usage text).
//
//   auto [ctx, stop] = NotifyOnSignals(Context::Background());
//   int code = capabilitycli::Run(ctx, args, FdWriter(1), FdWriter(2), ProcessGetenv());
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/capabilitycli/core/connection.h"
#include "zelnor/capabilitycli/core/envelope.h"
#include "zelnor/capabilitycli/core/usage.h"
#include "zelnor/capabilitycli/services.h"

namespace zelnor::capabilitycli {

// Runs one command with the services of this build (DefaultServices, whose connect slot opens the
// real MCP session through ConnectMCP).
int Run(const Context& parent, std::span<const std::string> args, const Writer& out,
        const Writer& errOut, const Getenv& getenv);

// Runs one command with the given services (tests inject a fake session and stand-ins).
int RunWith(const Services& services, const Context& parent, std::span<const std::string> args,
            const Writer& out, const Writer& errOut, const Getenv& getenv);

}  // namespace zelnor::capabilitycli
