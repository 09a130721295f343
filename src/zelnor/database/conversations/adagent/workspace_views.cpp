/*
 * Reads ad agent schedules, and the projects, threads and runs linked to them, for a caller
 * working from one workspace. The two schedule reads first check that schedules are enabled, then
 * their arguments, and only then query, so a malformed argument looks like a missing schedule.
 * Membership in a workspace depends on its public id or on legacy ids looked up through
 * workspaceownership: the listing and the project read put that into their SQL, while the single
 * read resolves the workspace of the row it has loaded. The origin and history reads drop blank
 * ids first and return early when none remain.
 */
#include "zelnor/database/conversations/adagent/workspace_views.h"

#include <string>
#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/conversations/adagent/schedules.h"
#include "zelnor/database/conversations/adagent/schedules_internal.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/tables.h"

namespace zelnor::database {

Result<std::vector<AdAgentSchedulePO>> ListWorkspaceAdAgentSchedules(
    const Database& db, const Context& ctx, std::string_view scope, int64_t userID,
    std::string_view workspaceID, std::string_view afterProjectID, std::string_view afterID,
    int limit) {
  if (!AdAgentSchedulesEnabled(db, ctx)) return Fail(ErrAdAgentScheduleUnavailable);
  // The cursor halves may each be empty, but only together: a project id without a schedule id, or
  // the reverse, is refused, since half a cursor gives no position in the (project_id, id) order.
  if (userID <= 0 || !adAgentScheduleString(scope, kAdAgentScheduleTextMax, true) ||
      !adAgentScheduleString(workspaceID, kAdAgentScheduleTextMax, true) || limit < 1 ||
      limit > kAdAgentScheduleWorkspacePageMax ||
      !adAgentScheduleString(afterProjectID, kAdAgentScheduleTextMax, false) ||
      !adAgentScheduleString(afterID, kAdAgentScheduleIDMax, false) ||
      afterProjectID.empty() != afterID.empty()) {
    return Fail(ErrAdAgentScheduleNotFound);
  }
  Result<std::vector<std::string>> legacy = workspaceownership::LegacyIDs(ctx, &db.DB, workspaceID);
  if (!legacy) return Fail(legacy.error());
  // One limited branch per way a row belongs to the workspace (its public id; no public id and a
  // legacy id), merged under the listing's order: each branch walks its index in (project_id, id)
  // order and stops at the limit, and the first limit rows of the whole are among the first limit
  // of each branch. The branches' union is workspaceownership::Predicate's condition; with the OR
  // in one statement the planner reads every schedule of the owner and sorts them.
  auto branch = [&](orm::Query<AdAgentSchedulePO> q) {
    q.Where("user_id = ? AND runtime_scope = ? AND deleted_at IS NULL", userID, scope);
    if (!afterProjectID.empty()) {
      // The row comparison bounds the index walk; the spelled-out condition is the same set.
      q.Where("(project_id, id) > (?, ?)", afterProjectID, afterID);
      // With the cursor (p-b, b1), row (p-b, b2) passes on its id and (p-c, a0) on its project,
      // while (p-b, b1) itself fails both and is not repeated on the next page.
      q.Where("project_id >= ? AND (project_id > ? OR id > ?)", afterProjectID, afterProjectID,
              afterID);
    }
    return std::move(q.Order("project_id ASC, id ASC").Limit(limit));
  };
  // The empty legacy list keeps this branch to rows that carry the public id; the legacy rows get
  // their own branches below. Without legacy ids this query is already the whole listing.
  orm::Query<AdAgentSchedulePO> q = branch(db.DB.Model<AdAgentSchedulePO>().Where(
      "?", workspaceownership::Predicate("", workspaceID, {})));
  if (!legacy->empty()) {
    std::string from = "SELECT * FROM (?) AS public_rows";
    std::vector<orm::Arg> parts = {orm::Arg(q.AsExpr())};
    for (const std::string& id : *legacy) {
      // The public branch is already in parts, so the first alias is legacy_rows_1. Text and parts
      // must grow together: two legacy ids give three placeholders and three parts, bound in
      // order.
      from += " UNION ALL SELECT * FROM (?) AS legacy_rows_" + std::to_string(parts.size());
      // Requiring a blank public id keeps these branches apart from the public one. UNION ALL does
      // not remove duplicates, so a row matching two branches would be listed twice.
      parts.emplace_back(
          branch(db.DB.Model<AdAgentSchedulePO>().Where(
                     "(ostrande_workspace_id IS NULL OR ostrande_workspace_id = '') AND "
                     "workspace_id = ?",
                     id))
              .AsExpr());
    }
    // The union has no order of its own and may hold limit rows per branch, so order and limit are
    // applied again: with two legacy ids and limit 10, up to 30 rows are cut to 10.
    q = db.DB.Model<AdAgentSchedulePO>()
            .Table("(?) AS ad_agent_schedules",
                   orm::Expr::FromParts(std::move(from), std::move(parts)))
            .Order("project_id ASC, id ASC")
            .Limit(limit);
  }
  Result<std::vector<AdAgentSchedulePO>> out = q.All(ctx);
  if (!out) return Fail(adAgentScheduleError(out.error()));
  return out;
}

Result<AdAgentSchedulePO> GetWorkspaceAdAgentSchedule(const Database& db, const Context& ctx,
                                                      std::string_view id, std::string_view scope,
                                                      int64_t userID,
                                                      std::string_view workspaceID) {
  if (!AdAgentSchedulesEnabled(db, ctx)) return Fail(ErrAdAgentScheduleUnavailable);
  if (userID <= 0 || !adAgentScheduleString(id, kAdAgentScheduleIDMax, true) ||
      !adAgentScheduleString(scope, kAdAgentScheduleTextMax, true) ||
      !adAgentScheduleString(workspaceID, kAdAgentScheduleTextMax, true)) {
    return Fail(ErrAdAgentScheduleNotFound);
  }
  AdAgentSchedulePO row;
  Status st = db.DB.Model<AdAgentSchedulePO>()
                  .Where("id = ? AND user_id = ? AND runtime_scope = ? AND deleted_at IS NULL", id,
                         userID, scope)
                  .Take(ctx, &row);
  if (!st) return Fail(adAgentScheduleError(st.error()));
  Result<std::string> ws = ResolveAdAgentScheduleWorkspaceID(db, ctx, row);
  if (!ws) return Fail(ws.error());
  // The row is loaded by id, owner and scope alone, so the workspace is compared here, after any
  // legacy id has been resolved. A schedule of another workspace answers just as a missing one
  // does.
  if (*ws != workspaceID) return Fail(ErrAdAgentScheduleNotFound);
  return row;
}

Result<std::vector<ProjectPO>> GetAdAgentScheduleOriginProjects(
    const Database& db, const Context& ctx, std::string_view workspaceID,
    std::span<const std::string> projectIDs) {
  // The cap counts the ids as given, before blanks are dropped, so 51 blank ids are refused rather
  // than answered with an empty list.
  if (projectIDs.size() > kAdAgentScheduleOriginMax) return Fail(ErrAdAgentScheduleNotFound);
  const std::vector<std::string> ids = WithoutBlankIDs(projectIDs);
  if (ids.empty()) return std::vector<ProjectPO>{};
  Result<std::vector<std::string>> legacy = workspaceownership::LegacyIDs(ctx, &db.DB, workspaceID);
  if (!legacy) return Fail(legacy.error());
  ZELNOR_ASSIGN_OR_RETURN(
      std::vector<ProjectPO> out,
      db.DB.Model<ProjectPO>()
          .Select("project_id, workspace_id, ostrande_workspace_id, user_id, title, type")
          .Where("? AND is_deleted = ?", IDIn(db.DB, "project_id", ids), false)
          .Where("?", workspaceownership::Predicate("", workspaceID, *legacy))
          .All(ctx));
  // A project may have matched through its legacy id alone, so the caller's public id is written
  // over whatever was read.
  for (ProjectPO& project : out) project.WorkspaceID = std::string(workspaceID);
  return out;
}

Result<std::vector<ThreadPO>> GetAdAgentScheduleOriginThreads(
    const Database& db, const Context& ctx, std::span<const std::string> threadIDs) {
  if (threadIDs.size() > kAdAgentScheduleOriginMax) return Fail(ErrAdAgentScheduleNotFound);
  const std::vector<std::string> ids = WithoutBlankIDs(threadIDs);
  if (ids.empty()) return std::vector<ThreadPO>{};
  // Ids without a thread are simply absent and no order is set, so callers must match rows by
  // thread_id and not by position.
  return db.DB.Model<ThreadPO>()
      .Select("thread_id, project_id, title, type")
      .Where("?", IDIn(db.DB, "thread_id", ids))
      .All(ctx);
}

Result<std::vector<AdAgentScheduleHistoryRun>> ListAdAgentScheduleHistoryRunContexts(
    const Database& db, const Context& ctx, std::string_view projectID, std::string_view threadID,
    std::span<const std::string> runIDs) {
  const std::vector<std::string> ids = WithoutBlankIDs(runIDs);
  // Blank project or thread ids name no run.
  if (ids.empty() || TrimSpace(projectID).empty() || TrimSpace(threadID).empty()) {
    return std::vector<AdAgentScheduleHistoryRun>{};
  }
  std::vector<AdAgentScheduleHistoryRun> out;
  // Reads straight into the smaller history struct instead of the full run record. The project and
  // thread conditions hold beside the id list, so a listed run of another thread is left out.
  Status st = db.DB.Table(std::string(TableOf<AgentPlatformRunPO>::kTable))
                  .Select("run_id, project_id, thread_id, client_run_id, continuation_context_json")
                  .Where("project_id = ? AND thread_id = ?", projectID, threadID)
                  .Where("?", IDIn(db.DB, "run_id", ids))
                  .Scan(ctx, &out);
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace zelnor::database
