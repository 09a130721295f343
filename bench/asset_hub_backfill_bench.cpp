// The asset hub project backfill queue and the locked write of asset library product profiles,
// against the same statements over raw libpq, on the same server in the same run:
// - backfill: 8 workers, each on a connection of its own, claim a task and finish it over 10^4
//   discovered tasks (finished "failed" with a retry time of now and an attempt limit out of
//   reach, so every task is due again at once and the queue never runs dry);
// - profiles: 10 writers run the locked read-modify-write (the revision raised by one) over 100
//   profiles.
// The raw side sends the statement texts the store sent (taken from its observer once at start)
// with values of its own and makes the same decisions. Prints operations per second of each side,
// their ratio (target at least 0.8x) and the statements per operation.
//
// Under bench/run-smoke the queue holds 10^3 tasks. Needs ZELNOR_TEST_POSTGRES_DSN (skips with a
// message without it); works in a database of its own.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/assethub/backfill.h"
#include "zelnor/database/workspace/assetlibrary/product_profiles.h"
#include "zelnor/orm/session.h"
#include "zelnor/orm/value.h"

namespace {

using zelnor::Context;
using zelnor::Duration;
using zelnor::Result;
using zelnor::Status;
using zelnor::Time;
using zelnor::bench::Check;
using zelnor::bench::Sent;
using zelnor::bench::Side;
namespace db = zelnor::database;
namespace orm = zelnor::orm;

// Must not exceed kWriters: the backfill threads take their connections from the same two vectors,
// which Run fills with kWriters entries, so workers 0 to 7 use the first 8 of 10.
constexpr int kWorkers = 8;
constexpr int kWriters = 10;
constexpr int kProfiles = 100;
// 1,073,741,824, the largest power of two that a 32-bit int holds.
constexpr int kMaxAttempts = 1 << 30;
constexpr auto kLease = std::chrono::minutes(5);

std::vector<db::Database> g_stores;  // one single-connection pool per writer
std::vector<PGconn*> g_raw;          // one connection per writer
// The statement lists are filled by CaptureStatements before the benchmarks start and only read
// afterwards, so the threads share them without a lock. The raw side picks statements by index, so
// their order matters.
std::vector<Sent> g_claim;           // BEGIN, locked read, update, read back, COMMIT
std::vector<Sent> g_finish;          // the fenced update
std::vector<Sent> g_profile;         // BEGIN, locked read, write, COMMIT

// Postgres keeps timestamps to the microsecond, so finer digits are cut off before the text is
// made.
std::string TimeText(Time t) {
  return orm::FormatTimestampPostgres(t.Truncate(std::chrono::microseconds(1)).UnixMicro());
}
Time Now() { return Time::Now().UTC().Truncate(std::chrono::microseconds(1)); }
std::string Owner(int w) { return "worker-" + std::to_string(w); }
// Each writer steps through the profiles one at a time, starting 7 after the writer before it:
// writer 3 at step 85 gets (21 + 85) % 100 = 6, "dir-6". Two writers meet on a row when their
// steps make up the distance, as writer 0 at step 7 and writer 1 at step 0 both lock "dir-7".
std::string Directory(int w, int64_t i) { return "dir-" + std::to_string((w * 7 + i) % kProfiles); }

// Runs one captured statement with the given values. With `out` the result passes to the caller,
// who must clear it; without it the result is cleared here. On failure `out` is left as it was.
bool Exec(PGconn* conn, const Sent& s, const std::vector<std::optional<std::string>>& values,
          std::string* error, PGresult** out = nullptr) {
  PGresult* res = zelnor::bench::RawExecNullable(conn, s.sql, values, error);
  if (res == nullptr) return false;
  if (out != nullptr) {
    *out = res;
  } else {
    PQclear(res);
  }
  return true;
}

// Ends the open transaction after a failed step, so that its row locks are released and the next
// BEGIN on this connection starts afresh. The outcome of the ROLLBACK itself is ignored.
void Abort(PGconn* conn) { PQclear(PQexec(conn, "ROLLBACK")); }

// ---- backfill
// -------------------------------------------------------------------------------------

bool StoreBackfill(const db::Database& store, int w, std::string* error) {
  const Context ctx = Context::Background();
  // One reading of the clock serves both the claim and the finish, so the retry time is never
  // later than the claim and the task is due again at once.
  const Time now = Now();
  Result<std::optional<db::AssetHubProjectBackfillPO>> got =
      db::ClaimAssetHubProjectBackfill(store, ctx, Owner(w), now, kLease, kMaxAttempts);
  // The comma expression stores the error text first and then yields false; the other checks here
  // use the same form.
  if (!got) return *error = got.error().Text(), false;
  if (!got->has_value()) return true;  // every due task held by the other workers
  Status done =
      db::FinishAssetHubProjectBackfill(store, ctx, (*got)->ID, Owner(w), "failed", "", now, now);
  if (!done) return *error = done.error().Text(), false;
  return true;
}

// The captured values with times replaced by now and the captured owner by owner.
std::vector<std::optional<std::string>> Swap(const Sent& s, const std::string& now,
                                             const std::string& owner) {
  std::vector<std::optional<std::string>> values;
  for (const std::optional<std::string>& v : s.params) {
    // A time is recognised by parsing, not by its position, so every time in the statement becomes
    // the same `now`. A lease expiry needs its own value afterwards. Nulls and all other values
    // pass through unchanged.
    if (v && Time::ParseRFC3339Strict(*v).has_value()) {
      values.push_back(now);
    } else if (v && v->starts_with("worker-")) {
      values.push_back(owner);
    } else {
      values.push_back(v);
    }
  }
  return values;
}

// Replays the captured claim and finish by hand: lock a due row, lease it, read it back, commit,
// then finish it in a statement of its own. The two row counts it checks stand for the decision
// whether this worker still owns the task.
bool RawBackfill(PGconn* conn, int w, std::string* error) {
  const Time t = Now();
  const std::string now = TimeText(t);
  const std::string owner = Owner(w);
  if (!Exec(conn, g_claim[0], {}, error)) return false;
  PGresult* res = nullptr;
  if (!Exec(conn, g_claim[1], Swap(g_claim[1], now, owner), error, &res)) return false;
  // No due row is free to claim. The transaction is closed with the captured COMMIT and the call
  // counts as a success, as an empty claim does in StoreBackfill.
  if (PQntuples(res) == 0) {
    PQclear(res);
    return Exec(conn, g_claim.back(), {}, error);
  }
  // Copied into a string because the pointer from PQgetvalue belongs to the result, while the id
  // is needed by three later statements.
  const std::string id = PQgetvalue(res, 0, PQfnumber(res, "id"));
  zelnor::bench::ReadEveryValue(res);
  // SET lease_owner, lease_expires_at, last_attempt_at, updated_at WHERE id.
  std::vector<std::optional<std::string>> update = Swap(g_claim[2], now, owner);
  // Swap has set the expiry to now like every other time, so it is moved on by the lease: a claim
  // at 12:00 expires at 12:05. The last value still holds the id of the task claimed during
  // capture and is replaced by the locked one.
  update[1] = TimeText(t.Add(kLease));
  update.back() = id;
  if (!Exec(conn, g_claim[2], update, error, &res)) return Abort(conn), false;
  // PQcmdTuples gives the number of affected rows as text, hence the string comparison. Anything
  // but "1" means the row was not leased, and the transaction is rolled back.
  const bool one = std::strcmp(PQcmdTuples(res), "1") == 0;
  PQclear(res);
  if (!one) return Abort(conn), (*error = "lease lost"), false;
  if (!Exec(conn, g_claim[3], {id}, error, &res)) return Abort(conn), false;
  zelnor::bench::ReadEveryValue(res);
  // The row lock ends with this COMMIT. From here on only the lease protects the task, which is
  // why the finish also matches on status and owner.
  if (!Exec(conn, g_claim[4], {}, error)) return false;
  // WHERE id = ? AND status = ? AND lease_owner = ?: the id is third from the end.
  std::vector<std::optional<std::string>> finish = Swap(g_finish[0], now, owner);
  // With 9 values, for example, the id would be at index 6, the status at 7 and the owner at 8.
  // Swap has already put in this worker's owner, and the status keeps its captured value.
  finish[finish.size() - 3] = id;
  if (!Exec(conn, g_finish[0], finish, error, &res)) return false;
  const bool finished = std::strcmp(PQcmdTuples(res), "1") == 0;
  PQclear(res);
  if (!finished) return *error = "raw finish lost its lease", false;
  return true;
}

void BM_BackfillStore(benchmark::State& state) {
  // The writer number selects the connection, so no two threads share one; a PGconn must not be
  // used by two threads at once. The step number is ignored because the queue decides which task
  // comes next.
  zelnor::bench::RunWriters(state, Side::kStore, "tasks/s", 1, [](int w, int64_t, std::string* e) {
    return StoreBackfill(g_stores[static_cast<size_t>(w)], w, e);
  });
}
void BM_BackfillRawLibpq(benchmark::State& state) {
  zelnor::bench::RunWriters(state, Side::kRaw, "tasks/s", 1, [](int w, int64_t, std::string* e) {
    return RawBackfill(g_raw[static_cast<size_t>(w)], w, e);
  });
}

// ---- profiles
// -------------------------------------------------------------------------------------

bool StoreProfile(const db::Database& store, int w, int64_t i, std::string* error) {
  Status st =
      db::WithAssetLibraryProductProfile(store, Context::Background(), "ws-bench", Directory(w, i),
                                         [](db::AssetLibraryProductProfilePO* p) -> Result<bool> {
                                           // Without a profile there is nothing to change, so the
                                           // callback answers false and leaves the pointer alone.
                                           if (p == nullptr) return false;
                                           p->Revision += 1;
                                           // Both revisions get the same raised number; RawProfile
                                           // mirrors this by sending its `revision` twice.
                                           p->DocumentRevision = p->Revision;
                                           return true;
                                         });
  if (!st) return *error = st.error().Text(), false;
  return true;
}

// The write's values from the locked row, in the store's order, the revision raised by one.
bool RawProfile(PGconn* conn, int w, int64_t i, std::string* error) {
  const std::string directory = Directory(w, i);
  if (!Exec(conn, g_profile[0], {}, error)) return false;
  PGresult* res = nullptr;
  if (!Exec(conn, g_profile[1], {"ws-bench", directory}, error, &res)) return Abort(conn), false;
  // Seed inserts every directory that Directory can name, so a missing row is an error here,
  // unlike an empty claim in the backfill.
  if (PQntuples(res) != 1) {
    PQclear(res);
    Abort(conn);
    return *error = "no profile", false;
  }
  // Keeps SQL null apart from empty text: PQgetvalue returns an empty string for both, and writing
  // that back would change the row. The values are copied, so they outlast the result.
  auto col = [&](const char* name) -> std::optional<std::string> {
    const int c = PQfnumber(res, name);
    if (PQgetisnull(res, 0, c)) return std::nullopt;
    return std::string(PQgetvalue(res, 0, c));
  };
  // A row at revision 4 is written back with "5". The row lock keeps another writer from raising
  // the same number in between, so no raise is lost.
  const std::string revision = std::to_string(std::stoll(*col("revision")) + 1);
  // The values are bound by position, so this order must follow the placeholders of the captured
  // write. The raised revision is third and eighth, the fresh time is twentieth, and the last two
  // repeat the workspace and directory that the locked read used.
  std::vector<std::optional<std::string>> values = {col("directory_id"),
                                                    col("entity_type"),
                                                    revision,
                                                    col("profile"),
                                                    col("document_asset_id"),
                                                    col("document_resource_id"),
                                                    col("document_version_id"),
                                                    revision,
                                                    col("last_request_id"),
                                                    col("last_request_hash"),
                                                    col("updated_by"),
                                                    col("extraction_status"),
                                                    col("extraction_url"),
                                                    col("extraction_reason"),
                                                    col("extraction_retry_id"),
                                                    col("extraction_run_token"),
                                                    col("extraction_workspace"),
                                                    col("extraction_heartbeat_at"),
                                                    col("deleted_at"),
                                                    TimeText(Now()),
                                                    col("ostrande_workspace_id"),
                                                    col("directory_id")};
  zelnor::bench::ReadEveryValue(res);
  if (!Exec(conn, g_profile[2], values, error)) return Abort(conn), false;
  // Until this COMMIT, other writers on the same directory wait at their locked read.
  return Exec(conn, g_profile[3], {}, error);
}

void BM_ProfileWriteStore(benchmark::State& state) {
  zelnor::bench::RunWriters(state, Side::kStore, "writes/s", 1,
                            [](int w, int64_t i, std::string* e) {
                              return StoreProfile(g_stores[static_cast<size_t>(w)], w, i, e);
                            });
}
void BM_ProfileWriteRawLibpq(benchmark::State& state) {
  zelnor::bench::RunWriters(state, Side::kRaw, "writes/s", 1, [](int w, int64_t i, std::string* e) {
    return RawProfile(g_raw[static_cast<size_t>(w)], w, i, e);
  });
}

// ---- the program
// ----------------------------------------------------------------------------------

bool Seed(const db::Database& store, int64_t projects) {
  const Context ctx = Context::Background();
  if (!Check(store.DB.Exec(ctx,
                           "CREATE TABLE projects (project_id text PRIMARY KEY, type text, "
                           "is_deleted boolean NOT NULL DEFAULT false, asset_hub_asset_id text "
                           "DEFAULT '')"),
             "projects table")) {
    return false;
  }
  // Ids are padded to six digits, so project 42 becomes "p000042". The columns left out take the
  // defaults of the table above.
  if (!Check(store.DB.Exec(ctx,
                           "INSERT INTO projects (project_id, type) SELECT 'p' || "
                           "lpad(g::text, 6, '0'), 'regular' FROM generate_series(1, ?) g",
                           projects),
             "projects")) {
    return false;
  }
  // The order matters: the queue table has to exist before discovery fills it from the projects
  // inserted above.
  if (!Check(db::EnsureAssetHubProjectBackfillTable(store, ctx), "backfill table")) return false;
  Result<int64_t> found =
      db::DiscoverAssetHubProjectBackfills(store, ctx, static_cast<int>(projects));
  if (!Check(found, "discovery")) return false;
  if (!Check(db::EnsureAssetLibraryProductProfileTable(store, ctx), "profile table")) return false;
  for (int i = 0; i < kProfiles; ++i) {
    db::AssetLibraryProductProfilePO p;
    p.OstrandeWorkspaceID = "ws-bench";
    // Gives "dir-0" to "dir-99", exactly the names Directory produces.
    p.DirectoryID = "dir-" + std::to_string(i);
    p.EntityType = "product";
    p.Profile = R"({"name": "lamp", "colours": ["red", "blue"]})";
    p.CreationRequestID = "req-" + std::to_string(i);
    p.CreationHash = "h";
    p.CreatedBy = 1;
    p.UpdatedBy = 1;
    if (!Check(db::InsertAssetLibraryProductProfile(store, ctx, p), "profile")) return false;
  }
  // Refreshes the planner's statistics after the bulk inserts, so both sides are planned from the
  // real table sizes.
  return Check(store.DB.Exec(ctx, "ANALYZE"), "analyze");
}

bool CaptureStatements() {
  bool ok = true;
  std::string error;
  // Captured as worker 0 on a real task. The exact count guards the fixed indexes used by the raw
  // side: five statements of the claim and one finish. A claim that found nothing would send no
  // finish and be refused here.
  std::vector<Sent> one =
      zelnor::bench::Capture([&] { return StoreBackfill(g_stores[0], 0, &error); }, &ok);
  if (!ok || one.size() != 6) {
    std::fprintf(stderr, "backfill: %s (%zu statements)\n", error.c_str(), one.size());
    return false;
  }
  g_claim.assign(one.begin(), one.begin() + 5);
  g_finish.assign(one.begin() + 5, one.end());
  // This is a real write, so the revision of "dir-0" has already been raised before the timing
  // starts.
  g_profile = zelnor::bench::Capture([&] { return StoreProfile(g_stores[0], 0, 0, &error); }, &ok);
  if (!ok || g_profile.size() != 4) {
    std::fprintf(stderr, "profile write: %s (%zu statements)\n", error.c_str(), g_profile.size());
    return false;
  }
  // Runs each raw path once, so that a value in the wrong place shows up here and not in the
  // middle of a measurement.
  if (!RawBackfill(g_raw[0], 0, &error) || !RawProfile(g_raw[0], 0, 0, &error)) {
    std::fprintf(stderr, "raw: %s\n", error.c_str());
    return false;
  }
  return true;
}

// Returns 1 when opening, seeding or capturing fails, before any benchmark runs. Otherwise it
// returns 0, whatever the ratios turn out to be.
int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  std::vector<orm::Session> sessions;
  if (!zelnor::bench::OpenWriters(ctx, dsn, kWriters, &sessions, &g_raw)) return 1;
  for (orm::Session& s : sessions) g_stores.emplace_back(s, false);
  const bool smoke = zelnor::bench::SmokeRun();
  if (!Seed(g_stores[0], smoke ? 1'000 : 10'000)) return 1;
  if (!CaptureStatements()) return 1;
  for (auto* b : {benchmark::RegisterBenchmark("BM_BackfillStore", BM_BackfillStore),
                  benchmark::RegisterBenchmark("BM_BackfillRawLibpq", BM_BackfillRawLibpq)}) {
    // Wall-clock time is what counts, since the threads spend much of their time waiting for the
    // server and CPU time would leave that out.
    b->Threads(kWorkers)->UseRealTime()->Unit(benchmark::kMicrosecond);
  }
  for (auto* b :
       {benchmark::RegisterBenchmark("BM_ProfileWriteStore", BM_ProfileWriteStore),
        benchmark::RegisterBenchmark("BM_ProfileWriteRawLibpq", BM_ProfileWriteRawLibpq)}) {
    b->Threads(kWriters)->UseRealTime()->Unit(benchmark::kMicrosecond);
  }
  zelnor::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The names must match the registered ones, because the results are looked up by them, and the
  // reporter has to have seen the run first.
  zelnor::bench::PrintRatesAndRatio(reporter, "BM_BackfillStore", "BM_BackfillRawLibpq",
                                    "backfill claim and finish, 8 workers (target >= 0.8x)",
                                    "tasks/s");
  zelnor::bench::PrintRatesAndRatio(reporter, "BM_ProfileWriteStore", "BM_ProfileWriteRawLibpq",
                                    "locked profile write, 10 writers on 100 profiles "
                                    "(target >= 0.8x)",
                                    "writes/s");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "asset_hub_backfill_bench", Run);
}
