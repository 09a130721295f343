// The internal helpers of automation.h: shared by the family's own sources and tests only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/operations/userrisk/automation.h"
#include "zelnor/database/operations/userrisk/records.h"
#include "zelnor/database/operations/userrisk/scans.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// The limit of a clamped page: 1 for 0 or less, most for more than most.
inline int riskClampedLimit(int limit, int most) {
  return limit <= 0 ? 1 : limit > most ? most : limit;
}

// The review note the automation writes on a case it evaluated in enforce mode.
std::string riskAutomationReviewNote(std::string_view policyVersion);

// Inside a transaction: the policy row locked FOR UPDATE (the not-found error when none).
Result<UserRiskAutomationPolicyPO> lockRiskAutomationPolicy(const orm::Session& tx,
                                                            const Context& ctx);

}  // namespace zelnor::database
