// The creator certification reads against the same statements over raw libpq, on the same server
// in the same run (paired, interleaved repetitions in a scratch database), over 1,000 users with
// 20,000 certifications (a tenth of both under bench/run-smoke):
//   - the certification in force of all 1,000 users (EffectiveCreatorCertifications: one statement
//     per 500 users);
//   - the first page of 20 of the back office's author list (ListCreatorCertificationAuthors: the
//     count over the ranked certifications, then the page).
// Certifications are spread evenly over the users: a third super, a quarter with an end (half of
// those over), a seventh revoked, an eleventh scheduled; every other user has a creator profile.
// The raw side sends the texts and arguments the store sent (captured once at start). Prints each
// pair's store/raw ratio with the statements per operation (a ratio only when the counts agree;
// target at least 0.8x).
//
// Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message without it); works in a database of its
// own, dropped at the end.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/base/time.h"
#include "zelnor/database/accounts/accounts/records.h"
#include "zelnor/database/accounts/creators/certification_admin.h"
#include "zelnor/database/accounts/creators/certifications.h"
#include "zelnor/database/database.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;

constexpr int kPageSize = 20;

db::Database g_store;
PGconn* g_raw = nullptr;
Time g_now;
std::vector<int64_t> g_users;
std::vector<Sent> g_effective;  // captured statements of the in-force read
std::vector<Sent> g_page;       // captured statements of the author page

bool StoreEffective() {
  Result<std::map<int64_t, db::CreatorCertificationPO>> r =
      db::EffectiveCreatorCertifications(g_store, Context::Background(), g_users, g_now);
  return r.has_value() && !r->empty();
}

bool StorePage() {
  Result<db::CreatorCertificationAuthorPage> r = db::ListCreatorCertificationAuthors(
      g_store, Context::Background(),
      db::CreatorCertificationAuthorsQuery{{}, "", "", kPageSize, 0, g_now});
  return r.has_value() && r->Authors.size() == static_cast<size_t>(kPageSize);
}

bool Seed(const Context& ctx, const orm::Session& s, int users, int certifications) {
  db::Database migrate(s, true);
  if (!Check(s.AutoMigrate<db::UserPO>(ctx), "migrate users")) return false;
  if (!Check(db::EnsureCreatorCertificationTables(&migrate, ctx), "migrate creators")) return false;
  const std::string n = std::to_string(users);
  const std::string m = std::to_string(certifications);
  for (const std::string& sql : {
           "INSERT INTO users (external_id, name, email, created_at, updated_at) SELECT 'ext-' || "
           "g, 'user ' || g, 'u' || g || '@example.com', now(), now() FROM generate_series(1, " +
               n + ") g",
           "INSERT INTO creator_certifications (id, user_id, level, starts_at, ends_at, "
           "revoked_at, created_by, notification_title, notification_content, created_at, "
           "updated_at) SELECT md5(g::text)::uuid::text, 1 + g % " +
               n +
               ", CASE WHEN g % 3 = 0 THEN 'super' ELSE 'featured' END, s, CASE WHEN g % 4 = 0 "
               "THEN s + (g % 80 + 1) * interval '1 day' END, CASE WHEN g % 7 = 0 THEN now() END, "
               "1, 'title', 'content', now() - g * interval '1 minute', now() FROM (SELECT g, "
               "now() - (g % 50) * interval '1 day' + CASE WHEN g % 11 = 0 THEN interval "
               "'100 days' ELSE interval '0' END AS s FROM generate_series(1, " +
               m + ") g) x",
           "INSERT INTO creator_profiles (id, user_id, social_links, pinned_template_ids, "
           "created_at, updated_at) SELECT md5('p' || g)::uuid::text, g, '[]', '[]', now(), now() "
           "FROM generate_series(1, " +
               n + ", 2) g",
           std::string("ANALYZE"),
       }) {
    if (!Check(s.Exec(ctx, sql), "seed")) return false;
  }
  for (int64_t u = 1; u <= users; ++u) g_users.push_back(u);
  return true;
}

void BM_EffectiveStore(benchmark::State& state) {
  RunCalls(state, Side::kStore, "in-force read failed", StoreEffective);
}
void BM_EffectiveRawLibpq(benchmark::State& state) {
  RunCalls(state, Side::kRaw, "raw in-force read failed",
           [] { return RawReplaySent(g_raw, g_effective); });
}
void BM_AuthorPageStore(benchmark::State& state) {
  RunCalls(state, Side::kStore, "author page failed", StorePage);
}
void BM_AuthorPageRawLibpq(benchmark::State& state) {
  RunCalls(state, Side::kRaw, "raw author page failed",
           [] { return RawReplaySent(g_raw, g_page); });
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  const int scale = SmokeRun() ? 10 : 1;
  orm::Session session;
  if (!OpenStoreAndRaw(ctx, dsn, &session, &g_raw)) return 1;
  g_store = db::Database(session, false);
  g_now = Time::Now();
  if (!Seed(ctx, session, 1000 / scale, 20000 / scale)) return 1;
  bool ok = true;
  g_effective = Capture(StoreEffective, &ok);
  g_page = Capture(StorePage, &ok);
  if (!ok) {
    std::fprintf(stderr, "creators_bench: the store's reads failed at set-up\n");
    return 1;
  }
  if (!RawReplaySent(g_raw, g_effective) || !RawReplaySent(g_raw, g_page)) return 1;

  benchmark::RegisterBenchmark("BM_EffectiveStore", BM_EffectiveStore)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_EffectiveRawLibpq", BM_EffectiveRawLibpq)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_AuthorPageStore", BM_AuthorPageStore)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_AuthorPageRawLibpq", BM_AuthorPageRawLibpq)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string size = std::to_string(g_users.size()) + " users, " +
                           std::to_string(20000 / scale) + " certifications";
  PrintRatio(reporter, "BM_EffectiveStore", "BM_EffectiveRawLibpq",
             "certification in force of every user, " + size + " (target >= 0.8x)");
  PrintRatio(reporter, "BM_AuthorPageStore", "BM_AuthorPageRawLibpq",
             "author list, page of 20 with its total, " + size + " (target >= 0.8x)");
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "creators_bench", zelnor::bench::Run);
}
