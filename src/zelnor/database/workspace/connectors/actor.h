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

// userID > 0 and the marker names exactly it.
bool connectorAdminRead(const Context& ctx, int64_t userID);
// "owner", "admin" or "member".
bool connectorWorkspaceRole(std::string_view role);
// The request's own admission of userID to workspaceID when it admits, else the admissions map's
// entry for userID when its user, workspace and unexpired time match; else not admitted.
workspaceownership::AdmissionLookup workspaceActorAdmission(const Context& ctx, int64_t userID,
                                                            std::string_view workspaceID);

// ---- actors

// The request's actor: a request scope of another user is ErrConnectorForbidden before any
// statement; otherwise connectorSubject.
Result<ConnectorActorRecord> connectorActor(const Database& db, const Context& ctx,
                                            std::string_view workspaceID, int64_t userID,
                                            bool lock);
// Any user in the workspace: ErrConnectorInvalid for a blank workspace id or userID <= 0 (no
// statement); the account-deletion check (fenced: ErrConnectorForbidden); without a request scope
// one is made from the marker or the user's admission (none: ErrConnectorForbidden); then
// requestConnectorActor.
Result<ConnectorActorRecord> connectorSubject(const Database& db, const Context& ctx,
                                              std::string_view workspaceID, int64_t userID,
                                              bool lock);
// The final step on a context with a request scope; nullopt (not resolved) without one.
Result<std::optional<ConnectorActorRecord>> requestConnectorActor(const Database& db,
                                                                  const Context& ctx,
                                                                  std::string_view workspaceID,
                                                                  int64_t userID, bool lock);

// ---- legacy workspace ids

// The legacy id under which older rows of the workspace are stored, when the caller named it by
// its public id; "" when there is none. An ambiguous mapping is ErrConnectorConflict. When the
// caller named another id (a legacy id), "" too, but a workspaces row whose public id is that id
// (another workspace's) is ErrConnectorConflict. On SQLite a missing workspaces table means no
// alias.
Result<std::string> connectorLegacyWorkspaceAlias(const Database& db, const Context& ctx,
                                                  std::string_view workspaceID,
                                                  const ConnectorActorRecord* actor);
// The error says a table is missing ("no such table", "42p01", or "relation" with "does not
// exist", in any case).
bool isMissingConnectorLegacyMappingTable(const Error& err);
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
