// The whole authorisation flow of a personal connection (begin, a save of the setup reference and
// redirect URL, a save of "active" with the authorisation id, the claim, the attach) for 10^3
// distinct request keys (and provider keys, so each attach makes a new connection) on 8
// connections, against the same statements over raw libpq in the same run. The raw side replays
// the statements of one captured flow with the capture's key, attempt id and connection id
// replaced by fresh ones. Prints flows/s of both sides, the ratio and the statements per flow.
// Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message without it).

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/base/ids.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/accounts/accounts/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/connectors/attach.h"
#include "zelnor/database/workspace/connectors/attempts.h"
#include "zelnor/database/workspace/connectors/records.h"
#include "zelnor/database/workspace/workspaces/records.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;
namespace wo = zelnor::workspaceownership;

constexpr int kWriters = 8;
constexpr int64_t kUser = 1;
const std::string kCaptureKey = "capture-key";

std::vector<db::Database> g_stores;
std::vector<PGconn*> g_raw;
Context g_request;
std::vector<Sent> g_flow;  // the captured flow
std::string g_captureAttempt, g_captureConnection;
std::atomic<int64_t> g_keys{0};

db::TobConnectorAttemptPO Proposal(const std::string& key) {
  db::TobConnectorAttemptPO a;
  a.WorkspaceID = "P";
  a.UserID = kUser;
  a.ScopeType = "user";
  a.RequestID = key;
  a.ProviderKey = key;
  a.PluginID = "plugin";
  a.Source = "market";
  a.ProviderPluginID = "pp";
  a.GlobalUID = "g-1";
  a.OstrandeWorkspaceID = "P";
  a.Kind = "start";
  return a;
}

// One flow through the store; the connection's id in *connection.
bool StoreFlow(const db::Database& store, const std::string& key, std::string* error,
               std::string* attemptID = nullptr, std::string* connection = nullptr) {
  auto fail = [&](const Error& e) { return *error = e.Text(), false; };
  Result<db::TobConnectorAttemptPO> a = db::ConnectorBeginAttempt(store, g_request, Proposal(key));
  if (!a) return fail(a.error());
  a = db::ConnectorSaveAttemptState(store, g_request, &*a, "setup", "", "setup-" + key,
                                    "https://provider/redirect");
  if (!a) return fail(a.error());
  a = db::ConnectorSaveAttemptState(store, g_request, &*a, "active", "authz-" + key, "", "");
  if (!a) return fail(a.error());
  a = db::ConnectorClaimAttach(store, g_request, &*a, "fp-" + key, "whole_workspace", {});
  if (!a) return fail(a.error());
  Result<db::TobConnectorConnectionPO> c = db::ConnectorAttach(store, g_request, &*a, "label");
  if (!c) return fail(c.error());
  if (attemptID != nullptr) *attemptID = a->ID;
  if (connection != nullptr) *connection = c->ID;
  return true;
}

// The captured flow with the key, attempt id and connection id replaced.
std::vector<Sent> RawFlow(const std::string& key) {
  std::vector<Sent> flow = g_flow;
  const std::string attempt = NewUUIDv4();
  const std::string connection = NewUUIDv4();
  const std::vector<std::pair<std::string, std::string>> prefixes = {
      {kCaptureKey, key},
      {"setup-" + kCaptureKey, "setup-" + key},
      {"authz-" + kCaptureKey, "authz-" + key},
      {"fp-" + kCaptureKey, "fp-" + key}};
  for (Sent& s : flow) {
    for (std::optional<std::string>& v : s.params) {
      if (!v) continue;
      if (*v == g_captureAttempt) {
        *v = attempt;
      } else if (*v == g_captureConnection) {
        *v = connection;
      } else {
        for (const auto& [from, to] : prefixes) {
          if (*v == from) *v = to;
        }
      }
    }
  }
  return flow;
}

std::string NextKey(const char* side) {
  return std::string(side) + "-" + std::to_string(g_keys.fetch_add(1));
}

void BM_AttemptFlowStore(benchmark::State& state) {
  RunWriters(state, Side::kStore, "flows/s", 1, [](int w, int64_t, std::string* error) {
    return StoreFlow(g_stores[w], NextKey("s"), error);
  });
}
void BM_AttemptFlowRawLibpq(benchmark::State& state) {
  RunWriters(state, Side::kRaw, "flows/s", 1, [](int w, int64_t, std::string* error) {
    if (!RawReplaySent(g_raw[w], RawFlow(NextKey("r")))) return *error = "raw flow failed", false;
    return true;
  });
}

bool Seed(const Context& ctx, const orm::Session& s) {
  return Check(s.AutoMigrate<db::UserPO, db::AccountDeletionFencePO, db::WorkspacePO,
                             db::TobConnectorConnectionPO, db::TobConnectorAttemptPO>(ctx),
               "migrate") &&
         Check(s.Exec(ctx,
                      "INSERT INTO users (external_id, email, global_uid, created_at, updated_at) "
                      "VALUES ('ext-1', 'u1@example.com', 'g-1', now(), now())"),
               "seed user");
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  std::vector<orm::Session> sessions;
  if (!OpenWriters(ctx, dsn, kWriters, &sessions, &g_raw)) return 1;
  for (const orm::Session& s : sessions) g_stores.emplace_back(s, false);
  if (!Seed(ctx, sessions[0])) return 1;
  wo::RequestScope scope;
  scope.WorkspaceID = "P";
  scope.UserID = kUser;
  scope.Source = {"P", std::string(wo::kNamespacePublic)};
  wo::Admission admission;
  admission.WorkspaceID = "P";
  admission.UserID = kUser;
  admission.GlobalUID = "g-1";
  admission.Role = "member";
  admission.ExpiresAt = Time::Now().Add(std::chrono::hours(24));
  g_request = wo::WithAdmission(wo::WithRequestScope(ctx, scope), admission);

  bool ok = true;
  std::string error;
  g_flow = Capture(
      [&] {
        return StoreFlow(g_stores[0], kCaptureKey, &error, &g_captureAttempt, &g_captureConnection);
      },
      &ok);
  if (!ok) {
    std::fprintf(stderr, "capture failed: %s\n", error.c_str());
    return 1;
  }
  if (!RawReplaySent(g_raw[0], RawFlow("raw-check"))) return 1;

  const int perWriter = SmokeRun() ? 2 : 1000 / kWriters;
  for (auto* b : {benchmark::RegisterBenchmark("BM_AttemptFlowStore", BM_AttemptFlowStore),
                  benchmark::RegisterBenchmark("BM_AttemptFlowRawLibpq", BM_AttemptFlowRawLibpq)}) {
    b->Threads(kWriters)->Iterations(perWriter)->UseRealTime()->Unit(benchmark::kMicrosecond);
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatesAndRatio(reporter, "BM_AttemptFlowStore", "BM_AttemptFlowRawLibpq",
                     "authorisation flow (begin, two saves, claim, attach) on 8 connections",
                     "flows/s");
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "connector_attempt_bench", zelnor::bench::Run);
}
