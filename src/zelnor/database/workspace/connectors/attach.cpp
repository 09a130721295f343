/*
 * Turns an authorisation attempt into a stored connection. An attempt is begun, optionally has its
 * name and sharing frozen, and is then attached; freezing and attaching each pass a callback to
 * connectorMutateAttempt, which hands it the session, the actor, the attempt row and the slot's
 * connection, if there is one. Attaching inserts a first connection, or, when a slot exists,
 * replaces its row for the ads namespace and renews it in place for others. Changes to an existing
 * slot are guarded by its version, and a lost race is reported as ErrConnectorConflict.
 */
#include "zelnor/database/workspace/connectors/attach.h"

#include <optional>
#include <string>
#include <utility>

#include "zelnor/base/ids.h"
#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/base/time.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/connectors/access.h"
#include "zelnor/database/workspace/connectors/access_internal.h"
#include "zelnor/database/workspace/connectors/actor.h"
#include "zelnor/database/workspace/connectors/actor_internal.h"
#include "zelnor/database/workspace/connectors/attempts.h"
#include "zelnor/database/workspace/connectors/attempts_internal.h"
#include "zelnor/database/workspace/connectors/grants.h"
#include "zelnor/database/workspace/connectors/grants_internal.h"
#include "zelnor/database/workspace/connectors/listing.h"
#include "zelnor/database/workspace/connectors/records_internal.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

using Attempt = TobConnectorAttemptPO;
using Connection = TobConnectorConnectionPO;

// Counted in runes, not bytes: 255 two-byte letters pass, although they take 510 bytes.
constexpr size_t kAttachDisplayNameRunes = 255;
constexpr std::string_view kAttachStatusActive = "active";

// Reads an absent column as empty text, so the checks below need a single test for both.
std::string attachText(const std::optional<std::string>& s) { return s.value_or(std::string()); }

// Whether a connection of the attempt's slot was removed since the attempt began, under the
// attempt's workspace id or the actor's public id.
Result<bool> removedSinceBegin(const orm::Session& tx, const Context& ctx,
                               const ConnectorActorRecord& actor, const Attempt& row) {
  std::vector<std::string> ids{row.WorkspaceID};
  // Adds the public id if it is set and differs, so the same id is not queried twice.
  if (!actor.PublicID().empty() && actor.PublicID() != row.WorkspaceID) {
    ids.push_back(actor.PublicID());
  }
  const std::string scope(connectorScope(row.ScopeType));
  const Time since = row.CreatedAt.value_or(Time());
  for (const std::string& id : ids) {
    // The bound is inclusive: a removal at the very instant the attempt began counts as one made
    // since.
    auto query = tx.Model<Connection>().Where(
        "workspace_id = ? AND provider_key = ? AND scope_type = ? AND removed_at IS NOT NULL AND "
        "removed_at >= ?",
        id, row.ProviderKey, scope, since);
    // A user-scoped slot belongs to one user, so another user's removal must not block this one.
    // In a workspace scope a removal by anyone counts.
    if (scope == kConnectorScopeUser) query.Where("user_id = ?", row.UserID);
    Result<int64_t> n = query.Count(ctx);
    if (!n) return Fail(n.error());
    if (*n > 0) return true;
  }
  return false;
}

// The columns an authorisation carries from the attempt into its connection.
void authorise(Connection& c, const Attempt& row, std::string_view accountLabel) {
  // Owner, display name, grant mode and members are left alone here, so a replacement copied from
  // the old row keeps them.
  c.WorkspaceID = row.WorkspaceID;
  c.AuthorizationID = attachText(row.AuthorizationID);
  c.GlobalUID = row.GlobalUID;
  c.OstrandeWorkspaceID = row.OstrandeWorkspaceID;
  c.PluginID = row.PluginID;
  c.Source = row.Source;
  c.ProviderPluginID = row.ProviderPluginID;
  c.AuthorizedByUserID = row.UserID;
  c.AccountLabel = std::string(accountLabel);
  c.Enabled = true;
  c.Status = std::string(kAttachStatusActive);
}

// Inserts the connection; a skipped insert (a live slot taken meanwhile) is a conflict.
Status insertConnection(const orm::Session& tx, const Context& ctx, Connection* c) {
  Result<int64_t> n =
      tx.Model<Connection>().OnConflict(orm::OnConflict::DoNothing()).Create(ctx, c);
  if (!n) return Fail(n.error());
  if (*n != 1) return ErrConnectorConflict;
  return Ok();
}

