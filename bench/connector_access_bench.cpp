// The connector access checks against the same statements written by hand over raw libpq, on the
// same server in the same run (paired, interleaved repetitions in a scratch database):
//   - ConnectorAccessConnection for use of a workspace connection whose owner and authorising user
//     differ from the caller: the caller's fence check and users row, the legacy alias's two
//     workspaces reads, the connection row, then the fence check and users row of the owner and of
//     the authoriser;
//   - ConnectorUseForUpdate in a transaction: the same reads with the users rows FOR SHARE and the
//     connection row FOR UPDATE, between BEGIN and COMMIT.
// The raw side replays the texts the store sent (captured once) with the same values. 10^4 users,
// workspaces and connections are seeded around the probed ones. Prints each pair's ratio and the
// statements per call of both sides; a ratio only when the counts agree. Needs
// ZELNOR_TEST_POSTGRES_DSN (skips with a message without it).

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/accounts/accounts/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/connectors/access.h"
#include "zelnor/database/workspace/connectors/actor.h"
#include "zelnor/database/workspace/connectors/records.h"
#include "zelnor/database/workspace/workspaces/records.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;
namespace wo = zelnor::workspaceownership;

constexpr int64_t kRows = 10'000;
// The probed users (ids of the seed): the caller, the owner and the authoriser.
constexpr int64_t kCaller = 4'201, kOwner = 4'202, kAuthoriser = 4'203;

orm::Session g_session;
db::Database g_store;
PGconn* g_raw = nullptr;
Context g_request;
std::vector<Sent> g_check_sent;   // one ConnectorAccessConnection
std::vector<Sent> g_update_sent;  // one ConnectorUseForUpdate in its transaction

wo::Admission AdmissionOf(int64_t id, const std::string& role) {
  wo::Admission a;
  a.WorkspaceID = "pub-4201";
  a.UserID = id;
  a.GlobalUID = "g-" + std::to_string(id);
  a.Role = role;
  a.ExpiresAt = Time::Now().Add(std::chrono::hours(24));
  return a;
}

bool StoreCheck() {
  auto a =
      db::ConnectorAccessConnection(g_store, g_request, "pub-4201", kCaller, "conn-4201", false);
  return a && a->CanUse;
}
bool StoreUseForUpdate() {
  Status st = g_session.Transaction(g_request, [](orm::Session& tx) -> Status {
    auto a = db::ConnectorUseForUpdate(g_store, g_request, tx, "pub-4201", kCaller, "conn-4201");
    if (!a) return Fail(a.error());
    return Ok();
  });
  return st.ok();
}

void BM_ConnectorAccessConnectionStore(benchmark::State& s) {
  RunCalls(s, Side::kStore, "access check", StoreCheck);
}
void BM_ConnectorAccessConnectionRawLibpq(benchmark::State& s) {
  RunCalls(s, Side::kRaw, "raw access check", [] { return RawReplaySent(g_raw, g_check_sent); });
}
void BM_ConnectorUseForUpdateStore(benchmark::State& s) {
  RunCalls(s, Side::kStore, "use for update", StoreUseForUpdate);
}
void BM_ConnectorUseForUpdateRawLibpq(benchmark::State& s) {
  RunCalls(s, Side::kRaw, "raw use for update", [] { return RawReplaySent(g_raw, g_update_sent); });
}

BENCHMARK(BM_ConnectorAccessConnectionStore)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConnectorAccessConnectionRawLibpq)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConnectorUseForUpdateStore)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConnectorUseForUpdateRawLibpq)->Unit(benchmark::kMicrosecond);

// ---- set-up

bool Seed(const Context& ctx) {
  if (!Check(g_session.AutoMigrate<db::UserPO, db::AccountDeletionFencePO, db::WorkspacePO,
                                   db::TobConnectorConnectionPO, db::TobConnectorAttemptPO>(ctx),
             "migrate")) {
    return false;
  }
  const std::string n = std::to_string(kRows);
  return Check(g_session.Exec(ctx,
                              "INSERT INTO users (external_id, email, global_uid, created_at, "
                              "updated_at) SELECT 'ext-' || i, 'u' || i || '@example.com', 'g-' || "
                              "i, now(), now() FROM generate_series(1, " +
                                  n + ") AS i"),
               "seed users") &&
         Check(g_session.Exec(ctx,
                              "INSERT INTO workspaces (workspace_id, ostrande_workspace_id, "
                              "owner_id) SELECT 'legacy-' || i, 'pub-' || i, i FROM "
                              "generate_series(1, " +
                                  n + ") AS i"),
               "seed workspaces") &&
         Check(g_session.Exec(
                   ctx,
                   "INSERT INTO tob_connector_connections (id, workspace_id, user_id, scope_type, "
                   "owner_user_id, authorized_by_user_id, grant_mode, member_user_ids, "
                   "display_name, ostrande_workspace_id, provider_key, plugin_id, source, "
                   "provider_plugin_id, authorization_id, global_uid, account_label, enabled, "
                   "status, version, created_at, updated_at) SELECT 'conn-' || i, 'pub-' || i, "
                   "i + 1, 'workspace', i + 1, i + 2, 'whole_workspace', '[]', '', 'pub-' || i, "
                   "'provider', 'plugin', 'market', 'pp', 'authz-' || i, 'g-' || (i + 2), '', "
                   "true, 'active', 1, now(), now() FROM generate_series(1, " +
                       n + ") AS i"),
               "seed connections") &&
         Check(g_session.Exec(ctx, "ANALYZE"), "analyze");
}

bool CaptureTexts() {
  bool ok = true;
  g_check_sent = Capture(StoreCheck, &ok);
  g_update_sent = Capture(StoreUseForUpdate, &ok);
  if (!ok || g_check_sent.size() < 7 || g_update_sent.size() < 9) {
    std::fprintf(stderr, "capture failed\n");
    return false;
  }
  return RawReplaySent(g_raw, g_check_sent) && RawReplaySent(g_raw, g_update_sent);
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  if (!OpenStoreAndRaw(ctx, dsn, &g_session, &g_raw)) return 1;
  g_store = db::Database(g_session, false);
  if (!Seed(ctx)) return 1;
  if (!Check(g_store.EnableAccountDeletionGuards(ctx), "guards")) return 1;
  wo::RequestScope scope;
  scope.WorkspaceID = "pub-4201";
  scope.UserID = kCaller;
  scope.Source = {"pub-4201", std::string(wo::kNamespacePublic)};
  g_request = wo::WithAdmission(wo::WithRequestScope(ctx, scope), AdmissionOf(kCaller, "member"));
  g_request = db::WithWorkspaceActorAdmissions(
      g_request,
      {{kOwner, AdmissionOf(kOwner, "owner")}, {kAuthoriser, AdmissionOf(kAuthoriser, "member")}});
  if (!CaptureTexts()) return 1;

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatio(reporter, "BM_ConnectorAccessConnectionStore", "BM_ConnectorAccessConnectionRawLibpq",
             "ConnectorAccessConnection for use (owner and authoriser not the caller)");
  PrintRatio(reporter, "BM_ConnectorUseForUpdateStore", "BM_ConnectorUseForUpdateRawLibpq",
             "ConnectorUseForUpdate in a transaction");
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "connector_access_bench", zelnor::bench::Run);
}
