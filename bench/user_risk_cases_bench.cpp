// The user risk case store against the same statements written by hand over raw libpq, on the same
// server in the same run (paired, interleaved repetitions in a scratch database), over 10^5 cases
// of which 10^4 form the current set:
//   - the first page of the case list (the visibility rule over the published scans, the count and
//     the ranked page), without and with the user filter;
//   - a direct scan run: its claim and a current completion of 10^3 cases (the current-cases lock,
//     the retire of the current set, one insert per case, the closing compare-and-set), in a schema
//     of its own so that the lists keep reading the seeded set.
// The raw side replays the statements the store sent (captured once) under fresh ids. Prints each
// pair's ratio with the statements per operation (a ratio only when the counts agree), and the plan
// of the ranked page. Under bench/run-smoke: 10^3 cases, 10^2 current, completions of 50.
// Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message without it).

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/database/database.h"
#include "zelnor/database/operations/userrisk/cases.h"
#include "zelnor/database/operations/userrisk/records.h"
#include "zelnor/database/operations/userrisk/scans.h"
#include "zelnor/database/operations/userrisk/schema.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;

int64_t g_cases = 100'000;
int64_t g_current = 10'000;
int g_completion_cases = 1'000;

db::Database g_store;  // the seeded cases the lists read
PGconn* g_raw = nullptr;
db::Database g_run_store;  // the completions, in a schema of their own, so the lists stay as seeded
PGconn* g_run_raw = nullptr;
std::vector<Sent> g_page;       // the list page without filter, as the store sent it
std::vector<Sent> g_user_page;  // with the user filter
std::vector<Sent> g_run;        // one claim and completion
std::string g_run_token;
std::atomic<int64_t> g_next{0};

constexpr int64_t kListedUser = 1;  // principal of a current case

std::string NextToken(const char* side) {
  return std::string(side) + std::to_string(++g_next) + "x";
}

bool StoreList(int64_t user) {
  db::ListUserRiskCasesOption opt;
  opt.UserID = user;
  Result<db::UserRiskPage<db::UserRiskCasePO>> page =
      db::ListUserRiskCases(g_store, Context::Background(), opt);
  return page && !page->Items.empty();
}

// A claim and a current completion of g_completion_cases cases; every id, and the rule version,
// starts with `token`, so the raw side replays it under another token.
bool StoreRun(const std::string& token) {
  const Context ctx = Context::Background();
  db::UserRiskScanPO proposal;
  proposal.ScanID = token;
  proposal.WindowStart = Time::FromUnix(1704067200, 0);
  proposal.WindowEnd = proposal.WindowStart.Add(std::chrono::hours(1));
  proposal.RuleVersion = token;
  db::ClaimUserRiskScanResult claim;
  if (!db::ClaimUserRiskScan(g_run_store, ctx, &proposal, &claim).ok() || !claim.Claimed)
    return false;
  std::vector<db::UserRiskCasePO> cases(g_completion_cases);
  for (int i = 0; i < g_completion_cases; ++i) {
    db::UserRiskCasePO& c = cases[i];
    c.CaseID = token + "-" + std::to_string(i);
    c.ScanID = token;
    c.UserID = 1'000'000 + i;
    c.SubjectType = "user";
    c.RuleID = "farm_rule";
    c.RuleVersion = token;
    c.Severity = i % 3 == 0 ? "high" : "medium";
    c.Score = 50 + i % 50;
    c.ReasonCodes = db::UserRiskCodeList{"shared_device"};
    c.Metrics.fields["action_score"] = json::Value::Int(i % 100);
  }
  return db::CompleteUserRiskScan(g_run_store, ctx, token, claim.Scan->StartedAt, std::move(cases),
                                  g_completion_cases, g_completion_cases / 3)
      .ok();
}

void BM_CaseListStore(benchmark::State& s) {
  RunCalls(s, Side::kStore, "store list failed", [] { return StoreList(0); });
}
void BM_CaseListRawLibpq(benchmark::State& s) {
  RunCalls(s, Side::kRaw, "raw list failed", [] { return RawReplaySent(g_raw, g_page); });
}
void BM_CaseListUserStore(benchmark::State& s) {
  RunCalls(s, Side::kStore, "store list failed", [] { return StoreList(kListedUser); });
}
void BM_CaseListUserRawLibpq(benchmark::State& s) {
  RunCalls(s, Side::kRaw, "raw list failed", [] { return RawReplaySent(g_raw, g_user_page); });
}
void BM_CurrentCompletionStore(benchmark::State& s) {
  RunCalls(s, Side::kStore, "store completion failed", [] { return StoreRun(NextToken("s")); });
}
void BM_CurrentCompletionRawLibpq(benchmark::State& s) {
  RunCalls(s, Side::kRaw, "raw completion failed",
           [] { return RawReplaySent(g_run_raw, Renamed(g_run, g_run_token, NextToken("r"))); });
}

