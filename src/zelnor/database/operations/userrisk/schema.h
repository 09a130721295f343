// The one schema set-up of the user risk back office.
#pragma once

#include "zelnor/base/error.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

// Creates or completes the ten tables of the back office (scans, cases, decisions, allowlist, scan
// tasks, automation policy, its audits, auto evaluations, account actions, appeals), in one
// transaction that, on PostgreSQL, first takes the advisory lock
// hashtext('zelnor_user_risk_schema') so that instances starting together run it one after the
// other. When a users table exists, its two risk columns are added when missing. On PostgreSQL the
// partial GIN index on the members of dismissed cases is created; the earlier index
// idx_user_risk_scans_window_rule is dropped; the foreign key fk_user_risk_cases_scan is added when
// missing. Safe at every start; nothing is kept of a failed run (its first error is returned as it
// came). Fails with "user risk database is nil" without a handle or session. Runs on a background
// context.
Status EnsureUserRiskTables(const Database* db);

}  // namespace zelnor::database
