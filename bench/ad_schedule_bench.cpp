// Ad agent schedules under their runners and creators, on the same server in the same run.
//
// Runners: 10^5 schedules of one runtime scope, 1% of them due. 16 runners, each on a connection
// of its own, repeat one firing: list the due ids (limit 200), claim the first listed schedule of
// its own share (the schedule's number / 100 modulo 16, so both sides send the same statements),
// mark it dispatched and finish it with the next due time one microsecond after the firing's (so
// the schedule is due again and the due set stays 1%). The raw side sends the statement texts the
// store sent (taken from its observer once at start) with its own ids, token and times, bound as
// text, and makes the same decisions. Both read one fixed `now`. Prints firings per second of each
// side, the store/raw ratio of the medians (only when both sides sent as many statements per
// firing), the duplicate claims (a claim won while another runner held that schedule's lease: must
// be 0, or the program fails) and the plan of the due scan, saying whether its two branches run on
// their indexes (the pending firings on the partial pending index, the schedules without one on
// the due index) or the scan reads the scope's rows.
//
// Also a race: 16 runners claim each of 100 due schedules at once (one must win each), and
// creators: 16 threads creating and deleting schedules of one (user, project), which queue on its
// quota lock, against 16 on distinct pairs (store only).
//
// Under bench/run-smoke (SmokeRun) the seed is 2,000 schedules (20 due). Needs
// ZELNOR_TEST_POSTGRES_DSN (skips with a message without it); works in a database of its own,
// dropped at the end.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/paired.h"
#include "bench/store_vs_raw.h"
#include "tests/support/hosttables/host_tables_testing.h"
#include "zelnor/base/context.h"
#include "zelnor/base/ids.h"
#include "zelnor/base/time.h"
#include "zelnor/database/conversations/adagent/records.h"
#include "zelnor/database/conversations/adagent/runner.h"
#include "zelnor/database/conversations/adagent/schedules.h"
#include "zelnor/database/database.h"
#include "zelnor/database/errors.h"
#include "zelnor/orm/session.h"
#include "zelnor/orm/value.h"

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

constexpr int kRunners = 16;
constexpr int64_t kSchedules = 100000;
constexpr int64_t kSmokeSchedules = 2000;
constexpr int kDueEvery = 100;  // one schedule in a hundred is due
constexpr int kListLimit = 200;
constexpr char kScope[] = "bench-runtime";
constexpr auto kTTL = std::chrono::minutes(10);

const Context g_ctx = Context::Background();
Time g_now;  // the one `now` of both sides
int64_t g_schedules = kSchedules;
std::vector<db::Database> g_stores;  // one single-connection pool per runner
std::vector<PGconn*> g_raw;          // one connection per runner

// A schedule's number from its id ("s000100" -> 100), and the runner whose share it is.
int64_t ScheduleNumber(std::string_view id) {
  return std::atoll(std::string(id.substr(1)).c_str());
}
int ShareOf(std::string_view id) {
  return static_cast<int>((ScheduleNumber(id) / kDueEvery) % kRunners);
}

// Leases held now, by schedule: the duplicate-claim check. A runner marks its schedule held when
// its claim wins and clears it before its finish, so a win on a held schedule is a duplicate.
struct Holds {
  std::mutex mu;
  std::vector<char> held;
  int64_t duplicates = 0;
  void Won(int64_t n) {
    std::lock_guard lock(mu);
    if (held[static_cast<size_t>(n)]) ++duplicates;
    held[static_cast<size_t>(n)] = 1;
  }
  void Finishing(int64_t n) {
    std::lock_guard lock(mu);
    held[static_cast<size_t>(n)] = 0;
  }
};
Holds g_holds;

// The first id of the runner's share in a listing, or "".
std::string OwnDue(const std::vector<std::string>& ids, int runner) {
  for (const std::string& id : ids) {
    if (ShareOf(id) == runner) return id;
  }
  return "";
}

// ---- the store's firing ------------------------------------------------------------------------

