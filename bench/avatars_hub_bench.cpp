// ListWorkspaceAvatars over a workspace of 10^4 avatars (10^4 more in other workspaces) and
// GetResourceVersionByAssetHubID with its ownership resolution over 10^5 resource versions,
// against the same statements over raw libpq in the same run. The raw side replays the statements
// the store sent for one call (captured from its observer at start) with the same arguments and
// reads every value. Prints the store/raw ratio of the medians and the statements per call; a ratio
// only when both sides sent as many. The smoke run seeds a tenth. Needs ZELNOR_TEST_POSTGRES_DSN.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/assethub/pointers.h"
#include "zelnor/database/workspace/assets/avatars.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/database/workspace/resources/records.h"
#include "zelnor/database/workspace/workspaces/records.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;
namespace orm = zelnor::orm;

int g_avatars = 10'000;
int g_versions = 100'000;
constexpr int kProjects = 1'000;

orm::Session g_session;
db::Database g_store;
PGconn* g_raw = nullptr;
std::vector<Sent> g_list_sent;  // the store's statements for one call of each operation
std::vector<Sent> g_hub_sent;

bool StoreList() {
  auto rows = db::ListWorkspaceAvatars(g_store, Context::Background(), "ws-bench");
  if (!rows || rows->size() != static_cast<size_t>(g_avatars)) return false;
  benchmark::DoNotOptimize(rows);
  return true;
}

bool StoreHub() {
  auto v = db::GetResourceVersionByAssetHubID(g_store, Context::Background(), "hub-4242");
  if (!v || !v->has_value() || (*v)->WorkspaceID.empty()) return false;
  benchmark::DoNotOptimize(v);
  return true;
}

void BM_ListWorkspaceAvatarsStore(benchmark::State& state) {
  RunCalls(state, Side::kStore, "store list failed", StoreList);
}
void BM_ListWorkspaceAvatarsRawLibpq(benchmark::State& state) {
  RunCalls(state, Side::kRaw, "raw list failed", [] { return RawReplaySent(g_raw, g_list_sent); });
}
void BM_VersionByHubIDStore(benchmark::State& state) {
  RunCalls(state, Side::kStore, "store hub read failed", StoreHub);
}
void BM_VersionByHubIDRawLibpq(benchmark::State& state) {
  RunCalls(state, Side::kRaw, "raw hub read failed",
           [] { return RawReplaySent(g_raw, g_hub_sent); });
}

BENCHMARK(BM_ListWorkspaceAvatarsStore)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListWorkspaceAvatarsRawLibpq)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VersionByHubIDStore)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VersionByHubIDRawLibpq)->Unit(benchmark::kMicrosecond);

// Half the workspace's avatars carry its public id, half only its legacy id; as many again belong
// to other workspaces. Versions belong to projects of one workspace each and carry hub ids.
bool Seed(const Context& ctx) {
  if (!Check(db::EnsureAvatarTable(g_store), "avatars")) return false;
  if (!Check(g_session.AutoMigrate<db::ProjectPO, db::WorkspacePO, db::ResourceVersionV2Descriptor>(
                 ctx),
             "migrate")) {
    return false;
  }
  const std::string n = std::to_string(g_avatars);
  const std::vector<std::string> statements = {
      "INSERT INTO workspaces (workspace_id, ostrande_workspace_id) VALUES ('legacy-bench', "
      "'ws-bench')",
      "INSERT INTO avatars (avatar_id, user_id, workspace_id, ostrande_workspace_id, name, source, "
      "status, image_key, created_at, updated_at) SELECT 'av-' || i, i % 100, CASE WHEN i % 2 = 0 "
      "THEN 'legacy-bench' ELSE '' END, CASE WHEN i % 2 = 0 THEN '' ELSE 'ws-bench' END, "
      "'avatar ' || i, 'user', 'active', 'img/' || i, now() - i * interval '1 second', now() "
      "FROM generate_series(1, " +
          n + ") AS i",
      "INSERT INTO avatars (avatar_id, user_id, ostrande_workspace_id, name, source, status, "
      "image_key, created_at, updated_at) SELECT 'other-' || i, i % 100, 'ws-' || (i % 50), "
      "'avatar ' || i, 'user', 'active', 'img/o' || i, now(), now() FROM generate_series(1, " +
          n + ") AS i",
      "INSERT INTO projects (project_id, user_id, workspace_id, ostrande_workspace_id, "
      "main_thread_id, title, thumbnail, share_image_key, last_activity_at, work_dir, "
      "docker_config, type, is_deleted, version, created_at, updated_at) SELECT 'proj-' || i, 1, "
      "'', 'ws-' || (i % 50), '', '', '', '', now(), '', '', 'canvas', false, '', now(), now() "
      "FROM generate_series(0, " +
          std::to_string(kProjects - 1) + ") AS i",
      "ALTER TABLE resource_versions_v2 ADD COLUMN asset_hub_asset_id text DEFAULT '', "
      "ADD COLUMN asset_hub_asset_urn text DEFAULT ''",
      "INSERT INTO resource_versions_v2 (resource_id, version_id, workspace_id, "
      "ostrande_workspace_id, project_id, thread_id, owner_user_id, name, media_type, "
      "resource_type, resource_from, status, nas_path, object_hash, oss_key, metadata, created_at, "
      "updated_at, asset_hub_asset_id, asset_hub_asset_urn) SELECT 'res-' || i, 'default', '', '', "
      "'proj-' || (i % " +
          std::to_string(kProjects) +
          "), '', 7, 'name ' || i, 'image', 'image', "
          "'upload', 'ready', '', 'hash', 'objects/' || i, '{}', now(), now(), 'hub-' || i, "
          "'urn:hub-' || i FROM generate_series(1, " +
          std::to_string(g_versions) + ") AS i",
      "CREATE INDEX idx_resource_versions_v2_hub ON resource_versions_v2 (asset_hub_asset_id)",
      "ANALYZE",
  };
  for (const std::string& sql : statements) {
    if (!Check(g_session.Exec(ctx, sql), "seed")) return false;
  }
  return true;
}

// The store's statements for one call of each operation, checked once on the raw side.
bool CaptureTexts() {
  bool ok = true;
  g_list_sent = Capture(StoreList, &ok);
  if (!ok) {
    std::fprintf(stderr, "store list: not every avatar of the workspace\n");
    return false;
  }
  g_hub_sent = Capture(StoreHub, &ok);
  if (!ok) {
    std::fprintf(stderr, "store hub read: no resolved version\n");
    return false;
  }
  return RawReplaySent(g_raw, g_list_sent) && RawReplaySent(g_raw, g_hub_sent);
}

int Run(const std::string& dsn) {
  if (SmokeRun()) {
    g_avatars /= 10;
    g_versions /= 10;
  }
  const Context ctx = Context::Background();
  if (!OpenStoreAndRaw(ctx, dsn, &g_session, &g_raw)) return 1;
  g_store = db::Database(g_session, false);
  if (!Seed(ctx) || !CaptureTexts()) return 1;

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatio(reporter, "BM_ListWorkspaceAvatarsStore", "BM_ListWorkspaceAvatarsRawLibpq",
             "ListWorkspaceAvatars of " + std::to_string(g_avatars) + " avatars");
  PrintRatio(reporter, "BM_VersionByHubIDStore", "BM_VersionByHubIDRawLibpq",
             "GetResourceVersionByAssetHubID over " + std::to_string(g_versions) + " versions");
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "avatars_hub_bench", zelnor::bench::Run);
}
