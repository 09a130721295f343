// Ad agent schedules, the runner's side: which schedules of a runtime scope are due, and the lease
// under which one runner turns a due schedule into one dispatched run.
//
// One firing, in order: list the due ids; claim each (a fresh lease token, pending_at set to the
// due time and kept across claims); start the run and mark it dispatched; finish with a status, an
// optional error code and the next due time. A runner that cannot go on releases the lease or
// lets it expire. Every step after the claim is conditional on the exact token and an unexpired
// lease; no row lock is held between calls, and lease times are compared only with the caller's
// now (a zero now is the session clock's). Invalid arguments are ErrAdAgentScheduleConflict; a
// lost lease is ErrAdAgentScheduleConflict; a missing table, a failed statement or an ended context
// ErrAdAgentScheduleUnavailable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/conversations/adagent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// The due listing's default and largest page.
inline constexpr int kAdAgentScheduleDueDefaultLimit = 50;
inline constexpr int kAdAgentScheduleDueMaxLimit = 200;

// The ids of the due schedules, oldest due time first (COALESCE(pending_at, next_run_at), then
// id); limit 50 for 0 or less, at most 200. One statement that reads O(limit) rows: the pending
// firings through idx_ad_agent_schedule_pending, the others through the due index.
Result<std::vector<std::string>> ListDueAdAgentScheduleIDs(const Database& db, const Context& ctx,
                                                           std::string_view scope, Time now,
                                                           int limit);

struct ClaimAdAgentScheduleResult {
  std::optional<AdAgentSchedulePO> Schedule;  // the claimed row as stored, when claimed
  bool Claimed = false;  // false: not due, leased by another runner, or gone (no error)
};

// Leases a due schedule for ttl (more than 0, at most 24 hours).
Result<ClaimAdAgentScheduleResult> ClaimAdAgentSchedule(const Database& db, const Context& ctx,
                                                        std::string_view id, std::string_view scope,
                                                        Time now, Duration ttl);

// Records the firing's run (and task, when given). The first dispatch of a firing needs the
// schedule enabled; later ones accept only the recorded run id (and task id, when one was
// recorded), also once the schedule is disabled. Without a task id, a first dispatch clears the
// stored task id and a repeated one keeps it.
Status MarkAdAgentScheduleDispatched(const Database& db, const Context& ctx, std::string_view id,
                                     std::string_view scope, std::string_view leaseToken,
                                     std::string_view runID, std::string_view taskID, Time now);

// Gives the lease back; the firing stays pending and the schedule is due again at once.
Status ReleaseAdAgentSchedule(const Database& db, const Context& ctx, std::string_view id,
                              std::string_view scope, std::string_view leaseToken, Time now);

// Ends the firing: last_fire_at takes its due time and next_run_at the next one, which must be
// after it; without a next due time the schedule is disabled.
Status FinishAdAgentSchedule(const Database& db, const Context& ctx, std::string_view id,
                             std::string_view scope, std::string_view leaseToken,
                             std::optional<Time> nextRunAt, std::string_view status,
                             std::string_view errorCode, Time now);

}  // namespace zelnor::database
