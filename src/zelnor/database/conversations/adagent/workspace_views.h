// Ad agent schedules seen from a workspace: a user's schedules of one workspace across projects
// (keyset-paged on project id and schedule id), one of them read through that workspace, the
// projects and threads they were created in, and the agent runs of a schedule's history. Reads
// only; nothing here takes a lock.
//
// A workspace is named by its public id; rows stored under its legacy id (public id null or empty)
// belong to it too (workspaceownership::Predicate over LegacyIDs). Invalid arguments of the two
// schedule reads are ErrAdAgentScheduleNotFound, as a missing schedule is; the workspace mapping's
// errors pass through unchanged.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/conversations/adagent/records.h"
#include "zelnor/database/conversations/conversations/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/projects/records.h"

namespace zelnor::database {

// The most schedules one workspace page returns, and the most origin ids one read takes.
inline constexpr int kAdAgentScheduleWorkspacePageMax = 51;
inline constexpr size_t kAdAgentScheduleOriginMax = 50;

// The user's live schedules of the scope in the workspace, by project id then id, at most limit (1
// to 51) rows after the cursor (afterProjectID, afterID), which is given whole or not at all.
// On PostgreSQL each way a row belongs to the workspace (public id; legacy id without one) is a
// limited branch of its own over its index (kAdAgentScheduleWorkspacePageIndexesSQL), merged under
// the order: a page reads O(limit) rows however many schedules the owner keeps.
Result<std::vector<AdAgentSchedulePO>> ListWorkspaceAdAgentSchedules(
    const Database& db, const Context& ctx, std::string_view scope, int64_t userID,
    std::string_view workspaceID, std::string_view afterProjectID, std::string_view afterID,
    int limit);

// The user's live schedule of the scope when its public workspace is workspaceID.
Result<AdAgentSchedulePO> GetWorkspaceAdAgentSchedule(const Database& db, const Context& ctx,
                                                      std::string_view id, std::string_view scope,
                                                      int64_t userID, std::string_view workspaceID);

// sweep idlist: exempt GetAdAgentScheduleOriginProjects, at most kAdAgentScheduleOriginMax ids
// (more is refused with ErrAdAgentScheduleNotFound before any statement)
// sweep idlist: exempt GetAdAgentScheduleOriginThreads, at most kAdAgentScheduleOriginMax ids (more
// is refused with ErrAdAgentScheduleNotFound before any statement)
// The live projects of the workspace among projectIDs (at most 50; blank ids are dropped), with
// project_id, workspace_id, ostrande_workspace_id, user_id, title and type read and WorkspaceID
// set to workspaceID.
Result<std::vector<ProjectPO>> GetAdAgentScheduleOriginProjects(
    const Database& db, const Context& ctx, std::string_view workspaceID,
    std::span<const std::string> projectIDs);

// thread_id, project_id, title and type of the threads among threadIDs (at most 50; blank ids are
// dropped), whatever their workspace or state.
Result<std::vector<ThreadPO>> GetAdAgentScheduleOriginThreads(
    const Database& db, const Context& ctx, std::span<const std::string> threadIDs);

// The agent runs of the thread among runIDs, with their continuation contexts, in one statement
// however many ids there are: they travel as one bound list (an array on PostgreSQL, a JSON array
// on SQLite), so no parameter limit of the server applies. Blank ids are dropped; no ids, or a
// blank project or thread id, answer no runs without a statement.
Result<std::vector<AdAgentScheduleHistoryRun>> ListAdAgentScheduleHistoryRunContexts(
    const Database& db, const Context& ctx, std::string_view projectID, std::string_view threadID,
    std::span<const std::string> runIDs);

}  // namespace zelnor::database
