// The public TV channel page (ListTVPage) against the same statements over raw libpq, on the same
// server in the same run (paired, interleaved repetitions in a scratch database), over 10^4 and
// 10^5 TV templates (10^3 and 5*10^3 under bench/run-smoke), each size in a schema of its own:
// pages 1, 10 and 100 of 20 on the All tab with 50 pins, without a keyword (pins, quality rank,
// recency) and with a keyword that one name in five holds (search rank, then quality). A searched
// call is seven statements on both sides: BEGIN (read only, repeatable read), SET LOCAL jit = off,
// the catalog, the pins, the count, the rows, COMMIT; a plain call reads its rows as the pinned
// rows and then, when they do not fill the page, the rest of it (through kTVPageIndexSQL, which the
// seed builds): seven statements or eight. The raw side replays the texts and arguments the store
// sent (captured once). Prints each pair's store/raw ratio (target at least 0.8x), each page's
// 10^5/10^4 cost (near 10x when linear) and the plans (EXPLAIN ANALYZE, with jit off as in the
// page's transaction; no "JIT:" section) of the count and the rows of page 100: every page counts
// every match; a searched page ranks every match before it skips the offset, a plain one walks the
// index to its offset.
//
// Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message without it); works in a database of its
// own, dropped at the end.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/database/accounts/creators/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/templaterecords/records.h"
#include "zelnor/database/publishing/templates/gallery_listing.h"
#include "zelnor/database/publishing/templates/tv_page.h"
#include "zelnor/database/publishing/tvchannel/tv_channel.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;

constexpr int kPageSize = 20;
constexpr int kPins = 50;

// One table size: its store, its raw connection and the page-1 versions.
struct Size {
  int templates = 0;
  std::string schema;
  db::Database store;
  PGconn* raw = nullptr;
};
std::deque<Size> g_sizes;

// One measured page.
struct PageRead {
  Size* size = nullptr;
  std::string name;
  std::string what;
  db::ApprovedPublishedTemplateFilter filter;
  int page = 1;
  std::string version;
  std::vector<Sent> sent;
};
std::deque<PageRead> g_reads;

db::ApprovedPublishedTemplateFilter Filter(const std::string& search) {
  db::ApprovedPublishedTemplateFilter f;
  f.Tags = {"zelnor_tv"};
  f.Search = search;
  return f;
}

bool StoreRead(const PageRead& r) {
  db::TVPage page;
  Status st = db::ListTVPage(r.size->store, Context::Background(), "all", r.version, r.filter,
                             r.page, kPageSize, &page);
  return st.ok() && page.Total > 0;
}

void BM_PageStore(benchmark::State& state, const PageRead* r) {
  RunCalls(state, Side::kStore, "page read failed", [r] { return StoreRead(*r); });
}
void BM_PageRawLibpq(benchmark::State& state, const PageRead* r) {
  RunCalls(state, Side::kRaw, "raw page read failed",
           [r] { return RawReplaySent(r->size->raw, r->sent); });
}

