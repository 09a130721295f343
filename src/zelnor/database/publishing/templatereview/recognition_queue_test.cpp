/*
 * Checks the gallery recognition queue against a database: a job's path from listing through queue
 * resolution, start and finish, and the writes that create or restart jobs (registration,
 * confirmation, retry). Helpers of the base fixture put a template into a given state, the call
 * under test runs, and the row is read again and decoded per view, live or staged. A statement
 * recorder shared by the fixture is cleared just before a call, so that its counts belong to that
 * call alone. Further tests cover the two internal JSON helpers without a database, query plans at
 * 100,000 rows, lock order between threads, and the listing on both PostgreSQL and SQLite.
 */
#include "zelnor/database/publishing/templatereview/recognition_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/plan_check.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/json/value.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/publishing/templatereview/recognition_queue_internal.h"
#include "zelnor/database/publishing/templatereview/review_decisions.h"
#include "zelnor/database/publishing/templates/review_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::ReviewBinding;
using testsupport::ReviewMeta;
using testsupport::ReviewQueueTest;

// Starts from a view at media "v1", generation 3, and changes one part of the job or the status
// per case. The job with template id 99 still matches, because the id is not part of the
// comparison; callers have to load the right row themselves.
TEST(RecognitionTaskTest, Matches) {
  TemplatesPO view;
  view.PublicationMediaBinding = orm::Json(ReviewBinding("v1"));
  view.VideoRecognitionStatus = "running";
  view.VideoRecognitionMeta = orm::Json(ReviewMeta(3));
  struct Case {
    const char* name;
    RecognitionTask job;
    std::optional<std::string> status;
    bool want;
  } cases[] = {
      {"current, running", {1, "v1", 3}, "running", true},
      {"current, pending", {99, "v1", 3}, "pending", true},
      {"finished", {1, "v1", 3}, "succeeded", false},
      {"other generation", {1, "v1", 2}, "running", false},
      {"other media", {1, "v2", 3}, "running", false},
      {"empty media version", {1, "", 3}, "running", false},
      {"generation 0", {1, "v1", 0}, "running", false},
  };
  // The status set here replaces the one given at the top, so the binding and the generation are
  // what stays fixed across cases.
  for (const Case& c : cases) {
    view.VideoRecognitionStatus = c.status;
    Result<bool> m = matches(c.job, view);
    ZELNOR_ASSERT_OK(m) << c.name;
    EXPECT_EQ(*m, c.want) << c.name;
  }
  // A generation that is a string is an error and not a plain false, so a caller can tell damaged
  // stored JSON from a job that is out of date.
  view.VideoRecognitionMeta = orm::Json("{\"generation\":\"x\"}");
  EXPECT_FALSE(matches({1, "v1", 3}, view).has_value()) << "stored meta that does not decode";
}

// The staged JSON is spliced, not decoded and written anew. 1.50 would lose its last zero as a
// number, and 9007199254740993 is 2^53 + 1, which a double cannot hold and would turn into
// 9007199254740992.
TEST(WithCandidateRecognitionTest, OtherMembersKeepTheirBytes) {
  VideoRecognition r;
  r.Status = "pending";
  r.Meta.Generation = 2;
  Result<std::string> out = withCandidateRecognition(
      "{\"z\":1.50,\"video_recognition\":{\"old\":true},\"a\":{\"n\":9007199254740993}}", r);
  ZELNOR_ASSERT_OK(out);
  // The old member is replaced as a whole, so "old" is gone. The keys come out sorted (a,
  // video_recognition, z) although the input had z first.
  EXPECT_EQ(*out,
            "{\"a\":{\"n\":9007199254740993},\"video_recognition\":{\"duration_seconds\":null,"
            "\"language\":null,\"aspect_ratio\":null,\"generation\":2,\"sources\":null,"
            "\"status\":\"pending\"},\"z\":1.50}");
  // Content that is valid JSON but no object has no place for the member and is refused.
  EXPECT_FALSE(withCandidateRecognition("[1]", r).has_value());
}

// Guards the wire names of the request, which differ from the field names: expected_review_version
// fills ReviewVersion.
TEST(RetryRecognitionRequestTest, JsonKeys) {
  RetryRecognitionRequest req;
  ZELNOR_ASSERT_OK(
      json::Unmarshal("{\"view\":\"review\",\"media_version\":\"v\","
                      "\"expected_generation\":0,\"expected_review_version\":\"t\"}",
                      &req));
  EXPECT_EQ(req.View, "review");
  // A sent 0 must arrive as a present value. The field is optional so that a missing generation,
  // which a retry refuses, stays distinct from generation 0.
  EXPECT_EQ(req.ExpectedGeneration, std::optional<int64_t>(0));
  EXPECT_EQ(req.ReviewVersion, "t");
}

// Adds readers that fetch the row afresh on each call, so an assertion sees what was stored and
// not what a call returned.
class RecognitionQueueTest : public ReviewQueueTest {
 protected:
  // Walks the whole listing the way a worker does, passing the last job of a page as the cursor of
  // the next. It stops at an empty page, not at a short one: 1000 jobs at 100 a page take 11
  // calls. A failed page is reported and ends the walk with the jobs found so far.
  std::vector<RecognitionTask> All(int64_t page = 1000) {
    std::vector<RecognitionTask> out;
    RecognitionTask after;
    for (;;) {
      Result<std::vector<RecognitionTask>> next = PendingReviewMedia(pub_, ctx_, after, page);
      ZELNOR_EXPECT_OK(next);
      if (!next || next->empty()) return out;
      out.insert(out.end(), next->begin(), next->end());
      after = next->back();
    }
  }
  // Tuples bring equality and an ordering by id, media version and generation, the same order the
  // listing promises, so the results can be compared and tested for sortedness directly.
  static std::vector<std::tuple<int64_t, std::string, int64_t>> Triples(
      const std::vector<RecognitionTask>& jobs) {
    std::vector<std::tuple<int64_t, std::string, int64_t>> out;
    for (const RecognitionTask& j : jobs) {
      out.emplace_back(j.TemplateID, j.MediaVersion, j.RecognitionGeneration);
    }
    return out;
  }
  // Decodes the recognition columns of the live row. A decoding failure is recorded and a default
  // value returned, since a helper with a result cannot end the test with a fatal assertion.
  VideoRecognition LiveRecognition(int64_t id) {
    Result<VideoRecognition> r = Recognition(Row(id));
    ZELNOR_EXPECT_OK(r);
    return r ? *r : VideoRecognition();
  }
  // The same for the staged side: the row is first turned into its latest publication view, and
  // the recognition is read from that view.
  VideoRecognition StagedRecognition(int64_t id) {
    Result<TemplatesPO> view = LatestTemplatePublication(Row(id));
    ZELNOR_EXPECT_OK(view);
    if (!view) return VideoRecognition();
    Result<VideoRecognition> r = Recognition(*view);
    ZELNOR_EXPECT_OK(r);
    return r ? *r : VideoRecognition();
  }
};

