// The asset library's two claims against the same statements over raw libpq, on the same server in
// the same run, 8 workers each on a connection of its own:
// - ingest: batches of 50 over 10^6 resource versions of which 10^3 are pending (a lease of 0, so
//   a claimed version is due again at once and the pending set stays the same);
// - migration: jobs over 10^4 queued jobs (a lease of 0 and no attempt limit in reach, so the
//   workers contend for the lowest ids; the claim skips the jobs other claims hold, and a claim
//   that finds every claimable job held answers none).
// The raw side sends the statement texts the store sent (taken from its observer once at start)
// with values of its own and makes the same decisions. Prints claims per second of each side, their
// ratio (target at least 0.8x), statements and empty answers per claim, and the plan of
// the ingest claim's read (with the partial index it would want when that read scans the table).
//
// Under bench/run-smoke the tables are 10^4 versions and 10^3 jobs. Needs
// ZELNOR_TEST_POSTGRES_DSN (skips with a message without it); works in a database of its own.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/assetlibrary/ingest.h"
#include "zelnor/database/workspace/assetlibrary/library.h"
#include "zelnor/database/workspace/assetlibrary/migrations.h"
#include "zelnor/database/workspace/assetlibrary/versions.h"
#include "zelnor/orm/session.h"
#include "zelnor/orm/value.h"

namespace {

using zelnor::Context;
using zelnor::Duration;
using zelnor::Result;
using zelnor::Time;
using zelnor::bench::Check;
using zelnor::bench::Sent;
using zelnor::bench::Side;
namespace db = zelnor::database;
namespace orm = zelnor::orm;

constexpr int kWorkers = 8;
constexpr int kIngestBatch = 50;
constexpr int kMaxAttempts = 1 << 30;

std::vector<db::Database> g_stores;  // one single-connection pool per worker
std::vector<PGconn*> g_raw;          // one connection per worker
std::vector<Sent> g_ingest;          // BEGIN, read, one update per version, COMMIT
std::vector<Sent> g_migration;       // sweep, claim
std::atomic<int64_t> g_store_none{0}, g_store_calls{0}, g_raw_none{0}, g_raw_calls{0};

std::string NowText(Time t) {
  return orm::FormatTimestampPostgres(t.Truncate(std::chrono::microseconds(1)).UnixMicro());
}
Time Now() { return Time::Now().UTC().Truncate(std::chrono::microseconds(1)); }

// The captured statement with every time replaced by `now` and the texts in `swap` replaced.
std::vector<std::optional<std::string>> Values(
    const Sent& s, const std::string& now,
    const std::vector<std::pair<std::string, std::string>>& swap = {}) {
  std::vector<std::optional<std::string>> values;
  for (const std::optional<std::string>& v : s.params) {
    if (v && Time::ParseRFC3339Strict(*v).has_value()) {
      values.push_back(now);
      continue;
    }
    std::optional<std::string> out = v;
    for (const auto& [from, to] : swap) {
      if (v && *v == from) out = to;
    }
    values.push_back(out);
  }
  return values;
}

PGresult* Exec(PGconn* conn, const Sent& s, const std::vector<std::optional<std::string>>& values,
               std::string* error) {
  return zelnor::bench::RawExecNullable(conn, s.sql, values, error);
}

// ---- ingest
// ---------------------------------------------------------------------------------------

bool StoreIngest(const db::Database& store, std::string* error) {
  Result<std::vector<db::AssetLibraryIngestPO>> got =
      db::ClaimAssetLibraryIngest(store, Context::Background(), Now(), Duration(0), kIngestBatch);
  if (!got) return *error = got.error().Text(), false;
  return true;  // every version locked by the other workers: an empty claim
}

bool RawIngest(PGconn* conn, std::string* error) {
  const std::string now = NowText(Now());
  PGresult* res = Exec(conn, g_ingest[0], {}, error);
  if (res == nullptr) return false;
  PQclear(res);
  if ((res = Exec(conn, g_ingest[1], Values(g_ingest[1], now), error)) == nullptr) return false;
  const int n = PQntuples(res);
  const int rc = PQfnumber(res, "resource_id"), vc = PQfnumber(res, "version_id");
  std::vector<std::pair<std::string, std::string>> keys;
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < PQnfields(res); ++c) benchmark::DoNotOptimize(PQgetvalue(res, r, c));
    keys.emplace_back(PQgetvalue(res, r, rc), PQgetvalue(res, r, vc));
  }
  PQclear(res);
  const Sent& update = g_ingest[2];
  for (const auto& [resource, version] : keys) {
    std::vector<std::optional<std::string>> values = {now, resource, version};
    if ((res = Exec(conn, update, values, error)) == nullptr) {
      PQclear(PQexec(conn, "ROLLBACK"));
      return false;
    }
    PQclear(res);
  }
  if ((res = Exec(conn, g_ingest.back(), {}, error)) == nullptr) return false;
  PQclear(res);
  return true;
}

