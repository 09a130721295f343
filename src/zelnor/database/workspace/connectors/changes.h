// Changes of one connection under a compare-and-set on its version: display name and sharing, the
// enabled flag, removal, and marking it for re-authorisation.
//
// Every change is one transaction (connectorMutateConnection). In a workspace with a legacy id it
// first reads the row without a lock and locks the row and the live rows of its legacy slot in
// ascending id (as the member clean-up locks connections); then the caller's users row FOR SHARE,
// the connection row FOR UPDATE, the owner's and the authoriser's users rows FOR SHARE (each only
// when it is not the caller), then members' rows FOR SHARE in ascending id when a grant is
// written; the UPDATE raises version by one under "id = ? AND version = ? AND removed_at IS NULL",
// and anything other than one changed row is ErrConnectorConflict. A row read through the
// workspace's legacy id moves to the public id on its first change, and the other live rows of its
// legacy slot are removed in the same transaction. An actor admitted by the administrative read
// marker changes nothing (ErrConnectorForbidden), whatever the row's owner. Errors pass
// connectorMapError.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/connectors/records.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// A change: given the open transaction and the caller's access to the locked row, the columns to
// write (nullopt: nothing is written) or an error.
using ConnectorChange = std::function<Result<std::optional<orm::ColumnMap>>(
    const orm::Session& tx, const ConnectorAccess& access)>;

// sweep idlist: exempt ConnectorUpdateMetadata, at most kConnectorGrantMemberLimit (1000) members
// (more is ErrConnectorInvalid before any statement)
// The display name (trimmed; 256 code points or more, a NUL byte or invalid UTF-8 in it or in the
// grant mode, or more than kConnectorGrantMemberLimit members, is ErrConnectorInvalid before any
// statement)
// and, on a workspace connection, its grant. Needs CanEditSharing on a workspace connection and
// the row's version (above 0); a personal connection takes only an empty or "whole_workspace" mode
// and no members.
Result<TobConnectorConnectionPO> ConnectorUpdateMetadata(
    const Database& db, const Context& ctx, std::string_view workspaceID, int64_t userID,
    std::string_view connectionID, int64_t version, std::string_view displayName,
    std::string_view grantMode, const std::vector<int64_t>& memberUserIDs);
// Sets enabled (written even when unchanged). Needs CanManage, CanUse to enable a workspace
// connection, the row's version, and status "active" to enable.
Result<TobConnectorConnectionPO> ConnectorSetEnabled(const Database& db, const Context& ctx,
                                                     std::string_view workspaceID, int64_t userID,
                                                     std::string_view connectionID, bool enabled,
                                                     int64_t version);
// Removes the connection (removed_at set, disabled) and returns its provider key. Needs CanManage;
// no version is asked for.
Result<std::string> ConnectorDeleteReturningProvider(const Database& db, const Context& ctx,
                                                     std::string_view workspaceID, int64_t userID,
                                                     std::string_view connectionID);
Status ConnectorDelete(const Database& db, const Context& ctx, std::string_view workspaceID,
                       int64_t userID, std::string_view connectionID);
// Moves an "active" connection to "reauthorization_required" and disables it. Needs CanUse and the
// row's version; a connection already marked is success without a write, whatever the version.
Status ConnectorMarkReauthorizationRequired(const Database& db, const Context& ctx,
                                            std::string_view workspaceID, int64_t userID,
                                            std::string_view connectionID, int64_t version);

}  // namespace zelnor::database
