/*
 * Decides which connector connections a user can reach and with what rights. A check resolves the
 * actor, looks up the workspace's legacy id, reads the row visible to that actor and derives flags
 * from the row, its owner and its authoriser; a last step turns a missing flag into an error.
 * Slots tie these steps together: a row under the legacy id gives way to a row in the same slot
 * under the public id. The lock flag reaches the actor, connection, owner and authoriser reads, so
 * a caller in a transaction keeps those rows locked until it ends.
 */
#include "zelnor/database/workspace/connectors/access.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/value.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/connectors/access_internal.h"
#include "zelnor/database/workspace/connectors/actor.h"
#include "zelnor/database/workspace/connectors/actor_internal.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using Connection = TobConnectorConnectionPO;

// Counted in bytes of the raw text, spaces included, and checked before parsing, so an oversized
// value costs no parse.
constexpr size_t kConnectorMemberTextLimit = 21002;
constexpr size_t kConnectorMemberLimit = 1000;

// Binds three values in order: the user scope, the user id, the workspace scope. The outer
// parentheses keep the OR together when the text is joined to other conditions with AND; without
// them a workspace row would match whatever its id.
const char kConnectorVisibleSQL[] = "((scope_type = ? AND user_id = ?) OR scope_type = ?)";

orm::Query<Connection> connectorRows(const Database& db, bool lock) {
  orm::Query<Connection> q = db.DB.Model<Connection>();
  if (lock) q.ForUpdate();
  return q;
}

// The single row of q, ErrConnectorNotFound when none.
Result<Connection> connectorOneRow(const Context& ctx, const orm::Query<Connection>& q) {
  Connection row;
  // Only the no-record error becomes ErrConnectorNotFound. A failed statement or an ended context
  // keeps its own error, so callers can tell a missing row from a broken read.
  if (Status st = q.Take(ctx, &row); !st) {
    if (st.error().Is(orm::ErrRecordNotFound)) return Fail(ErrConnectorNotFound);
    return Fail(st.error());
  }
  return row;
}

// The conditions of one slot of a workspace id.
orm::Query<Connection> connectorSlotRows(orm::Query<Connection> q, std::string_view workspaceID,
                                         int64_t userID, std::string_view scope) {
  const std::string_view s = connectorScope(scope);
  q.Where("workspace_id = ? AND scope_type = ?", std::string(workspaceID), std::string(s));
  // A workspace slot is shared by the whole workspace, so the user narrows personal slots only.
  // Filtering workspace rows by user would make a slot filled by a colleague look free.
  if (s == kConnectorScopeUser) q.Where("user_id = ?", userID);
  return q;
}

// An owner or authoriser: the actor itself, or the user resolved in the actor's workspace; absent
// when that user does not count.
Result<std::optional<ConnectorActorRecord>> connectorParty(const Database& db, const Context& ctx,
                                                           const ConnectorActorRecord& actor,
                                                           int64_t userID, bool lock) {
  // The actor is already resolved, so its record is copied and no second lookup runs.
  if (userID == actor.User.ID) return std::optional<ConnectorActorRecord>(actor);
  Result<ConnectorActorRecord> party =
      connectorSubject(db, ctx, actor.Workspace.WorkspaceID, userID, lock);
  if (!party) {
    // These two errors mean that the user does not count, which is an answer and not a failure.
    // Other errors are passed on, so that a failed read is not mistaken for an owner who has left.
    if (party.error().Is(ErrConnectorForbidden) || party.error().Is(ErrConnectorIdentity)) {
      return std::optional<ConnectorActorRecord>();
    }
    return Fail(party.error());
  }
  return std::optional<ConnectorActorRecord>(std::move(*party));
}

}  // namespace

// An unknown scope such as "team" comes back as it is, so callers must reject it themselves. The
// result may point into the argument and must not outlive it.
std::string_view connectorScope(std::string_view scope) {
  return scope.empty() ? kConnectorScopeUser : scope;
}

