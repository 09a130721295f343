// The TV channel's reads and pin edit against the same statements over raw libpq, on the same
// server in the same run (paired, interleaved repetitions in a scratch database), over 10^5 TV
// templates (10^3 under bench/run-smoke), each a member of one of five category tabs, with 200
// pinned members in one tab:
//   - TVCatalog: one read of the six tabs and the catalog token;
//   - TVPins: the tab's 200 pins with their reasons, in a read-only repeatable-read transaction;
//   - EditTVPins: the 200 pins reversed and put back (two edits a call, so every call starts from
//     the same pins): the two locks, the catalog and pin reads, the upsert of 200 positions, the
//     delete and the unpin, the read again.
// The raw side replays the texts the store sent (captured once) with the same values. Prints each
// pair's ratio and statements per call (a ratio only when the counts agree) and, beside each pair's
// median wall times, both sides' median client CPU times. Needs ZELNOR_TEST_POSTGRES_DSN (skips
// with a message without it).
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
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/templaterecords/records.h"
#include "zelnor/database/publishing/tvchannel/tv_channel.h"
#include "zelnor/database/publishing/tvchannel/tv_pins.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;

constexpr int kPins = 200;
constexpr const char* kTab = "film";

orm::Session g_session;
db::Database g_store;
PGconn* g_raw = nullptr;
std::vector<std::string> g_forward, g_reversed;  // the two pin orders
std::string g_forwardVersion, g_reversedVersion;
std::vector<Sent> g_catalogSent, g_pinsSent, g_editSent;

bool StoreCatalog() { return db::TVCatalog(g_store, Context::Background()).has_value(); }
bool StorePins() { return db::TVPins(g_store, Context::Background(), kTab).has_value(); }

bool StoreEdit() {
  const Context ctx = Context::Background();
  db::TVPinEdit reverse;
  reverse.ExpectedVersion = g_forwardVersion;
  reverse.OrderedIDs = g_reversed;
  if (!db::EditTVPins(g_store, ctx, kTab, reverse, 1).has_value()) return false;
  db::TVPinEdit back;
  back.ExpectedVersion = g_reversedVersion;
  back.OrderedIDs = g_forward;
  return db::EditTVPins(g_store, ctx, kTab, back, 1).has_value();
}

void BM_TVCatalogStore(benchmark::State& s) { RunCalls(s, Side::kStore, "catalog", StoreCatalog); }
void BM_TVCatalogRawLibpq(benchmark::State& s) {
  RunCalls(s, Side::kRaw, "raw catalog", [] { return RawReplaySent(g_raw, g_catalogSent); });
}
void BM_TVPinsStore(benchmark::State& s) { RunCalls(s, Side::kStore, "pins", StorePins); }
void BM_TVPinsRawLibpq(benchmark::State& s) {
  RunCalls(s, Side::kRaw, "raw pins", [] { return RawReplaySent(g_raw, g_pinsSent); });
}
void BM_EditTVPinsStore(benchmark::State& s) { RunCalls(s, Side::kStore, "pin edit", StoreEdit); }
void BM_EditTVPinsRawLibpq(benchmark::State& s) {
  RunCalls(s, Side::kRaw, "raw pin edit", [] { return RawReplaySent(g_raw, g_editSent); });
}
BENCHMARK(BM_TVCatalogStore)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TVCatalogRawLibpq)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TVPinsStore)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TVPinsRawLibpq)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EditTVPinsStore)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EditTVPinsRawLibpq)->Unit(benchmark::kMicrosecond);

bool Exec(const Context& ctx, const std::string& sql, const char* what) {
  Result<int64_t> r = g_session.Exec(ctx, sql);
  if (!r) std::fprintf(stderr, "%s: %s\n", what, r.error().Text().c_str());
  return r.has_value();
}

