// The member asset transfer of an account deletion (TransferAccountDeletionFrozenMembers) against
// raw libpq: a departing member holding 10^4 projects and 10^4 threads in a workspace of another
// owner. Each side runs in one transaction rolled back at the end: the store's transfer (the
// workspace row FOR UPDATE, the owner's row, then per row the locator UPDATE, the handoff-key
// lookup and the audit INSERT, then the membership) against a raw replay of the texts it sent.
// One run. The re-inventory that the standalone transfer does first (the walk of the identity) is
// timed apart. Prints the ratio and both statement counts; target at least 0.8x with equal counts.
// A tenth of the rows under bench/run-smoke.
//
// Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message without it); works in a database of its
// own, dropped at the end.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/accounts/accountdeletionsteps/handoff_testing.h"
#include "zelnor/database/accounts/accountdeletionsteps/inventory.h"
#include "zelnor/database/accounts/accountdeletionsteps/member_transfer.h"
#include "zelnor/database/accounts/accountdeletionsteps/publications.h"
#include "zelnor/database/accounts/accountdeletionsteps/walk_tables_testing.h"
#include "zelnor/database/accounts/accounts/records.h"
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

int g_rows = 10000;  // projects, and threads, of the departing member

orm::Session g_session;
PGconn* g_raw = nullptr;
db::AccountDeletionInventory g_saved;
std::vector<Sent> g_transferStatements;
const db::AccountDeletionIdentity kTransferIdentity{.GlobalUID = "g1"};

bool SeedTransfer(const Context& ctx) {
  if (!Check(g_session.AutoMigrate<db::UserPO, db::PersonalAPIKeyPO, db::AccountDeletionFencePO,
                                   db::WorkspacePO, db::WorkspaceMemberPO, db::ProjectPO,
                                   db::ThreadPO, db::SharePO, db::TemplatesPO, db::WorkflowAppPO,
                                   db::WorkflowAppVersionPO>(ctx),
             "migrate") ||
      !Check(g_session.ExecScript(ctx, db::testsupport::kDeletionWalkHostTablesSQL),
             "host tables") ||
      !Check(g_session.ExecScript(ctx, db::kAccountDeletionAppIndexesSQL), "app indexes") ||
      !Check(db::testsupport::CreateAccountDeletionHandoffTable(g_session, ctx), "handoffs")) {
    return false;
  }
  const std::string n = std::to_string(g_rows);
  for (const std::string& sql : std::vector<std::string>{
           "INSERT INTO users (id, external_id, global_uid, created_at, updated_at) VALUES "
           "(1, 'e1', 'g1', '2024-01-01T00:00:00Z', now()), (2, 'e2', 'g2', "
           "'2024-01-01T00:00:00Z', now())",
           "INSERT INTO workspaces (workspace_id, ostrande_workspace_id, owner_id, created_at) "
           "VALUES "
           "('w1', 'pub1', 2, '2024-02-01T00:00:00Z')",
           "INSERT INTO workspace_members (workspace_id, user_id, role, created_at, updated_at) "
           "VALUES "
           "('w1', 1, 'member', '2024-02-01T01:00:00Z', '2024-02-01T01:00:00Z'), "
           "('w1', 2, 'owner', '2024-02-01T00:00:00Z', '2024-02-01T00:00:00Z')",
           "INSERT INTO projects (project_id, user_id, workspace_id, ostrande_workspace_id, title, "
           "is_deleted, created_at, updated_at) SELECT 'p' || i, 1, 'w1', 'pub1', 'p', false, "
           "'2024-03-01T00:00:00Z'::timestamptz + i * interval '1 second', now() "
           "FROM generate_series(1, " +
               n + ") i",
           "INSERT INTO threads (thread_id, project_id, user_id, current_chat_turn, "
           "completed_chat_turn, created_at, updated_at) SELECT 't' || i, 'p' || i, 1, 0, 0, "
           "'2024-04-01T00:00:00Z'::timestamptz + i * interval '1 second', now() "
           "FROM generate_series(1, " +
               n + ") i",
           "ANALYZE"}) {
    if (!Check(g_session.Exec(ctx, sql), "seed")) return false;
  }
  Result<db::AccountDeletionInventory> inv =
      db::InventoryAccountDeletion(db::Database(g_session, false), ctx, kTransferIdentity);
  if (!Check(inv, "inventory")) return false;
  g_saved = std::move(*inv);
  return true;
}

Status StoreTransfer() {
  const Context ctx = Context::Background();
  Result<orm::Session> tx = g_session.Begin(ctx);
  if (!tx) return Fail(tx.error());
  Status st = db::TransferAccountDeletionFrozenMembers(db::Database(g_session, false).WithTx(*tx),
                                                       ctx, "op-bench", "cmd-bench", g_saved);
  Status rolled = tx->Rollback(ctx);
  if (!st) return st;
  return rolled;
}

Status StoreReinventory() {
  const Context ctx = Context::Background();
  Result<orm::Session> tx = g_session.Begin(ctx);
  if (!tx) return Fail(tx.error());
  Result<db::AccountDeletionInventory> inv = db::InventoryAccountDeletionInTx(
      db::Database(g_session, false).WithTx(*tx), ctx, kTransferIdentity);
  Status rolled = tx->Rollback(ctx);
  if (!inv) return Fail(inv.error());
  return rolled;
}

void BM_TransferStore(benchmark::State& state) {
  RunCalls(state, Side::kStore, "store transfer failed", [] { return StoreTransfer(); });
}
void BM_TransferRawLibpq(benchmark::State& state) {
  RunCalls(state, Side::kRaw, "raw transfer failed",
           [] { return RawReplaySent(g_raw, g_transferStatements); });
}
void BM_Reinventory(benchmark::State& state) {
  RunCalls(state, Side::kStore, "re-inventory failed", [] { return StoreReinventory(); });
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  if (!OpenStoreAndRaw(ctx, dsn, &g_session, &g_raw)) return 1;
  if (!SeedTransfer(ctx)) return 1;
  bool ok = true;
  g_transferStatements = Capture([] { return Check(StoreTransfer(), "store transfer"); }, &ok);
  if (!ok || !RawReplaySent(g_raw, g_transferStatements)) return 1;

  for (auto* b : {benchmark::RegisterBenchmark("BM_TransferStore", BM_TransferStore),
                  benchmark::RegisterBenchmark("BM_TransferRawLibpq", BM_TransferRawLibpq),
                  benchmark::RegisterBenchmark("BM_Reinventory", BM_Reinventory)}) {
    b->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatio(reporter, "BM_TransferStore", "BM_TransferRawLibpq",
             "member transfer of " + std::to_string(g_rows) +
                 " projects and threads each (target >= 0.8x)");
  if (auto s = reporter.Counter("BM_Reinventory", "statements")) {
    std::printf("re-inventory of the identity (timed apart): %g statements\n", *s);
  }
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  if (zelnor::bench::SmokeRun()) zelnor::bench::g_rows /= 10;
  return zelnor::bench::RunStoreVsRaw(argc, argv, 1, "deletion_transfer_bench", zelnor::bench::Run);
}