// Template 4 holds ("live-4", 1) in both views and counts once, even though its live status is
// pending and its staged one running: the status is not part of the triple. Template 2 holds
// ("live-2", 3) and ("staged", 5) and counts twice.
TEST_F(RecognitionQueueTest, ListingPagesByTripleAndCoversEveryJobOnce) {
  // 800 templates, each a live job; every fourth with the same triple in its staged revision,
  // and every other even one with a staged job of its own: 10^3 jobs.
  Run("INSERT INTO templates (name, status, is_published, publicly_visible, "
      "publication_media_binding, video_recognition_status, video_recognition_meta, "
      "review_status, review_revision_id, review_content) "
      "SELECT 't' || i, 'approved', true, true, "
      "jsonb_build_object('media_version', 'live-' || (i % 7)), "
      "CASE WHEN i % 3 = 0 THEN 'running' ELSE 'pending' END, "
      "jsonb_build_object('generation', 1 + i % 4), "
      "CASE WHEN i % 2 = 0 THEN 'pending' ELSE '' END, "
      "CASE WHEN i % 2 = 0 THEN 'rev' ELSE '' END, "
      "CASE WHEN i % 4 = 0 THEN jsonb_build_object('media_binding', "
      "jsonb_build_object('media_version', 'live-' || (i % 7)), 'video_recognition', "
      "jsonb_build_object('status', 'running', 'generation', 1 + i % 4)) "
      "WHEN i % 2 = 0 THEN jsonb_build_object('media_binding', "
      "jsonb_build_object('media_version', 'staged'), 'video_recognition', "
      "jsonb_build_object('status', 'pending', 'generation', 5)) END "
      "FROM generate_series(1, 800) AS i");
  // Not listed: finished, no media version, generation 0, soft-deleted, staged but approved.
  Run("INSERT INTO templates (name, publication_media_binding, video_recognition_status, "
      "video_recognition_meta, deleted_at, review_status, review_content) VALUES "
      "('done', '{\"media_version\":\"v\"}', 'succeeded', '{\"generation\":1}', NULL, '', NULL), "
      "('empty', '{\"media_version\":\"\"}', 'pending', '{\"generation\":1}', NULL, '', NULL), "
      "('zero', '{\"media_version\":\"v\"}', 'pending', '{\"generation\":0}', NULL, '', NULL), "
      "('gone', '{\"media_version\":\"v\"}', 'pending', '{\"generation\":1}', now(), '', NULL), "
      "('nomedia', NULL, 'pending', '{\"generation\":1}', NULL, '', NULL), "
      "('approved', NULL, NULL, NULL, NULL, 'approved', "
      "'{\"media_binding\":{\"media_version\":\"v\"},\"video_recognition\":"
      "{\"status\":\"pending\",\"generation\":1}}')");
  const int64_t expected = 800 + 200;  // live jobs, plus the staged ones with a triple of their own

  const std::vector<RecognitionTask> all = All(1000);
  ASSERT_EQ(static_cast<int64_t>(all.size()), expected);
  // Page size 1 puts the two jobs of template 2 on different pages, so a cursor that compared ids
  // alone would lose the second. Size 7 ends on a short page of 6, and size 100 divides the 1000
  // jobs evenly and ends on an empty page.
  for (int64_t page : {1, 7, 100}) {
    SCOPED_TRACE(page);
    EXPECT_EQ(Triples(All(page)), Triples(all));
  }
  std::set<std::tuple<int64_t, std::string, int64_t>> unique;
  for (const auto& t : Triples(all)) unique.insert(t);
  EXPECT_EQ(unique.size(), all.size()) << "a triple held by both views is listed once";
  const auto triples = Triples(all);
  // Sorted here and unique above together mean strictly ascending triples, which is what lets a
  // cursor neither repeat nor skip a job.
  EXPECT_TRUE(std::is_sorted(triples.begin(), triples.end()));

  // Both views come from one statement, and the limit counts the merged jobs: 3 in all, not 3 per
  // view.
  statements_.Clear();
  Result<std::vector<RecognitionTask>> first = PendingReviewMedia(pub_, ctx_, {}, 3);
  ZELNOR_ASSERT_OK(first);
  EXPECT_EQ(first->size(), 3u);
  EXPECT_EQ(statements_.Sent(), 1u);
}