bool Seed(const Context& ctx) {
  const int templates = SmokeRun() ? 1000 : 100000;
  if (!Check(g_session.AutoMigrate<db::TemplatesPO>(ctx), "migrate")) return false;
  for (std::string_view sql : db::TVTableDDL()) {
    if (!Exec(ctx, std::string(sql), "tables")) return false;
  }
  if (!Exec(ctx,
            "INSERT INTO gallery_zelnor_tv_tabs (key, name, name_zh_cn, sort_order, is_visible) "
            "VALUES ('featured_canvas', 'Featured', '精选', 2, true), ('film', 'Film', '电影', 3, "
            "true), ('music', 'Music', '音乐', 4, true), ('news', 'News', '新闻', 5, true), "
            "('sport', 'Sport', '体育', 6, true), ('kids', 'Kids', '少儿', 7, false)",
            "tabs") ||
      !Exec(ctx,
            "INSERT INTO templates (name, tag, status, is_published, publicly_visible, "
            "created_at, updated_at) SELECT 'template ' || g, ARRAY['zelnor_tv'], 'approved', "
            "true, true, now(), now() FROM generate_series(1, " +
                std::to_string(templates) + ") g",
            "templates") ||
      !Exec(ctx,
            "INSERT INTO gallery_zelnor_tv_template_tabs (template_id, tab_key, is_member) "
            "SELECT id, (ARRAY['film','music','news','sport','kids'])[id % 5 + 1], true "
            "FROM templates",
            "members") ||
      !Exec(ctx,
            "UPDATE gallery_zelnor_tv_template_tabs SET pin_sort_index = p.n - 1 FROM (SELECT "
            "template_id, row_number() OVER (ORDER BY template_id) AS n FROM "
            "gallery_zelnor_tv_template_tabs WHERE tab_key = 'film') p WHERE p.template_id = "
            "gallery_zelnor_tv_template_tabs.template_id AND tab_key = 'film' AND p.n <= 200",
            "pins") ||
      !Exec(ctx, "ANALYZE", "analyze")) {
    return false;
  }
  Result<struct db::TVPins> pins = db::TVPins(g_store, ctx, kTab);
  if (!pins || pins->Items.size() != static_cast<size_t>(kPins)) {
    std::fprintf(stderr, "seed: expected %d pins\n", kPins);
    return false;
  }
  for (const db::TVPin& p : pins->Items) g_forward.push_back(std::to_string(p.TemplateID));
  g_reversed.assign(g_forward.rbegin(), g_forward.rend());
  std::vector<int64_t> forward, reversed;
  for (const std::string& id : g_forward) forward.push_back(std::stoll(id));
  reversed.assign(forward.rbegin(), forward.rend());
  g_forwardVersion = pins->Version;
  g_reversedVersion = db::TVVersion(std::string(kTab), reversed);
  return true;
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  if (!OpenStoreAndRaw(ctx, dsn, &g_session, &g_raw)) return 1;
  g_store = db::Database(g_session, false);
  if (!Seed(ctx)) return 1;
  bool ok = true;
  g_catalogSent = Capture(StoreCatalog, &ok);
  g_pinsSent = Capture(StorePins, &ok);
  g_editSent = Capture(StoreEdit, &ok);
  if (!ok || g_catalogSent.size() != 1 || g_editSent.size() < 20 ||
      !RawReplaySent(g_raw, g_catalogSent) || !RawReplaySent(g_raw, g_pinsSent) ||
      !RawReplaySent(g_raw, g_editSent) || !StoreEdit()) {
    std::fprintf(stderr, "capture failed\n");
    return 1;
  }

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatio(reporter, "BM_TVCatalogStore", "BM_TVCatalogRawLibpq", "TV catalog read");
  PrintRatio(reporter, "BM_TVPinsStore", "BM_TVPinsRawLibpq", "TV pins of a tab (200 pins)");
  PrintRatio(reporter, "BM_EditTVPinsStore", "BM_EditTVPinsRawLibpq",
             "TV pin edit (200 pins reversed and back)");
  // The wall time beside the client's CPU time: a wall gap the CPU gap does not explain is the
  // server's or the machine's, not the store's.
  for (const char* name : {"TVCatalog", "TVPins", "EditTVPins"}) {
    const RatioReporter::Figures* store = reporter.Find(std::string("BM_") + name + "Store");
    const RatioReporter::Figures* raw = reporter.Find(std::string("BM_") + name + "RawLibpq");
    if (store == nullptr || raw == nullptr) continue;
    std::printf(
        "%s medians: wall %.1f us store, %.1f us raw; client CPU %.1f us store, %.1f us raw "
        "(store/raw CPU %.3f)\n",
        name, store->real, raw->real, store->cpu, raw->cpu,
        raw->cpu > 0 ? store->cpu / raw->cpu : 0.0);
  }
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "tv_catalog_bench", zelnor::bench::Run);
}
