/*
 * Stores, reads, lists, counts, updates and soft-deletes projects. List and count functions build
 * their queries from the same filter helpers, so a total agrees with the pages it belongs to.
 * Owner lists pass through hydratedList, which resolves the public workspace id of every row;
 * workspace lists first turn an id into a scope and then copy the scope's public id into the rows.
 * Writes check their texts before any statement is sent, and CreateProject and UpdateProject also
 * run inside the account deletion guards.
 */
#include "zelnor/database/workspace/projectstore/projects.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/conversations/conversations/records.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/publishing/templaterecords/records.h"
#include "zelnor/database/workspace/projects/workspace.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

using ProjectQuery = orm::Query<ProjectPO>;

// Shared by the updates: zero changed rows is reported with this error, so a caller can't tell an
// unknown project from a deleted one.
Error projectNotFound() { return Error::New("project not found or has been deleted"); }

Error projectIDRequired() { return Error::New("project id is required"); }

// Whether PostgreSQL can store every text (no NUL, valid UTF-8).
bool storable(std::initializer_list<std::string_view> texts) {
  // Checked before a statement is built, so the caller gets ErrProjectTextNotStorable and not a
  // database error from the middle of a write.
  for (std::string_view s : texts) {
    if (!StorableText(s)) return false;
  }
  return true;
}

// Whether the record's stored texts can be stored.
bool storableProject(const ProjectPO& p) {
  // A text field added to the record has to be added here too, or unstorable text in it will get
  // past this check. CreateProject and UpdateProject both rely on the list.
  return storable({p.ProjectID, p.LegacyWorkspaceID, p.OstrandeWorkspaceID, p.WorkspaceID,
                   p.MainThreadID, p.Title, p.Thumbnail, p.ShareImageKey, p.Type, p.Version});
}

// The live projects of one owner.
ProjectQuery ownerProjects(const Database& db, int64_t userID) {
  return db.DB.Model<ProjectPO>().Where("user_id = ? AND is_deleted = ?", userID, false);
}

// ---- the filters shared by the lists

void applyCategoryFilter(ProjectQuery& q, std::string_view category) {
  // Canvas also takes in projects of type "regular". A category outside the four named here, the
  // empty one included, adds no condition, so projects of all types are listed.
  if (category == "canvas") {
    q.Where("type IN (?, ?)", std::string("canvas"), std::string("regular"));
  } else if (category == "workflow_canvas" || category == "video_editor" ||
             category == "ad_agent") {
    q.Where("type = ?", std::string(category));
  }
}

// Keeps % and _ of the keyword as pattern characters.
void applyProjectTitleKeyword(ProjectQuery& q, std::string_view keyword) {
  // Both sides are lowercased, so case is ignored: " Logo " becomes the pattern %logo% and finds
  // "My LOGO". A keyword of spaces alone filters nothing.
  std::string_view trimmed = TrimSpace(keyword);
  if (trimmed.empty()) return;
  q.Where("LOWER(title) LIKE ?", "%" + ToLower(trimmed) + "%");
}

// Only a list whose first element is "ad_agent" excludes anything.
void applyProjectTypeExclusion(ProjectQuery& q, std::string_view column,
                               std::span<const std::string> excludeType) {
  if (excludeType.empty() || excludeType.front() != "ad_agent") return;
  const std::string c(column);
  // The NULL test is needed because NULL <> 'ad_agent' is not true in SQL, so projects without a
  // type would drop out of the list. The column name is joined into the text as it stands, so it
  // must come from code and not from input.
  q.Where("(" + c + " IS NULL OR " + c + " <> ?)", std::string("ad_agent"));
}

// The order of the activity lists: most recently active first, ties by descending id, so pages
// read at offsets neither repeat nor skip projects of one activity time.
constexpr std::string_view kActivityOrder = "last_activity_at DESC, project_id DESC";

// Both orders end in project_id, which gives projects with equal times a fixed place from page to
// page.
std::string projectCategoryOrderClause(std::string_view category) {
  if (TrimSpace(category) == "ad_agent") return "created_at DESC, project_id DESC";
  return std::string(kActivityOrder);
}

