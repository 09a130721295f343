// The accounts store against the same statements written by hand over raw libpq, on the same server
// in the same run (paired, interleaved repetitions in a scratch database):
//   - UpdateUser and InsertPersonalKey with the account-deletion guard on: BEGIN, a shared advisory
//     lock per fence key, the fence read, the write, COMMIT. The raw side replays the texts the
//     store sent (captured once) with the same values, fresh ids for each inserted key;
//   - PersonalKeyByHash over 10^6 keys (the unique index on secret_hash) and GetUserByEmail over
//     10^6 users against the bare SELECT. GetUserByEmail matches LOWER(email), which no index
//     serves: every call scans the table (the closing line says so).
// Prints each pair's ratio and the statements per call of both sides; a ratio only when the counts
// agree. Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message without it).

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/accounts/accounts/personal_keys.h"
#include "zelnor/database/accounts/accounts/records.h"
#include "zelnor/database/accounts/accounts/users.h"
#include "zelnor/database/database.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;

// 10^6 users and keys; 10^4 under the smoke run (SmokeRun), whose seed would otherwise take most of
// its time.
int64_t Rows() { return SmokeRun() ? 10'000 : 1'000'000; }
// The user and key the reads look for, four tenths into the table.
int64_t Probe() { return Rows() * 424'242 / 1'000'000; }

orm::Session g_session;
db::Database g_store;
PGconn* g_raw = nullptr;
std::vector<Sent> g_update_sent;  // one guarded UpdateUser, as the store sent it
std::vector<Sent> g_insert_sent;  // one guarded InsertPersonalKey
db::PersonalAPIKeyPO g_captured_key;
std::atomic<int64_t> g_next_key{0};
Sent g_by_hash, g_by_email;

std::string Hash(int64_t n) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064lld", static_cast<long long>(n));
  return buf;
}

db::UserPO UpdateRecord() {
  db::UserPO u;
  u.ID = Probe();
  u.ExternalID = "ext-" + std::to_string(Probe());
  u.GlobalUID = "g-" + std::to_string(Probe());
  u.Name = "renamed";
  return u;
}

db::PersonalAPIKeyPO NewKey(const std::string& tag) {
  db::PersonalAPIKeyPO k;
  const int64_t n = ++g_next_key;
  k.KeyID = tag + "-" + std::to_string(n);
  k.UserID = Probe();
  k.GlobalUID = "g-" + std::to_string(Probe());
  k.WorkspaceID = "pub-w";
  k.Name = "bench";
  k.SecretHash = tag + Hash(n).substr(tag.size());
  k.RequestID = "req-" + k.KeyID;
  return k;
}

// ---- the store's side

bool StoreUpdate() {
  db::UserPO u = UpdateRecord();
  return db::UpdateUser(g_store, Context::Background(), &u).ok();
}
bool StoreInsert() {
  Result<bool> in = db::InsertPersonalKey(g_store, Context::Background(), NewKey("s"));
  return in && *in;
}
bool StoreByHash() {
  auto k = db::PersonalKeyByHash(g_store, Context::Background(), Hash(Probe()));
  return k && k->has_value();
}
bool StoreByEmail() {
  auto u = db::GetUserByEmail(g_store, Context::Background(),
                              "User" + std::to_string(Probe()) + "@Example.com");
  return u && u->has_value();
}

// ---- the raw side

bool RawReplay(const std::vector<Sent>& statements) { return RawReplaySent(g_raw, statements); }

// The captured insert with a fresh key's id, digest and request id in place of the captured ones.
bool RawInsert() {
  const db::PersonalAPIKeyPO k = NewKey("r");
  std::vector<Sent> statements = g_insert_sent;
  for (Sent& s : statements) {
    for (auto& p : s.params) {
      if (!p) continue;
      if (*p == g_captured_key.KeyID)
        p = k.KeyID;
      else if (*p == g_captured_key.SecretHash)
        p = k.SecretHash;
      else if (*p == g_captured_key.RequestID)
        p = k.RequestID;
    }
  }
  return RawReplay(statements);
}

bool RawRead(const Sent& sent) {
  std::string error;
  PGresult* res = RawExecSent(g_raw, sent, &error);
  if (res == nullptr) return false;
  const bool found = PQntuples(res) == 1;
  ReadEveryValue(res);
  return found;
}

void BM_UpdateUserStore(benchmark::State& s) { RunCalls(s, Side::kStore, "update", StoreUpdate); }
void BM_UpdateUserRawLibpq(benchmark::State& s) {
  RunCalls(s, Side::kRaw, "raw update", [] { return RawReplay(g_update_sent); });
}
void BM_InsertPersonalKeyStore(benchmark::State& s) {
  RunCalls(s, Side::kStore, "insert", StoreInsert);
}
void BM_InsertPersonalKeyRawLibpq(benchmark::State& s) {
  RunCalls(s, Side::kRaw, "raw insert", RawInsert);
}
void BM_PersonalKeyByHashStore(benchmark::State& s) {
  RunCalls(s, Side::kStore, "by hash", StoreByHash);
}
void BM_PersonalKeyByHashRawLibpq(benchmark::State& s) {
  RunCalls(s, Side::kRaw, "raw by hash", [] { return RawRead(g_by_hash); });
}
void BM_GetUserByEmailStore(benchmark::State& s) {
  RunCalls(s, Side::kStore, "by email", StoreByEmail);
}
void BM_GetUserByEmailRawLibpq(benchmark::State& s) {
  RunCalls(s, Side::kRaw, "raw by email", [] { return RawRead(g_by_email); });
}

BENCHMARK(BM_UpdateUserStore)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdateUserRawLibpq)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InsertPersonalKeyStore)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InsertPersonalKeyRawLibpq)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PersonalKeyByHashStore)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PersonalKeyByHashRawLibpq)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetUserByEmailStore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetUserByEmailRawLibpq)->Unit(benchmark::kMillisecond);