bool StoreFiring(const db::Database& store, int runner, std::string* error) {
  Result<std::vector<std::string>> ids =
      db::ListDueAdAgentScheduleIDs(store, g_ctx, kScope, g_now, kListLimit);
  if (!ids) return *error = "list: " + ids.error().Text(), false;
  const std::string id = OwnDue(*ids, runner);
  if (id.empty()) return *error = "no due schedule of this runner listed", false;
  Result<db::ClaimAdAgentScheduleResult> claim =
      db::ClaimAdAgentSchedule(store, g_ctx, id, kScope, g_now, kTTL);
  if (!claim) return *error = "claim: " + claim.error().Text(), false;
  if (!claim->Claimed) return *error = "claim lost", false;
  g_holds.Won(ScheduleNumber(id));
  const db::AdAgentSchedulePO& s = *claim->Schedule;
  Status st = db::MarkAdAgentScheduleDispatched(store, g_ctx, id, kScope, s.LeaseToken,
                                                "run-" + s.LeaseToken, "", g_now);
  if (!st) return *error = "mark: " + st.error().Text(), false;
  g_holds.Finishing(ScheduleNumber(id));
  st = db::FinishAdAgentSchedule(store, g_ctx, id, kScope, s.LeaseToken,
                                 s.PendingAt->Add(std::chrono::microseconds(1)), "succeeded", "",
                                 g_now);
  if (!st) return *error = "finish: " + st.error().Text(), false;
  return true;
}

// ---- the raw side ------------------------------------------------------------------------------

// The store's statements of one firing, operation by operation, with the values they bound.
struct FiringStatements {
  std::vector<Sent> list, claim, mark, finish;
  std::string id, token, run, next;
};
FiringStatements g_sent;

// A libpq result, cleared when it goes.
struct RawResult {
  PGresult* res = nullptr;
  explicit RawResult(PGresult* r) : res(r) {}
  RawResult(const RawResult&) = delete;
  RawResult& operator=(const RawResult&) = delete;
  ~RawResult() {
    if (res != nullptr) PQclear(res);
  }
  bool ok() const { return res != nullptr; }
  bool changedOne() const { return std::strcmp(PQcmdTuples(res), "1") == 0; }
  void ReadAll() const {
    for (int r = 0; r < PQntuples(res); ++r) {
      for (int c = 0; c < PQnfields(res); ++c) benchmark::DoNotOptimize(PQgetvalue(res, r, c));
    }
  }
};

// Sends a captured statement with this firing's values in place of the captured ones.
PGresult* RawSend(PGconn* conn, const Sent& s, const std::string& id, const std::string& token,
                  const std::string& run, const std::string& next, std::string* error) {
  std::vector<std::optional<std::string>> values;
  values.reserve(s.params.size());
  for (const std::optional<std::string>& v : s.params) {
    if (v && *v == g_sent.id) {
      values.emplace_back(id);
    } else if (v && *v == g_sent.token) {
      values.emplace_back(token);
    } else if (v && *v == g_sent.run) {
      values.emplace_back(run);
    } else if (v && *v == g_sent.next) {
      values.emplace_back(next);
    } else {
      values.push_back(v);
    }
  }
  return zelnor::bench::RawExecNullable(conn, s.sql, values, error);
}

bool RawFiring(PGconn* conn, int runner, std::string* error) {
  auto send = [&](const Sent& s, const std::string& id, const std::string& token,
                  const std::string& run, const std::string& next) {
    return RawResult(RawSend(conn, s, id, token, run, next, error));
  };
  // Probe and listing.
  std::string id;
  {
    RawResult probe = send(g_sent.list[0], "", "", "", "");
    if (!probe.ok()) return false;
    probe.ReadAll();
    RawResult list = send(g_sent.list[1], "", "", "", "");
    if (!list.ok()) return false;
    std::vector<std::string> ids;
    for (int r = 0; r < PQntuples(list.res); ++r) ids.emplace_back(PQgetvalue(list.res, r, 0));
    id = OwnDue(ids, runner);
    if (id.empty()) return *error = "no due schedule of this runner listed", false;
  }
  // Claim: probe, BEGIN, the conditional update, the read back, COMMIT.
  const std::string token = zelnor::NewUUIDv4();
  int64_t pending = 0;
  {
    const std::vector<Sent>& c = g_sent.claim;
    RawResult probe = send(c[0], id, token, "", "");
    if (!probe.ok()) return false;
    probe.ReadAll();
    if (!send(c[1], id, token, "", "").ok()) return false;
    {
      RawResult update = send(c[2], id, token, "", "");
      if (!update.ok() || !update.changedOne()) return *error = "claim lost", false;
    }
    RawResult row = send(c[3], id, token, "", "");
    if (!row.ok() || PQntuples(row.res) != 1) return *error = "claim read back", false;
    row.ReadAll();
    Result<int64_t> at =
        orm::ParseTimestamp(PQgetvalue(row.res, 0, PQfnumber(row.res, "pending_at")));
    if (!at) return *error = "pending_at", false;
    pending = *at;
    if (!send(c[4], id, token, "", "").ok()) return false;
  }
  g_holds.Won(ScheduleNumber(id));
  const std::string run = "run-" + token;
  const std::string next = Time::FromUnixMicro(pending + 1).FormatRFC3339Nano();
  {
    RawResult probe = send(g_sent.mark[0], id, token, run, next);
    if (!probe.ok()) return false;
    probe.ReadAll();
    RawResult mark = send(g_sent.mark[1], id, token, run, next);
    if (!mark.ok() || !mark.changedOne()) return *error = "mark lost", false;
  }
  g_holds.Finishing(ScheduleNumber(id));
  {
    RawResult probe = send(g_sent.finish[0], id, token, run, next);
    if (!probe.ok()) return false;
    probe.ReadAll();
    RawResult finish = send(g_sent.finish[1], id, token, run, next);
    if (!finish.ok() || !finish.changedOne()) return *error = "finish lost", false;
  }
  return true;
}