// Looks at neither the user nor the public workspace; the caller has to judge the row, for example
// with connectorAccess.
Result<TobConnectorConnectionPO> connectorRead(const Database& db, const Context& ctx,
                                               std::string_view workspaceID,
                                               std::string_view connectionID, bool lock) {
  if (BlankID(connectionID) || BlankID(workspaceID)) return Fail(ErrConnectorNotFound);
  auto q = connectorRows(db, lock).Where("id = ? AND workspace_id = ? AND removed_at IS NULL",
                                         std::string(connectionID), std::string(workspaceID));
  Result<Connection> row = connectorOneRow(ctx, q);
  if (!row) return Fail(row.error());
  return std::move(*row);
}

// Visibility is part of the query, so another user's personal row gives the same error as an id
// that does not exist.
Result<TobConnectorConnectionPO> connectorReadForActor(const Database& db, const Context& ctx,
                                                       std::string_view workspaceID, int64_t userID,
                                                       std::string_view connectionID, bool lock) {
  if (BlankID(connectionID) || BlankID(workspaceID)) return Fail(ErrConnectorNotFound);
  auto q = connectorRows(db, lock)
               .Where("id = ? AND workspace_id = ? AND removed_at IS NULL",
                      std::string(connectionID), std::string(workspaceID))
               .Where(kConnectorVisibleSQL, std::string(kConnectorScopeUser), userID,
                      std::string(kConnectorScopeWorkspace));
  Result<Connection> row = connectorOneRow(ctx, q);
  if (!row) return Fail(row.error());
  return std::move(*row);
}

// Without a legacy id the row must be stored under workspaceID, and the slot under the public id
// is checked when the two ids differ. With a legacy id one query covers both ids, and a legacy row
// is returned only if its slot under workspaceID holds no row.
Result<TobConnectorConnectionPO> connectorReadForActorWithAlias(
    const Database& db, const Context& ctx, const ConnectorActorRecord& actor,
    std::string_view workspaceID, std::string_view legacyID, int64_t userID,
    std::string_view connectionID, bool lock) {
  // Only rows of the actor's public workspace are read, whichever id they are stored under.
  const std::string& publicID = actor.PublicID();
  if (publicID.empty()) return Fail(ErrConnectorNotFound);
  if (legacyID.empty()) {
    if (BlankID(connectionID) || BlankID(workspaceID)) return Fail(ErrConnectorNotFound);
    auto q = connectorRows(db, lock)
                 .Where(
                     "id = ? AND workspace_id = ? AND ostrande_workspace_id = ? AND "
                     "removed_at IS NULL",
                     std::string(connectionID), std::string(workspaceID), publicID)
                 .Where(kConnectorVisibleSQL, std::string(kConnectorScopeUser), userID,
                        std::string(kConnectorScopeWorkspace));
    Result<Connection> row = connectorOneRow(ctx, q);
    if (!row) return Fail(row.error());
    // The caller may have named the workspace by an id other than the public one. For a row under
    // "L" with public id "P", a row in the same slot under "P", even a removed one, takes
    // precedence; otherwise the old id would bring back a connection already replaced or removed.
    if (!publicID.empty() && publicID != workspaceID) {
      Result<bool> occupied =
          connectorSlotOccupied(db, ctx, publicID, row->UserID, row->ScopeType, row->ProviderKey);
      if (!occupied) return Fail(occupied.error());
      if (*occupied) return Fail(ErrConnectorNotFound);
    }
    return std::move(*row);
  }
  if (BlankID(connectionID) || BlankID(workspaceID)) return Fail(ErrConnectorNotFound);
  // Rows of several public workspaces can sit under one legacy id, so the ostrande_workspace_id
  // condition is what keeps the others out.
  auto q = connectorRows(db, lock).Where(
      "id = ? AND workspace_id IN (?, ?) AND ostrande_workspace_id = ? AND " +
          std::string(kConnectorVisibleSQL) + " AND removed_at IS NULL",
      std::string(connectionID), std::string(workspaceID), std::string(legacyID), publicID,
      std::string(kConnectorScopeUser), userID, std::string(kConnectorScopeWorkspace));
  Result<Connection> row = connectorOneRow(ctx, q);
  if (!row) return Fail(row.error());
  if (row->WorkspaceID == workspaceID) return std::move(*row);
  // The slot is described by the row's own user, scope and provider key, because the caller passed
  // just a connection id.
  Result<bool> occupied =
      connectorSlotOccupied(db, ctx, workspaceID, row->UserID, row->ScopeType, row->ProviderKey);
  if (!occupied) return Fail(occupied.error());
  if (*occupied) return Fail(ErrConnectorNotFound);
  // Changes the returned copy only. An UPDATE keyed on this workspace id would miss the row, which
  // is still stored under the legacy id.
  row->WorkspaceID = std::string(workspaceID);
  return std::move(*row);
}