void BM_IngestClaimStore(benchmark::State& state) {
  zelnor::bench::RunWriters(state, Side::kStore, "claims/s", 1, [](int w, int64_t, std::string* e) {
    return StoreIngest(g_stores[static_cast<size_t>(w)], e);
  });
}
void BM_IngestClaimRawLibpq(benchmark::State& state) {
  zelnor::bench::RunWriters(state, Side::kRaw, "claims/s", 1, [](int w, int64_t, std::string* e) {
    return RawIngest(g_raw[static_cast<size_t>(w)], e);
  });
}

// ---- migration
// ------------------------------------------------------------------------------------

bool StoreMigration(const db::Database& store, int w, std::string* error) {
  Result<std::optional<db::AssetLibraryMigrationPO>> got =
      db::ClaimAssetLibraryMigration(store, Context::Background(), "worker-" + std::to_string(w),
                                     Now(), Duration(0), kMaxAttempts);
  if (!got) return *error = got.error().Text(), false;
  ++g_store_calls;
  if (!got->has_value()) ++g_store_none;  // every claimable job held by the other workers
  return true;
}

bool RawMigration(PGconn* conn, int w, std::string* error) {
  const std::string now = NowText(Now());
  const std::string owner = "worker-" + std::to_string(w);
  PGresult* res = Exec(conn, g_migration[0], Values(g_migration[0], now), error);
  if (res == nullptr) return false;
  PQclear(res);
  // The claim with every time the caller's now (a lease of 0) and this worker as the owner.
  if ((res = Exec(conn, g_migration[1], Values(g_migration[1], now, {{"worker-0", owner}}),
                  error)) == nullptr) {
    return false;
  }
  ++g_raw_calls;
  if (PQntuples(res) == 0) ++g_raw_none;
  for (int r = 0; r < PQntuples(res); ++r) {
    for (int c = 0; c < PQnfields(res); ++c) benchmark::DoNotOptimize(PQgetvalue(res, r, c));
  }
  PQclear(res);
  return true;
}

void BM_MigrationClaimStore(benchmark::State& state) {
  zelnor::bench::RunWriters(state, Side::kStore, "claims/s", 1, [](int w, int64_t, std::string* e) {
    return StoreMigration(g_stores[static_cast<size_t>(w)], w, e);
  });
}
void BM_MigrationClaimRawLibpq(benchmark::State& state) {
  zelnor::bench::RunWriters(state, Side::kRaw, "claims/s", 1, [](int w, int64_t, std::string* e) {
    return RawMigration(g_raw[static_cast<size_t>(w)], w, e);
  });
}

// ---- the program
// ----------------------------------------------------------------------------------

bool Seed(const db::Database& store, int64_t versions, int64_t jobs) {
  const Context ctx = Context::Background();
  const char* kTables =
      "CREATE TABLE resource_versions_v2 (resource_id text, version_id text, workspace_id text "
      "DEFAULT '', ostrande_workspace_id text DEFAULT '', project_id text DEFAULT '', thread_id "
      "text DEFAULT '', owner_user_id bigint DEFAULT 0, name text DEFAULT '', media_type text "
      "DEFAULT '', resource_type text DEFAULT 'image', resource_from text, status text DEFAULT "
      "'ready', object_hash text DEFAULT '', metadata text DEFAULT '{}', asset_hub_asset_id text "
      "DEFAULT '', asset_hub_asset_urn text DEFAULT '', created_at timestamptz DEFAULT now(), "
      "updated_at timestamptz DEFAULT now(), asset_library_synced_at timestamptz, PRIMARY KEY "
      "(resource_id, version_id))";
  if (!Check(store.DB.Exec(ctx, kTables), "versions table")) return false;
  if (!Check(db::EnsureAssetLibraryIngestColumns(store, ctx), "ingest columns")) return false;
  if (!Check(db::EnsureAssetLibraryTables(store, ctx), "library tables")) return false;
  // Workspace-level versions of one public workspace (resolution needs no statement), 1,000 of
  // them pending.
  if (!Check(store.DB.Exec(ctx,
                           "INSERT INTO resource_versions_v2 (resource_id, version_id, "
                           "ostrande_workspace_id, asset_library_state, asset_library_next_at) "
                           "SELECT 'r' || g, 'v1', 'ws-bench', CASE WHEN g % ? = 0 THEN "
                           "'pending' END, CASE WHEN g % ? = 0 THEN now() - interval '1 hour' "
                           "END FROM generate_series(1, ?) g",
                           versions / 1000, versions / 1000, versions),
             "versions")) {
    return false;
  }
  if (!Check(store.DB.Exec(ctx,
                           "INSERT INTO asset_library_migrations (kind, local_workspace_id, "
                           "user_id, project_id, status, attempts, done_count, total_count, "
                           "next_retry_at, lease_owner, last_error, created_at, updated_at) "
                           "SELECT 'project', 'ws-bench', 1, 'p' || g, 'pending', 0, 0, 0, "
                           "now() - interval '1 hour', '', '', now(), now() "
                           "FROM generate_series(1, ?) g",
                           jobs),
             "jobs")) {
    return false;
  }
  return Check(store.DB.Exec(ctx, "ANALYZE"), "analyze");
}

