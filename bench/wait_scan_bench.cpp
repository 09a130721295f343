// The wait worker's scans against the same statements over raw libpq, on the same server in the
// same run (paired, interleaved repetitions in a scratch database): 10^5 deliveries over 1,000
// deferred-protocol runs, about 1% due (a tenth under bench/run-smoke), one page of 100 of
//   - the plain scan (ListAgentGenerationWaitDeliveries);
//   - the ordinary ownership scan of one scope with the pass's cutoff
//     (ListAgentGenerationWaitOwnershipDeliveries, joined to the runs' continuation contexts).
// The same rows are seeded twice: in schema "bare" without the two indexes the deliveries declare
// for the scans (as a host's schema may be), and in schema "indexed" with them, (next_attempt_at,
// lease_until) and (updated_at, delivery_id), both over the open deliveries. The raw side sends the
// texts and arguments the store sent (captured once at start). Prints each pair's store/raw ratio
// (target at least 0.8x), the indexed/bare time of each scan, and the plans (EXPLAIN ANALYZE) of
// both scans in both schemas with the rows each plan read from the deliveries and the runs; then
// the indexed schema's plans once more with half of the deliveries due (a backlog; in a transaction
// rolled back).
//
// Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message without it); works in a database of its
// own, dropped at the end.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "tests/support/hosttables/host_tables_testing.h"
#include "zelnor/base/context.h"
#include "zelnor/base/time.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/generationwait/records.h"
#include "zelnor/database/native/generationwait/scans.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;

constexpr int kRuns = 1000;
constexpr int kPage = 100;

// One schema: the store and a raw connection on it, and the captured statement of each scan.
struct Layout {
  std::string name;  // "bare", "indexed"
  db::Database store;
  PGconn* raw = nullptr;
  Sent plain, ownership;
};

std::vector<Layout> g_layouts;
Time g_now;
int g_deliveries = 0;

Result<std::vector<db::AgentGenerationWaitDelivery>> PlainScan(const Layout& l) {
  return db::ListAgentGenerationWaitDeliveries(l.store, Context::Background(), g_now, kPage);
}

Result<std::vector<db::AgentGenerationWaitDelivery>> OwnershipScan(const Layout& l) {
  return db::ListAgentGenerationWaitOwnershipDeliveries(l.store, Context::Background(), "A", false,
                                                        g_now, kPage, {{Time(), "", g_now}});
}

void BM_PlainScanStore(benchmark::State& state, const Layout* l) {
  RunCalls(state, Side::kStore, "plain scan", [l] { return PlainScan(*l).has_value(); });
}
void BM_PlainScanRawLibpq(benchmark::State& state, const Layout* l) {
  RunCalls(state, Side::kRaw, "raw plain scan", [l] { return RawReplaySent(l->raw, {l->plain}); });
}
void BM_OwnershipScanStore(benchmark::State& state, const Layout* l) {
  RunCalls(state, Side::kStore, "ownership scan", [l] { return OwnershipScan(*l).has_value(); });
}
void BM_OwnershipScanRawLibpq(benchmark::State& state, const Layout* l) {
  RunCalls(state, Side::kRaw, "raw ownership scan",
           [l] { return RawReplaySent(l->raw, {l->ownership}); });
}

