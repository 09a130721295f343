// The project store: create, read, list, count, update and soft-delete projects.
//
// Every operation runs its statements on the handle's session bound to ctx (inside the caller's
// transaction when the handle is bound to one, Database::WithTx). A row with is_deleted true is
// invisible to every read, list and count here; no row is ever removed. Lists of one owner are
// hydrated (each project's WorkspaceID is its effective public id, projects/workspace.h; a
// hydration error fails the list); workspace lists take a workspace's scope (its public id, then
// its legacy ids) and give every project the public id. "Now" is the session clock's time.
//
// CreateProject and UpdateProject run inside the account-deletion guard
// (accountdeletion/guard.h); the title, cover, activity and delete updates are single statements
// without it. Database errors are returned as the session reports them.
//
// Text PostgreSQL cannot store (a NUL byte, invalid UTF-8) in a project's stored fields, a title,
// a cover key or the project id of a write fails with ErrProjectTextNotStorable before any
// statement.
//
// Lock order: CreateProject and UpdateProject take the account-deletion fence keys of the owner
// and the workspace (shared, ascending, in the guard), then insert or update the one project row;
// UpdateProject reads the project without a lock before the guard. The title, cover, activity and
// delete updates are one UPDATE of one row each, without the guard.
// sweep lockorder: group workspace/projects
//
// Paging: the activity lists order by last_activity_at DESC, then project_id DESC (the ad agent
// category by created_at DESC, then project_id DESC), so every project comes once across pages; an
// offset of 0 or less skips nothing; a size (limit) of 0 or more is the most rows (0: none); a
// negative one is no limit.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/projects/records.h"

