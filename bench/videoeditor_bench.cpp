// ListPendingVideoEditorRuns pages of 100 over 10^4 storyboard chat threads of which 10^3 have a
// pending turn owned by the scope, the first page and the last, against the same statement over
// raw libpq in the same run. The raw side replays the statement the store sent for one call
// (captured from its observer at start) with the same arguments and reads every value. Prints the
// store/raw ratio of the medians and the statements per call (a ratio only when both sides sent as
// many), and the plan of the statement: the materialised candidate set is computed for every page,
// so a page costs a pass over all pending threads, not only its 100 rows. The smoke run seeds a
// fifth. Needs ZELNOR_TEST_POSTGRES_DSN.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/conversations/conversations/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/videoeditor/runs.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;
namespace orm = zelnor::orm;

int g_threads = 10'000;
constexpr int kPendingEvery = 10;  // one thread in ten has a pending turn
constexpr int64_t kPage = 100;

orm::Session g_session;
db::Database g_store;
PGconn* g_raw = nullptr;
std::string g_last_after;  // the id the last page starts after
std::vector<Sent> g_first_sent;
std::vector<Sent> g_last_sent;

bool StorePage(const std::string& after) {
  auto rows = db::ListPendingVideoEditorRuns(g_store, Context::Background(), after, kPage, "bench");
  if (!rows || rows->size() != static_cast<size_t>(kPage)) return false;
  benchmark::DoNotOptimize(rows);
  return true;
}

void BM_PendingFirstPageStore(benchmark::State& state) {
  RunCalls(state, Side::kStore, "store first page failed", [] { return StorePage(""); });
}
void BM_PendingFirstPageRawLibpq(benchmark::State& state) {
  RunCalls(state, Side::kRaw, "raw first page failed",
           [] { return RawReplaySent(g_raw, g_first_sent); });
}
void BM_PendingLastPageStore(benchmark::State& state) {
  RunCalls(state, Side::kStore, "store last page failed", [] { return StorePage(g_last_after); });
}
void BM_PendingLastPageRawLibpq(benchmark::State& state) {
  RunCalls(state, Side::kRaw, "raw last page failed",
           [] { return RawReplaySent(g_raw, g_last_sent); });
}

BENCHMARK(BM_PendingFirstPageStore)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PendingFirstPageRawLibpq)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PendingLastPageStore)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PendingLastPageRawLibpq)->Unit(benchmark::kMicrosecond);

// Every thread has completed turns 1 to 3, each with a run; one in ten has started turn 4, owned
// by the scope "bench", with its run.
bool Seed(const Context& ctx) {
  if (!Check(g_session.AutoMigrate<db::ThreadPO, db::AgentRunPO>(ctx), "migrate")) return false;
  const std::string n = std::to_string(g_threads);
  const std::string every = std::to_string(kPendingEvery);
  const std::vector<std::string> statements = {
      "INSERT INTO threads (thread_id, user_id, work_dir, product_id, product_version, "
      "project_id, current_chat_turn, completed_chat_turn, created_at, updated_at, "
      "last_activity_at, title, type, extra_info) SELECT 'th-' || lpad(i::text, 6, '0'), 7, '', "
      "'', 0, 'proj-' || (i % 100), CASE WHEN i % " +
          every +
          " = 0 THEN 4 ELSE 3 END, 3, now(), "
          "now(), now(), '', 'storyboard', CASE WHEN i % " +
          every +
          " = 0 THEN "
          "jsonb_build_object('storyboard_id', 'sb-' || i, 'video_editor_run_owner', "
          "'bench;turn=4') "
          "ELSE jsonb_build_object('storyboard_id', 'sb-' || i) END FROM generate_series(1, " +
          n + ") AS i",
      "INSERT INTO agent_runs (agent_run_id, thread_id, turn, event_stream_id, created_at, "
      "updated_at) SELECT 'agent_run_' || t.thread_id || '_' || turn, t.thread_id, turn, '', "
      "now(), now() FROM threads t CROSS JOIN LATERAL generate_series(1, t.current_chat_turn) "
      "AS turn",
      // The lookup of a thread's runs by turn; the record declares no index, so the seed makes
      // the one a host's table would need (without it every pending thread scans agent_runs).
      "CREATE INDEX bench_agent_runs_thread_turn ON agent_runs (thread_id, turn)",
      "ANALYZE",
  };
  for (const std::string& sql : statements) {
    if (!Check(g_session.Exec(ctx, sql), "seed")) return false;
  }
  auto all = db::ListPendingVideoEditorRuns(g_store, ctx, "", g_threads, "bench");
  if (!Check(all, "list every pending run")) return false;
  if (all->size() != static_cast<size_t>(g_threads / kPendingEvery) ||
      all->size() < static_cast<size_t>(2 * kPage)) {
    std::fprintf(stderr, "seed: %zu pending runs\n", all->size());
    return false;
  }
  g_last_after = (*all)[all->size() - kPage - 1].AgentRunID;
  return true;
}

bool CaptureTexts() {
  bool ok = true;
  g_first_sent = Capture([] { return StorePage(""); }, &ok);
  if (!ok) {
    std::fprintf(stderr, "store first page: not a full page\n");
    return false;
  }
  g_last_sent = Capture([] { return StorePage(g_last_after); }, &ok);
  if (!ok) {
    std::fprintf(stderr, "store last page: not a full page\n");
    return false;
  }
  return RawReplaySent(g_raw, g_first_sent) && RawReplaySent(g_raw, g_last_sent);
}

int Run(const std::string& dsn) {
  if (SmokeRun()) g_threads /= 5;
  const Context ctx = Context::Background();
  if (!OpenStoreAndRaw(ctx, dsn, &g_session, &g_raw)) return 1;
  g_store = db::Database(g_session, false);
  if (!Seed(ctx) || !CaptureTexts()) return 1;

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string over = " of " + std::to_string(kPage) + " over " + std::to_string(g_threads) +
                           " storyboard threads (" + std::to_string(g_threads / kPendingEvery) +
                           " pending)";
  PrintRatio(reporter, "BM_PendingFirstPageStore", "BM_PendingFirstPageRawLibpq",
             "ListPendingVideoEditorRuns first page" + over);
  PrintRatio(reporter, "BM_PendingLastPageStore", "BM_PendingLastPageRawLibpq",
             "ListPendingVideoEditorRuns last page" + over);
  if (!g_last_sent.empty()) {
    PrintPlan(g_raw, "ListPendingVideoEditorRuns last page", g_last_sent.back().sql,
              g_last_sent.back().params,
              "a partial index on threads (thread_id) WHERE type = 'storyboard' AND "
              "current_chat_turn > completed_chat_turn");
  }
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "videoeditor_bench", zelnor::bench::Run);
}
