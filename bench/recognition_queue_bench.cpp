// The gallery recognition listing and the review decision against the same statements over raw
// libpq, on the same server in the same run (paired, interleaved repetitions in a scratch
// database), over 10^5 templates (10^4 under bench/run-smoke) with 10^3 open recognition jobs, half
// on live rows and half in staged revisions, with the two recognition indexes of the TV schema
// release built here (idx_templates_video_recognition_open, idx_templates_candidate_recognition):
//   - PendingReviewMedia, pages of 100: the first page (cursor (0, "", 0)) and the last (the cursor
//     after 900 jobs; 10^3 jobs make ten pages), one statement each; the plans of both are printed,
//     and a keyset page must cost the same however far the cursor is;
//   - DecideGalleryReview, a rejection of a first publication (row lock, update, audit insert), one
//     template a call from a pool of 10^3 (half for each side), the pool reset before every run.
// The raw side replays the texts the store sent (captured once), the decision with the template
// id swapped. Prints each pair's ratio and statements per call; a ratio only when the counts agree.
// The listing's third index, the staged branch's (db::kStagedRecognitionOpenIndex), is built here
// too. After the pairs, the staged jobs are raised to 10^3 and then to 10^4 and the plans of the
// first and the last page are printed again at each count, with the rows each branch's scan read
// (rows returned plus rows its filter removed): about one page per branch, whatever the count.
// Needs ZELNOR_TEST_POSTGRES_DSN (skips with a message without it).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/scratch_database.h"
#include "bench/store_vs_raw.h"
#include "zelnor/base/context.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/templaterecords/records.h"
#include "zelnor/database/publishing/templatereview/recognition_queue.h"
#include "zelnor/database/publishing/templatereview/review_decisions.h"
#include "zelnor/database/publishing/templates/records.h"
#include "zelnor/database/publishing/tvchannel/tv_channel.h"
#include "zelnor/orm/session.h"

namespace zelnor::bench {
namespace {

namespace db = zelnor::database;

constexpr int kJobs = 1000;
constexpr int kPage = 100;
constexpr int kDecisionPool = 1000;  // templates 1..1000: 1..500 the store's, 501..1000 raw
constexpr int kDecisionsPerRun = 500;

orm::Session g_session;
db::Database g_store;
PGconn* g_raw = nullptr;
db::RecognitionTask g_lastCursor;
std::vector<Sent> g_firstSent, g_lastSent, g_decisionSent;
int64_t g_decisionCapturedID = 0;
int64_t g_nextStore = 0, g_nextRaw = 0;

bool Page(const db::RecognitionTask& after) {
  Result<std::vector<db::RecognitionTask>> page =
      db::PendingReviewMedia(g_store, Context::Background(), after, kPage);
  return page.has_value() && page->size() == static_cast<size_t>(kPage);
}

bool Decide(int64_t id) {
  db::GalleryDecision d;
  d.OperatorID = 777777777;
  d.Reason = "not for the gallery";
  Result<std::optional<db::GalleryReviewResult>> r =
      db::DecideGalleryReview(g_store, Context::Background(), id, d);
  if (!r)
    std::fprintf(stderr, "decide %lld: %s\n", static_cast<long long>(id), r.error().Text().c_str());
  return r.has_value() && r->has_value();
}

bool RawDecide(int64_t id) {
  const std::string from = std::to_string(g_decisionCapturedID);
  std::vector<Sent> sent = g_decisionSent;
  for (Sent& s : sent) {
    for (auto& p : s.params) {
      if (p && *p == from) p = std::to_string(id);
    }
  }
  return RawReplaySent(g_raw, sent);
}

bool ResetPool() {
  Result<int64_t> r = g_session.Exec(
      Context::Background(),
      "UPDATE templates SET status = 'pending', is_published = false, reviewed_by = NULL, "
      "reviewed_at = NULL WHERE id <= ?",
      kDecisionPool);
  g_nextStore = 1;
  g_nextRaw = kDecisionPool / 2 + 1;
  return r.has_value();
}

void BM_FirstPageStore(benchmark::State& s) {
  RunCalls(s, Side::kStore, "first page", [] { return Page({}); });
}
void BM_FirstPageRawLibpq(benchmark::State& s) {
  RunCalls(s, Side::kRaw, "raw first page", [] { return RawReplaySent(g_raw, g_firstSent); });
}
void BM_LastPageStore(benchmark::State& s) {
  RunCalls(s, Side::kStore, "last page", [] { return Page(g_lastCursor); });
}
void BM_LastPageRawLibpq(benchmark::State& s) {
  RunCalls(s, Side::kRaw, "raw last page", [] { return RawReplaySent(g_raw, g_lastSent); });
}
void BM_DecisionStore(benchmark::State& s) {
  if (!ResetPool()) {
    s.SkipWithError("reset");
    return;
  }
  RunCalls(s, Side::kStore, "decision", [] { return Decide(g_nextStore++); });
}
void BM_DecisionRawLibpq(benchmark::State& s) {
  if (!ResetPool()) {
    s.SkipWithError("reset");
    return;
  }
  RunCalls(s, Side::kRaw, "raw decision", [] { return RawDecide(g_nextRaw++); });
}
BENCHMARK(BM_FirstPageStore)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstPageRawLibpq)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LastPageStore)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LastPageRawLibpq)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecisionStore)->Unit(benchmark::kMicrosecond)->Iterations(kDecisionsPerRun - 10);
BENCHMARK(BM_DecisionRawLibpq)->Unit(benchmark::kMicrosecond)->Iterations(kDecisionsPerRun - 10);

