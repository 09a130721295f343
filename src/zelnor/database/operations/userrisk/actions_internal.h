// The internal helpers of actions.h: shared by the family's own sources and tests only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/operations/userrisk/actions.h"
#include "zelnor/database/operations/userrisk/records.h"
#include "zelnor/database/operations/userrisk/scans.h"

namespace zelnor::database {

// The active key of a user's action of the scope: "zelnor:user:<id>" for the product scope,
// "internal:user:<id>" otherwise.
std::string riskActiveKey(std::string_view scope, int64_t userID);

}  // namespace zelnor::database
