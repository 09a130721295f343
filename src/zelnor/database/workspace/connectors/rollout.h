// The mirror of a user's default personal workspace of the workspace platform during its rollout:
// one workspaces row whose own id and public id are both the public id, and the owner's
// membership; and the removal of a user's memberships.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

// Mirrors the workspace once: nothing changes when a workspaces row already maps the public id
// (trimmed) or the owner already has a default personal workspace. A blank public id or an owner
// id <= 0 is refused before any statement. The name is kept as given unless it is white space
// only ("My Workspace" then). Concurrent mirrors of one public id queue on a transaction advisory
// lock of that id (PostgreSQL), so one of them writes; mirrors of one owner under different public
// ids take no common lock and may both write.
Status MirrorRolloutDefaultWorkspace(const Database& db, const Context& ctx,
                                     std::string_view publicWorkspaceID, int64_t ownerUserID,
                                     std::string_view name);

// Removes the user's memberships of the workspaces, whatever their role. Nothing for a user id
// <= 0, a list without a usable id or a database without workspace_members. The list is sent as
// one parameter however long it is.
Status DropRolloutWorkspaceMembers(const Database& db, const Context& ctx, int64_t userID,
                                   const std::vector<std::string>& workspaceIDs);

}  // namespace zelnor::database
