// The workflow app catalogue listing against the same statements over raw libpq, on the same
// server in the same run (paired, interleaved repetitions in a scratch database): the anonymous
// home catalogue, page 1 of 20, over 10^3 and 10^4 published apps whose versions carry 10 KB and
// 100 KB snapshots (one schema per size; 10^2 and 10^3 apps with 1 KB and 10 KB snapshots under
// bench/run-smoke), each without a version filter (the count and the page: two statements) and
// with one (the versions' five columns, then the count and the page narrowed to the accepted ids:
// three statements). The filter accepts every other app by a member of its snapshot; the raw side
// runs the same version query, applies the same test to every row in process (checking that it
// accepts as many as the store did, so the id list the store sent is the one it would build) and
// sends the count and the page. Prints each pair's ratio with the statements per
// operation and the time per page.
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
#include "zelnor/workflow/catalog/listing.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;

constexpr int64_t kPageSize = 20;
constexpr const char* kKeepMember = "\"keep\": true";

// One catalogue size: its schema, its store and raw sides and the captured statements.
struct Size {
  std::string name;
  int64_t apps = 0;
  int64_t snapshot_bytes = 0;
  std::optional<workflow::Store> store;
  PGconn* raw = nullptr;
  std::vector<Sent> plain;     // count, page
  std::vector<Sent> filtered;  // versions, count, page
  size_t kept = 0;             // ids the filter accepts
};
std::vector<Size> g_sizes;

bool Keep(const std::string& snapshot) { return snapshot.find(kKeepMember) != std::string::npos; }

workflow::ListWorkflowAppsOption Option(bool filter) {
  workflow::ListWorkflowAppsOption o;
  if (filter) {
    o.VersionFilter = [](const db::WorkflowAppVersionPO& v) { return Keep(v.SnapshotJSON.text); };
  }
  o.Limit = kPageSize;
  return o;
}

bool StoreList(Size& size, bool filter) {
  Result<workflow::WorkflowAppList> got =
      workflow::ListWorkflowApps(*size.store, Context::Background(), Option(filter));
  return got && static_cast<int64_t>(got->Apps.size()) == kPageSize;
}

// The raw side of the filtered listing: the version query, the test on every row, then the count
// and the page with the id list the store sent (the same ids: checked once, at capture).
bool RawFiltered(Size& size) {
  std::string error;
  PGresult* res = RawExecSent(size.raw, size.filtered[0], &error);
  if (res == nullptr) {
    std::fprintf(stderr, "raw: %s", error.c_str());
    return false;
  }
  size_t kept = 0;
  for (int r = 0; r < PQntuples(res); ++r) {
    const std::string snapshot = PQgetvalue(res, r, 2);
    benchmark::DoNotOptimize(std::string(PQgetvalue(res, r, 3)).size());
    benchmark::DoNotOptimize(std::string(PQgetvalue(res, r, 4)).size());
    if (Keep(snapshot)) ++kept;
  }
  PQclear(res);
  if (kept != size.kept) return false;
  return RawReplaySent(size.raw, {size.filtered[1], size.filtered[2]});
}

bool Seed(const Context& ctx, const orm::Session& session, const Size& size) {
  const std::string n = std::to_string(size.apps);
  const std::string pad = std::to_string(size.snapshot_bytes);
  return Check(session.AutoMigrate<db::WorkflowAppPO, db::WorkflowAppVersionPO,
                                   db::WorkflowAppLikePO>(ctx),
               "migrate") &&
         Check(session.Exec(ctx,
                            "INSERT INTO workflow_apps (slug, title, description, owner_user_id, "
                            "visibility, status, output_type, sort_order, like_count, use_count, "
                            "created_at, updated_at) SELECT 'app-' || i, 'App ' || i, 'words', 1 + "
                            "i % 50, 'public', 'published', 'image', i % 100, i % 17, i % 10, "
                            "now(), now() - i * interval '1 second' FROM generate_series(1, " +
                                n + ") AS i"),
               "seed apps") &&
         // Snapshots of random text (md5 chains), so that compression does not shrink them.
         Check(
             session.Exec(ctx,
                          "INSERT INTO workflow_app_versions (app_id, version, "
                          "source_project_id, source_canvas_id, snapshot_json, "
                          "interface_schema, status, created_by, created_at, published_at) "
                          "SELECT a.id, 1, 'p-' || a.id, 'c-' || a.id, jsonb_build_object('pad', "
                          "(SELECT string_agg(md5(a.id::text || '-' || g), '') FROM "
                          "generate_series(1, " +
                              pad +
                              " / 32) AS g), 'keep', a.id % 2 = 0), "
                              "'{\"inputs\":[]}', 'published', a.owner_user_id, now(), now() FROM "
                              "workflow_apps a"),
             "seed versions") &&
         Check(session.Exec(ctx,
                            "UPDATE workflow_apps a SET published_version_id = v.id FROM "
                            "workflow_app_versions v WHERE v.app_id = a.id"),
               "publish") &&
         Check(session.Exec(ctx, "ANALYZE workflow_apps"), "analyze apps") &&
         Check(session.Exec(ctx, "ANALYZE workflow_app_versions"), "analyze versions");
}

