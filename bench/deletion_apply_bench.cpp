// The soft delete of an account deletion (ApplyAccountDeletionSoftDelete) for identities of 10^3,
// 10^4 and 10^5 rows against raw libpq. The departing user is a member of a workspace of another
// owner (a quarter of the rows are projects handed over there, a quarter their threads) and owns
// a workspace whose projects close (a quarter) and whose shares are deleted (a quarter). Each
// store call runs inside an outer transaction rolled back at the end, so every call starts from
// the same fenced state. One run of each:
//   - BM_ApplyStore: the apply (locks, fences, replay test, re-inventory, transfer, closing,
//     revocation, delete_at, marker, final verification);
//   - BM_ApplyRawReplay: the store's captured statements replayed over raw libpq (equal counts,
//     the ratio printed);
//   - BM_ApplyRawMinimal: only the same lock statements and one statement per changed row (and the
//     audit and marker inserts) in one transaction: what the apply costs beyond its writes (the
//     counts differ by design, both printed);
//   - BM_Reinventory and BM_Verify: the walk and the verification of the applied state timed
//     apart, so their share of the apply is printed (the apply walks the scope twice by design);
//   - the latency of a guarded writer of the open workspace's owner started once the apply holds
//     its locks.
// A hundredth of the rows under bench/run-smoke.
//
// Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message without it); works in a database of its
// own, dropped at the end.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/accounts/accountdeletionsteps/fences.h"
#include "zelnor/database/accounts/accountdeletionsteps/handoff_testing.h"
#include "zelnor/database/accounts/accountdeletionsteps/inventory.h"
#include "zelnor/database/accounts/accountdeletionsteps/publications.h"
#include "zelnor/database/accounts/accountdeletionsteps/soft_delete_apply.h"
#include "zelnor/database/accounts/accountdeletionsteps/soft_delete_verify.h"
#include "zelnor/database/accounts/accountdeletionsteps/walk_tables_testing.h"
#include "zelnor/database/accounts/accounts/records.h"
#include "zelnor/database/accounts/accounts/users.h"
#include "zelnor/database/conversations/conversations/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/templaterecords/records.h"
#include "zelnor/database/publishing/workflowapps/records.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/database/workspace/workspaces/records.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;

std::vector<int> g_sizes = {1000, 10000, 100000};

orm::Session g_session;
orm::Session g_writerSession;
PGconn* g_raw = nullptr;
db::AccountDeletionInventory g_saved;
std::vector<Sent> g_applyStatements;
std::vector<Sent> g_minimalStatements;
const db::AccountDeletionIdentity kApplyIdentity{.GlobalUID = "g1"};

bool MigrateApply(const Context& ctx) {
  return Check(g_session.AutoMigrate<db::UserPO, db::PersonalAPIKeyPO, db::AccountDeletionFencePO,
                                     db::WorkspacePO, db::WorkspaceMemberPO, db::ProjectPO,
                                     db::ThreadPO, db::SharePO, db::TemplatesPO, db::WorkflowAppPO,
                                     db::WorkflowAppVersionPO>(ctx),
               "migrate") &&
         Check(g_session.ExecScript(ctx, db::testsupport::kDeletionWalkHostTablesSQL),
               "host tables") &&
         Check(g_session.ExecScript(ctx, db::kAccountDeletionAppIndexesSQL), "app indexes") &&
         Check(db::testsupport::CreateAccountDeletionHandoffTable(g_session, ctx), "handoffs");
}

// The store's handle with the account-deletion guards on, and the writer's.
db::Database g_db;
db::Database g_writerDB;

bool EnableGuards(const Context& ctx) {
  g_db = db::Database(g_session, false);
  g_writerDB = db::Database(g_writerSession, false);
  return Check(g_db.EnableAccountDeletionGuards(ctx), "guards") &&
         Check(g_writerDB.EnableAccountDeletionGuards(ctx), "writer guards");
}

