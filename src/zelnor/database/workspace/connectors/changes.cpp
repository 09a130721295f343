/*
 * Applies edits, enabling or disabling, removal and re-authorisation marks to a single stored
 * connection. The public functions supply a callback that judges the caller's access and names the
 * columns to write, while connectorMutateConnection owns the transaction, the locks, the version
 * step and the reload. The callback runs only after the row has been resolved under lock, so its
 * permission, status and version checks hold for the row that is then updated. An id string filled
 * in while resolving access tells the shared path whether the row is still stored under the
 * workspace's legacy id and has to be moved.
 */
#include "zelnor/database/workspace/connectors/changes.h"

#include <string>
#include <utility>

#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/base/time.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/connectors/access.h"
#include "zelnor/database/workspace/connectors/access_internal.h"
#include "zelnor/database/workspace/connectors/actor.h"
#include "zelnor/database/workspace/connectors/changes_internal.h"
#include "zelnor/database/workspace/connectors/grants.h"
#include "zelnor/database/workspace/connectors/grants_internal.h"
#include "zelnor/database/workspace/connectors/records_internal.h"

namespace zelnor::database {
namespace {

using Connection = TobConnectorConnectionPO;
using Change = std::optional<orm::ColumnMap>;

constexpr size_t kConnectorDisplayNameRunes = 256;  // this many code points or more: refused
constexpr std::string_view kConnectorStatusActive = "active";
constexpr std::string_view kConnectorStatusReauthorize = "reauthorization_required";

// The id a change names, refused unsent when blank or padded.
Status checkChangedID(std::string_view connectionID) {
  if (Status st = CheckCallerID("connector connection id", connectionID); !st) {
    // Both errors are wrapped, so a malformed id matches ErrConnectorNotFound like an unknown one,
    // while the detail of the check stays in the chain.
    return Errorf("%w: %w", ErrConnectorNotFound, st.error());
  }
  return Ok();
}

// Whether version is the row's (and a version at all).
bool sameVersion(const ConnectorAccess& access, int64_t version) {
  // Zero and negative versions fail even if the row held the same number, so a caller that leaves
  // version at 0 gets a conflict rather than a match.
  return version > 0 && version == access.Connection.Version;
}

// Locks the connection and the live rows of its slot under the legacy id, in ascending id.
Status lockChangedSlot(const orm::Session& tx, const Context& ctx, const Connection& row,
                       std::string_view legacyID, std::string_view publicID) {
  // The id branch stands outside the parentheses, so the row itself is locked even when it is not
  // in the legacy slot; removed_at narrows only the slot branch. The arguments below must keep the
  // order of the placeholders.
  std::string sql =
      "SELECT id FROM tob_connector_connections WHERE id = ? OR (workspace_id = ? AND "
      "ostrande_workspace_id = ? AND provider_key = ? AND scope_type = ? AND removed_at IS NULL";
  std::vector<orm::Arg> args{orm::Arg(row.ID), orm::Arg(std::string(legacyID)),
                             orm::Arg(std::string(publicID)), orm::Arg(row.ProviderKey),
                             orm::Arg(std::string(connectorScope(row.ScopeType)))};
  // A personal slot belongs to one user, so user_id joins the condition, and its argument must
  // come last. Without it the personal rows of other users for the same provider would be locked
  // too.
  if (connectorScope(row.ScopeType) == kConnectorScopeUser) {
    sql += " AND user_id = ?";
    args.emplace_back(row.UserID);
  }
  sql += ") ORDER BY id FOR UPDATE";
  // The rows returned are not used; the query is run for its locks, which last until the
  // transaction ends.
  Result<orm::ResultSet> locked = tx.QueryArgs(ctx, sql, std::move(args));
  if (!locked) return Fail(locked.error());
  return Ok();
}

}  // namespace

// Resolves access twice when a legacy id is involved: the first pass only finds which rows to
// lock, and the second, after the locks, is the one decisions rest on. The result is declared
// outside the transaction because the lambda can return only a Status.
Result<TobConnectorConnectionPO> connectorMutateConnection(const Database& db, const Context& ctx,
                                                           std::string_view workspaceID,
                                                           int64_t userID,
                                                           std::string_view connectionID,
                                                           const ConnectorChange& change) {
  if (Status st = checkChangedID(connectionID); !st) return Fail(st.error());
  Connection result;
  Status st = db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // The helpers get a handle bound to this transaction; through the plain db their reads and
    // locks would not belong to it.
    const Database txdb = db.WithTx(tx);
    std::string alias;
    // In a workspace with a legacy id the change may retire the live rows of its legacy slot: the
    // row and those are locked first, in ascending id, as the member clean-up locks connections,
    // so the two queue instead of each holding a row the other waits for.
    Result<ConnectorAccess> seen =
        connectorResolveAccess(txdb, ctx, workspaceID, userID, connectionID, false, &alias);
    if (!seen) return Fail(seen.error());
    if (!alias.empty()) {
      if (Status locked = lockChangedSlot(tx, ctx, seen->Connection, alias, seen->Actor.PublicID());
          !locked) {
        return Fail(locked.error());
      }
    }
    // Cleared so that only the second pass decides whether the row moves: another change may have
    // moved it to the public id between the unlocked read and the lock.
    alias.clear();
    Result<ConnectorAccess> access =
        connectorResolveAccess(txdb, ctx, workspaceID, userID, connectionID, true, &alias);
    if (!access) return Fail(access.error());
    // The administrative read marker admits reads only, as for attempts.
    if (access->Actor.AdminRead) return Fail(ErrConnectorForbidden);
    const Connection& row = access->Connection;

    Result<Change> update = change(tx, *access);
    if (!update) return Fail(update.error());
    // No columns means success with the row as read: version and updated_at stay put, and a row
    // under the legacy id is not moved either.
    if (!update->has_value()) {
      result = row;
      return Ok();
    }
    orm::ColumnMap columns = std::move(**update);
    const Time now = tx.Now();
    // With the row at version 7, the update matches only version 7 and writes 8, so a later caller
    // still holding 7 is refused by its version check.
    columns.Set("version", row.Version + 1);
    columns.Set("updated_at", now);
    if (!alias.empty()) columns.Set("workspace_id", std::string(workspaceID));
    Result<int64_t> changed =
        tx.Model<Connection>()
            .Where("id = ? AND version = ? AND removed_at IS NULL", row.ID, row.Version)
            .Updates(ctx, columns);
    if (!changed) return Fail(changed.error());
    if (*changed != 1) return Fail(ErrConnectorConflict);
    if (!alias.empty()) {
      // Runs after the row has taken the public workspace id, and reuses the same now, so the move
      // and the clean-up of its old slot carry one time.
      if (Status t =
              connectorTombstoneLegacySlot(txdb, ctx, alias, access->Actor.PublicID(), row.ID,
                                           row.UserID, row.ProviderKey, row.ScopeType, now);
          !t) {
        return Fail(t.error());
      }
    }
    // Looked up by id alone, without the removed_at condition, so a connection just removed can
    // still be returned to the caller.
    if (Status r = tx.Model<Connection>().Where("id = ?", row.ID).Take(ctx, &result); !r) {
      return Fail(r.error());
    }
    return Ok();
  });
  // Mapping happens outside the lambda, so a failure of the transaction itself is translated as
  // well as one returned from within.
  if (Error mapped = connectorMapError(st.ok() ? Error() : st.error()); !mapped.IsNil()) {
    return Fail(mapped);
  }
  return result;
}