bool Exec(const Context& ctx, const std::string& sql, const char* what) {
  Result<int64_t> r = g_session.Exec(ctx, sql);
  if (!r) std::fprintf(stderr, "%s: %s\n", what, r.error().Text().c_str());
  return r.has_value();
}

// Templates 1..n; of them the pool 1..1000 are pending first publications, and 1000 jobs spread
// over the rest: odd ones live ("pending" with a binding), even ones staged revisions.
bool Seed(const Context& ctx) {
  const int templates = SmokeRun() ? 10000 : 100000;
  if (!Check(g_session.AutoMigrate<db::TemplatesPO, db::TemplateAuditLogPO>(ctx), "migrate")) {
    return false;
  }
  for (std::string_view sql : db::TVTableDDL()) {
    if (!Exec(ctx, std::string(sql), "tables")) return false;
  }
  const int stride = (templates - kDecisionPool) / kJobs;
  const std::string n = std::to_string(templates);
  const std::string jobs = "(g > " + std::to_string(kDecisionPool) + " AND (g - " +
                           std::to_string(kDecisionPool) + ") % " + std::to_string(stride) +
                           " = 0)";
  return Exec(ctx,
              "INSERT INTO templates (user_id, source_type, source_id, name, status, "
              "is_published, publicly_visible, created_at, updated_at, "
              "publication_media_binding, video_recognition_status, video_recognition_meta, "
              "review_status, review_revision_id, review_content) "
              "SELECT 1, 'resource', 'r' || g, 'template ' || g, "
              "CASE WHEN g <= " +
                  std::to_string(kDecisionPool) +
                  " THEN 'pending' ELSE 'approved' END, "
                  "g > " +
                  std::to_string(kDecisionPool) +
                  ", true, now(), now(), "
                  "jsonb_build_object('resource_id', 'r' || g, 'object_key', 'k' || g, "
                  "'media_version', md5(g::text), 'size', 1), "
                  "CASE WHEN " +
                  jobs +
                  " AND g % 2 = 1 THEN 'pending' ELSE 'succeeded' END, "
                  "jsonb_build_object('task_queue', 'q', 'generation', 1), "
                  "CASE WHEN " +
                  jobs +
                  " AND g % 2 = 0 THEN 'pending' ELSE '' END, "
                  "CASE WHEN " +
                  jobs +
                  " AND g % 2 = 0 THEN 'rev-' || g ELSE '' END, "
                  "CASE WHEN " +
                  jobs +
                  " AND g % 2 = 0 THEN jsonb_build_object("
                  "'media_binding', jsonb_build_object('media_version', md5('staged' || g)), "
                  "'video_recognition', jsonb_build_object('status', 'pending', 'generation', 2, "
                  "'task_queue', 'q'), 'name', 'staged ' || g, 'tags', '[]'::jsonb, "
                  "'publicly_visible', true) END "
                  "FROM generate_series(1, " +
                  n + ") g",
              "templates") &&
         Exec(ctx,
              "CREATE INDEX idx_templates_video_recognition_open ON templates (id) "
              "WHERE video_recognition_status IN ('pending', 'running')",
              "open index") &&
         Exec(ctx,
              "CREATE INDEX idx_templates_candidate_recognition ON templates USING gin "
              "((review_content -> 'video_recognition') jsonb_path_ops) "
              "WHERE deleted_at IS NULL AND review_status IN ('pending', 'rejected')",
              "candidate index") &&
         Exec(ctx, std::string(db::kStagedRecognitionOpenIndex), "staged index") &&
         Exec(ctx, "ANALYZE", "analyze");
}

