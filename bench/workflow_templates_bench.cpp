// The workflow template reads against the same statements over raw libpq, on the same server in
// the same run (paired, interleaved repetitions in a scratch database), over 10^5 templates of
// which a tenth were converted into apps (10^3 templates under bench/run-smoke, the deep page at
// page 5):
//   - ListWorkflowTemplates in the public scope "all" (a viewing user, no workspace) with three
//     keywords, page 1 and page 100 of 20 (the count and the page: two statements);
//   - GetWorkflowTemplateByID of a converted template (one statement).
// Both go through the read model, the templates joined to their apps. The raw side sends the texts
// and arguments the store sent (captured once). Prints each pair's ratio with the statements per
// operation (a ratio only when the counts agree; target at least 0.8x) and the plan of every read.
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
#include "zelnor/database/publishing/workflowapps/records.h"
#include "zelnor/orm/session.h"
#include "zelnor/workflow/catalog/template_listing.h"
#include "zelnor/workflow/catalog/templates.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;

int64_t g_templates = 100'000;
int64_t g_deep_page = 100;
constexpr int64_t kPageSize = 20;
constexpr int64_t kViewer = 7;
int64_t g_converted_id = 0;  // a converted template the lookup reads

std::optional<workflow::Store> g_store;
PGconn* g_raw = nullptr;
std::vector<Sent> g_first_page;
std::vector<Sent> g_deep;
std::vector<Sent> g_by_id;

workflow::ListWorkflowTemplatesOption SearchOption(int64_t page) {
  workflow::ListWorkflowTemplatesOption o;
  o.PublicOnly = true;
  o.PublicScope = "all";
  o.ViewerUserID = kViewer;
  o.Keyword = "studio";
  o.Keywords = {"Portrait", "beach"};
  o.Limit = kPageSize;
  o.Offset = (page - 1) * kPageSize;
  return o;
}

bool StoreList(int64_t page) {
  Result<workflow::WorkflowTemplatePage> got =
      workflow::ListWorkflowTemplates(*g_store, Context::Background(), SearchOption(page));
  return got && !got->Templates.empty();
}

bool StoreByID() {
  Result<std::optional<db::WorkflowTemplatePO>> got =
      workflow::GetWorkflowTemplateByID(*g_store, Context::Background(), g_converted_id);
  return got && got->has_value() && (*got)->AppID.has_value();
}

void BM_ListPage1Store(benchmark::State& s) {
  RunCalls(s, Side::kStore, "store list failed", [] { return StoreList(1); });
}
void BM_ListPage1RawLibpq(benchmark::State& s) {
  RunCalls(s, Side::kRaw, "raw list failed", [] { return RawReplaySent(g_raw, g_first_page); });
}
void BM_ListDeepPageStore(benchmark::State& s) {
  RunCalls(s, Side::kStore, "store list failed", [] { return StoreList(g_deep_page); });
}
void BM_ListDeepPageRawLibpq(benchmark::State& s) {
  RunCalls(s, Side::kRaw, "raw list failed", [] { return RawReplaySent(g_raw, g_deep); });
}
void BM_GetByIDStore(benchmark::State& s) {
  RunCalls(s, Side::kStore, "store read failed", [] { return StoreByID(); });
}
void BM_GetByIDRawLibpq(benchmark::State& s) {
  RunCalls(s, Side::kRaw, "raw read failed", [] { return RawReplaySent(g_raw, g_by_id); });
}

