// Sharing of workspace connections and the metadata intent of an authorisation attempt.
//
// A workspace connection is shared with every member ("whole_workspace", members []) or with the
// listed members ("specific_members", 0 to 1000 ids above 0, ascending, once each), each admitted
// to the workspace by the request. The intent is the display name, grant mode and members a user
// chose when starting an authorisation; the host puts it in the request context
// (WithConnectorMetadataIntent), it is frozen into the attempt's metadata_intent in one
// deterministic form, and every later read or change of the attempt whose context carries an
// intent must carry the same one.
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
#include "zelnor/database/workspace/connectors/records.h"

namespace zelnor::database {

// The most members a "specific_members" grant names.
inline constexpr size_t kConnectorGrantMemberLimit = 1000;

struct ConnectorMetadataIntent {
  std::string DisplayName;             // display_name
  std::string GrantMode;               // grant_mode; "" means "whole_workspace"
  std::vector<int64_t> MemberUserIDs;  // member_user_ids
  friend bool operator==(const ConnectorMetadataIntent&, const ConnectorMetadataIntent&) = default;
};

// The validated grant as its stored JSON text ("[]" when empty). Runs on the caller's handle and
// context: the members' users rows are read FOR SHARE in ascending id, and each must be admitted
// to the request scope's workspace (or to workspaceID without a scope) with its global uid, live
// and with a counted role; else ErrConnectorInvalid. A scope of another workspace that is not the
// legacy selection of workspaceID is ErrConnectorForbidden.
Result<std::string> connectorGrant(const Database& db, const Context& ctx,
                                   std::string_view workspaceID, std::string_view grantMode,
                                   const std::vector<int64_t>& members);

// A context that carries the intent as given (its own copy of the members).
Context WithConnectorMetadataIntent(const Context& ctx, std::string displayName,
                                    std::string grantMode, std::vector<int64_t> members);
// A copy of the context's intent, or nullopt when it carries none.
std::optional<ConnectorMetadataIntent> connectorContextIntent(const Context& ctx);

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

}  // namespace zelnor::database