Result<TobConnectorConnectionPO> ConnectorUpdateMetadata(
    const Database& db, const Context& ctx, std::string_view workspaceID, int64_t userID,
    std::string_view connectionID, int64_t version, std::string_view displayName,
    std::string_view grantMode, const std::vector<int64_t>& memberUserIDs) {
  // More members than any grant may name: refused before the connection is read.
  if (CountRunes(displayName) >= kConnectorDisplayNameRunes ||
      !connectorStorableText({displayName, grantMode}) ||
      memberUserIDs.size() > kConnectorGrantMemberLimit) {
    // Code points are counted before trimming: 250 letters followed by 6 spaces make 256 and are
    // refused, though the trimmed name would have 250.
    return Fail(ErrConnectorInvalid);
  }
  const std::string name(TrimSpace(displayName));
  auto change = [&](const orm::Session& tx, const ConnectorAccess& access) -> Result<Change> {
    const bool shared = connectorScope(access.Connection.ScopeType) == kConnectorScopeWorkspace;
    // Permission is tested before the version, so a caller without sharing rights learns nothing
    // about whether its version is current.
    if (shared && !access.CanEditSharing) return Fail(ErrConnectorForbidden);
    if (!sameVersion(access, version)) return Fail(ErrConnectorConflict);
    // "whole_workspace" is tolerated on a personal connection but not stored, since the grant
    // columns are written only for shared ones.
    if (!shared && ((!grantMode.empty() && grantMode != kConnectorGrantWholeWorkspace) ||
                    !memberUserIDs.empty())) {
      return Fail(ErrConnectorInvalid);
    }
    orm::ColumnMap columns;
    columns.Set("display_name", name);
    if (shared) {
      // The grant is worked out on the open transaction, after the connection row is locked, which
      // keeps the lock order of connection first, members second. Its result is stored as the
      // member_user_ids text.
      Result<std::string> members =
          connectorGrant(db.WithTx(tx), ctx, workspaceID, grantMode, memberUserIDs);
      if (!members) return Fail(members.error());
      columns.Set("grant_mode", std::string(grantMode));
      columns.Set("member_user_ids", std::move(*members));
    }
    return Change(std::move(columns));
  };
  return connectorMutateConnection(db, ctx, workspaceID, userID, connectionID, change);
}

