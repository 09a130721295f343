// The helpers that the files of capabilitycli and its tests share, kept out of its public header
// mcp_session.h.
#pragma once

#include "zelnor/capabilitycli/mcp_session.h"

namespace zelnor::capabilitycli {

// err with the HTTP status of the first mcp::HttpStatusError in its chain attached as transport
// diagnostics, when err carries no diagnostics with a status yet; otherwise err unchanged.
Error withHandshakeStatus(const Error& err);

}  // namespace zelnor::capabilitycli
