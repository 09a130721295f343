/*
 * Decides whether a user may act in a workspace and builds the actor record the connector
 * operations use. An actor call first compares the request scope's user, then hands over to the
 * subject step, which checks for account deletion and supplies a request scope if the context has
 * none. The last step needs that scope: it matches the workspace id, weighs admission against the
 * administrative marker, and only then reads the users row. The context carries the scope, marker
 * and admissions through all of these steps. The legacy id lookups stand apart and read the
 * workspaces mapping by either of its two ids.
 */
#include "zelnor/database/workspace/connectors/actor.h"

#include <string>
#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/base/time.h"
#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/workspace/connectors/actor_internal.h"
#include "zelnor/database/workspace/connectors/records_internal.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

namespace wo = workspaceownership;

// Holds the user id and not just a flag, so a marker set for user 7 grants nothing when the same
// context is used to resolve user 8.
struct ConnectorAdminReadMarker {
  int64_t UserID = 0;
};
using WorkspaceActorAdmissions = std::map<int64_t, wo::Admission>;

const ContextKey<ConnectorAdminReadMarker> connectorAdminReadKey;
const ContextKey<WorkspaceActorAdmissions> workspaceActorAdmissionKey;

constexpr std::string_view kLegacyLookupInvalid = "invalid historical workspace ID lookup";

}  // namespace

Context WithConnectorAdminRead(const Context& ctx, int64_t userID) {
  return WithValue(ctx, connectorAdminReadKey, ConnectorAdminReadMarker{userID});
}

Context WithWorkspaceActorAdmissions(const Context& ctx, WorkspaceActorAdmissions admissions) {
  return WithValue(ctx, workspaceActorAdmissionKey, std::move(admissions));
}

bool connectorAdminRead(const Context& ctx, int64_t userID) {
  // Ids of zero or below are refused before the comparison, because a default marker holds 0 and
  // would otherwise match user 0.
  if (userID <= 0) return false;
  const ConnectorAdminReadMarker* marker = ctx.Value(connectorAdminReadKey);
  return marker != nullptr && marker->UserID == userID;
}

bool connectorWorkspaceRole(std::string_view role) {
  return role == "owner" || role == "admin" || role == "member";
}

// Tries the request's own admission first and falls back to the map of other users' admissions.
// The map is how owners and authorising users who are not the caller get admitted.
wo::AdmissionLookup workspaceActorAdmission(const Context& ctx, int64_t userID,
                                            std::string_view workspaceID) {
  wo::AdmissionLookup own = wo::AdmissionFromContext(ctx, userID, workspaceID);
  if (own.Admits) return own;
  if (const WorkspaceActorAdmissions* map = ctx.Value(workspaceActorAdmissionKey)) {
    auto it = map->find(userID);
    // The map key alone is not enough. The entry must also name the same user and this exact
    // workspace, and must not have expired, so an entry filed under 7 for workspace "A" does not
    // admit user 7 to "B".
    if (it != map->end() && it->second.UserID == userID && it->second.WorkspaceID == workspaceID &&
        it->second.ExpiresAt.After(Time::Now())) {
      return {it->second, true};
    }
  }
  return {};
}

Result<ConnectorActorRecord> connectorActor(const Database& db, const Context& ctx,
                                            std::string_view workspaceID, int64_t userID,
                                            bool lock) {
  const wo::RequestScope* scope = nullptr;
  wo::RequestScopeLookup found = wo::RequestScopeFromContext(ctx);
  if (found.Usable) scope = &found.Scope;
  // A usable scope binds the request to one user. Checks on somebody else must call
  // connectorSubject directly, which has no such test.
  if (scope != nullptr && scope->UserID != userID) return Fail(ErrConnectorForbidden);
  Result<ConnectorActorRecord> actor = connectorSubject(db, ctx, workspaceID, userID, lock);
  if (!actor) return Fail(actor.error());
  return std::move(*actor);
}