// What the caller asked for, or the frozen intent in its place. The label borrows the caller's
// text; the other fields are owned, because the intent may overwrite them. Replacing and renewing
// use the label alone.
struct AttachArgs {
  std::string_view accountLabel;
  std::string displayName;  // trimmed
  std::string grantMode;
  std::vector<int64_t> members;
};

// The connection of a first-time attempt.
Result<Connection> attachFirst(const Database& txdb, const orm::Session& tx, const Context& ctx,
                               const Attempt& row, const AttachArgs& args, Time now) {
  Connection c;
  if (connectorScope(row.ScopeType) == kConnectorScopeWorkspace) {
    // Produces the stored member text from the grant mode and members; a refusal ends the attach
    // before the connection is inserted.
    Result<std::string> members =
        connectorGrant(txdb, ctx, row.WorkspaceID, args.grantMode, args.members);
    if (!members) return Fail(members.error());
    c.MemberUserIDs = std::move(*members);
  } else {
    // A user-scoped connection is stored with an empty member list, whatever members were passed.
    c.MemberUserIDs = "[]";
  }
  c.ID = NewUUIDv4();
  authorise(c, row, args.accountLabel);
  c.UserID = row.UserID;
  c.ScopeType = std::string(connectorScope(row.ScopeType));
  c.ProviderKey = row.ProviderKey;
  // On a first attach the attempt's user is holder, owner and authoriser at once.
  c.OwnerUserID = row.UserID;
  c.GrantMode = args.grantMode;
  c.DisplayName = args.displayName;
  c.Version = 1;
  c.CreatedAt = now;
  c.UpdatedAt = now;
  if (Status st = insertConnection(tx, ctx, &c); !st) return Fail(st.error());
  return c;
}

// Retires the slot's row, or (renew) re-authorises it in place, under a compare-and-set.
Status updateSlot(const orm::Session& tx, const Context& ctx, const Connection& slot,
                  const orm::ColumnMap& columns) {
  // Matches the version the caller read. If the slot was read at version 4 and another writer has
  // since made it 5, no row matches and the result is a conflict.
  Result<int64_t> n =
      tx.Model<Connection>()
          .Where("id = ? AND version = ? AND removed_at IS NULL", slot.ID, slot.Version)
          .Updates(ctx, columns);
  if (!n) return Fail(n.error());
  if (*n != 1) return ErrConnectorConflict;
  return Ok();
}

// Keeps the connection's id, owner, name and sharing. The columns repeat those set by authorise,
// so a column added there is needed here too.
Result<Connection> attachRenew(const Database& txdb, const orm::Session& tx, const Context& ctx,
                               const Attempt& row, const Connection& slot,
                               std::string_view accountLabel, Time now) {
  orm::ColumnMap columns;
  columns.Set("workspace_id", row.WorkspaceID);
  columns.Set("authorization_id", attachText(row.AuthorizationID));
  columns.Set("global_uid", row.GlobalUID);
  columns.Set("ostrande_workspace_id", row.OstrandeWorkspaceID);
  columns.Set("plugin_id", row.PluginID);
  columns.Set("source", row.Source);
  columns.Set("provider_plugin_id", row.ProviderPluginID);
  columns.Set("authorized_by_user_id", row.UserID);
  columns.Set("account_label", std::string(accountLabel));
  columns.Set("enabled", true);
  columns.Set("status", std::string(kAttachStatusActive));
  columns.Set("version", slot.Version + 1);
  columns.Set("updated_at", now);
  if (Status st = updateSlot(tx, ctx, slot, columns); !st) return Fail(st.error());
  // Reads the row back, because the update sets some columns and the caller needs the whole
  // connection. The lookup uses the attempt's workspace id, which the update has just written.
  return connectorRead(txdb, ctx, row.WorkspaceID, slot.ID, false);
}

