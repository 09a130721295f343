// Which connection rows an actor sees and what the actor may do with each: use it, manage it,
// edit its sharing, or re-authorise it.
//
// A connection occupies the slot (workspace id, provider key, scope, and for personal rows the
// user) under the workspace id where it is stored; the slot is live while it holds a row without
// removed_at and occupied while it holds any row. Rows written before public workspace ids sit
// under the workspace's legacy id and stay visible through the public id until the same slot is
// occupied under the public id. A row whose ostrande_workspace_id is not the actor's public id is
// never read for the actor (ErrConnectorNotFound).
//
// Lock order of one access check with the lock flag: the actor's users row (FOR SHARE), the
// connection row (FOR UPDATE), the owner's users row, the authoriser's users row (FOR SHARE, each
// only when it is not the actor). Nothing here writes except connectorTombstoneLegacySlot.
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
#include "zelnor/database/workspace/connectors/records.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// ---- rows and slots (lock: FOR UPDATE on the connection rows read)

// ---- grants and access

// The check on the main database, without a transaction and without locks.
Result<ConnectorAccess> ConnectorAccessConnection(const Database& db, const Context& ctx,
                                                  std::string_view workspaceID, int64_t userID,
                                                  std::string_view connectionID, bool manage);

// The use check inside the caller's transaction tx, which then holds the connection row FOR
// UPDATE and the users rows read FOR SHARE until it ends. A session outside a transaction is
// refused (orm::ErrInvalidTransaction) without a statement: its locks would end at once.
Result<ConnectorAccess> ConnectorUseForUpdate(const Database& db, const Context& ctx,
                                              const orm::Session& tx, std::string_view workspaceID,
                                              int64_t userID, std::string_view connectionID);

}  // namespace zelnor::database
