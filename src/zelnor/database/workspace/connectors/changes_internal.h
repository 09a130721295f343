// The internal helpers of changes.h: shared by the family's own sources and tests only.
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
#include "zelnor/database/workspace/connectors/changes.h"
#include "zelnor/database/workspace/connectors/records.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// Runs change on the connection in one transaction and returns the row after it (removed rows
// included), or the row as read when the change writes nothing. A blank or padded id is refused
// without a statement (ErrConnectorNotFound, also orm::ErrRecordNotFound).
Result<TobConnectorConnectionPO> connectorMutateConnection(const Database& db, const Context& ctx,
                                                           std::string_view workspaceID,
                                                           int64_t userID,
                                                           std::string_view connectionID,
                                                           const ConnectorChange& change);

}  // namespace zelnor::database
