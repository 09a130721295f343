// The gateway operations store against the same statements written by hand over raw libpq, on the
// same server in the same run (paired, interleaved repetitions in a scratch database):
//   - request upserts, three stages per request (submit, poll, failure: one INSERT ... ON CONFLICT
//     DO UPDATE each) into a gateway_request_records of 10^6 rows, and of 10^7 rows when
//     ZELNOR_GATEWAY_BENCH_FULL=1 (each size in a schema of its own). The raw side replays the
//     statements the store sent (captured once) with a fresh request id;
//   - the historical insert of 10^5 records (500 statements of 200 rows in one transaction).
// Prints rows/s of both sides and each pair's ratio with the statements per operation (a ratio
// only when the counts agree). Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message without it).

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/database/database.h"
#include "zelnor/database/operations/gatewayops/records.h"
#include "zelnor/database/operations/gatewayops/requests.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;

// Records of the historical insert: 10^5, and 2,000 under the smoke run.
int g_historical_records = 100'000;

// One table size: its schema, the store on it, a raw connection to it and the captured stages.
struct Table {
  // Becomes the suffix of the benchmark names, so it has to be set before the benchmarks are
  // registered.
  std::string name;  // "1e6", "1e7"
  int64_t rows = 0;
  db::OperationsDatabase store;
  PGconn* raw = nullptr;
  // Replaying these instead of building new ones keeps the raw side on exactly the SQL the store
  // produces, in the order submit, poll, failure.
  std::vector<Sent> stages;  // the three upserts of one request, as the store sent them
  // The request id inside the captured statements; RawRequest swaps it for a fresh one on each
  // replay.
  std::string captured_id;
};

// Sized once in Run, before pointers to its elements go to OpenTable and to the registered
// benchmarks. Adding elements later could move the tables and leave those pointers dangling.
std::vector<Table> g_tables;
std::vector<Sent> g_historical;  // one historical insert, as the store sent it
// The id prefix inside the captured insert. It is set before the capture, whose callback reads it,
// and RawHistorical later replaces it.
std::string g_historical_prefix;
db::OperationsDatabase g_historical_store;
PGconn* g_historical_raw = nullptr;
// One counter serves all tags, and being atomic it gives concurrent callers different numbers.
std::atomic<int64_t> g_next{0};

// The increment comes first, so the first id of a run tagged "c" is "c-1", and an "r" id taken
// next is "r-2". A repeated id would turn the submit upsert from an insert into an update.
std::string NextID(const std::string& tag) { return tag + "-" + std::to_string(++g_next); }

// The three stages of one request.
std::vector<db::GatewayRequestRecordPO> Stages(const std::string& request_id) {
  db::GatewayRequestRecordPO submit;
  submit.RequestID = request_id;
  submit.ProjectID = "proj-1";
  submit.ThreadID = "thread-1";
  submit.UserID = "42";
  submit.Environment = "prod";
  submit.Surface = "workflow_canvas";
  submit.Mode = "async";
  submit.Phase = "submit";
  submit.Capability = "image";
  submit.Model = "m-1";
  submit.AbilityKey = "image.m-1";
  submit.Provider = "prov";
  submit.Status = "submitted";
  submit.OptionsJSON = "{\"size\":\"1k\"}";
  submit.RetryCount = 1;
  submit.SubmitDurationMS = 120;
  // The later stages are copies, so they keep whatever is not overwritten: failure starts from
  // poll and therefore also has an empty Environment and OptionsJSON, phase "poll", the provider
  // task id and a poll count of 3.
  db::GatewayRequestRecordPO poll = submit;
  poll.Environment = "";
  poll.OptionsJSON = "";
  poll.Phase = "poll";
  poll.Status = "running";
  poll.ProviderTaskID = "task-1";
  poll.PollCount = 3;
  db::GatewayRequestRecordPO failure = poll;
  failure.Status = "failed";
  failure.ErrorCode = 500;
  failure.ErrorClass = "provider_error";
  failure.ErrorMessage = "upstream exploded";
  failure.ErrorFingerprint = "fp-1";
  failure.CompletedAt = Time::Now().UTC();
  return {submit, poll, failure};
}

