// The actor of a connector operation: the caller's users row, the workspace as the caller named it
// and as the request resolved it, and whether the caller manages the workspace. The same
// resolution, run for another user, decides whether a connection's owner and authorising user still
// count. A user counts only while admitted to the workspace, not deleted, not fenced for account
// deletion and not under a risk block (connectorRiskBlocked).
//
// The request context carries the host's request scope and the caller's admission
// (workspaceownership); the store reads two further values of its own, each under a private key:
// the administrative read marker (a user id resolved without an admission and marked AdminRead)
// and the admissions of other users of the workspace (owners and authorising users of shared
// connections). The host sets them with WithConnectorAdminRead and WithWorkspaceActorAdmissions.
//
// Internal operations take the handle (bound to the caller's transaction or not) and the request
// context; with the lock flag the users row is read FOR SHARE, the first row lock of every
// connector change.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/connectors/records.h"

namespace zelnor::database {

// ---- context values

// A context whose administrative read marker names userID.
Context WithConnectorAdminRead(const Context& ctx, int64_t userID);

// A context that carries the admissions of other users, keyed by user id (its own copy).
Context WithWorkspaceActorAdmissions(const Context& ctx,
                                     std::map<int64_t, workspaceownership::Admission> admissions);

// ---- actors

// ---- legacy workspace ids

// The workspaces rows of the ids, matched on the public id (byPublicID) or on the legacy id: none
// and no statement for no ids (blank ids are dropped); "invalid historical workspace ID lookup"
// without a session or for more than 100 ids.
Result<std::vector<WorkspaceLegacyIDPO>> FindWorkspaceLegacyIDs(const Database& db,
                                                                const Context& ctx,
                                                                std::span<const std::string> ids,
                                                                bool byPublicID);

// The actor of workspaceID and userID on the main database, without row locks. (This operation
// hides the record's name; use ConnectorActorRecord for the type.)
Result<ConnectorActorRecord> ConnectorActor(const Database& db, const Context& ctx,
                                            std::string_view workspaceID, int64_t userID);

}  // namespace zelnor::database