// At 10^5 templates with 10^3 open live jobs and 10^3 or 10^4 open staged ones, with the two
// indexes the listing walks, the first page and the last each read about one page per branch
// (the rows a scan returned plus those its filter removed), however many jobs are open.
TEST_F(RecognitionQueueTest, APageReadsAboutOnePagePerBranch) {
  constexpr int64_t kPage = 100;
  Run("CREATE INDEX idx_templates_video_recognition_open ON templates (id) "
      "WHERE video_recognition_status IN ('pending', 'running')");
  std::string staged(kStagedRecognitionOpenIndex);
  // Uses the shipped index definition, so a change to it is tested here too. The 13 characters
  // removed are the space and CONCURRENTLY; PostgreSQL refuses that form inside a transaction
  // block, while the plain form builds the same index anywhere.
  Run(staged.replace(staged.find(" CONCURRENTLY"), 13, ""));
  // The second round has ten times the staged jobs under the same read limit, so a cost that grows
  // with the number of open jobs would show.
  for (int64_t stagedJobs : {1000, 10000}) {
    SCOPED_TRACE(stagedJobs);
    // TRUNCATE empties the table but keeps both indexes, so they need not be created again for the
    // second round.
    Run("TRUNCATE templates CASCADE");
    // Live jobs on every 100th template, staged ones on every (10^5 / stagedJobs)th other one.
    Run("INSERT INTO templates (name, status, is_published, publicly_visible, "
        "publication_media_binding, video_recognition_status, video_recognition_meta, "
        "review_status, review_revision_id, review_content) "
        "SELECT 't' || g, 'approved', true, true, "
        "jsonb_build_object('media_version', md5(g::text)), "
        "CASE WHEN g % 100 = 0 THEN 'pending' ELSE 'succeeded' END, "
        "jsonb_build_object('generation', 1), "
        "CASE WHEN g % " +
        std::to_string(100000 / stagedJobs) +
        " = 1 THEN 'pending' ELSE '' END, "
        "'rev', "
        "CASE WHEN g % " +
        std::to_string(100000 / stagedJobs) +
        " = 1 THEN jsonb_build_object("
        "'media_binding', jsonb_build_object('media_version', md5('s' || g)), "
        "'video_recognition', jsonb_build_object('status', 'pending', 'generation', 2)) END "
        "FROM generate_series(1, 100000) g");
    // Gives the planner statistics on the rows just loaded; without them its choice of plan could
    // rest on estimates that do not fit this data.
    Run("ANALYZE templates");
    // The cursor of the last page: every job but the last page's.
    std::vector<RecognitionTask> all = All(1000);
    // 1000 staged jobs sit on every 100th row and 10000 on every 10th, at remainder 1. Live jobs
    // sit at remainder 0, so no template has both and the totals are 2000 and 11000.
    ASSERT_EQ(static_cast<int64_t>(all.size()), 1000 + stagedJobs);
    // With 2000 jobs this is index 1899, so the page after it holds indexes 1900 to 1999: exactly
    // one full page.
    const RecognitionTask last = all[all.size() - kPage - 1];
    for (const RecognitionTask& after : {RecognitionTask{}, last}) {
      SCOPED_TRACE(after.TemplateID);
      statements_.Clear();
      Result<std::vector<RecognitionTask>> page = PendingReviewMedia(pub_, ctx_, after, kPage);
      ZELNOR_ASSERT_OK(page);
      ASSERT_EQ(page->size(), static_cast<size_t>(kPage));
      // The statement explained below is the one the listing really sent, not a copy of its SQL
      // kept in the test, so the plan follows any change to the query.
      const std::vector<testsupport::StatementRecorder::Statement> sent = statements_.Statements();
      ASSERT_EQ(sent.size(), 1u);
      ZELNOR_ASSERT_OK_AND_ASSIGN(const std::string text,
                                  ::zelnor::testsupport::PlanJSON(ctx_, db_, sent[0]));
      ZELNOR_ASSERT_OK_AND_ASSIGN(json::Value plan, json::Parse(text));
      ASSERT_TRUE(plan.IsArray() && !plan.Items().empty());
      std::vector<const json::Value*> nodes;
      ::zelnor::testsupport::PlanNodes(*plan.Items()[0].Find("Plan"), &nodes);
      int scans = 0;
      // Sort, limit and append nodes name no relation and are passed over. What remains are the
      // nodes that fetch rows of templates.
      for (const json::Value* n : nodes) {
        const json::Value* relation = n->Find("Relation Name");
        if (relation == nullptr || !relation->IsString() || relation->AsString() != "templates") {
          continue;
        }
        ++scans;
        // Rows thrown away by a filter count as read. A scan of the whole table that returned a
        // single page would look cheap by its returned rows alone.
        const int64_t read =
            ::zelnor::testsupport::PlanCount(n->Find("Actual Rows")) +
            ::zelnor::testsupport::PlanCount(n->Find("Rows Removed by Filter")) +
            ::zelnor::testsupport::PlanCount(n->Find("Rows Removed by Index Recheck"));
        const json::Value* type = n->Find("Node Type");
        const json::Value* index = n->Find("Index Name");
        // Twice the page leaves some slack for the planner but is far below the 1000 or 10000 open
        // jobs that a branch would read if it did not stop early.
        EXPECT_LE(read, 2 * kPage)
            << (type != nullptr && type->IsString() ? type->AsString() : "") << " "
            << (index != nullptr && index->IsString() ? index->AsString() : "");
      }
      // One scan for each branch. The exact count also keeps the loop above from passing because
      // no node matched.
      EXPECT_EQ(scans, 2);
    }
  }
}

