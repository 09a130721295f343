// The member clean-up (capture and apply) against the same statements written by hand over raw
// libpq, on the same server in the same run (paired, interleaved repetitions in a scratch
// database). Workspace P holds 256 live workspace connections, a third of which list the leaving
// member (the rest shared with the whole workspace), and 4,096 open workspace attempts, one in
// sixteen started by the member:
//   - capture: the schema probe, then one transaction with the member's users row (FOR SHARE), the
//     connections and the attempts of the workspace;
//   - apply: the captured rows locked and changed one by one, inside an outer transaction that is
//     rolled back after every call so that each call finds the rows as captured.
// The raw side replays the texts the store sent (captured once) with the same values. Prints each
// pair's ratio, the statements per call of both sides and the statements per captured row; a ratio
// only when the counts agree. Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message without it).
//
// Freed memory stays with the allocator, as in a process that has run for a while: otherwise each
// side's large results (4,096 rows, about 600 kB in libpq's blocks) hand the heap back to the
// kernel or keep it, depending on what the other side freed before, and the pages faulted in again
// on every call swing either side's time by half.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/database/accounts/accounts/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/connectors/member_cleanup.h"
#include "zelnor/database/workspace/connectors/records.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;

constexpr int kConnections = 256;
constexpr int kAttempts = 4'096;

orm::Session g_session;
db::Database g_store;
PGconn* g_raw = nullptr;
db::AdsMemberCleanup g_snapshot;
std::vector<Sent> g_capture_sent;
std::vector<Sent> g_apply_sent;
const Error g_undo = Errorf("undo the apply");

bool StoreCapture() {
  Result<db::AdsMemberCleanup> snap =
      db::AdsCaptureMemberCleanup(g_store, Context::Background(), "P", "g-1", {});
  return snap.has_value() && snap->Canonical.has_value();
}
bool StoreApply() {
  const Context ctx = Context::Background();
  Status st = g_session.Transaction(ctx, [&](orm::Session& tx) -> Status {
    if (Status a = db::AdsApplyMemberCleanup(g_store.WithTx(tx), ctx, &g_snapshot); !a) {
      return Fail(a.error());
    }
    return g_undo;
  });
  return !st.ok() && st.error().Is(g_undo);
}

void BM_MemberCleanupCaptureStore(benchmark::State& s) {
  RunCalls(s, Side::kStore, "capture", StoreCapture);
}
void BM_MemberCleanupCaptureRawLibpq(benchmark::State& s) {
  RunCalls(s, Side::kRaw, "raw capture", [] { return RawReplaySent(g_raw, g_capture_sent); });
}
void BM_MemberCleanupApplyStore(benchmark::State& s) {
  RunCalls(s, Side::kStore, "apply", StoreApply);
}
void BM_MemberCleanupApplyRawLibpq(benchmark::State& s) {
  RunCalls(s, Side::kRaw, "raw apply", [] { return RawReplaySent(g_raw, g_apply_sent); });
}

BENCHMARK(BM_MemberCleanupCaptureStore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemberCleanupCaptureRawLibpq)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemberCleanupApplyStore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemberCleanupApplyRawLibpq)->Unit(benchmark::kMillisecond);

// ---- set-up

