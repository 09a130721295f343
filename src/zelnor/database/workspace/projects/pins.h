// A user's pinned projects: pinned and unpinned under the project's row lock after the caller's
// authorisation, listed newest pin first through the live projects.
//
//   Result<std::optional<ProjectUserPinPO>> pin = SetProjectUserPin(
//       db, ctx, userID, projectID, /*pinned=*/true,
//       [&](const Database& tx, const ProjectPO& p) -> Status { return mayManage(tx, p); });
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/projects/management.h"
#include "zelnor/database/workspace/projects/management_records.h"
#include "zelnor/database/workspace/projects/records.h"

namespace zelnor::database {

// In one transaction (a savepoint on a handle bound to one): locks the live project, authorises
// it, then pins it (an existing pin keeps its first PinnedAt; the stored pin is returned) or
// unpins it (std::nullopt, also when there was no pin). Any error rolls the change back and is
// returned. The user id is not checked.
Result<std::optional<ProjectUserPinPO>> SetProjectUserPin(const Database& db, const Context& ctx,
                                                          int64_t userID,
                                                          std::string_view projectID, bool pinned,
                                                          const ManagementAuthorizer& authorise);

// The user's pin times (UTC) among the projects, read in one statement; pins of deleted projects
// included. A user id of 0 or less gives an empty map without a statement.
Result<std::map<std::string, Time>> GetProjectUserPins(const Database& db, const Context& ctx,
                                                       int64_t userID,
                                                       const std::vector<std::string>& projectIDs);

struct ListPinnedProjectsResult {
  std::vector<ProjectPO> Projects;  // with WorkspaceID filled
  int64_t Total = 0;
};

// One page of the user's pinned live projects, newest pin first: with a workspace id every pinned
// project of that workspace (whoever owns it), without one only the user's own projects. Filters:
// applyManagementProjectFilters and, when excludeType starts with "ad_agent", no ad agent
// projects. The total counts every match.
// sweep plan: exempt ListPinnedProjects, its result carries the total of every matching pin, so
// the count reads every match however small the page
Result<ListPinnedProjectsResult> ListPinnedProjects(const Database& db, const Context& ctx,
                                                    int64_t userID, std::string_view workspaceID,
                                                    std::string_view category,
                                                    std::string_view keyword, int offset, int limit,
                                                    const std::vector<std::string>& excludeType);

}  // namespace zelnor::database
