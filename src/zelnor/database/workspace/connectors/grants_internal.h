// The internal helpers of grants.h: shared by the family's own sources and tests only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/connectors/grants.h"
#include "zelnor/database/workspace/connectors/records.h"

namespace zelnor::database {

// The validated grant as its stored JSON text ("[]" when empty). Runs on the caller's handle and
// context: the members' users rows are read FOR SHARE in ascending id, and each must be admitted
// to the request scope's workspace (or to workspaceID without a scope) with its global uid, live
// and with a counted role; else ErrConnectorInvalid. A scope of another workspace that is not the
// legacy selection of workspaceID is ErrConnectorForbidden.
Result<std::string> connectorGrant(const Database& db, const Context& ctx,
                                   std::string_view workspaceID, std::string_view grantMode,
                                   const std::vector<int64_t>& members);

// The stored form: {"display_name":…,"grant_mode":…,"member_user_ids":[…]} without blanks, the
// name trimmed (at most 255 code points before trimming), an empty mode as "whole_workspace", the
// members as the grant sorts them; <, >, &, U+2028 and U+2029 escaped. A personal intent must be
// "whole_workspace" without members.
Result<std::string> connectorEncodeIntent(const Database& db, const Context& ctx,
                                          std::string_view workspaceID, std::string_view scope,
                                          const ConnectorMetadataIntent& intent);

// The stored form decoded; nullopt when the text is not one.
std::optional<ConnectorMetadataIntent> connectorDecodeIntent(std::string_view text);

// Ok when the context carries no intent or the same one as the attempt's frozen intent (name
// trimmed, empty mode as "whole_workspace", the same members in any order); else
// ErrConnectorConflict.
Status connectorCheckContextIntent(const Context& ctx, const TobConnectorAttemptPO& attempt);

// A copy of the context's intent, or nullopt when it carries none.
std::optional<ConnectorMetadataIntent> connectorContextIntent(const Context& ctx);

}  // namespace zelnor::database