// The identity of `rows` rows, walked and fenced.
bool SeedApply(const Context& ctx, int rows) {
  const std::string q = std::to_string(rows / 4);
  for (const std::string& sql : std::vector<std::string>{
           "TRUNCATE users, personal_api_keys, account_deletion_fences, workspaces, "
           "workspace_members, projects, threads, shares, templates, workflow_apps, "
           "workflow_app_versions, account_deletion_handoffs RESTART IDENTITY",
           "INSERT INTO users (id, external_id, global_uid, created_at, updated_at) VALUES "
           "(1, 'e1', 'g1', '2024-01-01T00:00:00Z', now()), (2, 'e2', 'g2', "
           "'2024-01-01T00:00:00Z', now())",
           "INSERT INTO workspaces (workspace_id, ostrande_workspace_id, owner_id, created_at) "
           "VALUES "
           "('w1', 'pub1', 2, '2024-02-01T00:00:00Z'), ('w-own', 'pub-own', 1, "
           "'2024-02-02T00:00:00Z')",
           "INSERT INTO workspace_members (workspace_id, user_id, role, created_at, updated_at) "
           "VALUES "
           "('w1', 1, 'member', '2024-02-01T01:00:00Z', '2024-02-01T01:00:00Z'), "
           "('w1', 2, 'owner', '2024-02-01T00:00:00Z', '2024-02-01T00:00:00Z'), "
           "('w-own', 1, 'owner', '2024-02-02T00:00:00Z', '2024-02-02T00:00:00Z')",
           "INSERT INTO projects (project_id, user_id, workspace_id, ostrande_workspace_id, title, "
           "is_deleted, created_at, updated_at) SELECT 'p' || i, 1, 'w1', 'pub1', 'p', false, "
           "'2024-03-01T00:00:00Z'::timestamptz + i * interval '1 second', now() "
           "FROM generate_series(1, " +
               q + ") i",
           "INSERT INTO threads (thread_id, project_id, user_id, current_chat_turn, "
           "completed_chat_turn, created_at, updated_at) SELECT 't' || i, 'p' || i, 1, 0, 0, "
           "'2024-04-01T00:00:00Z'::timestamptz + i * interval '1 second', now() "
           "FROM generate_series(1, " +
               q + ") i",
           "INSERT INTO projects (project_id, user_id, workspace_id, ostrande_workspace_id, title, "
           "is_deleted, created_at, updated_at) SELECT 'o' || i, 1, 'w-own', 'pub-own', 'o', "
           "false, "
           "'2024-05-01T00:00:00Z'::timestamptz + i * interval '1 second', now() "
           "FROM generate_series(1, " +
               q + ") i",
           "INSERT INTO shares (share_id, user_id, project_id, thread_id, is_deleted, created_at, "
           "updated_at) SELECT 's' || i, 1, 'o' || i, '', false, "
           "'2024-06-01T00:00:00Z'::timestamptz + i * interval '1 second', now() "
           "FROM generate_series(1, " +
               q + ") i",
           "ANALYZE"}) {
    if (!Check(g_session.Exec(ctx, sql), "seed")) return false;
  }
  Result<db::AccountDeletionInventory> inv =
      db::InventoryAccountDeletion(g_db, ctx, kApplyIdentity);
  if (!Check(inv, "inventory")) return false;
  if (!db::DeletionListOrEmpty(inv->Unchecked).empty()) {
    std::fprintf(stderr, "inventory incomplete: %s\n", inv->Unchecked->front().c_str());
    return false;
  }
  g_saved = std::move(*inv);
  return Check(db::FenceAccountDeletion(g_db, ctx, "op-bench", g_saved), "fence");
}

// fn on the store's handle bound to an outer transaction that is rolled back afterwards.
Status InRolledBack(const std::function<Status(const db::Database&)>& fn) {
  const Context ctx = Context::Background();
  Result<orm::Session> tx = g_session.Begin(ctx);
  if (!tx) return Fail(tx.error());
  Status st = fn(g_db.WithTx(*tx));
  Status rolled = tx->Rollback(ctx);
  if (!st) return Fail(st.error());
  if (!rolled) return Fail(rolled.error());
  return Ok();
}

