// The task timeline's event appender and outbox reader against the same statements over raw
// libpq, on the same server in the same run:
//   - 32 writers, each on a connection of its own, each appending one "task.updated" event per
//     transaction to one hot task through the appender (BEGIN; the task row FOR UPDATE; the
//     counters; the event; COMMIT), against the same five statements written over libpq;
//   - the same over 1,000 tasks (writer w's i-th append goes to task (w * 31 + i) mod 1,000);
//   - the outbox poll (ListPendingAgentPlatformActivityEvents, 100 rows) over 10^6 published and
//     10^4 pending events, against the bare statement, and the bare statement on a copy of the
//     table that has the partial index proposed for it.
// The raw side sends the statement texts the session sent (taken from its observer once at start)
// with values of its own, bound as text, and reads every returned value. Prints the throughput of
// each side, the raw/store ratio of the medians and the statements per operation of each side; a
// ratio is printed only when the counts agree.
//
// An explicit --benchmark_min_time (bench/run-smoke passes a tiny one) seeds 10^4 published and
// 10^3 pending events instead. Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message without it);
// works in a database of its own, dropped at the end.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "tests/support/hosttables/host_tables_testing.h"
#include "zelnor/base/context.h"
#include "zelnor/base/ids.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/timeline/tasks/outbox.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/database/timeline/tasks/timeline.h"
#include "zelnor/orm/session.h"
#include "zelnor/orm/value.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;
namespace orm = zelnor::orm;

constexpr int kWriters = 32;
constexpr int kTasks = 1000;
constexpr int kPollLimit = 100;
constexpr char kHot[] = "hot";
constexpr char kPayload[] = R"({"kind":"task","status":"running"})";

std::vector<db::Database> g_stores;  // one single-connection pool per writer
std::vector<PGconn*> g_raw;          // one connection per writer
std::atomic<int64_t> g_source{0};    // unique source event ids

// The session's statement texts, captured once.
std::vector<std::string> g_append_sql;  // BEGIN, lock, counters, insert, COMMIT
std::string g_poll_sql;
std::string g_poll_indexed_sql;

std::string SpreadTask(int writer, int64_t i) {
  return "t-" + std::to_string((writer * 31 + i) % kTasks);
}

std::string NextSource(const char* side) {
  return std::string(side) + "-" + std::to_string(++g_source);
}

Status StoreAppend(const db::Database& store, const Context& ctx, const std::string& task_id) {
  return store.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    db::Database in_tx = store.WithTx(tx);
    Result<db::AgentPlatformTaskPO> task = db::LockAgentPlatformTask(in_tx, ctx, task_id);
    if (!task) return zelnor::Fail(task.error());
    Result<db::AgentPlatformActivityEventPO> ev = db::NextAgentPlatformTaskUpdatedEvent(
        *task, {.Engine = "bench", .EventID = NextSource("store")},
        [](const db::AgentPlatformTaskPO&) -> Result<std::string> {
          return std::string(kPayload);
        });
    if (!ev) return zelnor::Fail(ev.error());
    return db::WriteAgentPlatformTimelineEvents(in_tx, ctx, *task, {*ev}, Time());
  });
}

