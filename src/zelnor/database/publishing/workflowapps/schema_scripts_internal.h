// The workflowapps family's internal helpers.
#pragma once

#include "zelnor/database/publishing/workflowapps/schema_scripts.h"

namespace zelnor::database {

// Sends script (with its own BEGIN ... COMMIT) as one batch on the handle's session. A handle
// bound to a transaction is refused before anything is sent, with an error naming the script
// that wraps orm::ErrInvalidTransaction: the script's COMMIT would end the caller's transaction
// half-way. The script's failure comes back unchanged.
Status runWorkflowAppSchemaScript(const Database& db, const Context& ctx, std::string_view name,
                                  std::string_view script);

const std::array<WorkflowAppSchemaScript, 7>& workflowAppSchemaScripts();

}  // namespace zelnor::database
