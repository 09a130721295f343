// The completion of a user risk scan task against the same statements over raw libpq in one
// transaction, on the same server in the same run (paired, interleaved repetitions in a scratch
// database), with 10^3, 10^4 and 5·10^4 cases of which half carry ticket keys already stored (the
// other half new keys). One operation is a task's whole run: its submission, start and scan claim
// (a few statements) and the current completion of its cases (the task row lock, the current-cases
// lock, the previous rows in slices of 500 keys, the retire and key release, inserts of 100 rows,
// the scan and task updates). The store and the raw side work in schemas of their own, each
// seeded alike; the raw side replays the statements the store sent (captured once per size) under
// fresh ids. Prints each pair's ratio and the duration of the largest completion, which the task's
// lease must outlast. Under bench/run-smoke: 10^2, 2·10^2 and 5·10^2 cases.
// Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message without it).

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/database/database.h"
#include "zelnor/database/operations/userrisk/records.h"
#include "zelnor/database/operations/userrisk/schema.h"
#include "zelnor/database/operations/userrisk/task_scans.h"
#include "zelnor/database/operations/userrisk/tasks.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;

std::vector<int> g_sizes = {1'000, 10'000, 50'000};
db::Database g_store;
PGconn* g_raw = nullptr;
std::map<int, std::vector<Sent>> g_runs;  // size -> one run as the store sent it
std::map<int, std::string> g_run_tokens;
std::atomic<int64_t> g_next{0};

std::string NextToken(const char* side) {
  return std::string(side) + std::to_string(++g_next) + "x";
}

// A task's run with `size` cases; every id starts with `token`. Half the cases carry the stored
// ticket keys K0..K(size/2 - 1), the other half keys of their own.
bool StoreTaskRun(const std::string& token, int size) {
  const Context ctx = Context::Background();
  db::UserRiskScanTaskPO proposed;
  proposed.TaskID = token + "-task";
  proposed.IdempotencyKey = token + "-key";
  proposed.RequestHash = token + "-hash";
  proposed.Mode = "full";
  proposed.WindowStart = Time::FromUnix(1704067200, 0);
  proposed.WindowEnd = proposed.WindowStart.Add(std::chrono::hours(24));
  proposed.RuleVersion = "user_risk_mvp_v11";
  db::SubmitUserRiskScanTaskResult submitted;
  if (!db::SubmitUserRiskScanTask(g_store, ctx, &proposed, &submitted).ok()) return false;
  std::optional<db::UserRiskScanTaskPO> task;
  if (!db::StartUserRiskScanTask(g_store, ctx, proposed.TaskID, token, std::chrono::hours(1), &task)
           .ok()) {
    return false;
  }
  db::UserRiskScanPO scan;
  scan.ScanID = token + "-scan";
  scan.WindowStart = proposed.WindowStart;
  scan.WindowEnd = proposed.WindowEnd;
  scan.RuleVersion = proposed.RuleVersion;
  Result<std::optional<db::UserRiskScanPO>> claimed =
      db::ClaimUserRiskTaskScan(g_store, ctx, proposed.TaskID, token, &scan);
  if (!claimed || !claimed->has_value()) return false;
  std::vector<db::UserRiskCasePO> cases(size);
  std::vector<db::UserRiskCasePO*> ptrs;
  for (int i = 0; i < size; ++i) {
    db::UserRiskCasePO& c = cases[i];
    c.ScanID = scan.ScanID;
    c.UserID = 1'000'000 + i;
    c.SubjectType = "user";
    c.RuleID = "farm_rule";
    c.RuleVersion = proposed.RuleVersion;
    c.Severity = i % 3 == 0 ? "high" : "medium";
    c.Score = 50 + i % 50;
    c.ReasonCodes = db::UserRiskCodeList{"shared_device"};
    c.TicketKey = i < size / 2 ? "K" + std::to_string(i) : token + "-n" + std::to_string(i);
    ptrs.push_back(&c);
  }
  Status st = db::CompleteUserRiskTaskScan(g_store, ctx, proposed.TaskID, token, scan.ScanID,
                                           (*claimed)->StartedAt, ptrs, size, size / 3, true, {});
  if (!st) std::fprintf(stderr, "store: %s\n", st.error().Text().c_str());
  return st.ok();
}

bool IsUUID(const std::string& s) {
  return s.size() == 36 && s[8] == '-' && s[13] == '-' && s[18] == '-' && s[23] == '-';
}

// The captured run with the store's random case ids made into ids under `token`, so that
// Renamed gives every replay fresh ones.
std::vector<Sent> UnderToken(std::vector<Sent> sent, const std::string& token) {
  std::map<std::string, std::string> ids;
  for (Sent& s : sent) {
    for (auto& p : s.params) {
      if (!p || !IsUUID(*p)) continue;
      auto [it, added] = ids.try_emplace(*p, token + "-u" + std::to_string(ids.size()));
      p = it->second;
    }
  }
  return sent;
}

void BM_TaskCompletionStore(benchmark::State& s) {
  const int size = static_cast<int>(s.range(0));
  RunCalls(s, Side::kStore, "store completion failed",
           [size] { return StoreTaskRun(NextToken("s"), size); });
}
void BM_TaskCompletionRawLibpq(benchmark::State& s) {
  const int size = static_cast<int>(s.range(0));
  RunCalls(s, Side::kRaw, "raw completion failed", [size] {
    return RawReplaySent(g_raw, Renamed(g_runs[size], g_run_tokens[size], NextToken("r")));
  });
}

// The stored findings: K0..K(n - 1), current, under one succeeded direct scan.
bool Seed(const Context& ctx, const orm::Session& session, int n) {
  return Check(session.Exec(ctx,
                            "INSERT INTO user_risk_scans (scan_id, window_start, window_end, "
                            "rule_version, status, publication, started_at, created_at, "
                            "updated_at) VALUES ('seed', timestamptz '2023-01-01', timestamptz "
                            "'2023-01-02', 'user_risk_mvp_v11', 'succeeded', 'current', now(), "
                            "now(), now())"),
               "seed scan") &&
         Check(session.Exec(
                   ctx,
                   "INSERT INTO user_risk_cases (case_id, ticket_key, scan_id, user_id, "
                   "subject_type, subject_id, rule_id, rule_version, severity, status, "
                   "score, reason_codes, metrics, evidence, is_current, first_seen_at, "
                   "last_seen_at, created_at, updated_at) SELECT 'seed-' || i, 'K' || i, 'seed', "
                   "1000000 + i, 'user', 'USER-' || i, 'farm_rule', 'user_risk_mvp_v11', "
                   "'high', CASE WHEN i % 4 = 0 THEN 'confirmed' ELSE 'pending' END, 60, "
                   "'[\"shared_device\"]', '{}', '{}', true, now(), now(), now(), now() FROM "
                   "generate_series(0, ?) AS i",
                   n - 1),
               "seed cases") &&
         Check(session.Exec(ctx, "ANALYZE user_risk_cases"), "analyze cases");
}

// A session and a raw connection on schema `name` of the scratch database, its tables seeded.
bool OpenSeeded(const Context& ctx, const std::string& dsn, const std::string& name,
                orm::Session* session, PGconn** raw) {
  if (!AdminExec(dsn.c_str(), "CREATE SCHEMA " + name)) return false;
  const std::string in_schema = InSchema(dsn, name);
  Result<orm::Session> opened = OpenStore(ctx, in_schema);
  if (!Check(opened, "open")) return false;
  *session = *opened;
  db::Database handle(*session, true);
  if (!Check(db::EnsureUserRiskTables(&handle), "migrate")) return false;
  if (raw != nullptr && (*raw = ConnectRaw(in_schema)) == nullptr) return false;
  int largest = 0;
  for (int size : g_sizes) largest = std::max(largest, size);
  return Seed(ctx, *session, largest / 2);
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  if (SmokeRun()) g_sizes = {100, 200, 500};
  orm::Session store_session;
  orm::Session raw_session;
  if (!OpenSeeded(ctx, dsn, "store", &store_session, nullptr) ||
      !OpenSeeded(ctx, dsn, "raw", &raw_session, &g_raw)) {
    return 1;
  }
  g_store = db::Database(store_session, true);

  for (int size : g_sizes) {
    bool ok = true;
    const std::string token = NextToken("c");
    std::vector<Sent> run = Capture([&] { return StoreTaskRun(token, size); }, &ok);
    g_run_tokens[size] = token;
    g_runs[size] = UnderToken(run, token);
    if (!ok || !RawReplaySent(g_raw, Renamed(g_runs[size], token, NextToken("r")))) {
      std::fprintf(stderr, "capture failed (size %d, ok %d, %zu statements)\n", size, ok ? 1 : 0,
                   run.size());
      return 1;
    }
  }

  for (int size : g_sizes) {
    benchmark::RegisterBenchmark("BM_TaskCompletionStore", BM_TaskCompletionStore)
        ->Arg(size)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_TaskCompletionRawLibpq", BM_TaskCompletionRawLibpq)
        ->Arg(size)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int size : g_sizes) {
    const std::string arg = "/" + std::to_string(size) + "/real_time";
    PrintRatio(reporter, "BM_TaskCompletionStore" + arg, "BM_TaskCompletionRawLibpq" + arg,
               "task run and current completion of " + std::to_string(size) + " cases");
  }
  const int largest = g_sizes.back();
  if (const RatioReporter::Figures* f =
          reporter.Find("BM_TaskCompletionStore/" + std::to_string(largest) + "/real_time")) {
    std::printf(
        "a completion of %d cases took %.0f ms here: the task's lease must outlast it (with its "
        "heartbeat margin), since the final task update requires a live lease\n",
        largest, f->real);
  }
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 3, "risk_task_completion_bench",
                                      zelnor::bench::Run);
}
