// Relations between two projects of one workspace: each lists the other as related. A pair is
// stored once, smaller id first (byte order), and both projects are locked smaller id first, so
// two changes of the same pair, whichever way round they name it, cannot deadlock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/projects/management.h"
#include "zelnor/database/workspace/projects/management_records.h"

namespace zelnor::database {

// The pair in canonical order: the smaller id (byte order) first.
std::pair<std::string, std::string> CanonicalProjectPair(std::string_view projectID,
                                                         std::string_view relatedID);

// In one transaction (a savepoint on a handle bound to one): locks and authorises the smaller
// project, fails with ErrInvalidProjectRelation when both ids are the same, locks and authorises
// the other, and requires both in one workspace (ErrProjectWorkspaceMismatch, also for personal
// projects). Then relates the pair (an existing relation keeps its creator and time; the stored
// row is returned) or unrelates it (std::nullopt, also when it was not related). Any error rolls
// the change back and is returned.
Result<std::optional<ProjectRelationPO>> SetProjectRelation(
    const Database& db, const Context& ctx, int64_t userID, std::string_view projectID,
    std::string_view relatedID, bool related, const ManagementAuthorizer& authorise);

struct ListRelatedProjectsResult {
  std::vector<RelatedProjectRow> Rows;  // WorkspaceID filled with the workspace id
  int64_t Total = 0;
};

// One page of the live projects related to the project, newest relation first, when both belong
// to the workspace (public id). An empty workspace id gives nothing without a statement. The total
// counts every related project.
// sweep plan: exempt ListRelatedProjects, its result carries the total of every related project,
// so the count reads every match however small the page
Result<ListRelatedProjectsResult> ListRelatedProjects(const Database& db, const Context& ctx,
                                                      std::string_view projectID,
                                                      std::string_view workspaceID, int offset,
                                                      int limit);

}  // namespace zelnor::database
