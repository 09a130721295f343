// The display translation read and the credit candidate page against the same statements over raw
// libpq, on the same server in the same run (paired, interleaved repetitions in a scratch
// database), over 10^5 apps with two versions each and their translation rows (10^3 apps under
// bench/run-smoke):
//   - ReadWorkflowAppTranslations for a page of 100 apps and their 200 versions (one statement);
//   - ListPublicWorkflowAppCreditCandidates, a page of 100 from the middle of the catalogue (the
//     apps, then their published versions: two statements).
// The raw side sends the texts and arguments the store sent (captured once). Prints each pair's
// ratio with the statements per operation (a ratio only when the counts agree; target at least
// 0.8x) and the candidate page's plan, which walks idx_workflow_apps_public_credit_backfill.
//
// Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message without it).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/workflowapps/records.h"
#include "zelnor/database/publishing/workflowapps/schema_scripts.h"
#include "zelnor/orm/session.h"
#include "zelnor/workflow/catalog/credit.h"
#include "zelnor/workflow/catalog/translations.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;

int64_t g_apps = 100'000;
constexpr int64_t kPage = 100;

std::optional<workflow::Store> g_store;
PGconn* g_raw = nullptr;
std::vector<int64_t> g_page_apps;
std::vector<int64_t> g_page_versions;
int64_t g_after = 0;
std::vector<Sent> g_read;
std::vector<Sent> g_candidates;

bool StoreRead() {
  Result<std::vector<db::WorkflowAppTranslationPO>> rows = workflow::ReadWorkflowAppTranslations(
      *g_store, Context::Background(), g_page_apps, g_page_versions);
  return rows && static_cast<int64_t>(rows->size()) == 3 * kPage;
}

bool StoreCandidates() {
  Result<std::vector<workflow::WorkflowAppCreditCandidate>> page =
      workflow::ListPublicWorkflowAppCreditCandidates(*g_store, Context::Background(), g_after,
                                                      kPage);
  return page && static_cast<int64_t>(page->size()) == kPage;
}

void BM_TranslationsStore(benchmark::State& s) {
  RunCalls(s, Side::kStore, "store read failed", [] { return StoreRead(); });
}
void BM_TranslationsRawLibpq(benchmark::State& s) {
  RunCalls(s, Side::kRaw, "raw read failed", [] { return RawReplaySent(g_raw, g_read); });
}
void BM_CandidatesStore(benchmark::State& s) {
  RunCalls(s, Side::kStore, "store page failed", [] { return StoreCandidates(); });
}
void BM_CandidatesRawLibpq(benchmark::State& s) {
  RunCalls(s, Side::kRaw, "raw page failed", [] { return RawReplaySent(g_raw, g_candidates); });
}

