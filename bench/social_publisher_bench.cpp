// The social publishing store against the same statements over raw libpq, on the same server in
// the same run (paired, interleaved repetitions in a scratch database), over 10^5 batches of which
// 10^4 are publishing with three polled targets each (10^3 and 10^2 under the smoke run):
//   - the publishing-batch poll with a limit of 100: the grouped pair listing, then each batch with
//     its live targets (two statements a batch);
//   - CreateSocialPublisherBatchWithTargets with 10 targets (one transaction: the batch, one
//     multi-row insert of the targets).
// The raw side replays the statements the store sent (captured once; the creation's ids renamed
// each time). Prints each pair's ratio with the statements per call (a ratio only when the counts
// agree). Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message without it).

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "tests/support/socialposting/social_posting_host.h"
#include "zelnor/base/context.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/socialpublisher/batches.h"
#include "zelnor/database/publishing/socialpublisher/schema.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;

constexpr int kPollLimit = 100;
constexpr int kTargetsPerCreation = 10;

db::Database g_store;
PGconn* g_raw = nullptr;
std::vector<Sent> g_poll;    // one poll, as the store sent it
std::vector<Sent> g_create;  // one creation, as the store sent it
std::string g_create_prefix;
std::atomic<int64_t> g_next{0};

std::string NextPrefix(const std::string& tag) { return tag + std::to_string(++g_next) + "-"; }

bool StorePoll() {
  Result<std::vector<db::SocialPublisherBatchWithTargets>> rows =
      db::ListSocialPublisherPublishingBatchesForPostPollByEnvironment(
          g_store, Context::Background(), "", kPollLimit);
  return rows && rows->size() == static_cast<size_t>(kPollLimit);
}

bool StoreCreate(const std::string& prefix) {
  db::SocialPublisherPublishBatchPO batch =
      testsupport::SocialBatchRow(7, "profile-7-", prefix + "batch");
  std::vector<db::SocialPublisherPublishTargetPO> targets;
  for (int i = 0; i < kTargetsPerCreation; ++i) {
    targets.push_back(testsupport::SocialTargetRow(batch, prefix + "acc" + std::to_string(i),
                                                   prefix + "t" + std::to_string(i)));
  }
  return db::CreateSocialPublisherBatchWithTargets(g_store, Context::Background(), &batch, &targets)
      .ok();
}

// The captured creation with every text parameter that starts with the captured prefix given the
// new one, so each replay writes fresh keys.
bool RawCreate(const std::string& prefix) {
  std::vector<Sent> statements = g_create;
  for (Sent& s : statements) {
    for (auto& p : s.params) {
      if (p && p->starts_with(g_create_prefix)) p = prefix + p->substr(g_create_prefix.size());
    }
  }
  return RawReplaySent(g_raw, statements);
}

void BM_PublishingPollStore(benchmark::State& s) {
  RunCalls(s, Side::kStore, "store poll failed", [] { return StorePoll(); });
}
void BM_PublishingPollRawLibpq(benchmark::State& s) {
  RunCalls(s, Side::kRaw, "raw poll failed", [] { return RawReplaySent(g_raw, g_poll); });
}
void BM_CreateBatchStore(benchmark::State& s) {
  RunCalls(s, Side::kStore, "store creation failed", [] { return StoreCreate(NextPrefix("s")); });
}
void BM_CreateBatchRawLibpq(benchmark::State& s) {
  RunCalls(s, Side::kRaw, "raw creation failed", [] { return RawCreate(NextPrefix("r")); });
}

// `batches` batches of 100 users, the first `publishing` of them publishing with three targets
// each that wait for their poll.
bool Seed(const Context& ctx, const orm::Session& session, int64_t batches, int64_t publishing) {
  const std::string n = std::to_string(batches);
  const std::string p = std::to_string(publishing);
  return Check(session.Exec(ctx,
                            "INSERT INTO social_publisher_publish_batches (batch_id, profile_id, "
                            "user_id, post_payload, validation_result, source_snapshot, status, "
                            "created_at, updated_at) SELECT 'seed-' || i, 'profile-' || (i % 100), "
                            "i % 100, '{\"title\":\"t\",\"content\":\"c\",\"hashtags\":[],"
                            "\"media\":[]}', '{}', '{}', CASE WHEN i <= " +
                                p +
                                " THEN 'publishing' ELSE 'draft' END, now() - i * interval '1 "
                                "second', now() - i * interval '1 second' "
                                "FROM generate_series(1, " +
                                n + ") AS i"),
               "seed batches") &&
         Check(
             session.Exec(ctx,
                          "INSERT INTO social_publisher_publish_targets (target_id, batch_id, "
                          "profile_id, social_account_id, user_id, platform, provider_post_id, "
                          "post_payload, platform_settings, publish_enabled, status, "
                          "provider_response, created_at, updated_at, last_synced_at) "
                          "SELECT 'seed-' || i || '-' || k, 'seed-' || i, 'profile-' || (i % 100), "
                          "'acc-' || k, i % 100, 'youtube', 'post-' || i || '-' || k, "
                          "'{\"title\":\"t\",\"content\":\"c\",\"hashtags\":[],\"media\":[]}', "
                          "'{}', TRUE, 'publishing', '{}', now(), now(), "
                          "CASE WHEN (i + k) % 7 = 0 THEN NULL ELSE now() - (i % 977) * "
                          "interval '1 second' END "
                          "FROM generate_series(1, " +
                              p + ") AS i, generate_series(1, 3) AS k"),
             "seed targets") &&
         Check(session.Exec(ctx, "ANALYZE"), "analyze");
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  const bool smoke = SmokeRun();
  Result<orm::Session> session = OpenStore(ctx, dsn, 1);
  if (!Check(session, "open")) return 1;
  g_store = db::Database(*session, false);
  g_raw = ConnectRaw(dsn);
  if (g_raw == nullptr) return 1;
  if (!Check(db::EnsureSocialPublisherTables(&g_store, ctx), "set-up")) return 1;
  // The smoke run seeds 10^3 batches, 10^2 of them publishing (the poll still fills its limit).
  if (!Seed(ctx, *session, smoke ? 1'000 : 100'000, smoke ? 100 : 10'000)) return 1;

  bool ok = true;
  g_poll = Capture([] { return StorePoll(); }, &ok);
  g_create_prefix = NextPrefix("c");
  g_create = Capture([] { return StoreCreate(g_create_prefix); }, &ok);
  if (!ok || g_poll.size() != 1 + 2 * kPollLimit || g_create.size() != 4 ||
      !RawReplaySent(g_raw, g_poll) || !RawCreate(NextPrefix("r"))) {
    std::fprintf(stderr, "capture of the poll or the creation failed\n");
    return 1;
  }

  benchmark::RegisterBenchmark("BM_PublishingPollStore", BM_PublishingPollStore)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_PublishingPollRawLibpq", BM_PublishingPollRawLibpq)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_CreateBatchStore", BM_CreateBatchStore)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_CreateBatchRawLibpq", BM_CreateBatchRawLibpq)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatio(reporter, "BM_PublishingPollStore", "BM_PublishingPollRawLibpq",
             "publishing-batch poll, limit 100");
  PrintRatio(reporter, "BM_CreateBatchStore", "BM_CreateBatchRawLibpq",
             "batch creation with 10 targets");
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "social_publisher_bench", zelnor::bench::Run);
}
