// The runs of the legacy agent: one row of agent_runs per chat turn of a thread, linking the turn
// to the event stream that carries its output. The table is the host's; nothing here creates it.
//
//   Status st = CreateAgentRun(db, ctx, run);
//   Result<AgentRunPO> r = GetAgentRunByThreadIDAndTurn(db, ctx, "thread-1", 3);
//   Result<std::vector<AgentRunPO>> latest = GetRunsByThreadID(db, ctx, "thread-1", 20);
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

// Inserts the row as given (a zero CreatedAt or UpdatedAt becomes the session's current time). A
// duplicate AgentRunID fails with the database's error.
Status CreateAgentRun(const Database& db, const Context& ctx, const AgentRunPO& run);

// The run of one turn of a thread; the one with the lowest AgentRunID when several match;
// orm::ErrRecordNotFound when none does.
Result<AgentRunPO> GetAgentRunByThreadIDAndTurn(const Database& db, const Context& ctx,
                                                std::string_view thread_id, int32_t turn);

// The runs of a thread, newest turn first; at most limit rows when limit is greater than 0, else
// all.
Result<std::vector<AgentRunPO>> GetRunsByThreadID(const Database& db, const Context& ctx,
                                                  std::string_view thread_id, int64_t limit);

}  // namespace zelnor::database
