/*
 * Builds one SELECT over the active runs, adding conditions step by step to a single query object
 * and sending it at the end. The two helpers return bare condition expressions, which the page
 * function embeds in brackets inside its owner group, so the OR stays apart from the status, bound
 * and cursor conditions. The status filter comes first, then the owner group, the user-wait
 * filter, the bound and the cursor, and lastly the order and limit.
 */
#include "zelnor/database/conversations/runrecovery/recovery.h"

#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/database/conversations/adagent/schedules.h"
#include "zelnor/database/conversations/runrecovery/user_waits.h"
#include "zelnor/database/conversations/runrecovery/user_waits_internal.h"
#include "zelnor/database/id_lists.h"

namespace zelnor::database {
namespace {

// The owner's runtime under the native protocol.
orm::Expr recoveryNativeMatch(const Database& db, const AgentPlatformRunRecoveryOwner& owner) {
  return db.DB.Table("agent_platform_runs")
      .Where("continuation_context_json -> 'native_protocol_start' ->> 'backend_lane' = ?",
             owner.RuntimeScope)
      .Where("continuation_context_json -> 'native_protocol_start' ->> 'ap_base_url' = ?",
             owner.APBaseURL)
      .Where("continuation_context_json -> 'native_protocol_start' ->> 'ap_tenant_id' = ?",
             owner.APTenantID)
      .Conditions();
}

// The owner's ad agent runs of this runtime, managed by its scope or, while the schedule table
// exists, started by one of its schedules for the run's project and thread.
orm::Expr recoveryAdMatch(const Database& db, const Context& ctx,
                          const AgentPlatformRunRecoveryOwner& owner) {
  orm::Query<void> ad =
      db.DB.Table("agent_platform_runs")
          .Where("continuation_context_json ->> 'execution_surface' = ?", "ad_agent")
          .Where("continuation_context_json -> 'native_protocol_start' IS NULL")
          .Where("continuation_context_json ->> 'agent_platform_base_url' = ?", owner.APBaseURL)
          .Where("continuation_context_json ->> 'agent_platform_tenant_id' = ?", owner.APTenantID);
  // Naming a table that does not exist would fail the whole statement, so without schedules only
  // the managed scope can match.
  if (!AdAgentSchedulesEnabled(db, ctx)) {
    return std::move(ad)
        .Where("continuation_context_json -> 'managed_tasks' ->> 'runtime_scope' = ?",
               owner.RuntimeScope)
        .Conditions();
  }
  // The scope is bound twice, once for each side of the OR. A schedule id in the context is not
  // enough alone: the schedule must also share the run's project and thread.
  return std::move(ad)
      .Where(
          "continuation_context_json -> 'managed_tasks' ->> 'runtime_scope' = ? OR EXISTS (\n"
          "SELECT 1 FROM ad_agent_schedules AS schedule\n"
          "WHERE schedule.id = agent_platform_runs.continuation_context_json -> "
          "'ad_agent_scheduled' ->> 'schedule_id'\n"
          "AND schedule.runtime_scope = ? AND schedule.project_id = "
          "agent_platform_runs.project_id\n"
          "AND schedule.thread_id = agent_platform_runs.thread_id)",
          owner.RuntimeScope, owner.RuntimeScope)
      .Conditions();
}

}  // namespace

Result<std::vector<AgentPlatformRunPO>> ListActiveAgentPlatformRunsPage(
    const Database& db, const Context& ctx, Time afterUpdatedAt, std::string_view afterRunID,
    Time throughUpdatedAt, int limit, std::span<const AgentPlatformRunRecoveryOwner> owners) {
  // Built on the first call and never freed, so no destructor runs at exit.
  static const auto* active = new std::vector<std::string>{"created", "running", "canceling"};
  orm::Query<AgentPlatformRunPO> q =
      db.DB.Model<AgentPlatformRunPO>().Where("?", IDIn(db.DB, "status", *active));
  if (!owners.empty()) {
    const AgentPlatformRunRecoveryOwner& owner = owners.front();
    orm::Expr native = recoveryNativeMatch(db, owner);
    // Legacy wins over IncludeAd. Ad agent runs carry no native start marker, so this branch
    // already lists them, whatever their scope, without asking for the schedule table.
    if (owner.IncludeLegacy) {
      q.Where("(?) OR continuation_context_json -> 'native_protocol_start' IS NULL", native);
    } else if (owner.IncludeAd) {
      q.Where("(?) OR (?) OR continuation_context_json -> 'generation_wait' IS NOT NULL", native,
              recoveryAdMatch(db, ctx, owner));
    } else {
      q.Where("(?) OR continuation_context_json -> 'generation_wait' IS NOT NULL", native);
    }
    if (owner.SkipConfirmedUserWait) q = withoutConfirmedNativeUserWaits(db, ctx, std::move(q));
  }
  if (!throughUpdatedAt.IsZero()) q.Where("updated_at <= ?", throughUpdatedAt);
  if (!afterUpdatedAt.IsZero()) {
    // The pair compares as a row: after (t, "r2") come (t, "r3") and (t+1, "r1"), but not (t,
    // "r1"). With a zero time the run id is ignored.
    q.Where("(updated_at, run_id) > (?, ?)", afterUpdatedAt, std::string(TrimSpace(afterRunID)));
  }
  // The order must match the cursor's pair, or pages would skip or repeat runs.
  q.Order("updated_at ASC").Order("run_id ASC");
  if (limit > 0) q.Limit(limit);
  return q.All(ctx);
}

Result<std::vector<AgentPlatformRunPO>> ListActiveAgentPlatformRuns(const Database& db,
                                                                    const Context& ctx, int limit) {
  return ListActiveAgentPlatformRunsPage(db, ctx, Time{}, "", Time{}, limit, {});
}

}  // namespace zelnor::database
