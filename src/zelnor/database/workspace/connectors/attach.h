// Attaching an authorised attempt, and freezing the sharing intent into an attempt.
//
// Attach runs inside the attempt change frame (attempts.h: the attempt row, then the slot, locked
// FOR UPDATE) and completes the attempt in the same transaction that writes the connection:
//   - no slot (a first-time attempt): a new connection at version 1, refused when a connection of
//     the same slot was removed since the attempt began;
//   - a slot in namespace "connector": the slot's row renewed in place (same id, version + 1,
//     sharing and display name kept);
//   - a slot in namespace "ads": the slot's row retired (removed, disabled, version + 1) and a copy
//     with a new id inserted at that same version.
// Rows of the slot still stored under the workspace's legacy id are removed in the same
// transaction. The slot's row changes only under a compare-and-set on id, version and live state,
// and inserts that write no row are conflicts, so a concurrent change turns attach into
// ErrConnectorConflict. A completed attempt replays: attach returns the connection it made.
//
// A frozen intent (begin with sharing, or a freeze before the provider flow has progressed) takes
// the place of attach's own display name and sharing.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/connectors/records.h"

namespace zelnor::database {

// ConnectorBeginAttempt with the intent {display name, grant mode, members} in the context.
Result<TobConnectorAttemptPO> ConnectorBeginAttemptWithSharing(
    const Database& db, const Context& ctx, TobConnectorAttemptPO proposed,
    std::string_view displayName, std::string_view grantMode, const std::vector<int64_t>& members);

// Freezes the intent into the attempt: too late once an authorisation id, setup reference or
// redirect URL is stored without an intent, and only the same encoding once frozen (else
// ErrConnectorConflict). A completed attempt is checked against the intent as well.
Result<TobConnectorAttemptPO> ConnectorFreezeAttemptMetadata(const Database& db, const Context& ctx,
                                                             const TobConnectorAttemptPO* expected,
                                                             std::string_view displayName,
                                                             std::string_view grantMode,
                                                             const std::vector<int64_t>& members);

// Makes or renews the connection of an "active" attempt carrying the expected attempt's
// authorisation id, and completes the attempt. A display name of more than 255 code points, or a
// NUL byte or invalid UTF-8 in any text argument, is ErrConnectorInvalid before any statement.
Result<TobConnectorConnectionPO> ConnectorAttachWithSharing(const Database& db, const Context& ctx,
                                                            const TobConnectorAttemptPO* expected,
                                                            std::string_view accountLabel,
                                                            std::string_view displayName,
                                                            std::string_view grantMode,
                                                            const std::vector<int64_t>& members);
// ConnectorAttachWithSharing with no display name, "whole_workspace" and no members.
Result<TobConnectorConnectionPO> ConnectorAttach(const Database& db, const Context& ctx,
                                                 const TobConnectorAttemptPO* expected,
                                                 std::string_view accountLabel);

}  // namespace zelnor::database
