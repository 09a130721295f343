// GetAgentThreadProjections of 500 threads with 1,000 messages each against the same four
// statements written by hand over raw libpq, on the same server in the same run. Every thread has
// a task (every third one still running), a user run, a workflow run whose messages are hidden from
// the count, and 1,000 messages alternating user and assistant, a few of them hidden or blank. The
// raw side sends the statement texts the session sent (taken from its observer once at start),
// binds the same values as text and reads every returned value into a map by thread. Prints the
// session/raw ratio of the medians and the statements each side sent per call; a ratio is printed
// only when the counts agree. Works in a database of its own, created with a unique name and
// dropped at the end. Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message without it).

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/conversations/agentprojection/activity.h"
#include "zelnor/database/database.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;
namespace orm = zelnor::orm;

constexpr int kThreads = 500;
// 1,000 messages a thread; 20 under the smoke run (SmokeRun), whose seed would otherwise take most
// of its time.
int MessagesPerThread() { return zelnor::bench::SmokeRun() ? 20 : 1000; }

orm::Session g_session;
db::Database g_store;
PGconn* g_raw = nullptr;
std::vector<std::string> g_ids;
std::vector<std::string> g_captured;  // the session's four statements, captured once

// ---- the two sides

bool SessionProjections() {
  auto projections = db::GetAgentThreadProjections(g_store, Context::Background(), "", g_ids);
  if (!projections || projections->size() != static_cast<size_t>(kThreads)) return false;
  benchmark::DoNotOptimize(projections);
  return true;
}

// What the raw side reads per thread.
struct RawProjection {
  bool running = false;
  long long count = 0;
  std::string first;
  std::string last;
};

// The values of the four statements in placeholder order.
std::vector<std::vector<std::string>> RawParams() {
  const std::vector<std::string> finals = {"completed", "failed", "canceled"};
  const std::vector<std::string> visible = {"visible", "wf:%", "workflow-agent:%"};
  // The ids and the final statuses go as one array each, as the store binds a list.
  const std::string ids = zelnor::bench::RawArray(g_ids);
  std::vector<std::vector<std::string>> params(4);
  for (int copy = 0; copy < 2; ++copy) {
    params[0].push_back(ids);
    params[0].push_back(zelnor::bench::RawArray(finals));
  }
  for (int s = 1; s < 4; ++s) {
    params[s] = {ids};
    params[s].insert(params[s].end(), visible.begin(), visible.end());
  }
  params[2].insert(params[2].end(), {"user", ""});
  params[3].emplace_back("user");
  return params;
}

bool RawProjections(const std::vector<std::vector<std::string>>& params) {
  std::map<std::string, RawProjection> out;
  for (size_t s = 0; s < 4; ++s) {
    std::string error;
    PGresult* res = zelnor::bench::RawExec(g_raw, g_captured[s], params[s], &error);
    if (res == nullptr) {
      std::fprintf(stderr, "raw: %s", error.c_str());
      return false;
    }
    for (int r = 0; r < PQntuples(res); ++r) {
      RawProjection& p = out[PQgetvalue(res, r, 0)];
      switch (s) {
        case 0:
          p.running = true;
          break;
        case 1:
          p.count = std::stoll(PQgetvalue(res, r, 1));
          break;
        case 2:
          p.first = PQgetvalue(res, r, 1);
          break;
        default:
          p.last = PQgetvalue(res, r, 1);
      }
    }
    PQclear(res);
  }
  benchmark::DoNotOptimize(out);
  return out.size() == static_cast<size_t>(kThreads);
}

void BM_ThreadProjectionsSession(benchmark::State& state) {
  RunCalls(state, Side::kStore, "session projections failed", SessionProjections);
}

void BM_ThreadProjectionsRawLibpq(benchmark::State& state) {
  const std::vector<std::vector<std::string>> params = RawParams();
  RunCalls(state, Side::kRaw, "raw projections failed", [&] { return RawProjections(params); });
}

BENCHMARK(BM_ThreadProjectionsSession)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThreadProjectionsRawLibpq)->Unit(benchmark::kMillisecond);