// A zero or negative offset starts at the first row. Lists without paging hand in a size of -1,
// which reaches Limit unchanged.
void applyPaging(ProjectQuery& q, int offset, int size) {
  if (offset > 0) q.Offset(offset);
  q.Limit(size);
}

// The templates the gallery publishes, and those that are not unlisted, of the project of the
// outer query (projects.project_id). Used under EXISTS / NOT EXISTS: source_id may be NULL, and
// one NULL under NOT IN would empty the list for everyone.
orm::Expr publishedTemplatesOfProject(const Database& db) {
  // Stricter than templatesOfProject: a template must be approved and published to count here. A
  // project whose only template is of another status, and not unlisted, is therefore unpublished
  // yet still has a template.
  return db.DB.Model<TemplatesPO>()
      .Select("1")
      .Where("source_id = projects.project_id")
      .Where("source_type = ? AND status = ? AND is_published = ?", std::string("project"),
             std::string("approved"), true)
      .AsExpr();
}
orm::Expr templatesOfProject(const Database& db) {
  return db.DB.Model<TemplatesPO>()
      .Select("1")
      .Where("source_id = projects.project_id")
      .Where("source_type = ? AND status != ?", std::string("project"), std::string("unlisted"))
      .AsExpr();
}

Result<std::vector<ProjectPO>> findProjects(const Context& ctx, const ProjectQuery& q) {
  ZELNOR_ASSIGN_OR_RETURN(std::vector<ProjectPO> rows, q.All(ctx));
  return rows;
}

// A failed query goes through ProjectList as it is. A mapping error in one row fails the whole
// list, so callers never get rows with a missing workspace id.
Result<std::vector<ProjectPO>> hydratedList(const Database& db, const Context& ctx,
                                            const ProjectQuery& q) {
  return ProjectList(db, ctx, findProjects(ctx, q));
}

// The workspace list query, without paging and order.
ProjectQuery workspaceListQuery(const Database& db, std::span<const std::string> scope,
                                std::string_view category, std::string_view keyword,
                                std::span<const std::string> excludeType) {
  // Used for scopes without legacy ids and for all workspace counts. An empty public id at the
  // front of the scope turns the condition into "1 = 0", so nothing is selected.
  ProjectQuery q = db.DB.Model<ProjectPO>().Where("is_deleted = false");
  ApplyProjectWorkspaceScope(q, scope);
  applyCategoryFilter(q, category);
  applyProjectTitleKeyword(q, keyword);
  applyProjectTypeExclusion(q, "type", excludeType);
  return q;
}

// The workspace list of a scope with legacy ids, without the outer order and paging, as the
// union of its two sides: the projects under the public id, and those without one under a legacy
// id (the sides of workspaceownership::Predicate, which never share a project). Each side reads
// its first offset + size rows in the list's order through its own index; one condition OR-ing
// the two columns would read and sort every project of the workspace.
ProjectQuery workspaceSidesQuery(const Database& db, std::span<const std::string> scope,
                                 std::string_view category, std::string_view keyword,
                                 std::span<const std::string> excludeType, const std::string& order,
                                 int offset, int size) {
  auto side = [&](orm::Expr where) {
    ProjectQuery q = db.DB.Model<ProjectPO>().Where("is_deleted = false").Where("?", where);
    applyCategoryFilter(q, category);
    applyProjectTitleKeyword(q, keyword);
    applyProjectTypeExclusion(q, "type", excludeType);
    q.Order(order);
    // A row on the requested page is among the first offset + size of the merged list, so it is
    // also among the first that many of its own side. For offset 20 and size 10 each side reads up
    // to 30 rows, and the outer query skips 20 of the merged rows. The sum is taken in 64 bits
    // because two large ints could overflow, and a negative offset counts as zero, as in
    // applyPaging.
    if (size >= 0) q.Limit(static_cast<int64_t>(std::max(offset, 0)) + size);
    return q;
  };
  const ProjectQuery byPublic =
      side(orm::Expr("projects.ostrande_workspace_id = ?", scope.front()));
  // One legacy id (the usual case) is compared for equality, so its side is read in the list's
  // order through the workspace index; a list of them reads their projects and sorts them.
  const std::vector<std::string> legacy(scope.begin() + 1, scope.end());
  // The test for a missing public id keeps the two sides apart. Without it a project with both ids
  // could come back from each side and be listed twice, since UNION ALL removes no duplicates.
  const ProjectQuery byLegacy = side(orm::Expr(
      "(projects.ostrande_workspace_id IS NULL OR projects.ostrande_workspace_id = '') AND ?",
      legacy.size() == 1 ? orm::Expr("projects.workspace_id = ?", legacy.front())
                         : IDIn(db.DB, "projects.workspace_id", legacy)));
  // The alias must stay "projects", so that the outer query can treat the union as if it were the
  // table. The union itself promises no order; the caller has to sort and page the result again.
  return db.DB.Model<ProjectPO>().Table(
      "(SELECT * FROM (?) AS by_public UNION ALL SELECT * FROM (?) AS by_legacy) AS projects",
      byPublic.AsExpr(), byLegacy.AsExpr());
}

