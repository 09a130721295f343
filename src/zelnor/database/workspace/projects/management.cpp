/*
 * Locks a live project for a management change and adds the list filters to a query under
 * construction. Both helpers work on what the caller hands in: the transaction is left open and
 * the query is not run.
 */
#include "zelnor/database/workspace/projects/management.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelnor/base/strings.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/projects/management_internal.h"
#include "zelnor/database/workspace/projects/workspace.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

Result<ProjectPO> lockManagementProject(const Database& db, const Context& ctx,
                                        const orm::Session& tx, std::string_view projectID) {
  ZELNOR_ASSIGN_OR_RETURN(
      std::optional<ProjectPO> project,
      tx.Model<ProjectPO>()
          .Where("project_id = ? AND is_deleted = ?", std::string(projectID), false)
          .ForUpdate()
          .FirstOrNone(ctx));
  if (!project) return Fail(ErrManagementProjectNotFound);
  // Resolves through a store bound to tx, so the lookup belongs to the transaction that holds the
  // row lock.
  Result<std::string> workspace = ResolveProjectWorkspaceID(db.WithTx(tx), ctx, &*project);
  if (!workspace) return Fail(workspace.error());
  project->WorkspaceID = *workspace;
  return std::move(*project);
}

orm::Query<void>& applyManagementProjectFilters(orm::Query<void>& query, std::string_view category,
                                                std::string_view keyword) {
  const std::string_view trimmed = TrimSpace(category);
  if (trimmed == "canvas") {
    query.Where("p.type IN (?, ?)", std::string("canvas"), std::string("regular"));
  } else if (trimmed == "ad_agent" || trimmed == "video_editor" || trimmed == "workflow_canvas") {
    query.Where("p.type = ?", std::string(trimmed));
  }
  const std::string_view word = TrimSpace(keyword);
  // The pattern is bound as a parameter: " Cat " becomes "%cat%", while a blank keyword adds no
  // condition.
  if (!word.empty()) query.Where("LOWER(p.title) LIKE ?", "%" + ToLower(word) + "%");
  return query;
}

}  // namespace zelnor::database
