// The helpers that the files of nativeprotocol and its tests share, kept out of its public header
// runtime_session.h.
#pragma once

#include "zelnor/nativeprotocol/runtime_session.h"

namespace zelnor::nativeprotocol {

// True for the eleven session statuses the runtime reports ("awaiting_tool_results", "failed",
// "killed", "paused", "crashed", "created", "running", "archived", "draining", "committed",
// "interrupted"), compared exactly.
bool knownAPSessionStatus(std::string_view status);

}  // namespace zelnor::nativeprotocol