bool StoreRequest(const Table& t, const std::string& request_id) {
  // The stages run in order under one id: with a fresh id the first inserts the row and the other
  // two meet the conflict and update it. The first error ends the request, leaving the remaining
  // stages unsent.
  for (db::GatewayRequestRecordPO& r : Stages(request_id)) {
    if (!db::UpsertGatewayRequestRecord(t.store, Context::Background(), &r).ok()) return false;
  }
  return true;
}

bool RawRequest(const Table& t, const std::string& request_id) {
  // Without the renaming, each replay would update the row left by the capture, and the raw side
  // would skip the insert that the store side pays for.
  return RawReplaySent(t.raw, Renamed(t.stages, t.captured_id, request_id));
}

std::vector<db::GatewayRequestRecordPO> HistoricalRecords(const std::string& prefix) {
  std::vector<db::GatewayRequestRecordPO> records(g_historical_records);
  // One timestamp is taken before the loop and shared by all the records of a batch.
  const Time at = Time::Now().UTC();
  for (int i = 0; i < g_historical_records; ++i) {
    db::GatewayRequestRecordPO& r = records[i];
    // Callers end the prefix with "-" to keep batches apart: without it, record 10 of "hs-1" and
    // record 0 of "hs-11" would both be "hs-110".
    r.RequestID = prefix + std::to_string(i);
    r.Phase = "historical_backfill";
    r.Environment = "prod";
    // Indexes 0, 4, 8 and so on fail, which is 25,000 of 100,000 records.
    r.Status = i % 4 == 0 ? "failed" : "succeeded";
    r.Model = "m-1";
    r.AbilityKey = "image.m-1";
    r.CreatedAt = at;
    r.UpdatedAt = at;
  }
  return records;
}

bool StoreHistorical() {
  // The insert skips records that exist, so the prefix must be new on every call; a lower count
  // than the batch size is treated as failure.
  Result<int64_t> n = db::InsertGatewayRequestRecordsIfMissing(
      g_historical_store, Context::Background(), HistoricalRecords(NextID("hs") + "-"));
  return n && *n == g_historical_records;
}

bool RawHistorical() {
  // Only the prefix changes, so a captured "hc-3-17" goes out as, say, "hr-9-17" and the replay
  // inserts new rows instead of finding them present.
  return RawReplaySent(g_historical_raw,
                       Renamed(g_historical, g_historical_prefix, NextID("hr") + "-"));
}

void BM_UpsertRequestStore(benchmark::State& s, Table* t) {
  // The 3 counts one request as three rows, one per stage, and the raw twin must use the same
  // figure for the rates to compare.
  RunWriters(s, Side::kStore, "rows/s", 3, [t](int, int64_t, std::string* error) {
    if (StoreRequest(*t, NextID("s"))) return true;
    *error = "store upsert failed";
    return false;
  });
}
void BM_UpsertRequestRawLibpq(benchmark::State& s, Table* t) {
  RunWriters(s, Side::kRaw, "rows/s", 3, [t](int, int64_t, std::string* error) {
    if (RawRequest(*t, NextID("r"))) return true;
    *error = "raw upsert failed";
    return false;
  });
}
void BM_HistoricalInsertStore(benchmark::State& s) {
  // The record count is read when the benchmark runs, after Run has lowered it for a smoke run.
  RunWriters(s, Side::kStore, "rows/s", g_historical_records, [](int, int64_t, std::string* error) {
    if (StoreHistorical()) return true;
    *error = "store historical insert failed";
    return false;
  });
}
void BM_HistoricalInsertRawLibpq(benchmark::State& s) {
  RunWriters(s, Side::kRaw, "rows/s", g_historical_records, [](int, int64_t, std::string* error) {
    if (RawHistorical()) return true;
    *error = "raw historical insert failed";
    return false;
  });
}

