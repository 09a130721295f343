// The community like toggle, the administration list and the creator publication summary against
// the same statements over raw libpq, on the same server in the same run (paired, interleaved
// repetitions in a scratch database), over 200,000 templates of 20,000 authors with 2,000
// certifications (a tenth under bench/run-smoke):
//   - ToggleCreatorTemplateLike by 8 and by 32 clients, each its own user on its own connection,
//     on one template (each toggle locks the template row, so they queue on it); one operation is
//     a like and its unlike (p95 is of that pair);
//   - the administration page of 20 with a keyword (one name in twenty) and its count;
//   - GetCreatorPublicationSummary over a 30-day period.
// The raw side sends the texts and arguments the store sent (captured at start: per user a like
// and an unlike, which the raw clients send in turn). Prints throughput, p95 latency and each
// pair's store/raw ratio with the statements per operation (a ratio only when the counts agree;
// target at least 0.8x), and the plans of the two reads.
//
// Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message without it); works in a database of its
// own, dropped at the end.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/gallery_seed.h"
#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/base/time.h"
#include "zelnor/database/accounts/accounts/rows.h"
#include "zelnor/database/accounts/creators/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/templaterecords/records.h"
#include "zelnor/database/publishing/templates/admin_listing.h"
#include "zelnor/database/publishing/templates/community.h"
#include "zelnor/database/publishing/templates/creator_statistics.h"
#include "zelnor/database/publishing/templates/records.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;

constexpr int kMaxClients = 32;
constexpr int64_t kHotTemplate = 1;
constexpr int64_t kRawUsers = 100000;  // raw clients toggle as users kRawUsers + thread

db::Database g_store;
PGconn* g_raw = nullptr;
std::vector<db::Database> g_writers;
std::vector<PGconn*> g_rawWriters;
// Per raw client: the captured like and unlike of its user.
struct RawToggle {
  std::vector<Sent> like;
  std::vector<Sent> unlike;
};
std::vector<RawToggle> g_rawToggles;

db::AdminTemplateFilter g_adminFilter;
std::vector<Sent> g_adminSent;
std::vector<Sent> g_summarySent;
Time g_start, g_end, g_now;

bool StoreToggle(const db::Database& store, int64_t user) {
  return db::ToggleCreatorTemplateLike(store, Context::Background(), user, kHotTemplate)
      .has_value();
}

bool StoreAdminPage() {
  Result<int64_t> n =
      db::CountAllTemplatesForAdminWithFilter(g_store, Context::Background(), g_adminFilter);
  Result<std::vector<db::TemplatesPO>> page =
      db::ListAllTemplatesForAdminWithFilter(g_store, Context::Background(), g_adminFilter, 20, 0);
  return n.has_value() && *n > 0 && page.has_value() && page->size() == 20;
}

bool StoreSummary() {
  Result<db::CreatorPublicationSummary> s =
      db::GetCreatorPublicationSummary(g_store, Context::Background(), g_start, g_end, g_now);
  return s.has_value() && s->Site.CumulativeCount > 0 && s->CertifiedCreatorCount > 0;
}

void BM_ToggleStore(benchmark::State& state) {
  const int t = state.thread_index();
  const db::Database& store = g_writers[t];
  // One operation is a like and its unlike, so both sides send the same statements each time.
  RunTimedCalls(state, Side::kStore, "toggle failed",
                [&] { return StoreToggle(store, t + 1) && StoreToggle(store, t + 1); });
  state.counters["toggles/s"] =
      benchmark::Counter(static_cast<double>(2 * state.iterations()), benchmark::Counter::kIsRate);
}
void BM_ToggleRawLibpq(benchmark::State& state) {
  const int t = state.thread_index();
  const RawToggle& toggle = g_rawToggles[t];
  RunTimedCalls(state, Side::kRaw, "raw toggle failed", [&] {
    return RawReplaySent(g_rawWriters[t], toggle.like) &&
           RawReplaySent(g_rawWriters[t], toggle.unlike);
  });
  state.counters["toggles/s"] =
      benchmark::Counter(static_cast<double>(2 * state.iterations()), benchmark::Counter::kIsRate);
}
void BM_AdminPageStore(benchmark::State& state) {
  RunTimedCalls(state, Side::kStore, "admin page failed", [] { return StoreAdminPage(); });
}
void BM_AdminPageRawLibpq(benchmark::State& state) {
  RunTimedCalls(state, Side::kRaw, "raw admin page failed",
                [] { return RawReplaySent(g_raw, g_adminSent); });
}
void BM_SummaryStore(benchmark::State& state) {
  RunTimedCalls(state, Side::kStore, "summary failed", [] { return StoreSummary(); });
}
void BM_SummaryRawLibpq(benchmark::State& state) {
  RunTimedCalls(state, Side::kRaw, "raw summary failed",
                [] { return RawReplaySent(g_raw, g_summarySent); });
}