bool RawAppend(PGconn* conn, const std::string& task_id, std::string* error) {
  PGresult* res = RawExec(conn, g_append_sql[0], {}, error);
  if (res == nullptr) return false;
  PQclear(res);
  auto fail = [&] {
    PQclear(PQexec(conn, "ROLLBACK"));
    return false;
  };
  res = RawExec(conn, g_append_sql[1], {task_id}, error);
  if (res == nullptr) return fail();
  if (PQntuples(res) != 1) {
    *error = "task not found";
    PQclear(res);
    return fail();
  }
  // The whole row is read, as the store maps it into the record.
  const int cols = PQnfields(res);
  for (int c = 0; c < cols; ++c) benchmark::DoNotOptimize(PQgetvalue(res, 0, c));
  const int64_t seq =
      std::strtoll(PQgetvalue(res, 0, PQfnumber(res, "next_event_seq")), nullptr, 10) + 1;
  const std::string activities = PQgetvalue(res, 0, PQfnumber(res, "next_activity_seq"));
  const std::string run = PQgetvalue(res, 0, PQfnumber(res, "current_run_id"));
  PQclear(res);
  const std::string n = std::to_string(seq);
  const std::string now = orm::FormatTimestampPostgres(
      Time::Now().UTC().Truncate(std::chrono::microseconds(1)).UnixMicro());
  res = RawExec(conn, g_append_sql[2], {activities, n, n, now, task_id}, error);
  if (res == nullptr) return fail();
  PQclear(res);
  const std::string source = NextSource("raw");
  // event_id, task_id, run_id, activity_id, task_event_seq, event_type, activity_revision (NULL),
  // payload_protocol, safe_payload_json, source_engine, source_event_id, published_at (NULL),
  // publish_attempts, next_publish_at (NULL), created_at.
  const std::vector<std::string> values = {"evt_" + zelnor::NewUUIDv4(),
                                           task_id,
                                           run,
                                           "",
                                           n,
                                           "task.updated",
                                           "",
                                           "tob.task.v1",
                                           kPayload,
                                           "bench",
                                           source,
                                           "",
                                           "0",
                                           "",
                                           now};
  std::vector<const char*> params;
  for (size_t i = 0; i < values.size(); ++i) {
    const bool null = i == 6 || i == 11 || i == 13;
    params.push_back(null ? nullptr : values[i].c_str());
  }
  res = zelnor::bench::RawExecValues(conn, g_append_sql[3], params, error);
  if (res == nullptr) return fail();
  PQclear(res);
  res = RawExec(conn, g_append_sql[4], {}, error);
  if (res == nullptr) return false;
  PQclear(res);
  return true;
}

void BM_AppendHotStore(benchmark::State& state) {
  const Context ctx = Context::Background();
  RunWriters(state, Side::kStore, "appends/s", 1, [&](int w, int64_t, std::string* error) {
    Status st = StoreAppend(g_stores[static_cast<size_t>(w)], ctx, kHot);
    if (!st.ok()) *error = st.error().Text();
    return st.ok();
  });
}

void BM_AppendHotRawLibpq(benchmark::State& state) {
  RunWriters(state, Side::kRaw, "appends/s", 1, [&](int w, int64_t, std::string* error) {
    return RawAppend(g_raw[static_cast<size_t>(w)], kHot, error);
  });
}

void BM_AppendSpreadStore(benchmark::State& state) {
  const Context ctx = Context::Background();
  RunWriters(state, Side::kStore, "appends/s", 1, [&](int w, int64_t i, std::string* error) {
    Status st = StoreAppend(g_stores[static_cast<size_t>(w)], ctx, SpreadTask(w, i));
    if (!st.ok()) *error = st.error().Text();
    return st.ok();
  });
}

void BM_AppendSpreadRawLibpq(benchmark::State& state) {
  RunWriters(state, Side::kRaw, "appends/s", 1, [&](int w, int64_t i, std::string* error) {
    return RawAppend(g_raw[static_cast<size_t>(w)], SpreadTask(w, i), error);
  });
}

void BM_PollStore(benchmark::State& state) {
  const Context ctx = Context::Background();
  const int64_t before = SentHere(Side::kStore);
  int64_t rows = 0;
  for (auto _ : state) {
    Result<std::vector<db::AgentPlatformActivityEventPO>> due =
        db::ListPendingAgentPlatformActivityEvents(g_stores[0], ctx, kPollLimit);
    if (!due) {
      state.SkipWithError(due.error().Text().c_str());
      break;
    }
    rows += static_cast<int64_t>(due->size());
  }
  state.counters["rows"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kAvgIterations);
  SetStatements(state, SentHere(Side::kStore) - before);
}

void RawPoll(benchmark::State& state, const std::string& sql) {
  const int64_t before = SentHere(Side::kRaw);
  int64_t rows = 0;
  for (auto _ : state) {
    const std::string now = orm::FormatTimestampPostgres(
        Time::Now().UTC().Truncate(std::chrono::microseconds(1)).UnixMicro());
    std::string error;
    PGresult* res = RawExec(g_raw[0], sql, {now}, &error);
    if (res == nullptr) {
      state.SkipWithError(error.c_str());
      break;
    }
    const int n = PQntuples(res), cols = PQnfields(res);
    for (int r = 0; r < n; ++r) {
      for (int c = 0; c < cols; ++c) benchmark::DoNotOptimize(PQgetvalue(res, r, c));
    }
    rows += n;
    PQclear(res);
  }
  state.counters["rows"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kAvgIterations);
  SetStatements(state, SentHere(Side::kRaw) - before);
}