// ---- set-up

bool Seed(const Context& ctx, const orm::Session& session, int64_t rows) {
  if (!Check(db::EnsureGatewayOperationsTables(db::OperationsDatabase(session, false)),
             "migrate")) {
    return false;
  }
  const std::string n = std::to_string(rows);
  // Every tenth row is failed with a fingerprint; as those i are multiples of 10, i % 3000 gives
  // 300 distinct values. Creation times go back at most 2,592,000 seconds (30 days): 10^6 rows
  // cover about 11.6 days, 10^7 wrap round the whole span. ANALYZE runs only after a successful
  // insert, so the planner has statistics for the loaded rows before anything is measured.
  return Check(session.Exec(
                   ctx,
                   "INSERT INTO gateway_request_records (request_id, project_id, thread_id, "
                   "user_id, environment, surface, mode, phase, capability, model, ability_key, "
                   "provider, status, provider_task_id, error_code, error_class, error_message, "
                   "error_fingerprint, options_json, retry_count, poll_count, matched_rule_id, "
                   "matched_rule_revision, message_source, message_rule_id, "
                   "message_rule_revision, submit_duration_ms, total_duration_ms, created_at, "
                   "completed_at, updated_at) "
                   "SELECT 'seed-' || i, 'proj-' || (i % 5000), 'thread-' || (i % 20000), "
                   "(i % 100000)::text, 'prod', CASE WHEN i % 3 = 0 THEN 'workflow_canvas' ELSE "
                   "'chat' END, 'async', CASE WHEN i % 2 = 0 THEN 'poll' ELSE 'submit' END, "
                   "'image', 'm-' || (i % 40), 'image.m-' || (i % 40), 'prov-' || (i % 8), "
                   "CASE WHEN i % 10 = 0 THEN 'failed' ELSE 'succeeded' END, 'task-' || i, "
                   "CASE WHEN i % 10 = 0 THEN 500 ELSE 0 END, '', '', "
                   "CASE WHEN i % 10 = 0 THEN 'fp-' || (i % 3000) ELSE '' END, '{}', 0, 1, "
                   "CASE WHEN i % 20 = 0 THEN 'rule-1' ELSE '' END, 0, '', '', 0, 100, 900, "
                   "now() - (i % 2592000) * interval '1 second', now(), now() "
                   "FROM generate_series(1, " +
                       n + ") AS i"),
               "seed") &&
         Check(session.Exec(ctx, "ANALYZE gateway_request_records"), "analyze");
}

bool OpenTable(const Context& ctx, const std::string& dsn, const std::string& schema, int64_t rows,
               Table* t) {
  if (!AdminExec(dsn.c_str(), "CREATE SCHEMA " + schema)) return false;
  // Both the store and the raw connection open through this string, so the same unqualified table
  // name reaches this size's own table on either side.
  const std::string in = InSchema(dsn, schema);
  Result<orm::Session> session = OpenStore(ctx, in);
  if (!Check(session, "open")) return false;
  t->store = db::OperationsDatabase(*session, false);
  t->raw = ConnectRaw(in);
  if (t->raw == nullptr || !Seed(ctx, *session, rows)) return false;
  t->rows = rows;
  // Must precede the capture, whose callback sends this id.
  t->captured_id = NextID("c");
  bool ok = true;
  t->stages = Capture([t] { return StoreRequest(*t, t->captured_id); }, &ok);
  // Exactly one statement per stage is expected; an extra one sent by the store stops the set-up
  // here.
  if (!ok || t->stages.size() != 3) {
    std::fprintf(stderr, "capture of the upserts failed\n");
    return false;
  }
  // A trial replay under a new id, so a capture that cannot be replayed fails during set-up and
  // not in a measurement.
  return RawRequest(*t, NextID("r"));
}

