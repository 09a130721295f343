// The connector listing against the same statements written by hand over raw libpq, on the same
// server in the same run (paired, interleaved repetitions in a scratch database):
// ConnectorListAccess of a member of a workspace with 256 shared connections of distinct owners
// and distinct authorising users (512 subjects) and four personal ones, in a table of 10^4
// workspaces with 50 connections each (the probed workspace's replaced). The workspace is named by
// its public id and has a legacy id, so the listing also reads the legacy rows and the occupied
// slots; the account-deletion guard is on, so it reads the fences once. The raw side replays the
// texts the store sent (captured once) with the same values.
//
// Prints the pair's ratio with the statements per call of both sides (a ratio only when they
// agree), and the plans of the slot reads: a read that scans the table is printed with the index
// to propose to the host's migration. Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message
// without it). Under bench/run-smoke the table holds 100 workspaces.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <algorithm>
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
#include "zelnor/database/workspace/connectors/actor.h"
#include "zelnor/database/workspace/connectors/listing.h"
#include "zelnor/database/workspace/connectors/records.h"
#include "zelnor/database/workspace/workspaces/records.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;
namespace wo = zelnor::workspaceownership;

constexpr int64_t kPerWorkspace = 50;
constexpr int64_t kShared = 256;
// The probed workspace (pub-42, legacy id legacy-42), its caller, and the first owner and
// authoriser: owners are kOwner0 + k and authorisers kAuthoriser0 + k for k < 256.
constexpr int64_t kProbe = 42, kCaller = 900, kOwner0 = 101, kAuthoriser0 = 401;
const std::string kProbeID = "pub-" + std::to_string(kProbe);

int64_t Workspaces() { return SmokeRun() ? 100 : 10'000; }

orm::Session g_session;
db::Database g_store;
PGconn* g_raw = nullptr;
Context g_request;
std::vector<Sent> g_list_sent;  // one ConnectorListAccess

wo::Admission AdmissionOf(int64_t id, const std::string& role) {
  wo::Admission a;
  a.WorkspaceID = kProbeID;
  a.UserID = id;
  a.GlobalUID = "g-" + std::to_string(id);
  a.Role = role;
  a.ExpiresAt = Time::Now().Add(std::chrono::hours(24));
  return a;
}

bool StoreList() {
  auto listed = db::ConnectorListAccess(g_store, g_request, kProbeID, kCaller);
  if (!listed || listed->size() != static_cast<size_t>(kShared) + 4) return false;
  for (const db::ConnectorAccess& e : *listed) {
    if (!e.CanUse) return false;
  }
  return true;
}

void BM_ConnectorListAccessStore(benchmark::State& s) {
  RunCalls(s, Side::kStore, "listing", StoreList);
}
void BM_ConnectorListAccessRawLibpq(benchmark::State& s) {
  RunCalls(s, Side::kRaw, "raw listing", [] { return RawReplaySent(g_raw, g_list_sent); });
}

BENCHMARK(BM_ConnectorListAccessStore)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConnectorListAccessRawLibpq)->Unit(benchmark::kMicrosecond);

// ---- set-up

