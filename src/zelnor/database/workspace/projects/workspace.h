// The workspace of a project: its effective public workspace id, the check of a new project's
// workspace (the insert hook of ProjectPO, records.cpp), the selection of a workspace's projects in
// list queries and the promotion of a legacy project to its public id.
//
// The effective id of a project:
//   public id stored      -> that id, once it passes workspaceownership::ValidPublicID
//   only a legacy id      -> the public id that table workspaces records for it
//   neither               -> "" (a personal project)
// A workspace scope is a public id followed by the legacy ids recorded for it; a project belongs to
// it with that public id, or without a public id and with one of the legacy ids.
//
// Workspace-selection and mapping errors of workspaceownership pass through unchanged; a project
// whose legacy id has no recorded public id fails every hydrated list that holds it with
// ErrMappingNotFound.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/orm/args.h"

namespace zelnor::database {

// The effective public workspace id of one project ("" for a null project), resolved on the
// handle's session.
Result<std::string> ResolveProjectWorkspaceID(const Database& db, const Context& ctx,
                                              const ProjectPO* project);

// Fills WorkspaceID of every project in place (null entries skipped). Projects with a public id, or
// with neither id, are resolved one by one (the first error ends the call; projects already filled
// keep their values); the legacy ids of the others are resolved in one batch (no statement for
// none).
Status HydrateProjectWorkspaceIDs(const Database& db, const Context& ctx,
                                  std::span<ProjectPO* const> projects);
Status HydrateProjectWorkspaceIDs(const Database& db, const Context& ctx,
                                  std::vector<ProjectPO>& projects);

// A list read's result, hydrated: a prior error is returned as it is; a hydration error replaces
// the projects.
Result<std::vector<ProjectPO>> ProjectList(const Database& db, const Context& ctx,
                                           Result<std::vector<ProjectPO>> projects);

// Whether the project (WorkspaceID already filled) belongs to a workspace id recorded earlier:
// equal ids (two empty ones included), or the project's legacy id given and mapping to the
// project's effective id. False for a null project.
Result<bool> ProjectMatchesFrozenWorkspace(const Database& db, const Context& ctx,
                                           const ProjectPO* project, std::string_view frozenID);

// The scope of a public workspace id: the id followed by its recorded legacy ids; empty for "".
Result<std::vector<std::string>> ProjectWorkspaceScope(const Database& db, const Context& ctx,
                                                       std::string_view publicID);

namespace internal {

// The condition that a row of projects belongs to the scope: "1 = 0" for an empty scope or an empty
// first element; else workspaceownership::Predicate with the prefix "projects.".
orm::Expr projectWorkspaceScopeCondition(std::span<const std::string> scope);

}  // namespace internal

// Adds the scope condition to a query on projects.
template <class Q>
Q& ApplyProjectWorkspaceScope(Q& query, std::span<const std::string> scope) {
  return query.Where("?", internal::projectWorkspaceScopeCondition(scope));
}

// Writes publicID into ostrande_workspace_id of the live legacy project id whose workspace_id is
// legacyID and which has no public id yet, when table workspaces maps legacyID to publicID and no
// other legacy id to the same public id. One statement; only that column (no updated_at, no hook).
// True when a row changed. A blank id changes nothing, without a statement.
Result<bool> PromoteProjectWorkspaceID(const Database& db, const Context& ctx, std::string_view id,
                                       std::string_view legacyID, std::string_view publicID);

}  // namespace zelnor::database
