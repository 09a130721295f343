// The built-in utility tools of the catalogue.
#pragma once

#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

struct WorkflowUtilityToolDefinition {
  std::string_view ToolID;
  std::string_view Kind;  // "video" or "image"
};

// The fifteen built-in tools, in seed order.
const std::vector<WorkflowUtilityToolDefinition>& workflowUtilityToolDefinitions();

// Inserts every built-in tool that is missing ("active", zero counts) in one statement; existing
// tools keep their status and counts. The database's error is returned unchanged.
Status SeedWorkflowUtilityTools(const Database& db, const Context& ctx);

}  // namespace zelnor::database
