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

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "zelnor/base/context.h"
#include "zelnor/database/agent/records.h"
#include "zelnor/database/agentprojection/activity.h"
#include "zelnor/database/database.h"
#include "zelnor/database/tasks/records.h"
#include "zelnor/orm/session.h"

namespace {

using zelnor::bench::Check;

using zelnor::Context;
namespace db = zelnor::database;
namespace orm = zelnor::orm;

constexpr int kThreads = 500;
constexpr int kMessagesPerThread = 1000;

orm::Session g_session;
db::Database g_store;
PGconn* g_raw = nullptr;
std::atomic<int64_t> g_session_statements{0};
int64_t g_raw_statements = 0;
std::vector<std::string> g_ids;

std::mutex g_capture_mu;
bool g_capturing = false;
std::vector<std::string> g_captured;
std::vector<size_t> g_captured_args;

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
  std::vector<std::vector<std::string>> params(4);
  for (int copy = 0; copy < 2; ++copy) {
    params[0].insert(params[0].end(), g_ids.begin(), g_ids.end());
    params[0].insert(params[0].end(), finals.begin(), finals.end());
  }
  for (int s = 1; s < 4; ++s) {
    params[s] = g_ids;
    params[s].insert(params[s].end(), visible.begin(), visible.end());
  }
  params[2].insert(params[2].end(), {"user", ""});
  params[3].emplace_back("user");
  return params;
}

PGresult* RawQuery(const std::string& sql, const std::vector<std::string>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const std::string& p : params) values.push_back(p.c_str());
  ++g_raw_statements;
  PGresult* res = PQexecParams(g_raw, sql.c_str(), static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0);
  if (PQresultStatus(res) != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "raw: %s", PQresultErrorMessage(res));
    PQclear(res);
    return nullptr;
  }
  return res;
}

bool RawProjections(const std::vector<std::vector<std::string>>& params) {
  std::map<std::string, RawProjection> out;
  for (size_t s = 0; s < 4; ++s) {
    PGresult* res = RawQuery(g_captured[s], params[s]);
    if (res == nullptr) return false;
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

void Report(benchmark::State& state, int64_t statements) {
  state.counters["statements"] =
      benchmark::Counter(static_cast<double>(statements) / state.iterations());
}

void BM_ThreadProjectionsSession(benchmark::State& state) {
  const int64_t before = g_session_statements.load();
  for (auto _ : state) {
    if (!SessionProjections()) return state.SkipWithError("session projections failed");
  }
  Report(state, g_session_statements.load() - before);
}

void BM_ThreadProjectionsRawLibpq(benchmark::State& state) {
  const std::vector<std::vector<std::string>> params = RawParams();
  const int64_t before = g_raw_statements;
  for (auto _ : state) {
    if (!RawProjections(params)) return state.SkipWithError("raw projections failed");
  }
  Report(state, g_raw_statements - before);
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
          threads + ") AS t, generate_series(0, " + std::to_string(kMessagesPerThread - 1) +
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
  {
    std::lock_guard lock(g_capture_mu);
    g_captured.clear();
    g_captured_args.clear();
    g_capturing = true;
  }
  const bool ok = SessionProjections();
  {
    std::lock_guard lock(g_capture_mu);
    g_capturing = false;
  }
  if (!ok) {
    std::fprintf(stderr, "session projections: not one projection per thread\n");
    return false;
  }
  const std::vector<std::vector<std::string>> params = RawParams();
  bool same = g_captured.size() == params.size();
  for (size_t s = 0; same && s < params.size(); ++s) same = g_captured_args[s] == params[s].size();
  if (!same) {
    std::fprintf(stderr, "unexpected statements: %zu\n", g_captured.size());
    return false;
  }
  return RawProjections(params);
}

void PrintRatio(const zelnor::bench::RatioReporter& reporter) {
  const auto s = reporter.Counter("BM_ThreadProjectionsSession", "statements");
  const auto r = reporter.Counter("BM_ThreadProjectionsRawLibpq", "statements");
  const auto ratio =
      reporter.RatioOf("BM_ThreadProjectionsRawLibpq", "BM_ThreadProjectionsSession");
  if (!s || !r || !ratio) return;
  if (*s != *r) {
    std::printf("GetAgentThreadProjections: statements differ (session %g, raw %g); no ratio\n", *s,
                *r);
    return;
  }
  std::printf(
      "GetAgentThreadProjections of %d threads x %d messages: session speed %.3fx of raw libpq "
      "(raw/session time), statements per call %g\n",
      kThreads, kMessagesPerThread, ratio->real, *s);
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  orm::Options options;
  options.observer.after = [](const Context&, const orm::StatementInfo& s,
                              const orm::StatementResult&) {
    ++g_session_statements;
    std::lock_guard lock(g_capture_mu);
    if (g_capturing) {
      g_captured.emplace_back(s.sql);
      g_captured_args.push_back(s.args.size());
    }
  };
  auto session = orm::Open(ctx, orm::kPostgres, dsn, options);
  if (!Check(session, "open")) return 1;
  g_session = *session;
  g_store = db::Database(g_session, false);
  if (!Seed(ctx)) return 1;
  g_raw = PQconnectdb(dsn.c_str());
  if (PQstatus(g_raw) != CONNECTION_OK) {
    std::fprintf(stderr, "connect: %s", PQerrorMessage(g_raw));
    return 1;
  }
  PQclear(PQexec(g_raw, "SET TimeZone = 'UTC'"));
  if (!CaptureTexts()) return 1;

  zelnor::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatio(reporter);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  zelnor::bench::InitializePaired(argc, argv, 3);
  const int rc =
      zelnor::bench::RunInScratchDatabase("projection_bench", [](const std::string& dsn) {
        const int rc = Run(dsn);
        if (g_raw != nullptr) PQfinish(g_raw);
        g_session.Close();
        g_session = orm::Session();
        g_store = db::Database();
        return rc;
      });
  benchmark::Shutdown();
  return rc;
}
