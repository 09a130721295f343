// The internal helpers of scans.h: shared by the family's own sources and tests only.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/operations/userrisk/records.h"
#include "zelnor/database/operations/userrisk/scans.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// The page size of the back office's lists: 1 to 100, otherwise the list's default.
inline int userRiskPageLimit(int limit, int fallback) {
  return limit >= 1 && limit <= 100 ? limit : fallback;
}

// Inside a completion: inserts the case, or, when publishing as current under a ticket key that
// exists, moves the earlier row (its id, review and first sighting kept) onto this finding.
Status upsertCurrentUserRiskCase(const orm::Session& tx, const Context& ctx, UserRiskCasePO* c,
                                 bool replaceCurrent);

}  // namespace zelnor::database