// Retires the old row and inserts a copy under a new id. The order matters: while the old row is
// live it holds the slot, and the insert would be skipped and reported as a conflict.
Result<Connection> attachReplace(const orm::Session& tx, const Context& ctx, const Attempt& row,
                                 const Connection& slot, std::string_view accountLabel, Time now) {
  orm::ColumnMap retire;
  retire.Set("removed_at", now);
  retire.Set("enabled", false);
  retire.Set("version", slot.Version + 1);
  retire.Set("updated_at", now);
  if (Status st = updateSlot(tx, ctx, slot, retire); !st) return Fail(st.error());
  // Starts from the old row, which carries over its holder, owner, scope, provider, name and
  // sharing.
  Connection c = slot;
  c.ID = NewUUIDv4();
  authorise(c, row, accountLabel);
  c.RemovedAt.reset();
  // Continues the count instead of restarting at 1: from a slot at version 4, both the retired row
  // and the new one have version 5.
  c.Version = slot.Version + 1;
  c.CreatedAt = now;
  c.UpdatedAt = now;
  if (Status st = insertConnection(tx, ctx, &c); !st) return Fail(st.error());
  return c;
}

}  // namespace

// Carries the name and sharing in the context, so the attempt itself goes to ConnectorBeginAttempt
// as proposed.
Result<TobConnectorAttemptPO> ConnectorBeginAttemptWithSharing(
    const Database& db, const Context& ctx, TobConnectorAttemptPO proposed,
    std::string_view displayName, std::string_view grantMode, const std::vector<int64_t>& members) {
  const Context withIntent =
      WithConnectorMetadataIntent(ctx, std::string(displayName), std::string(grantMode), members);
  return ConnectorBeginAttempt(db, withIntent, std::move(proposed));
}

// Fixes the name and sharing on an attempt, so that attaching later uses them over its own
// arguments. Repeating the call with the same values is accepted; different values are a conflict.
Result<TobConnectorAttemptPO> ConnectorFreezeAttemptMetadata(const Database& db, const Context& ctx,
                                                             const TobConnectorAttemptPO* expected,
                                                             std::string_view displayName,
                                                             std::string_view grantMode,
                                                             const std::vector<int64_t>& members) {
  if (expected == nullptr || !connectorStorableText({displayName, grantMode})) {
    return Fail(ErrConnectorInvalid);
  }
  const ConnectorMetadataIntent intent{std::string(displayName), std::string(grantMode), members};
  auto change = [&](const orm::Session& tx, const ConnectorActorRecord&, Attempt& row,
                    const TobConnectorConnectionPO*) -> Status {
    // An attempt without an intent can take one just until it has an authorisation, a setup
    // reference or a redirect address; after that it is too late to fix the sharing.
    if (row.MetadataIntent.empty() &&
        (!attachText(row.AuthorizationID).empty() || !attachText(row.SetupReference).empty() ||
         !attachText(row.RedirectURL).empty())) {
      return ErrConnectorConflict;
    }
    // Encoded on the transaction's handle, so any reads it makes belong to the same transaction as
    // the change.
    Result<std::string> encoded =
        connectorEncodeIntent(db.WithTx(tx), ctx, row.WorkspaceID, row.ScopeType, intent);
    if (!encoded) return Fail(encoded.error());
    // Compares the encoded texts, so equality depends on the encoder giving the same text for the
    // same intent.
    if (!row.MetadataIntent.empty() && row.MetadataIntent != *encoded) return ErrConnectorConflict;
    row.MetadataIntent = std::move(*encoded);
    return Ok();
  };
  Result<Attempt> frozen = connectorMutateAttempt(db, ctx, expected, change);
  if (!frozen) return Fail(frozen.error());
  const Context asked =
      WithConnectorMetadataIntent(ctx, intent.DisplayName, intent.GrantMode, intent.MemberUserIDs);
  // Checks the returned attempt as well, so success does not rest on the callback's comparison
  // alone.
  if (Status st = connectorCheckContextIntent(asked, *frozen); !st) return Fail(st.error());
  return frozen;
}

