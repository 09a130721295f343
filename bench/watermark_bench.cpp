// Contended watermark claims: 16 threads, each on its own connection, claim the same outputs in
// the same order (every output is tried by all 16; one claim wins), through ClaimWatermarkTask and
// through the same two statements written by hand over raw libpq, in one run. Prints claims per
// second of each, the store/raw ratio, the statements each side sent per call (the store's counted
// by the session's observer, the raw side's as it sends them; they must be equal) and the duplicate
// claims (must be 0).
//
// By default each side claims 10,000 outputs; an explicit --benchmark_min_time (bench/run-smoke
// passes a tiny one) lets the library pick the count instead. Needs ZELNOR_TEST_POSTGRES_DSN
// (skips with a message without it); works in a database of its own, dropped at the end.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/ids.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/watermarks/tasks.h"
#include "zelnor/orm/session.h"
#include "zelnor/orm/value.h"

namespace {

using zelnor::Context;
using zelnor::Time;
namespace database = zelnor::database;
namespace orm = zelnor::orm;

constexpr int kThreads = 16;
constexpr int64_t kOutputs = 10000;
constexpr int64_t kMaxAttempts = 5;

std::vector<database::Database> g_stores;  // one single-connection pool per thread
std::vector<PGconn*> g_raw;                // one connection per thread
std::atomic<int64_t> g_run{0};             // a fresh set of outputs per benchmark run
std::atomic<int64_t> g_store_sent{0};      // statements the store's sessions sent (observer)
std::atomic<int64_t> g_raw_sent{0};        // statements the raw side sent

// Claims per output of every run, by benchmark name.
struct Tally {
  std::mutex mu;
  std::map<std::string, std::map<std::string, int>> claims;  // name -> output -> claims
  std::map<std::string, int64_t> calls;                      // name -> claim calls, every run
};
Tally g_tally;

std::string OutputPath(int64_t run, int64_t i) {
  return "/bench/" + std::to_string(run) + "/" + std::to_string(i) + ".mp4";
}

// Every thread's i-th iteration claims output i of the run.
template <class Claim>
void RunClaims(benchmark::State& state, const char* name, Claim claim) {
  if (state.thread_index() == 0) ++g_run;
  int64_t run = -1;
  int64_t i = 0;
  std::vector<std::string> won;
  for (auto _ : state) {
    if (run < 0) run = g_run.load();  // after the start barrier, so thread 0 has counted
    const std::string path = OutputPath(run, i++);
    std::string error;
    const int result = claim(state.thread_index(), path, &error);
    if (result < 0) {
      state.SkipWithError(error.c_str());
      break;
    }
    if (result == 1) won.push_back(path);
  }
  state.counters["claims/s"] =
      benchmark::Counter(static_cast<double>(won.size()), benchmark::Counter::kIsRate);
  state.counters["calls/s"] =
      benchmark::Counter(static_cast<double>(i), benchmark::Counter::kIsRate);
  std::lock_guard<std::mutex> lock(g_tally.mu);
  g_tally.calls[name] += i;
  std::map<std::string, int>& claims = g_tally.claims[name];
  for (std::string& p : won) ++claims[std::move(p)];
}

void BM_ClaimStore(benchmark::State& state) {
  const Context ctx = Context::Background();
  const database::Database& store = g_stores[static_cast<size_t>(state.thread_index())];
  RunClaims(state, "BM_ClaimStore", [&](int, const std::string& path, std::string* error) {
    const Time now = store.DB.Now();
    zelnor::Result<database::WatermarkClaim> c = database::ClaimWatermarkTask(
        store, ctx, path, "https://wm/bench.png", now.Add(-std::chrono::hours(1)),
        now.Add(-std::chrono::hours(1)), kMaxAttempts);
    if (!c) {
      *error = c.error().Text();
      return -1;
    }
    return c->Claimed ? 1 : 0;
  });
}

// The statements ClaimWatermarkTask sends, written by hand.
constexpr char kTakeOver[] =
    "UPDATE \"watermark_results\" SET \"watermark_url\" = $1, \"status\" = $2, "
    "\"error_message\" = $3, \"attempt_count\" = attempt_count + 1, "
    "\"max_attempts\" = CASE WHEN max_attempts < $4 THEN $5 ELSE max_attempts END, "
    "\"claim_token\" = $6, \"updated_at\" = $7 WHERE (output_path = $8) AND "
    "(attempt_count < CASE WHEN max_attempts < $9 THEN $10 ELSE max_attempts END) AND "
    "((status = $11 AND updated_at < $12) OR (status = $13 AND updated_at < $14) OR "
    "(status = $15 AND (watermark_url IS NULL OR watermark_url = '')))";
constexpr char kInsert[] =
    "INSERT INTO \"watermark_results\" (\"output_path\",\"watermark_url\",\"status\","
    "\"error_message\",\"attempt_count\",\"max_attempts\",\"claim_token\",\"created_at\","
    "\"updated_at\") VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9) ON CONFLICT (\"output_path\") DO NOTHING "
    "RETURNING \"id\"";

// Rows affected, or -1 with the error.
int64_t RawExec(PGconn* conn, const char* sql, const std::vector<std::string>& params,
                std::string* error) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const std::string& p : params) values.push_back(p.c_str());
  ++g_raw_sent;
  PGresult* res = PQexecParams(conn, sql, static_cast<int>(values.size()), nullptr, values.data(),
                               nullptr, nullptr, 0);
  const ExecStatusType st = PQresultStatus(res);
  int64_t rows = -1;
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
    rows = std::strtoll(PQcmdTuples(res), nullptr, 10);
  } else {
    *error = PQresultErrorMessage(res);
  }
  PQclear(res);
  return rows;
}