std::string Label(const Size& s) {
  return std::to_string(s.apps) + " apps, " + std::to_string(s.snapshot_bytes / 1000) +
         " KB snapshots";
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  const bool smoke = SmokeRun();
  for (int64_t apps : {smoke ? 100 : 1'000, smoke ? 1'000 : 10'000}) {
    for (int64_t bytes : {smoke ? 1'000 : 10'000, smoke ? 10'000 : 100'000}) {
      Size s;
      s.name = "n" + std::to_string(apps) + "_s" + std::to_string(bytes / 1000) + "k";
      s.apps = apps;
      s.snapshot_bytes = bytes;
      g_sizes.push_back(std::move(s));
    }
  }
  for (Size& s : g_sizes) {
    const std::string schema = "list_" + s.name;
    if (!AdminExec(dsn.c_str(), "CREATE SCHEMA " + schema)) return 1;
    orm::Session session;
    if (!OpenStoreAndRaw(ctx, InSchema(dsn, schema), &session, &s.raw)) return 1;
    if (!Seed(ctx, session, s)) return 1;
    s.store.emplace(session);
    bool ok = true;
    s.plain = Capture([&] { return StoreList(s, false); }, &ok);
    s.filtered = Capture([&] { return StoreList(s, true); }, &ok);
    s.kept = static_cast<size_t>(s.apps / 2);
    if (!ok || s.plain.size() != 2 || s.filtered.size() != 3) {
      std::fprintf(stderr, "capture failed for %s (ok %d, plain %zu, filtered %zu statements)\n",
                   s.name.c_str(), ok ? 1 : 0, s.plain.size(), s.filtered.size());
      return 1;
    }
  }
  for (Size& s : g_sizes) {
    Size* size = &s;
    benchmark::RegisterBenchmark(("BM_Plain_" + s.name + "_Store").c_str(),
                                 [size](benchmark::State& st) {
                                   RunCalls(st, Side::kStore, "store list failed",
                                            [size] { return StoreList(*size, false); });
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_Plain_" + s.name + "_RawLibpq").c_str(),
                                 [size](benchmark::State& st) {
                                   RunCalls(st, Side::kRaw, "raw list failed", [size] {
                                     return RawReplaySent(size->raw, size->plain);
                                   });
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_Filtered_" + s.name + "_Store").c_str(),
                                 [size](benchmark::State& st) {
                                   RunCalls(st, Side::kStore, "store list failed",
                                            [size] { return StoreList(*size, true); });
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_Filtered_" + s.name + "_RawLibpq").c_str(),
                                 [size](benchmark::State& st) {
                                   RunCalls(st, Side::kRaw, "raw list failed",
                                            [size] { return RawFiltered(*size); });
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const Size& s : g_sizes) {
    for (const char* kind : {"Plain", "Filtered"}) {
      const std::string store = std::string("BM_") + kind + "_" + s.name + "_Store";
      const std::string raw = std::string("BM_") + kind + "_" + s.name + "_RawLibpq";
      const std::string what = std::string(kind == std::string("Plain") ? "no filter" : "filter") +
                               ", page 1 of 20, " + Label(s);
      PrintRatio(reporter, store, raw, what);
      if (const RatioReporter::Figures* m = reporter.Find(store); m != nullptr) {
        std::printf("%s: store %.3f ms per page\n", what.c_str(), m->real);
      }
    }
  }
  std::printf(
      "note: the version filter reads the five columns, the snapshot included, of every version "
      "that the unpaged listing matches and tests each in process before the count and the page, "
      "so a filtered page costs in proportion to the matching apps times their snapshot size; "
      "without a filter a page costs the count and one page.\n");
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "workflow_app_list_bench", zelnor::bench::Run);
}
