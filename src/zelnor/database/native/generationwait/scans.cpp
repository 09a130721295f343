#include "zelnor/database/native/generationwait/scans.h"

#include <chrono>
#include <string>

#include "zelnor/database/id_lists.h"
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

// The run of a delivery, fetched by its key in the ownership scan.
constexpr std::string_view kScanRuns = "agent_platform_runs AS r";

struct ScanPaths {
  std::string_view version, protocol, scope;
};

ScanPaths scanPaths(const orm::Session& s) {
  if (s.Dialect() == orm::kSqlite) {
    return {kScanVersionSqlite, kScanProtocolSqlite, kScanScopeSqlite};
  }
  return {kScanVersionPostgres, kScanProtocolPostgres, kScanScopePostgres};
}

const std::vector<std::string>& scanParkedDiagnostics() {
  static const std::vector<std::string>& diagnostics = *new std::vector<std::string>{
      std::string(kGenerationWaitPauseConflict), std::string(kGenerationWaitBlenderPauseOwner)};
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
  return db.DB.Model<AgentGenerationWaitDelivery>()
      .Where(std::string(kGenerationWaitOpenCondition))
      .Where("next_attempt_at <= ? AND lease_until <= ?", at, at)
      .Order("updated_at, delivery_id")
      .Limit(limit)
      .All(ctx);
}

Result<std::vector<AgentGenerationWaitDelivery>> ListAgentGenerationWaitOwnershipDeliveries(
    const Database& db, const Context& ctx, std::string_view scope, bool acceptedOnly, Time now,
    int64_t limit, const std::vector<AgentGenerationWaitScanCursor>& cursor) {
  if (Status checked = scanCheckLimit(limit); !checked) return Fail(checked.error());
  const Time at = scanTime(now);
  const ScanPaths path = scanPaths(db.DB);
  const std::string scopeText(scope);
  const std::string version(path.version), protocol(path.protocol), scopePath(path.scope);
  // The delivery's own conditions choose the candidates; the run's (and those that mix both) are
  // one probe of the run by its key per candidate, so that the read walks the deliveries and no
  // scan walks the runs. On PostgreSQL the probe is a LATERAL subquery kept apart by "OFFSET 0":
  // pulled up into a join, the planner, which cannot estimate the context's members, starts from
  // every run of the protocol and reads all their deliveries; kept apart, it is a nested loop under
  // the limit that walks the (updated_at, delivery_id) index and stops at a full page. SQLite has
  // no LATERAL and probes with EXISTS. The run's key is unique, so the rows are those of the join.
  const bool sqlite = db.DB.Dialect() == orm::kSqlite;
  orm::Query<AgentGenerationWaitDelivery> q = db.DB.Model<AgentGenerationWaitDelivery>()
                                                  .Table("agent_generation_wait_deliveries AS d")
                                                  .Select("d.*");
  auto probe = [&](const std::string& condition, const auto&... args) {
    const std::string runs = "SELECT 1 FROM " + std::string(kScanRuns) +
                             " WHERE r.run_id = d.run_id AND " + version + " = ? AND " + protocol +
                             " = ? AND " + condition;
    if (sqlite) {
      q.Where("EXISTS (" + runs + ")", std::string("2"), std::string("deferred_v2"), args...);
    } else {
      q.Joins("JOIN LATERAL (" + runs + " OFFSET 0) AS run ON true", std::string("2"),
              std::string("deferred_v2"), args...);
    }
  };
  // Open deliveries only (in the handoffs implied by their statuses, written out for the partial
  // indexes).
  q.Where("d." + std::string(kGenerationWaitOpenCondition));
  q.Where("d.next_attempt_at <= ? AND d.lease_until <= ?", at, at);
  if (acceptedOnly) {
    static const std::vector<std::string>& withChild = *new std::vector<std::string>{
        std::string(kGenerationWaitAccepted), std::string(kGenerationWaitHandoffReady),
        std::string(kGenerationWaitSending)};
    static const std::vector<std::string>& neverPosted = *new std::vector<std::string>{
        std::string(kGenerationWaitObserving), std::string(kGenerationWaitReady)};
    // Implied by the probe's condition; filters before the run is fetched.
    static const std::vector<std::string>& either = *new std::vector<std::string>{
        std::string(kGenerationWaitAccepted), std::string(kGenerationWaitHandoffReady),
        std::string(kGenerationWaitSending), std::string(kGenerationWaitObserving),
        std::string(kGenerationWaitReady)};
    q.Where("?", IDIn(db.DB, "d.status", either));
    probe(
        "((? AND d.child_session_id <> '') OR (? AND "
        "d.first_post_at IS NULL AND d.child_session_id = '' AND (? OR "
        "r.error_code = ?))) AND " +
            scopePath + " = ?",
        IDIn(db.DB, "d.status", withChild), IDIn(db.DB, "d.status", neverPosted),
        IDIn(db.DB, "d.diagnostic", scanParkedDiagnostics()),
        std::string(kGenerationWaitPauseConflict), scopeText);
  } else {
    probe("(d.child_session_id = '' OR d.status = 'accepted' OR " + scopePath + " = ?) AND (? OR " +
              scopePath + " = ?)",
          scopeText, IDNotIn(db.DB, "d.diagnostic", scanParkedDiagnostics()), scopeText);
  }
  if (!cursor.empty()) {
    const AgentGenerationWaitScanCursor& c = cursor.front();
    if (!c.Cutoff.IsZero()) q.Where("d.updated_at <= ?", scanTime(c.Cutoff));
    if (!c.DeliveryID.empty()) {
      const Time after = scanTime(c.UpdatedAt);
      // As a row comparison, the bound of a range of the (updated_at, delivery_id) index: a later
      // page starts where the last one ended instead of walking past it.
      q.Where("(d.updated_at, d.delivery_id) > (?, ?)", after, c.DeliveryID);
    }
  }
  return q.Order("d.updated_at, d.delivery_id").Limit(limit).All(ctx);
}

Result<std::vector<AgentGenerationWaitDelivery>> ListAgentGenerationWaitHandoffs(
    const Database& db, const Context& ctx, std::string_view scope, Time now, int64_t limit,
    const std::vector<AgentGenerationWaitScanCursor>& cursor) {
  if (Status checked = scanCheckLimit(limit); !checked) return Fail(checked.error());
  if (scope.empty()) return std::vector<AgentGenerationWaitDelivery>();
  return ListAgentGenerationWaitOwnershipDeliveries(db, ctx, scope, true, now, limit, cursor);
}

}  // namespace zelnor::database