// Templates in 20 categories: three quarters official, the rest user templates of 50 users
// (viewer 7 among them); four in five published. One title in ten holds a keyword, one
// description in twenty. Every tenth template is converted into an app (public or private, a few
// hidden from the home page).
bool Seed(const Context& ctx, const orm::Session& session) {
  const std::string n = std::to_string(g_templates);
  return Check(session.AutoMigrate<db::WorkflowAppPO, db::WorkflowTemplatePO,
                                   db::WorkflowTemplateCategoryPO>(ctx),
               "migrate") &&
         Check(session.Exec(ctx,
                            "INSERT INTO workflow_template_categories (name, status, sort_order, "
                            "created_at, updated_at) SELECT 'Category ' || i, CASE WHEN i % 4 = 0 "
                            "THEN 'draft' ELSE 'published' END, i, now(), now() FROM "
                            "generate_series(1, 20) AS i"),
               "seed categories") &&
         Check(session.Exec(
                   ctx,
                   "INSERT INTO workflow_templates (title, description, status, category_id, "
                   "sort_order, owner_type, owner_id, apply_count, created_at, updated_at) "
                   "SELECT 'Template ' || i || CASE i % 30 WHEN 0 THEN ' studio' WHEN 10 THEN ' "
                   "portrait' WHEN 20 THEN ' Beach day' ELSE '' END, CASE WHEN i % 20 = 3 THEN "
                   "'light for a portrait' ELSE 'plain words' END, CASE WHEN i % 5 = 0 THEN "
                   "'draft' ELSE 'published' END, 1 + i % 20, i % 1000, CASE WHEN i % 4 = 0 THEN "
                   "'user' ELSE 'official' END, CASE WHEN i % 4 = 0 THEN i % 50 END, i % 100, "
                   "now(), now() FROM generate_series(1, " +
                       n + ") AS i"),
               "seed templates") &&
         Check(session.Exec(ctx,
                            "INSERT INTO workflow_apps (legacy_template_id, slug, title, "
                            "description, owner_user_id, visibility, status, output_type, "
                            "homepage_visible, canvas_visible, mobile_visible, sort_order, "
                            "use_count, created_at, updated_at) SELECT t.id, 'app-' || t.id, "
                            "'App studio ' || t.id, 'converted', 1 + t.id % 50, CASE WHEN t.id % "
                            "3 = 0 THEN 'private' ELSE 'public' END, 'published', 'image', t.id % "
                            "7 <> 0, true, true, t.id % 1000, t.id % 10, now(), now() FROM "
                            "workflow_templates t WHERE t.id % 10 = 0"),
               "seed apps") &&
         Check(session.Exec(ctx, "ANALYZE workflow_templates"), "analyze templates") &&
         Check(session.Exec(ctx, "ANALYZE workflow_apps"), "analyze apps") &&
         Check(session.Exec(ctx, "ANALYZE workflow_template_categories"), "analyze categories");
}

void PrintPlans() {
  const std::string search =
      "nothing: the keyword search reads every template (unescaped patterns with a leading %)";
  PrintPlan(g_raw, "count", g_first_page.front().sql, g_first_page.front().params, search);
  PrintPlan(g_raw, "page 1", g_first_page.back().sql, g_first_page.back().params, search);
  PrintPlan(g_raw, "deep page", g_deep.back().sql, g_deep.back().params, search);
  PrintPlan(g_raw, "read by id", g_by_id.back().sql, g_by_id.back().params,
            "nothing: the apps' unique index on legacy_template_id serves it once the table grows");
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  if (SmokeRun()) {
    g_templates = 1'000;
    g_deep_page = 5;
  }
  orm::Session session;
  if (!OpenStoreAndRaw(ctx, dsn, &session, &g_raw)) return 1;
  if (!Seed(ctx, session)) return 1;
  g_store.emplace(session);
  Result<std::vector<int64_t>> converted =
      session.Model<db::WorkflowAppPO>().Order("id ASC").Limit(1).Pluck<int64_t>(
          ctx, "legacy_template_id");
  if (!Check(converted, "pick") || converted->empty()) return 1;
  g_converted_id = converted->front();

  bool ok = true;
  g_first_page = Capture([] { return StoreList(1); }, &ok);
  g_deep = Capture([] { return StoreList(g_deep_page); }, &ok);
  g_by_id = Capture([] { return StoreByID(); }, &ok);
  if (!ok || g_first_page.size() != 2 || g_deep.size() != 2 || g_by_id.size() != 1) {
    std::fprintf(stderr, "capture failed (ok %d, page %zu, deep %zu, by id %zu statements)\n",
                 ok ? 1 : 0, g_first_page.size(), g_deep.size(), g_by_id.size());
    return 1;
  }
  benchmark::RegisterBenchmark("BM_ListPage1Store", BM_ListPage1Store)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_ListPage1RawLibpq", BM_ListPage1RawLibpq)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_ListDeepPageStore", BM_ListDeepPageStore)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_ListDeepPageRawLibpq", BM_ListDeepPageRawLibpq)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_GetByIDStore", BM_GetByIDStore)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_GetByIDRawLibpq", BM_GetByIDRawLibpq)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string over = " (" + std::to_string(g_templates) + " templates)";
  PrintRatio(reporter, "BM_ListPage1Store", "BM_ListPage1RawLibpq",
             "list, scope all, three keywords, page 1" + over);
  PrintRatio(reporter, "BM_ListDeepPageStore", "BM_ListDeepPageRawLibpq",
             "list, scope all, three keywords, page " + std::to_string(g_deep_page) + over);
  PrintRatio(reporter, "BM_GetByIDStore", "BM_GetByIDRawLibpq", "read by id" + over);
  PrintPlans();
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "workflow_templates_bench",
                                      zelnor::bench::Run);
}