bool Seed(const Context& ctx) {
  if (!Check(g_session.AutoMigrate<db::UserPO, db::TobConnectorConnectionPO,
                                   db::TobConnectorAttemptPO>(ctx),
             "migrate")) {
    return false;
  }
  // Users 1 (the member), 2 (the owner) and 3 to 12 (other members).
  if (!Check(g_session.Exec(ctx,
                            "INSERT INTO users (id, external_id, email, global_uid, created_at, "
                            "updated_at) SELECT i, 'ext-' || i, 'u' || i || '@example.com', "
                            "'g-' || i, now(), now() FROM generate_series(1, 12) AS i"),
             "seed users")) {
    return false;
  }
  // A third of the connections list the member between two others.
  const std::string connections =
      "INSERT INTO tob_connector_connections (id, workspace_id, user_id, scope_type, "
      "owner_user_id, authorized_by_user_id, grant_mode, member_user_ids, display_name, "
      "ostrande_workspace_id, provider_key, plugin_id, source, provider_plugin_id, "
      "authorization_id, global_uid, account_label, enabled, status, version, created_at, "
      "updated_at) SELECT 'conn-' || lpad(i::text, 5, '0'), 'P', 2, 'workspace', 2, 2, CASE WHEN "
      "i % 3 = 0 THEN 'specific_members' ELSE 'whole_workspace' END, CASE WHEN i % 3 = 0 THEN "
      "'[3,1,4]' ELSE '[]' END, '', 'P', 'provider-' || i, 'plugin', 'market', 'pp', 'authz-' || "
      "i, 'g-2', '', true, 'active', 1, now(), now() FROM generate_series(1, " +
      std::to_string(kConnections) + ") AS i";
  const std::string attempts =
      "INSERT INTO tob_connector_attempts (id, workspace_id, user_id, scope_type, namespace, "
      "metadata_intent, request_id, provider_key, plugin_id, source, provider_plugin_id, "
      "global_uid, ostrande_workspace_id, kind, state, target_version, redirect_url, created_at, "
      "updated_at) SELECT 'att-' || lpad(i::text, 5, '0'), 'P', CASE WHEN i % 16 = 0 THEN 1 ELSE "
      "2 END, 'workspace', 'ads', '', 'req-' || i, 'provider', 'plugin', 'market', 'pp', CASE "
      "WHEN i % 16 = 0 THEN 'g-1' ELSE 'g-2' END, 'P', 'start', 'pending', 0, 'https://r/' || i, "
      "now(), now() FROM generate_series(1, " +
      std::to_string(kAttempts) + ") AS i";
  return Check(g_session.Exec(ctx, connections), "seed connections") &&
         Check(g_session.Exec(ctx, attempts), "seed attempts") &&
         Check(g_session.Exec(ctx, "ANALYZE"), "analyze");
}

bool CaptureTexts() {
  Result<db::AdsMemberCleanup> snap =
      db::AdsCaptureMemberCleanup(g_store, Context::Background(), "P", "g-1", {});
  if (!snap || !snap->Canonical) {
    std::fprintf(stderr, "capture failed: %s\n",
                 snap ? "no unified tables" : snap.error().Text().c_str());
    return false;
  }
  g_snapshot = *snap;
  bool ok = true;
  g_capture_sent = Capture(StoreCapture, &ok);
  g_apply_sent = Capture(StoreApply, &ok);
  if (!ok) {
    std::fprintf(stderr, "capture of the statements failed\n");
    return false;
  }
  const size_t rows =
      g_snapshot.Canonical->Connections.value_or(std::vector<db::AdsMemberConnectionRevision>{})
          .size() +
      g_snapshot.Canonical->Attempts.value_or(std::vector<db::AdsMemberAttemptRevision>{}).size();
  std::printf("captured rows: %zu (connections to change and attempts to fail)\n", rows);
  const auto perRow = [rows](size_t sent) {
    return rows == 0 ? 0.0 : static_cast<double>(sent) / static_cast<double>(rows);
  };
  std::printf(
      "statements: capture %zu (%.3f per captured row), apply %zu (%.2f per captured row)\n",
      g_capture_sent.size(), perRow(g_capture_sent.size()), g_apply_sent.size(),
      perRow(g_apply_sent.size()));
  return RawReplaySent(g_raw, g_capture_sent) && RawReplaySent(g_raw, g_apply_sent);
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  if (!OpenStoreAndRaw(ctx, dsn, &g_session, &g_raw)) return 1;
  g_store = db::Database(g_session, false);
  if (!Seed(ctx)) return 1;
  if (!CaptureTexts()) return 1;

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatio(reporter, "BM_MemberCleanupCaptureStore", "BM_MemberCleanupCaptureRawLibpq",
             "AdsCaptureMemberCleanup (256 connections, 4,096 open attempts)");
  PrintRatio(reporter, "BM_MemberCleanupApplyStore", "BM_MemberCleanupApplyRawLibpq",
             "AdsApplyMemberCleanup of that snapshot (rolled back)");
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "member_cleanup_bench", zelnor::bench::Run);
}