Result<std::optional<TobConnectorConnectionPO>> connectorScopedSlot(
    const Database& db, const Context& ctx, std::string_view workspaceID, int64_t userID,
    std::string_view providerKey, std::string_view scope, bool lock) {
  const std::string_view s = connectorScope(scope);
  auto q = connectorRows(db, lock).Where(
      "workspace_id = ? AND provider_key = ? AND scope_type = ? AND removed_at IS NULL",
      std::string(workspaceID), std::string(providerKey), std::string(s));
  if (s == kConnectorScopeUser) q.Where("user_id = ?", userID);
  // No order is given, so the result is well defined only while a slot has at most one live row.
  q.Limit(1);
  ZELNOR_ASSIGN_OR_RETURN(std::vector<Connection> rows, q.All(ctx));
  if (rows.empty()) return std::optional<Connection>();
  return std::optional<Connection>(std::move(rows[0]));
}

Result<std::set<std::string>> connectorOccupiedSlots(const Database& db, const Context& ctx,
                                                     std::string_view workspaceID, int64_t userID,
                                                     std::string_view scope) {
  std::set<std::string> keys;
  // The set merges a key found among both live and removed rows. Removed rows count because they
  // still block the legacy row of their slot.
  for (const char* removed : {"removed_at IS NULL", "removed_at IS NOT NULL"}) {
    auto q = connectorSlotRows(db.DB.Model<Connection>(), workspaceID, userID, scope);
    q.Where(removed).Distinct();
    Result<std::vector<std::string>> found = q.Pluck<std::string>(ctx, "provider_key");
    if (!found) return Fail(found.error());
    keys.insert(found->begin(), found->end());
  }
  return keys;
}

Result<bool> connectorSlotOccupied(const Database& db, const Context& ctx,
                                   std::string_view workspaceID, int64_t userID,
                                   std::string_view scope, std::string_view providerKey) {
  // Stops at the first hit: a slot with a live row costs one query, a free slot two.
  for (const char* removed : {"removed_at IS NULL", "removed_at IS NOT NULL"}) {
    auto q = connectorSlotRows(db.DB.Model<Connection>(), workspaceID, userID, scope);
    q.Where("provider_key = ?", std::string(providerKey)).Where(removed).Limit(1);
    Result<std::vector<std::string>> found = q.Pluck<std::string>(ctx, "id");
    if (!found) return Fail(found.error());
    if (!found->empty()) return true;
  }
  return false;
}