Result<ConnectorActorRecord> connectorSubject(const Database& db, const Context& ctx,
                                              std::string_view workspaceID, int64_t userID,
                                              bool lock) {
  if (TrimSpace(workspaceID).empty() || userID <= 0) return Fail(ErrConnectorInvalid);
  if (Status st = CheckAccountDeletion(db, ctx, userID, "", "", workspaceID); !st) {
    // An account under deletion looks like any other refusal to the caller, while other failures
    // of the check keep their own error.
    if (st.error().Is(ErrAccountDeleting)) return Fail(ErrConnectorForbidden);
    return Fail(st.error());
  }
  Context scoped = ctx;
  if (!wo::RequestScopeFromContext(ctx).Usable) {
    wo::RequestScope scope;
    scope.UserID = userID;
    if (connectorAdminRead(ctx, userID)) {
      // An administrative reader may have no admission to take the id from, so the scope uses the
      // workspace id as named.
      scope.WorkspaceID = std::string(workspaceID);
    } else {
      wo::AdmissionLookup admission = workspaceActorAdmission(ctx, userID, workspaceID);
      if (!admission.Admits) return Fail(ErrConnectorForbidden);
      scope.WorkspaceID = admission.Admission.WorkspaceID;
    }
    scoped = wo::WithRequestScope(ctx, std::move(scope));
  }
  Result<std::optional<ConnectorActorRecord>> actor =
      requestConnectorActor(db, scoped, workspaceID, userID, lock);
  if (!actor) return Fail(actor.error());
  if (!actor->has_value()) return Fail(ErrConnectorForbidden);
  return std::move(**actor);
}

Result<std::optional<ConnectorActorRecord>> requestConnectorActor(const Database& db,
                                                                  const Context& ctx,
                                                                  std::string_view workspaceID,
                                                                  int64_t userID, bool lock) {
  wo::RequestScopeLookup found = wo::RequestScopeFromContext(ctx);
  // An empty optional means there was no usable scope to judge by, which differs from a refusal.
  // connectorSubject turns it into forbidden.
  if (!found.Usable) return std::optional<ConnectorActorRecord>();
  const wo::RequestScope& scope = found.Scope;
  // The caller may use the resolved id or the legacy id it was resolved from. With scope id "W2"
  // and legacy source "17", both "W2" and "17" pass, and "18" is forbidden.
  if (workspaceID != scope.WorkspaceID &&
      !(scope.Source.Namespace == wo::kNamespaceLegacy && scope.Source.ID == workspaceID)) {
    return Fail(ErrConnectorForbidden);
  }
  // Looks up by the scope's id, not the named one, so a caller who used the legacy id still finds
  // the admission.
  wo::AdmissionLookup admission = workspaceActorAdmission(ctx, userID, scope.WorkspaceID);
  const bool member = admission.Admits && !admission.Admission.GlobalUID.empty() &&
                      connectorWorkspaceRole(admission.Admission.Role);
  if (!member && !connectorAdminRead(ctx, userID)) return Fail(ErrConnectorForbidden);

  auto query = db.DB.Model<UserPO>().Where("id = ?", userID).Limit(1);
  if (lock) query.ForShare();
  UserPO user;
  if (Status st = query.Take(ctx, &user); !st) {
    if (st.error().Is(orm::ErrRecordNotFound)) return Fail(ErrConnectorForbidden);
    return Fail(st.error());
  }
  if (user.DeleteAt.has_value() || connectorRiskBlocked(user)) return Fail(ErrConnectorForbidden);

  ConnectorActorRecord actor;
  if (member) {
    // The admission and the users row must carry the same global id; a matching numeric id alone
    // does not make the user a member.
    if (user.GlobalUID != admission.Admission.GlobalUID) return Fail(ErrConnectorForbidden);
    actor.Manager = admission.Admission.Role == "owner" || admission.Admission.Role == "admin";
  } else {
    // Reached only through the administrative marker. Membership wins when both apply, so
    // AdminRead and Manager are never both set here.
    if (user.GlobalUID.empty()) return Fail(ErrConnectorForbidden);
    actor.AdminRead = true;
  }
  actor.Workspace.WorkspaceID = std::string(workspaceID);
  actor.Workspace.OstrandeWorkspaceID = scope.WorkspaceID;
  actor.User = std::move(user);
  return std::optional<ConnectorActorRecord>(std::move(actor));
}

// Works on lowercased text, so every search string here must be lowercase too.
bool isMissingConnectorLegacyMappingTable(const Error& err) {
  if (err.IsNil()) return false;
  const std::string text = ToLower(err.Text());
  auto has = [&](std::string_view s) { return text.find(s) != std::string::npos; };
  return has("no such table") || has("42p01") || (has("relation") && has("does not exist"));
}

