// The social evidence reader's internal helpers (shared with its tests).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/accounts/taskcentre/social_evidence.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// The first reference (a copy) that names a ready video of the user in the workspace, or none. No
// references: no statement.
Result<std::optional<taskVideoRef>> readTaskVideoEvidenceMatch(
    const orm::Session& db, const Context& ctx, int64_t uid, std::string_view workspace,
    const std::vector<taskVideoRef>& refs);

// An http or https URL with a host gives its decoded path without the leading "/"; anything else
// the trimmed text.
std::string taskResourcePath(std::string_view path);

}  // namespace zelnor::database
