/*
 * Reads due events for a publisher and records their publication. The two calls are linked only by
 * the published_at column: marking an event takes it out of the next listing.
 */
#include "zelnor/database/timeline/tasks/outbox.h"

#include <string>

#include "zelnor/base/strings.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

namespace {
constexpr int kOutboxDefaultLimit = 100;
constexpr int kOutboxMaxLimit = 500;
}  // namespace

Result<std::vector<AgentPlatformActivityEventPO>> ListPendingAgentPlatformActivityEvents(
    const Database& db, const Context& ctx, int limit) {
  // An out-of-range limit falls back to the default and is not clamped, so 501 gives 100 rows, not
  // 500.
  if (limit < 1 || limit > kOutboxMaxLimit) limit = kOutboxDefaultLimit;
  return db.DB.Model<AgentPlatformActivityEventPO>()
      .Where("published_at IS NULL AND (next_publish_at IS NULL OR next_publish_at <= ?)",
             db.DB.Now())
      .Order("created_at ASC, task_event_seq ASC")
      .Limit(limit)
      .All(ctx);
}

Status MarkAgentPlatformActivityEventPublished(const Database& db, const Context& ctx,
                                               std::string_view eventID, Time at) {
  // Trimming serves only this test; the id is matched below exactly as it was passed.
  if (TrimSpace(eventID).empty()) return Ok();
  if (at.IsZero()) at = db.DB.Now();
  // The condition on published_at makes a repeated call match no row, so the attempt count does
  // not grow either.
  Result<int64_t> n = db.DB.Exec(
      ctx,
      "UPDATE agent_platform_activity_events SET published_at = ?, "
      "publish_attempts = publish_attempts + 1 WHERE event_id = ? AND published_at IS NULL",
      at, std::string(eventID));
  if (!n) return Fail(n.error());
  return Ok();
}

}  // namespace zelnor::database