// Example: with "c1" live under "L" and no row under "P", asking for "P" yields "c1" with its
// WorkspaceID set to "P". Once "P" holds a removed row in that slot, the result is empty.
Result<std::optional<TobConnectorConnectionPO>> connectorEffectiveSlot(
    const Database& db, const Context& ctx, const ConnectorActorRecord& actor,
    std::string_view workspaceID, std::string_view legacyID, int64_t userID,
    std::string_view providerKey, std::string_view scope, bool lock) {
  using Slot = std::optional<Connection>;
  Result<Slot> live = connectorScopedSlot(db, ctx, workspaceID, userID, providerKey, scope, lock);
  if (!live) return Fail(live.error());
  if (live->has_value() || legacyID.empty()) return std::move(*live);
  Result<bool> occupied = connectorSlotOccupied(db, ctx, workspaceID, userID, scope, providerKey);
  if (!occupied) return Fail(occupied.error());
  // Occupied without a live row means that the connection was removed under this id. Falling back
  // to the legacy row would undo the removal.
  if (*occupied) return Slot();
  Result<Slot> legacy = connectorScopedSlot(db, ctx, legacyID, userID, providerKey, scope, lock);
  if (!legacy) return Fail(legacy.error());
  if (legacy->has_value()) {
    Connection row = std::move(**legacy);
    // Reported as a conflict because an empty result would make a slot held by another public
    // workspace look free.
    if (!actor.PublicID().empty() && actor.PublicID() != row.OstrandeWorkspaceID) {
      return Fail(ErrConnectorConflict);
    }
    row.WorkspaceID = std::string(workspaceID);
    return Slot(std::move(row));
  }
  // With the lock, another transaction may have filled the slot under workspaceID since the first
  // read, perhaps while the legacy read was waiting, so that slot is read once more.
  if (!lock) return Slot();
  Result<Slot> again = connectorScopedSlot(db, ctx, workspaceID, userID, providerKey, scope, true);
  if (!again) return Fail(again.error());
  return std::move(*again);
}

Status connectorTombstoneLegacySlot(const Database& db, const Context& ctx,
                                    std::string_view legacyID, std::string_view publicID,
                                    std::string_view excludedID, int64_t userID,
                                    std::string_view providerKey, std::string_view scope,
                                    Time now) {
  if (legacyID.empty() || publicID.empty()) return Ok();
  const std::string_view s = connectorScope(scope);
  // Placeholders are bound by position, so args must follow the order of this text, and each
  // optional condition below adds its argument in the same step. The version is raised inside the
  // statement, with no earlier read needed.
  std::string sql =
      "UPDATE tob_connector_connections SET removed_at = ?, enabled = ?, version = version + 1, "
      "updated_at = ? WHERE workspace_id = ? AND ostrande_workspace_id = ? AND provider_key = ? "
      "AND scope_type = ? AND removed_at IS NULL";
  std::vector<orm::Arg> args{orm::Arg(now),
                             orm::Arg(false),
                             orm::Arg(now),
                             orm::Arg(std::string(legacyID)),
                             orm::Arg(std::string(publicID)),
                             orm::Arg(std::string(providerKey)),
                             orm::Arg(std::string(s))};
  if (s == kConnectorScopeUser) {
    sql += " AND user_id = ?";
    args.emplace_back(userID);
  }
  if (!excludedID.empty()) {
    sql += " AND id <> ?";
    args.emplace_back(std::string(excludedID));
  }
  Result<int64_t> n = db.DB.ExecArgs(ctx, sql, std::move(args));
  // The row count is not reported. A slot without live rows is a success, and repeating the call
  // changes nothing further, since removed rows no longer match.
  if (!n) return Fail(n.error());
  return Ok();
}

Result<std::vector<int64_t>> connectorMemberIDs(std::string_view text) {
  if (text.size() > kConnectorMemberTextLimit) return Fail(ErrConnectorInvalid);
  Result<json::Value> doc = json::Parse(text);
  if (!doc) return Fail(ErrConnectorInvalid);
  std::vector<int64_t> ids;
  // JSON null means no members, the same as [].
  if (doc->IsNull()) return ids;
  if (!doc->IsArray() || doc->size() > kConnectorMemberLimit) return Fail(ErrConnectorInvalid);
  std::unordered_set<int64_t> seen;
  for (const json::Value& item : doc->Items()) {
    if (!item.IsNumber()) return Fail(ErrConnectorInvalid);
    Result<int64_t> id = item.ToInt64();
    // Tested left to right, so the id is read only after the conversion succeeded. For [3,9,3] the
    // third insert returns false and the whole list is refused; the repeat is not just dropped.
    if (!id || *id <= 0 || !seen.insert(*id).second) return Fail(ErrConnectorInvalid);
    ids.push_back(*id);
  }
  return ids;
}

