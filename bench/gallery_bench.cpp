// The gallery's reads and its view counter against the same statements over raw libpq, on the same
// server in the same run (paired, interleaved repetitions in a scratch database), over 200,000
// templates, 20,000 creator profiles and 2,000 certifications (a tenth of each under
// bench/run-smoke, the deep page at a tenth of its offset):
//   - the gallery list (ListApprovedPublishedTemplatesExcluding), page 1 of 20 and the page at
//     offset 10,000, in the review-time order and the like order;
//   - the list of certified creators only (CreatorOnly), page 1;
//   - the keyword search with a common keyword (one name in twenty) and a rare one (twenty names);
//   - the count of the whole gallery (CountApprovedPublishedTemplatesExcluding);
//   - 32 clients, each on its own connection, incrementing the view count of one template.
// The raw side sends the texts and arguments the store sent (captured once at start). Prints each
// pair's store/raw ratio with the statements per operation (a ratio only when the counts agree;
// target at least 0.8x), both sides' p95 latency, and the plan of every read.
//
// Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message without it); works in a database of its
// own, dropped at the end.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/gallery_seed.h"
#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/database/accounts/creators/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/templaterecords/records.h"
#include "zelnor/database/publishing/templates/engagement.h"
#include "zelnor/database/publishing/templates/gallery_listing.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;

constexpr int kPageSize = 20;
constexpr int kClients = 32;
constexpr int64_t kHotTemplate = 1;

db::Database g_store;
PGconn* g_raw = nullptr;
std::vector<db::Database> g_writers;
std::vector<PGconn*> g_rawWriters;
Sent g_increment;  // the captured increment

// One read of the gallery: its filter, page and the statements the store sent for it.
struct GalleryRead {
  const char* name;
  std::string what;
  db::ApprovedPublishedTemplateFilter filter;
  int offset = 0;
  bool count = false;
  bool partial = false;  // a page that may hold fewer than 20 (the rare keyword)
  std::vector<Sent> sent;
};
std::vector<GalleryRead> g_reads;

bool StoreRead(const GalleryRead& r) {
  if (r.count) {
    Result<int64_t> n =
        db::CountApprovedPublishedTemplatesExcluding(g_store, Context::Background(), r.filter);
    return n.has_value() && *n > 0;
  }
  Result<std::vector<db::TemplatesPO>> page = db::ListApprovedPublishedTemplatesExcluding(
      g_store, Context::Background(), r.filter, kPageSize, r.offset);
  return page.has_value() && !page->empty() &&
         (r.partial || page->size() == static_cast<size_t>(kPageSize));
}