// Both views hold the same triple, so one job stands for two stored recognitions, and start and
// finish have to move both along together.
TEST_F(RecognitionQueueTest, BeginAndFinishOnBothViewsInOneTransaction) {
  TemplatesPO row = Staged();
  LiveJob(row.ID, "v1", "pending", 2, "q-live");
  StagedJob(row.ID, "v1", "pending", 2, "q-staged");
  const RecognitionTask job{row.ID, "v1", 2};
  ASSERT_EQ(Triples(All()), Triples({job})) << "listed once";

  Result<std::string> queue = ResolveGalleryRecognitionQueue(pub_, ctx_, job);
  ZELNOR_ASSERT_OK(queue);
  // The job is current in both views, which makes the order of the lookup visible: the live queue
  // wins.
  EXPECT_EQ(*queue, "q-live");

  const Time updatedBefore = Row(row.ID).UpdatedAt;
  statements_.Clear();
  Result<std::optional<PublicationMediaBinding>> binding = BeginRecognition(pub_, ctx_, job);
  ZELNOR_ASSERT_OK(binding);
  ASSERT_TRUE(binding->has_value());
  EXPECT_EQ((*binding)->MediaVersion, "v1");
  // A single UPDATE for both views means that no reader can find one of them running and the other
  // still pending.
  EXPECT_EQ(Writes().size(), 1u) << "one plain update of both views";
  EXPECT_EQ(LiveRecognition(row.ID).Status, "running");
  EXPECT_EQ(StagedRecognition(row.ID).Status, "running");
  EXPECT_EQ(Row(row.ID).UpdatedAt, updatedBefore) << "updated_at is left alone";

  MediaValues values;
  values.DurationSeconds = 12;
  values.Language = "en";
  values.AspectRatio = "16:9";
  ZELNOR_ASSERT_OK(FinishRecognition(pub_, ctx_, job, values, true));
  // The result reaches both views, and the source of a value carries the generation of the job
  // that produced it, here 2.
  for (const VideoRecognition& r : {LiveRecognition(row.ID), StagedRecognition(row.ID)}) {
    EXPECT_EQ(r.Status, "succeeded");
    EXPECT_EQ(r.Values.Language, "en");
    ASSERT_TRUE(r.Meta.Sources.has_value());
    EXPECT_EQ(r.Meta.Sources->at("language").Kind, "machine");
    EXPECT_EQ(r.Meta.Sources->at("language").Generation, 2);
  }
  EXPECT_TRUE(All().empty());

  // A worker that comes late gets no error, only an empty binding. The finish below reports a
  // failure on purpose: if it were applied, it would turn a succeeded recognition into a failed
  // one.
  statements_.Clear();
  binding = BeginRecognition(pub_, ctx_, job);
  ZELNOR_ASSERT_OK(binding);
  EXPECT_FALSE(binding->has_value()) << "a finished job is no longer current";
  ZELNOR_ASSERT_OK(FinishRecognition(pub_, ctx_, job, values, false));
  EXPECT_TRUE(Writes().empty());
  queue = ResolveGalleryRecognitionQueue(pub_, ctx_, job);
  ZELNOR_ASSERT_OK(queue);
  EXPECT_EQ(*queue, "");
}

// The live view does not hold media "v2", so the queue lookup falls through to the staged
// revision, and the finish has to leave the live columns as they were.
TEST_F(RecognitionQueueTest, StagedOnlyJobAndFailure) {
  TemplatesPO row = Staged();
  StagedJob(row.ID, "v2", "pending", 1, "q-staged");
  const RecognitionTask job{row.ID, "v2", 1};
  Result<std::string> queue = ResolveGalleryRecognitionQueue(pub_, ctx_, job);
  ZELNOR_ASSERT_OK(queue);
  EXPECT_EQ(*queue, "q-staged");
  const TemplatesPO before = Row(row.ID);
  // A finish does not need a start before it, because a pending job is as current as a running
  // one.
  ZELNOR_ASSERT_OK(FinishRecognition(pub_, ctx_, job, {}, false)) << "straight from pending";
  EXPECT_EQ(StagedRecognition(row.ID).Status, "failed");
  const TemplatesPO after = Row(row.ID);
  EXPECT_EQ(after.VideoRecognitionStatus, before.VideoRecognitionStatus);
  // The revision id is the review version a reviewer sends back for a staged revision. Keeping it
  // means that a finished recognition does not make the reviewer's page out of date.
  EXPECT_EQ(after.ReviewRevisionID, before.ReviewRevisionID);
}

// A rejected value leaves the job open and not failed. It stays running and therefore listed, so a
// later worker can take it up again.
TEST_F(RecognitionQueueTest, InvalidValuesWriteNothing) {
  TemplatesPO row = First();
  LiveJob(row.ID, "v1", "running", 1);
  const RecognitionTask job{row.ID, "v1", 1};
  MediaValues values;
  values.Language = "klingon";
  Status st = FinishRecognition(pub_, ctx_, job, values, true);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrInvalidMediaAttributes)) << st.error().Text();
  EXPECT_EQ(LiveRecognition(row.ID).Status, "running");
  EXPECT_EQ(Triples(All()), Triples({job})) << "listed again";
}