// Ownership is compared first, so the owner needs no place in the list and is not shut out by a
// broken one. An unknown grant mode ends in false.
bool connectorGranted(const TobConnectorConnectionPO& row, int64_t userID) {
  if (userID == row.EffectiveOwnerUserID()) return true;
  if (row.GrantMode == kConnectorGrantWholeWorkspace) return true;
  if (row.GrantMode == kConnectorGrantSpecificMembers) {
    Result<std::vector<int64_t>> members = connectorMemberIDs(row.MemberUserIDs);
    return members && std::find(members->begin(), members->end(), userID) != members->end();
  }
  return false;
}

// Missing rights become false flags, not errors. It fails only for someone else's personal row, an
// unknown scope or a party lookup that broke.
Result<ConnectorAccess> connectorAccess(const Database& db, const Context& ctx,
                                        const ConnectorActorRecord& actor,
                                        const TobConnectorConnectionPO& row, bool lock) {
  ConnectorAccess access;
  access.Actor = actor;
  access.Connection = row;
  const std::string_view scope = connectorScope(row.ScopeType);
  if (scope == kConnectorScopeUser) {
    // Repeats the rule of the visibility SQL, because a row can also arrive through connectorRead,
    // which does not apply it.
    if (row.UserID != actor.User.ID) return Fail(ErrConnectorNotFound);
    access.Owner = actor;
    access.Authorizer = actor;
    // A personal row can still be managed and reconnected when its global uid or public workspace
    // no longer matches the user; such a mismatch stops use alone.
    access.CanManage = true;
    access.CanReconnect = true;
    access.CanUse =
        actor.User.GlobalUID == row.GlobalUID && actor.PublicID() == row.OstrandeWorkspaceID;
    return access;
  }
  if (scope != kConnectorScopeWorkspace) return Fail(ErrConnectorInvalid);
  const bool owner = actor.User.ID == row.EffectiveOwnerUserID();
  access.CanManage = owner || actor.Manager;
  access.CanEditSharing = owner;
  // The owner comes before the authoriser to keep the lock order given in access.h. Swapping them
  // could leave this check and another transaction waiting for each other.
  Result<std::optional<ConnectorActorRecord>> resolved =
      connectorParty(db, ctx, actor, row.EffectiveOwnerUserID(), lock);
  if (!resolved) return Fail(resolved.error());
  access.Owner = std::move(*resolved);
  resolved = connectorParty(db, ctx, actor, row.EffectiveAuthorizedByUserID(), lock);
  if (!resolved) return Fail(resolved.error());
  access.Authorizer = std::move(*resolved);
  // The row's global uid is compared with the authoriser's, not the actor's, since a member uses a
  // connection that somebody else may have authorised. The has_value tests must come before the
  // authoriser is dereferenced.
  access.CanUse = !actor.AdminRead && access.Owner.has_value() && access.Authorizer.has_value() &&
                  access.Authorizer->User.GlobalUID == row.GlobalUID &&
                  actor.PublicID() == row.OstrandeWorkspaceID &&
                  connectorGranted(row, actor.User.ID);
  // An admin missing from a specific_members list gets CanManage true but CanReconnect false,
  // because CanUse is false.
  access.CanReconnect = access.CanUse && (access.CanEditSharing || actor.Manager);
  return access;
}

Result<ConnectorAccess> connectorResolveAccess(const Database& db, const Context& ctx,
                                               std::string_view workspaceID, int64_t userID,
                                               std::string_view connectionID, bool lock,
                                               std::string* legacyID) {
  if (BlankID(connectionID)) return Fail(ErrConnectorNotFound);
  // The actor comes first because its public id limits which rows the later read may return.
  Result<ConnectorActorRecord> actor = connectorActor(db, ctx, workspaceID, userID, lock);
  if (!actor) return Fail(actor.error());
  Result<std::string> alias = connectorLegacyWorkspaceAlias(db, ctx, workspaceID, &*actor);
  if (!alias) return Fail(alias.error());
  Result<Connection> row = connectorReadForActorWithAlias(db, ctx, *actor, workspaceID, *alias,
                                                          userID, connectionID, lock);
  if (!row) return Fail(row.error());
  Result<ConnectorAccess> access = connectorAccess(db, ctx, *actor, *row, lock);
  if (!access) return Fail(access.error());
  // Written on success only; after an error the caller's string is unchanged.
  if (legacyID != nullptr) *legacyID = std::move(*alias);
  return std::move(*access);
}

