// The storyboard export queue against the same statements over raw libpq, on the same server in the
// same run:
// - lifecycle: 16 workers, each on a connection of its own, walk the same 10^4 exports (accepted by
//   the renderer) in the same order, so every export is contended by all of them; the one whose
//   claim wins renews, marks processing and completes it. Exports whose claim two workers won ("double owners") must be 0.
// - scans: the recovery scan and the pending delivery scan over 10^6 exports of which 100 are
//   non-terminal (and 100 completed with a due delivery).
// The raw side sends the statement texts the store sent (taken from its observer once at start)
// with values of its own and makes the same decisions. Prints operations (a worker's turn on one
// export: its claim, and the three further steps when it wins) per second of each side,
// their ratio (target at least 0.8x), the double owners and the plans of both scans (with the
// partial index each would want when it scans the table).
//
// Under bench/run-smoke the lifecycle walks 300 exports and the scans read 10^4. Needs
// ZELNOR_TEST_POSTGRES_DSN (skips with a message without it); works in a database of its own.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/storyboards/exports.h"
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

// Sets the size of g_stores and g_raw as well as the thread count of the lifecycle benchmarks, so
// worker w finds its own connection at index w.
constexpr int kWorkers = 16;
// Placeholders for Values(), which finds them by comparing whole parameters. Each has to differ
// from the other and from every other parameter of the captured statements, such as "env", or that
// parameter would be swapped too.
constexpr const char* kCaptureID = "capture-export";
constexpr const char* kCaptureOwner = "capture-owner";
constexpr auto kLease = std::chrono::seconds(60);

// Set once in Run() before the winner arrays are allocated. It is also the number of rows seeded
// per side and the iterations of each worker, and the three have to agree.
int64_t g_exports = 0;               // exports of the lifecycle, per side
std::vector<db::Database> g_stores;  // lifecycle: one single-connection pool per worker
// libpq does not allow two threads to use one PGconn at the same time, so the workers cannot share
// a connection.
std::vector<PGconn*> g_raw;          // lifecycle: one connection per worker
db::Database g_scanStore;            // scans
PGconn* g_scanRaw = nullptr;
// Filled by CaptureStatements() before any benchmark runs, with exactly one statement each. The
// workers only read the lifecycle ones, so they share them without a lock.
std::vector<Sent> g_claim, g_renew, g_processing, g_complete, g_recoverable, g_deliveries;
// Winners per export of each side; reset before every run of a side.
std::unique_ptr<std::atomic<int>[]> g_winners[2];
// Indexed by Side, like g_winners. The report in Run() reads element 0 as the store's count and
// element 1 as the raw side's.
std::atomic<int64_t> g_doubleOwners[2];

// Both sides keep their rows in one table, and the prefix separates them: index 42 is "s-42" for
// the store and "r-42" for raw libpq. SeedLifecycle() and ResetLifecycle() spell out the same
// prefixes, so a change here has to be made there too.
std::string ExportID(Side side, int64_t i) {
  return (side == Side::kStore ? "s-" : "r-") + std::to_string(i);
}

