// The frozen-scope lock step of an account deletion (LockAccountDeletionSoftDelete) and the scope
// version, each against what a hand-written caller would do:
//   - locks: one inventory with 10^4 projects, 10^4 threads and 10^4 personal keys (plus its user,
//     an owned workspace and its member): exclusive fence-key locks, then FOR UPDATE row locks in
//     batches of 500, in one transaction rolled back at the end; the raw side replays the texts
//     the store sent over libpq. Target at least 0.8x with equal statement counts.
//   - scope version: ScopeVersion of a 10^5-row inventory against sorting the rows' pre-written
//     canonical texts and hashing them once. Target at most 2x the time.
// A tenth of each under bench/run-smoke.
//
// Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message without it); works in a database of its
// own, dropped at the end.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/base/crypto.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/accounts/accountdeletionsteps/scope_version.h"
#include "zelnor/database/accounts/accountdeletionsteps/soft_delete.h"
#include "zelnor/database/database.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;

int g_locked = 10000;   // rows per locked table
int g_hashed = 100000;  // rows of the hashed inventory

orm::Session g_session;
PGconn* g_raw = nullptr;
db::AccountDeletionInventory g_lockScope;
std::vector<Sent> g_lockStatements;
db::AccountDeletionInventory g_hashScope;
std::vector<std::string> g_rowTexts;  // the hashed inventory's rows, canonical, unsorted

const Time kCreated = Time::FromUnix(1700000000, 0);

bool Seed(const Context& ctx) {
  const std::string n = std::to_string(g_locked);
  for (const std::string& sql : std::vector<std::string>{
           "CREATE TABLE users (id bigint PRIMARY KEY, global_uid text, external_id text, "
           "created_at timestamptz)",
           "CREATE TABLE workspaces (workspace_id text PRIMARY KEY, created_at timestamptz)",
           "CREATE TABLE workspace_members (workspace_id text, user_id bigint, PRIMARY KEY "
           "(workspace_id, user_id))",
           "CREATE TABLE projects (project_id text PRIMARY KEY, created_at timestamptz)",
           "CREATE TABLE threads (thread_id text PRIMARY KEY, created_at timestamptz)",
           "CREATE TABLE personal_api_keys (key_id text PRIMARY KEY, created_at timestamptz)",
           "CREATE TABLE shares (share_id text PRIMARY KEY)",
           "CREATE TABLE templates (id bigint PRIMARY KEY)",
           "CREATE TABLE workflow_apps (id bigint PRIMARY KEY)",
           "INSERT INTO users VALUES (1, 'g1', 'e1', now())",
           "INSERT INTO workspaces VALUES ('w1', now())",
           "INSERT INTO workspace_members VALUES ('w1', 1)",
           "INSERT INTO projects SELECT 'p' || i, now() FROM generate_series(1, " + n + ") i",
           "INSERT INTO threads SELECT 't' || i, now() FROM generate_series(1, " + n + ") i",
           "INSERT INTO personal_api_keys SELECT 'k' || i, now() FROM generate_series(1, " + n +
               ") i"}) {
    if (!Check(g_session.Exec(ctx, sql), "seed")) return false;
  }
  g_lockScope.ProfileVersion = std::string(db::kAccountDeletionProfileVersion);
  g_lockScope.Identity.GlobalUID = "g1";
  g_lockScope.Users = {{1, "g1", "e1", kCreated}};
  db::AccountDeletionWorkspace w{.WorkspaceID = "w1",
                                 .OstrandeWorkspaceID = "pub1",
                                 .OwnerID = 1,
                                 .CreatedAt = kCreated,
                                 .Owned = true};
  w.Members = std::vector<db::WorkspaceMemberPO>{{"w1", 1, "owner", kCreated, kCreated}};
  g_lockScope.Workspaces = std::vector<db::AccountDeletionWorkspace>{w};
  for (int i = 1; i <= g_locked; ++i) {
    const std::string s = std::to_string(i);
    (*g_lockScope.Rows)["projects"].push_back({{"project_id", json::Value::String("p" + s)}});
    (*g_lockScope.Rows)["threads"].push_back({{"thread_id", json::Value::String("t" + s)}});
    (*g_lockScope.Rows)["personal_api_keys"].push_back({{"key_id", json::Value::String("k" + s)}});
  }
  return true;
}