// The owner's live projects filtered by gallery state (none for another status).
ProjectQuery publishStatusQuery(const Database& db, int64_t userID,
                                std::string_view publishStatus) {
  // A status other than the two below adds no condition, so the query then covers all live
  // projects of the owner.
  ProjectQuery q = ownerProjects(db, userID);
  if (publishStatus == "published") {
    q.Where("EXISTS (?)", publishedTemplatesOfProject(db));
  } else if (publishStatus == "unpublished") {
    q.Where("NOT EXISTS (?)", publishedTemplatesOfProject(db));
  }
  return q;
}

// The two settings of the flag split the owner's live projects into halves that don't overlap, so
// their counts add up to the owner's total as long as nothing changes in between.
ProjectQuery templateQuery(const Database& db, int64_t userID, bool with) {
  return ownerProjects(db, userID)
      .Where(with ? "EXISTS (?)" : "NOT EXISTS (?)", templatesOfProject(db));
}

// The limit comes before the offset here, the reverse of applyPaging; both are ints, so a swap
// would compile unnoticed.
Result<std::vector<ProjectPO>> galleryList(const Database& db, const Context& ctx, ProjectQuery q,
                                           int limit, int offset) {
  q.Order(std::string(kActivityOrder));
  applyPaging(q, offset, limit);
  return hydratedList(db, ctx, q);
}

}  // namespace

// The activity indexes list the compared columns first and then the sort columns in the direction
// of kActivityOrder, so PostgreSQL can read a page already sorted. The predicate of the legacy
// index repeats the legacy side's condition in workspaceSidesQuery; PostgreSQL uses a partial
// index only where the query implies its predicate, so the two must change together. IF NOT EXISTS
// looks only at the name: a changed definition under an old name leaves the existing index as it
// was.
const std::string_view kProjectStoreIndexesSQL =
    "CREATE INDEX IF NOT EXISTS idx_projects_user_activity ON projects (user_id, is_deleted, "
    "last_activity_at DESC, project_id DESC);\n"
    "CREATE INDEX IF NOT EXISTS idx_templates_project_source ON templates (source_id) WHERE "
    "source_type = 'project';\n"
    "CREATE INDEX IF NOT EXISTS idx_projects_workspace_activity ON projects "
    "(ostrande_workspace_id, is_deleted, last_activity_at DESC, project_id DESC);\n"
    "CREATE INDEX IF NOT EXISTS idx_projects_legacy_workspace_activity ON projects (workspace_id, "
    "is_deleted, last_activity_at DESC, project_id DESC) WHERE ostrande_workspace_id IS NULL OR "
    "ostrande_workspace_id = '';";

// ---- create and read