// The runs (each with the deferred protocol in scope "A") and the deliveries, 1% of them due.
bool Seed(const Context& ctx, const orm::Session& session, bool indexed) {
  if (!Check(session.AutoMigrate<db::AgentPlatformRunPO>(ctx), "runs") ||
      !Check(testsupport::CreateGenerationWaitTables(ctx, session), "wait tables")) {
    return false;
  }
  std::vector<db::AgentPlatformRunPO> runs(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    runs[i].RunID = "run-" + std::to_string(i);
    runs[i].ThreadID = "t-" + std::to_string(i);
    runs[i].ClientRunID = runs[i].RunID;
    runs[i].Status = "awaiting_tool_results";
    runs[i].PlatformSessionID = "sess";
    runs[i].ContinuationContextJSON =
        orm::Json(R"({"generation_wait":{"version":"2","selection":{"protocol":"deferred_v2"},)"
                  R"("execution_scope":"A"}})");
  }
  if (!Check(session.Model<db::AgentPlatformRunPO>().CreateInBatches(ctx, &runs, 500),
             "seed runs")) {
    return false;
  }
  // Every hundredth delivery is due; the others wait an hour. Times spread over a day.
  const std::string insert =
      "INSERT INTO agent_generation_wait_deliveries (delivery_id, run_id, ap_session_id, status, "
      "request_body, idempotency_key, child_session_id, stream_key, attempts, next_attempt_at, "
      "lease_until, fence, diagnostic, created_at, updated_at) "
      "SELECT 'd-' || lpad(g::text, 7, '0'), 'run-' || (g % " +
      std::to_string(kRuns) +
      "), 'sess', 'observing', '', '', '', '', 0, "
      "CASE WHEN g % 100 = 0 THEN CAST(? AS timestamptz) - interval '1 minute' "
      "ELSE CAST(? AS timestamptz) + interval '1 hour' END, "
      "CAST(? AS timestamptz) - interval '1 hour', 0, '', "
      "CAST(? AS timestamptz) - interval '1 day', "
      "CAST(? AS timestamptz) - (g * interval '1 second') FROM generate_series(1, ?) AS g";
  if (!Check(session.Exec(ctx, insert, g_now, g_now, g_now, g_now, g_now,
                          static_cast<int64_t>(g_deliveries)),
             "seed deliveries")) {
    return false;
  }
  if (!indexed &&
      (!Check(session.Exec(ctx, "DROP INDEX idx_agent_generation_wait_deliveries_due"),
              "due index") ||
       !Check(session.Exec(ctx, "DROP INDEX idx_agent_generation_wait_deliveries_order"),
              "order index"))) {
    return false;
  }
  return Check(session.Exec(ctx, "ANALYZE"), "analyze");
}

bool OpenLayout(const Context& ctx, const std::string& dsn, const std::string& name, Layout* l) {
  l->name = name;
  const std::string schema = "waits_" + name;
  if (!AdminExec(dsn.c_str(), "CREATE SCHEMA " + schema)) return false;
  const std::string in = InSchema(dsn, schema);
  Result<orm::Session> session = OpenStore(ctx, in, 1);
  if (!Check(session, "open")) return false;
  l->store = db::Database(*session, false);
  l->raw = ConnectRaw(in);
  if (l->raw == nullptr || !Seed(ctx, *session, name == "indexed")) return false;
  bool ok = true;
  const int due = g_deliveries / 100;
  std::vector<Sent> plain = Capture(
      [l, due] {
        Result<std::vector<db::AgentGenerationWaitDelivery>> page = PlainScan(*l);
        return Check(page, "plain scan") && static_cast<int>(page->size()) == std::min(due, kPage);
      },
      &ok);
  std::vector<Sent> ownership = Capture(
      [l, due] {
        Result<std::vector<db::AgentGenerationWaitDelivery>> page = OwnershipScan(*l);
        return Check(page, "ownership scan") &&
               static_cast<int>(page->size()) == std::min(due, kPage);
      },
      &ok);
  if (!ok || plain.size() != 1 || ownership.size() != 1) {
    std::fprintf(stderr, "%s: unexpected scans\n", name.c_str());
    return false;
  }
  l->plain = plain[0];
  l->ownership = ownership[0];
  return RawReplaySent(l->raw, {l->plain}) && RawReplaySent(l->raw, {l->ownership});
}

// The number after `key` in `line` (0 when absent).
double PlanNumber(const std::string& line, const std::string& key) {
  const size_t at = line.find(key);
  return at == std::string::npos ? 0 : std::strtod(line.c_str() + at + key.size(), nullptr);
}

// The rows a plan's scan nodes of `table` read: for each, (rows returned + rows removed by its
// filter or recheck) times its loops (EXPLAIN ANALYZE prints both per loop).
int64_t RowsRead(const std::vector<std::string>& plan, const std::string& table) {
  double total = 0;
  for (size_t i = 0; i < plan.size(); ++i) {
    const std::string& line = plan[i];
    const size_t on = line.find(" on " + table);
    if (line.find("Scan") == std::string::npos || on == std::string::npos ||
        line.find("Bitmap Index Scan") != std::string::npos) {
      continue;
    }
    const size_t actual = line.find("(actual");
    if (actual == std::string::npos) continue;
    const std::string stats = line.substr(actual);
    double rows = PlanNumber(stats, "rows=");
    const double loops = PlanNumber(stats, "loops=");
    // The node's own lines, up to its first child.
    for (size_t j = i + 1; j < plan.size() && plan[j].find("->") == std::string::npos; ++j) {
      rows += PlanNumber(plan[j], "Rows Removed by Filter: ");
      rows += PlanNumber(plan[j], "Rows Removed by Index Recheck: ");
    }
    total += rows * loops;
  }
  return static_cast<int64_t>(total + 0.5);
}

