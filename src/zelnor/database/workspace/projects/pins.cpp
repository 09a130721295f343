/*
 * Sets, reads and lists the projects that users have pinned. A change runs in one transaction that
 * locks the project, asks the authoriser and then writes, so an error at any step undoes it all.
 * Reading pin times touches the pins table alone, and so includes pins of deleted projects.
 * Listing joins the projects, leaves out deleted ones and selects either by workspace or, without
 * one, by owner.
 */
#include "zelnor/database/workspace/projects/pins.h"

#include <algorithm>
#include <span>
#include <utility>

#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/workspace/projects/management_internal.h"
#include "zelnor/database/workspace/projects/workspace.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

Result<std::optional<ProjectUserPinPO>> SetProjectUserPin(const Database& db, const Context& ctx,
                                                          int64_t userID,
                                                          std::string_view projectID, bool pinned,
                                                          const ManagementAuthorizer& authorise) {
  return db.DB.Transaction<std::optional<ProjectUserPinPO>>(
      ctx, [&](orm::Session& tx) -> Result<std::optional<ProjectUserPinPO>> {
        // The lock comes before the authoriser, so the row it judges cannot change until the
        // transaction ends.
        Result<ProjectPO> project = lockManagementProject(db, ctx, tx, projectID);
        if (!project) return Fail(project.error());
        if (authorise) {
          if (Status a = authorise(db.WithTx(tx), *project); !a) return Fail(a.error());
        }
        if (!pinned) {
          // The number of removed rows is not looked at, so removing an absent pin succeeds.
          Result<int64_t> removed =
              tx.Model<ProjectUserPinPO>()
                  .Where("user_id = ? AND project_id = ?", userID, project->ProjectID)
                  .Delete(ctx);
          if (!removed) return Fail(removed.error());
          return std::optional<ProjectUserPinPO>();
        }
        ProjectUserPinPO pin;
        pin.UserID = userID;
        pin.ProjectID = project->ProjectID;
        // An existing pin wins and keeps its time. PinnedAt is not set here; the database fills it
        // in.
        Result<int64_t> inserted =
            tx.Model<ProjectUserPinPO>().OnConflict(orm::OnConflict::DoNothing()).Create(ctx, &pin);
        if (!inserted) return Fail(inserted.error());
        // Read back because, after a conflict, pin holds only the two ids and not the stored time.
        ProjectUserPinPO stored;
        if (Status read = tx.Model<ProjectUserPinPO>()
                              .Select("user_id, project_id, pinned_at")
                              .Where("user_id = ? AND project_id = ?", userID, project->ProjectID)
                              .First(ctx, &stored);
            !read) {
          return Fail(read.error());
        }
        return std::optional<ProjectUserPinPO>(std::move(stored));
      });
}

Result<std::map<std::string, Time>> GetProjectUserPins(const Database& db, const Context& ctx,
                                                       int64_t userID,
                                                       const std::vector<std::string>& projectIDs) {
  std::map<std::string, Time> out;
  if (userID <= 0 || projectIDs.empty()) return out;
  ZELNOR_ASSIGN_OR_RETURN(
      std::vector<ProjectUserPinPO> pins,
      db.DB.Model<ProjectUserPinPO>()
          .Select("project_id, pinned_at")
          .Where("user_id = ? AND ?", userID, IDIn(db.DB, "project_id", DistinctIDs(projectIDs)))
          .All(ctx));
  for (const ProjectUserPinPO& pin : pins) out[pin.ProjectID] = pin.PinnedAt.UTC();
  return out;
}

Result<ListPinnedProjectsResult> ListPinnedProjects(const Database& db, const Context& ctx,
                                                    int64_t userID, std::string_view workspaceID,
                                                    std::string_view category,
                                                    std::string_view keyword, int offset, int limit,
                                                    const std::vector<std::string>& excludeType) {
  orm::Query<void> q = db.DB.Table("project_user_pins AS pin")
                           .Joins("JOIN projects AS p ON p.project_id = pin.project_id")
                           .Where("pin.user_id = ? AND p.is_deleted = ?", userID, false);
  const std::string workspace(workspaceID);
  if (!workspace.empty()) {
    Result<std::vector<std::string>> legacy = workspaceownership::LegacyIDs(ctx, &db.DB, workspace);
    if (!legacy) return Fail(legacy.error());
    q.Where("?", workspaceownership::Predicate("p.", workspace, *legacy));
  } else {
    q.Where("p.user_id = ?", userID);
  }
  applyManagementProjectFilters(q, category, keyword);
  // Only the first entry counts: {"canvas", "ad_agent"} excludes nothing. The NULL test keeps
  // projects without a type, for which <> alone would not be true.
  if (!excludeType.empty() && excludeType.front() == "ad_agent") {
    q.Where("(p.type IS NULL OR p.type <> ?)", std::string("ad_agent"));
  }

  ListPinnedProjectsResult out;
  // Counted before Offset and Limit are set, so Total covers every page.
  Result<int64_t> total = q.Count(ctx);
  if (!total) return Fail(total.error());
  out.Total = *total;
  // The project id breaks ties between equal times, which keeps the order the same from page to
  // page.
  Status st = q.Select("p.*")
                  .Order("pin.pinned_at DESC, pin.project_id DESC")
                  .Offset(offset)
                  .Limit(limit)
                  .Scan(ctx, &out.Projects);
  if (!st) return Fail(st.error());
  // Every row matched this workspace, by public or legacy id, so it can be filled in without a
  // lookup. A user's own projects may lie in different workspaces and need one.
  if (!workspace.empty()) {
    for (ProjectPO& p : out.Projects) p.WorkspaceID = workspace;
  } else if (Status h = HydrateProjectWorkspaceIDs(db, ctx, out.Projects); !h) {
    return Fail(h.error());
  }
  return out;
}

}  // namespace zelnor::database
