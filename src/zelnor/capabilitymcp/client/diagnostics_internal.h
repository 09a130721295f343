// The helpers that the files of client and its tests share, kept out of its public header
// diagnostics.h.
#pragma once

#include "zelnor/capabilitymcp/client/diagnostics.h"

namespace zelnor::capabilitymcp::client {

// Wraps the MCP client's send handler so that every request runs under a call observation: the one
// in the context for "tools/call" (the typed call puts it there), a new one otherwise. The
// handler's error is wrapped with the observation's diagnostics (decode set unless
// answered_by_server says the error is a JSON-RPC error answer of the server) and the observation
// is finished when the request returns.
SendHandler diagnosticMiddleware(SendHandler next,
                                 std::function<bool(const Error&)> answered_by_server);

}  // namespace zelnor::capabilitymcp::client