void BM_ReadStore(benchmark::State& state, const GalleryRead* r) {
  RunTimedCalls(state, Side::kStore, "gallery read failed", [r] { return StoreRead(*r); });
}
void BM_ReadRawLibpq(benchmark::State& state, const GalleryRead* r) {
  RunTimedCalls(state, Side::kRaw, "raw gallery read failed",
                [r] { return RawReplaySent(g_raw, r->sent); });
}
void BM_IncrementStore(benchmark::State& state) {
  const db::Database& store = g_writers[state.thread_index()];
  RunTimedCalls(state, Side::kStore, "increment failed", [&] {
    return db::IncrementTemplateViewCount(store, Context::Background(), kHotTemplate).ok();
  });
  state.counters["increments/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
void BM_IncrementRawLibpq(benchmark::State& state) {
  PGconn* conn = g_rawWriters[state.thread_index()];
  RunTimedCalls(state, Side::kRaw, "raw increment failed",
                [&] { return RawReplaySent(conn, {g_increment}); });
  state.counters["increments/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

bool Seed(const Context& ctx, const orm::Session& s, int templates, int profiles,
          int certifications) {
  if (!Check(s.AutoMigrate<db::TemplatesPO, db::CreatorProfilePO, db::CreatorCertificationPO>(ctx),
             "migrate")) {
    return false;
  }
  const std::string n = std::to_string(templates);
  const std::string authors = std::to_string(profiles * 2);
  for (const std::string& sql : {
           // One name in twenty holds "sunset"; the ids ending in 4321 hold "zebra".
           "INSERT INTO templates (user_id, name, description, category, tag, status, "
           "is_published, publicly_visible, like_count, view_count, remix_count, "
           "process_view_count, copy_count, reviewed_at, created_at, updated_at) SELECT 1 + g % " +
               authors +
               ", (ARRAY['Sunset over the bay', 'Cat portrait', 'City lights', 'Mountain "
               "lake', 'Forest walk'])[1 + g % 5] || CASE WHEN g % 20 = 0 THEN ' sunset' ELSE '' "
               "END || CASE WHEN g % 10000 = 4321 THEN ' zebra' ELSE '' END || ' #' || g, "
               "'', (ARRAY['film', 'music', 'ads'])[1 + g % 3], ARRAY['t' || g % 7, 't' || g % "
               "11], "
               "CASE WHEN g % 10 < 8 THEN 'approved' WHEN g % 10 = 8 THEN 'pending' ELSE "
               "'rejected' END, g % 13 <> 0, g % 17 <> 0, (g * 7919) % 1000, 0, 0, 0, 0, "
               "CASE WHEN g % 100 <> 0 THEN now() - g * interval '1 minute' END, now() - g * "
               "interval '1 minute', now() FROM generate_series(1, " +
               n + ") g",
           std::string("UPDATE templates SET name = 'Sunset' WHERE id IN (3, 5, 7)"),
           "INSERT INTO creator_profiles (id, user_id, bio_title, social_links, "
           "pinned_template_ids, created_at, updated_at) SELECT md5('p' || g)::uuid::text, g, "
           "CASE WHEN g % 50 = 0 THEN 'Sunset studio' ELSE 'Creator ' || g END, '[]', '[]', "
           "now(), now() FROM generate_series(1, " +
               std::to_string(profiles) + ") g",
           CreatorCertificationsSeedSQL(certifications, 3, 30),
           std::string("ANALYZE"),
       }) {
    if (!Check(s.Exec(ctx, sql), "seed")) return false;
  }
  return true;
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  const int scale = SmokeRun() ? 10 : 1;
  if (!OpenSeededStoreAndWriters(
          ctx, dsn, kClients,
          [&](const orm::Session& s) {
            return Seed(ctx, s, 200000 / scale, 20000 / scale, 2000 / scale);
          },
          &g_store, &g_raw, &g_writers, &g_rawWriters)) {
    return 1;
  }

  const int deep = 10000 / scale;
  db::ApprovedPublishedTemplateFilter likes;
  likes.Order = "likes";
  db::ApprovedPublishedTemplateFilter creators;
  creators.CreatorOnly = true;
  db::ApprovedPublishedTemplateFilter common;
  common.Search = "Sunset";
  db::ApprovedPublishedTemplateFilter rare;
  rare.Search = " ZEBRA ";
  g_reads = {
      {"Page1Review", "gallery page 1, review order", {}, 0, false, false, {}},
      {"Page1Likes", "gallery page 1, like order", likes, 0, false, false, {}},
      {"DeepReview", "gallery deep page, review order", {}, deep, false, false, {}},
      {"DeepLikes", "gallery deep page, like order", likes, deep, false, false, {}},
      {"CreatorOnly", "certified creators, page 1", creators, 0, false, false, {}},
      {"SearchCommon", "search, common keyword (sunset), page 1", common, 0, false, false, {}},
      {"SearchRare", "search, rare keyword (zebra), page 1", rare, 0, false, true, {}},
      {"Count", "gallery count", {}, 0, true, false, {}},
  };
  bool ok = true;
  for (GalleryRead& r : g_reads) {
    r.sent = Capture([&] { return StoreRead(r); }, &ok);
    if (!ok) {
      std::fprintf(stderr, "gallery_bench: %s failed at set-up (a page must be full)\n", r.name);
      return 1;
    }
    if (!RawReplaySent(g_raw, r.sent)) return 1;
  }
  std::vector<Sent> increment = Capture(
      [] {
        return db::IncrementTemplateViewCount(g_writers[0], Context::Background(), kHotTemplate)
            .ok();
      },
      &ok);
  if (!ok || increment.size() != 1) return 1;
  g_increment = increment[0];

  for (const GalleryRead& r : g_reads) {
    benchmark::RegisterBenchmark((std::string("BM_") + r.name + "Store").c_str(), BM_ReadStore, &r)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark((std::string("BM_") + r.name + "RawLibpq").c_str(),
                                 BM_ReadRawLibpq, &r)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  for (auto* b : {benchmark::RegisterBenchmark("BM_IncrementStore", BM_IncrementStore),
                  benchmark::RegisterBenchmark("BM_IncrementRawLibpq", BM_IncrementRawLibpq)}) {
    b->Threads(kClients)->UseRealTime()->Unit(benchmark::kMicrosecond);
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const std::string size = std::to_string(200000 / scale) + " templates, " +
                           std::to_string(20000 / scale) + " profiles, " +
                           std::to_string(2000 / scale) + " certifications";
  auto p95 = [&](const std::string& store, const std::string& raw) {
    std::printf("  p95: store %.3f ms, raw libpq %.3f ms\n",
                reporter.Counter(store, "p95_ms").value_or(0),
                reporter.Counter(raw, "p95_ms").value_or(0));
  };
  for (const GalleryRead& r : g_reads) {
    const std::string store = std::string("BM_") + r.name + "Store";
    const std::string raw = std::string("BM_") + r.name + "RawLibpq";
    const std::string what = r.what +
                             (r.offset > 0 ? " (offset " + std::to_string(r.offset) + ")" : "") +
                             ", " + size + " (target >= 0.8x)";
    PrintRatio(reporter, store, raw, what);
    p95(store, raw);
  }
  PrintRatesAndRatio(reporter, "BM_IncrementStore", "BM_IncrementRawLibpq",
                     "32 clients incrementing one view count (target >= 0.8x)", "increments/s");
  p95("BM_IncrementStore", "BM_IncrementRawLibpq");
  for (const GalleryRead& r : g_reads) {
    const Sent& last = r.sent.back();
    PrintPlan(g_raw, r.name, last.sql, last.params,
              "an index that serves this filter and order (see the closing note)");
  }
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "gallery_bench", zelnor::bench::Run);
}