void BM_ClaimRawLibpq(benchmark::State& state) {
  const std::string max = std::to_string(kMaxAttempts);
  const std::string url = "https://wm/bench.png";
  RunClaims(state, "BM_ClaimRawLibpq",
            [&](int thread, const std::string& path, std::string* error) {
              PGconn* conn = g_raw[static_cast<size_t>(thread)];
              const Time now = Time::Now().UTC().Truncate(std::chrono::microseconds(1));
              const std::string now_text = orm::FormatTimestampPostgres(now.UnixMicro());
              const std::string retry =
                  orm::FormatTimestampPostgres(now.Add(-std::chrono::hours(1)).UnixMicro());
              const std::string token = zelnor::NewUUIDv4();
              int64_t n = RawExec(conn, kTakeOver,
                                  {url, "pending", "", max, max, token, now_text, path, max, max,
                                   "failed", retry, "pending", retry, "completed"},
                                  error);
              if (n < 0) return -1;
              if (n > 0) return 1;
              n = RawExec(conn, kInsert,
                          {path, url, "pending", "", "1", max, token, now_text, now_text}, error);
              if (n < 0) return -1;
              return n > 0 ? 1 : 0;
            });
}

// Remembers the claim rate of each benchmark and prints the ratio and the duplicate claims.
class ClaimReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      auto it = r.counters.find("claims/s");
      if (it != r.counters.end()) rate_[r.run_name.function_name] = it->second.value;
    }
  }
  int PrintSummary() const {
    for (const auto& [name, rate] : rate_) std::printf("%s: %.0f claims/s\n", name.c_str(), rate);
    auto store = rate_.find("BM_ClaimStore");
    auto raw = rate_.find("BM_ClaimRawLibpq");
    if (store != rate_.end() && raw != rate_.end() && raw->second > 0) {
      std::printf("store/raw libpq claims/s: %.3f\n", store->second / raw->second);
    }
    int duplicates = 0;
    for (const auto& [name, claims] : g_tally.claims) {
      for (const auto& [path, n] : claims) duplicates += n - 1;
    }
    std::printf("duplicate claims: %d\n", duplicates);
    // Both sides must send the same statements for the rates to compare.
    const int64_t store_calls = g_tally.calls["BM_ClaimStore"];
    const int64_t raw_calls = g_tally.calls["BM_ClaimRawLibpq"];
    const int64_t store_sent = g_store_sent.load(), raw_sent = g_raw_sent.load();
    std::printf("statements: store %lld in %lld calls, raw libpq %lld in %lld calls\n",
                static_cast<long long>(store_sent), static_cast<long long>(store_calls),
                static_cast<long long>(raw_sent), static_cast<long long>(raw_calls));
    if (store_calls > 0 && raw_calls > 0) {
      const double store_per_call = static_cast<double>(store_sent) / store_calls;
      const double raw_per_call = static_cast<double>(raw_sent) / raw_calls;
      std::printf("statements per call: store %.3f, raw libpq %.3f\n", store_per_call,
                  raw_per_call);
      if (store_sent * raw_calls != raw_sent * store_calls) {
        std::printf("the two sides sent different statements per call\n");
        return duplicates + 1;
      }
    }
    return duplicates;
  }

 private:
  std::map<std::string, double> rate_;
};

