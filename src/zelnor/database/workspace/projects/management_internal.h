// The internal helpers of management.h: shared by the family's own sources and tests only.
#pragma once

#include <functional>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/projects/management.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// Reads the live project with a row lock (FOR UPDATE; none on SQLite) on the open transaction tx
// and fills its effective WorkspaceID. A missing or soft-deleted project fails with
// ErrManagementProjectNotFound; other errors are returned as they came.
Result<ProjectPO> lockManagementProject(const Database& db, const Context& ctx,
                                        const orm::Session& tx, std::string_view projectID);

// Adds the category and title filters on the alias p to a query that joins projects AS p. The
// category is trimmed: "canvas" selects the types "canvas" and "regular"; "ad_agent",
// "video_editor" and "workflow_canvas" select that type; anything else adds nothing. A non-blank
// keyword adds a case-insensitive substring match on the title ("%" and "_" keep their pattern
// meaning).
orm::Query<void>& applyManagementProjectFilters(orm::Query<void>& query, std::string_view category,
                                                std::string_view keyword);

}  // namespace zelnor::database
