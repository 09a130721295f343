// What a caller sees of a workspace's connections: its personal connections and the workspace's
// shared ones, each with the caller's access; one connection inspected; the other users whose
// admissions the evaluation of the shared connections consults; and the check that a connection is
// still the one a caller looked at.
//
// None of these runs in a transaction or takes a lock. Only rows of the actor's public workspace
// (ostrande_workspace_id) are read. A listing reads at most 256 shared connections (257 are read
// to see an overflow, which is ErrConnectorConflict) and evaluates them all with one users read
// and at most one fence read, however many there are. Rows still stored
// under the workspace's legacy id are merged into the view while their slot is unoccupied under
// the public id, with WorkspaceID set to the id the caller named (in memory only).
//
// Listings (listing.h: ConnectorListAccess, ConnectorList, inspection, subject ids, the snapshot
// check) run without a transaction or locks; the shared rows are capped at 256 (257 read, more is
// ErrConnectorConflict, also after the legacy merge) and evaluated in memory after one users read
// (the ids as one array parameter) and at most one fence read (the keys likewise, guard on), so a
// listing sends the same statements for 1 or 256 shared rows. Changes (changes.h) all run through
// connectorMutateConnection: one transaction with the access check's locks, the change function,
// then an UPDATE that raises version under "id = ? AND version = ? AND removed_at IS NULL" (not one
// row: ErrConnectorConflict), the legacy move (workspace_id = the public id, the other live rows of
// the legacy slot tombstoned) and a re-read; AdminRead actors keep the flags the access rules give
// them. rollout.h mirrors a default personal workspace (workspaces and workspace_members;
// WorkspacePO carries the columns it writes): the host's workspaces has no unique key on
// workspace_id here, so concurrent mirrors of one public id queue on a transaction advisory lock of
// that id (AdvisoryLockKey("rollout-workspace-mirror", id)) before the two counts; mirrors of one
// owner with different public ids share no lock and may both write. An index on (workspace_id,
// scope_type, provider_key, user_id) is proposed to the host's migration, not built here.
//
// Benchmark: bench/connector_list_bench (what it measures and its figures: bench/README.md).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/connectors/records.h"

namespace zelnor::database {

// The most workspace connections a listing shows.
inline constexpr size_t kConnectorSharedLimit = 256;

// The caller's personal connections (oldest first), then the workspace connections the caller may
// see (by provider key), each with the caller's access. A personal row whose access check fails
// ends the listing with that error.
Result<std::vector<ConnectorAccess>> ConnectorListAccess(const Database& db, const Context& ctx,
                                                         std::string_view workspaceID,
                                                         int64_t userID);
// The rows of ConnectorListAccess: every personal row and the workspace rows the caller may use.
Result<std::vector<TobConnectorConnectionPO>> ConnectorList(const Database& db, const Context& ctx,
                                                            std::string_view workspaceID,
                                                            int64_t userID);
// The caller's access to one connection when the caller may use or manage it, or it is a workspace
// connection that grants the caller; else ErrConnectorForbidden. A blank id is
// ErrConnectorNotFound without a statement.
Result<ConnectorAccess> ConnectorInspectConnection(const Database& db, const Context& ctx,
                                                   std::string_view workspaceID, int64_t userID,
                                                   std::string_view connectionID);
// The row of ConnectorInspectConnection.
Result<TobConnectorConnectionPO> ConnectorGet(const Database& db, const Context& ctx,
                                              std::string_view workspaceID, int64_t userID,
                                              std::string_view connectionID);
// The owners and authorising users, other than the actor, of the workspace connections the actor
// may see (of one connection when connectionID is not empty), in order of first appearance; rows
// of another public workspace add nobody. A blank (white space only) id answers none without a
// statement.
Result<std::vector<int64_t>> SharedConnectorSubjectIDs(const Database& db, const Context& ctx,
                                                       std::string_view workspaceID,
                                                       int64_t actorUserID,
                                                       std::string_view connectionID);
// Ok when the connection seen by the caller (expected) is still live with the same version,
// authorisation, global uid and enabled flag, enabled, "active", and usable by the caller. No row
// or a blank id: ErrConnectorInvalid; a changed row: ErrConnectorConflict; not usable:
// ErrConnectorIdentity (or the use check's own refusal).
Status ConnectorCheckSnapshot(const Database& db, const Context& ctx, std::string_view workspaceID,
                              int64_t userID, const TobConnectorConnectionPO* expected);

}  // namespace zelnor::database
