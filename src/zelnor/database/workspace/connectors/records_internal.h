// The internal helpers of records.h: shared by the family's own sources and tests only.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/accounts/accounts/rows.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/connectors/records.h"
#include "zelnor/database/workspace/workspaces/records.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// Whether a user is under a product-scope risk block: any non-empty zelnor_risk_action_id. A
// release time does not lift a block set after it (a user blocked again keeps the time of the
// earlier release), so the action id alone decides. Every connector and advertising actor, owner
// and authoriser check asks this.
bool connectorRiskBlocked(const UserPO& user);

// Whether every caller text can be stored as given: no NUL byte and valid UTF-8 (PostgreSQL's text
// holds neither). Each writer asks it of the texts it takes before any statement and answers
// ErrConnectorInvalid otherwise.
bool connectorStorableText(std::initializer_list<std::string_view> texts);

// The result of a connector transaction: a unique-key violation (the ORM's, or any error whose
// lower-cased text holds "unique constraint failed", "duplicate key" or "sqlstate 23505") becomes
// ErrConnectorConflict; anything else, nil included, is returned unchanged.
Error connectorMapError(const Error& err);

}  // namespace zelnor::database