// Apps of 50 owners, nine in ten public, six in seven published, twelve in thirteen on the home
// page; version 1 published, version 2 pending review. Every app has its metadata row and a row
// per version.
bool Seed(const Context& ctx, const orm::Session& session) {
  const std::string n = std::to_string(g_apps);
  const db::Database handle(session, false);
  return Check(session.AutoMigrate<db::WorkflowAppPO, db::WorkflowAppVersionPO,
                                   db::WorkflowAppTranslationPO>(ctx),
               "migrate") &&
         Check(db::EnsureWorkflowAppCreditCostSchema(&handle, ctx), "credit schema") &&
         Check(session.Exec(ctx,
                            "INSERT INTO workflow_apps (slug, title, owner_user_id, visibility, "
                            "status, output_type, homepage_visible, created_at, updated_at) "
                            "SELECT 'app-' || i, 'App ' || i, 1 + i % 50, CASE WHEN i % 10 = 0 "
                            "THEN 'private' ELSE 'public' END, CASE WHEN i % 7 = 0 THEN 'draft' "
                            "ELSE 'published' END, 'image', i % 13 <> 0, now(), now() FROM "
                            "generate_series(1, " +
                                n + ") AS i"),
               "seed apps") &&
         Check(session.Exec(ctx,
                            "INSERT INTO workflow_app_versions (app_id, version, "
                            "source_project_id, source_canvas_id, snapshot_json, "
                            "interface_schema, status, created_by, created_at) SELECT a.id, v, "
                            "'p', 'c', '{\"nodes\":[{\"id\":\"n1\"}]}', '{\"inputs\":[]}', CASE "
                            "WHEN v = 1 THEN 'published' ELSE 'pending_review' END, 1, now() "
                            "FROM workflow_apps a, generate_series(1, 2) AS v"),
               "seed versions") &&
         Check(session.Exec(ctx,
                            "UPDATE workflow_apps a SET published_version_id = v.id FROM "
                            "workflow_app_versions v WHERE v.app_id = a.id AND v.version = 1"),
               "publish") &&
         Check(session.Exec(
                   ctx,
                   "INSERT INTO workflow_app_translations (app_id, version_id, translations, "
                   "updated_at) SELECT id, 0, CAST('{\"en\":{\"title\":{\"source_hash\":\"h\","
                   "\"text\":\"Hello\"}}}' AS jsonb), now() FROM workflow_apps UNION ALL SELECT "
                   "app_id, id, CAST('{\"en\":{\"input.prompt\":{\"source_hash\":\"h\","
                   "\"text\":\"Prompt\"}}}' AS jsonb), now() FROM workflow_app_versions"),
               "seed translations") &&
         Check(session.Exec(ctx, "ANALYZE workflow_apps"), "analyze apps") &&
         Check(session.Exec(ctx, "ANALYZE workflow_app_versions"), "analyze versions") &&
         Check(session.Exec(ctx, "ANALYZE workflow_app_translations"), "analyze translations");
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  if (SmokeRun()) g_apps = 1'000;
  orm::Session session;
  if (!OpenStoreAndRaw(ctx, dsn, &session, &g_raw)) return 1;
  if (!Seed(ctx, session)) return 1;
  g_store.emplace(session);
  const int64_t first = g_apps / 2;
  for (int64_t id = first; id < first + kPage; ++id) g_page_apps.push_back(id);
  Result<std::vector<int64_t>> versions =
      session.Model<db::WorkflowAppVersionPO>()
          .Where("app_id >= ? AND app_id < ?", first, first + kPage)
          .Pluck<int64_t>(ctx, "id");
  if (!Check(versions, "versions") || static_cast<int64_t>(versions->size()) != 2 * kPage) return 1;
  g_page_versions = *versions;
  g_after = first;

  bool ok = true;
  g_read = Capture([] { return StoreRead(); }, &ok);
  g_candidates = Capture([] { return StoreCandidates(); }, &ok);
  if (!ok || g_read.size() != 1 || g_candidates.size() != 2) {
    std::fprintf(stderr, "capture failed (ok %d, read %zu, candidates %zu statements)\n",
                 ok ? 1 : 0, g_read.size(), g_candidates.size());
    return 1;
  }
  benchmark::RegisterBenchmark("BM_TranslationsStore", BM_TranslationsStore)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_TranslationsRawLibpq", BM_TranslationsRawLibpq)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_CandidatesStore", BM_CandidatesStore)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_CandidatesRawLibpq", BM_CandidatesRawLibpq)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string over = " (" + std::to_string(g_apps) + " apps, two versions each)";
  PrintRatio(reporter, "BM_TranslationsStore", "BM_TranslationsRawLibpq",
             "translations of 100 apps and their 200 versions" + over);
  PrintRatio(reporter, "BM_CandidatesStore", "BM_CandidatesRawLibpq",
             "credit candidate page of 100" + over);
  PrintPlan(g_raw, "translations", g_read.front().sql, g_read.front().params,
            "nothing: the primary key (app_id, version_id) serves the read");
  PrintPlan(g_raw, "credit candidates", g_candidates.front().sql, g_candidates.front().params,
            "nothing: idx_workflow_apps_public_credit_backfill serves the page");
  PrintPlan(g_raw, "candidate versions", g_candidates.back().sql, g_candidates.back().params,
            "nothing: the primary key serves the versions");
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "workflow_app_translation_bench",
                                      zelnor::bench::Run);
}
