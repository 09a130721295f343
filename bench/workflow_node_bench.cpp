// Node-run transitions and job polls of the workflow run store against the same statements over raw
// libpq: 16 writers, each on its own connection, move their own node run to "running", "completed"
// and back to "pending" and poll its job with the expected provider task, once without and once
// with a metrics reporter (whose statements return the metric row).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/orm/session.h"
#include "zelnor/workflow/execution/jobs.h"
#include "zelnor/workflow/execution/node_runs.h"
#include "zelnor/workflow/store/records.h"
#include "zelnor/workflow/store/schema.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::bench {
namespace {

namespace wf = zelnor::workflow;

// Thread count and size of g_writers. The benchmark names looked up at the end of Run contain
// "threads:16" as plain text and have to follow a change here.
constexpr int kWriters = 16;
constexpr int kTransitionsPerOp = 3;  // running, completed, pending (the poll is counted apart)

// Discards what it receives. Its purpose is to make the store take the path with a reporter, so
// that the statements of that path can be captured and timed. It holds no state, which lets all
// writer threads share one instance.
class nullReporter : public wf::MetricsReporter {
 public:
  void RecordTemporalActivity(const std::string&, const std::string&, const std::string&,
                              const std::string&, const std::string&, const std::string&,
                              Duration) override {}
  void RecordWorkflowAgentNodeOutputDeliveryCompleted(const std::string&, const std::string&,
                                                      const std::string&) override {}
  void RecordWorkflowEventPublish(const std::string&, const std::string&, const std::string&,
                                  Duration) override {}
  void RecordWorkflowNodeExecution(const std::string& a, const std::string&, const std::string&,
                                   const std::string&, const std::string&, Duration d) override {
    // Consumes the arguments, so the compiler cannot drop the work of producing them.
    benchmark::DoNotOptimize(a.size() + d.count());
  }
  void RecordWorkflowNodeObservation(const Context&,
                                     const wf::WorkflowNodeObservation& o) override {
    benchmark::DoNotOptimize(o.Kind.size());
  }
  void RecordWorkflowRun(const std::string&, const std::string&, const std::string&,
                         const std::string&, const std::string&, Duration) override {}
};

// What one thread uses: two stores over the same session, one of them with the reporter, and a raw
// connection. The captured lists are kept per writer because their parameters name that writer's
// node run and job, so they can be replayed unchanged.
struct writer {
  std::unique_ptr<wf::Store> plain;
  std::unique_ptr<wf::Store> reporting;
  PGconn* raw = nullptr;
  std::vector<Sent> plainSent, reportingSent;
};

std::vector<writer> g_writers;

// Seeding and updates both build the id here, so worker w always reaches the row seeded for it.
std::string nodeRunID(int w) { return "bench-nr-" + std::to_string(w); }

bool storeOp(const wf::Store& store, int w, std::string* error) {
  const Context ctx = Context::Background();
  // The last status is the one the row was seeded with, so an operation ends where it began and
  // can be repeated without new rows.
  for (const char* status : {"running", "completed", "pending"}) {
    wf::UpdateWorkflowNodeRunStatusOption opt;
    opt.Status = status;
    if (Status st = wf::UpdateWorkflowNodeRunStatus(store, ctx, nodeRunID(w), &opt); !st) {
      *error = st.error().Text();
      return false;
    }
  }
  wf::UpdateNodeExecutionJobOption poll;
  // Has to equal the provider_task_id seeded for this job, or the poll is not expected to apply.
  poll.ExpectedProviderTaskID = "task-" + std::to_string(w);
  poll.ProviderStatus = std::string("running");
  poll.IncrementPoll = true;
  Result<bool> applied =
      wf::UpdateNodeExecutionJobWithResult(store, ctx, "bench-job-" + std::to_string(w), &poll);
  // A poll that ran without error but was not applied also counts as a failure; otherwise the
  // benchmark would time an update that changed nothing.
  if (!applied || !*applied) {
    *error = applied ? "poll not applied" : applied.error().Text();
    return false;
  }
  return true;
}

void BM_NodeTransitionsStore(benchmark::State& state) {
  // Each call counts as three transitions although it also polls the job, so the printed rate is
  // of status changes and the poll adds to their cost.
  RunWriters(state, Side::kStore, "transitions/s", kTransitionsPerOp,
             [](int w, int64_t, std::string* e) { return storeOp(*g_writers[w].plain, w, e); });
}
void BM_NodeTransitionsRawLibpq(benchmark::State& state) {
  RunWriters(state, Side::kRaw, "transitions/s", kTransitionsPerOp,
             [](int w, int64_t, std::string* e) {
               // Replays this writer's own list as recorded. The comma expression stores the
               // message first and then returns false.
               if (!RawReplaySent(g_writers[w].raw, g_writers[w].plainSent))
                 return *e = "raw replay failed", false;
               return true;
             });
}
void BM_NodeTransitionsReporterStore(benchmark::State& state) {
  RunWriters(state, Side::kStore, "transitions/s", kTransitionsPerOp,
             [](int w, int64_t, std::string* e) { return storeOp(*g_writers[w].reporting, w, e); });
}
void BM_NodeTransitionsReporterRawLibpq(benchmark::State& state) {
  RunWriters(state, Side::kRaw, "transitions/s", kTransitionsPerOp,
             [](int w, int64_t, std::string* e) {
               // Uses the list captured with the reporter set, since the statements of that path
               // return the metric row and differ from the plain ones.
               if (!RawReplaySent(g_writers[w].raw, g_writers[w].reportingSent))
                 return *e = "raw replay failed", false;
               return true;
             });
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  Result<orm::Session> admin = OpenStore(ctx, dsn);
  if (!Check(admin, "open")) return 1;
  wf::Store seedStore(*admin);
  if (!Check(wf::EnsureTables(seedStore, ctx), "ensure tables")) return 1;
  auto reporter = std::make_shared<nullReporter>();
  // Sized once before the loop, so the reference taken to an element below stays valid and threads
  // can index the vector without it changing.
  g_writers.resize(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    wf::WorkflowNodeRunPO n;
    n.NodeRunID = nodeRunID(w);
    n.WorkflowRunID = "bench-run";
    n.NodeID = "node-" + std::to_string(w);
    n.NodeType = "task";
    n.NodeInterface = "media.generate.image";
    n.Attempt = 1;
    n.Status = "pending";
    n.IdempotencyKey = "bench-" + std::to_string(w);
    n.InputRefs = orm::Json(R"({"model":"img-1"})");
    if (!Check(admin->Create(ctx, &n), "seed node run")) return 1;
    // The job points at the node run created just above and starts as "running" with the provider
    // task that storeOp expects.
    Result<int64_t> job = admin->Exec(
        ctx,
        "INSERT INTO node_execution_jobs (job_id, workflow_run_id, node_run_id, node_id, "
        "idempotency_key, executor_type, status, provider_task_id) VALUES (?, 'bench-run', ?, ?, "
        "?, 'generation', 'running', ?)",
        "bench-job-" + std::to_string(w), nodeRunID(w), n.NodeID,
        "bench-job-key-" + std::to_string(w), "task-" + std::to_string(w));
    if (!Check(job, "seed job")) return 1;
    Result<orm::Session> session = OpenStore(ctx, dsn, 1);
    if (!Check(session, "open writer")) return 1;
    writer& wr = g_writers[w];
    wr.plain = std::make_unique<wf::Store>(*session);
    wr.reporting = std::make_unique<wf::Store>(*session);
    // Set on one of the two stores only; the plain one stays without a reporter, which is the
    // difference the two benchmark pairs measure.
    wf::SetMetricsReporter(wr.reporting.get(), reporter);
    wr.raw = ConnectRaw(dsn);
    if (wr.raw == nullptr) return 1;
    bool ok = true;
    std::string error;
    // The capture runs the full operation against the seeded rows. As it ends in "pending", the
    // second capture starts from the same node status as the first.
    wr.plainSent = Capture([&] { return storeOp(*wr.plain, w, &error); }, &ok);
    wr.reportingSent = Capture([&] { return storeOp(*wr.reporting, w, &error); }, &ok);
    // storeOp writes its message into error, so a failure in either capture stops the run before
    // anything is measured.
    if (!ok || !error.empty()) {
      std::fprintf(stderr, "capture failed: %s\n", error.c_str());
      return 1;
    }
  }
  for (auto [name, fn] : std::vector<std::pair<const char*, void (*)(benchmark::State&)>>{
           {"BM_NodeTransitionsStore", BM_NodeTransitionsStore},
           {"BM_NodeTransitionsRawLibpq", BM_NodeTransitionsRawLibpq},
           {"BM_NodeTransitionsReporterStore", BM_NodeTransitionsReporterStore},
           {"BM_NodeTransitionsReporterRawLibpq", BM_NodeTransitionsReporterRawLibpq}}) {
    benchmark::RegisterBenchmark(name, fn)->Threads(kWriters)->UseRealTime()->Unit(
        benchmark::kMicrosecond);
  }
  RatioReporter ratios;
  benchmark::RunSpecifiedBenchmarks(&ratios);
  // These strings must match the names the benchmark library builds from the registration: the
  // base name, then "/real_time" from UseRealTime, then the thread count.
  const std::string plainName = "BM_NodeTransitionsStore/real_time/threads:16";
  const std::string plainRaw = "BM_NodeTransitionsRawLibpq/real_time/threads:16";
  const std::string repName = "BM_NodeTransitionsReporterStore/real_time/threads:16";
  const std::string repRaw = "BM_NodeTransitionsReporterRawLibpq/real_time/threads:16";
  PrintRates(ratios, plainName, plainRaw, "node transitions and a poll, no reporter",
             "transitions/s");
  PrintRatio(ratios, plainName, plainRaw, "node transitions and a poll, no reporter");
  PrintRates(ratios, repName, repRaw, "node transitions and a poll, reporter on", "transitions/s");
  PrintRatio(ratios, repName, repRaw, "node transitions and a poll, reporter on");
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "workflow_node_bench", zelnor::bench::Run);
}