// ---- set-up

bool Seed(const Context& ctx) {
  if (!Check(
          g_session.AutoMigrate<db::UserPO, db::PersonalAPIKeyPO, db::AccountDeletionFencePO>(ctx),
          "migrate")) {
    return false;
  }
  const std::string n = std::to_string(Rows());
  if (!Check(g_session.Exec(ctx,
                            "INSERT INTO users (external_id, email, name, phone, global_uid, "
                            "current_workspace_id, created_at, updated_at, admin) "
                            "SELECT 'ext-' || i, 'user' || i || '@example.com', 'name ' || i, '', "
                            "'g-' || i, '', now(), now(), false FROM generate_series(1, " +
                                n + ") AS i"),
             "seed users")) {
    return false;
  }
  if (!Check(g_session.Exec(ctx,
                            "INSERT INTO personal_api_keys (key_id, user_id, global_uid, "
                            "workspace_id, name, secret_hash, request_id, created_at) "
                            "SELECT 'key-' || i, i, 'g-' || i, 'pub-w', 'k', lpad(i::text, 64, "
                            "'0'), 'req-' || i, now() FROM generate_series(1, " +
                                n + ") AS i"),
             "seed keys")) {
    return false;
  }
  return Check(g_session.Exec(ctx, "ANALYZE users"), "analyze") &&
         Check(g_session.Exec(ctx, "ANALYZE personal_api_keys"), "analyze");
}

bool CaptureTexts() {
  bool ok = true;
  g_update_sent = Capture(StoreUpdate, &ok);
  g_captured_key = NewKey("c");
  g_insert_sent = Capture(
      [] {
        Result<bool> in = db::InsertPersonalKey(g_store, Context::Background(), g_captured_key);
        return in && *in;
      },
      &ok);
  std::vector<Sent> by_hash = Capture(StoreByHash, &ok);
  std::vector<Sent> by_email = Capture(StoreByEmail, &ok);
  if (!ok || by_hash.size() != 1 || by_email.size() != 1 || g_update_sent.size() < 4 ||
      g_insert_sent.size() < 4) {
    std::fprintf(stderr, "capture failed\n");
    return false;
  }
  g_by_hash = by_hash[0];
  g_by_email = by_email[0];
  return RawReplay(g_update_sent) && RawInsert() && RawRead(g_by_hash) && RawRead(g_by_email);
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  if (!OpenStoreAndRaw(ctx, dsn, &g_session, &g_raw)) return 1;
  g_store = db::Database(g_session, false);
  if (!Seed(ctx)) return 1;
  if (!Check(g_store.EnableAccountDeletionGuards(ctx), "guards")) return 1;
  if (!CaptureTexts()) return 1;

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatio(reporter, "BM_UpdateUserStore", "BM_UpdateUserRawLibpq", "guarded UpdateUser");
  PrintRatio(reporter, "BM_InsertPersonalKeyStore", "BM_InsertPersonalKeyRawLibpq",
             "guarded InsertPersonalKey");
  PrintRatio(reporter, "BM_PersonalKeyByHashStore", "BM_PersonalKeyByHashRawLibpq",
             "PersonalKeyByHash of " + std::to_string(Rows()) + " keys");
  PrintRatio(reporter, "BM_GetUserByEmailStore", "BM_GetUserByEmailRawLibpq",
             "GetUserByEmail of " + std::to_string(Rows()) + " users");
  std::printf(
      "GetUserByEmail matches LOWER(email) = LOWER(?), which no index serves: each call scans "
      "users. Proposed (not added): CREATE INDEX idx_users_lower_email ON users (LOWER(email)).\n");
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "users_bench", zelnor::bench::Run);
}