void BM_PollRawLibpq(benchmark::State& state) { RawPoll(state, g_poll_sql); }
void BM_PollRawLibpqPartialIndex(benchmark::State& state) { RawPoll(state, g_poll_indexed_sql); }

std::vector<std::string> Capture(const std::function<bool()>& fn, bool* ok) {
  return zelnor::bench::Texts(zelnor::bench::Capture(fn, ok));
}

bool Seed(const Context& ctx, const orm::Session& s, int64_t published, int64_t pending) {
  if (!Check(s.AutoMigrate<db::AgentPlatformTaskPO, db::AgentPlatformActivityPO,
                           db::AgentPlatformActivityEventPO, db::AgentPlatformTaskCommandPO>(ctx),
             "migrate")) {
    return false;
  }
  if (!Check(zelnor::testsupport::CreateHostTables(ctx, s), "host tables")) return false;
  std::vector<db::AgentPlatformTaskPO> tasks;
  for (int i = 0; i <= kTasks; ++i) {
    db::AgentPlatformTaskPO t;
    t.TaskID = i == kTasks ? kHot : "t-" + std::to_string(i);
    t.ProjectID = "p";
    t.ThreadID = "th-" + t.TaskID;
    t.UserID = 1;
    t.ExperienceVersion = 2;
    t.ActivitySchemaVersion = 1;
    t.Status = "running";
    t.Revision = 1;
    t.CurrentRunID = "run-" + t.TaskID;
    t.StartedAt = s.Now();
    tasks.push_back(std::move(t));
  }
  if (!Check(s.Model<db::AgentPlatformTaskPO>().CreateInBatches(ctx, &tasks, 500), "tasks")) {
    return false;
  }
  // Published events first, then the pending ones, all older than anything the appends write;
  // event g belongs to seed task g mod 1000 with number g / 1000 + 1.
  const std::string seed =
      "INSERT INTO agent_platform_activity_events (event_id, task_id, run_id, activity_id, "
      "task_event_seq, event_type, activity_revision, payload_protocol, safe_payload_json, "
      "source_engine, source_event_id, published_at, publish_attempts, next_publish_at, "
      "created_at) SELECT 'evt_seed_' || g, 'seed-' || (g % 1000), 'run-seed', '', g / 1000 + 1, "
      "'task.updated', NULL, 'tob.task.v1', '{\"kind\":\"task\"}'::jsonb, 'seed', 'seed-' || g, "
      "CASE WHEN g <= " +
      std::to_string(published) +
      " THEN timestamptz '2026-01-02' ELSE NULL END, CASE WHEN g <= " + std::to_string(published) +
      " THEN 1 ELSE 0 END, NULL, timestamptz '2026-01-01' + g * interval '1 ms' "
      "FROM generate_series(1, " +
      std::to_string(published + pending) + ") AS g";
  if (!Check(s.Exec(ctx, seed), "seed events")) return false;
  // The copy with the proposed index.
  if (!Check(s.ExecScript(ctx,
                          "CREATE TABLE agent_platform_activity_events_indexed "
                          "(LIKE agent_platform_activity_events INCLUDING DEFAULTS);"
                          "INSERT INTO agent_platform_activity_events_indexed "
                          "SELECT * FROM agent_platform_activity_events;"
                          "CREATE INDEX idx_agent_platform_activity_events_pending ON "
                          "agent_platform_activity_events_indexed (created_at, task_event_seq) "
                          "WHERE published_at IS NULL;"
                          "ANALYZE agent_platform_activity_events;"
                          "ANALYZE agent_platform_activity_events_indexed;"
                          "ANALYZE agent_platform_tasks"),
             "indexed copy")) {
    return false;
  }
  return true;
}

void PrintPair(const zelnor::bench::RatioReporter& reporter, const std::string& store,
               const std::string& raw, const char* what, const char* rate) {
  if (rate != nullptr && reporter.Find(store) != nullptr && reporter.Find(raw) != nullptr) {
    zelnor::bench::PrintRates(reporter, store, raw, what, rate);
  }
  zelnor::bench::PrintRatio(reporter, store, raw, what);
}

