// The internal helpers of access.h: shared by the family's own sources and tests only.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/connectors/access.h"
#include "zelnor/database/workspace/connectors/records.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// The scope as the slot queries read it: "" is "user".
std::string_view connectorScope(std::string_view scope);

// The live row with that id under that workspace id; ErrConnectorNotFound when none (or for a
// blank id, without a statement).
Result<TobConnectorConnectionPO> connectorRead(const Database& db, const Context& ctx,
                                               std::string_view workspaceID,
                                               std::string_view connectionID, bool lock);
// As connectorRead, restricted to the user's personal rows and the workspace's rows.
Result<TobConnectorConnectionPO> connectorReadForActor(const Database& db, const Context& ctx,
                                                       std::string_view workspaceID, int64_t userID,
                                                       std::string_view connectionID, bool lock);
// As connectorReadForActor, also under the legacy id (a row found there comes back with its
// WorkspaceID set to workspaceID in memory).
Result<TobConnectorConnectionPO> connectorReadForActorWithAlias(
    const Database& db, const Context& ctx, const ConnectorActorRecord& actor,
    std::string_view workspaceID, std::string_view legacyID, int64_t userID,
    std::string_view connectionID, bool lock);
// The live row of a slot, at most one.
Result<std::optional<TobConnectorConnectionPO>> connectorScopedSlot(
    const Database& db, const Context& ctx, std::string_view workspaceID, int64_t userID,
    std::string_view providerKey, std::string_view scope, bool lock);
// Every provider key with a row, live or removed, in the slots of the workspace id and scope.
Result<std::set<std::string>> connectorOccupiedSlots(const Database& db, const Context& ctx,
                                                     std::string_view workspaceID, int64_t userID,
                                                     std::string_view scope);
// Whether the slot holds any row, live or removed.
Result<bool> connectorSlotOccupied(const Database& db, const Context& ctx,
                                   std::string_view workspaceID, int64_t userID,
                                   std::string_view scope, std::string_view providerKey);
// The live slot row under the workspace id, else (with a legacy id and the slot unoccupied under
// the workspace id) the live legacy slot row; a legacy row of another public workspace is
// ErrConnectorConflict.
Result<std::optional<TobConnectorConnectionPO>> connectorEffectiveSlot(
    const Database& db, const Context& ctx, const ConnectorActorRecord& actor,
    std::string_view workspaceID, std::string_view legacyID, int64_t userID,
    std::string_view providerKey, std::string_view scope, bool lock);
// Removes the live rows of the legacy slot that belong to the public workspace, except the
// excluded id; nothing for an empty legacy or public id.
Status connectorTombstoneLegacySlot(const Database& db, const Context& ctx,
                                    std::string_view legacyID, std::string_view publicID,
                                    std::string_view excludedID, int64_t userID,
                                    std::string_view providerKey, std::string_view scope, Time now);

// The stored member list: at most 21002 bytes, a JSON array (null: empty) of at most 1000 64-bit
// ids, each above 0 and once; anything else ErrConnectorInvalid.
Result<std::vector<int64_t>> connectorMemberIDs(std::string_view text);

// The effective owner, every user under "whole_workspace", the listed members under
// "specific_members" (an invalid list grants nobody).
bool connectorGranted(const TobConnectorConnectionPO& row, int64_t userID);

// What the actor may do with the row.
Result<ConnectorAccess> connectorAccess(const Database& db, const Context& ctx,
                                        const ConnectorActorRecord& actor,
                                        const TobConnectorConnectionPO& row, bool lock);

// Actor, legacy alias, row (through the alias) and access for one connection, each read with the
// lock flag; *legacyID (when given) receives the alias ("" when none). A blank id is
// ErrConnectorNotFound without a statement.
Result<ConnectorAccess> connectorResolveAccess(const Database& db, const Context& ctx,
                                               std::string_view workspaceID, int64_t userID,
                                               std::string_view connectionID, bool lock,
                                               std::string* legacyID = nullptr);

// Actor, alias, row and access for one connection; with manage CanManage must hold, else
// (for use) CanUse: a workspace row that does not grant the user is ErrConnectorForbidden, every
// other refusal ErrConnectorIdentity.
Result<ConnectorAccess> connectorAccessConnection(const Database& db, const Context& ctx,
                                                  std::string_view workspaceID, int64_t userID,
                                                  std::string_view connectionID, bool manage,
                                                  bool lock);

// Whether the attempt belongs to the actor (slot: the attempt's slot row, or null).
Status connectorAttemptAccess(const Database& db, const Context& ctx,
                              const ConnectorActorRecord& actor,
                              const TobConnectorAttemptPO& attempt,
                              const TobConnectorConnectionPO* slot);

}  // namespace zelnor::database
