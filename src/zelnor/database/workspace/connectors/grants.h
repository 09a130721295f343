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

// A context that carries the intent as given (its own copy of the members).
Context WithConnectorMetadataIntent(const Context& ctx, std::string displayName,
                                    std::string grantMode, std::vector<int64_t> members);

}  // namespace zelnor::database
