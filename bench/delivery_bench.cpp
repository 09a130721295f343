// The resume delivery outbox against the same statements over raw libpq, on the same server in the
// same run (paired, interleaved repetitions in a scratch database):
//   - the listing of due resumes of one route (ListNativeProtocolResumeCommands, limit 32) over
//     10^5 and 10^6 command rows, all but one in a hundred succeeded (10^4 and 10^5 under
//     bench/run-smoke), each size in a schema of its own with only the table's own indexes;
//   - a whole delivery of one resume: claim, guarded post, receipt and completion, each a
//     transaction that locks task, run and command (a fresh seeded task every iteration; the raw
//     side replays the statements of one captured delivery).
// Prints each pair's store/raw ratio (target at least 0.8x) with both sides' statements per call,
// and the plan of the listing at the larger size.
//
// Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message without it); works in a database of its
// own, dropped at the end.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/native_task_seed.h"
#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "tests/support/hosttables/host_tables_testing.h"
#include "tests/support/nativedelivery/runtime_fixtures.h"
#include "zelnor/base/context.h"
#include "zelnor/base/time.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/nativeprotocol/records.h"
#include "zelnor/database/native/nativeprotocol/resume_outbox.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/nativeprotocol/resume_delivery.h"
#include "zelnor/nativeprotocol/runtime_resume.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;
namespace np = zelnor::nativeprotocol;

// One table size of the listing benchmark. OpenListing fills store, raw and list from name and
// rows, and the benchmarks and the final plan only read them. The store and the raw connection
// point at the same schema, so both sides query the same rows.
struct Listing {
  std::string name;
  int64_t rows = 0;
  db::Database store;
  PGconn* raw = nullptr;
  Sent list;
};

// The registered listing benchmarks hold pointers to these elements, so the vector must not grow
// or be reassigned between registration in Run and the end of the benchmarks.
std::vector<Listing> g_listings;
db::Database g_cycleStore;
PGconn* g_cycleRaw = nullptr;
std::vector<Sent> g_cycle;
// Starts at 1 because OpenCycle spends task 0 on the captured delivery. Store deliveries only move
// it forward, so no task is delivered twice.
std::atomic<int> g_nextTask{1};
// The highest seeded task number, not the count: SeedCycle also creates task 0. It must be set
// before OpenCycle runs.
int g_cycleTasks = 0;
// One clock reading shared by the seeded rows, the listings and the deliveries. Rows dated at or
// before it stay due however long the seeding or the benchmarks take.
Time g_now;

// Derives the binding's ids from one suffix, so separate calls with the same n agree: "7" gives
// ct-7, cr-7, cth-7 and cc-7. Seeding relies on this to match a task's rows with its payload.
np::NativeProtocolBinding BindingOf(const std::string& n) {
  return testsupport::FixtureBinding("ct-" + n, "cr-" + n, "cth-" + n, "cc-" + n);
}

// The route of binding 0, passed to the listings and also to the claim of each cycle task,
// whatever its number.
np::NativeProtocolRoute Route() { return BindingOf("0").Route(); }

// n selects the binding and id goes into the resume request. The cycle gives each command its own
// pair, while the listing rows all share one payload.
db::NativeProtocolResumePayload PayloadOf(const std::string& n, const std::string& id) {
  db::NativeProtocolResumePayload p;
  p.Binding = BindingOf(n);
  Result<np::APResumeRequest> r = testsupport::FixtureResumeRequest(id, R"({"ok":true})");
  if (r) p.Request = *r;
  return p;
}

// Seeding and delivery both build the command id here, which is how DeliverOne(i) finds the
// command that SeedCycle wrote for task i.
std::string CycleCommand(int i) { return "native-pause-c" + std::to_string(i); }

