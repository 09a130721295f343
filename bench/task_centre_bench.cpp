// The task centre's social-post evidence walk against the same statements over raw libpq, on the
// same server in the same run (paired, interleaved repetitions in a scratch database): a user with
// 10^4 published targets (10^3 under bench/run-smoke) posted directly, each carrying one video
// that is a ready video of the user, but in another workspace, so nothing matches and the walk
// reads every page: per page of 100 targets, the target page, the candidate versions and the
// owned-project read, and one last empty page. The raw side sends the texts and arguments the
// store sent (captured once at start). Prints the store/raw ratio with the statements per walk (a
// ratio only when the counts agree; target at least 0.8x).
//
// Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message without it); works in a database of its
// own, dropped at the end.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/database/accounts/taskcentre/social_evidence.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/socialpublisher/schema.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/database/workspace/resources/records.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;

constexpr int64_t kWalkUser = 42;
const std::string kWalkWorkspace = "ws-1";

orm::Session g_session;
PGconn* g_raw = nullptr;
std::vector<Sent> g_walk;  // captured statements of one walk

bool StoreWalk() {
  Result<std::string> r = db::ReadTaskSocialPostFact(g_session, Context::Background(), kWalkUser,
                                                     kWalkWorkspace, false);
  return r.has_value() && r->empty();
}

bool SeedWalk(const Context& ctx, const orm::Session& s, int targets) {
  db::Database handle(s, false);
  if (!Check(s.AutoMigrate<db::ProjectPO, db::ResourceVersionV2Descriptor>(ctx), "migrate")) {
    return false;
  }
  if (!Check(db::EnsureSocialPublisherTables(&handle, ctx), "social tables")) return false;
  const std::string n = std::to_string(targets);
  const std::string payload =
      "jsonb_build_object('title', '', 'content', '', 'hashtags', '[]'::jsonb, 'media', "
      "jsonb_build_array(jsonb_build_object('resource_id', 'r-' || g, 'media_type', 'video', "
      "'sort_order', 0)))";
  for (const std::string& sql : {
           std::string("INSERT INTO projects (project_id, user_id, ostrande_workspace_id, "
                       "is_deleted) VALUES ('p-other', 42, 'ws-2', false)"),
           std::string("INSERT INTO social_publisher_social_accounts (social_account_id, "
                       "profile_id, user_id, provider_account_id, platform, permissions, "
                       "account_snapshot, connected_at) VALUES ('acc', 'prof', 42, 'pa', "
                       "'tiktok', '[]', '{}', now())"),
           "INSERT INTO resource_versions_v2 (resource_id, version_id, owner_user_id, "
           "ostrande_workspace_id, project_id, media_type, status) SELECT 'r-' || g, 'default', "
           "42, 'ws-2', 'p-other', 'video', 'ready' FROM generate_series(1, " +
               n + ") g",
           "INSERT INTO social_publisher_publish_batches (batch_id, profile_id, user_id, "
           "project_id, post_payload, validation_result, source_snapshot) SELECT 'b-' || g, "
           "'prof', 42, '', '{}', '{}', '{}' FROM generate_series(1, " +
               n + ") g",
           "INSERT INTO social_publisher_publish_targets (target_id, batch_id, profile_id, "
           "social_account_id, user_id, platform, provider_account_id, platform_post_id, status, "
           "post_payload, platform_settings, provider_response) SELECT lpad(g::text, 8, '0'), "
           "'b-' || g, 'prof', 'acc', 42, 'tiktok', 'pa', 'post-' || g, 'published', " +
               payload + ", '{}', '{}' FROM generate_series(1, " + n + ") g",
           std::string("ANALYZE"),
       }) {
    if (!Check(s.Exec(ctx, sql), "seed")) return false;
  }
  return true;
}

void BM_SocialWalkStore(benchmark::State& state) {
  RunCalls(state, Side::kStore, "social walk failed", StoreWalk);
}
void BM_SocialWalkRawLibpq(benchmark::State& state) {
  RunCalls(state, Side::kRaw, "raw social walk failed",
           [] { return RawReplaySent(g_raw, g_walk); });
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  const int targets = SmokeRun() ? 1000 : 10000;
  if (!OpenStoreAndRaw(ctx, dsn, &g_session, &g_raw)) return 1;
  if (!SeedWalk(ctx, g_session, targets)) return 1;
  bool ok = true;
  g_walk = Capture(StoreWalk, &ok);
  if (!ok) {
    std::fprintf(stderr, "task_centre_bench: the store's walk failed at set-up\n");
    return 1;
  }
  if (!RawReplaySent(g_raw, g_walk)) return 1;
  std::printf("task_centre_bench: %zu statements a walk over %d targets\n", g_walk.size(), targets);

  benchmark::RegisterBenchmark("BM_SocialWalkStore", BM_SocialWalkStore)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_SocialWalkRawLibpq", BM_SocialWalkRawLibpq)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatio(reporter, "BM_SocialWalkStore", "BM_SocialWalkRawLibpq",
             "social-post walk without a match, " + std::to_string(targets) +
                 " published targets (target >= 0.8x)");
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "task_centre_bench", zelnor::bench::Run);
}
