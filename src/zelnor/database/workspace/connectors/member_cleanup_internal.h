// The internal helpers of member_cleanup.h: shared by the family's own sources and tests only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/connectors/member_cleanup.h"
#include "zelnor/database/workspace/connectors/records.h"
#include "zelnor/orm/args.h"

namespace zelnor::database {

// The unified capture on the caller's transaction (tx): the live workspace connections of the
// storage ids that would change and the open workspace attempts that involve the member.
Result<ConnectorMemberCleanup> captureConnectorMemberCleanup(
    const Database& tx, const Context& ctx, std::string_view workspaceID,
    std::span<const std::string> storageIDs, int64_t userID, std::string_view globalUID);
// The columns that the member's departure changes on a unified connection (nullopt: none): the
// connection retired when the member owns or authorised it, else the member dropped from its
// list. The member's ids must agree with the row's authorising identity (else
// ErrConnectorIdentity); a malformed member list is ErrConnectorInvalid.
Result<std::optional<orm::ColumnMap>> connectorMemberUpdates(const TobConnectorConnectionPO& row,
                                                             int64_t userID,
                                                             std::string_view globalUID, Time now);
// Whether the member started the attempt or is among the members of its frozen intent.
Result<bool> connectorAttemptInvolvesMember(const TobConnectorAttemptPO& attempt, int64_t userID,
                                            std::string_view globalUID);
// The unified apply of a snapshot whose storage ids are checked.
Status applyConnectorMemberCleanup(const Database& db, const Context& ctx,
                                   const AdsMemberCleanup& snapshot,
                                   std::span<const std::string> storageIDs);

}  // namespace zelnor::database
