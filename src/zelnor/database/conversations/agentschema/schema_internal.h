// The agent schema set-up's internal helpers.
#pragma once

#include <span>

#include "zelnor/database/conversations/agentschema/schema.h"

namespace zelnor::database {

// The statements run on PostgreSQL only, after the others (pieces joined by "\n\t\t\t").
std::span<const AgentPlatformSchemaStatement> agentPlatformPostgresSchemaStatements();
// The statements run on SQLite only, after the others (pieces joined by "\n\t\t\t\t").
std::span<const AgentPlatformSchemaStatement> agentPlatformSQLiteSchemaStatements();

}  // namespace zelnor::database