void PrintPlan(const Layout& l, const Sent& scan, const char* what, const char* seed) {
  Sent explain = scan;
  explain.sql = "EXPLAIN ANALYZE " + scan.sql;
  std::string error;
  PGresult* res = RawExecSent(l.raw, explain, &error);
  std::printf("plan of the %s, %s schema, %s:\n", what, l.name.c_str(), seed);
  if (res == nullptr) {
    std::printf("  (failed: %s)\n", error.c_str());
    return;
  }
  std::vector<std::string> plan;
  for (int r = 0; r < PQntuples(res); ++r) {
    plan.emplace_back(PQgetvalue(res, r, 0));
    std::printf("  %s\n", plan.back().c_str());
  }
  PQclear(res);
  std::printf(
      "%s, %s schema, %s: rows read for a page of %d: %lld of %d deliveries, %lld of %d "
      "runs\n",
      what, l.name.c_str(), seed, kPage,
      static_cast<long long>(RowsRead(plan, "agent_generation_wait_deliveries")), g_deliveries,
      static_cast<long long>(RowsRead(plan, "agent_platform_runs")), kRuns);
}

// The indexed schema's plans with every second delivery due, in a transaction that rolls back
// (its statistics included).
void PrintBacklogPlans(const Layout& l) {
  std::string error;
  for (const char* sql :
       {"BEGIN",
        "UPDATE agent_generation_wait_deliveries SET next_attempt_at = lease_until WHERE "
        "right(delivery_id, 1) IN ('0', '2', '4', '6', '8')",
        "ANALYZE agent_generation_wait_deliveries"}) {
    PGresult* res = RawExecValues(l.raw, sql, {}, &error);
    if (res == nullptr) {
      std::printf("backlog: %s", error.c_str());
      return;
    }
    PQclear(res);
  }
  PrintPlan(l, l.plain, "plain scan", "half due");
  PrintPlan(l, l.ownership, "ownership scan", "half due");
  PGresult* res = RawExecValues(l.raw, "ROLLBACK", {}, &error);
  if (res != nullptr) PQclear(res);
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  g_now = Time::Now().UTC().Truncate(std::chrono::microseconds(1));
  g_deliveries = SmokeRun() ? 10000 : 100000;
  g_layouts.resize(2);
  if (!OpenLayout(ctx, dsn, "bare", &g_layouts[0]) ||
      !OpenLayout(ctx, dsn, "indexed", &g_layouts[1])) {
    return 1;
  }
  struct Pair {
    const char* store;
    const char* raw;
    void (*store_fn)(benchmark::State&, const Layout*);
    void (*raw_fn)(benchmark::State&, const Layout*);
    const char* what;
  };
  const Pair pairs[] = {
      {"BM_PlainScanStore", "BM_PlainScanRawLibpq", BM_PlainScanStore, BM_PlainScanRawLibpq,
       "plain scan"},
      {"BM_OwnershipScanStore", "BM_OwnershipScanRawLibpq", BM_OwnershipScanStore,
       BM_OwnershipScanRawLibpq, "ownership scan"},
  };
  for (const Layout& l : g_layouts) {
    for (const Pair& p : pairs) {
      benchmark::RegisterBenchmark((std::string(p.store) + "/" + l.name).c_str(), p.store_fn, &l)
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark((std::string(p.raw) + "/" + l.name).c_str(), p.raw_fn, &l)
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime();
    }
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const Pair& p : pairs) {
    for (const Layout& l : g_layouts) {
      PrintRatio(reporter, std::string(p.store) + "/" + l.name, std::string(p.raw) + "/" + l.name,
                 std::string(p.what) + ", page of 100 of " + std::to_string(g_deliveries) +
                     " deliveries, " + l.name + " schema (target >= 0.8x)");
    }
    const std::optional<Ratio> r =
        reporter.RatioOf(std::string(p.store) + "/indexed", std::string(p.store) + "/bare");
    std::printf("%s: indexed/bare time %.3f\n", p.what, r ? r->real : 0.0);
  }
  for (const Layout& l : g_layouts) {
    PrintPlan(l, l.plain, "plain scan", "1% due");
    PrintPlan(l, l.ownership, "ownership scan", "1% due");
  }
  PrintBacklogPlans(g_layouts[1]);
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "wait_scan_bench", zelnor::bench::Run);
}