// Jobs that can no longer be current pass through all three worker calls without an error and
// without a write.
TEST_F(RecognitionQueueTest, SoftDeletedAndBlankJobs) {
  TemplatesPO row = First();
  LiveJob(row.ID, "v1", "pending", 1);
  Run("UPDATE templates SET deleted_at = now() WHERE id = " + std::to_string(row.ID));
  struct Case {
    const char* name;
    RecognitionTask job;
    // The number of statements queue resolution sends: one read for a well-formed job, none for a
    // job whose blank version or zero generation could not match any row.
    size_t sent;
  } cases[] = {
      {"soft-deleted template", {row.ID, "v1", 1}, 1},
      {"missing template", {424242, "v1", 1}, 1},
      {"blank media version", {row.ID, "", 1}, 0},
      {"generation 0", {row.ID, "v1", 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    Result<std::string> queue = ResolveGalleryRecognitionQueue(pub_, ctx_, c.job);
    ZELNOR_ASSERT_OK(queue);
    EXPECT_EQ(*queue, "");
    EXPECT_EQ(statements_.Sent(), c.sent);
    Result<std::optional<PublicationMediaBinding>> b = BeginRecognition(pub_, ctx_, c.job);
    ZELNOR_ASSERT_OK(b);
    EXPECT_FALSE(b->has_value());
    // The outcome is reported as a success here, so it is the test for a current job that holds
    // back the write, not the outcome.
    ZELNOR_EXPECT_OK(FinishRecognition(pub_, ctx_, c.job, {}, true));
    EXPECT_TRUE(Writes().empty());
  }
}

// Starting is not exclusive: a running job can be started again, so a job whose worker was lost is
// not stuck, at the price that two workers may analyse the same media. The finish decides between
// them.
TEST_F(RecognitionQueueTest, TwoWorkersBeginOneJobAndTheFirstFinishWins) {
  TemplatesPO row = First();
  LiveJob(row.ID, "v1", "pending", 1);
  const RecognitionTask job{row.ID, "v1", 1};
  Database a = OwnHandle();
  Database b = OwnHandle();
  // Each call writes its own slot, so the two need no lock between them, and the main thread looks
  // at the slots after both have ended.
  Error errors[2];
  ::zelnor::testsupport::RunAtOnce(2, [&](int i) {
    Result<std::optional<PublicationMediaBinding>> r = BeginRecognition(i ? b : a, ctx_, job);
    errors[i] = ::zelnor::testsupport::ErrorOf(r);
    if (r) {
      EXPECT_TRUE(r->has_value());
    }
  });
  EXPECT_TRUE(errors[0].IsNil());
  EXPECT_TRUE(errors[1].IsNil());
  MediaValues first;
  first.Language = "en";
  MediaValues second;
  second.Language = "ja";
  ZELNOR_ASSERT_OK(FinishRecognition(a, ctx_, job, first, true));
  // The second finish finds the job succeeded, writes nothing and still returns OK; "ja" is
  // dropped.
  ZELNOR_ASSERT_OK(FinishRecognition(b, ctx_, job, second, true));
  EXPECT_EQ(LiveRecognition(row.ID).Values.Language, "en");
}

// The retry moves the recognition from generation 1 to 2, so the worker still busy with generation
// 1 can no longer match. Its late result must not end the new run.
TEST_F(RecognitionQueueTest, AFinishAfterARetryWritesNothing) {
  TemplatesPO row = First();
  // A live retry needs an approved template; under a first review the same request is refused with
  // ErrTVChanged.
  Run("UPDATE templates SET status = 'approved' WHERE id = " + std::to_string(row.ID));
  LiveJob(row.ID, "v1", "failed", 1);
  RetryRecognitionRequest req{"live", "v1", 1, ""};
  Result<std::optional<GalleryMedia>> media = RetryGalleryRecognition(pub_, ctx_, row.ID, req);
  ZELNOR_ASSERT_OK(media);
  ASSERT_TRUE(media->has_value());
  EXPECT_EQ((*media)->RecognitionGeneration, 2);
  EXPECT_EQ((*media)->RecognitionStatus, "pending");
  EXPECT_EQ(LiveRecognition(row.ID).Meta.TaskQueue, "recognition");
  statements_.Clear();
  ZELNOR_ASSERT_OK(FinishRecognition(pub_, ctx_, {row.ID, "v1", 1}, {}, true));
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(LiveRecognition(row.ID).Status, "pending");
}

// Live stands at generation 4 and staged at 6 for the same media. The live retry takes max(4, 6) +
// 1 = 7 and the staged one after it max(7, 6) + 1 = 8, so a generation is not used twice and an
// old job cannot match a new run.
TEST_F(RecognitionQueueTest, RetryKeepsValuesAndRestampsManualSources) {
  TemplatesPO row = Staged();
  Run("UPDATE templates SET publication_media_binding = '{\"media_version\":\"v1\"}', "
      "video_recognition_status = 'succeeded', video_language = 'ja', "
      "video_recognition_meta = '{\"generation\":4,\"sources\":{\"language\":{\"kind\":"
      "\"manual\",\"operator\":9,\"generation\":4,\"at\":\"2023-11-14T22:13:20Z\"},"
      "\"aspect_ratio\":{\"kind\":\"machine\",\"generation\":4,\"at\":\"2023-11-14T22:13:20Z\"}}}' "
      "WHERE id = " +
      std::to_string(row.ID));
  StagedJob(row.ID, "v1", "failed", 6);
  // The staged view shares the media at generation 6: a live retry moves past both.
  RetryRecognitionRequest live{"live", "v1", 4, ""};
  Result<std::optional<GalleryMedia>> media = RetryGalleryRecognition(pub_, ctx_, row.ID, live);
  ZELNOR_ASSERT_OK(media);
  const VideoRecognition r = LiveRecognition(row.ID);
  EXPECT_EQ(r.Meta.Generation, 7);
  EXPECT_EQ(r.Status, "pending");
  EXPECT_EQ(r.Values.Language, "ja");
  // The reviewer's entry moves from 4 to 7 with its operator kept, while the machine entry below
  // stays at the generation that produced it.
  EXPECT_EQ(r.Meta.Sources->at("language").Generation, 7);
  EXPECT_EQ(r.Meta.Sources->at("language").Operator, 9);
  EXPECT_EQ(r.Meta.Sources->at("aspect_ratio").Generation, 4) << "machine sources stay";
  // Sharing the media does not spread the retry: the view that was not named keeps its own
  // generation and status.
  EXPECT_EQ(StagedRecognition(row.ID).Meta.Generation, 6);

  // A review retry of the staged view: only review_content changes, the revision id stays.
  const TemplatesPO before = Row(row.ID);
  RetryRecognitionRequest review{"review", "v1", 6, before.ReviewRevisionID};
  media = RetryGalleryRecognition(pub_, ctx_, row.ID, review);
  ZELNOR_ASSERT_OK(media);
  EXPECT_EQ(StagedRecognition(row.ID).Meta.Generation, 8);
  const TemplatesPO after = Row(row.ID);
  EXPECT_EQ(after.ReviewRevisionID, before.ReviewRevisionID);
  // Compared as stored text, so even a rewrite of the live meta with equal content but different
  // bytes would be noticed.
  EXPECT_EQ(after.VideoRecognitionMeta.text, before.VideoRecognitionMeta.text);
}

// None of the refusals writes, so all cases run against the same row and each differs from an
// acceptable request in the part its name gives.
TEST_F(RecognitionQueueTest, RetryRefusals) {
  TemplatesPO row = First();  // pending first publication
  LiveJob(row.ID, "v1", "succeeded", 3);
  // A first publication has no revision id, so its version has to be taken from the row by this
  // call.
  const std::string token = *ReviewContentVersion(Row(row.ID));
  struct Case {
    const char* name;
    int64_t id;
    RetryRecognitionRequest req;
    Error want;
    // Whether a statement goes out before the refusal. Malformed requests are turned away without
    // touching the database; the others need the row to be read first.
    bool sends;
  } cases[] = {
      {"expected generation -1", row.ID, {"live", "v1", -1, ""}, ErrTVInvalid, false},
      {"no expected generation", row.ID, {"live", "v1", std::nullopt, ""}, ErrTVInvalid, false},
      {"empty media version", row.ID, {"live", "", 3, ""}, ErrTVInvalid, false},
      {"review without review version", row.ID, {"review", "v1", 3, ""}, ErrTVInvalid, false},
      {"another view", row.ID, {"draft", "v1", 3, ""}, ErrTVInvalid, false},
      {"id 0", 0, {"live", "v1", 3, ""}, ErrTVInvalid, false},
      {"missing template", 424242, {"live", "v1", 3, ""}, ErrTVNotFound, true},
      {"live retry of a template under first review",
       row.ID,
       {"live", "v1", 3, ""},
       ErrTVChanged,
       true},
      {"stale review version", row.ID, {"review", "v1", 3, "old"}, ErrTVChanged, true},
      {"other generation", row.ID, {"review", "v1", 2, token}, ErrTVChanged, true},
      {"other media", row.ID, {"review", "v9", 3, token}, ErrTVChanged, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    Result<std::optional<GalleryMedia>> r = RetryGalleryRecognition(pub_, ctx_, c.id, c.req);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(c.want)) << r.error().Text();
    EXPECT_EQ(statements_.Sent() > 0, c.sends);
    EXPECT_TRUE(Writes().empty());
  }
  // The request is the same in both steps and only the status changes. Since it succeeds once the
  // status is failed, the refusal before it comes from the running status and not from the
  // version, generation or media. The token also survives these status changes.
  LiveJob(row.ID, "v1", "running", 3);
  Result<std::optional<GalleryMedia>> running =
      RetryGalleryRecognition(pub_, ctx_, row.ID, {"review", "v1", 3, token});
  ASSERT_FALSE(running.has_value());
  EXPECT_TRUE(running.error().Is(ErrTVChanged)) << "a running recognition is not retried";
  LiveJob(row.ID, "v1", "failed", 3);
  running = RetryGalleryRecognition(pub_, ctx_, row.ID, {"review", "v1", 3, token});
  ZELNOR_ASSERT_OK(running);
}

// Builds a binding whose version is set after the other fields, since the binding is all that
// SetMediaVersion is given. The tests compare that version with what ends up stored.
PublicationMediaBinding NewBinding(const std::string& key) {
  PublicationMediaBinding b;
  b.ResourceID = "r";
  b.ObjectKey = key;
  b.Size = 10;
  SetMediaVersion(b);
  return b;
}

// While a revision is staged, new media belongs to that revision: the live binding, its
// recognition and updated_at must come out as they went in.
TEST_F(RecognitionQueueTest, RegistrationOnAStagedRevision) {
  TemplatesPO row = Staged();
  const TemplatesPO before = Row(row.ID);
  const PublicationMediaBinding b = NewBinding("staged.mp4");
  Result<TemplatesPO> got = RegisterReviewMedia(pub_, ctx_, before, b);
  ZELNOR_ASSERT_OK(got);
  const TemplatesPO after = Row(row.ID);
  // Unlike a finish or a retry, a registration gives the revision a new id, so a review version
  // read before it is stale. The returned row carries the new id for the caller to go on with.
  EXPECT_NE(after.ReviewRevisionID, before.ReviewRevisionID);
  EXPECT_EQ(got->ReviewRevisionID, after.ReviewRevisionID);
  EXPECT_EQ(after.PublicationMediaBinding.text, before.PublicationMediaBinding.text);
  EXPECT_EQ(after.VideoRecognitionStatus, before.VideoRecognitionStatus);
  EXPECT_EQ(after.VideoRecognitionMeta.text, before.VideoRecognitionMeta.text);
  EXPECT_EQ(after.UpdatedAt, before.UpdatedAt);
  const VideoRecognition staged = StagedRecognition(row.ID);
  EXPECT_EQ(staged.Status, "pending");
  EXPECT_EQ(staged.Meta.TaskQueue, "recognition");
  // The generation is taken from the stored view and not written as a number; what matters is that
  // the listing offers exactly the job that was registered.
  EXPECT_EQ(Triples(All()), Triples({{row.ID, b.MediaVersion, staged.Meta.Generation}}));

  // The view has media now: a second registration leaves it alone; a confirmation refuses.
  statements_.Clear();
  got = RegisterReviewMedia(pub_, ctx_, after, NewBinding("other.mp4"));
  ZELNOR_ASSERT_OK(got);
  EXPECT_TRUE(Writes().empty());
  // The version passed is the current one, so the refusal comes from the media already present and
  // not from a stale version.
  Result<TemplatesPO> confirmed =
      ConfirmReviewMedia(pub_, ctx_, after, NewBinding("other.mp4"), after.ReviewRevisionID);
  ASSERT_FALSE(confirmed.has_value());
  EXPECT_TRUE(confirmed.error().Is(ErrTVChanged));
}

// Without a staged revision the row itself is under review, so the binding and its pending
// recognition go into the live columns and no revision id appears.
TEST_F(RecognitionQueueTest, RegistrationOnAFirstPublication) {
  TemplatesPO row = First();
  const std::string token = *ReviewContentVersion(Row(row.ID));
  const PublicationMediaBinding b = NewBinding("first.mp4");
  Result<TemplatesPO> got = ConfirmReviewMedia(pub_, ctx_, Row(row.ID), b, token);
  ZELNOR_ASSERT_OK(got);
  const TemplatesPO after = Row(row.ID);
  Result<std::string> version = TemplateMediaVersion(after);
  ZELNOR_ASSERT_OK(version);
  EXPECT_EQ(*version, b.MediaVersion);
  EXPECT_EQ(after.VideoRecognitionStatus, std::optional<std::string>("pending"));
  EXPECT_EQ(LiveRecognition(row.ID).Meta.TaskQueue, "recognition");
  EXPECT_EQ(after.ReviewRevisionID, "");
  EXPECT_EQ(got->PublicationMediaBinding.empty(), false);
}

// The same change of the row is an error for a confirmation, which promises the caller that it saw
// the current state, but not for a plain registration.
TEST_F(RecognitionQueueTest, ConfirmRefusals) {
  TemplatesPO row = First();
  const TemplatesPO seen = Row(row.ID);
  const std::string token = *ReviewContentVersion(seen);
  statements_.Clear();
  Result<TemplatesPO> r = ConfirmReviewMedia(pub_, ctx_, seen, NewBinding("a"), "");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrTVInvalid));
  EXPECT_EQ(statements_.Sent(), 0u) << "refused before any statement";

  struct Case {
    const char* name;
    std::string change;  // SQL run before the confirmation
    std::string version;
  } cases[] = {
      {"stale version", "", "old"},
      {"approved meanwhile", "UPDATE templates SET status = 'approved'", token},
      {"another owner", "UPDATE templates SET user_id = 8", token},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.change.empty()) Run(c.change + " WHERE id = " + std::to_string(row.ID));
    // Taken after the change of the case and before the call, so a difference can only come from
    // the confirmation or the registration.
    const testsupport::TableSnapshot before = Snapshot();
    r = ConfirmReviewMedia(pub_, ctx_, seen, NewBinding("a"), c.version);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrTVChanged)) << r.error().Text();
    EXPECT_EQ(Snapshot(), before);
    Result<TemplatesPO> plain = RegisterReviewMedia(pub_, ctx_, seen, NewBinding("a"));
    // A row that changed since it was seen makes registration return OK and write nothing. The
    // stale version case is left out, because there the row is still as it was seen and only the
    // version text is wrong.
    if (!c.change.empty()) {
      ZELNOR_ASSERT_OK(plain);
      EXPECT_EQ(Snapshot(), before) << "registration without a version writes nothing";
    }
  }
}

