// The account action claim of the user risk store against a hand-written FOR UPDATE SKIP LOCKED
// claim over raw libpq, on the same server in the same run (paired, interleaved repetitions in a
// scratch database): 1, 4 and 16 workers, each on a connection of its own, claim every one of
// 10^4 queued automatic actions once per run (the queue is put back before each run). Both sides
// send BEGIN, the locking read of the oldest claimable action (every column), the token's
// compare-and-set and COMMIT. Prints claims per second of each side, the store/raw ratio of the
// medians with the statements per claim (a ratio only when the counts agree; target >= 0.8x), and
// the store's authorisations per second with the same worker counts: every authorisation of an
// automatic action locks the one policy row, so that figure is expected to stay flat as workers
// are added. Prints the plan of the claim's read once every action is claimed. Under
// bench/run-smoke: 128 actions. Needs ZELNOR_TEST_POSTGRES_DSN (skips with a
// message without it).

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/base/ids.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/operations/userrisk/actions.h"
#include "zelnor/database/operations/userrisk/automation.h"
#include "zelnor/database/operations/userrisk/records.h"
#include "zelnor/database/operations/userrisk/schema.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;

constexpr int kWorkerCounts[] = {1, 4, 16};
constexpr int kMostWorkers = 16;
int64_t g_actions = 10'000;

const Context g_ctx = Context::Background();
std::vector<db::Database> g_stores;  // one single-connection store per worker
std::vector<PGconn*> g_raw;          // one raw connection per worker
int64_t g_revision = 0;
// The one time both sides claim at (and the stores' session clock): a lease once taken never runs
// out during a run, however long the run.
Time g_now;
// The claimed actions each worker authorises in the authorisation runs.
std::vector<std::vector<db::UserRiskAccountActionPO>> g_held(kMostWorkers);

constexpr const char* kRawClaimRead =
    "SELECT * FROM user_risk_account_actions WHERE source = $1 AND (status = $2 OR (status = $3 "
    "AND lease_until < $4)) ORDER BY created_at, action_id LIMIT 1 FOR UPDATE SKIP LOCKED";
constexpr const char* kRawClaimSet =
    "UPDATE user_risk_account_actions SET status = $1, execution_token = $2, lease_until = $3, "
    "updated_at = $4 WHERE action_id = $5 AND status = $6 AND execution_token = $7";

std::string Timestamp(Time t) { return t.UTC().FormatRFC3339Nano(); }

// Every action back in the queue before each run, and the dead rows of the last run vacuumed, so
// that every run starts from the same table.
void Requeue(const benchmark::State&) {
  Result<int64_t> r = g_stores[0].DB.Exec(
      g_ctx,
      "UPDATE user_risk_account_actions SET status = 'queued', execution_token = '', lease_until "
      "= NULL, target_key = NULL, global_uid = ''");
  if (!Check(r, "requeue")) std::abort();
  Result<int64_t> v = g_stores[0].DB.Exec(g_ctx, "VACUUM ANALYZE user_risk_account_actions");
  if (!Check(v, "vacuum")) std::abort();
}

// The raw claim: one claimed action or none; false on an error.
bool RawClaim(PGconn* conn, bool* claimed, std::string* error) {
  const Time now = g_now;
  PGresult* res = RawExec(conn, "BEGIN", {}, error);
  if (res == nullptr) return false;
  PQclear(res);
  res = RawExec(conn, kRawClaimRead, {"automatic", "queued", "checking", Timestamp(now)}, error);
  if (res == nullptr) return false;
  *claimed = false;
  if (PQntuples(res) == 1) {
    const std::string id = PQgetvalue(res, 0, PQfnumber(res, "action_id"));
    const std::string status = PQgetvalue(res, 0, PQfnumber(res, "status"));
    const std::string token = PQgetvalue(res, 0, PQfnumber(res, "execution_token"));
    ReadEveryValue(res);
    PGresult* set = RawExec(conn, kRawClaimSet,
                            {"checking", NewUUIDv4(), Timestamp(now.Add(std::chrono::seconds(60))),
                             Timestamp(now), id, status, token},
                            error);
    if (set == nullptr) return false;
    *claimed = std::string(PQcmdTuples(set)) == "1";
    PQclear(set);
  } else {
    PQclear(res);
  }
  res = RawExec(conn, "COMMIT", {}, error);
  if (res == nullptr) return false;
  PQclear(res);
  return true;
}

void ClaimStore(benchmark::State& state) {
  const db::Database& store = g_stores[static_cast<size_t>(state.thread_index())];
  RunWriters(state, Side::kStore, "claims/s", 1, [&](int, int64_t, std::string* error) {
    Result<std::optional<db::UserRiskAccountActionPO>> got =
        db::ClaimRiskAccountAction(store, g_ctx, g_now);
    if (!got) return *error = got.error().Text(), false;
    if (!got->has_value()) return *error = "queue ran dry", false;
    return true;
  });
}

void ClaimRaw(benchmark::State& state) {
  PGconn* conn = g_raw[static_cast<size_t>(state.thread_index())];
  RunWriters(state, Side::kRaw, "claims/s", 1, [&](int, int64_t, std::string* error) {
    bool claimed = false;
    if (!RawClaim(conn, &claimed, error)) return false;
    if (!claimed) return *error = "queue ran dry", false;
    return true;
  });
}