Status CreateProject(const Database& db, const Context& ctx, ProjectPO* project) {
  // The checks run from the cheapest to the workspace check, all before the guarded write, so a
  // refused project never reaches the insert.
  if (project == nullptr || project->ProjectID.empty()) return projectIDRequired();
  if (!storableProject(*project)) return ErrProjectTextNotStorable;
  if (!project->LegacyWorkspaceID.empty()) {
    return Error::New("new projects cannot use a legacy workspace ID");
  }
  if (Status st = CheckNewProjectWorkspace(*project); !st) return Fail(st.error());
  // The guard has to know the workspace being written to. The stored public id is preferred, and
  // WorkspaceID stands in when that is empty.
  const std::string workspace =
      project->OstrandeWorkspaceID.empty() ? project->WorkspaceID : project->OstrandeWorkspaceID;
  // The insert uses the handle passed to the callback; on the outer db it would not be part of the
  // guarded write.
  return WithAccountDeletionWrite(
      db, ctx, project->UserID, "", "", workspace,
      [&](const Database& tx) -> Status { return tx.DB.Create(ctx, project); });
}

// A blank id, an unknown id and a deleted project all give an empty optional, not an error. A
// found project whose workspace can't be resolved does fail the read. UpdateProject depends on
// WorkspaceID being filled here.
Result<std::optional<ProjectPO>> GetProjectByID(const Database& db, const Context& ctx,
                                                std::string_view projectID) {
  if (BlankID(projectID)) return std::optional<ProjectPO>();
  ZELNOR_ASSIGN_OR_RETURN(
      std::optional<ProjectPO> project,
      db.DB.Model<ProjectPO>()
          .Where("project_id = ? AND is_deleted = ?", std::string(projectID), false)
          .FirstOrNone(ctx));
  if (!project) return project;
  Result<std::string> workspace = ResolveProjectWorkspaceID(db, ctx, &*project);
  if (!workspace) return Fail(workspace.error());
  project->WorkspaceID = std::move(*workspace);
  return project;
}

// Goes from the thread to its project id and then through GetProjectByID, so a deleted project
// gives no result and the workspace id is resolved in the same way.
Result<std::optional<ProjectPO>> GetProjectByThreadID(const Database& db, const Context& ctx,
                                                      std::string_view threadID) {
  if (BlankID(threadID)) return std::optional<ProjectPO>();
  ZELNOR_ASSIGN_OR_RETURN(
      std::optional<ThreadPO> thread,
      db.DB.Model<ThreadPO>().Where("thread_id = ?", std::string(threadID)).FirstOrNone(ctx));
  if (!thread || thread->ProjectID.empty()) return std::optional<ProjectPO>();
  return GetProjectByID(db, ctx, thread->ProjectID);
}

// Ids that are unknown or belong to deleted projects are simply absent from the map, so callers
// must look an id up and not assume an entry. With no ids left after DistinctIDs, no statement is
// sent.
Result<std::map<std::string, std::string>> GetProjectTypesByIDs(
    const Database& db, const Context& ctx, std::span<const std::string> projectIDs) {
  std::map<std::string, std::string> types;
  const std::vector<std::string> ids = DistinctIDs(projectIDs);
  if (ids.empty()) return types;
  // The tuple is filled by position, so its order has to follow the columns named in Select.
  std::vector<std::tuple<std::string, std::string>> rows;
  Status st = db.DB.Model<ProjectPO>()
                  .Select("project_id, type")
                  .Where("? AND is_deleted = ?", IDIn(db.DB, "project_id", ids), false)
                  .Scan(ctx, &rows);
  if (!st) return Fail(st.error());
  for (auto& [id, type] : rows) types[std::move(id)] = std::move(type);
  return types;
}

// ---- lists and counts of one owner

Result<std::vector<ProjectPO>> ListProjectsByUserIDAndVersion(const Database& db,
                                                              const Context& ctx, int64_t userID,
                                                              std::string_view version) {
  // Returns the whole list without paging. The version is compared exactly, so an empty one
  // matches only projects stored with an empty version.
  ProjectQuery q = db.DB.Model<ProjectPO>()
                       .Where("user_id = ? AND is_deleted = ? AND version = ?", userID, false,
                              std::string(version))
                       .Order(std::string(kActivityOrder));
  return hydratedList(db, ctx, q);
}