// ---- set-up

bool Seed(const Context& ctx) {
  if (!Check(g_session.AutoMigrate<db::AgentPlatformTaskPO, db::AgentPlatformRunPO,
                                   db::AgentPlatformMessagePO>(ctx),
             "migrate")) {
    return false;
  }
  const std::string threads = std::to_string(kThreads);
  const std::string statements[] = {
      "INSERT INTO agent_platform_tasks (task_id, project_id, thread_id, status) SELECT "
      "'task-' || t, 'proj-' || (t % 10), 'thread-' || t, CASE WHEN t % 3 = 0 THEN 'running' "
      "ELSE 'completed' END FROM generate_series(1, " +
          threads + ") AS t",
      "INSERT INTO agent_platform_runs (run_id, task_id, project_id, thread_id, client_run_id, "
      "status) SELECT 'run-' || t || '-' || k, 'task-' || t, 'proj-' || (t % 10), 'thread-' || t, "
      "CASE WHEN k = 0 THEN 'client-' || t ELSE 'wf:node-' || t END, 'completed' "
      "FROM generate_series(1, " +
          threads + ") AS t, generate_series(0, 1) AS k",
      "INSERT INTO agent_platform_messages (message_id, project_id, thread_id, run_id, role, "
      "content_text, visibility, created_at) SELECT 'msg-' || t || '-' || i, 'proj-' || (t % 10), "
      "'thread-' || t, CASE WHEN i % 10 = 9 THEN 'run-' || t || '-1' ELSE 'run-' || t || '-0' END, "
      "CASE WHEN i % 2 = 0 THEN 'user' ELSE 'assistant' END, CASE WHEN i < 4 THEN '  ' ELSE "
      "'message ' || i || ' of thread ' || t END, CASE WHEN i % 50 = 7 THEN 'hidden' ELSE "
      "'visible' END, timestamptz '2026-01-01' + i * interval '1 second' FROM generate_series(1, " +
          threads + ") AS t, generate_series(0, " + std::to_string(MessagesPerThread() - 1) +
          ") AS i",
      "CREATE INDEX IF NOT EXISTS idx_bench_messages_thread ON agent_platform_messages "
      "(thread_id)",
      "CREATE INDEX IF NOT EXISTS idx_bench_tasks_thread ON agent_platform_tasks (thread_id)",
      "CREATE INDEX IF NOT EXISTS idx_bench_runs_thread ON agent_platform_runs (thread_id)",
      "ANALYZE",
  };
  for (const std::string& sql : statements) {
    if (!Check(g_session.Exec(ctx, sql), "seed")) return false;
  }
  for (int t = 1; t <= kThreads; ++t) g_ids.push_back("thread-" + std::to_string(t));
  return true;
}

// The session's four statements for one call, which the raw side then replays once.
bool CaptureTexts() {
  bool ok = true;
  const std::vector<zelnor::bench::Sent> sent = zelnor::bench::Capture(SessionProjections, &ok);
  if (!ok) {
    std::fprintf(stderr, "session projections: not one projection per thread\n");
    return false;
  }
  const std::vector<std::vector<std::string>> params = RawParams();
  bool same = sent.size() == params.size();
  for (size_t s = 0; same && s < params.size(); ++s)
    same = sent[s].params.size() == params[s].size();
  if (!same) {
    std::fprintf(stderr, "unexpected statements: %zu\n", sent.size());
    return false;
  }
  g_captured = zelnor::bench::Texts(sent);
  return RawProjections(params);
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  if (!zelnor::bench::OpenStoreAndRaw(ctx, dsn, &g_session, &g_raw)) return 1;
  g_store = db::Database(g_session, false);
  if (!Seed(ctx) || !CaptureTexts()) return 1;

  zelnor::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  zelnor::bench::PrintRatio(reporter, "BM_ThreadProjectionsSession", "BM_ThreadProjectionsRawLibpq",
                            "GetAgentThreadProjections of " + std::to_string(kThreads) +
                                " threads x " + std::to_string(MessagesPerThread()) + " messages");
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 3, "projection_bench", zelnor::bench::Run);
}
