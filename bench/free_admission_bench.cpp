// Free-generation admission against the same statements over raw libpq: 16 and 32 writers, each
// on its own connection and each with a run and an actor of its own, admit fresh node runs of
// their runs into one ability pool and one workspace pool. The raw side replays the statements the
// store sent for a template admission of the same writer, with the ids of the new node run and
// with the counters, budget and daily sequence computed from what its own locked reads answered
// (the same locks, the daily advisory lock included). Prints admissions/s, the p99 latency of one
// admission and the ratio.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/database/accounts/accounts/records.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/orm/session.h"
#include "zelnor/workflow/freegeneration/policy.h"
#include "zelnor/workflow/freequeue/admission.h"
#include "zelnor/workflow/freequeue/pools.h"
#include "zelnor/workflow/store/records.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::bench {
namespace {

namespace wf = zelnor::workflow;
namespace fg = zelnor::workflow::freegeneration;

// Also the number of users, projects and runs per side that seed() inserts and of connections
// Run() opens. g_writers is indexed by writer, so the largest thread count registered in Run()
// must not exceed this.
constexpr int kMaxWriters = 32;
// Follows MaxQueueWait, CheckInterval and HistoryEventsPerCheck in requestOf: 60 / 30 is 2, plus 2
// is 4, times 1 event is 4. Change one of those and this must change too, or the raw side writes
// another budget than the store.
constexpr int kReservation = 4;  // (ceil(60 s / 30 s) + 2) * 1 event

// Fixed rather than left to the library, because the node runs must be seeded beforehand. A full
// run needs 1 + 100 * 2 * 5 = 1001 node runs per writer and side, a smoke run 1 + 3 * 2 * 1 = 7.
int iterations() { return SmokeRun() ? 3 : 100; }
// Node runs per writer and side: the template, then every iteration of every repetition of both
// writer counts.
int nodesPerWriter() { return 1 + iterations() * 2 * (SmokeRun() ? 1 : 5); }

// The SQL in seed() builds the same text by concatenation, for example store-run-3, and nodeOf
// gives store-run-3:7 for its node 7. Both places must change together, or admissions name rows
// that were not seeded.
std::string runOf(const std::string& side, int w) { return side + "-run-" + std::to_string(w); }
std::string nodeOf(const std::string& side, int w, int k) {
  return runOf(side, w) + ":" + std::to_string(k);
}

// The request depends only on side, writer and node, so the ids in a captured template can be
// worked out again from the same arguments. rawAdmit relies on this when it maps the store's ids
// to its own.
fg::EnqueueRequest requestOf(const std::string& side, int w, int k) {
  fg::EnqueueRequest r;
  fg::Ticket& t = r.Ticket;
  t.ID = "t-" + nodeOf(side, w, k);
  t.NodeRunID = nodeOf(side, w, k);
  t.WorkflowRunID = runOf(side, w);
  t.ProjectID = "proj-" + std::to_string(w);
  t.CanvasID = "canvas-" + std::to_string(w);
  t.LocalWorkspaceID = "local-ws";
  t.WorkspaceID = "ws-bench";
  // Seeded user ids start at 1 while writers start at 0: writer 0 acts as user 1, who owns proj-0.
  t.ActorUserID = w + 1;
  t.CampaignID = "spring";
  t.AbilityKey = "img";
  t.MediaType = "image";
  // The scope separates the two sides' pools. Within one side all writers use the same scope,
  // ability and workspace, so they contend for the same two pool rows.
  t.ExecutionScope = "scope-" + side;
  t.InputHash = "in-" + nodeOf(side, w, k);
  t.FrozenInput.bytes = R"({"prompt":"a cat"})";
  t.ExecutionPlan.bytes = R"({"ability_key":"img"})";
  t.RuleSnapshot.bytes = R"({"campaign":"spring"})";
  t.ConfigRevision = 1;
  t.ConfigHash = "bench-hash";
  // The limits leave room for a whole run: five repetitions of 100 iterations at 16 and 32 writers
  // plus 32 templates make 24032 waiting tickets on the store side, under 100000. One run reserves
  // at most 1001 * 4 = 4004 history events, under 20000.
  r.MaxConcurrent = 100;
  r.MaxWaiting = 100000;
  r.WorkspaceMaxConcurrent = 100;
  r.WorkspaceMaxWaiting = 100000;
  r.MinWait = std::chrono::seconds(5);
  r.MaxQueueWait = std::chrono::seconds(60);
  r.CheckInterval = std::chrono::seconds(30);
  r.ReservationLease = std::chrono::seconds(90);
  r.HistoryEventsPerCheck = 1;
  r.RunHistoryLimit = 20000;
  return r;
}

// Answers from its arguments alone, so the ownership question adds no statement to the store's
// side. The guid has the form that seed() writes into users.global_uid.
Result<workspaceownership::Admission> ownerOf(const Context&, const std::string&,
                                              const std::string& workspace, int64_t actor) {
  return workspaceownership::Admission{workspace, actor, "guid-" + std::to_string(actor), "owner",
                                       Time::Now().Add(std::chrono::hours(24))};
}

// The atomics make this type neither copyable nor movable, which is why g_writers holds pointers.
// The raw connection is a plain pointer that the struct does not free.
struct writer {
  std::unique_ptr<wf::Store> store;
  PGconn* raw = nullptr;
  std::vector<Sent> templ;  // the store's statements of the template admission (node 0)
  // Both start at 1 because node 0 belongs to the template. They run on across repetitions and
  // writer counts, so a node run is not admitted twice.
  std::atomic<int> nextStore{1}, nextRaw{1};
};
std::vector<std::unique_ptr<writer>> g_writers;

// Latencies of one admission, by benchmark side and writer count.
std::mutex g_latMu;
// Keys look like store/16 or raw/32, in microseconds. Repetitions with the same key add to the
// same list, so the p99 is taken over all of them together.
std::map<std::string, std::vector<double>> g_latencies;

void recordLatency(const std::string& key, double micros) {
  std::lock_guard lock(g_latMu);
  g_latencies[key].push_back(micros);
}

// The 0-based index of the parameter bound for `column` in an INSERT column list or a SET clause.
int paramOf(const std::string& sql, const std::string& column) {
  // Tries the SET form first: "reserved_events" = $3 gives index 2, since libpq numbers parameters
  // from 1 and the vector from 0.
  const std::regex set("\"" + column + "\"\\s*=\\s*\\$([0-9]+)");
  std::smatch m;
  if (std::regex_search(sql, m, set)) return std::stoi(m[1]) - 1;
  // No SET match, so the first parenthesised list is read as the INSERT columns. The position in
  // the list is taken as the parameter index, which holds only while the values are bound one per
  // column and in the same order.
  const size_t open = sql.find('(');
  const size_t close = sql.find(')', open);
  if (open == std::string::npos || close == std::string::npos) return -1;
  int index = 0;
  size_t pos = open + 1;
  while (pos < close) {
    size_t comma = std::min(sql.find(',', pos), close);
    std::string col = sql.substr(pos, comma - pos);
    // Quotes and blanks go, so that a list such as ("id", "status") matches the bare name status,
    // at index 1.
    col.erase(std::remove_if(col.begin(), col.end(), [](char c) { return c == '"' || c == ' '; }),
              col.end());
    if (col == column) return index;
    ++index;
    pos = comma + 1;
  }
  return -1;
}

// A missing column, an empty result and a NULL all read as 0. For the daily sequence this means
// that an actor without an earlier row starts at 0 and the insert writes 1.
int64_t intAt(PGresult* res, const char* column) {
  const int c = PQfnumber(res, column);
  if (c < 0 || PQntuples(res) == 0 || PQgetisnull(res, 0, c)) return 0;
  return std::stoll(PQgetvalue(res, 0, c));
}

// One raw admission of node k of writer w: the template's statements with the new ids, and with
// the counters, budget and sequence computed from the raw side's own locked reads.
bool rawAdmit(int w, int k, std::string* error) {
  writer& wr = *g_writers[w];
  // Only a parameter that equals a key as a whole is replaced; an id inside a longer text stays as
  // captured. Project, canvas, actor and workspace are the same on both sides and need no entry.
  const std::map<std::string, std::string> ids = {
      {runOf("store", w), runOf("raw", w)},
      {nodeOf("store", w, 0), nodeOf("raw", w, k)},
      {"t-" + nodeOf("store", w, 0), "t-" + nodeOf("raw", w, k)},
      {"in-" + nodeOf("store", w, 0), "in-" + nodeOf("raw", w, k)},
      {"scope-store", "scope-raw"},
  };
  // Each locked pool adds two entries, so pool i has its waiting count at 2 * i and its in-use
  // count at 2 * i + 1.
  std::vector<int64_t> pools;  // waiting and in-use counts of the locked pools, in lock order
  size_t poolUpdates = 0;
  int64_t reserved = 0, sequence = 0;
  // The captured order matters: the locking reads fill pools, reserved and sequence, and the later
  // updates and the insert in the same transaction use them.
  for (const Sent& s : wr.templ) {
    Sent run = s;
    for (auto& p : run.params) {
      if (!p) continue;
      auto it = ids.find(*p);
      if (it != ids.end()) p = it->second;
    }
    // The captured counts belong to the template's moment and are replaced. With pools {7, 0, 9,
    // 0} the first update writes 8 and 0, the second 10 and 0. This needs the updates to come in
    // the order in which the pools were locked.
    if (run.sql.starts_with("UPDATE canvas_free_generation_pools SET waiting_count")) {
      run.params[0] = std::to_string(pools[2 * poolUpdates] + 1);
      run.params[1] = std::to_string(pools[2 * poolUpdates + 1]);
      ++poolUpdates;
    } else if (run.sql.starts_with("UPDATE \"canvas_free_generation_run_budgets\"")) {
      // Written as an absolute value from the locked read: 8 events already reserved become 12.
      run.params[paramOf(run.sql, "reserved_events")] = std::to_string(reserved + kReservation);
    } else if (run.sql.starts_with("INSERT INTO \"canvas_free_generation_admissions\"")) {
      run.params[paramOf(run.sql, "daily_usage_sequence")] = std::to_string(sequence + 1);
    }
    PGresult* res = RawExecSent(wr.raw, run, error);
    if (res == nullptr) {
      std::string ignored;
      // After a failed statement the transaction is still open and must be rolled back before the
      // connection can be used again. A failed COMMIT has already ended it.
      if (run.sql != "COMMIT") RawExecValues(wr.raw, "ROLLBACK", {}, &ignored);
      return false;
    }
    if (run.sql.starts_with("SELECT \"canvas_free_generation_pools\"")) {
      pools.push_back(intAt(res, "waiting_count"));
      pools.push_back(intAt(res, "in_use_count"));
    } else if (run.sql.starts_with("SELECT \"canvas_free_generation_run_budgets\"")) {
      reserved = intAt(res, "reserved_events");
    } else if (run.sql.starts_with("SELECT daily_usage_sequence")) {
      sequence = intAt(res, "daily_usage_sequence");
    }
    ReadEveryValue(res);
  }
  return true;
}

template <class Op>
bool timed(const std::string& key, Op op) {
  const auto start = std::chrono::steady_clock::now();
  const bool ok = op();
  // The elapsed time is computed as an argument, before recordLatency takes its mutex, so waiting
  // for that lock does not count in the latency. Failed admissions are recorded as well.
  recordLatency(
      key,
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  return ok;
}

void BM_AdmitStore(benchmark::State& state) {
  const std::string key = "store/" + std::to_string(state.threads());
  RunWriters(state, Side::kStore, "admissions/s", 1, [&](int w, int64_t, std::string* e) {
    // The number is taken before the timed part. A failed admission uses it up too, so the next
    // call goes on with a fresh node run.
    const int k = g_writers[w]->nextStore++;
    return timed(key, [&] {
      Result<fg::Ticket> t = wf::EnqueueCanvasFree(*g_writers[w]->store, Context::Background(),
                                                   requestOf("store", w, k));
      if (!t) *e = t.error().Text();
      return t.has_value();
    });
  });
}

void BM_AdmitRawLibpq(benchmark::State& state) {
  const std::string key = "raw/" + std::to_string(state.threads());
  RunWriters(state, Side::kRaw, "admissions/s", 1, [&](int w, int64_t, std::string* e) {
    const int k = g_writers[w]->nextRaw++;
    return timed(key, [&] { return rawAdmit(w, k, e); });
  });
}

double p99(const std::string& key) {
  std::lock_guard lock(g_latMu);
  std::vector<double>& v = g_latencies[key];
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // With 200 samples this is index 198, the second largest value. The min keeps the index inside
  // the vector.
  return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * 0.99))];
}