// One delivery of the resume of cycle task i through the store.
bool DeliverOne(int i) {
  const Context ctx = Context::Background();
  // The claim returned here is handed to the three later steps, so they must run in this order and
  // on this claim.
  Result<std::optional<db::NativeProtocolResumeClaim>> claim =
      db::ClaimNativeProtocolResume(g_cycleStore, ctx, CycleCommand(i), Route(), g_now);
  // A call can succeed and still return nothing. For the claim and the post that means no delivery
  // took place, so an empty result counts as a failure and not as a fast iteration.
  if (!Check(claim, "claim") || !claim->has_value()) return false;
  Result<std::optional<db::NativeProtocolResumePayload>> post =
      db::PrepareNativeProtocolResumePostWithWireDigest(
          g_cycleStore, ctx, **claim, testsupport::PausedSnapshotFixture(), g_now, "digest-1");
  if (!Check(post, "post") || !post->has_value()) return false;
  Result<db::NativeProtocolResumePayload> receipt = db::RecordNativeProtocolResumeReceipt(
      g_cycleStore, ctx, **claim, 202, testsupport::AcceptedResumeFixture(), g_now);
  if (!Check(receipt, "receipt")) return false;
  Result<db::NativeProtocolHandoff> done = db::CompleteNativeProtocolResume(
      g_cycleStore, ctx, **claim, testsupport::ChildSnapshotFixture("running"), g_now);
  // Completion must also return a run; a success without one is not accepted as a whole delivery.
  return Check(done, "complete") && done->Run.has_value();
}

void BM_ListStore(benchmark::State& state, const Listing* l) {
  RunCalls(state, Side::kStore, "listing", [l] {
    Result<std::vector<std::string>> ids = db::ListNativeProtocolResumeCommands(
        l->store, Context::Background(), Route(), g_now, 32, {});
    // A short page would make the store side look faster than it is. Even the smallest table,
    // 10000 rows in a smoke run, holds 100 pending rows, so the limit of 32 is always reached.
    return ids.has_value() && ids->size() == 32;
  });
}
void BM_ListRawLibpq(benchmark::State& state, const Listing* l) {
  RunCalls(state, Side::kRaw, "raw listing", [l] { return RawReplaySent(l->raw, {l->list}); });
}
void BM_DeliveryStore(benchmark::State& state) {
  RunCalls(state, Side::kStore, "delivery", [] {
    // Each iteration takes the next unused task. Once the number passes g_cycleTasks the iteration
    // fails without calling the store.
    const int i = g_nextTask++;
    return i <= g_cycleTasks && DeliverOne(i);
  });
}
void BM_DeliveryRawLibpq(benchmark::State& state) {
  // The replay keeps the texts and values captured for task 0, so raw iterations use up none of
  // the seeded tasks.
  RunCalls(state, Side::kRaw, "raw delivery", [] { return RawReplaySent(g_cycleRaw, g_cycle); });
}

bool SeedListing(const Context& ctx, const orm::Session& s, int64_t rows) {
  if (!Check(s.AutoMigrate<db::AgentPlatformTaskCommandPO>(ctx), "commands")) return false;
  // Encoded once and bound as a single parameter, so the rows carry the same JSON and the server
  // generates them without a round trip per row.
  const std::string payload = *db::EncodeNativeProtocolResumePayload(PayloadOf("0", "x"));
  // One row in a hundred pending and due; the rest delivered long ago.
  const std::string insert =
      "INSERT INTO agent_platform_task_commands (command_id, task_id, command_type, "
      "idempotency_key, payload_json, status, attempts, next_attempt_at, last_error_code, "
      "created_at, updated_at) SELECT 'native-pause-' || lpad(g::text, 8, '0'), "
      "'task-' || (g % 5000), 'resume_native_protocol_pause', 'native-pause-' || lpad(g::text, 8, "
      "'0'), CAST(? AS jsonb), CASE WHEN g % 100 = 0 THEN 'pending' ELSE 'succeeded' END, 1, "
      "NULL, '', CAST(? AS timestamptz) - (g * interval '1 second'), CAST(? AS timestamptz) - (g "
      "* interval '1 second') FROM generate_series(1, ?) AS g";
  // The values follow the order of the placeholders: payload, created_at base, updated_at base,
  // row count. Row g is dated g seconds before g_now with no next attempt: row 100 is pending and
  // 100 seconds old, row 101 has succeeded. Padding g to 8 digits keeps the text order of the ids
  // equal to their numeric order, up to the largest row, 1000000.
  return Check(s.Exec(ctx, insert, payload, g_now, g_now, rows), "seed commands") &&
         Check(s.Exec(ctx, "ANALYZE"), "analyze");
}