Result<std::vector<ProjectPO>> ListProjectsByUserIDWithPagination(const Database& db,
                                                                  const Context& ctx,
                                                                  int64_t userID, int offset,
                                                                  int size) {
  return ListProjectsByUserIDWithPaginationAndCategory(db, ctx, userID, offset, size, "");
}

// Sorts by activity for every category, ad_agent included; only the lists with filters switch that
// category to creation time.
Result<std::vector<ProjectPO>> ListProjectsByUserIDWithPaginationAndCategory(
    const Database& db, const Context& ctx, int64_t userID, int offset, int size,
    std::string_view category) {
  ProjectQuery q = ownerProjects(db, userID);
  applyCategoryFilter(q, category);
  q.Order(std::string(kActivityOrder));
  applyPaging(q, offset, size);
  return hydratedList(db, ctx, q);
}

// The filters here and in CountProjectsByUserIDWithFilters must stay the same, or the total will
// not fit the pages.
Result<std::vector<ProjectPO>> ListProjectsByUserIDWithFilters(
    const Database& db, const Context& ctx, int64_t userID, int offset, int size,
    std::string_view category, std::string_view keyword, std::span<const std::string> excludeType) {
  ProjectQuery q = ownerProjects(db, userID);
  applyCategoryFilter(q, category);
  applyProjectTitleKeyword(q, keyword);
  applyProjectTypeExclusion(q, "type", excludeType);
  q.Order(projectCategoryOrderClause(category));
  applyPaging(q, offset, size);
  return hydratedList(db, ctx, q);
}

Result<int64_t> CountProjectsByUserID(const Database& db, const Context& ctx, int64_t userID) {
  return ownerProjects(db, userID).Count(ctx);
}

Result<int64_t> CountProjectsByUserIDAndCategory(const Database& db, const Context& ctx,
                                                 int64_t userID, std::string_view category) {
  ProjectQuery q = ownerProjects(db, userID);
  applyCategoryFilter(q, category);
  return q.Count(ctx);
}

Result<int64_t> CountProjectsByUserIDWithFilters(const Database& db, const Context& ctx,
                                                 int64_t userID, std::string_view category,
                                                 std::string_view keyword,
                                                 std::span<const std::string> excludeType) {
  ProjectQuery q = ownerProjects(db, userID);
  applyCategoryFilter(q, category);
  applyProjectTitleKeyword(q, keyword);
  applyProjectTypeExclusion(q, "type", excludeType);
  return q.Count(ctx);
}

// ---- lists and counts of one workspace

Result<std::vector<ProjectPO>> ListProjectsByWorkspaceID(const Database& db, const Context& ctx,
                                                         std::string_view workspaceID) {
  // Offset 0 and size -1 ask for the full list; workspaceSidesQuery then puts no limit on either
  // of its sides.
  return ListProjectsByWorkspaceIDWithFilters(db, ctx, workspaceID, 0, -1, "", "", {});
}

// Takes a scope the caller already has, which saves the lookup of legacy ids made by the functions
// that start from a workspace id.
Result<std::vector<ProjectPO>> ListProjectsInWorkspaces(const Database& db, const Context& ctx,
                                                        std::span<const std::string> scope) {
  return ListProjectsInWorkspacesWithFilters(db, ctx, scope, 0, -1, "", "", {});
}

Result<std::vector<ProjectPO>> ListProjectsByWorkspaceIDWithPagination(const Database& db,
                                                                       const Context& ctx,
                                                                       std::string_view workspaceID,
                                                                       int offset, int size) {
  return ListProjectsByWorkspaceIDWithFilters(db, ctx, workspaceID, offset, size, "", "", {});
}

Result<std::vector<ProjectPO>> ListProjectsByWorkspaceIDWithPaginationAndCategory(
    const Database& db, const Context& ctx, std::string_view workspaceID, int offset, int size,
    std::string_view category) {
  return ListProjectsByWorkspaceIDWithFilters(db, ctx, workspaceID, offset, size, category, "", {});
}