Status StoreApply() {
  return InRolledBack([](const db::Database& d) {
    return db::ApplyAccountDeletionSoftDelete(d, Context::Background(), "op-bench", "cmd-bench",
                                              g_saved);
  });
}
Status StoreReinventory() {
  return InRolledBack([](const db::Database& d) -> Status {
    Result<db::AccountDeletionInventory> inv =
        db::InventoryAccountDeletionInTx(d, Context::Background(), kApplyIdentity);
    if (!inv) return Fail(inv.error());
    return Ok();
  });
}
// The verification of the applied state: the apply, then the walk of the verification alone.
int64_t g_verifyStatements = 0;
Status StoreVerify(double* seconds) {
  return InRolledBack([&](const db::Database& d) -> Status {
    const Context ctx = Context::Background();
    if (Status st = db::ApplyAccountDeletionSoftDelete(d, ctx, "op-bench", "cmd-bench", g_saved);
        !st) {
      return Fail(st.error());
    }
    const int64_t sent = SentHere(Side::kStore);
    const auto start = std::chrono::steady_clock::now();
    Status st = db::VerifyAccountDeletionSoftDeletedMode(d, ctx, "op-bench", g_saved, false);
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_verifyStatements = SentHere(Side::kStore) - sent;
    if (!st) return Fail(st.error());
    return Ok();
  });
}

// The captured apply reduced to its transaction control, locks and writes.
std::vector<Sent> MinimalOf(const std::vector<Sent>& sent) {
  std::vector<Sent> out;
  for (const Sent& s : sent) {
    const std::string& t = s.sql;
    if (t.starts_with("BEGIN") || t.starts_with("ROLLBACK") || t.starts_with("COMMIT") ||
        t.starts_with("SAVEPOINT") || t.starts_with("RELEASE") || t.starts_with("UPDATE") ||
        t.starts_with("DELETE") || t.starts_with("INSERT") ||
        t.find("pg_advisory_xact_lock") != std::string::npos ||
        t.find("FOR UPDATE") != std::string::npos) {
      out.push_back(s);
    }
  }
  return out;
}

void BM_ApplyStore(benchmark::State& state) {
  RunCalls(state, Side::kStore, "store apply failed", [] { return StoreApply(); });
}
void BM_ApplyRawReplay(benchmark::State& state) {
  RunCalls(state, Side::kRaw, "raw replay failed",
           [] { return RawReplaySent(g_raw, g_applyStatements); });
}
void BM_ApplyRawMinimal(benchmark::State& state) {
  RunCalls(state, Side::kRaw, "raw minimal failed",
           [] { return RawReplaySent(g_raw, g_minimalStatements); });
}
void BM_Reinventory(benchmark::State& state) {
  RunCalls(state, Side::kStore, "re-inventory failed", [] { return StoreReinventory(); });
}

// Whether an advisory lock of this database on the fence key's lock id is held (granted) in
// mode, or waited for (not granted, any mode), as pg_locks shows it (classid the high 32 bits of
// the id, objid the low).
bool FenceLockSeen(const std::string& key, const std::string& condition) {
  const uint64_t id = static_cast<uint64_t>(db::DeletionFenceLockID(key));
  std::string error;
  PGresult* res =
      RawExec(g_raw,
              "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND " + condition +
                  " AND classid = $1::bigint::oid AND objid = $2::bigint::oid AND "
                  "database = (SELECT oid FROM pg_database WHERE datname = "
                  "current_database())",
              {std::to_string(id >> 32), std::to_string(id & 0xffffffffu)}, &error);
  const bool seen = res != nullptr && std::string(PQgetvalue(res, 0, 0)) != "0";
  if (res != nullptr) PQclear(res);
  return seen;
}

