// The helpers that the files of capabilitycli and its tests share, kept out of its public header
// run.h.
#pragma once

#include "zelnor/capabilitycli/run.h"

namespace zelnor::capabilitycli {

// True when a word of rest selects the explicit-file form of `auth refresh`.
bool advancedRefresh(std::span<const std::string> rest);

}  // namespace zelnor::capabilitycli