// 10^5 cases over 100 direct scans, the first published as current and holding the current set;
// one case in 1,000 also lists the user before its own as a member.
bool Seed(const Context& ctx, const orm::Session& session) {
  if (!Check(db::EnsureUserRiskTables(&g_store), "migrate")) return false;
  const std::string cases = std::to_string(g_cases);
  const std::string current = std::to_string(g_current);
  return Check(session.Exec(ctx,
                            "INSERT INTO user_risk_scans (scan_id, window_start, window_end, "
                            "rule_version, status, publication, started_at, created_at, "
                            "updated_at) SELECT 'seed-' || i, timestamptz '2023-01-01' + i * "
                            "interval '1 hour', timestamptz '2023-01-01' + (i + 1) * interval "
                            "'1 hour', 'user_risk_mvp_v11', 'succeeded', CASE WHEN i = 0 THEN "
                            "'current' ELSE 'snapshot' END, now(), now(), now() FROM "
                            "generate_series(0, 99) AS i"),
               "seed scans") &&
         Check(session.Exec(
                   ctx,
                   "INSERT INTO user_risk_cases (case_id, scan_id, user_id, subject_type, "
                   "subject_id, user_ids, rule_id, rule_version, severity, status, score, "
                   "reason_codes, metrics, is_current, first_seen_at, last_seen_at, created_at, "
                   "updated_at) SELECT 'case-' || i, CASE WHEN i < " +
                       current +
                       " THEN 'seed-0' ELSE 'seed-' || (1 + i % 99) END, i, 'user', "
                       "'USER-' || i, CASE WHEN i % 1000 = 1 THEN jsonb_build_array(i, "
                       "i - 1) ELSE jsonb_build_array(i) END, 'rule-' || (i % 7), "
                       "'user_risk_mvp_v11', CASE WHEN i % 3 = 0 THEN 'high' ELSE "
                       "'medium' END, 'pending', i % 100, '[\"shared_device\"]', CASE "
                       "WHEN i % 2 = 0 THEN jsonb_build_object('action_score', i % 97) "
                       "ELSE '{}'::jsonb END, i < " +
                       current + ", now(), now(), now(), now() FROM generate_series(0, " + cases +
                       " - 1) AS i"),
               "seed cases") &&
         Check(session.Exec(ctx, "ANALYZE user_risk_cases"), "analyze cases") &&
         Check(session.Exec(ctx, "ANALYZE user_risk_scans"), "analyze scans");
}

// The plan of the ranked page, one line per node.
void PrintPlan(const Sent& page) {
  std::string error;
  Sent explain = page;
  explain.sql = "EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF) " + page.sql;
  PGresult* res = RawExecSent(g_raw, explain, &error);
  if (res == nullptr) {
    std::printf("plan of the ranked page: %s", error.c_str());
    return;
  }
  std::printf("plan of the ranked page (%lld cases, %lld current):\n",
              static_cast<long long>(g_cases), static_cast<long long>(g_current));
  for (int r = 0; r < PQntuples(res); ++r) std::printf("  %s\n", PQgetvalue(res, r, 0));
  PQclear(res);
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  if (SmokeRun()) {
    g_cases = 1'000;
    g_current = 100;
    g_completion_cases = 50;
  }
  orm::Session session;
  if (!OpenStoreAndRaw(ctx, dsn, &session, &g_raw)) return 1;
  g_store = db::Database(session, true);
  if (!Seed(ctx, session)) return 1;
  if (!AdminExec(dsn.c_str(), "CREATE SCHEMA runs")) return 1;
  const std::string runs = InSchema(dsn, "runs");
  Result<orm::Session> run_session = OpenStore(ctx, runs);
  if (!Check(run_session, "open runs")) return 1;
  g_run_store = db::Database(*run_session, true);
  g_run_raw = ConnectRaw(runs);
  if (g_run_raw == nullptr || !Check(db::EnsureUserRiskTables(&g_run_store), "migrate runs")) {
    return 1;
  }

  bool ok = true;
  g_page = Capture([] { return StoreList(0); }, &ok);
  g_user_page = Capture([] { return StoreList(kListedUser); }, &ok);
  g_run_token = NextToken("c");
  g_run = Capture([] { return StoreRun(g_run_token); }, &ok);
  if (!ok || g_page.size() != 2 || g_user_page.size() != 2 ||
      !RawReplaySent(g_run_raw, Renamed(g_run, g_run_token, NextToken("r")))) {
    std::fprintf(stderr, "capture failed (ok %d, page %zu, user page %zu, run %zu statements)\n",
                 ok ? 1 : 0, g_page.size(), g_user_page.size(), g_run.size());
    return 1;
  }

  benchmark::RegisterBenchmark("BM_CaseListStore", BM_CaseListStore)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_CaseListRawLibpq", BM_CaseListRawLibpq)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_CaseListUserStore", BM_CaseListUserStore)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_CaseListUserRawLibpq", BM_CaseListUserRawLibpq)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_CurrentCompletionStore", BM_CurrentCompletionStore)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_CurrentCompletionRawLibpq", BM_CurrentCompletionRawLibpq)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatio(reporter, "BM_CaseListStore", "BM_CaseListRawLibpq", "case list page");
  PrintRatio(reporter, "BM_CaseListUserStore", "BM_CaseListUserRawLibpq",
             "case list page of one user");
  PrintRatio(reporter, "BM_CurrentCompletionStore", "BM_CurrentCompletionRawLibpq",
             "claim and current completion of " + std::to_string(g_completion_cases) + " cases");
  PrintPlan(g_page.back());
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "user_risk_cases_bench", zelnor::bench::Run);
}
