// The tvchannel family's internal helpers.
#pragma once

#include "zelnor/database/publishing/tvchannel/tv_channel.h"

namespace zelnor::database {

// ErrTVCategoryInUse when tab key is the only live category of some live, non-featured TV template
// (one LIMIT 1 query); the caller holds the exclusive catalog lock.
Status checkTVCategoryRemoval(const orm::Session& tx, const Context& ctx, std::string_view key);

}  // namespace zelnor::database
