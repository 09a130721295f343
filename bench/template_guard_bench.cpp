// The guarded template write against the same statements written by hand over raw libpq, on the
// same server in the same run (paired, interleaved repetitions in a scratch database):
// WithStoredTemplateAccountDeletionWrite with the guard on around a one-column update of the
// template. The store reads the template and its source project's scope, then in one transaction
// takes the shared fence locks, reads the fences, reads the project again, locks the template row
// FOR NO KEY UPDATE and updates it; the raw side replays the texts the store sent (captured once)
// with the same values. Prints the ratio and the statements per call of both sides; a ratio only
// when the counts agree. Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message without it).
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
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/templaterecords/records.h"
#include "zelnor/database/publishing/templates/guard.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/database/workspace/workspaces/records.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;

orm::Session g_session;
db::Database g_store;
PGconn* g_raw = nullptr;
int64_t g_template = 0;
std::vector<Sent> g_sent;  // one guarded write, as the store sent it

bool StoreWrite() {
  const Context ctx = Context::Background();
  return db::WithStoredTemplateAccountDeletionWrite(
             g_store, ctx, g_template,
             [&](const db::Database& tx) -> Status {
               Result<int64_t> n = tx.DB.Model<db::TemplatesPO>()
                                       .Where("id = ?", g_template)
                                       .UpdateColumn(ctx, "sort_order", int64_t{7});
               if (!n) return Fail(n.error());
               return Ok();
             })
      .ok();
}

bool RawReplay() { return RawReplaySent(g_raw, g_sent); }

void BM_GuardedTemplateWriteStore(benchmark::State& s) {
  RunCalls(s, Side::kStore, "guarded write", StoreWrite);
}
void BM_GuardedTemplateWriteRawLibpq(benchmark::State& s) {
  RunCalls(s, Side::kRaw, "raw guarded write", RawReplay);
}
BENCHMARK(BM_GuardedTemplateWriteStore)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GuardedTemplateWriteRawLibpq)->Unit(benchmark::kMicrosecond);

bool Seed(const Context& ctx) {
  if (!Check(g_session.AutoMigrate<db::ProjectPO, db::WorkspacePO, db::TemplatesPO,
                                   db::AccountDeletionFencePO>(ctx),
             "migrate")) {
    return false;
  }
  db::WorkspacePO w;
  w.WorkspaceID = "ws-1";
  w.OstrandeWorkspaceID = "pub-1";
  db::ProjectPO p;
  p.ProjectID = "p1";
  p.UserID = 1;
  p.LegacyWorkspaceID = "ws-1";
  p.OstrandeWorkspaceID = "pub-1";
  p.Type = "canvas";
  db::TemplatesPO t;
  t.UserID = 1;
  t.SourceType = "project";
  t.SourceID = "p1";
  t.Name = "bench";
  if (!Check(g_session.Create(ctx, &w), "workspace") ||
      !Check(g_session.Create(ctx, &p), "project") ||
      !Check(g_session.Create(ctx, &t), "template")) {
    return false;
  }
  g_template = t.ID;
  return true;
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  if (!OpenStoreAndRaw(ctx, dsn, &g_session, &g_raw)) return 1;
  g_store = db::Database(g_session, false);
  if (!Seed(ctx)) return 1;
  if (!Check(g_store.EnableAccountDeletionGuards(ctx), "guards")) return 1;
  bool ok = true;
  g_sent = Capture(StoreWrite, &ok);
  if (!ok || g_sent.size() < 6 || !RawReplay()) {
    std::fprintf(stderr, "capture failed\n");
    return 1;
  }

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatio(reporter, "BM_GuardedTemplateWriteStore", "BM_GuardedTemplateWriteRawLibpq",
             "guarded stored-template write");
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "template_guard_bench", zelnor::bench::Run);
}
