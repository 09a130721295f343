// The helpers that the files of core and its tests share, kept out of its public header envelope.h.
#pragma once

#include "zelnor/capabilitycli/core/envelope.h"

namespace zelnor::capabilitycli {

// The regular expressions of the command line, compiled once.
const Regex& validMarketplaceName();  // ^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$

}  // namespace zelnor::capabilitycli