std::string WithDatabase(const std::string& dsn, const std::string& dbname) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (opts == nullptr) {
    PQfreemem(err);
    return "";
  }
  std::string out;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, "dbname") == 0 || o->val == nullptr || *o->val == '\0') continue;
    out += std::string(o->keyword) + "='" + o->val + "' ";
  }
  PQconninfoFree(opts);
  return out + "dbname='" + dbname + "'";
}

bool ServerExec(const std::string& dsn, const std::string& sql) {
  PGconn* conn = PQconnectdb(dsn.c_str());
  bool ok = PQstatus(conn) == CONNECTION_OK;
  if (ok) {
    PGresult* res = PQexec(conn, sql.c_str());
    ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    if (!ok) std::fprintf(stderr, "%s: %s", sql.c_str(), PQresultErrorMessage(res));
    PQclear(res);
  } else {
    std::fprintf(stderr, "connect: %s", PQerrorMessage(conn));
  }
  PQfinish(conn);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  bool min_time_given = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--benchmark_min_time", 20) == 0) min_time_given = true;
  }
  benchmark::Initialize(&argc, argv);
  const char* dsn = std::getenv("ZELNOR_TEST_POSTGRES_DSN");
  if (dsn == nullptr || *dsn == '\0') {
    std::printf("watermark_bench skipped: ZELNOR_TEST_POSTGRES_DSN is not set\n");
    return 0;
  }
  const std::string dbname = "watermark_bench_" + std::to_string(getpid());
  if (!ServerExec(dsn, "CREATE DATABASE " + dbname)) return 1;
  const std::string bench_dsn = WithDatabase(dsn, dbname);
  int status = 0;
  {
    const Context ctx = Context::Background();
    for (int t = 0; t < kThreads && status == 0; ++t) {
      orm::Options options;
      options.max_open = 1;
      options.observer.after = [](const Context&, const orm::StatementInfo&,
                                  const orm::StatementResult&) { ++g_store_sent; };
      auto s = orm::Open(ctx, orm::kPostgres, bench_dsn, options);
      if (!s) {
        std::fprintf(stderr, "open: %s\n", s.error().Text().c_str());
        status = 1;
        break;
      }
      g_stores.emplace_back(*s, false);
      PGconn* raw = PQconnectdb(bench_dsn.c_str());
      if (PQstatus(raw) != CONNECTION_OK) {
        std::fprintf(stderr, "connect: %s", PQerrorMessage(raw));
        status = 1;
      }
      PQclear(PQexec(raw, "SET TimeZone = 'UTC'"));
      g_raw.push_back(raw);
    }
    if (status == 0) {
      if (zelnor::Status st = database::AutoMigrateWatermarkResult(g_stores[0]); !st.ok()) {
        std::fprintf(stderr, "migrate: %s\n", st.error().Text().c_str());
        status = 1;
      }
    }
    g_store_sent = 0;  // the migration's statements are not claims
    if (status == 0) {
      for (auto* b : {benchmark::RegisterBenchmark("BM_ClaimStore", BM_ClaimStore),
                      benchmark::RegisterBenchmark("BM_ClaimRawLibpq", BM_ClaimRawLibpq)}) {
        b->Threads(kThreads)->UseRealTime();
        if (!min_time_given) b->Iterations(kOutputs);
      }
      ClaimReporter reporter;
      benchmark::RunSpecifiedBenchmarks(&reporter);
      if (reporter.PrintSummary() != 0) status = 1;
    }
    for (PGconn* c : g_raw) PQfinish(c);
    g_raw.clear();
    g_stores.clear();
  }
  if (!ServerExec(dsn, "DROP DATABASE IF EXISTS " + dbname + " WITH (FORCE)")) status = 1;
  benchmark::Shutdown();
  return status;
}
