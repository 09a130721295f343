// The helpers that the files of client and its tests share, kept out of its public header
// session.h.
#pragma once

#include "zelnor/capabilitymcp/client/session.h"

namespace zelnor::capabilitymcp::client {

ResultJSON resultJSON(std::string_view raw_result);

}  // namespace zelnor::capabilitymcp::client