void AuthorizeStore(benchmark::State& state) {
  const size_t thread = static_cast<size_t>(state.thread_index());
  const db::Database& store = g_stores[thread];
  std::vector<db::UserRiskAccountActionPO>& held = g_held[thread];
  held.clear();
  // Untimed: this worker's share of the queue, claimed before the threads start together.
  for (int64_t i = 0; i < state.max_iterations; ++i) {
    Result<std::optional<db::UserRiskAccountActionPO>> got =
        db::ClaimRiskAccountAction(store, g_ctx, g_now);
    if (!got || !got->has_value()) {
      state.SkipWithError("claim before authorising failed");
      return;
    }
    held.push_back(**got);
  }
  RunWriters(state, Side::kStore, "authorisations/s", 1, [&](int, int64_t i, std::string* error) {
    Status st = db::AuthorizeRiskAccountAction(store, g_ctx, &held[static_cast<size_t>(i)], "");
    if (!st) return *error = st.error().Text(), false;
    return true;
  });
}

bool Seed() {
  const db::Database& store = g_stores[0];
  if (!Check(db::EnsureUserRiskTables(&store), "risk tables")) return false;
  db::UserRiskAutomationPolicyPO next;
  next.Mode = "enforce";
  next.MinimumScore = 95;
  next.ScanIntervalHours = 1;
  next.UpdatedBy = 1;
  Result<db::UserRiskAutomationPolicyPO> policy =
      db::UpdateRiskAutomationPolicy(store, g_ctx, next, 0);
  if (!Check(policy, "policy")) return false;
  g_revision = policy->Revision;
  const std::string seed =
      "INSERT INTO user_risk_scans (scan_id, window_start, window_end, rule_version, status, "
      "started_at, created_at, updated_at) VALUES ('s', now() - interval '2 hours', now() - "
      "interval '1 hour', 'v', 'succeeded', now(), now(), now());"
      "INSERT INTO user_risk_cases (case_id, scan_id, user_id, subject_type, subject_id, user_ids, "
      "rule_id, rule_version, severity, status, score, reason_codes, metrics, evidence, "
      "review_source, is_current, created_at, updated_at) VALUES ('c', 's', 1, 'farm', 'farm', "
      "'[1]', 'r', 'v', 'high', 'confirmed', 99, '[]', '{}', '{}', 'automatic', true, now(), "
      "now());"
      "INSERT INTO user_risk_account_actions (scope, action_id, user_id, active_key, case_id, "
      "scan_id, revision, source, status, reason, execution_token, global_uid, created_at, "
      "updated_at) SELECT 'zelnor', 'a' || lpad(i::text, 7, '0'), i, 'zelnor:user:' || i, 'c', "
      "'s', " +
      std::to_string(g_revision) +
      ", 'automatic', 'queued', 'r', '', '', now() + i * interval '1 microsecond', now() FROM "
      "generate_series(1, " +
      std::to_string(g_actions) +
      ") AS i;"
      "ANALYZE user_risk_account_actions";
  return Check(store.DB.ExecScript(g_ctx, seed), "seed");
}

bool ConnectWorkers(const std::string& dsn) {
  std::vector<orm::Session> sessions;
  if (!zelnor::bench::OpenWriters(g_ctx, dsn, kMostWorkers, &sessions, &g_raw)) return false;
  const Time now = g_now;
  for (const orm::Session& session : sessions) {
    g_stores.emplace_back(session.WithClock([now] { return now; }), false);
  }
  return true;
}

std::string Named(const char* what, int workers) {
  return std::string(what) + "_" + std::to_string(workers);
}

int Run(const std::string& dsn) {
  g_now = Time::Now().UTC().Truncate(std::chrono::microseconds(1));
  if (!ConnectWorkers(dsn) || !Seed()) return 1;
  for (int workers : kWorkerCounts) {
    const int64_t each = g_actions / workers;
    for (auto* b :
         {benchmark::RegisterBenchmark(Named("BM_RiskClaimStore", workers).c_str(), ClaimStore),
          benchmark::RegisterBenchmark(Named("BM_RiskClaimRawLibpq", workers).c_str(), ClaimRaw),
          benchmark::RegisterBenchmark(Named("BM_RiskAuthorizeStore", workers).c_str(),
                                       AuthorizeStore)}) {
      b->Threads(workers)->Iterations(each)->Setup(Requeue)->UseRealTime()->Unit(
          benchmark::kMicrosecond);
    }
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int workers : kWorkerCounts) {
    const std::string what = "claim of " + std::to_string(g_actions) + " queued actions by " +
                             std::to_string(workers) + " workers (target >= 0.8x)";
    PrintRatesAndRatio(reporter, Named("BM_RiskClaimStore", workers),
                       Named("BM_RiskClaimRawLibpq", workers), what, "claims/s");
  }
  PrintPlan(g_raw[0], "claim read (every action claimed)", kRawClaimRead,
            {"automatic", "queued", "checking", Timestamp(g_now)},
            "a partial index on (created_at, action_id) WHERE source = 'automatic' AND status IN "
            "('queued', 'checking')");
  for (int workers : kWorkerCounts) {
    const std::optional<double> rate =
        reporter.Counter(Named("BM_RiskAuthorizeStore", workers), "authorisations/s");
    std::printf(
        "authorisation of automatic actions by %d workers: %.0f authorisations/s "
        "(one policy row: expected flat in workers)\n",
        workers, rate.value_or(0));
  }
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  if (zelnor::bench::SmokeRun()) zelnor::bench::g_actions = 128;
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "risk_actions_bench", zelnor::bench::Run);
}