Result<std::vector<ProjectPO>> ListProjectsByWorkspaceIDWithFilters(
    const Database& db, const Context& ctx, std::string_view workspaceID, int offset, int size,
    std::string_view category, std::string_view keyword, std::span<const std::string> excludeType) {
  // An empty workspace id gives an empty scope and so an empty list, while a malformed one fails
  // here. With pub-1 recorded for ws-1 the scope is pub-1, ws-1, which leads to the two-sided
  // query.
  Result<std::vector<std::string>> scope = ProjectWorkspaceScope(db, ctx, workspaceID);
  if (!scope) return Fail(scope.error());
  return ListProjectsInWorkspacesWithFilters(db, ctx, *scope, offset, size, category, keyword,
                                             excludeType);
}

Result<std::vector<ProjectPO>> ListProjectsInWorkspacesWithFilters(
    const Database& db, const Context& ctx, std::span<const std::string> scope, int offset,
    int size, std::string_view category, std::string_view keyword,
    std::span<const std::string> excludeType) {
  if (scope.empty()) return std::vector<ProjectPO>();
  const std::string order = projectCategoryOrderClause(category);
  // The two-sided query is only for a public id followed by legacy ids. A scope of one id needs no
  // union, and one with an empty first id must go to workspaceListQuery, whose condition then
  // matches nothing; the public side would instead look for projects with an empty public id.
  ProjectQuery q =
      scope.size() > 1 && !scope.front().empty()
          ? workspaceSidesQuery(db, scope, category, keyword, excludeType, order, offset, size)
          : workspaceListQuery(db, scope, category, keyword, excludeType);
  // Needed even after the sides were sorted, because merging them loses the order. The offset is
  // applied only here, on the merged rows; applying it to each side would skip too many.
  q.Order(order);
  applyPaging(q, offset, size);
  Result<std::vector<ProjectPO>> rows = findProjects(ctx, q);
  if (!rows) return Fail(rows.error());
  // Every row was selected by this scope, so its effective workspace is the scope's first id. That
  // replaces hydration and saves its mapping lookup.
  for (ProjectPO& p : *rows) p.WorkspaceID = scope.front();
  return rows;
}

Result<int64_t> CountProjectsByWorkspaceID(const Database& db, const Context& ctx,
                                           std::string_view workspaceID) {
  return CountProjectsByWorkspaceIDWithFilters(db, ctx, workspaceID, "", "", {});
}

Result<int64_t> CountProjectsByWorkspaceIDAndCategory(const Database& db, const Context& ctx,
                                                      std::string_view workspaceID,
                                                      std::string_view category) {
  return CountProjectsByWorkspaceIDWithFilters(db, ctx, workspaceID, category, "", {});
}

Result<int64_t> CountProjectsByWorkspaceIDWithFilters(const Database& db, const Context& ctx,
                                                      std::string_view workspaceID,
                                                      std::string_view category,
                                                      std::string_view keyword,
                                                      std::span<const std::string> excludeType) {
  Result<std::vector<std::string>> scope = ProjectWorkspaceScope(db, ctx, workspaceID);
  if (!scope) return Fail(scope.error());
  return CountProjectsInWorkspacesWithFilters(db, ctx, *scope, category, keyword, excludeType);
}

// Counts with the single combined condition, since the union exists only to read sorted pages
// quickly. Both forms select the same projects, so the count fits the list.
Result<int64_t> CountProjectsInWorkspacesWithFilters(const Database& db, const Context& ctx,
                                                     std::span<const std::string> scope,
                                                     std::string_view category,
                                                     std::string_view keyword,
                                                     std::span<const std::string> excludeType) {
  if (scope.empty()) return 0;
  return workspaceListQuery(db, scope, category, keyword, excludeType).Count(ctx);
}

// ---- updates and soft delete