namespace zelnor::database {

// The gallery state of one project: the template published from it.
struct ProjectPublishInfo {
  int64_t ID = 0;        // the template's id
  std::string SourceID;  // the project id
  std::string Status;    // the template's review status
  bool IsPublished = false;
};

// The indexes the project store's reads need, as one script, for the host that provisions the
// projects table (the tests run it): the owner's live projects by activity, so a page of an
// owner's activity list reads the page and not every project of the owner; and the templates of a
// source project, which the gallery-state lists ask for each project of the page; and the live
// projects of a workspace by activity, under its public id and (without one) under a legacy id,
// for the two sides of a workspace list's page.
extern const std::string_view kProjectStoreIndexesSQL;

// ---- create and read

// Inserts the project under the guard of its owner and workspace (its public id, else
// WorkspaceID). Fails with "project id is required" without an id, "new projects cannot use a
// legacy workspace ID" with a legacy id, and with the workspace-selection error of an invalid or
// conflicting workspace, all before any statement.
Status CreateProject(const Database& db, const Context& ctx, ProjectPO* project);
// The live project; nullopt when there is none. A blank project or thread id, here and in the
// look-up by thread, answers nullopt without a statement.
Result<std::optional<ProjectPO>> GetProjectByID(const Database& db, const Context& ctx,
                                                std::string_view projectID);
// The live project of a thread; nullopt for a missing thread or one without a project.
Result<std::optional<ProjectPO>> GetProjectByThreadID(const Database& db, const Context& ctx,
                                                      std::string_view threadID);
// Project id -> type of the live projects among the ids (one statement).
Result<std::map<std::string, std::string>> GetProjectTypesByIDs(
    const Database& db, const Context& ctx, std::span<const std::string> projectIDs);

// ---- lists and counts of one owner

Result<std::vector<ProjectPO>> ListProjectsByUserIDAndVersion(const Database& db,
                                                              const Context& ctx, int64_t userID,
                                                              std::string_view version);
Result<std::vector<ProjectPO>> ListProjectsByUserIDWithPagination(const Database& db,
                                                                  const Context& ctx,
                                                                  int64_t userID, int offset,
                                                                  int size);
Result<std::vector<ProjectPO>> ListProjectsByUserIDWithPaginationAndCategory(
    const Database& db, const Context& ctx, int64_t userID, int offset, int size,
    std::string_view category);
Result<std::vector<ProjectPO>> ListProjectsByUserIDWithFilters(
    const Database& db, const Context& ctx, int64_t userID, int offset, int size,
    std::string_view category, std::string_view keyword, std::span<const std::string> excludeType);
Result<int64_t> CountProjectsByUserID(const Database& db, const Context& ctx, int64_t userID);
Result<int64_t> CountProjectsByUserIDAndCategory(const Database& db, const Context& ctx,
                                                 int64_t userID, std::string_view category);
Result<int64_t> CountProjectsByUserIDWithFilters(const Database& db, const Context& ctx,
                                                 int64_t userID, std::string_view category,
                                                 std::string_view keyword,
                                                 std::span<const std::string> excludeType);

// ---- lists and counts of one workspace (a public id, or a scope built by the caller)

Result<std::vector<ProjectPO>> ListProjectsByWorkspaceID(const Database& db, const Context& ctx,
                                                         std::string_view workspaceID);
Result<std::vector<ProjectPO>> ListProjectsInWorkspaces(const Database& db, const Context& ctx,
                                                        std::span<const std::string> scope);
Result<std::vector<ProjectPO>> ListProjectsByWorkspaceIDWithPagination(const Database& db,
                                                                       const Context& ctx,
                                                                       std::string_view workspaceID,
                                                                       int offset, int size);
Result<std::vector<ProjectPO>> ListProjectsByWorkspaceIDWithPaginationAndCategory(
    const Database& db, const Context& ctx, std::string_view workspaceID, int offset, int size,
    std::string_view category);
Result<std::vector<ProjectPO>> ListProjectsByWorkspaceIDWithFilters(
    const Database& db, const Context& ctx, std::string_view workspaceID, int offset, int size,
    std::string_view category, std::string_view keyword, std::span<const std::string> excludeType);
// An empty scope gives an empty list without a statement.
Result<std::vector<ProjectPO>> ListProjectsInWorkspacesWithFilters(
    const Database& db, const Context& ctx, std::span<const std::string> scope, int offset,
    int size, std::string_view category, std::string_view keyword,
    std::span<const std::string> excludeType);
Result<int64_t> CountProjectsByWorkspaceID(const Database& db, const Context& ctx,
                                           std::string_view workspaceID);
Result<int64_t> CountProjectsByWorkspaceIDAndCategory(const Database& db, const Context& ctx,
                                                      std::string_view workspaceID,
                                                      std::string_view category);
Result<int64_t> CountProjectsByWorkspaceIDWithFilters(const Database& db, const Context& ctx,
                                                      std::string_view workspaceID,
                                                      std::string_view category,
                                                      std::string_view keyword,
                                                      std::span<const std::string> excludeType);
// An empty scope gives 0 without a statement.
Result<int64_t> CountProjectsInWorkspacesWithFilters(const Database& db, const Context& ctx,
                                                     std::span<const std::string> scope,
                                                     std::string_view category,
                                                     std::string_view keyword,
                                                     std::span<const std::string> excludeType);

// ---- updates and soft delete

// Writes every non-zero field of the record except the id and the two workspace columns, with
// last_activity_at (also set in the record) and updated_at now, under the project's guard. With the
// guard on, the stored owner and workspace read first must still hold (compare-and-set). Fails
// with "project not found or has been deleted" when no row changed.
Status UpdateProject(const Database& db, const Context& ctx, ProjectPO* project);
// Title (also an empty one) and last_activity_at now; "project not found or has been deleted"
// when no live row changed.
Status UpdateProjectTitle(const Database& db, const Context& ctx, std::string_view projectID,
                          std::string_view title);
// last_activity_at now, and the thumbnail and share image key that are not empty.
Status UpdateProjectCover(const Database& db, const Context& ctx, std::string_view projectID,
                          std::string_view thumbnail, std::string_view shareImageKey);
// last_activity_at now; a missing project is no error (a blank id sends nothing).
Status UpdateProjectLastActivityAt(const Database& db, const Context& ctx,
                                   std::string_view projectID);
// Marks the project deleted; an unknown or already deleted project is no error (a blank id sends
// nothing).
Status DeleteProject(const Database& db, const Context& ctx, std::string_view projectID);

// ---- lists by gallery state (one owner; "last_activity_at DESC, project_id DESC", then offset
// and limit)

// publishStatus "published": projects with an approved, published template; "unpublished": the
// others; any other value: all.
Result<std::vector<ProjectPO>> ListProjectsByUserWithPublishStatus(const Database& db,
                                                                   const Context& ctx,
                                                                   int64_t userID,
                                                                   std::string_view publishStatus,
                                                                   int limit, int offset);
Result<int64_t> CountProjectsByUserWithPublishStatus(const Database& db, const Context& ctx,
                                                     int64_t userID,
                                                     std::string_view publishStatus);
// Projects with a template that is not unlisted, and the others.
Result<std::vector<ProjectPO>> ListProjectsWithTemplate(const Database& db, const Context& ctx,
                                                        int64_t userID, int limit, int offset);
Result<int64_t> CountProjectsWithTemplate(const Database& db, const Context& ctx, int64_t userID);
Result<std::vector<ProjectPO>> ListProjectsWithoutTemplate(const Database& db, const Context& ctx,
                                                           int64_t userID, int limit, int offset);
Result<int64_t> CountProjectsWithoutTemplate(const Database& db, const Context& ctx,
                                             int64_t userID);
// Project id -> its template's gallery state: one statement for all ids, bound as one parameter
// (so no count of ids reaches the server's parameter limit); blank ids are left out, and none
// left sends no statement.
Result<std::map<std::string, ProjectPublishInfo>> BatchGetProjectPublishInfo(
    const Database& db, const Context& ctx, std::span<const std::string> projectIDs);

}  // namespace zelnor::database