bool OpenListing(const Context& ctx, const std::string& dsn, Listing* l) {
  const std::string schema = "outbox_" + l->name;
  // The schema has to exist before the two connections below are opened into it.
  if (!AdminExec(dsn.c_str(), "CREATE SCHEMA " + schema)) return false;
  const std::string in = InSchema(dsn, schema);
  Result<orm::Session> session = OpenStore(ctx, in, 1);
  if (!Check(session, "open")) return false;
  l->store = db::Database(*session, false);
  l->raw = ConnectRaw(in);
  if (l->raw == nullptr || !SeedListing(ctx, *session, l->rows)) return false;
  bool ok = true;
  // Runs the listing once through the store to record what it sends. The seeding is already done,
  // so its statements stay out of the recording.
  std::vector<Sent> sent = Capture(
      [l] {
        Result<std::vector<std::string>> ids = db::ListNativeProtocolResumeCommands(
            l->store, Context::Background(), Route(), g_now, 32, {});
        return Check(ids, "listing") && ids->size() == 32;
      },
      &ok);
  // The raw side replays exactly one statement. If the listing ever sent more, the two sides would
  // no longer do the same work, so the setup stops here.
  if (!ok || sent.size() != 1) {
    std::fprintf(stderr, "%s: unexpected listing\n", l->name.c_str());
    return false;
  }
  l->list = sent[0];
  // A trial replay, so that a statement the raw connection cannot run fails the setup and not the
  // timed part.
  return RawReplaySent(l->raw, {l->list});
}

// The cycle's tasks: each a waiting native task with its run, conversation, binding and resume.
bool SeedCycle(const Context& ctx, const orm::Session& s, int tasks) {
  // The schema is new and the bindings' type is not among those migrated here, so its table has to
  // come from CreateHostTables before the inserts below.
  if (!Check(s.AutoMigrate<db::AgentPlatformTaskPO, db::AgentPlatformRunPO,
                           db::AgentPlatformConversationPO, db::AgentPlatformTaskCommandPO>(ctx),
             "tables") ||
      !Check(testsupport::CreateHostTables(ctx, s), "host tables")) {
    return false;
  }
  std::vector<db::AgentPlatformTaskPO> ts;
  std::vector<db::AgentPlatformRunPO> rs;
  std::vector<db::AgentPlatformConversationPO> cs;
  std::vector<db::AgentPlatformNativeProtocolBindingPO> bs;
  std::vector<db::AgentPlatformTaskCommandPO> cmds;
  // The bound is inclusive: with tasks = 610 this builds 611 sets of rows, task 0 for the capture
  // and 1 to 610 for the store side.
  for (int i = 0; i <= tasks; ++i) {
    const std::string n = std::to_string(i);
    const np::NativeProtocolBinding b = BindingOf(n);
    WaitingNativeTaskRows rows = WaitingNativeTask(b, n, g_now);
    ts.push_back(rows.task);
    rs.push_back(rows.run);
    cs.push_back(rows.conversation);
    bs.push_back(rows.binding);
    db::AgentPlatformTaskCommandPO cmd;
    cmd.CommandID = CycleCommand(i);
    cmd.TaskID = b.TaskID;
    cmd.CommandType = std::string(np::kResumeCommandType);
    cmd.IdempotencyKey = cmd.CommandID;
    // The payload's binding is built from the same n as the task's rows, and its request carries
    // the command's own id.
    cmd.PayloadJSON =
        orm::Json(*db::EncodeNativeProtocolResumePayload(PayloadOf(n, cmd.CommandID)));
    cmd.Status = "pending";
    cmd.CreatedAt = g_now;
    cmd.UpdatedAt = g_now;
    cmds.push_back(cmd);
  }
  // PostgreSQL accepts at most 65535 bound parameters in a statement, hence the batches: 611 rows
  // go as 500 and 111.
  return Check(s.Model<db::AgentPlatformTaskPO>().CreateInBatches(ctx, &ts, 500), "tasks") &&
         Check(s.Model<db::AgentPlatformRunPO>().CreateInBatches(ctx, &rs, 500), "runs") &&
         Check(s.Model<db::AgentPlatformConversationPO>().CreateInBatches(ctx, &cs, 500),
               "convs") &&
         Check(s.Model<db::AgentPlatformNativeProtocolBindingPO>().CreateInBatches(ctx, &bs, 500),
               "bindings") &&
         Check(s.Model<db::AgentPlatformTaskCommandPO>().CreateInBatches(ctx, &cmds, 500),
               "commands") &&
         Check(s.Exec(ctx, "ANALYZE"), "analyze");
}

