// The schema set-up of social publishing: the seven tables, the columns later versions added, and
// on PostgreSQL the partial unique indexes, the payload CHECKs and the draft-limit trigger.
#pragma once

#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

// The trigger's message; the database appends ": user_id <id>".
inline constexpr std::string_view kSocialPublisherDraftLimitTriggerMessage =
    "social publisher post draft limit exceeded: user_id %";

// Creates or completes the seven tables, each step only when its object is missing, and on
// PostgreSQL runs the script of indexes, constraints and the trigger (its failures unwrapped).
// "database is nil" without a handle or session. Safe to call repeatedly; takes no lock.
Status EnsureSocialPublisherTables(const Database* db, const Context& ctx);

}  // namespace zelnor::database