Status UpdateProject(const Database& db, const Context& ctx, ProjectPO* project) {
  if (project == nullptr || project->ProjectID.empty()) return projectIDRequired();
  if (!storableProject(*project)) return ErrProjectTextNotStorable;
  // Set on the caller's record before the write, so it stays changed there even when the update
  // fails later.
  project->LastActivityAt = db.DB.Now();
  std::optional<ProjectPO> stored;
  int64_t guardUser = project->UserID;
  // With the guards on, the stored row is read first, because the record passed in may lack its
  // owner or workspace or carry a new owner.
  if (db.AccountDeletionGuardsEnabled()) {
    Result<std::optional<ProjectPO>> read = GetProjectByID(db, ctx, project->ProjectID);
    if (!read) return Fail(read.error());
    if (!read->has_value()) return projectNotFound();
    stored = std::move(*read);
    // The guard gets a user only when the update hands the project to someone else. With stored
    // owner 7, a record with user 0 or 7 passes 0, and one with user 9 passes 9.
    const bool newOwner = project->UserID != 0 && project->UserID != stored->UserID;
    guardUser = newOwner ? project->UserID : 0;
  }
  return WithProjectAccountDeletionWrite(
      db, ctx, guardUser, project->ProjectID, [&](const Database& tx) -> Status {
        ProjectQuery q = tx.DB.Model<ProjectPO>().Where("project_id = ? AND is_deleted = ?",
                                                        project->ProjectID, false);
        // Ties the write to the owner and workspace read above. If either changes in between, no
        // row matches and the caller gets projectNotFound, so the write can't land on a project
        // the guard was not asked about.
        if (stored) {
          q.Where("user_id = ?", stored->UserID);
          if (!stored->WorkspaceID.empty()) {
            std::vector<std::string> legacy;
            // The legacy id is accepted only when the workspace was derived from it. If the
            // project is promoted from ws-1 to pub-1 between the read and the write, the update
            // still matches, now by its public id.
            if (!stored->LegacyWorkspaceID.empty() && stored->OstrandeWorkspaceID.empty()) {
              legacy.push_back(stored->LegacyWorkspaceID);
            }
            q.Where("?", workspaceownership::Predicate("", stored->WorkspaceID, legacy));
          } else {
            // A project read as personal must still be outside every workspace when the write
            // runs.
            q.Where(workspaceownership::Unscoped(""));
          }
        }
        Result<int64_t> changed =
            q.UpdatesNonZero(ctx, project, {"project_id", "workspace_id", "ostrande_workspace_id"});
        if (!changed) return Fail(changed.error());
        if (*changed == 0) return projectNotFound();
        return Ok();
      });
}

// Title and activity time change in one statement, so a renamed project moves to the front of the
// activity lists at once.
Status UpdateProjectTitle(const Database& db, const Context& ctx, std::string_view projectID,
                          std::string_view title) {
  if (projectID.empty()) return projectIDRequired();
  if (!storable({projectID, title})) return ErrProjectTextNotStorable;
  orm::ColumnMap set;
  set.Set("title", std::string(title));
  set.Set("last_activity_at", db.DB.Now());
  Result<int64_t> changed =
      db.DB.Model<ProjectPO>()
          .Where("project_id = ? AND is_deleted = ?", std::string(projectID), false)
          .Updates(ctx, set);
  if (!changed) return Fail(changed.error());
  if (*changed == 0) return projectNotFound();
  return Ok();
}

// An empty argument leaves its column as it is, so this function can replace an image but not
// clear one. With both empty only the activity time moves.
Status UpdateProjectCover(const Database& db, const Context& ctx, std::string_view projectID,
                          std::string_view thumbnail, std::string_view shareImageKey) {
  if (projectID.empty()) return projectIDRequired();
  if (!storable({projectID, thumbnail, shareImageKey})) return ErrProjectTextNotStorable;
  orm::ColumnMap set;
  set.Set("last_activity_at", db.DB.Now());
  if (!thumbnail.empty()) set.Set("thumbnail", std::string(thumbnail));
  if (!shareImageKey.empty()) set.Set("share_image_key", std::string(shareImageKey));
  Result<int64_t> changed =
      db.DB.Model<ProjectPO>()
          .Where("project_id = ? AND is_deleted = ?", std::string(projectID), false)
          .Updates(ctx, set);
  if (!changed) return Fail(changed.error());
  if (*changed == 0) return projectNotFound();
  return Ok();
}