// Seeds and captures first, then registers, runs and prints. A failed set-up step returns 1 before
// any benchmark is registered.
int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  const char* full = std::getenv("ZELNOR_GATEWAY_BENCH_FULL");
  const bool with_1e7 = full != nullptr && std::string(full) == "1";
  g_tables.resize(with_1e7 ? 2 : 1);
  // The smoke run proves the program on a table of 10^4 rows (seeding 10^6 takes minutes).
  const bool smoke = SmokeRun();
  // Has to come before the capture: the captured statements hold a fixed number of records, and
  // the store side must insert just as many.
  if (smoke) g_historical_records = 2'000;
  if (!OpenTable(ctx, dsn, smoke ? "rows_1e4" : "rows_1e6", smoke ? 10'000 : 1'000'000,
                 &g_tables[0])) {
    return 1;
  }
  g_tables[0].name = smoke ? "1e4" : "1e6";
  if (with_1e7) {
    if (!OpenTable(ctx, dsn, "rows_1e7", 10'000'000, &g_tables[1])) return 1;
    g_tables[1].name = "1e7";
  }
  // The historical insert works on the 10^6 table.
  g_historical_store = g_tables[0].store;
  g_historical_raw = g_tables[0].raw;
  g_historical_prefix = NextID("hc") + "-";
  bool ok = true;
  g_historical = Capture(
      [] {
        Result<int64_t> n = db::InsertGatewayRequestRecordsIfMissing(
            g_historical_store, Context::Background(), HistoricalRecords(g_historical_prefix));
        return n && *n == g_historical_records;
      },
      &ok);
  // Two statements come on top of the batches, for the transaction around them: 100,000 / 200 + 2
  // = 502, or 12 in a smoke run. The division is exact only while the record count is a multiple
  // of 200.
  const size_t historical_statements = g_historical_records / 200 + 2;  // 200 rows a statement
  // The replay comes last, so it is tried only with a complete capture.
  if (!ok || g_historical.size() != historical_statements || !RawHistorical()) {
    std::fprintf(stderr, "capture of the historical insert failed\n");
    return 1;
  }

  // Iterates by reference because the address of t is kept by the benchmarks and used after this
  // loop ends.
  for (Table& t : g_tables) {
    benchmark::RegisterBenchmark(("BM_UpsertRequestStore/" + t.name).c_str(), BM_UpsertRequestStore,
                                 &t)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_UpsertRequestRawLibpq/" + t.name).c_str(),
                                 BM_UpsertRequestRawLibpq, &t)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }
  // One iteration is already a whole batch, and each one leaves its rows in the table.
  benchmark::RegisterBenchmark("BM_HistoricalInsertStore", BM_HistoricalInsertStore)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_HistoricalInsertRawLibpq", BM_HistoricalInsertRawLibpq)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->UseRealTime();

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const Table& t : g_tables) {
    // These names must match the registered ones exactly, as the reporter's results are looked up
    // by them.
    const std::string store = "BM_UpsertRequestStore/" + t.name;
    const std::string raw = "BM_UpsertRequestRawLibpq/" + t.name;
    const std::string what = "request upserts, three stages, table of " + t.name + " rows";
    PrintRates(reporter, store, raw, what, "rows/s");
    PrintRatio(reporter, store, raw, what);
  }
  const std::string hs = "BM_HistoricalInsertStore";
  const std::string hr = "BM_HistoricalInsertRawLibpq";
  const std::string historical =
      "historical insert of " + std::to_string(g_historical_records) + " records";
  PrintRates(reporter, hs, hr, historical, "rows/s");
  PrintRatio(reporter, hs, hr, historical);
  if (!with_1e7) std::printf("table of 1e7 rows: set ZELNOR_GATEWAY_BENCH_FULL=1 to measure\n");
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "gateway_ops_bench", zelnor::bench::Run);
}