void SeedHashScope() {
  g_hashScope.ProfileVersion = std::string(db::kAccountDeletionProfileVersion);
  g_hashScope.Identity.GlobalUID = "g1";
  g_hashScope.Users = {{1, "g1", "e1", kCreated}};
  const std::string created = kCreated.FormatRFC3339Nano();
  for (int i = g_hashed; i >= 1; --i) {
    db::AccountDeletionRow row = {
        {"thread_id", json::Value::String("t" + std::to_string(i))},
        {"project_id", json::Value::String("p" + std::to_string(i % 97))},
        {"user_id", json::Value::Int(1)},
        {"title", json::Value::String("thread <" + std::to_string(i) + ">")},
        {"created_at", json::Value::String(created)}};
    g_rowTexts.push_back(json::Marshal(row).value_or(""));
    (*g_hashScope.Rows)["threads"].push_back(std::move(row));
  }
}

Status StoreLock() {
  const Context ctx = Context::Background();
  Result<orm::Session> tx = g_session.Begin(ctx);
  if (!tx) return Fail(tx.error());
  Status st = db::LockAccountDeletionSoftDelete(db::Database(g_session, false).WithTx(*tx), ctx,
                                                g_lockScope);
  Status rolled = tx->Rollback(ctx);
  if (!st) return st;
  return rolled;
}

void BM_LocksStore(benchmark::State& state) {
  RunCalls(state, Side::kStore, "store lock failed", [] { return StoreLock(); });
}
void BM_LocksRawLibpq(benchmark::State& state) {
  RunCalls(state, Side::kRaw, "raw lock failed",
           [] { return RawReplaySent(g_raw, g_lockStatements); });
}

void BM_ScopeVersion(benchmark::State& state) {
  for (auto _ : state) {
    Result<std::string> v = db::ScopeVersion(g_hashScope);
    if (!v) {
      state.SkipWithError("scope version failed");
      break;
    }
    benchmark::DoNotOptimize(v->data());
  }
}
void BM_SortAndHash(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::string> rows = g_rowTexts;
    std::sort(rows.begin(), rows.end());
    std::string text;
    for (const std::string& r : rows) text += r;
    benchmark::DoNotOptimize(Sha256Hex(text).data());
  }
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  if (!OpenStoreAndRaw(ctx, dsn, &g_session, &g_raw)) return 1;
  if (!Seed(ctx)) return 1;
  SeedHashScope();
  bool ok = true;
  g_lockStatements = Capture([] { return Check(StoreLock(), "store lock"); }, &ok);
  if (!ok || !RawReplaySent(g_raw, g_lockStatements)) return 1;

  for (auto* b : {benchmark::RegisterBenchmark("BM_LocksStore", BM_LocksStore),
                  benchmark::RegisterBenchmark("BM_LocksRawLibpq", BM_LocksRawLibpq),
                  benchmark::RegisterBenchmark("BM_ScopeVersion", BM_ScopeVersion),
                  benchmark::RegisterBenchmark("BM_SortAndHash", BM_SortAndHash)}) {
    b->UseRealTime()->Unit(benchmark::kMillisecond);
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatio(reporter, "BM_LocksStore", "BM_LocksRawLibpq",
             "frozen-scope locks, " + std::to_string(g_locked) +
                 " projects, threads and keys each (target >= 0.8x)");
  if (auto r = reporter.RatioOf("BM_ScopeVersion", "BM_SortAndHash")) {
    std::printf(
        "scope version of %d rows / sort and hash of their canonical texts: %.2fx time "
        "(target <= 2x)\n",
        g_hashed, r->real);
  } else {
    std::printf("scope version: not measured\n");
  }
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  if (zelnor::bench::SmokeRun()) {
    zelnor::bench::g_locked /= 10;
    zelnor::bench::g_hashed /= 10;
  }
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "deletion_locks_bench", zelnor::bench::Run);
}