// A decision (FOR NO KEY UPDATE) and a recognition finish (FOR UPDATE) on one template serialise
// in either order: the second waits for the first's commit and neither deadlocks.
TEST_F(RecognitionQueueTest, DecisionAndFinishSerialise) {
  for (bool decisionFirst : {true, false}) {
    SCOPED_TRACE(decisionFirst ? "decision first" : "finish first");
    // Each order starts from a fresh row, since the first round leaves its template approved and
    // its job finished.
    Run("DELETE FROM templates");
    TemplatesPO row = First();
    LiveJob(row.ID, "v1", "running", 1);
    const RecognitionTask job{row.ID, "v1", 1};
    // The first writer stops before its UPDATE, holding the row lock.
    ::zelnor::testsupport::StatementPause pause(::zelnor::testsupport::NthStatement("UPDATE", 1));
    Database first = OwnHandle(pause.Observer());
    // Only the first handle carries the observer, so the second writer is held up by the row lock
    // and not by the pause.
    Database second = OwnHandle();
    GalleryDecision d;
    d.Approve = true;
    d.OperatorID = 3;
    MediaValues values;
    values.Language = "en";
    Error firstError;
    std::thread writer([&] {
      if (decisionFirst) {
        firstError = ::zelnor::testsupport::ErrorOf(DecideGalleryReview(first, ctx_, row.ID, d));
      } else {
        firstError =
            ::zelnor::testsupport::ErrorOf(FinishRecognition(first, ctx_, job, values, true));
      }
    });
    ASSERT_TRUE(pause.WaitReached());
    std::atomic<bool> done = false;
    Error secondError;
    std::thread other([&] {
      if (decisionFirst) {
        secondError =
            ::zelnor::testsupport::ErrorOf(FinishRecognition(second, ctx_, job, values, true));
      } else {
        secondError = ::zelnor::testsupport::ErrorOf(DecideGalleryReview(second, ctx_, row.ID, d));
      }
      done = true;
    });
    // The second writer waits on the row lock.
    int64_t waiting = 0;
    // A session waiting for a row lock shows up in pg_locks as a tuple or transactionid lock not
    // granted. Polling for it proves that the second writer has reached the lock before the first
    // is released; 600 rounds of 50 ms give it up to 30 seconds.
    for (int i = 0; i < 600 && waiting == 0; ++i) {
      Result<bool> w = db_.ScanRow(ctx_, &waiting,
                                   "SELECT count(*) FROM pg_locks WHERE pid IN (SELECT pid FROM "
                                   "pg_stat_activity WHERE datname = current_database()) AND "
                                   "NOT granted AND locktype IN ('tuple', 'transactionid')");
      ZELNOR_ASSERT_OK(w);
      if (waiting == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GT(waiting, 0);
    // Checked before the release, while the first transaction is still open: a second writer that
    // had finished by now would not have waited.
    EXPECT_FALSE(done.load());
    pause.Release();
    // Both threads are joined before the error variables are read, as these are plain objects
    // written by the threads.
    writer.join();
    other.join();
    EXPECT_TRUE(firstError.IsNil()) << firstError.Text();
    EXPECT_TRUE(secondError.IsNil()) << secondError.Text();
    // Both effects are there in either order. The second writer works on what the first committed
    // and does not put back older values.
    const TemplatesPO after = Row(row.ID);
    EXPECT_EQ(after.Status, "approved");
    EXPECT_EQ(after.VideoRecognitionStatus, std::optional<std::string>("succeeded"));
    EXPECT_EQ(after.VideoLanguage, std::optional<std::string>("en"));
  }
}

// A context that has ended, whether cancelled or timed out, stops each entry point before its
// first statement, so no transaction is opened just to be rolled back.
TEST_F(RecognitionQueueTest, EndedContextSendsNothing) {
  TemplatesPO row = First();
  LiveJob(row.ID, "v1", "pending", 1);
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  auto [expired, stop] = WithTimeout(ctx_, std::chrono::nanoseconds(1));
  // Waits until the deadline is really reported, so that the calls below do not race with the
  // timer.
  while (expired.Err().IsNil()) {
  }
  const RecognitionTask job{row.ID, "v1", 1};
  // Read through the context that is still live, because the registration needs a row to work
  // from.
  const TemplatesPO seen = Row(row.ID);
  for (const Context* c : {&cancelled, &expired}) {
    statements_.Clear();
    EXPECT_FALSE(PendingReviewMedia(pub_, *c, {}, 10).has_value());
    EXPECT_FALSE(ResolveGalleryRecognitionQueue(pub_, *c, job).has_value());
    EXPECT_FALSE(BeginRecognition(pub_, *c, job).has_value());
    EXPECT_FALSE(FinishRecognition(pub_, *c, job, {}, true).ok());
    EXPECT_FALSE(RegisterReviewMedia(pub_, *c, seen, NewBinding("x")).has_value());
    EXPECT_FALSE(RetryGalleryRecognition(pub_, *c, row.ID, {"live", "v1", 1, ""}).has_value());
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

// ---- the listing on both dialects
// ------------------------------------------------------------------

class RecognitionListingDialectTest : public ::zelnor::testsupport::DialectSessionTest {};

// Row 1 is a live job and row 2 a staged one, its live side being finished; a rejected revision
// still counts. Row 3 holds the same triple in both views, row 4 is soft-deleted and row 5 is
// approved. That leaves (1, a, 1), (2, c, 2) and (3, d, 3).
TEST_P(RecognitionListingDialectTest, ListsLiveAndStagedJobs) {
  const Context ctx = Context::Background();
  // The columns listed are all the listing may rely on. SQLite holds the JSON as plain text, so
  // the query has to reach the same members and types by that dialect's own means.
  Result<int64_t> made = db_.Exec(
      ctx, postgres() ? "CREATE TABLE templates (id bigint PRIMARY KEY, deleted_at timestamptz, "
                        "publication_media_binding jsonb, video_recognition_status varchar(16), "
                        "video_recognition_meta jsonb, review_status text, review_content jsonb)"
                      : "CREATE TABLE templates (id integer PRIMARY KEY, deleted_at text, "
                        "publication_media_binding text, video_recognition_status text, "
                        "video_recognition_meta text, review_status text, review_content text)");
  ZELNOR_ASSERT_OK(made);
  Result<int64_t> filled = db_.Exec(
      ctx,
      "INSERT INTO templates VALUES "
      "(1, NULL, '{\"media_version\":\"a\"}', 'pending', '{\"generation\":1}', '', NULL), "
      "(2, NULL, '{\"media_version\":\"b\"}', 'succeeded', '{\"generation\":1}', 'rejected', "
      "'{\"media_binding\":{\"media_version\":\"c\"},\"video_recognition\":{\"status\":\"running\","
      "\"generation\":2}}'), "
      "(3, NULL, '{\"media_version\":\"d\"}', 'running', '{\"generation\":3}', 'pending', "
      "'{\"media_binding\":{\"media_version\":\"d\"},\"video_recognition\":{\"status\":\"running\","
      "\"generation\":3}}'), "
      "(4, '2024-01-01', '{\"media_version\":\"e\"}', 'pending', '{\"generation\":1}', '', NULL), "
      "(5, NULL, NULL, NULL, NULL, 'approved', '{\"media_binding\":{\"media_version\":\"f\"},"
      "\"video_recognition\":{\"status\":\"pending\",\"generation\":1}}')");
  ZELNOR_ASSERT_OK(filled);
  // Open jobs whose stored generation is no integer can never be current: they are left out, and
  // the others are listed all the same.
  filled = db_.Exec(
      ctx,
      "INSERT INTO templates VALUES "
      "(6, NULL, '{\"media_version\":\"g\"}', 'pending', '{\"generation\":\"x\"}', '', NULL), "
      "(7, NULL, '{\"media_version\":\"h\"}', 'running', '{\"generation\":1.5}', '', NULL), "
      "(8, NULL, '{\"media_version\":\"i\"}', 'pending', '{\"generation\":{\"n\":1}}', '', NULL), "
      "(9, NULL, NULL, NULL, NULL, 'pending', '{\"media_binding\":{\"media_version\":\"j\"},"
      "\"video_recognition\":{\"status\":\"pending\",\"generation\":\"2\"}}'), "
      "(10, NULL, NULL, NULL, NULL, 'rejected', '{\"media_binding\":{\"media_version\":\"k\"},"
      "\"video_recognition\":{\"status\":\"running\",\"generation\":2.25}}')");
  // Covers a string, a fraction and an object on the live side, and "2" and 2.25 on the staged
  // one. The string "2" is left out too, although it reads like a number. A cast without a check
  // would fail the whole page for one such row.
  ZELNOR_ASSERT_OK(filled);
  Database db(db_, false);
  std::vector<std::tuple<int64_t, std::string, int64_t>> got;
  RecognitionTask after;
  // One job per page makes the cursor work after each row on both dialects. The last call starts
  // after (3, d, 3), has only the malformed rows ahead of it and must come back empty and without
  // an error.
  for (;;) {
    Result<std::vector<RecognitionTask>> page = PendingReviewMedia(db, ctx, after, 1);
    ZELNOR_ASSERT_OK(page);
    if (page->empty()) break;
    const RecognitionTask& j = page->front();
    got.emplace_back(j.TemplateID, j.MediaVersion, j.RecognitionGeneration);
    after = j;
  }
  EXPECT_EQ(got, (std::vector<std::tuple<int64_t, std::string, int64_t>>{
                     {1, "a", 1}, {2, "c", 2}, {3, "d", 3}}));
}

// Runs the test once for each dialect; the parameter decides which database the session opens and
// which table definition is used.
INSTANTIATE_TEST_SUITE_P(Dialects, RecognitionListingDialectTest,
                         ::testing::Values("postgres", "sqlite"));

}  // namespace
}  // namespace zelnor::database
