/*
 * Turns the workspace ids stored on projects into public workspace ids, and builds the conditions
 * that select or promote projects by workspace. Lookups go to workspaceownership on the caller's
 * session; the functions here decide which projects need one and where the answer is written.
 * ProjectList runs after a list query and hydrates its rows in place. A scope built by
 * ProjectWorkspaceScope keeps the public id first, and the condition builder depends on that
 * order.
 */
#include "zelnor/database/workspace/projects/workspace.h"

#include <map>
#include <utility>

#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

// The mapping must name exactly this pair, and no other legacy workspace the same public id.
constexpr std::string_view kPromotionMapping =
    "EXISTS (SELECT 1 FROM workspaces AS mapping\n"
    "\t\tWHERE mapping.workspace_id = ? AND mapping.ostrande_workspace_id = ?\n"
    "\t\tAND NOT EXISTS (SELECT 1 FROM workspaces AS other WHERE other.ostrande_workspace_id = "
    "mapping.ostrande_workspace_id\n"
    "\t\tAND other.workspace_id <> mapping.workspace_id))";

}  // namespace

Result<std::string> ResolveProjectWorkspaceID(const Database& db, const Context& ctx,
                                              const ProjectPO* project) {
  if (project == nullptr) return std::string();
  return workspaceownership::Resolve(ctx, &db.DB, project->LegacyWorkspaceID,
                                     project->OstrandeWorkspaceID);
}

Status HydrateProjectWorkspaceIDs(const Database& db, const Context& ctx,
                                  std::span<ProjectPO* const> projects) {
  // Only projects with a legacy id and no public id wait for the batch; the rest are finished in
  // this first pass. Thus a list of pub-9, ws-1, ws-4 and ws-1 again hands three legacy ids to a
  // single batch call.
  std::vector<std::string> legacy;
  for (ProjectPO* p : projects) {
    if (p == nullptr) continue;
    if (!p->OstrandeWorkspaceID.empty() || p->LegacyWorkspaceID.empty()) {
      Result<std::string> id = ResolveProjectWorkspaceID(db, ctx, p);
      if (!id) return Fail(id.error());
      p->WorkspaceID = std::move(*id);
      continue;
    }
    legacy.push_back(p->LegacyWorkspaceID);
  }
  Result<std::map<std::string, std::string>> mapped =
      workspaceownership::ResolveLegacyBatch(ctx, &db.DB, legacy);
  if (!mapped) return Fail(mapped.error());
  // The second pass also meets projects with neither id. Their empty legacy id is not found in the
  // map, so they keep the empty workspace id of a personal project.
  for (ProjectPO* p : projects) {
    if (p == nullptr || !p->OstrandeWorkspaceID.empty()) continue;
    auto it = mapped->find(p->LegacyWorkspaceID);
    p->WorkspaceID = it == mapped->end() ? std::string() : it->second;
  }
  return Ok();
}

Status HydrateProjectWorkspaceIDs(const Database& db, const Context& ctx,
                                  std::vector<ProjectPO>& projects) {
  std::vector<ProjectPO*> refs;
  refs.reserve(projects.size());
  for (ProjectPO& p : projects) refs.push_back(&p);
  return HydrateProjectWorkspaceIDs(db, ctx, refs);
}

Result<std::vector<ProjectPO>> ProjectList(const Database& db, const Context& ctx,
                                           Result<std::vector<ProjectPO>> projects) {
  if (!projects) return Fail(projects.error());
  if (Status st = HydrateProjectWorkspaceIDs(db, ctx, *projects); !st) return Fail(st.error());
  return std::move(*projects);
}

Result<bool> ProjectMatchesFrozenWorkspace(const Database& db, const Context& ctx,
                                           const ProjectPO* project, std::string_view frozenID) {
  if (project == nullptr) return false;
  // Equality comes before the empty check, so a personal project matches an empty frozen id
  // without a lookup.
  if (frozenID == project->WorkspaceID) return true;
  if (frozenID.empty() || frozenID != project->LegacyWorkspaceID) return false;
  Result<std::string> resolved = workspaceownership::Resolve(ctx, &db.DB, frozenID, "");
  if (!resolved) return Fail(resolved.error());
  return *resolved == project->WorkspaceID;
}

Result<std::vector<std::string>> ProjectWorkspaceScope(const Database& db, const Context& ctx,
                                                       std::string_view publicID) {
  if (publicID.empty()) return std::vector<std::string>();
  Result<std::vector<std::string>> legacy = workspaceownership::LegacyIDs(ctx, &db.DB, publicID);
  if (!legacy) return Fail(legacy.error());
  std::vector<std::string> scope{std::string(publicID)};
  scope.insert(scope.end(), legacy->begin(), legacy->end());
  return scope;
}

namespace internal {

orm::Expr projectWorkspaceScopeCondition(std::span<const std::string> scope) {
  // An empty scope must select nothing; dropping the condition would select the projects of every
  // workspace. It also keeps front() and subspan(1) from running on an empty span.
  if (scope.empty()) return orm::Expr("1 = 0");
  return workspaceownership::Predicate("projects.", scope.front(), scope.subspan(1));
}

}  // namespace internal

Result<bool> PromoteProjectWorkspaceID(const Database& db, const Context& ctx, std::string_view id,
                                       std::string_view legacyID, std::string_view publicID) {
  // Personal projects store an empty legacy id, and so does a public-only workspace: a blank id
  // would promote another owner's personal project into that workspace.
  if (BlankID(id) || BlankID(legacyID) || BlankID(publicID)) return false;
  // The state of the project and the mapping are tested inside the UPDATE itself, so no separate
  // read can go stale before the write. A repeated call finds the column filled, changes no row
  // and returns false.
  Result<int64_t> changed =
      db.DB.Model<ProjectPO>()
          .Where("project_id = ? AND is_deleted = ? AND workspace_id = ?", std::string(id), false,
                 std::string(legacyID))
          .Where("(ostrande_workspace_id IS NULL OR ostrande_workspace_id = '')")
          .Where(std::string(kPromotionMapping), std::string(legacyID), std::string(publicID))
          .UpdateColumn(ctx, "ostrande_workspace_id", std::string(publicID));
  if (!changed) return Fail(changed.error());
  return *changed > 0;
}

}  // namespace zelnor::database
