// The agent family's internal helpers.
#pragma once

#include "zelnor/database/conversations/agent/node_outputs.h"

namespace zelnor::database {

// The key of a slot, each part trimmed of white space.
workflowAgentOutputSlotKey newWorkflowAgentOutputSlotKey(std::string_view projectID,
                                                         std::string_view nodeID,
                                                         std::string_view outputSlot);

// Locks the slot until the transaction of db (which must be bound to one) ends. PostgreSQL: the
// exclusive transaction advisory lock "SELECT pg_advisory_xact_lock(hashtextextended(?, 0))" of
// "workflow_agent_output_slot" + 0x1F + the key's text. Other dialects: a FOR UPDATE read of the
// slot's rows (which locks only rows that exist). The database's error is returned.
Status lockWorkflowAgentOutputSlot(const Database& db, const Context& ctx,
                                   const workflowAgentOutputSlotKey& key);

}  // namespace zelnor::database
