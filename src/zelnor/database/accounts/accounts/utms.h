// The store of marketing attribution (user_utms): at most one row per user. The first report
// inserts it; later reports never change the UTM values or the raw query and only fill attribution
// columns that are still empty, so each column keeps the first non-empty value that reached it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/accounts/accounts/records.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

// Creates user_utms when missing, or adds the attribution columns an older table lacks (gclid to
// oszlid): one ALTER TABLE of eight ADD COLUMN IF NOT EXISTS on PostgreSQL, a migration from the
// record elsewhere. A table that has them all costs only the existence tests. Runs on the
// background context.
Status EnsureUserUTMAttributionColumns(const Database* db);

struct InsertUserUTMIfAbsentResult {
  std::optional<UserUTMPO> Stored;  // the row as stored after the call
  bool Inserted = false;            // this call added the row
};
// Inserts the user's first attribution (created_at now when zero, updated_at now), or fills the
// stored row's empty attribution columns from `utm`; then reads the row back.
Result<InsertUserUTMIfAbsentResult> InsertUserUTMIfAbsent(const Database& db, const Context& ctx,
                                                          UserUTMPO utm);

// The user's attribution; nullopt when there is none.
Result<std::optional<UserUTMPO>> GetUserUTM(const Database& db, const Context& ctx, int64_t userID);

// The attributions whose source equals `source` regardless of letter case, by ascending user id;
// an offset below 0 counts as 0, a limit of 0 or less as 100.
Result<std::vector<UserUTMPO>> ListUserUTMsBySource(const Database& db, const Context& ctx,
                                                    std::string_view source, int offset, int limit);

}  // namespace zelnor::database
