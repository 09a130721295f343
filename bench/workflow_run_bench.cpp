// Run creation and run cancellation of the workflow run store against the same statements over raw
// libpq, on the same server in the same run:
// - creation: CreateWorkflowRun of a run with three media nodes on a canvas that already holds
//   10^2, 10^4 and 10^5 earlier runs (three settled media node runs and jobs each; one schema per
//   size), so the admission locks the canvas, runs both job reconciliations and inspects the
//   canvas's history; the new node runs are written settled, so the next creation is admitted too;
// - cancellation: CancelWorkflowRunAndNodeRuns of a run with 1,000 running node runs and jobs,
//   reset (timing paused, on a connection nobody counts) before every call.
// The raw side replays the statements the store sent (taken from its observer once at start) with
// its own run ids. Prints the latencies, their ratio (target at least 0.8x) and the inspection's
// plan at the largest size, with the index it would want when it scans the table
// (workflow_node_runs.node_id has no index of its own).
//
// Under bench/run-smoke the canvases hold 100, 1,000 and 3,000 earlier runs. Needs
// ZELNOR_TEST_POSTGRES_DSN (skips with a message without it); works in a database of its own.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/database/workspace/canvases/records.h"
#include "zelnor/orm/session.h"
#include "zelnor/workflow/runs/run_status.h"
#include "zelnor/workflow/runs/runs.h"
#include "zelnor/workflow/store/records.h"
#include "zelnor/workflow/store/schema.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::bench {
namespace {

namespace wf = zelnor::workflow;

// The id the creation statements are captured under. Renamed swaps it for a fresh id in each raw
// replay, so the same constant must serve both the capture and the rename.
constexpr const char* kCaptureRun = "cap-run";
// Three separate runs are seeded for cancellation: one is spent on the capture, and each side then
// cancels and resets only its own, so neither side touches the rows of the other.
constexpr const char* kCancelCapture = "cancel-cap";
constexpr const char* kCancelStore = "cancel-store";
constexpr const char* kCancelRaw = "cancel-raw";
constexpr int kCancelNodes = 1000;

// One canvas history size: its schema's store session, raw connection and captured creation.
struct canvasSize {
  // The number of runs seeded, not a live count: the capture and every measured creation add
  // further runs to the same canvas.
  int64_t runs = 0;
  std::string label;
  std::unique_ptr<wf::Store> store;
  PGconn* raw = nullptr;
  // The statements of one store creation, in the order they were sent, still carrying the capture
  // run's id.
  std::vector<Sent> create;
  // Shared by the store and raw benchmarks of this size and never set back, so no run id comes
  // twice across repetitions. The prefixes "s-" and "r-" keep the two sides apart.
  int64_t next = 0;
};

// The creation benchmarks hold pointers to these elements, so the vector must not be resized or
// reordered once they are registered.
std::vector<canvasSize> g_sizes;
std::unique_ptr<wf::Store> g_cancelStore;
PGconn* g_cancelRaw = nullptr;
std::optional<orm::Session> g_reset;  // uncounted: resets the canceled runs
// Filled once in Run before any benchmark starts. The raw cancellation derives its statements from
// it on first use.
std::vector<Sent> g_cancel;

// Builds a queued run with three node runs. All ids derive from the run id, so "s-1" gives the
// node runs "s-1:A", "s-1:B" and "s-1:C", and a new run id is enough to make every key new. The
// nodes A, B and C are those of the seeded history, so a lookup by node id meets the earlier node
// runs.
wf::CreateWorkflowRunOption creation(const std::string& id) {
  wf::CreateWorkflowRunOption opt;
  wf::WorkflowRunPO run;
  run.WorkflowRunID = id;
  run.WorkflowID = "wf";
  run.WorkflowVersion = 1;
  run.PlanChecksum = "sum";
  run.SourceType = "canvas";
  run.SourceID = "src";
  run.ProjectID = "proj";
  run.CanvasID = "bench-canvas";
  run.UserID = 1;
  run.Status = "queued";
  run.EventStreamID = "es";
  opt.Run = run;
  for (const char* node : {"A", "B", "C"}) {
    wf::WorkflowNodeRunPO n;
    n.NodeRunID = id + ":" + node;
    n.WorkflowRunID = id;
    n.NodeID = node;
    n.NodeType = "task";
    n.NodeInterface = "media.generate.image";
    n.Attempt = 1;
    n.Status = "completed";  // settled, so that the next creation is admitted
    n.IdempotencyKey = n.NodeRunID;
    opt.NodeRuns.push_back(std::move(n));
  }
  return opt;
}

// The option is built anew for every call, inside the measured call, just as the raw side renames
// its statements inside its own. It is passed by address and lives until the call returns.
Status storeCreate(canvasSize& size, const std::string& id) {
  wf::CreateWorkflowRunOption opt = creation(id);
  return wf::CreateWorkflowRun(*size.store, Context::Background(), &opt);
}

// The chained checks stop at the first failure. This must succeed before seedCanvas, whose inserts
// name these tables.
bool seedTables(const orm::Session& db) {
  const Context ctx = Context::Background();
  wf::Store store(db);
  return Check(wf::EnsureNodeExecutionJobSchema(store, ctx), "jobs table") &&
         Check(db.AutoMigrate<wf::WorkflowRunPO, wf::WorkflowNodeRunPO, database::CanvasPO>(ctx),
               "tables");
}

// Fills one schema with settled history. For 100 runs it writes 100 runs, 300 node runs ("old-7:B"
// is node B of run 7) and 300 jobs. The order matters: the jobs are selected from every row of
// workflow_node_runs, so the node runs must be there already and no others may have been added.
// ANALYZE comes last so that the planner's statistics describe the full tables.
bool seedCanvas(const orm::Session& db, int64_t runs) {
  const Context ctx = Context::Background();
  database::CanvasPO canvas;
  canvas.ID = "bench-canvas";
  canvas.Name = "bench";
  canvas.UserID = 1;
  canvas.ProjectID = "proj";
  return Check(db.Create(ctx, &canvas), "canvas") &&
         Check(db.Exec(ctx,
                       "INSERT INTO workflow_runs (workflow_run_id, workflow_id, workflow_version, "
                       "plan_checksum, source_type, source_id, project_id, canvas_id, user_id, "
                       "status, event_stream_id, canvas_free_origin, created_at, updated_at, "
                       "completed_at) SELECT 'old-' || g, 'wf', 1, 'sum', 'canvas', 'src', 'proj', "
                       "'bench-canvas', 1, 'completed', 'es', '', now(), now(), now() FROM "
                       "generate_series(1, ?) g",
                       runs),
               "earlier runs") &&
         Check(db.Exec(ctx,
                       "INSERT INTO workflow_node_runs (node_run_id, workflow_run_id, node_id, "
                       "node_type, node_interface, attempt, status, idempotency_key, created_at, "
                       "updated_at, completed_at) SELECT 'old-' || g || ':' || n, 'old-' || g, n, "
                       "'task', 'media.generate.image', 1, 'completed', 'old-' || g || ':' || n, "
                       "now(), now(), now() FROM generate_series(1, ?) g, unnest(ARRAY['A', 'B', "
                       "'C']) n",
                       runs),
               "earlier node runs") &&
         Check(db.Exec(ctx,
                       "INSERT INTO node_execution_jobs (job_id, workflow_run_id, node_run_id, "
                       "node_id, node_interface, idempotency_key, executor_type, status, "
                       "created_at, updated_at, completed_at) SELECT 'job-' || node_run_id, "
                       "workflow_run_id, node_run_id, node_id, node_interface, 'job-' || "
                       "node_run_id, 'generation', 'completed', now(), now(), now() FROM "
                       "workflow_node_runs"),
               "earlier jobs") &&
         Check(db.Exec(ctx, "ANALYZE"), "analyze");
}

// Seeds one running run with kCancelNodes running node runs and a running job for each. The nodes
// are named n1 to n1000, apart from the A, B and C of the creations, and the run insert sets no
// canvas_id. The job insert filters by run id because the schema already holds the history's node
// runs, which have their jobs.
bool seedCancelRun(const orm::Session& db, const std::string& id) {
  const Context ctx = Context::Background();
  return Check(db.Exec(ctx,
                       "INSERT INTO workflow_runs (workflow_run_id, workflow_id, workflow_version, "
                       "plan_checksum, source_type, source_id, project_id, user_id, status, "
                       "event_stream_id, canvas_free_origin, created_at, updated_at) VALUES (?, "
                       "'wf', 1, 'sum', 'canvas', 'src', 'proj', 1, 'running', 'es', '', now(), "
                       "now())",
                       id),
               "cancel run") &&
         Check(db.Exec(ctx,
                       "INSERT INTO workflow_node_runs (node_run_id, workflow_run_id, node_id, "
                       "node_type, node_interface, attempt, status, idempotency_key, created_at, "
                       "updated_at) SELECT ? || ':' || g, ?, 'n' || g, 'task', "
                       "'media.generate.image', 1, 'running', ? || ':' || g, now(), now() FROM "
                       "generate_series(1, ?) g",
                       id, id, id, kCancelNodes),
               "cancel node runs") &&
         Check(db.Exec(ctx,
                       "INSERT INTO node_execution_jobs (job_id, workflow_run_id, node_run_id, "
                       "node_id, node_interface, idempotency_key, executor_type, status, "
                       "created_at, updated_at) SELECT 'job-' || node_run_id, workflow_run_id, "
                       "node_run_id, node_id, node_interface, 'job-' || node_run_id, "
                       "'generation', 'running', now(), now() FROM workflow_node_runs WHERE "
                       "workflow_run_id = ?",
                       id),
               "cancel jobs");
}

// Opens the run, its node runs and their jobs again (not counted, not timed).
bool resetCancelRun(const std::string& id) {
  // Each update matches by run id, so the other cancellation runs and the history stay as they
  // are. Running it on a run that is still open is harmless, which is the case before the first
  // call.
  const Context ctx = Context::Background();
  return Check(g_reset->Exec(ctx,
                             "UPDATE workflow_runs SET status = 'running', completed_at = NULL "
                             "WHERE workflow_run_id = ?",
                             id),
               "reset run") &&
         Check(g_reset->Exec(ctx,
                             "UPDATE workflow_node_runs SET status = 'running', completed_at = "
                             "NULL WHERE workflow_run_id = ?",
                             id),
               "reset node runs") &&
         Check(g_reset->Exec(ctx,
                             "UPDATE node_execution_jobs SET status = 'running', completed_at = "
                             "NULL, error_json = NULL WHERE workflow_run_id = ?",
                             id),
               "reset jobs");
}

void BM_CreateStore(benchmark::State& state, canvasSize* size) {
  // The counter is raised before use, so the first id is "s-1".
  RunCalls(state, Side::kStore, "create failed",
           [size] { return storeCreate(*size, "s-" + std::to_string(++size->next)); });
}
void BM_CreateRawLibpq(benchmark::State& state, canvasSize* size) {
  // The captured statements are renamed for every call, since a replay under an id used before
  // would insert the same run again. The renaming is therefore part of the raw side's measured
  // work.
  RunCalls(state, Side::kRaw, "raw create failed", [size] {
    return RawReplaySent(size->raw,
                         Renamed(size->create, kCaptureRun, "r-" + std::to_string(++size->next)));
  });
}

// Both cancellation benchmarks go through here, so they start every call from the same state.
// Without the reset only the first call would find running rows to cancel.
template <class Call>
void cancelLoop(benchmark::State& state, Side side, const std::string& id, Call call) {
  RunCalls(state, side, "cancel failed", [&] {
    state.PauseTiming();
    const bool reset = resetCancelRun(id);
    state.ResumeTiming();
    // A failed reset skips the call and reports the iteration as failed, rather than timing a
    // cancellation of rows in an unknown state.
    return reset && call();
  });
}
void BM_CancelStore(benchmark::State& state) {
  cancelLoop(state, Side::kStore, kCancelStore, [] {
    return Check(
        wf::CancelWorkflowRunAndNodeRuns(*g_cancelStore, Context::Background(), kCancelStore),
        "cancel");
  });
}
void BM_CancelRawLibpq(benchmark::State& state) {
  // Initialized on the first call, after Run has captured g_cancel, and kept for later
  // repetitions. The raw run id is fixed, so unlike creation nothing has to be renamed per call.
  static const std::vector<Sent> renamed = Renamed(g_cancel, kCancelCapture, kCancelRaw);
  cancelLoop(state, Side::kRaw, kCancelRaw, [] { return RawReplaySent(g_cancelRaw, renamed); });
}

// Prepares everything before measuring: schemas, history, one captured creation per size, the
// cancellation runs and one captured cancellation. Only then does it register and run the
// benchmarks and print the ratios and the plan. Any failed step returns 1, and success returns 0.
int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  const bool smoke = SmokeRun();
  // The smallest size is the same in both modes; only the two larger ones shrink in a smoke run.
  const int64_t counts[] = {100, smoke ? 1'000 : 10'000, smoke ? 3'000 : 100'000};
  {
    // The schemas must exist before the sessions and raw connections below open inside them. The
    // block closes this session as soon as they do.
    Result<orm::Session> admin = OpenStore(ctx, dsn, 1);
    if (!Check(admin, "open")) return 1;
    for (int i = 0; i < 3; ++i) {
      if (!Check(admin->Exec(ctx, "CREATE SCHEMA size" + std::to_string(i)), "schema")) return 1;
    }
  }
  // Sized once up front, so that references and pointers to the elements stay valid from here on.
  g_sizes.resize(3);
  for (int i = 0; i < 3; ++i) {
    canvasSize& size = g_sizes[i];
    size.runs = counts[i];
    size.label = std::to_string(counts[i]);
    const std::string schema_dsn = InSchema(dsn, "size" + std::to_string(i));
    Result<orm::Session> session = OpenStore(ctx, schema_dsn, 1);
    if (!Check(session, "open")) return 1;
    if (!seedTables(*session) || !seedCanvas(*session, size.runs)) return 1;
    size.store = std::make_unique<wf::Store>(*session);
    size.raw = ConnectRaw(schema_dsn);
    if (size.raw == nullptr) return 1;
    bool ok = true;
    // Captured after seeding, so the statements are those sent for a canvas with history. The
    // capture leaves its run on the canvas; its settled node runs let the first measured creation
    // through.
    size.create =
        Capture([&] { return Check(storeCreate(size, kCaptureRun), "capture create"); }, &ok);
    if (!ok) return 1;
  }