// The plans of the first and the last page with `staged` open staged jobs: staged jobs are added
// to templates without a job until there are that many.
bool PrintPlansWithStagedJobs(const Context& ctx, int staged) {
  Result<orm::ResultSet> have = g_session.Query(
      ctx, "SELECT count(*) FROM templates WHERE review_status = 'pending' AND id > ?",
      kDecisionPool);
  if (!Check(have, "staged count")) return false;
  const int64_t add = staged - have->At(0, 0).int_value();
  if (add > 0 &&
      !Exec(ctx,
            "UPDATE templates SET review_status = 'pending', review_revision_id = 'rev-' || id, "
            "review_content = jsonb_build_object('media_binding', jsonb_build_object("
            "'media_version', md5('staged' || id)), 'video_recognition', jsonb_build_object("
            "'status', 'pending', 'generation', 2, 'task_queue', 'q'), 'name', 'staged ' || id, "
            "'tags', '[]'::jsonb, 'publicly_visible', true) WHERE id IN (SELECT id FROM templates "
            "WHERE id > " +
                std::to_string(kDecisionPool) +
                " AND review_status = '' AND "
                "video_recognition_status = 'succeeded' ORDER BY id % 7, id LIMIT " +
                std::to_string(add) + ")",
            "staged jobs")) {
    return false;
  }
  if (!Exec(ctx, "ANALYZE templates", "analyze")) return false;
  std::vector<db::RecognitionTask> all;
  db::RecognitionTask cursor;
  for (;;) {
    Result<std::vector<db::RecognitionTask>> next =
        db::PendingReviewMedia(g_store, ctx, cursor, 1000);
    if (!Check(next, "listing")) return false;
    if (next->empty()) break;
    all.insert(all.end(), next->begin(), next->end());
    cursor = next->back();
  }
  if (all.size() <= static_cast<size_t>(kPage)) return false;
  const db::RecognitionTask last = all[all.size() - kPage - 1];
  bool ok = true;
  const std::vector<Sent> first = Capture([] { return Page({}); }, &ok);
  const std::vector<Sent> lastSent = Capture([&] { return Page(last); }, &ok);
  if (!ok || first.size() != 1 || lastSent.size() != 1) return false;
  std::printf("%d open staged jobs, %zu jobs in all:\n", staged, all.size());
  PrintPlan(g_raw, "first page", "(ANALYZE, BUFFERS) " + first[0].sql, first[0].params,
            "an index on the listing's keys");
  PrintPlan(g_raw, "last page", "(ANALYZE, BUFFERS) " + lastSent[0].sql, lastSent[0].params,
            "an index on the listing's keys");
  return true;
}

int Run(const std::string& dsn) {
  const Context ctx = Context::Background();
  if (!OpenStoreAndRaw(ctx, dsn, &g_session, &g_raw)) return 1;
  g_store = db::Database(g_session, false);
  g_store.GalleryRecognitionQueue = "q";
  if (!Seed(ctx)) return 1;

  // The cursor of the last page: the 900th job.
  db::RecognitionTask cursor;
  int listed = 0;
  for (int page = 0; page < kJobs / kPage - 1; ++page) {
    Result<std::vector<db::RecognitionTask>> next =
        db::PendingReviewMedia(g_store, ctx, cursor, kPage);
    if (!Check(next, "listing") || next->size() != static_cast<size_t>(kPage)) {
      std::fprintf(stderr, "listing: a short page\n");
      return 1;
    }
    listed += static_cast<int>(next->size());
    cursor = next->back();
  }
  g_lastCursor = cursor;
  bool ok = true;
  g_firstSent = Capture([] { return Page({}); }, &ok);
  g_lastSent = Capture([] { return Page(g_lastCursor); }, &ok);
  g_decisionCapturedID = kDecisionPool;  // decided here, then reset with the pool
  g_decisionSent = Capture([] { return Decide(g_decisionCapturedID); }, &ok);
  if (!ok || g_firstSent.size() != 1 || g_lastSent.size() != 1 || g_decisionSent.size() < 4 ||
      !ResetPool() || !RawReplaySent(g_raw, g_firstSent) || !RawDecide(g_decisionCapturedID) ||
      !ResetPool()) {
    std::fprintf(stderr, "capture failed\n");
    return 1;
  }
  std::printf("%d jobs listed before the last page\n", listed);
  PrintPlan(g_raw, "first page", "(ANALYZE, BUFFERS) " + g_firstSent[0].sql, g_firstSent[0].params,
            "an index on the listing's keys");
  PrintPlan(g_raw, "last page", "(ANALYZE, BUFFERS) " + g_lastSent[0].sql, g_lastSent[0].params,
            "an index on the listing's keys");

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatio(reporter, "BM_FirstPageStore", "BM_FirstPageRawLibpq",
             "PendingReviewMedia, first page of 100");
  PrintRatio(reporter, "BM_LastPageStore", "BM_LastPageRawLibpq",
             "PendingReviewMedia, last page of 100 (after 900 jobs)");
  PrintRatio(reporter, "BM_DecisionStore", "BM_DecisionRawLibpq",
             "DecideGalleryReview, a rejection");
  for (int staged : {1000, SmokeRun() ? 5000 : 10000}) {
    if (!PrintPlansWithStagedJobs(ctx, staged)) {
      std::fprintf(stderr, "plans with %d staged jobs failed\n", staged);
      return 1;
    }
  }
  return 0;
}

}  // namespace
}  // namespace zelnor::bench

int main(int argc, char** argv) {
  return zelnor::bench::RunStoreVsRaw(argc, argv, 5, "recognition_queue_bench", zelnor::bench::Run);
}
