// The workflowapps family's internal helpers.
#pragma once

#include "zelnor/database/publishing/workflowapps/utility_tools.h"

namespace zelnor::database {

// The two scripts of the utility tool tables, each one transaction under a lock timeout of 10
// seconds and a transaction-level advisory lock of its fixed name:
// workflowUtilityToolsSchemaSQL() creates the three tables and idx_utility_tool_likes_user when
// missing and inserts the built-in tools that are missing ("active", zero counts);
// workflowUtilityToolBaselineSQL() locks every tool row (FOR UPDATE) and sets each built-in tool's
// counts to its baseline plus its like and use rows (tools outside the list keep theirs). Both
// are built once from WorkflowUtilityToolDefinitions().
const std::string& workflowUtilityToolsSchemaSQL();

const std::string& workflowUtilityToolBaselineSQL();

}  // namespace zelnor::database