int Run(const std::string& dsn, bool small) {
  const Context ctx = Context::Background();
  for (int w = 0; w < kWriters; ++w) {
    auto session = zelnor::bench::OpenStore(ctx, dsn, 1);
    if (!Check(session, "open")) return 1;
    g_stores.emplace_back(*session, false);
    PGconn* raw = zelnor::bench::ConnectRaw(dsn);
    if (raw == nullptr) return 1;
    g_raw.push_back(raw);
  }
  const int64_t published = small ? 10'000 : 1'000'000;
  const int64_t pending = small ? 1'000 : 10'000;
  if (!Seed(ctx, g_stores[0].DB, published, pending)) return 1;

  bool ok = true;
  g_append_sql = Capture([&] { return Check(StoreAppend(g_stores[0], ctx, kHot), "append"); }, &ok);
  std::vector<std::string> poll = Capture(
      [&] {
        return Check(db::ListPendingAgentPlatformActivityEvents(g_stores[0], ctx, kPollLimit),
                     "poll");
      },
      &ok);
  if (!ok || g_append_sql.size() != 5 || poll.size() != 1) {
    std::fprintf(stderr, "unexpected statements: append %zu, poll %zu\n", g_append_sql.size(),
                 poll.size());
    return 1;
  }
  g_poll_sql = poll[0];
  const std::string table = "\"agent_platform_activity_events\"";
  g_poll_indexed_sql = g_poll_sql;
  for (size_t at = g_poll_indexed_sql.find(table); at != std::string::npos;
       at = g_poll_indexed_sql.find(table, at + 1)) {
    g_poll_indexed_sql.replace(at, table.size(), "\"agent_platform_activity_events_indexed\"");
  }
  std::string error;
  if (!RawAppend(g_raw[0], kHot, &error)) {
    std::fprintf(stderr, "raw append: %s\n", error.c_str());
    return 1;
  }

  for (auto* b :
       {benchmark::RegisterBenchmark("BM_AppendHotStore", BM_AppendHotStore),
        benchmark::RegisterBenchmark("BM_AppendHotRawLibpq", BM_AppendHotRawLibpq),
        benchmark::RegisterBenchmark("BM_AppendSpreadStore", BM_AppendSpreadStore),
        benchmark::RegisterBenchmark("BM_AppendSpreadRawLibpq", BM_AppendSpreadRawLibpq)}) {
    b->Threads(kWriters)->UseRealTime()->Unit(benchmark::kMicrosecond);
  }
  for (auto* b :
       {benchmark::RegisterBenchmark("BM_PollStore", BM_PollStore),
        benchmark::RegisterBenchmark("BM_PollRawLibpq", BM_PollRawLibpq),
        benchmark::RegisterBenchmark("BM_PollRawLibpqPartialIndex", BM_PollRawLibpqPartialIndex)}) {
    b->Unit(benchmark::kMicrosecond);
  }
  zelnor::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // Every append of the hot task took the next number.
  Result<orm::ResultSet> check = g_stores[0].DB.Query(
      ctx,
      "SELECT (SELECT next_event_seq FROM agent_platform_tasks WHERE task_id = 'hot'), "
      "(SELECT count(*) FROM agent_platform_activity_events WHERE task_id = 'hot'), "
      "(SELECT max(task_event_seq) FROM agent_platform_activity_events WHERE task_id = 'hot')");
  if (Check(check, "check") && check->size() == 1) {
    std::printf("hot task: counter %s, events %s, highest number %s\n",
                check->At(0, 0).DebugString().c_str(), check->At(0, 1).DebugString().c_str(),
                check->At(0, 2).DebugString().c_str());
  }
  std::printf("outbox: %lld published, %lld pending events\n", static_cast<long long>(published),
              static_cast<long long>(pending));
  PrintPair(reporter, "BM_AppendHotStore", "BM_AppendHotRawLibpq",
            "32 writers, one hot task (target >= 0.8x)", "appends/s");
  PrintPair(reporter, "BM_AppendSpreadStore", "BM_AppendSpreadRawLibpq",
            "32 writers over 1,000 tasks (target >= 0.8x)", "appends/s");
  PrintPair(reporter, "BM_PollStore", "BM_PollRawLibpq", "outbox poll of 100", nullptr);
  if (auto r = reporter.RatioOf("BM_PollRawLibpqPartialIndex", "BM_PollRawLibpq")) {
    std::printf(
        "outbox poll with the partial index (created_at, task_event_seq) WHERE "
        "published_at IS NULL: %.4f of the time without it (%.1fx faster)\n",
        r->real, 1 / r->real);
  }
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  bool small = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--benchmark_min_time", 20) == 0) small = true;
  }
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "timeline_bench", [&](const std::string& dsn) {
    return zelnor::bench::Run(dsn, small);
  });
}