// Finds the legacy id that names the same workspace as the actor's public id, or an empty string
// when there is none. With public id "W2" and one row pairing legacy "17" with "W2", asking for
// "W2" gives "17". Ambiguous ids end in a conflict instead of a guess.
Result<std::string> connectorLegacyWorkspaceAlias(const Database& db, const Context& ctx,
                                                  std::string_view workspaceID,
                                                  const ConnectorActorRecord* actor) {
  if (actor == nullptr || actor->PublicID().empty()) return std::string();
  const std::string& publicID = actor->PublicID();
  auto tolerate = [&](const Error& err) -> Result<std::string> {
    // Only on SQLite does a missing mapping table count as having no alias; on other databases the
    // same error is returned.
    if (db.DB.Dialect() == orm::kSqlite && isMissingConnectorLegacyMappingTable(err)) {
      return std::string();
    }
    return Fail(err);
  };
  if (workspaceID != publicID) {
    // The caller named a legacy id: when it is also another workspace's public id, which rows
    // it names cannot be told apart.
    std::vector<WorkspaceLegacyIDPO> others;
    if (Status st = db.DB.Model<WorkspaceLegacyIDPO>()
                        .Where("ostrande_workspace_id = ?", std::string(workspaceID))
                        .Limit(1)
                        .Find(ctx, &others);
        !st) {
      return tolerate(st.error());
    }
    if (!others.empty()) return Fail(ErrConnectorConflict);
    return std::string();
  }

  std::vector<WorkspaceLegacyIDPO> rows;
  if (Status st = db.DB.Model<WorkspaceLegacyIDPO>()
                      .Where("workspace_id = ?", publicID)
                      .Limit(2)
                      .Find(ctx, &rows);
      !st) {
    return tolerate(st.error());
  }
  for (const WorkspaceLegacyIDPO& row : rows) {
    // Here the public id is also the legacy id of a row with a different public id, so it could
    // name two workspaces.
    if (row.LegacyWorkspaceID != row.OstrandeWorkspaceID) return Fail(ErrConnectorConflict);
  }

  wo::RequestScopeLookup found = wo::RequestScopeFromContext(ctx);
  // The scope already knows which legacy id the request came from, so the second query is skipped.
  // This must stay after the conflict check above.
  if (found.Usable && found.Scope.WorkspaceID == workspaceID &&
      found.Scope.Source.Namespace == wo::kNamespaceLegacy && !found.Scope.Source.ID.empty() &&
      found.Scope.Source.ID != workspaceID) {
    return found.Scope.Source.ID;
  }

  rows.clear();
  // Two rows are enough to tell a single mapping from several.
  if (Status st = db.DB.Model<WorkspaceLegacyIDPO>()
                      .Where("ostrande_workspace_id = ?", publicID)
                      .Limit(2)
                      .Find(ctx, &rows);
      !st) {
    return tolerate(st.error());
  }
  if (rows.empty()) return std::string();
  if (rows.size() > 1 || rows[0].LegacyWorkspaceID.empty()) return Fail(ErrConnectorConflict);
  // A workspace whose two ids are equal has no separate alias.
  if (rows[0].LegacyWorkspaceID == publicID) return std::string();
  return rows[0].LegacyWorkspaceID;
}

Result<std::vector<WorkspaceLegacyIDPO>> FindWorkspaceLegacyIDs(const Database& db,
                                                                const Context& ctx,
                                                                std::span<const std::string> ids,
                                                                bool byPublicID) {
  if (ids.empty()) return std::vector<WorkspaceLegacyIDPO>();
  // The limit counts the ids as passed, before blanks are dropped, so 101 ids fail even if some
  // are blank.
  if (!db.DB.IsOpen() || ids.size() > 100)
    return Fail(Error::New(std::string(kLegacyLookupInvalid)));
  // A blank id would meet every workspace stored without that id.
  const std::vector<std::string> usable = WithoutBlankIDs(ids);
  std::vector<WorkspaceLegacyIDPO> rows;
  if (usable.empty()) return rows;
  // The column name is one of two fixed literals, never caller text.
  const std::string_view column = byPublicID ? "ostrande_workspace_id" : "workspace_id";
  ZELNOR_ASSIGN_OR_RETURN(
      rows, db.DB.Model<WorkspaceLegacyIDPO>().Where("?", IDIn(db.DB, column, usable)).All(ctx));
  return rows;
}

Result<ConnectorActorRecord> ConnectorActor(const Database& db, const Context& ctx,
                                            std::string_view workspaceID, int64_t userID) {
  // Without the lock the users row can change once this returns, so a change that depends on the
  // actor should resolve it with the lock inside its transaction.
  Result<ConnectorActorRecord> actor = connectorActor(db, ctx, workspaceID, userID, false);
  if (!actor) return Fail(actor.error());
  return std::move(*actor);
}

}  // namespace zelnor::database
