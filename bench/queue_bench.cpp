// The per-thread run queue against the same statements over raw libpq, on the same server in the
// same run: 16 workers, each on a connection of its own, run cycles of enqueue, claim of the next
// drainable row and mark started over 1,000 chat threads (worker w uses the threads w, w + 16,
// ...; each cycle leaves its thread's queue empty). The raw side sends the statement texts the
// store sent (taken from its observer once at start) with values of its own, bound as text, reads
// every returned value and makes the same decisions (replay, limit, compare-and-set). Prints the
// throughput of each side, the store/raw ratio of the medians and the statements per cycle of
// each side; a ratio is printed only when the counts agree.
//
// Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message without it); works in a database of its
// own, dropped at the end.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/base/crypto.h"
#include "zelnor/base/ids.h"
#include "zelnor/base/time.h"
#include "zelnor/database/conversations/runqueue/queue.h"
#include "zelnor/database/database.h"
#include "zelnor/orm/session.h"

namespace {

using zelnor::Context;
using zelnor::Result;
using zelnor::Status;
using zelnor::Time;
using zelnor::bench::Check;
using zelnor::bench::Sent;
using zelnor::bench::Side;
namespace db = zelnor::database;
namespace orm = zelnor::orm;

std::vector<db::Database> g_stores;  // one single-connection pool per worker
std::vector<PGconn*> g_raw;          // one connection per worker

// ---- the queue cycle: enqueue, claim next, mark started ----------------------------------------

constexpr int kQueueWorkers = 16;
constexpr int kQueueThreads = 1000;
constexpr char kQueuePayload[] = R"({"text":"draw a cat","metadata":{"source":"bench"}})";

std::atomic<int64_t> g_queue_client{0};
// The store's statements of one cycle and the values it bound that the raw side replaces.
std::vector<Sent> g_cycle;
std::string g_cycle_thread, g_cycle_client, g_cycle_queue_id;
int64_t g_cycle_lock_key = 0;

std::string QueueThread(int worker, int64_t i) {
  const int per_worker = kQueueThreads / kQueueWorkers;  // 62: threads w + 16k, k < 62
  return "th-" + std::to_string(worker + kQueueWorkers * static_cast<int>(i % per_worker));
}

// The queue lock key of a thread, computed as the store computes it.
int64_t QueueLockKey(const std::string& thread) {
  std::string name = "agent_platform_queued_runs";
  name.push_back('\0');
  name.append(thread);
  zelnor::Sha256Digest digest = zelnor::Sha256(name);
  uint64_t key = 0;
  for (int i = 0; i < 8; ++i) key = (key << 8) | digest[i];
  int64_t signed_key = 0;
  std::memcpy(&signed_key, &key, sizeof key);
  return signed_key;
}

bool StoreCycle(const db::Database& store, const Context& ctx, int worker, int64_t i,
                std::string* error) {
  const std::string thread = QueueThread(worker, i);
  db::EnqueueAgentPlatformRunInput in;
  in.ProjectID = "p";
  in.ThreadID = thread;
  in.UserID = 1;
  in.ClientQueueID = "s-" + std::to_string(++g_queue_client);
  in.PayloadJSON = kQueuePayload;
  in.MaxPerThread = 10;
  Result<db::EnqueueAgentPlatformRunResult> queued = db::EnqueueAgentPlatformRun(store, ctx, in);
  if (!queued) return *error = queued.error().Text(), false;
  Result<std::optional<db::AgentPlatformQueuedRunPO>> next =
      db::ClaimNextDrainableAgentPlatformQueuedRun(store, ctx, "p", thread, "", {});
  if (!next) return *error = next.error().Text(), false;
  if (!*next) return *error = "nothing to claim", false;
  Status st = db::MarkAgentPlatformQueuedRunStarted(store, ctx, (*next)->QueueID, "run", "task");
  if (!st.ok()) return *error = st.error().Text(), false;
  return true;
}

// One captured statement over libpq with the cycle's values replaced (the lock key, the sort
// order, every time by `now`, the texts in `texts`); the result, or nullptr with the error.
PGresult* RawQueueExec(PGconn* conn, const Sent& s, const std::map<std::string, std::string>& texts,
                       int64_t lock_key, std::optional<int64_t> sort_order, const std::string& now,
                       std::string* error) {
  const std::string cycle_key = std::to_string(g_cycle_lock_key);
  std::vector<std::optional<std::string>> values;
  for (const std::optional<std::string>& v : s.params) {
    if (!v) {
      values.push_back(std::nullopt);
    } else if (*v == cycle_key) {
      values.push_back(std::to_string(lock_key));
    } else if (sort_order && *v == "1000") {
      values.push_back(std::to_string(*sort_order));
    } else if (Time::ParseRFC3339Strict(*v).has_value()) {
      values.push_back(now);
    } else {
      auto it = texts.find(*v);
      values.push_back(it == texts.end() ? *v : it->second);
    }
  }
  return zelnor::bench::RawExecNullable(conn, s.sql, values, error);
}

// Reads every value of the result, as the store maps whole rows.
void ReadAll(PGresult* res) {
  const int n = PQntuples(res), cols = PQnfields(res);
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < cols; ++c) benchmark::DoNotOptimize(PQgetvalue(res, r, c));
  }
}

