// Claiming marketing jobs under leases against the same statements over raw libpq, on the same
// server in the same run: 16 workers, each on a connection of its own, claim top-videos jobs from
// 10,000 queued rows spread over 4 worker scopes (4 workers a scope) through
// ClaimManagementMarketingJob: the scope's recovery, the read of the oldest candidate and the
// compare-and-set that takes it. Every claim is made for an owner of its own, so a worker never
// takes back its own job.
//
// The raw side sends the three statement texts the store sent (taken from its observer once at
// start) with its own scope, owner and candidate id, reads every value of the candidate and takes
// it when the UPDATE changed one row. Prints claim attempts per second of each side, the store/raw
// ratio of the medians (target >= 0.8x; a ratio only when both sides sent as many statements) and
// the duplicate claims (a job claimed twice; must be 0, or the program fails).
//
// Every benchmark run claims from a block of fresh jobs seeded before the first run (one block per
// repetition and side, 5 repetitions). Under bench/run-smoke (SmokeRun) a block holds 1,000 jobs.
// Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message without it); works in a database of its own,
// dropped at the end.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/paired.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/operations/management/leases.h"
#include "zelnor/database/operations/management/records.h"
#include "zelnor/database/operations/management/trend_search.h"
#include "zelnor/orm/session.h"

namespace {

using zelnor::Context;
using zelnor::Result;
using zelnor::Time;
using zelnor::bench::Check;
using zelnor::bench::Sent;
using zelnor::bench::Side;
namespace db = zelnor::database;
namespace orm = zelnor::orm;

constexpr int kJobWorkers = 16;
constexpr int kJobScopes = 4;
constexpr int kJobRepetitions = 5;
constexpr int kJobBlocks = 2 * kJobRepetitions;  // one per repetition and side
constexpr const char* kJobType = "top_videos";
constexpr const char* kCaptureScope = "capture-scope";
constexpr const char* kCaptureOwner = "capture-owner";
constexpr const char* kCaptureJob = "capture-job";

int g_rows = 10000;  // jobs of a block
std::atomic<int> g_next_block{0};
Time g_now;
const Context g_ctx = Context::Background();
std::vector<db::OperationsDatabase> g_stores;
std::vector<PGconn*> g_raw;
std::vector<Sent> g_claim;  // the store's statements of one won claim

// Every job claimed, with how often.
std::mutex g_tally_mu;
std::map<std::string, int> g_tally;

std::string JobScope(int block, int worker) {
  return "b" + std::to_string(block) + "-s" + std::to_string(worker % kJobScopes);
}

void Tally(const std::string& job) {
  std::lock_guard lock(g_tally_mu);
  ++g_tally[job];
}

bool SeedJobBlocks() {
  const orm::Session& s = g_stores[0].DB;
  for (int block = 0; block < kJobBlocks; ++block) {
    const std::string b = "b" + std::to_string(block);
    Result<int64_t> n = s.Exec(
        g_ctx,
        "INSERT INTO management_trend_search_jobs (job_id, job_type, status, stage, worker_scope, "
        "lease_owner, submission_fingerprint, created_at, updated_at) "
        "SELECT ? || '-j' || lpad(i::text, 6, '0'), ?, 'queued', '', ? || '-s' || (i % ?), '', '', "
        "?::timestamptz + i * interval '1 ms', ? FROM generate_series(1, ?) AS i",
        b, kJobType, b, kJobScopes, g_now.Add(-std::chrono::hours(1)), g_now, g_rows);
    if (!Check(n, "seed")) return false;
  }
  db::ManagementTrendSearchJobPO capture;
  capture.JobID = kCaptureJob;
  capture.JobType = kJobType;
  capture.Status = "queued";
  capture.WorkerScope = kCaptureScope;
  capture.CreatedAt = g_now.Add(-std::chrono::hours(2));
  if (!Check(db::CreateManagementTrendSearchJob(g_stores[0], g_ctx, &capture), "capture job")) {
    return false;
  }
  return Check(s.Exec(g_ctx, "ANALYZE management_trend_search_jobs"), "analyze");
}

bool CaptureClaim() {
  bool ok = true;
  g_claim = zelnor::bench::Capture(
      [&] {
        Result<std::optional<db::ManagementTrendSearchJobPO>> r =
            db::ClaimManagementMarketingJob(&g_stores[0], g_ctx, kJobType, kCaptureScope,
                                            kCaptureOwner, g_now, g_now.Add(std::chrono::hours(1)));
        return Check(r, "capture claim") && r->has_value() && (*r)->JobID == kCaptureJob;
      },
      &ok);
  if (ok && g_claim.size() != 3) {
    std::fprintf(stderr, "a claim sent %zu statements, not 3\n", g_claim.size());
    return false;
  }
  return ok;
}

// The captured statement with this claim's scope, owner and candidate.
std::vector<std::optional<std::string>> RawParams(const Sent& sent, const std::string& scope,
                                                  const std::string& owner,
                                                  const std::string& job) {
  std::vector<std::optional<std::string>> params = sent.params;
  for (std::optional<std::string>& p : params) {
    if (!p) continue;
    if (*p == kCaptureScope) p = scope;
    if (*p == kCaptureOwner) p = owner;
    if (*p == kCaptureJob) p = job;
  }
  return params;
}

// The raw claim: recovery, the candidate (every value read), the compare-and-set.
bool RawClaim(PGconn* conn, const std::string& scope, const std::string& owner,
              std::string* claimed, std::string* error) {
  claimed->clear();
  PGresult* res = zelnor::bench::RawExecNullable(conn, g_claim[0].sql,
                                                 RawParams(g_claim[0], scope, owner, ""), error);
  if (res == nullptr) return false;
  PQclear(res);
  res = zelnor::bench::RawExecNullable(conn, g_claim[1].sql,
                                       RawParams(g_claim[1], scope, owner, ""), error);
  if (res == nullptr) return false;
  if (PQntuples(res) == 0) {
    PQclear(res);
    return true;
  }
  const std::string job = PQgetvalue(res, 0, PQfnumber(res, "job_id"));
  zelnor::bench::ReadEveryValue(res);
  res = zelnor::bench::RawExecNullable(conn, g_claim[2].sql,
                                       RawParams(g_claim[2], scope, owner, job), error);
  if (res == nullptr) return false;
  if (std::strcmp(PQcmdTuples(res), "1") == 0) *claimed = job;
  PQclear(res);
  return true;
}

template <class Claim>
void RunJobClaims(benchmark::State& state, Side side, Claim claim) {
  if (state.thread_index() == 0) ++g_next_block;
  int block = -1;
  zelnor::bench::RunWriters(
      state, side, "claims/s", 1, [&](int worker, int64_t i, std::string* error) {
        if (block < 0) block = g_next_block.load() - 1;  // after the start
        if (block >= kJobBlocks) {
          return *error = "no fresh jobs left", false;
        }
        const std::string owner =
            "w" + std::to_string(worker) + "-" + std::to_string(block) + "-" + std::to_string(i);
        std::string claimed;
        if (!claim(worker, JobScope(block, worker), owner, &claimed, error)) {
          return false;
        }
        if (!claimed.empty()) Tally(claimed);
        return true;
      });
}

void BM_ClaimJobStore(benchmark::State& state) {
  RunJobClaims(state, Side::kStore,
               [](int worker, const std::string& scope, const std::string& owner,
                  std::string* claimed, std::string* error) {
                 Result<std::optional<db::ManagementTrendSearchJobPO>> r =
                     db::ClaimManagementMarketingJob(&g_stores[static_cast<size_t>(worker)], g_ctx,
                                                     kJobType, scope, owner, g_now,
                                                     g_now.Add(std::chrono::hours(1)));
                 if (!r) return *error = r.error().Text(), false;
                 if (*r) *claimed = (*r)->JobID;
                 return true;
               });
}

void BM_ClaimJobRawLibpq(benchmark::State& state) {
  RunJobClaims(state, Side::kRaw,
               [](int worker, const std::string& scope, const std::string& owner,
                  std::string* claimed, std::string* error) {
                 return RawClaim(g_raw[static_cast<size_t>(worker)], scope, owner, claimed, error);
               });
}

bool ConnectJobWorkers(const std::string& dsn) {
  std::vector<std::optional<Result<orm::Session>>> sessions(kJobWorkers);
  g_raw.assign(kJobWorkers, nullptr);
  {
    std::vector<std::jthread> connecting;
    for (int w = 0; w < kJobWorkers; ++w) {
      connecting.emplace_back([&, w] {
        sessions[static_cast<size_t>(w)] = zelnor::bench::OpenStore(g_ctx, dsn, 1);
        g_raw[static_cast<size_t>(w)] = zelnor::bench::ConnectRaw(dsn);
      });
    }
  }
  for (const std::optional<Result<orm::Session>>& session : sessions) {
    if (!Check(*session, "open")) return false;
    g_stores.emplace_back(**session, false);
  }
  for (PGconn* raw : g_raw) {
    if (raw == nullptr) return false;
  }
  return true;
}

int Run(const std::string& dsn) {
  g_now = Time::Now().UTC().Truncate(std::chrono::microseconds(1));
  if (!ConnectJobWorkers(dsn) ||
      !Check(db::EnsureManagementTrendSearchTable(g_stores[0]), "migrate") || !SeedJobBlocks() ||
      !CaptureClaim()) {
    return 1;
  }
  g_tally.clear();
  for (auto* b : {benchmark::RegisterBenchmark("BM_ClaimJobStore", BM_ClaimJobStore),
                  benchmark::RegisterBenchmark("BM_ClaimJobRawLibpq", BM_ClaimJobRawLibpq)}) {
    b->Threads(kJobWorkers)
        ->Iterations(g_rows / kJobWorkers)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }
  zelnor::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string what = "marketing job claims, 16 workers in 4 scopes over " +
                           std::to_string(g_rows) + " jobs (target >= 0.8x)";
  zelnor::bench::PrintRates(reporter, "BM_ClaimJobStore", "BM_ClaimJobRawLibpq", what, "claims/s");
  zelnor::bench::PrintRatio(reporter, "BM_ClaimJobStore", "BM_ClaimJobRawLibpq", what);
  int64_t duplicates = 0;
  for (const auto& [job, n] : g_tally) {
    if (n > 1) ++duplicates;
  }
  std::printf("duplicate claims: %lld (must be 0)\n", static_cast<long long>(duplicates));
  return duplicates == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (zelnor::bench::SmokeRun()) g_rows = 1000;
  return zelnor::bench::RunStoreVsRaw(argc, argv, kJobRepetitions, "management_jobs_bench", Run);
}
