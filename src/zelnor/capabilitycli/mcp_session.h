// The real MCP session behind the command line's Session: ConnectWithOptions of the client library
// and its typed call. DefaultServices puts ConnectMCP in the connect slot.
#pragma once

#include <memory>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/capabilitycli/session.h"

namespace zelnor::capabilitycli {

// Opens one MCP session to url with the bearer token and the routing options. A failed connection
// carries transport diagnostics; an HTTP answer that refused the handshake (a 401 among them) is
// always recorded as its status, so the caller can tell a rejected token from other failures.
Result<std::unique_ptr<Session>> ConnectMCP(const Context& ctx, std::string_view url,
                                            std::string_view token, const SessionOptions& options);

}  // namespace zelnor::capabilitycli