Result<ConnectorAccess> connectorAccessConnection(const Database& db, const Context& ctx,
                                                  std::string_view workspaceID, int64_t userID,
                                                  std::string_view connectionID, bool manage,
                                                  bool lock) {
  Result<ConnectorAccess> access =
      connectorResolveAccess(db, ctx, workspaceID, userID, connectionID, lock);
  if (!access) return Fail(access.error());
  const Connection& row = access->Connection;
  if (manage) {
    // Managing does not need CanUse, so a manager still reaches a row whose authoriser no longer
    // counts.
    if (!access->CanManage) return Fail(ErrConnectorForbidden);
  } else if (!access->CanUse) {
    // A missing grant outranks an identity problem: an unlisted member gets ErrConnectorForbidden
    // even if the global uid is wrong too, while a listed one gets ErrConnectorIdentity.
    if (connectorScope(row.ScopeType) == kConnectorScopeWorkspace &&
        !connectorGranted(row, userID)) {
      return Fail(ErrConnectorForbidden);
    }
    return Fail(ErrConnectorIdentity);
  }
  return std::move(*access);
}

Result<ConnectorAccess> ConnectorAccessConnection(const Database& db, const Context& ctx,
                                                  std::string_view workspaceID, int64_t userID,
                                                  std::string_view connectionID, bool manage) {
  Result<ConnectorAccess> access =
      connectorAccessConnection(db, ctx, workspaceID, userID, connectionID, manage, false);
  if (!access) return Fail(access.error());
  return std::move(*access);
}

Result<ConnectorAccess> ConnectorUseForUpdate(const Database& db, const Context& ctx,
                                              const orm::Session& tx, std::string_view workspaceID,
                                              int64_t userID, std::string_view connectionID) {
  if (!tx.InTransaction()) {
    return Fail(
        Errorf("connector use for update needs a transaction: %w", orm::ErrInvalidTransaction));
  }
  // WithTx runs the reads on tx, which ties their locks to the caller's transaction.
  Result<ConnectorAccess> access =
      connectorAccessConnection(db.WithTx(tx), ctx, workspaceID, userID, connectionID, false, true);
  if (!access) return Fail(access.error());
  return std::move(*access);
}

// The slot row is judged as passed and not read again, so a caller that relies on it staying
// unchanged must have read it with the lock.
Status connectorAttemptAccess(const Database& db, const Context& ctx,
                              const ConnectorActorRecord& actor,
                              const TobConnectorAttemptPO& attempt,
                              const TobConnectorConnectionPO* slot) {
  // Compared before the scope, so a personal attempt begun under another identity is refused as
  // well.
  if (attempt.GlobalUID != actor.User.GlobalUID ||
      attempt.OstrandeWorkspaceID != actor.PublicID()) {
    return ErrConnectorIdentity;
  }
  const std::string_view scope = connectorScope(attempt.ScopeType);
  if (scope == kConnectorScopeUser) return Ok();
  if (scope == kConnectorScopeWorkspace) {
    if (slot != nullptr) {
      // An existing row makes this a reconnect. Being a manager is then not enough, as
      // CanReconnect also needs CanUse.
      Result<ConnectorAccess> access = connectorAccess(db, ctx, actor, *slot, true);
      if (!access) return Fail(access.error());
      if (access->CanReconnect) return Ok();
    } else if (actor.Manager) {
      // With no row in the slot there is no owner to ask, so the manager role decides.
      return Ok();
    }
  }
  return ErrConnectorForbidden;
}

}  // namespace zelnor::database