bool Seed(const Context& ctx) {
  if (!Check(g_session.AutoMigrate<db::UserPO, db::AccountDeletionFencePO, db::WorkspacePO,
                                   db::TobConnectorConnectionPO>(ctx),
             "migrate")) {
    return false;
  }
  const std::string n = std::to_string(Workspaces());
  const std::string users = std::to_string(std::max<int64_t>(Workspaces(), 1'000));
  const std::string probe = std::to_string(kProbe);
  const std::string shared = std::to_string(kShared);
  return Check(g_session.Exec(ctx,
                              "INSERT INTO users (id, external_id, email, global_uid, created_at, "
                              "updated_at) SELECT i, 'ext-' || i, 'u' || i || '@example.com', "
                              "'g-' || i, now(), now() FROM generate_series(1, " +
                                  users + ") AS i"),
               "seed users") &&
         Check(g_session.Exec(ctx,
                              "INSERT INTO workspaces (workspace_id, ostrande_workspace_id, "
                              "owner_id) SELECT 'legacy-' || i, 'pub-' || i, i FROM "
                              "generate_series(1, " +
                                  n + ") AS i"),
               "seed workspaces") &&
         // 40 shared and 10 personal connections per workspace, one of each removed.
         Check(g_session.Exec(
                   ctx,
                   "INSERT INTO tob_connector_connections (id, workspace_id, user_id, scope_type, "
                   "owner_user_id, authorized_by_user_id, grant_mode, member_user_ids, "
                   "display_name, ostrande_workspace_id, provider_key, plugin_id, source, "
                   "provider_plugin_id, authorization_id, global_uid, account_label, enabled, "
                   "status, version, removed_at, created_at, updated_at) SELECT 'conn-' || i || "
                   "'-' || j, 'pub-' || i, 1 + (i + j) % 1000, CASE WHEN j < 40 THEN 'workspace' "
                   "ELSE 'user' END, 0, 0, 'whole_workspace', '[]', '', 'pub-' || i, "
                   "'provider-' || j, 'plugin', 'market', 'pp', 'authz-' || i || '-' || j, 'g-' "
                   "|| (1 + (i + j) % 1000), '', true, 'active', 1, CASE WHEN j IN (0, 40) THEN "
                   "now() END, now(), now() FROM generate_series(1, " +
                       n + ") AS i, generate_series(0, " + std::to_string(kPerWorkspace - 1) +
                       ") AS j WHERE i <> " + probe),
               "seed connections") &&
         Check(g_session.Exec(
                   ctx,
                   "INSERT INTO tob_connector_connections (id, workspace_id, user_id, scope_type, "
                   "owner_user_id, authorized_by_user_id, grant_mode, member_user_ids, "
                   "display_name, ostrande_workspace_id, provider_key, plugin_id, source, "
                   "provider_plugin_id, authorization_id, global_uid, account_label, enabled, "
                   "status, version, created_at, updated_at) SELECT 'probe-' || k, '" +
                       kProbeID + "', " + std::to_string(kOwner0) + " + k, 'workspace', " +
                       std::to_string(kOwner0) + " + k, " + std::to_string(kAuthoriser0) +
                       " + k, 'whole_workspace', '[]', '', '" + kProbeID +
                       "', 'provider-' || k, 'plugin', 'market', 'pp', 'authz-' || k, 'g-' || (" +
                       std::to_string(kAuthoriser0) +
                       " + k), '', true, 'active', 1, now(), now() FROM generate_series(0, " +
                       std::to_string(kShared - 1) +
                       ") AS k UNION ALL SELECT 'mine-' || k, '" + kProbeID + "', " +
                       std::to_string(kCaller) + ", 'user', 0, 0, 'whole_workspace', '[]', '', '" +
                       kProbeID + "', 'personal-' || k, 'plugin', 'market', 'pp', 'authz-m' || k, "
                       "'g-" + std::to_string(kCaller) +
                       "', '', true, 'active', 1, now(), now() FROM generate_series(0, 3) AS k"),
               "seed the probed workspace") &&
         Check(g_session.Exec(ctx, "ANALYZE"), "analyze");
}

bool CaptureTexts() {
  bool ok = true;
  g_list_sent = Capture(StoreList, &ok);
  if (!ok || g_list_sent.empty()) {
    std::fprintf(stderr, "capture failed\n");
    return false;
  }
  return RawReplaySent(g_raw, g_list_sent);
}

// The plans of the listing's slot reads (the live and the removed rows of a slot).
void PrintSlotPlans() {
  for (const Sent& s : g_list_sent) {
    if (s.sql.find("DISTINCT") == std::string::npos) continue;
    const bool removed = s.sql.find("removed_at IS NOT NULL") != std::string::npos;
    PrintPlan(g_raw, removed ? "removed-slot read" : "live-slot read", s.sql, s.params,
              "CREATE INDEX ON tob_connector_connections (workspace_id, scope_type, "
              "provider_key, user_id)");
  }
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  if (!OpenStoreAndRaw(ctx, dsn, &g_session, &g_raw)) return 1;
  g_store = db::Database(g_session, false);
  if (!Seed(ctx)) return 1;
  if (!Check(g_store.EnableAccountDeletionGuards(ctx), "guards")) return 1;
  wo::RequestScope scope;
  scope.WorkspaceID = kProbeID;
  scope.UserID = kCaller;
  scope.Source = {kProbeID, std::string(wo::kNamespacePublic)};
  g_request = wo::WithAdmission(wo::WithRequestScope(ctx, scope), AdmissionOf(kCaller, "member"));
  std::map<int64_t, wo::Admission> others;
  for (int64_t k = 0; k < kShared; ++k) {
    others[kOwner0 + k] = AdmissionOf(kOwner0 + k, "member");
    others[kAuthoriser0 + k] = AdmissionOf(kAuthoriser0 + k, "member");
  }
  g_request = db::WithWorkspaceActorAdmissions(g_request, std::move(others));
  if (!CaptureTexts()) return 1;
  PrintSlotPlans();

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatio(reporter, "BM_ConnectorListAccessStore", "BM_ConnectorListAccessRawLibpq",
             "ConnectorListAccess (256 shared of distinct owners and authorisers, 4 personal, "
             "legacy id)");
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "connector_list_bench", zelnor::bench::Run);
}