  // Cancellation shares the schema with the smallest history, so its updates work beside 100
  // earlier runs and their node runs.
  const std::string cancel_dsn = InSchema(dsn, "size0");
  Result<orm::Session> cancel_session = OpenStore(ctx, cancel_dsn, 1);
  // Opened directly instead of through OpenStore, so the statements of the resets stay out of the
  // store's count.
  Result<orm::Session> reset = orm::Open(ctx, orm::kPostgres, cancel_dsn, orm::Options{});
  if (!Check(cancel_session, "open") || !Check(reset, "open reset")) return 1;
  g_reset = *reset;
  g_cancelStore = std::make_unique<wf::Store>(*cancel_session);
  g_cancelRaw = ConnectRaw(cancel_dsn);
  if (g_cancelRaw == nullptr) return 1;
  for (const char* id : {kCancelCapture, kCancelStore, kCancelRaw}) {
    if (!seedCancelRun(*g_reset, id)) return 1;
  }
  bool ok = true;
  g_cancel = Capture(
      [&] {
        return Check(wf::CancelWorkflowRunAndNodeRuns(*g_cancelStore, ctx, kCancelCapture),
                     "capture cancel");
      },
      &ok);
  if (!ok) return 1;

  // Iterates by reference because the address of the element itself is handed to the benchmarks;
  // the address of a copy would dangle after the loop.
  for (canvasSize& size : g_sizes) {
    // The same suffix is built again for PrintRatio below, which finds the pair by name, for
    // example "BM_Create100Store" and "BM_Create100RawLibpq". Both places must change together.
    const std::string suffix = std::to_string(size.runs);
    benchmark::RegisterBenchmark(("BM_Create" + suffix + "Store").c_str(), BM_CreateStore, &size)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("BM_Create" + suffix + "RawLibpq").c_str(), BM_CreateRawLibpq,
                                 &size)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("BM_CancelStore", BM_CancelStore)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_CancelRawLibpq", BM_CancelRawLibpq)
      ->Unit(benchmark::kMicrosecond);
  RatioReporter ratios;
  benchmark::RunSpecifiedBenchmarks(&ratios);
  for (const canvasSize& size : g_sizes) {
    const std::string suffix = std::to_string(size.runs);
    PrintRatio(ratios, "BM_Create" + suffix + "Store", "BM_Create" + suffix + "RawLibpq",
               "create with three media nodes, " + size.label + " earlier runs on the canvas");
  }
  PrintRatio(ratios, "BM_CancelStore", "BM_CancelRawLibpq",
             "cancel a run of " + std::to_string(kCancelNodes) + " node runs");
  const canvasSize& largest = g_sizes.back();
  for (const Sent& s : largest.create) {
    // The inspection is recognized by how its text begins. If the store's wording changes, nothing
    // matches and the plan is left out without an error.
    if (!s.sql.starts_with("SELECT DISTINCT nr.node_id")) continue;
    PrintPlan(largest.raw, "inspection at " + largest.label + " earlier runs", s.sql, s.params,
              "CREATE INDEX idx_workflow_node_runs_node_id ON workflow_node_runs (node_id)");
  }
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "workflow_run_bench", zelnor::bench::Run);
}