bool OpenCycle(const Context& ctx, const std::string& dsn) {
  if (!AdminExec(dsn.c_str(), "CREATE SCHEMA outbox_cycle")) return false;
  const std::string in = InSchema(dsn, "outbox_cycle");
  Result<orm::Session> session = OpenStore(ctx, in, 1);
  if (!Check(session, "open")) return false;
  g_cycleStore = db::Database(*session, false);
  g_cycleRaw = ConnectRaw(in);
  if (g_cycleRaw == nullptr || !SeedCycle(ctx, *session, g_cycleTasks)) return false;
  bool ok = true;
  // This really delivers task 0, so it can be captured only once per seeded schema.
  g_cycle = Capture([] { return DeliverOne(0); }, &ok);  // task 0 is the raw side's
  if (!ok) std::fprintf(stderr, "the captured delivery failed\n");
  return ok && RawReplaySent(g_cycleRaw, g_cycle);
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  // PostgreSQL timestamps hold microseconds. Truncating first makes a stored time read back equal
  // to the value bound.
  g_now = Time::Now().UTC().Truncate(std::chrono::microseconds(1));
  const bool smoke = SmokeRun();
  // The names label the full sizes and stay the same in a smoke run, where 1e5 holds 10000 rows.
  // The printed ratio gives the real row count.
  g_listings = {{"1e5", smoke ? 10000 : 100000}, {"1e6", smoke ? 100000 : 1000000}};
  const int iterations = smoke ? 5 : 100;
  // Room for six runs of the store benchmark plus ten spare tasks: 100 iterations give 610, the 5
  // of a smoke run give 40. Raising the number of runs means raising the factor too.
  g_cycleTasks = iterations * 6 + 10;
  for (Listing& l : g_listings) {
    if (!OpenListing(ctx, dsn, &l)) return 1;
  }
  if (!OpenCycle(ctx, dsn)) return 1;
  for (const Listing& l : g_listings) {
    // Listing changes no rows, so the library may choose the iteration count. Real time is used
    // because the process mostly waits for the server, which CPU time would not show.
    benchmark::RegisterBenchmark(("BM_ListStore/" + l.name).c_str(), BM_ListStore, &l)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_ListRawLibpq/" + l.name).c_str(), BM_ListRawLibpq, &l)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }
  // The count is fixed because each store iteration consumes a task; a count chosen by the library
  // could run past the seeded ones.
  benchmark::RegisterBenchmark("BM_DeliveryStore", BM_DeliveryStore)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime()
      ->Iterations(iterations);
  benchmark::RegisterBenchmark("BM_DeliveryRawLibpq", BM_DeliveryRawLibpq)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime()
      ->Iterations(iterations);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const Listing& l : g_listings) {
    PrintRatio(
        reporter, "BM_ListStore/" + l.name, "BM_ListRawLibpq/" + l.name,
        "resume listing, 32 of " + std::to_string(l.rows) + " command rows (target >= 0.8x)");
  }
  PrintRatio(reporter, "BM_DeliveryStore", "BM_DeliveryRawLibpq",
             "claim, post, receipt and completion of one resume (target >= 0.8x)");
  // The sizes were added in ascending order, so the last is the larger. Its plan is taken with the
  // captured text and parameters, the same ones the raw side replayed.
  const Listing& big = g_listings.back();
  PrintPlan(big.raw, "resume listing at " + std::to_string(big.rows) + " rows", big.list.sql,
            big.list.params,
            "a partial index on agent_platform_task_commands (COALESCE(next_attempt_at, "
            "updated_at), command_id) WHERE command_type = 'resume_native_protocol_pause' AND "
            "status IN ('pending', 'processing', 'failed')");
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "delivery_bench", zelnor::bench::Run);
}
