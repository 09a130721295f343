/*
 * Writes and reads agent_runs rows with one ORM call per function, under the caller's context, and
 * hands a database error back to the caller.
 */
#include "zelnor/database/conversations/agent/runs.h"

#include <utility>

namespace zelnor::database {

Status CreateAgentRun(const Database& db, const Context& ctx, const AgentRunPO& run) {
  // Create needs a mutable row and may fill in its zero times, so it gets a copy; the caller's run
  // does not show those times.
  AgentRunPO row = run;
  return db.DB.Create(ctx, &row);
}

Result<AgentRunPO> GetAgentRunByThreadIDAndTurn(const Database& db, const Context& ctx,
                                                std::string_view thread_id, int32_t turn) {
  AgentRunPO run;
  // First adds the primary key order and LIMIT 1, which is how the lowest AgentRunID wins.
  Status st = db.DB.Model<AgentRunPO>()
                  .Where("thread_id = ? AND turn = ?", thread_id, turn)
                  .First(ctx, &run);
  if (!st) return Fail(st.error());
  return run;
}

Result<std::vector<AgentRunPO>> GetRunsByThreadID(const Database& db, const Context& ctx,
                                                  std::string_view thread_id, int64_t limit) {
  orm::Query<AgentRunPO> q =
      db.DB.Model<AgentRunPO>().Where("thread_id = ?", thread_id).Order("turn DESC");
  if (limit > 0) q.Limit(limit);
  return q.All(ctx);
}

}  // namespace zelnor::database