// The number of changed rows is not looked at: an unknown or deleted project counts as success,
// unlike in the title and cover updates.
Status UpdateProjectLastActivityAt(const Database& db, const Context& ctx,
                                   std::string_view projectID) {
  if (BlankID(projectID)) return Ok();  // names no project: nothing to touch
  Result<int64_t> changed =
      db.DB.Model<ProjectPO>()
          .Where("project_id = ? AND is_deleted = ?", std::string(projectID), false)
          .Update(ctx, "last_activity_at", db.DB.Now());
  if (!changed) return Fail(changed.error());
  return Ok();
}

// Only sets the flag; the row stays in the table and the reads above filter it out. There is no
// condition on is_deleted, so deleting twice succeeds, as does deleting an unknown id.
Status DeleteProject(const Database& db, const Context& ctx, std::string_view projectID) {
  if (BlankID(projectID)) return Ok();  // names no project, as an unknown id
  Result<int64_t> changed = db.DB.Model<ProjectPO>()
                                .Where("project_id = ?", std::string(projectID))
                                .Update(ctx, "is_deleted", true);
  if (!changed) return Fail(changed.error());
  return Ok();
}

// ---- lists by gallery state

Result<std::vector<ProjectPO>> ListProjectsByUserWithPublishStatus(const Database& db,
                                                                   const Context& ctx,
                                                                   int64_t userID,
                                                                   std::string_view publishStatus,
                                                                   int limit, int offset) {
  // Shares publishStatusQuery with the count below, so a new status has to be added in that one
  // place.
  return galleryList(db, ctx, publishStatusQuery(db, userID, publishStatus), limit, offset);
}

Result<int64_t> CountProjectsByUserWithPublishStatus(const Database& db, const Context& ctx,
                                                     int64_t userID,
                                                     std::string_view publishStatus) {
  return publishStatusQuery(db, userID, publishStatus).Count(ctx);
}

Result<std::vector<ProjectPO>> ListProjectsWithTemplate(const Database& db, const Context& ctx,
                                                        int64_t userID, int limit, int offset) {
  return galleryList(db, ctx, templateQuery(db, userID, true), limit, offset);
}

Result<int64_t> CountProjectsWithTemplate(const Database& db, const Context& ctx, int64_t userID) {
  return templateQuery(db, userID, true).Count(ctx);
}

Result<std::vector<ProjectPO>> ListProjectsWithoutTemplate(const Database& db, const Context& ctx,
                                                           int64_t userID, int limit, int offset) {
  return galleryList(db, ctx, templateQuery(db, userID, false), limit, offset);
}

Result<int64_t> CountProjectsWithoutTemplate(const Database& db, const Context& ctx,
                                             int64_t userID) {
  return templateQuery(db, userID, false).Count(ctx);
}

// Projects without a template have no entry in the result. The status is not filtered, so an
// unlisted template is reported too, and callers must read the status and the published flag to
// judge it.
Result<std::map<std::string, ProjectPublishInfo>> BatchGetProjectPublishInfo(
    const Database& db, const Context& ctx, std::span<const std::string> projectIDs) {
  std::map<std::string, ProjectPublishInfo> infos;
  const std::vector<std::string> ids = WithoutBlankIDs(projectIDs);
  if (ids.empty()) return infos;
  // One statement with the ids as one parameter, however many there are.
  ZELNOR_ASSIGN_OR_RETURN(std::vector<TemplatesPO> rows,
                          db.DB.Model<TemplatesPO>()
                              .Select("id, source_id, status, is_published")
                              .Where("source_type = ?", std::string("project"))
                              .Where("?", IDIn(db.DB, "source_id", ids))
                              .All(ctx));
  for (TemplatesPO& t : rows) {
    infos[t.SourceID] = ProjectPublishInfo{t.ID, t.SourceID, std::move(t.Status), t.IsPublished};
  }
  return infos;
}

}  // namespace zelnor::database
