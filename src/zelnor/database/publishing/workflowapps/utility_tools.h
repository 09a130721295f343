// The built-in utility tools of the catalogue.
//
// sweep replay: exempt EnsureWorkflowUtilityToolSchema, schema scripts (no key, no stored row to
// replay; running them again and at once is tested)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

struct WorkflowUtilityToolDefinition {
  std::string_view ToolID;
  std::string_view Kind;  // "video" or "image"
  // The counts shown before the catalogue kept its own: the baseline script sets each count to
  // its baseline plus the tool's like or use rows.
  int64_t BaselineLikes = 0;
  int64_t BaselineUses = 0;
};

// The fifteen built-in tools, in seed order.
const std::vector<WorkflowUtilityToolDefinition>& WorkflowUtilityToolDefinitions();

// Inserts every built-in tool that is missing ("active", zero counts) in one statement; existing
// tools keep their status and counts. The database's error is returned unchanged.
Status SeedWorkflowUtilityTools(const Database& db, const Context& ctx);

// Runs both scripts, in that order, through the app tables' script runner (a handle bound to a
// transaction is refused unsent). A missing handle, session or dialect: "workflow utility tool
// database is nil"; a dialect other than "postgres": nothing to do. Failures: "apply workflow
// utility tools schema: %w" and "apply workflow utility tool baseline: %w"; a failed script
// rolls back alone.
Status EnsureWorkflowUtilityToolSchema(const Database* db, const Context& ctx);

}  // namespace zelnor::database