// ---- the benchmarks ----------------------------------------------------------------------------

void BM_AdScheduleFiringStore(benchmark::State& state) {
  zelnor::bench::RunWriters(
      state, Side::kStore, "firings/s", 1, [](int runner, int64_t, std::string* error) {
        return StoreFiring(g_stores[static_cast<size_t>(runner)], runner, error);
      });
}

void BM_AdScheduleFiringRawLibpq(benchmark::State& state) {
  zelnor::bench::RunWriters(state, Side::kRaw, "firings/s", 1,
                            [](int runner, int64_t, std::string* error) {
                              return RawFiring(g_raw[static_cast<size_t>(runner)], runner, error);
                            });
}

// Creators: each iteration creates a schedule and deletes it again, on one (user, project) for
// all threads or on one pair per thread.
std::atomic<int64_t> g_creations{0};
void RunCreators(benchmark::State& state, bool onePair) {
  const int thread = state.thread_index();
  const int64_t user = onePair ? 900001 : 900001 + thread;
  zelnor::bench::RunWriters(
      state, Side::kStore, "creations/s", 1, [&](int w, int64_t, std::string* error) {
        const db::Database& store = g_stores[static_cast<size_t>(w)];
        db::AdAgentSchedulePO p;
        p.UserID = user;
        p.OstrandeWorkspaceID = "ws-bench";
        p.ProjectID = "creators";
        p.ThreadID = "thread-" + std::to_string(w);
        p.RuntimeScope = "bench-creators";
        p.Name = "n";
        p.Prompt = "p";
        p.RequestID = "c" + std::to_string(g_creations++);
        p.RequestHash = "h";
        Result<db::CreateAdAgentScheduleResult> made = db::CreateAdAgentSchedule(store, g_ctx, &p);
        if (!made) return *error = "create: " + made.error().Text(), false;
        Status st = db::DeleteAdAgentSchedule(store, g_ctx, made->Schedule.ID, p.RuntimeScope,
                                              p.UserID, p.ProjectID, p.ThreadID, Time());
        if (!st) return *error = "delete: " + st.error().Text(), false;
        return true;
      });
}
void BM_AdScheduleCreatorsOnePair(benchmark::State& state) { RunCreators(state, true); }
void BM_AdScheduleCreatorsDistinctPairs(benchmark::State& state) { RunCreators(state, false); }

// ---- seed, capture, race and plan --------------------------------------------------------------

bool Seed() {
  const db::Database& store = g_stores[0];
  if (!Check(zelnor::testsupport::CreateHostTables(g_ctx, store.DB), "host tables")) return false;
  Result<int64_t> made = store.DB.Exec(
      g_ctx,
      "INSERT INTO ad_agent_schedules (id, user_id, workspace_id, ostrande_workspace_id, "
      "project_id, thread_id, runtime_scope, name, prompt, target_config_json, "
      "schedule_config_json, routing_json, text_model, request_id, request_hash, revision, "
      "enabled, next_run_at, created_at, updated_at) "
      "SELECT 's' || lpad(g.i::text, 6, '0'), 1 + g.i % 997, '', 'ws-bench', 'p' || (g.i % 2000), "
      "'t' || g.i, ?, 'n', 'prompt', '{}', '{}', '{}', '', 'r' || g.i, 'h', 1, true, "
      "CASE WHEN g.i % ? = 0 THEN CAST(? AS timestamptz) - interval '1 hour' + g.i * interval "
      "'1 microsecond' ELSE CAST(? AS timestamptz) + interval '1 day' END, ?, ? "
      "FROM generate_series(0, CAST(? AS bigint) - 1) AS g(i)",
      std::string(kScope), kDueEvery, g_now, g_now, g_now, g_now, g_schedules);
  if (!Check(made, "seed")) return false;
  g_holds.held.assign(static_cast<size_t>(g_schedules), 0);
  return Check(store.DB.Exec(g_ctx, "ANALYZE ad_agent_schedules"), "analyze");
}