bool RawCycle(PGconn* conn, int worker, int64_t i, std::string* error) {
  const std::string thread = QueueThread(worker, i);
  const std::string client = "r-" + std::to_string(++g_queue_client);
  const std::string now = orm::FormatTimestampPostgres(
      Time::Now().UTC().Truncate(std::chrono::microseconds(1)).UnixMicro());
  const int64_t key = QueueLockKey(thread);
  std::map<std::string, std::string> texts = {{g_cycle_thread, thread}, {g_cycle_client, client}};
  auto rollback = [&] {
    PQclear(PQexec(conn, "ROLLBACK"));
    return false;
  };
  auto exec = [&](size_t k, std::optional<int64_t> sort = std::nullopt) -> PGresult* {
    return RawQueueExec(conn, g_cycle[k], texts, key, sort, now, error);
  };
  // Enqueue: BEGIN, lock, replay read, active rows, insert, COMMIT.
  PGresult* res = exec(0);
  if (res == nullptr) return false;
  PQclear(res);
  if ((res = exec(1)) == nullptr) return rollback();
  PQclear(res);
  if ((res = exec(2)) == nullptr) return rollback();
  ReadAll(res);
  const bool replay = PQntuples(res) > 0;
  PQclear(res);
  if (replay) return *error = "unexpected replay", rollback();
  if ((res = exec(3)) == nullptr) return rollback();
  ReadAll(res);
  const int active = PQntuples(res);
  int64_t max_sort = 0;
  const int sort_col = PQfnumber(res, "sort_order");
  for (int r = 0; r < active; ++r) {
    max_sort = std::max<int64_t>(max_sort, std::strtoll(PQgetvalue(res, r, sort_col), nullptr, 10));
  }
  PQclear(res);
  if (active >= 10) return *error = "limit", rollback();
  const std::string queue_id = "qrun_" + zelnor::NewUUIDv4();
  texts[g_cycle_queue_id] = queue_id;
  if ((res = exec(4, max_sort + 1000)) == nullptr) return rollback();
  ReadAll(res);
  PQclear(res);
  if ((res = exec(5)) == nullptr) return false;
  PQclear(res);
  // Claim: BEGIN, the thread's queue lock, candidate FOR UPDATE, compare-and-set, COMMIT.
  if ((res = exec(6)) == nullptr) return false;
  PQclear(res);
  if ((res = exec(7)) == nullptr) return rollback();
  PQclear(res);
  if ((res = exec(8)) == nullptr) return rollback();
  ReadAll(res);
  if (PQntuples(res) != 1) {
    PQclear(res);
    return *error = "nothing to claim", rollback();
  }
  texts[g_cycle_queue_id] = PQgetvalue(res, 0, PQfnumber(res, "queue_id"));
  PQclear(res);
  if ((res = exec(9)) == nullptr) return rollback();
  const bool won = std::strcmp(PQcmdTuples(res), "1") == 0;
  PQclear(res);
  if (!won) return *error = "claim lost", rollback();
  if ((res = exec(10)) == nullptr) return false;
  PQclear(res);
  // Mark started.
  if ((res = exec(11)) == nullptr) return false;
  const bool marked = std::strcmp(PQcmdTuples(res), "1") == 0;
  PQclear(res);
  if (!marked) return *error = "mark lost", false;
  return true;
}