bool Seed(const Context& ctx, const orm::Session& s, int templates, int authors,
          int certifications) {
  if (!Check(s.AutoMigrate<db::TemplatesPO, db::TemplateLikePO, db::CreatorProfilePO,
                           db::CreatorCertificationPO, db::UserPO>(ctx),
             "migrate")) {
    return false;
  }
  for (const std::string& sql : {
           "INSERT INTO users (id, external_id, email, name, created_at, updated_at) SELECT g, "
           "'ext-' || g, 'user' || g || '@example.com', 'User ' || g, now() - interval '400 "
           "days', now() FROM generate_series(1, " +
               std::to_string(authors) + ") g",
           // One name in twenty holds "sunset"; templates spread over the last 200 days.
           "INSERT INTO templates (user_id, name, description, category, tag, status, "
           "is_published, publicly_visible, like_count, view_count, remix_count, "
           "process_view_count, copy_count, sort_order, created_at, updated_at) SELECT 1 + g % " +
               std::to_string(authors) +
               ", (ARRAY['City lights', 'Cat portrait', 'Mountain lake', 'Forest walk'])[1 + g % "
               "4] || CASE WHEN g % 20 = 0 THEN ' sunset' ELSE '' END || ' #' || g, '', (ARRAY["
               "'film', 'music', 'ads'])[1 + g % 3], ARRAY['t' || g % 7], CASE WHEN g % 10 < 8 "
               "THEN 'approved' WHEN g % 10 = 8 THEN 'pending' ELSE 'rejected' END, g % 13 <> 0, "
               "g % 17 <> 0, 0, 0, 0, 0, 0, g % 50, now() - (g % 200) * interval '1 day' - g * "
               "interval '1 second', now() FROM generate_series(1, " +
               std::to_string(templates) + ") g",
           CreatorCertificationsSeedSQL(certifications, 7, 300),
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
          ctx, dsn, kMaxClients,
          [&](const orm::Session& s) {
            return Seed(ctx, s, 200000 / scale, 20000 / scale, 2000 / scale);
          },
          &g_store, &g_raw, &g_writers, &g_rawWriters)) {
    return 1;
  }

  bool ok = true;
  g_rawToggles.resize(kMaxClients);
  for (int t = 0; t < kMaxClients; ++t) {
    const int64_t user = kRawUsers + t;
    g_rawToggles[t].like = Capture([&] { return StoreToggle(g_store, user); }, &ok);
    g_rawToggles[t].unlike = Capture([&] { return StoreToggle(g_store, user); }, &ok);
  }
  g_adminFilter.Keyword = "sunset";
  g_adminSent = Capture([] { return StoreAdminPage(); }, &ok);
  g_now = g_store.DB.Now();
  g_end = g_now;
  g_start = Time::FromUnix(g_now.Unix() - 30 * 86400, 0);
  g_summarySent = Capture([] { return StoreSummary(); }, &ok);
  if (!ok) {
    std::fprintf(stderr, "moderation_bench: a call failed at set-up\n");
    return 1;
  }

  for (int clients : {8, kMaxClients}) {
    benchmark::RegisterBenchmark("BM_ToggleStore", BM_ToggleStore)
        ->Threads(clients)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_ToggleRawLibpq", BM_ToggleRawLibpq)
        ->Threads(clients)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("BM_AdminPageStore", BM_AdminPageStore)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_AdminPageRawLibpq", BM_AdminPageRawLibpq)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_SummaryStore", BM_SummaryStore)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_SummaryRawLibpq", BM_SummaryRawLibpq)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  auto p95 = [&](const std::string& store, const std::string& raw) {
    std::printf("  p95: store %.3f ms, raw libpq %.3f ms\n",
                reporter.Counter(store, "p95_ms").value_or(0),
                reporter.Counter(raw, "p95_ms").value_or(0));
  };
  for (int clients : {8, kMaxClients}) {
    const std::string store = "BM_ToggleStore/real_time/threads:" + std::to_string(clients);
    const std::string raw = "BM_ToggleRawLibpq/real_time/threads:" + std::to_string(clients);
    PrintRatesAndRatio(
        reporter, store, raw,
        std::to_string(clients) + " clients toggling likes on one template (target >= 0.8x)",
        "toggles/s");
    p95(store, raw);
  }
  const std::string size = std::to_string(200000 / scale) + " templates";
  PrintRatio(reporter, "BM_AdminPageStore", "BM_AdminPageRawLibpq",
             "admin page and count, keyword sunset, " + size + " (target >= 0.8x)");
  p95("BM_AdminPageStore", "BM_AdminPageRawLibpq");
  PrintRatio(reporter, "BM_SummaryStore", "BM_SummaryRawLibpq",
             "creator publication summary, " + size + " (target >= 0.8x)");
  p95("BM_SummaryStore", "BM_SummaryRawLibpq");
  PrintPlan(g_raw, "admin page", g_adminSent.back().sql, g_adminSent.back().params,
            "a trigram index on the names the keyword reads");
  PrintPlan(g_raw, "summary site counts", g_summarySent.back().sql, g_summarySent.back().params,
            "a partial index on created_at of the approved, published, visible templates");
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 3, "moderation_bench", zelnor::bench::Run);
}
