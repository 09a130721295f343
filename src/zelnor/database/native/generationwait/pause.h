// A paused agent run under a generation wait, seen from the rest of the host: the blender owner
// taking a run without a task over and handing it back, the pause conflict that marks a run whose
// paused session can no longer be resumed and later ends it, the cancellation claim, and two
// lookups (the operational active run of a thread, and whether a paused session already went to a
// child session).
//
//   Status st = SetAgentGenerationWaitBlenderOwner(db, ctx, leased, /*active=*/true);
//   Result<bool> marked = UpdateAgentGenerationWaitPauseConflict(db, ctx, run, std::nullopt);
//   Result<bool> ended = UpdateAgentGenerationWaitPauseConflict(
//       db, ctx, run, orm::ColumnMap{{"status", "failed"}, {"error_message", "..."}});
//
// Pause handling is allowed only while no delivery of the run's paused session is dispatched (it
// has a first post time or a child session). Every refusal is ErrGenerationWaitConflict and writes
// nothing; database errors (the ORM's record-not-found for a missing run included) pass through
// unchanged. Every write locks the run row first (and the blender owner the delivery row after it),
// the order of every other generation wait operation.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/generationwait/records.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/column.h"

namespace zelnor::database {

// The run error code that marks a pause conflict: a resume post of the run is refused and its
// never-posted deliveries become handoffs of the run's execution scope.
inline constexpr std::string_view kGenerationWaitPauseConflict = "deferred_pause_conflict";
// The delivery diagnostic the host writes while the blender owner holds the run.
inline constexpr std::string_view kGenerationWaitBlenderPauseOwner = "blender_pause_owner";

// Under the caller's lease on delivery, on a run without a task that is on the delivery's session,
// carries no pause conflict and has no dispatched delivery of that session: active takes an
// "awaiting_tool_results" run over ("running", platform_status empty); not active hands a
// "running" run back ("awaiting_tool_results" in status and platform_status). Locks the run, then
// the delivery, whose lease is checked again on the locked row.
Status SetAgentGenerationWaitBlenderOwner(const Database& db, const Context& ctx,
                                          const AgentGenerationWaitDelivery& delivery, bool active);

// On a run without a task that still has the expected run's session, conversation and (when the
// copy carries one) continuation context, in "running" or "awaiting_tool_results" (or "canceling"
// once marked), with nothing dispatched on its session:
//  - without terminal: marks the conflict (error_code "deferred_pause_conflict"); a "canceling"
//    run is reported updated without a write. Marking again is allowed and writes again.
//  - with terminal: the run must be marked already and the map's "status" must be the text
//    "canceled" for a "canceling" run and "failed" otherwise; the map is written as given.
// Every write adds updated_at (the process clock) and is a compare-and-set on the status read
// under the lock; updated is true when it changed the row. A terminal map naming a column the run
// does not declare, its primary key, a column twice, or a column that says whose run it is or which
// session it is on (task_id, conversation_id, project_id, thread_id, parent_run_id, client_run_id,
// platform_conversation_id, platform_session_id) is refused before any statement
// (orm::ErrInvalidColumn).
Result<bool> UpdateAgentGenerationWaitPauseConflict(const Database& db, const Context& ctx,
                                                    const AgentPlatformRunPO& expected,
                                                    const std::optional<orm::ColumnMap>& terminal);

// The outcome of a cancellation claim: the run as read under the lock, before the claim.
struct AgentGenerationWaitCancellation {
  AgentPlatformRunPO Run;
  bool Claimed = false;
};

// Moves a "created", "running" or "awaiting_tool_results" run to "canceling" (a compare-and-set on
// the status and session read under the lock). A run in any other status is returned unclaimed,
// without error. Only the first expected context is used (the run-context fence).
Result<AgentGenerationWaitCancellation> ClaimAgentGenerationWaitCancellation(
    const Database& db, const Context& ctx, std::string_view runID,
    const std::vector<orm::Json>& expectedContexts = {});

// The thread's newest run in "created", "running", "canceling" or "awaiting_tool_results" (by
// created_at, then the smallest run id), or none. A blank (or all white space) id answers none
// without a statement.
Result<std::optional<AgentPlatformRunPO>> GetOperationalActiveAgentPlatformRunByThreadID(
    const Database& db, const Context& ctx, std::string_view threadID);

// True when a delivery of the run's parent session has a child session and is "sending",
// "consumed" or "unknown": the parent session has already been handed to a child.
Result<bool> HasAcceptedAgentGenerationWaitChild(const Database& db, const Context& ctx,
                                                 std::string_view runID,
                                                 std::string_view parentSessionID);

}  // namespace zelnor::database