// The result written on completion is the same for every export. CaptureStatements() completes the
// capture export with it as well, so the values the raw side replays come from here and both sides
// write the same data.
db::StoryboardExportPO Outcome(const std::string& id) {
  db::StoryboardExportPO e;
  e.ExportID = id;
  // The same task id that the rows are seeded with and that ResetLifecycle() restores.
  e.RendererTaskID = "task";
  e.OutputPath = "out.mp4";
  e.ResourceID = "res";
  e.FileSize = 1;
  e.Duration = 1.5;
  e.CompletedAt = Time::FromUnix(1'700'000'000, 0);
  return e;
}

// Counts the claim's winner; a second winner of one export is a double owner.
void Won(Side side, int64_t i) {
  // fetch_add returns the count before this win: 0 for the first winner, which adds nothing, and 1
  // or more for each later one. Three winners of one export therefore count as 2 double owners.
  if (g_winners[static_cast<int>(side)][i].fetch_add(1) > 0)
    ++g_doubleOwners[static_cast<int>(side)];
}

// ---- lifecycle
// ------------------------------------------------------------------------------------

bool StoreLifecycle(const db::Database& store, const std::string& id, const std::string& owner,
                    bool* won, std::string* error) {
  const Context ctx = Context::Background();
  // One timestamp serves the claim, the processing mark and the completion; the renewal is given
  // only the lease length.
  const Time now = Time::Now();
  Result<bool> claimed =
      db::ClaimStoryboardExport(store, ctx, id, owner, "env", now, now.Add(kLease));
  // The comma operator stores the message first and then returns false. The same form is used for
  // the other failures below and in RawLifecycle().
  if (!claimed) return *error = claimed.error().Text(), false;
  *won = *claimed;
  // Losing the claim is the normal outcome for most workers on an export and not an error: the
  // turn ends here with *won false.
  if (!*claimed) return true;
  const db::StoryboardExportPO outcome = Outcome(id);
  // The steps run in this order, and each is guarded by the owner that the claim has just set.
  const std::function<Result<bool>()> steps[] = {
      [&] { return db::RenewStoryboardExportLease(store, ctx, id, owner, kLease); },
      [&] { return db::MarkStoryboardExportProcessingIfOwned(store, ctx, id, owner, now); },
      [&] { return db::CompleteStoryboardExportIfOwned(store, ctx, &outcome, owner, now); },
  };
  for (const auto& step : steps) {
    Result<bool> r = step();
    if (!r) return *error = r.error().Text(), false;
    // A step that ran but changed nothing means the export was no longer held by this worker. That
    // is reported as an error, since going on would measure a shorter lifecycle.
    if (!*r) return *error = "the owner lost an export it held", false;
  }
  return true;
}

// The captured statement with the capture's export id and owner replaced.
std::vector<std::optional<std::string>> Values(const Sent& s, const std::string& id,
                                               const std::string& owner) {
  // Works on a copy because the captured statement is shared by all workers. A parameter
  // "capture-export" becomes, say, "r-42", while NULLs and all other values, the timestamps
  // included, stay as they were captured.
  std::vector<std::optional<std::string>> values = s.params;
  for (std::optional<std::string>& v : values) {
    if (v && *v == kCaptureID) v = id;
    if (v && *v == kCaptureOwner) v = owner;
  }
  return values;
}

// One guarded statement; whether it changed one row.
bool RawGuarded(PGconn* conn, const Sent& s, const std::string& id, const std::string& owner,
                bool* changed, std::string* error) {
  // The result belongs to this function from here on; a null one means the call failed, and there
  // is nothing to clear.
  PGresult* res = zelnor::bench::RawExecNullable(conn, s.sql, Values(s, id, owner), error);
  if (res == nullptr) return false;
  *changed = std::strcmp(PQcmdTuples(res), "1") == 0;
  // PQcmdTuples returns a string stored inside the result, so the comparison has to come before
  // this call.
  PQclear(res);
  return true;
}

// Mirrors StoreLifecycle() step by step, with the same early return on a lost claim and the same
// error for a lost export, so that both sides do the same work per turn. Taking element 0 of each
// capture relies on CaptureStatements() having rejected any call that sent more or fewer than one
// statement.
bool RawLifecycle(PGconn* conn, const std::string& id, const std::string& owner, bool* won,
                  std::string* error) {
  if (!RawGuarded(conn, g_claim[0], id, owner, won, error)) return false;
  if (!*won) return true;
  for (const std::vector<Sent>* step : {&g_renew, &g_processing, &g_complete}) {
    bool changed = false;
    if (!RawGuarded(conn, (*step)[0], id, owner, &changed, error)) return false;
    if (!changed) return *error = "the owner lost an export it held", false;
  }
  return true;
}

// Puts every export of the side back in the queue, unowned (before the workers start).
bool ResetLifecycle(Side side) {
  const int s = static_cast<int>(side);
  // The counters are cleared together with the rows. Counts left from an earlier run would make
  // the first winner of each export look like a second one.
  for (int64_t i = 0; i < g_exports; ++i) g_winners[s][i] = 0;
  g_doubleOwners[s] = 0;
  // The prefix pattern limits the update to one side's rows. It also passes over "capture-export",
  // which starts with neither prefix.
  return Check(g_stores[0].DB.Exec(Context::Background(),
                                   "UPDATE storyboard_exports SET status = 'queued', "
                                   "worker_owner_id = '', worker_lease_until = NULL, "
                                   "renderer_task_id = 'task' WHERE export_id LIKE ?",
                                   side == Side::kStore ? "s-%" : "r-%"),
               "reset");
}

// The body shared by both lifecycle benchmarks; op is one worker's turn on one export. Every
// benchmark thread enters here, but only thread 0 resets the queue. Google Benchmark holds all
// threads at the start of their measured loop until the last has arrived, so the reset is over
// before the first claim.
template <class Op>
void RunLifecycle(benchmark::State& state, Side side, Op op) {
  if (state.thread_index() == 0 && !ResetLifecycle(side)) {
    state.SkipWithError("reset failed");
    return;
  }
  zelnor::bench::RunWriters(state, side, "operations/s", 1, [&](int w, int64_t i, std::string* e) {
    bool won = false;
    // The owner name is fixed per worker, so two workers never claim under the same name. A false
    // return means a failed call or a lost export; a lost claim returns true and counts as an
    // operation.
    if (!op(w, ExportID(side, i), "worker-" + std::to_string(w), &won, e)) return false;
    if (won) Won(side, i);
    return true;
  });
}

void BM_LifecycleStore(benchmark::State& state) {
  RunLifecycle(
      state, Side::kStore,
      [](int w, const std::string& id, const std::string& owner, bool* won, std::string* e) {
        return StoreLifecycle(g_stores[static_cast<size_t>(w)], id, owner, won, e);
      });
}
void BM_LifecycleRawLibpq(benchmark::State& state) {
  RunLifecycle(
      state, Side::kRaw,
      [](int w, const std::string& id, const std::string& owner, bool* won, std::string* e) {
        return RawLifecycle(g_raw[static_cast<size_t>(w)], id, owner, won, e);
      });
}

// ---- scans
// ----------------------------------------------------------------------------------------

bool StoreRecoverable() {
  Result<std::vector<db::StoryboardExportPO>> rows =
      db::GetRecoverableExports(g_scanStore, Context::Background(), "scan");
  // SeedScans() queues exactly 100 rows at either table size, so any other count means the scan or
  // the seed has changed. Check() comes first because a failed result has no rows to count.
  return Check(rows, "recoverable exports") && rows->size() == 100;
}
bool StoreDeliveries() {
  Result<std::vector<db::StoryboardExportPO>> rows =
      db::GetPendingStoryboardExportDeliveries(g_scanStore, Context::Background(), "scan");
  // The seed makes 100 deliveries due, but a call has to return exactly 8 of them to pass. This
  // number has to follow any change to how many rows the store function returns at once.
  return Check(rows, "pending deliveries") && rows->size() == 8;
}

void BM_RecoverableScanStore(benchmark::State& state) {
  zelnor::bench::RunCalls(state, Side::kStore, "recovery scan failed", StoreRecoverable);
}
// The captured scan is replayed with its parameters untouched. Unlike the lifecycle statements it
// needs no Values(), as there is no export id or owner to put in.
void BM_RecoverableScanRawLibpq(benchmark::State& state) {
  zelnor::bench::RunCalls(state, Side::kRaw, "raw recovery scan failed",
                          [] { return zelnor::bench::RawReplaySent(g_scanRaw, g_recoverable); });
}
void BM_DeliveryScanStore(benchmark::State& state) {
  zelnor::bench::RunCalls(state, Side::kStore, "delivery scan failed", StoreDeliveries);
}
void BM_DeliveryScanRawLibpq(benchmark::State& state) {
  zelnor::bench::RunCalls(state, Side::kRaw, "raw delivery scan failed",
                          [] { return zelnor::bench::RawReplaySent(g_scanRaw, g_deliveries); });
}

// ---- the program
// ----------------------------------------------------------------------------------

bool SeedLifecycle(const db::Database& store) {
  const Context ctx = Context::Background();
  if (!Check(store.DB.AutoMigrate<db::StoryboardExportPO>(ctx), "lifecycle table")) return false;
  // The series starts at 1 and the ids use g - 1, so 10,000 exports become "s-0" to "s-9999",
  // matching the zero-based index that ExportID() and g_winners use.
  for (const char* prefix : {"s-", "r-"}) {
    if (!Check(store.DB.Exec(ctx,
                             "INSERT INTO storyboard_exports (export_id, storyboard_id, user_id, "
                             "status, recovery_protocol_version, runtime_env, renderer_task_id, "
                             "renderer_submit_state, created_at) SELECT ? || (g - 1), 'sb', 1, "
                             "'queued', 6, 'env', 'task', 'accepted', now() FROM "
                             "generate_series(1, ?) g",
                             prefix, g_exports),
               "lifecycle exports")) {
      return false;
    }
  }
  // An export of its own for CaptureStatements(), which walks it through to completion. The
  // workers never build its id, so using it up does not take a row from either side.
  db::StoryboardExportPO capture;
  capture.ExportID = kCaptureID;
  capture.StoryboardID = "sb";
  capture.Status = "queued";
  capture.RecoveryProtocolVersion = 6;
  capture.RuntimeEnv = "env";
  capture.RendererTaskID = "task";
  capture.RendererSubmitState = "accepted";
  // ANALYZE gives the planner statistics on the rows just inserted, so the runs do not depend on
  // when autovacuum gets to the table.
  return Check(db::CreateExport(store, ctx, &capture), "capture export") &&
         Check(store.DB.Exec(ctx, "ANALYZE storyboard_exports"), "analyze");
}

// Expects rows to be a multiple of 100 and at least 200. With 100 rows the step would be 1, which
// queues every row and leaves none with a due delivery; below 100 it would be 0 and the modulo in
// the statement would fail.
bool SeedScans(const db::Database& store, int64_t rows) {
  const Context ctx = Context::Background();
  if (!Check(store.DB.AutoMigrate<db::StoryboardExportPO>(ctx), "scan table")) return false;
  // Every 1/100th of the table (100 rows) is queued; the next 100 have a due delivery.
  const int64_t every = rows / 100;
  // Creation times are one millisecond apart and start a day back. A million rows span about 17
  // minutes, so all of them lie in the past and no two are equal.
  return Check(store.DB.Exec(ctx,
                             "INSERT INTO storyboard_exports (export_id, storyboard_id, user_id, "
                             "status, recovery_protocol_version, runtime_env, "
                             "canvas_delivery_status, canvas_delivery_next_at, renderer_task_id, "
                             "renderer_submit_state, output_path, created_at) SELECT 'x' || g, "
                             "'sb' || (g % 1000), 1, CASE WHEN g % ? = 0 THEN 'queued' ELSE "
                             "'completed' END, 6, 'scan', CASE WHEN g % ? = 1 THEN 'pending' ELSE "
                             "'' END, CASE WHEN g % ? = 1 THEN now() - interval '1 hour' END, "
                             "'task', 'accepted', 'out.mp4', now() - interval '1 day' + g * "
                             "interval '1 millisecond' FROM generate_series(1, ?) g",
                             every, every, every, rows),
               "scan exports") &&
         Check(store.DB.Exec(ctx, "ANALYZE storyboard_exports"), "analyze");
}

// Runs each store call once and records what it sends. The tables have to be seeded first, and the
// four lifecycle calls have to stay in this order, because each works on the state the previous
// one left on the capture export.
bool CaptureStatements() {
  const Context ctx = Context::Background();
  const db::Database& store = g_stores[0];
  bool ok = true;
  const Time now = Time::Now();
  const db::StoryboardExportPO outcome = Outcome(kCaptureID);
  // A call counts as successful only if it returned without an error and also changed the export.
  // A guarded statement that matched no row therefore fails the capture.
  auto flag = [](const Result<bool>& r) { return r.has_value() && *r; };
  g_claim = zelnor::bench::Capture(
      [&] {
        return flag(db::ClaimStoryboardExport(store, ctx, kCaptureID, kCaptureOwner, "env", now,
                                              now.Add(kLease)));
      },
      &ok);
  g_renew = zelnor::bench::Capture(
      [&] {
        return flag(db::RenewStoryboardExportLease(store, ctx, kCaptureID, kCaptureOwner, kLease));
      },
      &ok);
  g_processing = zelnor::bench::Capture(
      [&] {
        return flag(
            db::MarkStoryboardExportProcessingIfOwned(store, ctx, kCaptureID, kCaptureOwner, now));
      },
      &ok);
  g_complete = zelnor::bench::Capture(
      [&] {
        return flag(db::CompleteStoryboardExportIfOwned(store, ctx, &outcome, kCaptureOwner, now));
      },
      &ok);
  // Capturing the scans through these functions also checks their row counts before anything is
  // measured.
  g_recoverable = zelnor::bench::Capture(StoreRecoverable, &ok);
  g_deliveries = zelnor::bench::Capture(StoreDeliveries, &ok);
  for (const std::vector<Sent>* s :
       {&g_claim, &g_renew, &g_processing, &g_complete, &g_recoverable, &g_deliveries}) {
    // The raw side replays only the first statement of each lifecycle call. If a store function
    // began to send two, the raw side would do less work and the ratio would mislead, so the
    // program stops instead.
    ok = ok && s->size() == 1;
  }
  if (!ok) std::fprintf(stderr, "capture: a call failed or sent other than one statement\n");
  return ok;
}

// Order matters here: sizes, schemas, connections, seeds and captures all have to be in place
// before the benchmarks run, because these read the globals without checking them. Any failure on
// the way returns 1.
int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  const bool smoke = zelnor::bench::SmokeRun();
  g_exports = smoke ? 300 : 10'000;
  for (Side side : {Side::kStore, Side::kRaw}) {
    g_winners[static_cast<int>(side)] = std::make_unique<std::atomic<int>[]>(g_exports);
  }
  {
    Result<orm::Session> admin = zelnor::bench::OpenStore(ctx, dsn, 1);
    if (!Check(admin, "open")) return 1;
    // Both workloads use a table named storyboard_exports. A schema for each keeps the large scan
    // table out of the lifecycle's statements.
    if (!Check(admin->Exec(ctx, "CREATE SCHEMA lifecycle"), "schema") ||
        !Check(admin->Exec(ctx, "CREATE SCHEMA scans"), "schema")) {
      return 1;
    }
  }
  const std::string lifecycle = zelnor::bench::InSchema(dsn, "lifecycle");
  const std::string scans = zelnor::bench::InSchema(dsn, "scans");
  for (int w = 0; w < kWorkers; ++w) {
    Result<orm::Session> session = zelnor::bench::OpenStore(ctx, lifecycle, 1);
    if (!Check(session, "open")) return 1;
    g_stores.emplace_back(*session, false);
    PGconn* raw = zelnor::bench::ConnectRaw(lifecycle);
    if (raw == nullptr) return 1;
    g_raw.push_back(raw);
  }
  Result<orm::Session> scanSession = zelnor::bench::OpenStore(ctx, scans, 1);
  if (!Check(scanSession, "open")) return 1;
  g_scanStore = db::Database(*scanSession, false);
  g_scanRaw = zelnor::bench::ConnectRaw(scans);
  if (g_scanRaw == nullptr) return 1;
  if (!SeedLifecycle(g_stores[0]) || !SeedScans(g_scanStore, smoke ? 10'000 : 1'000'000)) return 1;
  if (!CaptureStatements()) return 1;

  // Registered here and not by macro because the iteration count is known only now. Iterations()
  // applies per thread: with 10,000 exports a run makes 160,000 turns, and if each export is won
  // once, 10,000 turns send four statements and 150,000 only the claim. Real time is used because
  // the workers spend much of a turn waiting for the server, which CPU time would not show.
  for (auto* b : {benchmark::RegisterBenchmark("BM_LifecycleStore", BM_LifecycleStore),
                  benchmark::RegisterBenchmark("BM_LifecycleRawLibpq", BM_LifecycleRawLibpq)}) {
    b->Threads(kWorkers)->Iterations(g_exports)->UseRealTime()->Unit(benchmark::kMicrosecond);
  }
  // No thread count is set, so the scans run on a single thread, which is all that the one store
  // session and the one raw connection allow.
  for (auto* b :
       {benchmark::RegisterBenchmark("BM_RecoverableScanStore", BM_RecoverableScanStore),
        benchmark::RegisterBenchmark("BM_RecoverableScanRawLibpq", BM_RecoverableScanRawLibpq),
        benchmark::RegisterBenchmark("BM_DeliveryScanStore", BM_DeliveryScanStore),
        benchmark::RegisterBenchmark("BM_DeliveryScanRawLibpq", BM_DeliveryScanRawLibpq)}) {
    b->UseRealTime()->Unit(benchmark::kMicrosecond);
  }
  zelnor::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const std::string lifecycleWhat =
      "claim, renew, processing and completion, 16 connections on each export (target >= 0.8x)";
  zelnor::bench::PrintRates(reporter, "BM_LifecycleStore", "BM_LifecycleRawLibpq", lifecycleWhat,
                            "operations/s");
  zelnor::bench::PrintRatio(reporter, "BM_LifecycleStore", "BM_LifecycleRawLibpq", lifecycleWhat);
  std::printf("double owners (must be 0): store %lld, raw libpq %lld\n",
              static_cast<long long>(g_doubleOwners[0].load()),
              static_cast<long long>(g_doubleOwners[1].load()));
  zelnor::bench::PrintRatio(reporter, "BM_RecoverableScanStore", "BM_RecoverableScanRawLibpq",
                            "recovery scan of 100 rows (target >= 0.8x)");
  zelnor::bench::PrintRatio(reporter, "BM_DeliveryScanStore", "BM_DeliveryScanRawLibpq",
                            "delivery scan of 8 rows (target >= 0.8x)");
  // The plan is requested for the captured text and parameters, so it is that of the measured
  // statement. The suggested index is partial: its condition holds for only 100 of the million
  // seeded rows.
  zelnor::bench::PrintPlan(
      g_scanRaw, "the recovery scan", g_recoverable[0].sql, g_recoverable[0].params,
      "CREATE INDEX idx_storyboard_exports_recoverable ON storyboard_exports (runtime_env, "
      "created_at, export_id) WHERE status IN ('queued', 'processing', 'renderer_processing')");
  // Here too the condition selects just the 100 completed rows whose delivery is pending.
  zelnor::bench::PrintPlan(
      g_scanRaw, "the delivery scan", g_deliveries[0].sql, g_deliveries[0].params,
      "CREATE INDEX idx_storyboard_exports_delivery_due ON storyboard_exports (runtime_env, "
      "canvas_delivery_next_at, export_id) WHERE status = 'completed' AND "
      "canvas_delivery_status = 'pending'");
  // Only double owners, on either side, turn a finished run into a failure. The ratios are printed
  // but do not affect the exit code.
  return g_doubleOwners[0].load() == 0 && g_doubleOwners[1].load() == 0 ? 0 : 1;
}

}  // namespace

// Everything that needs the server happens in Run(), which is passed as a callback and receives
// the connection string.
int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "export_queue_bench", Run);
}