// The store's statements of one firing by runner 0, and a raw firing by runner 0 after it.
bool CaptureFiring() {
  const db::Database& store = g_stores[0];
  bool ok = true;
  std::vector<std::string> ids;
  g_sent.list = zelnor::bench::Capture(
      [&] {
        Result<std::vector<std::string>> got =
            db::ListDueAdAgentScheduleIDs(store, g_ctx, kScope, g_now, kListLimit);
        if (got) ids = *got;
        return Check(got, "list");
      },
      &ok);
  g_sent.id = OwnDue(ids, 0);
  if (!ok || g_sent.id.empty()) return std::fprintf(stderr, "no due schedule listed\n"), false;
  std::optional<db::AdAgentSchedulePO> s;
  g_sent.claim = zelnor::bench::Capture(
      [&] {
        Result<db::ClaimAdAgentScheduleResult> c =
            db::ClaimAdAgentSchedule(store, g_ctx, g_sent.id, kScope, g_now, kTTL);
        if (c && c->Claimed) s = *c->Schedule;
        return Check(c, "claim") && s.has_value();
      },
      &ok);
  if (!ok) return false;
  g_sent.token = s->LeaseToken;
  g_sent.run = "run-" + s->LeaseToken;
  const Time next = Time::FromUnixMicro(s->PendingAt->UnixMicro() + 1);
  g_sent.next = next.FormatRFC3339Nano();
  g_sent.mark = zelnor::bench::Capture(
      [&] {
        return Check(db::MarkAdAgentScheduleDispatched(store, g_ctx, g_sent.id, kScope,
                                                       g_sent.token, g_sent.run, "", g_now),
                     "mark");
      },
      &ok);
  g_sent.finish = zelnor::bench::Capture(
      [&] {
        return Check(db::FinishAdAgentSchedule(store, g_ctx, g_sent.id, kScope, g_sent.token, next,
                                               "succeeded", "", g_now),
                     "finish");
      },
      &ok);
  if (!ok) return false;
  const size_t want[] = {2, 5, 2, 2};
  const std::vector<Sent>* got[] = {&g_sent.list, &g_sent.claim, &g_sent.mark, &g_sent.finish};
  for (size_t k = 0; k < 4; ++k) {
    if (got[k]->size() != want[k]) {
      std::fprintf(stderr, "operation %zu sent %zu statements, expected %zu\n", k, got[k]->size(),
                   want[k]);
      for (const Sent& sent : *got[k]) std::fprintf(stderr, "  %s\n", sent.sql.c_str());
      return false;
    }
  }
  std::string error;
  if (!RawFiring(g_raw[0], 0, &error)) {
    std::fprintf(stderr, "raw firing: %s\n", error.c_str());
    return false;
  }
  return true;
}

// 16 runners claim each of `n` due schedules at once: the claims won beyond one per schedule.
int64_t ClaimRace(int n) {
  Result<std::vector<std::string>> ids =
      db::ListDueAdAgentScheduleIDs(g_stores[0], g_ctx, kScope, g_now, n);
  if (!Check(ids, "race list")) return -1;
  int64_t extra = 0;
  for (const std::string& id : *ids) {
    std::atomic<int> won{0};
    std::vector<std::jthread> runners;
    std::atomic<int> ready{0};
    for (int r = 0; r < kRunners; ++r) {
      runners.emplace_back([&, r] {
        ++ready;
        while (ready.load() < kRunners) std::this_thread::yield();
        Result<db::ClaimAdAgentScheduleResult> c = db::ClaimAdAgentSchedule(
            g_stores[static_cast<size_t>(r)], g_ctx, id, kScope, g_now, kTTL);
        if (c && c->Claimed) ++won;  // the lease is kept: a later claim of it would be a duplicate
      });
    }
    runners.clear();
    if (won.load() != 1) extra += won.load() > 1 ? won.load() - 1 : 0;
  }
  return extra;
}

