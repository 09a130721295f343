// The agent family's internal helpers.
#pragma once

#include "zelnor/database/conversations/agent/continuation.h"

namespace zelnor::database {

// Applies updates to the run "run_id = ?" in one transaction: reads its continuation_context_json
// under a row lock (FOR UPDATE), merges the new context into it and writes every entry of updates
// with the context replaced by the merge (the caller's map is not changed). The new context is
// updates["continuation_context_json"]: JSON, text or bytes are its bytes; absent or NULL is an
// empty context; any other value fails with "unsupported continuation context value". That and a
// key that is not a column of the run, or is its primary key (orm::ErrInvalidColumn), fail before
// any statement. A missing run is no error and nothing is written. A merge refused by the billing
// rules is returned and the run keeps every stored value.
Status updateAgentPlatformContinuation(const Database& db, const Context& ctx,
                                       std::string_view runID, const orm::ColumnMap& updates);

// The check the session's Updates makes of a column map, made before a transaction opens: every
// key a declared column of schema, none of the primary key, none named twice
// (orm::ErrInvalidColumn).
Status checkAgentPlatformUpdateColumns(const orm::Schema& schema, const orm::ColumnMap& updates);

}  // namespace zelnor::database
