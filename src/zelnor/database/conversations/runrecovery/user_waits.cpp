/*
 * Adds one correlated NOT EXISTS condition to a query over runs, chosen by SQL dialect. The
 * dialect is settled first, then the presence of both joined tables, and only then is the
 * condition attached with its bound values. The two SQL texts share a macro for the joins and
 * status tests and differ only in how they read the JSON payload. Values are bound by position, so
 * a placeholder added to the macro needs a value in both calls.
 */
#include "zelnor/database/conversations/runrecovery/user_waits.h"

#include <string>

#include "zelnor/database/conversations/runrecovery/user_waits_internal.h"

namespace zelnor::database {
namespace {

// The error of a failed lookup is dropped, so the caller leaves the query unfiltered: waiting runs
// then stay in the result, and the query itself still runs.
bool userWaitTableExists(const Database& db, const Context& ctx, std::string_view table) {
  Result<bool> has = db.DB.HasTable(ctx, table);
  return has.has_value() && *has;
}

// The pause, its run and its task, without the display payload test.
#define ZELNOR_USER_WAIT_PAUSE                                                                     \
  "NOT EXISTS (SELECT 1 FROM agent_platform_activities AS pause "                                  \
  "JOIN agent_platform_tasks AS task ON task.task_id = pause.task_id "                             \
  "WHERE agent_platform_runs.status = ? AND agent_platform_runs.finished_at IS NULL "              \
  "AND agent_platform_runs.platform_session_id <> '' "                                             \
  "AND pause.task_id = agent_platform_runs.task_id AND pause.run_id = agent_platform_runs.run_id " \
  "AND pause.source_type = ? AND pause.source_id = agent_platform_runs.platform_session_id "       \
  "AND pause.kind = ? AND pause.status = ? AND pause.ended_at IS NULL "                            \
  "AND task.current_run_id = agent_platform_runs.run_id "                                          \
  "AND task.project_id = agent_platform_runs.project_id "                                          \
  "AND task.thread_id = agent_platform_runs.thread_id AND task.status IN (?, ?) "                  \
  "AND task.finished_at IS NULL AND task.cancel_requested_at IS NULL "                             \
  "AND (task.cancel_request_id IS NULL OR task.cancel_request_id = '') "

// Containment demands each listed key with its value and ignores further keys. The casts are there
// because both operands are bound as text.
constexpr std::string_view kUserWaitPostgres = ZELNOR_USER_WAIT_PAUSE
    "AND pause.display_payload_json @> CAST(? AS jsonb) "
    "AND jsonb_path_exists(pause.display_payload_json, CAST(? AS jsonpath)))";

// json_extract gives 1 and 0 for true and false, and NULL for a missing key, which fails the test
// and keeps the run. The integer check matters because SQLite ranks text above numbers, so a
// string would pass "> 0".
constexpr std::string_view kUserWaitSQLite = ZELNOR_USER_WAIT_PAUSE
    "AND json_extract(pause.display_payload_json, '$.protocol') = ? "
    "AND json_extract(pause.display_payload_json, '$.paused') = 1 "
    "AND json_extract(pause.display_payload_json, '$.read_only') = 0 "
    "AND json_extract(pause.display_payload_json, '$.pending_bindings') = 0 "
    "AND json_extract(pause.display_payload_json, '$.pending_results') = 0 "
    "AND json_type(pause.display_payload_json, '$.pending_decisions') = 'integer' "
    "AND json_extract(pause.display_payload_json, '$.pending_decisions') > 0)";

#undef ZELNOR_USER_WAIT_PAUSE

}  // namespace

// A matching pause with 2 pending decisions makes NOT EXISTS false and drops the run; with 0 the
// subquery finds nothing and the run stays.
orm::Query<AgentPlatformRunPO> withoutConfirmedNativeUserWaits(const Database& db,
                                                               const Context& ctx,
                                                               orm::Query<AgentPlatformRunPO> q) {
  const bool postgres = db.DB.Dialect() == orm::kPostgres;
  if (!postgres && db.DB.Dialect() != orm::kSqlite) return q;
  // Naming a missing table would make the whole query fail, so this comes before the condition is
  // added.
  if (!userWaitTableExists(db, ctx, "agent_platform_activities") ||
      !userWaitTableExists(db, ctx, "agent_platform_tasks")) {
    return q;
  }
  if (postgres) {
    // Six values fill the shared text, then come the JSON and the path. The path has a question
    // mark of its own, so it is bound as a value and kept out of the SQL text.
    return std::move(q).Where(
        std::string(kUserWaitPostgres), "running", "native_protocol_pause", "native_pause",
        "running", "running", "waiting_user",
        R"({"paused":true,"pending_bindings":0,"pending_results":0,"protocol":"native-members-v1","read_only":false})",
        "$.pending_decisions ? (@ > 0)");
  }
  // The same six values, then the protocol; the other payload tests are literals in the SQL.
  return std::move(q).Where(std::string(kUserWaitSQLite), "running", "native_protocol_pause",
                            "native_pause", "running", "running", "waiting_user",
                            "native-members-v1");
}

}  // namespace zelnor::database