bool Seed(const Context& ctx, const orm::Session& s, int templates) {
  if (!Check(s.AutoMigrate<db::TemplatesPO, db::CreatorProfilePO>(ctx), "migrate")) return false;
  for (std::string_view sql : db::TVTableDDL()) {
    if (!Check(s.Exec(ctx, std::string(sql)), "tables")) return false;
  }
  const std::string n = std::to_string(templates);
  for (const std::string& sql : {
           std::string(
               "INSERT INTO gallery_zelnor_tv_tabs (key, name, name_zh_cn, sort_order, "
               "is_visible) VALUES ('featured_canvas', 'Featured Canvas', '精选画布', 2, true), "
               "('film', 'Film', '专业影视', 3, true), ('experimental_art', 'Experimental Art', "
               "'艺术实验', 4, false), ('animation', 'Animation', '动画影片', 5, true), "
               "('short_form_dramas', 'Short-form Dramas', '短剧漫剧', 6, true), ('tvc', 'TVC', "
               "'商业广告', 7, false), ('mv', 'MV', '音乐影像', 8, false)"),
           // Names from five, one in five "Cat portrait"; grades over the sixteen pairs and NULL;
           // one in ten not listed.
           "INSERT INTO templates (user_id, name, tag, status, is_published, publicly_visible, "
           "content_quality, canvas_quality, like_count, reviewed_at, created_at, updated_at) "
           "SELECT 1 + g % 2000, (ARRAY['Sunset over the bay', 'Cat portrait', 'City lights', "
           "'Mountain lake', 'Forest walk'])[1 + g % 5] || ' #' || g, CASE WHEN g % 3 = 0 THEN "
           "ARRAY['zelnor_tv', 'drama_story'] ELSE ARRAY['zelnor_tv'] END, CASE WHEN g % 10 = 9 "
           "THEN 'pending' ELSE 'approved' END, true, true, (ARRAY['premium', 'high', 'normal', "
           "'low', NULL])[1 + g % 5], (ARRAY['featured', 'high', 'normal', 'low'])[1 + (g / 5) % "
           "4], (g * 7919) % 1000, now() - g * interval '1 minute', now() - g * interval '1 "
           "minute', now() FROM generate_series(1, " +
               n + ") g",
           std::string("INSERT INTO gallery_zelnor_tv_template_tabs (template_id, tab_key, "
                       "is_member) SELECT id, (ARRAY['film', 'animation', "
                       "'short_form_dramas'])[1 + id % 3], true FROM templates"),
           "INSERT INTO gallery_zelnor_tv_template_tabs (template_id, tab_key, pin_sort_index) "
           "SELECT id, 'all', id - 1 FROM templates WHERE id <= " +
               std::to_string(kPins),
           std::string("INSERT INTO creator_profiles (id, user_id, bio_title, social_links, "
                       "pinned_template_ids, created_at, updated_at) SELECT md5('p' || "
                       "g)::uuid::text, g, 'Creator ' || g, '[]', '[]', now(), now() FROM "
                       "generate_series(1, 1000) g"),
           // The index the plain pages walk after their pins (the host's migration builds it).
           std::string(db::kTVPageIndexSQL),
           std::string("ANALYZE"),
       }) {
    if (!Check(s.Exec(ctx, sql), "seed")) return false;
  }
  return true;
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  const std::vector<int> counts =
      SmokeRun() ? std::vector<int>{1000, 5000} : std::vector<int>{10000, 100000};
  for (int count : counts) {
    Size& size = g_sizes.emplace_back();
    size.templates = count;
    size.schema = "tv_page_" + std::to_string(count);
    if (!AdminExec(dsn.c_str(), "CREATE SCHEMA " + size.schema)) return 1;
    const std::string in = InSchema(dsn, size.schema);
    orm::Session session;
    if (!OpenStoreAndRaw(ctx, in, &session, &size.raw)) return 1;
    size.store = db::Database(session, false);
    if (!Seed(ctx, session, count)) return 1;
  }

  bool ok = true;
  for (Size& size : g_sizes) {
    for (const std::string keyword : {"", "cat"}) {
      db::TVPage first;
      Status st = db::ListTVPage(size.store, ctx, "all", "", Filter(keyword), 1, kPageSize, &first);
      if (!Check(st, "first page")) return 1;
      for (int page : {1, 10, 100}) {
        PageRead& r = g_reads.emplace_back();
        r.size = &size;
        r.filter = Filter(keyword);
        r.page = page;
        r.version = first.Version;
        const std::string tag = std::to_string(size.templates) + (keyword.empty() ? "" : "Search") +
                                "Page" + std::to_string(page);
        r.name = tag;
        r.what = "TV page " + std::to_string(page) + " of " + std::to_string(kPageSize) +
                 (keyword.empty() ? ", pins and quality rank" : ", keyword \"cat\"") + ", " +
                 std::to_string(size.templates) + " TV templates (target >= 0.8x)";
        r.sent = Capture([&] { return StoreRead(r); }, &ok);
        if (!ok || r.sent.size() < 7 || r.sent.size() > (keyword.empty() ? 8u : 7u) ||
            !RawReplaySent(size.raw, r.sent)) {
          std::fprintf(stderr, "tv_page_bench: %s failed at set-up\n", r.name.c_str());
          return 1;
        }
      }
    }
  }

  for (const PageRead& r : g_reads) {
    benchmark::RegisterBenchmark(("BM_" + r.name + "Store").c_str(), BM_PageStore, &r)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_" + r.name + "RawLibpq").c_str(), BM_PageRawLibpq, &r)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const PageRead& r : g_reads) {
    PrintRatio(reporter, "BM_" + r.name + "Store", "BM_" + r.name + "RawLibpq", r.what);
  }
  std::printf(
      "Each page counts every match; a searched page ranks every match (search rank) and sorts "
      "before it skips the offset; a plain page reads its pins by id and walks the channel index "
      "to its offset.\n");
  // The 10^5/10^4 cost of each page, where both sizes ran.
  for (const PageRead& r : g_reads) {
    if (r.size->templates != g_sizes.back().templates) continue;
    const std::string small = std::to_string(g_sizes.front().templates);
    std::string smaller = r.name;
    smaller.replace(0, std::to_string(r.size->templates).size(), small);
    if (auto growth = reporter.RatioOf("BM_" + r.name + "Store", "BM_" + smaller + "Store")) {
      std::printf("%s: %d/%s templates cost %.2fx (store), CPU %.2fx\n", r.name.c_str(),
                  r.size->templates, small.c_str(), growth->real, growth->cpu);
    }
  }
  for (const PageRead& r : g_reads) {
    if (r.page != 100) continue;
    // As the page runs them: inside a read-only transaction with the JIT off.
    std::string error;
    for (const char* sql : {"BEGIN READ ONLY", "SET LOCAL jit = off"}) {
      if (PGresult* res = RawExecNullable(r.size->raw, sql, {}, &error)) PQclear(res);
    }
    PrintPlan(r.size->raw, r.name + " count", "(ANALYZE) " + r.sent[4].sql, r.sent[4].params,
              "nothing: the count visits every TV template by design");
    const bool plain = r.sent.size() == 8;
    PrintPlan(r.size->raw, r.name + (plain ? " pinned rows" : " rows"),
              "(ANALYZE) " + r.sent[5].sql, r.sent[5].params,
              plain ? "nothing: the pins are read by id" : "nothing: the search rank is computed");
    if (plain) {
      PrintPlan(r.size->raw, r.name + " rest of the rows", "(ANALYZE) " + r.sent[6].sql,
                r.sent[6].params, "nothing: the channel index serves it");
    }
    if (PGresult* res = RawExecNullable(r.size->raw, "COMMIT", {}, &error)) PQclear(res);
  }
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "tv_page_bench", zelnor::bench::Run);
}
