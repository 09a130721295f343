// The tvchannel family's internal helpers.
#pragma once

#include "zelnor/database/publishing/tvchannel/tv_pins.h"

namespace zelnor::database {

// The ids, in order: each a base-10 64-bit integer with an optional sign, at least 1, and not
// repeating an earlier value ("7" and "007" are the same); else ErrTVInvalid.
Result<std::vector<int64_t>> parseTVIDs(const std::vector<std::string>& ids);

Result<TVPinMerge> mergeTVPins(const struct TVPins& current, const TVPinEdit& edit);

}  // namespace zelnor::database