Result<TobConnectorConnectionPO> ConnectorSetEnabled(const Database& db, const Context& ctx,
                                                     std::string_view workspaceID, int64_t userID,
                                                     std::string_view connectionID, bool enabled,
                                                     int64_t version) {
  auto change = [&](const orm::Session&, const ConnectorAccess& access) -> Result<Change> {
    if (!access.CanManage) return Fail(ErrConnectorForbidden);
    if (enabled && connectorScope(access.Connection.ScopeType) == kConnectorScopeWorkspace &&
        !access.CanUse) {
      return Fail(ErrConnectorForbidden);
    }
    if (!sameVersion(access, version)) return Fail(ErrConnectorConflict);
    // Only enabling depends on the status; a connection waiting for re-authorisation can still be
    // switched off.
    if (enabled && access.Connection.Status != kConnectorStatusActive) {
      return Fail(ErrConnectorConflict);
    }
    // The present value is not compared, so enabling an enabled connection at version 4 still
    // makes it 5, and other holders of 4 must read again.
    return Change(orm::ColumnMap{{"enabled", enabled}});
  };
  return connectorMutateConnection(db, ctx, workspaceID, userID, connectionID, change);
}

Result<std::string> ConnectorDeleteReturningProvider(const Database& db, const Context& ctx,
                                                     std::string_view workspaceID, int64_t userID,
                                                     std::string_view connectionID) {
  auto change = [&](const orm::Session& tx, const ConnectorAccess& access) -> Result<Change> {
    if (!access.CanManage) return Fail(ErrConnectorForbidden);
    // No version is compared here, yet the shared update still matches on the version read under
    // the lock.
    return Change(orm::ColumnMap{{"removed_at", tx.Now()}, {"enabled", false}});
  };
  Result<Connection> removed =
      connectorMutateConnection(db, ctx, workspaceID, userID, connectionID, change);
  if (!removed) return Fail(removed.error());
  return std::move(removed->ProviderKey);
}

Status ConnectorDelete(const Database& db, const Context& ctx, std::string_view workspaceID,
                       int64_t userID, std::string_view connectionID) {
  Result<std::string> provider =
      ConnectorDeleteReturningProvider(db, ctx, workspaceID, userID, connectionID);
  if (!provider) return Fail(provider.error());
  return Ok();
}

Status ConnectorMarkReauthorizationRequired(const Database& db, const Context& ctx,
                                            std::string_view workspaceID, int64_t userID,
                                            std::string_view connectionID, int64_t version) {
  auto change = [&](const orm::Session&, const ConnectorAccess& access) -> Result<Change> {
    if (!access.CanUse) return Fail(ErrConnectorForbidden);
    // Tested before the version so that repeated reports agree: if two callers both hold version
    // 5, the first writes 6 and the second, still with 5, finds the mark and succeeds.
    if (access.Connection.Status == kConnectorStatusReauthorize) return Change();
    if (version != access.Connection.Version) return Fail(ErrConnectorConflict);
    // Status and flag change together, and ConnectorSetEnabled then refuses to enable the
    // connection until its status is "active" again.
    return Change(
        orm::ColumnMap{{"status", std::string(kConnectorStatusReauthorize)}, {"enabled", false}});
  };
  Result<Connection> marked =
      connectorMutateConnection(db, ctx, workspaceID, userID, connectionID, change);
  if (!marked) return Fail(marked.error());
  return Ok();
}

}  // namespace zelnor::database
