// The schema set-up of social publishing: the seven tables, the columns later versions added, and
// on PostgreSQL the partial unique indexes, the payload CHECKs and the draft-limit trigger.
//
// sweep replay: exempt EnsureSocialPublisherTables, a schema set-up (no key, no stored row to
// replay; running it again is tested)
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
// "database is nil" without a handle or session. Safe to call repeatedly. Each table is created
// with its indexes in one transaction, publish_enabled is added together with its backfill, and
// the script is one transaction under the advisory lock on
// hashtext('social_publisher_schema_script'): a set-up cut short leaves whole steps, which the
// next one keeps and completes.
Status EnsureSocialPublisherTables(const Database* db, const Context& ctx);

}  // namespace zelnor::database
