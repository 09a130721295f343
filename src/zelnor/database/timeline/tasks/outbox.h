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
#pragma once

#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/timeline/tasks/records.h"

namespace zelnor::database {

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
