// The entity allowlist of the back office and the decisions of the rules.
#pragma once

#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/operations/userrisk/records.h"
#include "zelnor/database/operations/userrisk/scans.h"

namespace zelnor::database {

// Every entry that never expires or expires after now, "updated_at DESC, allowlist_id DESC".
Result<std::vector<UserRiskEntityAllowlistPO>> ListActiveUserRiskAllowlist(const Database& db,
                                                                           const Context& ctx,
                                                                           Time now);

// A page of every entry, expired ones included, in the same order; limit 1 to 100, else 50.
Result<UserRiskPage<UserRiskEntityAllowlistPO>> ListUserRiskAllowlist(const Database& db,
                                                                      const Context& ctx,
                                                                      int offset, int limit);

// Creates or replaces the entry of one entity (type and trimmed value): an existing entry keeps its
// id and creation time and takes the new reason, expiry and operator. Returns the stored entry.
Result<UserRiskEntityAllowlistPO> UpsertUserRiskAllowlist(const Database& db, const Context& ctx,
                                                          const UserRiskEntityAllowlistPO* entry);

// Deletes the entry with the trimmed id; the not-found error when none was deleted.
Status DeleteUserRiskAllowlist(const Database& db, const Context& ctx,
                               std::string_view allowlistID);

// Records a decision once per request and action: a replay changes nothing and succeeds (the
// record passed in is not refreshed from the stored row).
Status CreateUserRiskDecision(const Database& db, const Context& ctx,
                              const UserRiskDecisionPO* decision);

}  // namespace zelnor::database