bool Capture(const Context& ctx) {
  bool ok = true;
  std::string error;
  g_ingest = zelnor::bench::Capture([&] { return StoreIngest(g_stores[0], &error); }, &ok);
  if (!ok || g_ingest.size() < 4 || g_ingest[2].params.size() != 3 || !g_ingest[2].params[0] ||
      !Time::ParseRFC3339Strict(*g_ingest[2].params[0]).has_value()) {
    std::fprintf(stderr, "ingest claim: %s (%zu statements)\n", error.c_str(), g_ingest.size());
    return false;
  }
  g_migration = zelnor::bench::Capture([&] { return StoreMigration(g_stores[0], 0, &error); }, &ok);
  if (!ok || g_migration.size() != 2 || g_migration[1].params.size() < 4) {
    std::fprintf(stderr, "migration claim: %s (%zu statements)\n", error.c_str(),
                 g_migration.size());
    return false;
  }
  (void)ctx;
  return RawIngest(g_raw[0], &error) && RawMigration(g_raw[0], 0, &error);
}

void PrintPlan() {
  zelnor::bench::PrintPlan(
      g_raw[0], "the ingest claim's read", g_ingest[1].sql, Values(g_ingest[1], NowText(Now())),
      "CREATE INDEX idx_resource_versions_v2_asset_library_due ON resource_versions_v2 "
      "(asset_library_state, asset_library_next_at) WHERE asset_library_state = 'pending'");
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  for (int w = 0; w < kWorkers; ++w) {
    Result<orm::Session> session = zelnor::bench::OpenStore(ctx, dsn, 1);
    if (!Check(session, "open")) return 1;
    g_stores.emplace_back(*session, false);
    PGconn* raw = zelnor::bench::ConnectRaw(dsn);
    if (raw == nullptr) return 1;
    g_raw.push_back(raw);
  }
  const bool smoke = zelnor::bench::SmokeRun();
  if (!Seed(g_stores[0], smoke ? 10'000 : 1'000'000, smoke ? 1'000 : 10'000)) return 1;
  if (!Capture(ctx)) return 1;
  for (auto* b :
       {benchmark::RegisterBenchmark("BM_IngestClaimStore", BM_IngestClaimStore),
        benchmark::RegisterBenchmark("BM_IngestClaimRawLibpq", BM_IngestClaimRawLibpq),
        benchmark::RegisterBenchmark("BM_MigrationClaimStore", BM_MigrationClaimStore),
        benchmark::RegisterBenchmark("BM_MigrationClaimRawLibpq", BM_MigrationClaimRawLibpq)}) {
    b->Threads(kWorkers)->UseRealTime()->Unit(benchmark::kMicrosecond);
  }
  zelnor::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string ingest = "ingest claims of 50, 8 connections (target >= 0.8x)";
  zelnor::bench::PrintRates(reporter, "BM_IngestClaimStore", "BM_IngestClaimRawLibpq", ingest,
                            "claims/s");
  zelnor::bench::PrintRatio(reporter, "BM_IngestClaimStore", "BM_IngestClaimRawLibpq", ingest);
  const std::string migration = "migration claims, 8 connections (target >= 0.8x)";
  zelnor::bench::PrintRates(reporter, "BM_MigrationClaimStore", "BM_MigrationClaimRawLibpq",
                            migration, "claims/s");
  // Both sides send the same two statements a call; no compare-and-set is left to lose.
  const std::optional<double> store = reporter.Counter("BM_MigrationClaimStore", "claims/s");
  const std::optional<double> raw = reporter.Counter("BM_MigrationClaimRawLibpq", "claims/s");
  const std::optional<double> ss = reporter.Counter("BM_MigrationClaimStore", "statements");
  const std::optional<double> rs = reporter.Counter("BM_MigrationClaimRawLibpq", "statements");
  if (store && raw && ss && rs && *raw > 0) {
    std::printf(
        "%s: store/raw libpq calls/s %.3fx; statements per call store %.2f, raw %.2f; "
        "lost compare-and-sets per call 0 (none sent)\n",
        migration.c_str(), *store / *raw, *ss, *rs);
  }
  auto share = [](const std::atomic<int64_t>& none, const std::atomic<int64_t>& calls) {
    return calls.load() > 0 ? static_cast<double>(none.load()) / calls.load() : 0.0;
  };
  std::printf("migration calls answered none: store %lld of %lld (%.4f), raw %lld of %lld (%.4f)\n",
              static_cast<long long>(g_store_none.load()),
              static_cast<long long>(g_store_calls.load()), share(g_store_none, g_store_calls),
              static_cast<long long>(g_raw_none.load()), static_cast<long long>(g_raw_calls.load()),
              share(g_raw_none, g_raw_calls));
  PrintPlan();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "asset_library_bench", Run);
}