bool seed(const Context& ctx, const orm::Session& db) {
  wf::Store store(db);
  if (!Check(db.AutoMigrate<wf::WorkflowRunPO, wf::WorkflowNodeRunPO, database::UserPO,
                            database::ProjectPO>(ctx),
             "migrate")) {
    return false;
  }
  if (!Check(wf::EnsureCanvasFreeGenerationSchema(store, ctx), "free schema")) return false;
  // The order follows the references: users, then projects, runs and node runs. generate_series
  // includes both ends, so node runs 0 to nodesPerWriter() exist, one more than the benchmark
  // uses.
  const std::vector<std::string> statements = {
      "INSERT INTO users (id, external_id, email, global_uid) SELECT g, 'ext-' || g, 'u' || g || "
      "'@example.com', 'guid-' || g FROM generate_series(1, " +
          std::to_string(kMaxWriters) + ") g",
      "INSERT INTO projects (project_id, user_id, ostrande_workspace_id, title, type) SELECT "
      "'proj-' || (g - 1), g, 'ws-bench', 'p', 'canvas' FROM generate_series(1, " +
          std::to_string(kMaxWriters) + ") g",
      "INSERT INTO workflow_runs (workflow_run_id, workflow_id, workflow_version, plan_checksum, "
      "source_type, source_id, project_id, canvas_id, user_id, status, event_stream_id, "
      "canvas_free_origin) SELECT side || '-run-' || w, 'wf', 1, 'sum', 'canvas', 'src', 'proj-' "
      "|| w, 'canvas-' || w, w + 1, 'running', 'es', 'interactive_canvas' FROM "
      "generate_series(0, " +
          std::to_string(kMaxWriters - 1) + ") w, (VALUES ('store'), ('raw')) s(side)",
      "INSERT INTO workflow_node_runs (node_run_id, workflow_run_id, node_id, node_type, "
      "node_interface, attempt, status, idempotency_key) SELECT side || '-run-' || w || ':' || k, "
      "side || '-run-' || w, 'n' || k, 'task', 'media.generate.image', 1, 'pending', side || "
      "'-run-' || w || ':' || k FROM generate_series(0, " +
          std::to_string(kMaxWriters - 1) + ") w, generate_series(0, " +
          std::to_string(nodesPerWriter()) + ") k, (VALUES ('store'), ('raw')) s(side)",
  };
  for (const std::string& sql : statements) {
    if (!Check(db.Exec(ctx, sql), "seed")) return false;
  }
  return true;
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  Result<orm::Session> admin = OpenStore(ctx, dsn);
  if (!Check(admin, "open")) return 1;
  if (!seed(ctx, *admin)) return 1;
  std::vector<orm::Session> sessions;
  std::vector<PGconn*> raws;
  if (!OpenWriters(ctx, dsn, kMaxWriters, &sessions, &raws)) return 1;
  for (int w = 0; w < kMaxWriters; ++w) {
    auto wr = std::make_unique<writer>();
    wr->store = std::make_unique<wf::Store>(sessions[w]);
    // Set before the capture, so that the template admission already goes through ownerOf.
    wf::SetCanvasFreeOwnerAdmission(wr->store.get(), ownerOf);
    wr->raw = raws[w];
    bool ok = true;
    std::string error;
    // The templates are captured one writer after another, before any benchmark thread runs. Node
    // 0 is really admitted here, so the store's pools start the measurement with these tickets in
    // them.
    wr->templ = Capture(
        [&] {
          Result<fg::Ticket> t = wf::EnqueueCanvasFree(*wr->store, ctx, requestOf("store", w, 0));
          if (!t) error = t.error().Text();
          return t.has_value();
        },
        &ok);
    if (!ok) {
      std::fprintf(stderr, "template admission failed: %s\n", error.c_str());
      return 1;
    }
    g_writers.push_back(std::move(wr));
  }
  for (int threads : {16, 32}) {
    benchmark::RegisterBenchmark("BM_AdmitStore", BM_AdmitStore)
        ->Threads(threads)
        ->Iterations(iterations())
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_AdmitRawLibpq", BM_AdmitRawLibpq)
        ->Threads(threads)
        ->Iterations(iterations())
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }
  RatioReporter ratios;
  benchmark::RunSpecifiedBenchmarks(&ratios);
  for (int threads : {16, 32}) {
    // Must equal the name that Google Benchmark builds from the registration above, such as
    // BM_AdmitStore/iterations:100/real_time/threads:16, or the reporter is asked for a run it
    // does not know.
    const std::string suffix = "/iterations:" + std::to_string(iterations()) +
                               "/real_time/threads:" + std::to_string(threads);
    const std::string what = "admission, " + std::to_string(threads) + " connections";
    PrintRatesAndRatio(ratios, "BM_AdmitStore" + suffix, "BM_AdmitRawLibpq" + suffix, what,
                       "admissions/s");
    std::printf("%s: p99 store %.0f us, raw libpq %.0f us\n", what.c_str(),
                p99("store/" + std::to_string(threads)), p99("raw/" + std::to_string(threads)));
  }
  // Both sides admitted into their own pools; each pool counts exactly its waiting tickets.
  for (const char* side : {"scope-store", "scope-raw"}) {
    Result<orm::ResultSet> rs = admin->Query(
        ctx,
        "SELECT p.waiting_count, (SELECT count(*) FROM canvas_free_generation_admissions a WHERE "
        "a.execution_scope = p.execution_scope) FROM canvas_free_generation_pools p WHERE "
        "p.execution_scope = ? AND p.pool_type = 'ability'",
        side);
    // All tickets of the scope are counted without a look at their status, which fits because
    // nothing here dispatches or cancels them. A missing pool row fails like a difference does, so
    // a lost counter update turns into exit code 1.
    if (!Check(rs, "count") || rs->empty() ||
        rs->At(0, 0).int_value() != rs->At(0, 1).int_value()) {
      std::fprintf(stderr, "%s: pool counter and tickets differ\n", side);
      return 1;
    }
  }
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "free_admission_bench", zelnor::bench::Run);
}