// Creates or updates the connection and records its id on the attempt. The name and sharing
// arguments matter for a first connection without a frozen intent.
Result<TobConnectorConnectionPO> ConnectorAttachWithSharing(const Database& db, const Context& ctx,
                                                            const TobConnectorAttemptPO* expected,
                                                            std::string_view accountLabel,
                                                            std::string_view displayName,
                                                            std::string_view grantMode,
                                                            const std::vector<int64_t>& members) {
  // The name is measured before it is trimmed, so surrounding spaces count towards the limit.
  if (expected == nullptr || CountRunes(displayName) > kAttachDisplayNameRunes ||
      !connectorStorableText({accountLabel, displayName, grantMode})) {
    return Fail(ErrConnectorInvalid);
  }
  // Brings the connection out of the callback; it stays empty if the callback did not complete.
  std::optional<Connection> made;
  auto change = [&](const orm::Session& tx, const ConnectorActorRecord& actor, Attempt& row,
                    const TobConnectorConnectionPO* slot) -> Status {
    AttachArgs args{accountLabel, std::string(TrimSpace(displayName)), std::string(grantMode),
                    members};
    // A frozen intent overrides the arguments: one with specific_members wins even when the caller
    // passes whole_workspace.
    if (!row.MetadataIntent.empty()) {
      std::optional<ConnectorMetadataIntent> frozen = connectorDecodeIntent(row.MetadataIntent);
      // An unreadable intent is a conflict; falling back to the arguments could share the
      // connection more widely than was agreed.
      if (!frozen) return ErrConnectorConflict;
      args.displayName = std::move(frozen->DisplayName);
      args.grantMode = std::move(frozen->GrantMode);
      args.members = std::move(frozen->MemberUserIDs);
    }
    const std::string authorization = attachText(row.AuthorizationID);
    // The row must still have the authorisation the caller saw. An attempt that was re-authorised
    // meanwhile does not match and is refused.
    if (row.State != kConnectorAttemptActive || authorization.empty() ||
        authorization != attachText(expected->AuthorizationID)) {
      return ErrConnectorConflict;
    }
    // An attempt without a target is for a new connection. If one in its slot was removed after
    // the attempt began, attaching would undo that removal.
    if (attachText(row.TargetID).empty()) {
      Result<bool> removed = removedSinceBegin(tx, ctx, actor, row);
      if (!removed) return Fail(removed.error());
      if (*removed) return ErrConnectorConflict;
    }
    // One time for the whole attach, so a retired row's removal equals its successor's creation.
    const Time now = tx.Now();
    const Database txdb = db.WithTx(tx);
    Result<std::string> alias = connectorLegacyWorkspaceAlias(txdb, ctx, row.WorkspaceID, &actor);
    if (!alias) return Fail(alias.error());
    Result<Connection> conn = slot == nullptr ? attachFirst(txdb, tx, ctx, row, args, now)
                              : connectorNamespace(row.Namespace) == kConnectorNamespaceAds
                                  ? attachReplace(tx, ctx, row, *slot, accountLabel, now)
                                  : attachRenew(txdb, tx, ctx, row, *slot, accountLabel, now);
    if (!conn) return Fail(conn.error());
    if (Status st = connectorTombstoneLegacySlot(txdb, ctx, *alias, actor.PublicID(), conn->ID,
                                                 row.UserID, row.ProviderKey, row.ScopeType, now);
        !st) {
      return Fail(st.error());
    }
    // Recorded so that the final lookup can find the connection when the callback left nothing in
    // made.
    row.ResultID = conn->ID;
    // An attached ads attempt is no longer active, so running this callback on it again ends in
    // the conflict above. Other namespaces keep their state here.
    if (connectorNamespace(row.Namespace) == kConnectorNamespaceAds) {
      row.State = std::string(kConnectorAttemptAttached);
    }
    // Moved out last, since the steps above still read the connection's id.
    made = std::move(*conn);
    return Ok();
  };
  Result<Attempt> attempt = connectorMutateAttempt(db, ctx, expected, change);
  if (!attempt) return Fail(attempt.error());
  // An empty value with a successful attempt means that this call made no connection; the one
  // named by the attempt's result is read instead.
  if (made.has_value()) return std::move(*made);
  return ConnectorGet(db, ctx, expected->WorkspaceID, expected->UserID,
                      attachText(attempt->ResultID));
}

// Attaches with no display name and whole-workspace sharing; an intent frozen on the attempt still
// takes precedence.
Result<TobConnectorConnectionPO> ConnectorAttach(const Database& db, const Context& ctx,
                                                 const TobConnectorAttemptPO* expected,
                                                 std::string_view accountLabel) {
  return ConnectorAttachWithSharing(db, ctx, expected, accountLabel, "",
                                    kConnectorGrantWholeWorkspace, {});
}

}  // namespace zelnor::database
