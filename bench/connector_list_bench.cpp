// The connector listing against the same statements written by hand over raw libpq, on the same
// server in the same run (paired, interleaved repetitions in a scratch database):
// ConnectorListAccess of a member of a workspace with 256 shared connections of distinct owners
// and distinct authorising users (512 subjects) and four personal ones, in a table of 10^4
// workspaces with 50 connections each (the probed workspace's replaced). The workspace is named by
// its public id and has a legacy id, so the listing also reads the legacy rows and the occupied
// slots; the account-deletion guard is on, so it reads the fences once. The raw side replays the
// texts the store sent (captured once) with the same values.
//
// Two schemas hold the same rows: "host", with the indexes the records declare, and "indexed",
// with the index proposed for the slot reads as well. Prints each pair's ratio with the
// statements per call of both sides (a ratio only when they agree), and the plans of the slot
// reads in "host": a read that scans the table is printed with the index to propose to the
// host's migration. Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message without it). Under
// bench/run-smoke the table holds 100 workspaces.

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

// The index proposed for the occupied-slot reads.
const char kSlotIndex[] =
    "CREATE INDEX idx_tob_connector_connections_slots ON tob_connector_connections "
    "(workspace_id, scope_type, provider_key, user_id)";

// One schema's store, raw connection and captured listing.
struct ListingSchema {
  orm::Session session;
  db::Database store;
  PGconn* raw = nullptr;
  std::vector<Sent> sent;  // one ConnectorListAccess
};
ListingSchema g_host, g_indexed;
Context g_request;

wo::Admission AdmissionOf(int64_t id, const std::string& role) {
  wo::Admission a;
  a.WorkspaceID = kProbeID;
  a.UserID = id;
  a.GlobalUID = "g-" + std::to_string(id);
  a.Role = role;
  a.ExpiresAt = Time::Now().Add(std::chrono::hours(24));
  return a;
}

bool StoreList(const db::Database& store) {
  auto listed = db::ConnectorListAccess(store, g_request, kProbeID, kCaller);
  if (!listed || listed->size() != static_cast<size_t>(kShared) + 4) return false;
  for (const db::ConnectorAccess& e : *listed) {
    if (!e.CanUse) return false;
  }
  return true;
}

void BM_ConnectorListAccessStore(benchmark::State& s) {
  RunCalls(s, Side::kStore, "listing", [] { return StoreList(g_host.store); });
}
void BM_ConnectorListAccessRawLibpq(benchmark::State& s) {
  RunCalls(s, Side::kRaw, "raw listing", [] { return RawReplaySent(g_host.raw, g_host.sent); });
}
void BM_ConnectorListAccessIndexedStore(benchmark::State& s) {
  RunCalls(s, Side::kStore, "listing", [] { return StoreList(g_indexed.store); });
}
void BM_ConnectorListAccessIndexedRawLibpq(benchmark::State& s) {
  RunCalls(s, Side::kRaw, "raw listing",
           [] { return RawReplaySent(g_indexed.raw, g_indexed.sent); });
}

BENCHMARK(BM_ConnectorListAccessStore)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConnectorListAccessRawLibpq)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConnectorListAccessIndexedStore)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConnectorListAccessIndexedRawLibpq)->Unit(benchmark::kMicrosecond);

// ---- set-up

bool Seed(const Context& ctx, const orm::Session& session, bool index) {
  if (!Check(session.AutoMigrate<db::UserPO, db::AccountDeletionFencePO, db::WorkspacePO,
                                 db::TobConnectorConnectionPO>(ctx),
             "migrate")) {
    return false;
  }
  const std::string n = std::to_string(Workspaces());
  const std::string users = std::to_string(std::max<int64_t>(Workspaces(), 1'000));
  const std::string probe = std::to_string(kProbe);
  const std::string shared = std::to_string(kShared);
  return Check(session.Exec(ctx,
                            "INSERT INTO users (id, external_id, email, global_uid, created_at, "
                            "updated_at) SELECT i, 'ext-' || i, 'u' || i || '@example.com', "
                            "'g-' || i, now(), now() FROM generate_series(1, " +
                                users + ") AS i"),
               "seed users") &&
         Check(session.Exec(ctx,
                            "INSERT INTO workspaces (workspace_id, ostrande_workspace_id, "
                            "owner_id) SELECT 'legacy-' || i, 'pub-' || i, i FROM "
                            "generate_series(1, " +
                                n + ") AS i"),
               "seed workspaces") &&
         // 40 shared and 10 personal connections per workspace, one of each removed.
         Check(session.Exec(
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
         Check(session.Exec(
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
                       std::to_string(kShared - 1) + ") AS k UNION ALL SELECT 'mine-' || k, '" +
                       kProbeID + "', " + std::to_string(kCaller) +
                       ", 'user', 0, 0, 'whole_workspace', '[]', '', '" + kProbeID +
                       "', 'personal-' || k, 'plugin', 'market', 'pp', 'authz-m' || k, "
                       "'g-" +
                       std::to_string(kCaller) +
                       "', '', true, 'active', 1, now(), now() FROM generate_series(0, 3) AS k"),
               "seed the probed workspace") &&
         (!index || Check(session.Exec(ctx, kSlotIndex), "index")) &&
         Check(session.Exec(ctx, "ANALYZE"), "analyze");
}

// Opens the schema's store and raw connection, seeds it and captures one listing.
bool Prepare(const Context& ctx, const std::string& dsn, const std::string& schema, bool index,
             ListingSchema* side) {
  if (!AdminExec(dsn.c_str(), "CREATE SCHEMA " + schema)) return false;
  const std::string in = InSchema(dsn, schema);
  Result<orm::Session> session = OpenStore(ctx, in);
  if (!Check(session, "open")) return false;
  side->session = *session;
  side->store = db::Database(side->session, false);
  side->raw = ConnectRaw(in);
  if (side->raw == nullptr || !Seed(ctx, side->session, index)) return false;
  if (!Check(side->store.EnableAccountDeletionGuards(ctx), "guards")) return false;
  bool ok = true;
  side->sent = Capture([&] { return StoreList(side->store); }, &ok);
  if (!ok || side->sent.empty()) {
    std::fprintf(stderr, "capture failed\n");
    return false;
  }
  return RawReplaySent(side->raw, side->sent);
}

// The plans of the listing's slot reads (the live and the removed rows of a slot).
void PrintSlotPlans(const ListingSchema& side) {
  for (const Sent& s : side.sent) {
    if (s.sql.find("DISTINCT") == std::string::npos) continue;
    const bool removed = s.sql.find("removed_at IS NOT NULL") != std::string::npos;
    PrintPlan(side.raw, removed ? "removed-slot read" : "live-slot read", s.sql, s.params,
              std::string("\"") + kSlotIndex + "\"");
  }
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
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
  if (!Prepare(ctx, dsn, "host", false, &g_host) ||
      !Prepare(ctx, dsn, "indexed", true, &g_indexed)) {
    return 1;
  }
  PrintSlotPlans(g_host);

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatio(reporter, "BM_ConnectorListAccessStore", "BM_ConnectorListAccessRawLibpq",
             "ConnectorListAccess (256 shared of distinct owners and authorisers, 4 personal, "
             "legacy id)");
  PrintRatio(reporter, "BM_ConnectorListAccessIndexedStore",
             "BM_ConnectorListAccessIndexedRawLibpq",
             "ConnectorListAccess with the proposed slot index");
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "connector_list_bench", zelnor::bench::Run);
}