// A guarded writer of the open workspace's owner (user 2: in the apply's lock scope, not fenced),
// started once the apply's backend holds that user's own fence key exclusively: its latency, the
// apply's time, in seconds, and whether the writer was seen waiting for the key (a writer that
// never waited measured nothing).
bool BlockedWriter(const Context& ctx, double* writer, double* apply, bool* waited) {
  const std::string key = db::DeletionFenceKey("user", "2");
  Status applied;
  const auto start = std::chrono::steady_clock::now();
  std::thread t([&] { applied = StoreApply(); });
  for (int i = 0; i < 60000 && !FenceLockSeen(key, "mode = 'ExclusiveLock' AND granted"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::atomic<bool> done = false;
  *waited = false;
  Status written;
  const auto w0 = std::chrono::steady_clock::now();
  std::thread w([&] {
    db::UserPO u;
    u.ID = 2;
    u.Name = "writer";
    written = db::UpdateUser(g_writerDB, ctx, &u);
    *writer = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    done = true;
  });
  while (!done) {
    if (!*waited && FenceLockSeen(key, "NOT granted")) *waited = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  w.join();
  t.join();
  *apply = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return Check(applied, "apply beside the writer") && Check(written, "blocked writer");
}

int RunSize(const Context& ctx, int rows) {
  if (!SeedApply(ctx, rows)) return 1;
  bool ok = true;
  g_applyStatements = Capture([] { return Check(StoreApply(), "store apply"); }, &ok);
  if (!ok || !RawReplaySent(g_raw, g_applyStatements)) return 1;
  g_minimalStatements = MinimalOf(g_applyStatements);

  benchmark::ClearRegisteredBenchmarks();
  const std::string n = "/" + std::to_string(rows);
  for (auto* b :
       {benchmark::RegisterBenchmark(("BM_ApplyStore" + n).c_str(), BM_ApplyStore),
        benchmark::RegisterBenchmark(("BM_ApplyRawReplay" + n).c_str(), BM_ApplyRawReplay),
        benchmark::RegisterBenchmark(("BM_ApplyRawMinimal" + n).c_str(), BM_ApplyRawMinimal),
        benchmark::RegisterBenchmark(("BM_Reinventory" + n).c_str(), BM_Reinventory)}) {
    b->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string what = "apply of " + std::to_string(rows) + " rows";
  PrintRatio(reporter, "BM_ApplyStore" + n, "BM_ApplyRawReplay" + n, what + " against its replay");
  const auto* store = reporter.Find("BM_ApplyStore" + n);
  const auto* minimal = reporter.Find("BM_ApplyRawMinimal" + n);
  const auto* walk = reporter.Find("BM_Reinventory" + n);
  if (store != nullptr && minimal != nullptr) {
    std::printf(
        "%s: store %.1f ms, %g statements; raw locks and writes only %.1f ms, %g statements "
        "(store/raw time %.2f)\n",
        what.c_str(), store->real, reporter.Counter("BM_ApplyStore" + n, "statements").value_or(0),
        minimal->real, reporter.Counter("BM_ApplyRawMinimal" + n, "statements").value_or(0),
        store->real / minimal->real);
  }
  double verify = 0;
  if (!Check(StoreVerify(&verify), "verification")) return 1;
  if (store != nullptr && walk != nullptr) {
    std::printf(
        "%s: re-inventory %.1f ms (%.0f%%, %g statements), final verification %.1f ms "
        "(%.0f%%, %lld statements); the replay test's verification reads only the marker\n",
        what.c_str(), walk->real, 100 * walk->real / store->real,
        reporter.Counter("BM_Reinventory" + n, "statements").value_or(0), verify * 1000,
        100 * verify * 1000 / store->real, static_cast<long long>(g_verifyStatements));
  }
  double writer = 0, apply = 0;
  bool waited = false;
  if (!BlockedWriter(ctx, &writer, &apply, &waited)) return 1;
  if (waited) {
    std::printf(
        "%s: a guarded writer started once the apply held its fence key waited %.1f ms "
        "(apply %.1f ms)\n",
        what.c_str(), writer * 1000, apply * 1000);
  } else {
    std::printf(
        "%s: a guarded writer started once the apply held its fence key: not blocked "
        "(apply %.1f ms)\n",
        what.c_str(), apply * 1000);
  }
  return 0;
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  if (!OpenStoreAndRaw(ctx, dsn, &g_session, &g_raw)) return 1;
  Result<orm::Session> writer = OpenStore(ctx, dsn, 1);
  if (!Check(writer, "writer session")) return 1;
  g_writerSession = *writer;
  if (!MigrateApply(ctx) || !EnableGuards(ctx)) return 1;
  for (int rows : g_sizes) {
    if (int rc = RunSize(ctx, rows); rc != 0) return rc;
  }
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  if (zelnor::bench::SmokeRun()) {
    for (int& n : zelnor::bench::g_sizes) n /= 100;
  }
  return zelnor::bench::RunStoreVsRaw(argc, argv, 1, "deletion_apply_bench", zelnor::bench::Run);
}
