// What protects users from the back office's actions: unexpired allowlist entries of the users,
// devices, addresses and ranges involved, and dismissed cases that cleared a user as principal or
// as member of a farm; the version of a case (its updated_at) that authorisations compare; and the
// sign-up intercept state that the sign-up flow keeps per new user.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/operations/userrisk/records.h"

namespace zelnor::database {

// The allowlist entries that match, and the users covered by a dismissed case.
struct RiskProtection {
  std::vector<UserRiskEntityAllowlistPO> Entries;
  std::map<int64_t, bool> Dismissed;  // true for every covered user; others are absent
};

// The entity kinds looked up, in this order; values of other kinds are ignored.
inline constexpr std::string_view kRiskProtectionKinds[] = {"user", "device", "ip", "cidr"};

// Only case_id, scan_id and updated_at of the case (the subject is not normalised); none, without
// error, when there is no such case. A blank id answers none without a statement.
Result<std::optional<UserRiskCasePO>> GetUserRiskCaseVersion(const Database& db, const Context& ctx,
                                                             std::string_view caseID);

// The protection of the users and entities, read in one read-only REPEATABLE READ transaction: for
// each kind in order, the entries that never expire or expire after now, in one statement whose
// values travel as one parameter (values as given, neither trimmed nor deduplicated; each entry
// once); then the dismissed users in one statement whose ids travel as one parameter too.
// No user ids: nothing is read and nothing is protected, whatever the entities. A failure of the
// dismissed-user read is "query targeted risk protection: %w"; other failures come back as they
// are.
Result<RiskProtection> GetRiskProtectionForUsers(
    const Database& db, const Context& ctx, std::span<const int64_t> userIDs,
    const std::map<UserRiskAllowlistEntityType, std::vector<std::string>>& entities, Time now);

// ---- sign-up intercept states

// Creates or completes signup_risk_intercept_states and its index on (state, marker_expires_at),
// in one transaction (a failed set-up leaves nothing of its own); "signup risk intercept state
// database is nil" without a handle or session.
Status EnsureSignupRiskInterceptStateTable(const Database* db);

// Writes the state of one user in one statement: an insert, or, on a conflict on user_id, a
// replacement of everything but created_at only while the stored state is not "safe", a
// "risk_marked" write carries a later marker end than the stored one, and something differs. A
// refused write changes nothing and succeeds. CreatedAt (when zero) and UpdatedAt are set in
// *state to the session clock. "invalid signup risk intercept state" without a handle, a state or a
// user id above 0.
Status UpsertSignupRiskInterceptState(const Database& db, const Context& ctx,
                                      SignupRiskInterceptStatePO* state);

// The state of the user; the not-found error when there is none. "invalid signup risk intercept
// state lookup" without a handle or a user id above 0.
Result<SignupRiskInterceptStatePO> GetSignupRiskInterceptState(const Database& db,
                                                               const Context& ctx, int64_t userID);

}  // namespace zelnor::database
