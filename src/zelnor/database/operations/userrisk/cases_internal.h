// The internal helpers of cases.h: shared by the family's own sources and tests only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/operations/userrisk/cases.h"
#include "zelnor/database/operations/userrisk/records.h"
#include "zelnor/database/operations/userrisk/scans.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// The sub-query "SELECT 1" over the published scans (the counted rule version, succeeded, and
// published as current by themselves, by their succeeded task's progress, or, for a direct scan
// without publication, by a current or ticketed case). It runs nothing by itself.
orm::Query<void> publishedUserRiskScans(const Database& db, const Context& ctx);

}  // namespace zelnor::database
