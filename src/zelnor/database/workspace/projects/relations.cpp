/*
 * Writes and lists the symmetric relation between two projects. A write puts the pair in canonical
 * order, then locks, authorises and compares both projects in one transaction before it touches
 * the single row of the pair. A listing has to look from both sides, because a project can stand
 * in either column, and joins the edges to live projects of the workspace.
 */
#include "zelnor/database/workspace/projects/relations.h"

#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/projects/management_internal.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

namespace {

// The edges of a project: its related ids with the time of relating, from either side of a pair.
constexpr std::string_view kRelatedProjectEdges =
    "SELECT project_id_b AS related_project_id, created_at AS related_at FROM project_relations "
    "WHERE project_id_a = ?\n UNION ALL SELECT project_id_a AS related_project_id, created_at AS "
    "related_at FROM project_relations WHERE project_id_b = ?";

}  // namespace

std::pair<std::string, std::string> CanonicalProjectPair(std::string_view projectID,
                                                         std::string_view relatedID) {
  // Compares bytes, not numbers: "g-2" and "g-1" are swapped, and "p-10" sorts before "p-9". Equal
  // ids come back as they are, which the caller detects as a == b.
  if (projectID > relatedID) return {std::string(relatedID), std::string(projectID)};
  return {std::string(projectID), std::string(relatedID)};
}

Result<std::optional<ProjectRelationPO>> SetProjectRelation(
    const Database& db, const Context& ctx, int64_t userID, std::string_view projectID,
    std::string_view relatedID, bool related, const ManagementAuthorizer& authorise) {
  const auto [a, b] = CanonicalProjectPair(projectID, relatedID);
  return db.DB.Transaction<std::optional<ProjectRelationPO>>(
      ctx, [&](orm::Session& tx) -> Result<std::optional<ProjectRelationPO>> {
        // The lock comes before the authoriser, which gets a handle on this same transaction and
        // so decides on the row as locked. A null authoriser skips the decision.
        auto lockAndAuthorise = [&](const std::string& id) -> Result<ProjectPO> {
          Result<ProjectPO> project = lockManagementProject(db, ctx, tx, id);
          if (!project) return Fail(project.error());
          if (authorise) {
            if (Status allowed = authorise(db.WithTx(tx), *project); !allowed) {
              return Fail(allowed.error());
            }
          }
          return project;
        };
        Result<ProjectPO> first = lockAndAuthorise(a);
        if (!first) return Fail(first.error());
        // Tested only after the first project is locked and authorised, so an error from either of
        // those steps takes precedence over ErrInvalidProjectRelation.
        if (a == b) return Fail(ErrInvalidProjectRelation);
        Result<ProjectPO> second = lockAndAuthorise(b);
        if (!second) return Fail(second.error());
        // Two personal projects both have an empty id and would compare equal, so the empty test
        // is what keeps them from being related.
        if (first->WorkspaceID.empty() || first->WorkspaceID != second->WorkspaceID) {
          return Fail(ErrProjectWorkspaceMismatch);
        }

        if (!related) {
          Result<int64_t> removed = tx.Model<ProjectRelationPO>()
                                        .Where("project_id_a = ? AND project_id_b = ?", a, b)
                                        .Delete(ctx);
          if (!removed) return Fail(removed.error());
          return std::optional<ProjectRelationPO>();
        }
        ProjectRelationPO relation;
        relation.ProjectIDA = a;
        relation.ProjectIDB = b;
        relation.CreatedBy = userID;
        Result<int64_t> inserted = tx.Model<ProjectRelationPO>()
                                       .OnConflict(orm::OnConflict::DoNothing())
                                       .Create(ctx, &relation);
        if (!inserted) return Fail(inserted.error());
        // When the pair already exists the insert does nothing, and relation then holds this
        // call's user rather than the stored creator, so the row is read back. Both project locks
        // are still held, which keeps another SetProjectRelation on this pair from deleting the
        // row between the two statements.
        ProjectRelationPO stored;
        if (Status read = tx.Model<ProjectRelationPO>()
                              .Select("project_id_a, project_id_b, created_by, created_at")
                              .Where("project_id_a = ? AND project_id_b = ?", a, b)
                              .First(ctx, &stored);
            !read) {
          return Fail(read.error());
        }
        return std::optional<ProjectRelationPO>(std::move(stored));
      });
}

Result<ListRelatedProjectsResult> ListRelatedProjects(const Database& db, const Context& ctx,
                                                      std::string_view projectID,
                                                      std::string_view workspaceID, int offset,
                                                      int limit) {
  ListRelatedProjectsResult out;
  const std::string workspace(workspaceID);
  if (workspace.empty()) return out;
  Result<std::vector<std::string>> legacy = workspaceownership::LegacyIDs(ctx, &db.DB, workspace);
  if (!legacy) return Fail(legacy.error());

  const std::string project(projectID);
  // The project is bound twice, once for each branch of the union. A pair is stored once and has
  // two different ids, so an edge matches only one branch and UNION ALL yields no duplicates. The
  // join on source adds no columns to the result; it empties the list when the project itself is
  // deleted or outside the workspace.
  orm::Query<void> q =
      db.DB.Table("(?) AS edge", orm::Expr(std::string(kRelatedProjectEdges), project, project))
          .Joins(
              "JOIN projects AS p ON p.project_id = edge.related_project_id AND p.is_deleted = ?",
              false)
          .Joins("JOIN projects AS source ON source.project_id = ? AND source.is_deleted = ?",
                 project, false)
          .Where("?", workspaceownership::Predicate("p.", workspace, *legacy))
          .Where("?", workspaceownership::Predicate("source.", workspace, *legacy));
  // Counted before the order and page bounds are added, so Total covers every match.
  Result<int64_t> total = q.Count(ctx);
  if (!total) return Fail(total.error());
  out.Total = *total;
  // Relations made at the same instant are ordered by related id; without that tie-break a row
  // could show up on two pages or on none.
  Status st = q.Select("p.*, edge.related_at")
                  .Order("edge.related_at DESC, edge.related_project_id DESC")
                  .Offset(offset)
                  .Limit(limit)
                  .Scan(ctx, &out.Rows);
  if (!st) return Fail(st.error());
  // The effective id is not a column, so p.* cannot fill it. The predicate has already confined
  // the rows to this workspace, so one value fits them all.
  for (RelatedProjectRow& row : out.Rows) row.Project.WorkspaceID = workspace;
  return out;
}

}  // namespace zelnor::database