void BM_QueueCycleStore(benchmark::State& state) {
  const Context ctx = Context::Background();
  zelnor::bench::RunWriters(state, Side::kStore, "cycles/s", 1,
                            [&](int w, int64_t i, std::string* error) {
                              return StoreCycle(g_stores[static_cast<size_t>(w)], ctx, w, i, error);
                            });
}

void BM_QueueCycleRawLibpq(benchmark::State& state) {
  zelnor::bench::RunWriters(state, Side::kRaw, "cycles/s", 1,
                            [&](int w, int64_t i, std::string* error) {
                              return RawCycle(g_raw[static_cast<size_t>(w)], w, i, error);
                            });
}

// Creates the queue table and captures the store's statements of one cycle.
bool PrepareQueueCycle(const Context& ctx) {
  if (!Check(db::EnsureAgentPlatformQueuedRunsTable(g_stores[0]), "queue table")) return false;
  std::string error;
  bool ok = true;
  g_cycle = zelnor::bench::Capture([&] { return StoreCycle(g_stores[0], ctx, 0, 0, &error); }, &ok);
  if (!ok) {
    std::fprintf(stderr, "queue cycle: %s\n", error.c_str());
    return false;
  }
  if (g_cycle.size() != 12) {
    std::fprintf(stderr, "queue cycle: %zu statements, expected 12\n", g_cycle.size());
    return false;
  }
  g_cycle_thread = QueueThread(0, 0);
  g_cycle_client = "s-" + std::to_string(g_queue_client.load());
  g_cycle_lock_key = QueueLockKey(g_cycle_thread);
  for (const std::optional<std::string>& v : g_cycle[11].params) {
    if (v && v->rfind("qrun_", 0) == 0) g_cycle_queue_id = *v;
  }
  std::string raw_error;
  if (g_cycle_queue_id.empty() || !RawCycle(g_raw[0], 0, 1, &raw_error)) {
    std::fprintf(stderr, "raw queue cycle: %s\n", raw_error.c_str());
    return false;
  }
  return true;
}

void RegisterQueueBenchmarks() {
  for (auto* b : {benchmark::RegisterBenchmark("BM_QueueCycleStore", BM_QueueCycleStore),
                  benchmark::RegisterBenchmark("BM_QueueCycleRawLibpq", BM_QueueCycleRawLibpq)}) {
    b->Threads(kQueueWorkers)->UseRealTime()->Unit(benchmark::kMicrosecond);
  }
}

void PrintQueueRatios(const zelnor::bench::RatioReporter& reporter) {
  const std::string what =
      "enqueue + claim next + mark started, 16 connections over 1,000 threads (target >= 0.8x)";
  zelnor::bench::PrintRates(reporter, "BM_QueueCycleStore", "BM_QueueCycleRawLibpq", what,
                            "cycles/s");
  zelnor::bench::PrintRatio(reporter, "BM_QueueCycleStore", "BM_QueueCycleRawLibpq", what);
}

// ---- the program ------------------------------------------------------------------------------

constexpr int kConnections = kQueueWorkers;

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  for (int w = 0; w < kConnections; ++w) {
    Result<orm::Session> session = zelnor::bench::OpenStore(ctx, dsn, 1);
    if (!Check(session, "open")) return 1;
    g_stores.emplace_back(*session, false);
    PGconn* raw = zelnor::bench::ConnectRaw(dsn);
    if (raw == nullptr) return 1;
    g_raw.push_back(raw);
  }
  if (!PrepareQueueCycle(ctx)) return 1;
  RegisterQueueBenchmarks();

  zelnor::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintQueueRatios(reporter);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "queue_bench", Run);
}
