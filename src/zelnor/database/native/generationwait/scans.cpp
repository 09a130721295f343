#include "zelnor/database/native/generationwait/scans.h"

#include <chrono>
#include <string>

#include "zelnor/database/native/generationwait/pause.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

// The members of the run's continuation context the ownership scan reads, per dialect. PostgreSQL
// reads jsonb members as text; SQLite checks the text is JSON first, so a context that is not
// yields null and fails every comparison.
constexpr std::string_view kScanVersionPostgres =
    "r.continuation_context_json -> 'generation_wait' ->> 'version'";
constexpr std::string_view kScanProtocolPostgres =
    "r.continuation_context_json -> 'generation_wait' -> 'selection' ->> 'protocol'";
constexpr std::string_view kScanScopePostgres =
    "r.continuation_context_json -> 'generation_wait' ->> 'execution_scope'";
constexpr std::string_view kScanVersionSqlite =
    "CASE WHEN json_valid(r.continuation_context_json) THEN "
    "CAST(json_extract(r.continuation_context_json, '$.generation_wait.version') AS TEXT) END";
constexpr std::string_view kScanProtocolSqlite =
    "CASE WHEN json_valid(r.continuation_context_json) THEN "
    "CAST(json_extract(r.continuation_context_json, '$.generation_wait.selection.protocol') AS "
    "TEXT) END";
constexpr std::string_view kScanScopeSqlite =
    "CASE WHEN json_valid(r.continuation_context_json) THEN "
    "CAST(json_extract(r.continuation_context_json, '$.generation_wait.execution_scope') AS "
    "TEXT) END";

constexpr std::string_view kScanJoin = "JOIN agent_platform_runs AS r ON r.run_id = d.run_id";

struct ScanPaths {
  std::string_view version, protocol, scope;
};

ScanPaths scanPaths(const orm::Session& s) {
  if (s.Dialect() == orm::kSqlite) {
    return {kScanVersionSqlite, kScanProtocolSqlite, kScanScopeSqlite};
  }
  return {kScanVersionPostgres, kScanProtocolPostgres, kScanScopePostgres};
}

const std::vector<std::string>& scanFinalStatuses() {
  static const std::vector<std::string> statuses{std::string(kGenerationWaitConsumed),
                                                 std::string(kGenerationWaitCanceled),
                                                 std::string(kGenerationWaitUnknown)};
  return statuses;
}

const std::vector<std::string>& scanParkedDiagnostics() {
  static const std::vector<std::string> diagnostics{std::string(kGenerationWaitPauseConflict),
                                                    std::string(kGenerationWaitBlenderPauseOwner)};
  return diagnostics;
}

Time scanTime(const Time& t) { return t.UTC().Truncate(std::chrono::microseconds(1)); }

// A page is bounded: a negative limit (which the query would read as none) is the caller's error.
Status scanCheckLimit(int64_t limit) {
  if (limit < 0) return Errorf("generation wait scan: negative limit %d", limit);
  return Ok();
}

}  // namespace

Result<std::vector<AgentGenerationWaitDelivery>> ListAgentGenerationWaitDeliveries(
    const Database& db, const Context& ctx, Time now, int64_t limit) {
  if (Status checked = scanCheckLimit(limit); !checked) return Fail(checked.error());
  const Time at = scanTime(now);
  std::vector<AgentGenerationWaitDelivery> out;
  Status st = db.DB.Model<AgentGenerationWaitDelivery>()
                  .Where("status NOT IN ? AND next_attempt_at <= ? AND lease_until <= ?",
                         scanFinalStatuses(), at, at)
                  .Order("updated_at, delivery_id")
                  .Limit(limit)
                  .Find(ctx, &out);
  if (!st) return Fail(st.error());
  return out;
}

Result<std::vector<AgentGenerationWaitDelivery>> ListAgentGenerationWaitOwnershipDeliveries(
    const Database& db, const Context& ctx, std::string_view scope, bool acceptedOnly, Time now,
    int64_t limit, const std::vector<AgentGenerationWaitScanCursor>& cursor) {
  if (Status checked = scanCheckLimit(limit); !checked) return Fail(checked.error());
  const Time at = scanTime(now);
  const ScanPaths path = scanPaths(db.DB);
  const std::string scopeText(scope);
  orm::Query<AgentGenerationWaitDelivery> q =
      db.DB.Model<AgentGenerationWaitDelivery>()
          .Table("agent_generation_wait_deliveries AS d")
          .Select("d.*")
          .Joins(std::string(kScanJoin));
  q.Where("d.next_attempt_at <= ? AND d.lease_until <= ?", at, at);
  q.Where(std::string(path.version) + " = ? AND " + std::string(path.protocol) + " = ?",
          std::string("2"), std::string("deferred_v2"));
  if (acceptedOnly) {
    static const std::vector<std::string> withChild{std::string(kGenerationWaitAccepted),
                                                    std::string(kGenerationWaitHandoffReady),
                                                    std::string(kGenerationWaitSending)};
    static const std::vector<std::string> neverPosted{std::string(kGenerationWaitObserving),
                                                      std::string(kGenerationWaitReady)};
    q.Where("((d.status IN ? AND d.child_session_id <> '') OR (d.status IN ? AND "
            "d.first_post_at IS NULL AND d.child_session_id = '' AND (d.diagnostic IN ? OR "
            "r.error_code = ?)))",
            withChild, neverPosted, scanParkedDiagnostics(),
            std::string(kGenerationWaitPauseConflict));
    q.Where(std::string(path.scope) + " = ?", scopeText);
  } else {
    q.Where("d.status NOT IN ?", scanFinalStatuses());
    q.Where("d.child_session_id = '' OR d.status = 'accepted' OR " + std::string(path.scope) +
                " = ?",
            scopeText);
    q.Where("d.diagnostic NOT IN ? OR " + std::string(path.scope) + " = ?",
            scanParkedDiagnostics(), scopeText);
  }
  if (!cursor.empty()) {
    const AgentGenerationWaitScanCursor& c = cursor.front();
    if (!c.Cutoff.IsZero()) q.Where("d.updated_at <= ?", scanTime(c.Cutoff));
    if (!c.DeliveryID.empty()) {
      const Time after = scanTime(c.UpdatedAt);
      q.Where("(d.updated_at > ? OR (d.updated_at = ? AND d.delivery_id > ?))", after, after,
              c.DeliveryID);
    }
  }
  std::vector<AgentGenerationWaitDelivery> out;
  Status st = q.Order("d.updated_at, d.delivery_id").Limit(limit).Find(ctx, &out);
  if (!st) return Fail(st.error());
  return out;
}

Result<std::vector<AgentGenerationWaitDelivery>> ListAgentGenerationWaitHandoffs(
    const Database& db, const Context& ctx, std::string_view scope, Time now, int64_t limit,
    const std::vector<AgentGenerationWaitScanCursor>& cursor) {
  if (Status checked = scanCheckLimit(limit); !checked) return Fail(checked.error());
  if (scope.empty()) return std::vector<AgentGenerationWaitDelivery>();
  return ListAgentGenerationWaitOwnershipDeliveries(db, ctx, scope, true, now, limit, cursor);
}

}  // namespace zelnor::database
