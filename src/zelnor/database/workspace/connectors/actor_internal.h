// The internal helpers of actor.h: shared by the family's own sources and tests only.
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
#include "zelnor/database/workspace/connectors/actor.h"
#include "zelnor/database/workspace/connectors/records.h"

namespace zelnor::database {

// userID > 0 and the marker names exactly it.
bool connectorAdminRead(const Context& ctx, int64_t userID);
// "owner", "admin" or "member".
bool connectorWorkspaceRole(std::string_view role);
// The request's own admission of userID to workspaceID when it admits, else the admissions map's
// entry for userID when its user, workspace and unexpired time match; else not admitted.
workspaceownership::AdmissionLookup workspaceActorAdmission(const Context& ctx, int64_t userID,
                                                            std::string_view workspaceID);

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

}  // namespace zelnor::database