// The plan of the due scan as the store sends it (EXPLAIN ANALYZE), and what serves it.
void PrintDueScanPlan() {
  const Sent& scan = g_sent.list[1];
  std::string error;
  PGresult* res = zelnor::bench::RawExecNullable(g_raw[0], "EXPLAIN (ANALYZE, BUFFERS) " + scan.sql,
                                                 scan.params, &error);
  if (res == nullptr) {
    std::printf("due scan plan: %s", error.c_str());
    return;
  }
  std::string plan;
  std::printf("due scan plan (%lld schedules, %d%% due):\n  %s\n",
              static_cast<long long>(g_schedules), 100 / kDueEvery, scan.sql.c_str());
  for (int r = 0; r < PQntuples(res); ++r) {
    plan += PQgetvalue(res, r, 0);
    plan += "\n";
    std::printf("  %s\n", PQgetvalue(res, r, 0));
  }
  PQclear(res);
  const bool dueIndex = plan.find("idx_ad_agent_schedule_due") != std::string::npos;
  const bool pendingIndex = plan.find("idx_ad_agent_schedule_pending") != std::string::npos;
  const bool seq = plan.find("Seq Scan") != std::string::npos;
  if (dueIndex && pendingIndex && !seq) {
    std::printf(
        "the pending index serves the pending firings and the due index the schedules without "
        "one: the scan reads about as many rows as it lists\n");
  } else {
    std::printf("the scan is not served by its indexes (%s): it reads the scope's rows\n",
                seq ? "sequential scan" : "another path");
  }
}

int Run(const std::string& dsn) {
  g_now = Time::Now().UTC().Truncate(std::chrono::microseconds(1));
  std::vector<orm::Session> sessions;
  if (!zelnor::bench::OpenWriters(g_ctx, dsn, kRunners, &sessions, &g_raw)) return 1;
  for (const orm::Session& session : sessions) g_stores.emplace_back(session, false);
  if (!Seed() || !CaptureFiring()) return 1;

  for (auto* b :
       {benchmark::RegisterBenchmark("BM_AdScheduleFiringStore", BM_AdScheduleFiringStore),
        benchmark::RegisterBenchmark("BM_AdScheduleFiringRawLibpq", BM_AdScheduleFiringRawLibpq),
        benchmark::RegisterBenchmark("BM_AdScheduleCreatorsOnePair", BM_AdScheduleCreatorsOnePair),
        benchmark::RegisterBenchmark("BM_AdScheduleCreatorsDistinctPairs",
                                     BM_AdScheduleCreatorsDistinctPairs)}) {
    b->Threads(kRunners)->UseRealTime()->Unit(benchmark::kMicrosecond);
    // Fixed iterations per runner: a firing takes tens of milliseconds under 16 runners, and the
    // library's own choice stops at a handful.
    b->Iterations(zelnor::bench::SmokeRun() ? 4 : 40);
  }
  zelnor::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string what = "list + claim + mark + finish, 16 runners over " +
                           std::to_string(g_schedules) + " schedules, 1% due (target >= 0.8x)";
  zelnor::bench::PrintRatesAndRatio(reporter, "BM_AdScheduleFiringStore",
                                    "BM_AdScheduleFiringRawLibpq", what, "firings/s");
  std::printf(
      "creators (create + delete): one (user, project) %.0f creations/s, distinct pairs "
      "%.0f creations/s\n",
      reporter.Counter("BM_AdScheduleCreatorsOnePair", "creations/s").value_or(0),
      reporter.Counter("BM_AdScheduleCreatorsDistinctPairs", "creations/s").value_or(0));
  PrintDueScanPlan();
  const int64_t raced = ClaimRace(zelnor::bench::SmokeRun() ? 10 : 100);
  const int64_t duplicates = g_holds.duplicates + (raced < 0 ? 1 : raced);
  std::printf(
      "duplicate claims: %lld (must be 0; %lld in the firings, %lld in the race of 16 "
      "claimers per schedule)\n",
      static_cast<long long>(duplicates), static_cast<long long>(g_holds.duplicates),
      static_cast<long long>(raced));
  return duplicates == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (zelnor::bench::SmokeRun()) g_schedules = kSmokeSchedules;
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "ad_schedule_bench", Run);
}
