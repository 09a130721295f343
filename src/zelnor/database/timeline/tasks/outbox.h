// The outbox reader that the host's publisher calls: the due unpublished events of every task, and
// marking one published. Each is one statement on the handle's session bound to ctx, takes no
// lock, and returns the database's error as it came.
//
//   Result<std::vector<AgentPlatformActivityEventPO>> due =
//       ListPendingAgentPlatformActivityEvents(db, ctx, 100);
//   for (const auto& ev : *due) {
//     ... deliver ...
//     Status st = MarkAgentPlatformActivityEventPublished(db, ctx, ev.EventID, Time());
//   }
//
// The host provisions the events table; the reader's index is its migration's, and
// kAgentPlatformOutboxIndexSQL is its DDL (the tests build it from there): the unpublished
// events in the reader's order, so that a poll reads its page and not the published history.
//
// sweep paging: exempt ListPendingAgentPlatformActivityEvents, a poll without a cursor: the
// publisher marks what it read, so the next poll starts at the next unpublished event.
#pragma once

#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/timeline/tasks/records.h"

namespace zelnor::database {

// The outbox reader's partial index, for the host's migration.
inline constexpr std::string_view kAgentPlatformOutboxIndexSQL =
    "CREATE INDEX IF NOT EXISTS idx_agent_platform_activity_events_unpublished ON "
    "agent_platform_activity_events (created_at, task_event_seq) WHERE published_at IS NULL";

// The events with published_at NULL whose next_publish_at is NULL or not after now (the session
// clock at the call), oldest created_at first and, among equal times, in task_event_seq order; at
// most limit rows, where a limit outside 1..500 means 100.
Result<std::vector<AgentPlatformActivityEventPO>> ListPendingAgentPlatformActivityEvents(
    const Database& db, const Context& ctx, int limit);

// Sets published_at = at (zero: now, in UTC) and publish_attempts + 1 on the event with that id
// that is not yet published. An id that is blank after trimming sends nothing; an unknown or
// already published event changes nothing (the first publication time stays); neither is an error.
Status MarkAgentPlatformActivityEventPublished(const Database& db, const Context& ctx,
                                               std::string_view eventID, Time at);

}  // namespace zelnor::database
