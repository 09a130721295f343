/*
 * Runs the trend-search functions against the operations database of the fixture and judges them
 * by what is stored afterwards, not by their return values alone. Most tests share one pattern:
 * build a record, store it through the public call, move the test clock if a time must differ,
 * call the function under test, then read the row back or compare dumps of the table. Time moves
 * by explicit clock steps, so rows stored between two steps share a timestamp and exact time
 * comparisons hold. Statement counts show which calls return before reaching the database, and two
 * tests use extra database handles on threads to make calls collide.
 */
#include "zelnor/database/operations/management/trend_search.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/operations/management/management_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Builders and readers shared by the tests below. The builders fill just enough fields for a plain
// record and store nothing, so a test can change one field before storing it. Database, context,
// clock and statement log come from the base fixture.
class ManagementTrendSearchTest : public testsupport::ManagementTest {
 protected:
  // The topic is derived from the id ("v-1" gives "topic v-1"), so a test can tell that a row read
  // back is the one it stored. Times, fingerprint, result and stage stay at their defaults, which
  // makes a queued or running research job count as unsubmitted.
  ManagementTrendSearchJobPO Job(const std::string& id, const std::string& type,
                                 const std::string& status) {
    ManagementTrendSearchJobPO job;
    job.JobID = id;
    job.JobType = type;
    job.Status = status;
    job.Topic = "topic " + id;
    return job;
  }

  // Takes the job by value: the create call fills in created_at and updated_at through the
  // pointer, and those changes stay in this copy. A test that needs the stamped record has to read
  // it back.
  void StoreJob(ManagementTrendSearchJobPO job) {
    Status st = CreateManagementTrendSearchJob(ops_, ctx_, &job);
    ZELNOR_ASSERT_OK(st);
  }

  // A failed read is reported with the id and yields an empty record, so the caller's field checks
  // go on against defaults instead of dereferencing an error.
  ManagementTrendSearchJobPO Read(const std::string& id) {
    auto job = GetManagementTrendSearchJob(ops_, ctx_, id);
    ZELNOR_EXPECT_OK(job) << id << ": " << job.error().Text();
    return job.value_or(ManagementTrendSearchJobPO{});
  }

  // Both URLs are derived from the content id, so a later check can tell an original URL from a
  // refreshed or emptied one. Expiry is one hour after the current clock time; attempts, error and
  // artefact id are left for the test to set.
  ManagementTrendSearchMediaHandlePO Handle(const std::string& id, const std::string& job,
                                            const std::string& content, const std::string& status) {
    ManagementTrendSearchMediaHandlePO h;
    h.HandleID = id;
    h.JobID = job;
    h.SourceContentID = content;
    h.Status = status;
    h.SourceURL = "https://src/" + content;
    h.ProviderMediaURL = "https://provider/" + content;
    h.ExpiresAt = clock_.StoredNow().Add(hours(1));
    return h;
  }

  ManagementTrendSearchMediaHandlePO ReadHandle(const std::string& id) {
    auto h = GetManagementTrendSearchMediaHandle(ops_, ctx_, id);
    ZELNOR_EXPECT_OK(h) << id << ": " << h.error().Text();
    return h.value_or(ManagementTrendSearchMediaHandlePO{});
  }
};

TEST_F(ManagementTrendSearchTest, ListingFiltersAndTotals) {
  StoreJob(Job("r-1", "research", "queued"));
  clock_.Advance(seconds(1));
  StoreJob(Job("r-empty", "", "queued"));
  clock_.Advance(seconds(1));
  StoreJob(Job("v-1", "top_videos", "queued"));
  clock_.Advance(seconds(1));
  StoreJob(Job("r-null", "research", "queued"));
  // The NULL type has to be put in by SQL after the insert: a job created with an empty type is
  // stored with the empty string, as r-empty is, and the listing treats the two differently. The
  // research filter takes both, while the empty filter finds r-empty but not this row.
  ZELNOR_ASSERT_OK(db_.Exec(
      ctx_, "UPDATE management_trend_search_jobs SET job_type = NULL WHERE job_id = 'r-null'"));
  StoreJob(Job("r-2", "research", "queued"));  // same created_at as r-null: job_id DESC
  ManagementTrendSearchJobPO old = Job("r-old", "research", "queued");
  // A created_at that is already set survives the create call, which stamps only a zero one. At 48
  // hours back the job lies outside the one-hour window used below, so it must be missing from
  // both the pages and the totals.
  old.CreatedAt = clock_.StoredNow().Add(-hours(48));
  StoreJob(old);
  const Time since = clock_.StoredNow().Add(-hours(1));
  struct Case {
    const char* name;
    std::string type;
    int limit, offset;
    std::vector<std::string> want;
    int64_t total;
  };
  // The expected ids are in page order. r-null and r-2 share a created_at, and "r-null" sorts
  // above "r-2" because 'n' is greater than '2', so it comes first under descending job_id. With
  // limit 2 and offset 1 the page skips r-null and holds r-2 and r-empty, while the total stays 4
  // because it counts the filter's rows and not the page.
  const Case cases[] = {
      {"research with NULL and empty types",
       "research",
       -1,
       0,
       {"r-null", "r-2", "r-empty", "r-1"},
       4},
      {"empty type: only the empty string", "", -1, 0, {"r-empty"}, 1},
      {"other type", "top_videos", -1, 0, {"v-1"}, 1},
      {"limit 0: empty page, full total", "research", 0, 0, {}, 4},
      {"limit and offset", "research", 2, 1, {"r-2", "r-empty"}, 4},
      {"negative offset is none", "research", 1, -5, {"r-null"}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = ListManagementTrendSearchJobs(ops_, ctx_, since, c.type, c.limit, c.offset);
    ZELNOR_ASSERT_OK(page);
    std::vector<std::string> ids;
    for (const auto& j : page->Jobs) ids.push_back(j.JobID);
    EXPECT_EQ(ids, c.want);
    EXPECT_EQ(page->Total, c.total);
  }
  // The page holds the listing columns only.
  auto page = ListManagementTrendSearchJobs(ops_, ctx_, since, "top_videos", -1, 0);
  ZELNOR_ASSERT_OK(page);
  ASSERT_EQ(page->Jobs.size(), 1u);
  EXPECT_EQ(page->Jobs[0].Topic, "topic v-1");
  // Creating the job stamped updated_at, so a zero value here means the column was not selected. A
  // job taken from a listing is therefore incomplete: passing it to the whole-record save would
  // overwrite the unselected columns with defaults.
  EXPECT_TRUE(page->Jobs[0].UpdatedAt.IsZero());
}

// The three guarded steps on jobs in every state that matters.
TEST_F(ManagementTrendSearchTest, GuardedStepsOnUnsubmittedResearchJobs) {
  // One variation of a queued research job. The same expected answer serves all three steps,
  // because they share the condition for being unsubmitted; what the initialise step demands
  // beyond that is tested separately below.
  struct State {
    const char* name;
    std::function<void(ManagementTrendSearchJobPO&)> set;
    bool applies;
  };
  // Running counts as unsubmitted as long as fingerprint, result and stage are empty, and an empty
  // type counts as research. Each of the last six rows breaks the condition through a single
  // field, so a guard that forgets one of them fails on exactly that row.
  const State states[] = {
      {"queued research", [](auto&) {}, true},
      {"running research", [](auto& j) { j.Status = "running"; }, true},
      {"untyped", [](auto& j) { j.JobType = ""; }, true},
      {"finished", [](auto& j) { j.Status = "success"; }, false},
      {"failed", [](auto& j) { j.Status = "failed"; }, false},
      {"submitted", [](auto& j) { j.SubmissionFingerprint = "fp"; }, false},
      {"with result", [](auto& j) { j.ResultJSON = "{}"; }, false},
      {"with stage", [](auto& j) { j.Stage = "metrics_queued"; }, false},
      {"marketing", [](auto& j) { j.JobType = "top_videos"; }, false},
  };
  struct Step {
    const char* name;
    std::function<Result<bool>(const std::string&)> run;
    std::string status_after;
  };
  // One minute ahead of the clock, so the later check on updated_at can tell the time passed in
  // from the clock's own time.
  const Time now = clock_.StoredNow().Add(minutes(1));
  // The initialise step passes an empty backfill, which is why it is expected to end in "success";
  // with a backfill the job would stay "running".
  const Step steps[] = {
      {"start",
       [&](const std::string& id) {
         return StartUnsubmittedManagementTrendSearchJob(ops_, ctx_, id, now);
       },
       "running"},
      {"fail",
       [&](const std::string& id) {
         return FailUnsubmittedManagementTrendSearchJob(ops_, ctx_, id, "boom", now);
       },
       "failed"},
      {"initialise",
       [&](const std::string& id) {
         return InitializeManagementTrendSearchSubmission(ops_, ctx_, id, "fp-1", "{\"r\":1}", "",
                                                          "scope", now);
       },
       "success"},
  };
  int n = 0;
  for (const Step& step : steps) {
    for (const State& state : states) {
      SCOPED_TRACE(std::string(step.name) + " on " + state.name);
      // Every pair of step and state gets a job of its own, 3 times 9 making job-1 to job-27, so
      // no step meets a row that an earlier one has changed.
      const std::string id = "job-" + std::to_string(++n);
      ManagementTrendSearchJobPO job = Job(id, "research", "queued");
      state.set(job);
      StoreJob(job);
      // The dump covers the whole table, so for a refused step the comparison also shows that no
      // other job was touched.
      const auto before = Dump("management_trend_search_jobs", "job_id");
      Result<bool> r = step.run(id);
      ZELNOR_ASSERT_OK(r);
      EXPECT_EQ(*r, state.applies);
      if (!state.applies) {
        EXPECT_EQ(Dump("management_trend_search_jobs", "job_id"), before);
        continue;
      }
      ManagementTrendSearchJobPO after = Read(id);
      EXPECT_EQ(after.Status, step.status_after);
      EXPECT_TRUE(after.UpdatedAt.Equal(now));
    }
  }
  // A missing job: false.
  EXPECT_FALSE(*StartUnsubmittedManagementTrendSearchJob(ops_, ctx_, "missing", now));
}

// Starting leaves fingerprint, result and stage empty, so the job is still unsubmitted and a
// second start succeeds as well. A true answer therefore means the row was updated, not that the
// caller holds the job exclusively, and started_at is the time of the latest start.
TEST_F(ManagementTrendSearchTest, StartTwiceMovesTheStartTime) {
  StoreJob(Job("j", "research", "queued"));
  const Time first = clock_.StoredNow().Add(minutes(1));
  const Time second = clock_.StoredNow().Add(minutes(2));
  EXPECT_TRUE(*StartUnsubmittedManagementTrendSearchJob(ops_, ctx_, "j", first));
  EXPECT_TRUE(*StartUnsubmittedManagementTrendSearchJob(ops_, ctx_, "j", second));
  EXPECT_TRUE(Read("j").StartedAt->Equal(second));
}

TEST_F(ManagementTrendSearchTest, InitialiseTheSubmission) {
  const Time now = clock_.StoredNow().Add(minutes(1));
  // Without a backfill: finished.
  ManagementTrendSearchJobPO plain = Job("plain", "", "running");
  plain.WorkerScope = "old-scope";
  plain.ErrorMessage = "old";
  StoreJob(plain);
  EXPECT_TRUE(
      *InitializeManagementTrendSearchSubmission(ops_, ctx_, "plain", "fp", "{}", "", "s", now));
  ManagementTrendSearchJobPO done = Read("plain");
  EXPECT_EQ(done.Status, "success");
  EXPECT_EQ(done.Stage, "");
  EXPECT_EQ(done.WorkerScope, "");
  EXPECT_EQ(done.JobType, "research");
  EXPECT_EQ(done.SchemaVersion, 1);
  EXPECT_EQ(done.ErrorMessage, "");
  EXPECT_EQ(done.SubmissionFingerprint, "fp");
  EXPECT_TRUE(done.FinishedAt->Equal(now));
  // Again, whatever the values: false, nothing changed.
  const auto before = Dump("management_trend_search_jobs", "job_id");
  // The first call left a fingerprint, a result and a finished status, and these now fail the
  // guard. A repeated submission cannot replace the first one, even with a different fingerprint
  // and result.
  EXPECT_FALSE(*InitializeManagementTrendSearchSubmission(ops_, ctx_, "plain", "fp2", "{\"x\":1}",
                                                          "", "s", now));
  EXPECT_EQ(Dump("management_trend_search_jobs", "job_id"), before);
  // With a backfill: on to the metrics workers.
  StoreJob(Job("backfill", "research", "queued"));
  EXPECT_TRUE(*InitializeManagementTrendSearchSubmission(ops_, ctx_, "backfill", "fp", "{}",
                                                         "{\"since\":1}", "scope-a", now));
  ManagementTrendSearchJobPO going = Read("backfill");
  EXPECT_EQ(going.Status, "running");
  EXPECT_EQ(going.Stage, "metrics_queued");
  EXPECT_EQ(going.WorkerScope, "scope-a");
  EXPECT_EQ(going.FetchParamsJSON, "{\"since\":1}");
  EXPECT_FALSE(going.FinishedAt.has_value());
  // A lease or any provider id keeps the job from being initialised.
  const std::vector<std::function<void(ManagementTrendSearchJobPO&)>> blockers = {
      [](auto& j) { j.LeaseOwner = "w"; },          [&](auto& j) { j.LeaseExpiresAt = now; },
      [](auto& j) { j.ProviderRunID = "p"; },       [](auto& j) { j.ProviderDatasetID = "p"; },
      [](auto& j) { j.DetailProviderRunID = "p"; }, [](auto& j) { j.DetailDatasetID = "p"; },
      [](auto& j) { j.FetchParamsJSON = "{}"; },
  };
  // Each round sets one field on an otherwise eligible job, so every condition is shown to block
  // by itself. A lease expiry without an owner is enough, and so are fetch parameters of "{}",
  // since the guard asks whether they are present and not what they contain.
  for (size_t i = 0; i < blockers.size(); ++i) {
    SCOPED_TRACE(i);
    ManagementTrendSearchJobPO job = Job("blocked-" + std::to_string(i), "research", "queued");
    blockers[i](job);
    StoreJob(job);
    EXPECT_FALSE(*InitializeManagementTrendSearchSubmission(ops_, ctx_, job.JobID, "fp", "{}", "",
                                                            "s", now));
  }
  // Missing fingerprint or result: the error, before any statement.
  statements_.Clear();
  // The job named here was submitted above, so a call that got as far as the guarded update would
  // answer false. Receiving the error instead, with no statement sent, shows that the arguments
  // are checked first.
  for (auto [fp, result] : {std::pair{"", "{}"}, std::pair{"fp", ""}}) {
    Result<bool> r =
        InitializeManagementTrendSearchSubmission(ops_, ctx_, "backfill", fp, result, "", "s", now);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "submission fingerprint and result are required");
  }
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST_F(ManagementTrendSearchTest, TraceAndSave) {
  ManagementTrendSearchJobPO job = Job("j", "research", "queued");
  job.RequestID = "req-0";
  job.SessionID = "ses-0";
  StoreJob(job);
  StoreJob(Job("v", "top_videos", "queued"));
  clock_.Advance(minutes(1));
  // The empty session id means "leave as it is": the stored "ses-0" must survive while the request
  // and conversation ids are written. Trace ids can thus be added or replaced through this call
  // but not cleared.
  ZELNOR_ASSERT_OK(UpdateManagementTrendSearchJobTrace(ops_, ctx_, "j", "req-1", "conv-1", ""));
  ManagementTrendSearchJobPO traced = Read("j");
  EXPECT_EQ(traced.RequestID, "req-1");
  EXPECT_EQ(traced.ConversationID, "conv-1");
  EXPECT_EQ(traced.SessionID, "ses-0");
  EXPECT_TRUE(traced.UpdatedAt.Equal(clock_.StoredNow()));
  // The update applies to research jobs, so the top_videos job keeps its empty request id. The
  // call still succeeds, as it does for the missing job below; a caller cannot learn from the
  // status whether a row matched.
  ZELNOR_ASSERT_OK(UpdateManagementTrendSearchJobTrace(ops_, ctx_, "v", "req-1", "", ""));
  EXPECT_EQ(Read("v").RequestID, "");
  ZELNOR_ASSERT_OK(UpdateManagementTrendSearchJobTrace(ops_, ctx_, "missing", "r", "", ""));
  // Save writes the whole record, inserting a new key.
  clock_.Advance(minutes(1));
  // An arbitrary status is accepted because saving checks no state. The record was read in full
  // beforehand, which matters since every column is written from it.
  traced.Status = "whatever";
  ZELNOR_ASSERT_OK(SaveManagementTrendSearchJob(ops_, ctx_, &traced));
  EXPECT_EQ(Read("j").Status, "whatever");
  EXPECT_TRUE(Read("j").UpdatedAt.Equal(clock_.StoredNow()));
  ManagementTrendSearchJobPO fresh = Job("fresh", "research", "queued");
  // Saving stamps updated_at, so the creation time of a record that is inserted this way is
  // supplied by the caller.
  fresh.CreatedAt = clock_.StoredNow();
  ZELNOR_ASSERT_OK(SaveManagementTrendSearchJob(ops_, ctx_, &fresh));
  EXPECT_EQ(Read("fresh").Topic, "topic fresh");
}

TEST_F(ManagementTrendSearchTest, Artifacts) {
  ManagementTrendSearchArtifactPO a;
  a.ArtifactID = "a-1";
  a.UploadID = "up-1";
  a.OSSKey = "oss/1";
  a.JobID = "j";
  ZELNOR_ASSERT_OK(CreateManagementTrendSearchArtifact(ops_, ctx_, &a));
  // Copies of the first artefact need a new artefact id, upload id and object key before they can
  // be stored, since these must not repeat. The third copy also moves to job "k", so that the
  // listing for job "j" has a real artefact to leave out.
  ManagementTrendSearchArtifactPO b = a;
  b.ArtifactID = "a-2";
  b.UploadID = "up-2";
  b.OSSKey = "oss/2";
  ZELNOR_ASSERT_OK(CreateManagementTrendSearchArtifact(ops_, ctx_, &b));
  ManagementTrendSearchArtifactPO other = a;
  other.ArtifactID = "a-3";
  other.UploadID = "up-3";
  other.OSSKey = "oss/3";
  other.JobID = "k";
  ZELNOR_ASSERT_OK(CreateManagementTrendSearchArtifact(ops_, ctx_, &other));
  EXPECT_EQ(GetManagementTrendSearchArtifactByUploadID(ops_, ctx_, "up-2")->ArtifactID, "a-2");
  EXPECT_EQ(GetManagementTrendSearchArtifact(ops_, ctx_, "a-1")->OSSKey, "oss/1");
  // Five ids go in and two artefacts come out: a-3 belongs to job "k", "nope" does not exist and
  // the blank is dropped. Only the size is checked because the order is undefined.
  auto listed = ListManagementTrendSearchArtifactsByJobAndIDs(ops_, ctx_, "j",
                                                              {"a-1", "a-3", "nope", " ", "a-2"});
  ZELNOR_ASSERT_OK(listed);
  EXPECT_EQ(listed->size(), 2u);
  statements_.Clear();
  EXPECT_TRUE(ListManagementTrendSearchArtifactsByJobAndIDs(ops_, ctx_, "j", {})->empty());
  EXPECT_TRUE(ListManagementTrendSearchArtifactsByJobAndIDs(ops_, ctx_, "j", {"", "  "})->empty());
  EXPECT_EQ(statements_.Sent(), 0u);
  clock_.Advance(minutes(1));
  a.Status = "confirmed";
  ZELNOR_ASSERT_OK(SaveManagementTrendSearchArtifact(ops_, ctx_, &a));
  EXPECT_EQ(GetManagementTrendSearchArtifact(ops_, ctx_, "a-1")->Status, "confirmed");
  // A repeated upload id or object key, the empty value included, is refused.
  struct Case {
    const char* name;
    std::string upload, oss;
  };
  // Each case repeats one of the two values and keeps the other one new, so the violation can come
  // from that column alone. The two empty cases collide with the rows stored just below, which are
  // accepted because each is the first to hold the empty value.
  const Case dups[] = {{"upload id", "up-1", "oss/new"},
                       {"object key", "up-new", "oss/1"},
                       {"empty upload id twice", "", "oss/e1"},
                       {"empty object key twice", "up-e2", ""}};
  ManagementTrendSearchArtifactPO empty_upload = a;
  empty_upload.ArtifactID = "e-upload";
  empty_upload.UploadID = "";
  empty_upload.OSSKey = "oss/e0";
  ZELNOR_ASSERT_OK(CreateManagementTrendSearchArtifact(ops_, ctx_, &empty_upload));
  ManagementTrendSearchArtifactPO empty_oss = a;
  empty_oss.ArtifactID = "e-oss";
  empty_oss.UploadID = "up-e0";
  empty_oss.OSSKey = "";
  ZELNOR_ASSERT_OK(CreateManagementTrendSearchArtifact(ops_, ctx_, &empty_oss));
  int n = 0;
  for (const Case& c : dups) {
    SCOPED_TRACE(c.name);
    ManagementTrendSearchArtifactPO d = a;
    // A fresh artefact id per case rules out the primary key as the cause of the refusal.
    d.ArtifactID = "dup-" + std::to_string(++n);
    d.UploadID = c.upload;
    d.OSSKey = c.oss;
    Status st = CreateManagementTrendSearchArtifact(ops_, ctx_, &d);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(orm::IsUniqueViolation(st.error())) << st.error().Text();
  }
}

TEST_F(ManagementTrendSearchTest, IssueHandles) {
  // Fresh: inserted as given.
  ManagementTrendSearchMediaHandlePO fresh = Handle("h-1", "j", "c-1", "available");
  auto id = IssueManagementTrendSearchMediaHandle(ops_, ctx_, &fresh);
  ZELNOR_ASSERT_OK(id);
  EXPECT_EQ(*id, "h-1");
  // Ready with an artefact: its id, nothing changed.
  ManagementTrendSearchMediaHandlePO ready = Handle("h-2", "j", "c-2", "ready");
  ready.ArtifactID = "a-1";
  ZELNOR_ASSERT_OK(IssueManagementTrendSearchMediaHandle(ops_, ctx_, &ready));
  const auto before = Dump("management_trend_search_media_handles", "handle_id");
  // Carries a different id and provider URL for the same job and content. Had any of it been
  // written, the dump compared below would differ.
  ManagementTrendSearchMediaHandlePO again = Handle("h-other", "j", "c-2", "available");
  again.ProviderMediaURL = "https://new";
  EXPECT_EQ(*IssueManagementTrendSearchMediaHandle(ops_, ctx_, &again), "h-2");
  EXPECT_EQ(Dump("management_trend_search_media_handles", "handle_id"), before);
  // Failed: the existing id, available again, URLs and expiry refreshed.
  ManagementTrendSearchMediaHandlePO failed = Handle("h-3", "j", "c-3", "failed");
  failed.LastError = "timeout";
  failed.Attempts = 2;
  ZELNOR_ASSERT_OK(IssueManagementTrendSearchMediaHandle(ops_, ctx_, &failed));
  clock_.Advance(minutes(1));
  // The record differs from the stored handle in every field that matters here. URLs and expiry
  // are to be taken over, whereas its id, its status "materializing" and its 99 attempts are to be
  // ignored: the stored attempts stay at 2, so the count of earlier tries survives a refresh.
  ManagementTrendSearchMediaHandlePO refresh = Handle("h-ignored", "j", "c-3", "materializing");
  refresh.ProviderMediaURL = "https://provider/new";
  refresh.ExpiresAt = clock_.StoredNow().Add(hours(5));
  refresh.Attempts = 99;
  EXPECT_EQ(*IssueManagementTrendSearchMediaHandle(ops_, ctx_, &refresh), "h-3");
  ManagementTrendSearchMediaHandlePO stored = ReadHandle("h-3");
  EXPECT_EQ(stored.Status, "available");
  EXPECT_EQ(stored.LastError, "");
  EXPECT_EQ(stored.Attempts, 2);
  EXPECT_EQ(stored.ProviderMediaURL, "https://provider/new");
  EXPECT_TRUE(stored.ExpiresAt.Equal(clock_.StoredNow().Add(hours(5))));
  EXPECT_TRUE(stored.UpdatedAt.Equal(clock_.StoredNow()));
  EXPECT_FALSE(GetManagementTrendSearchMediaHandle(ops_, ctx_, "h-ignored").has_value());
  // Absent record.
  auto none = IssueManagementTrendSearchMediaHandle(ops_, ctx_, nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "media handle is required");
}

// Two first issues for one job and content: the second finds no handle, then fails on the unique
// key (kept so: the caller retries and gets the stored handle).
TEST_F(ManagementTrendSearchTest, ConcurrentFirstIssuesMeetTheUniqueKey) {
  // Holds the first issuer just before its INSERT, after its lookup has found no handle. That
  // fixes the interleaving the test needs: lookup by the first, a complete issue by the second,
  // then the first's insert.
  testsupport::StatementPause before_insert(testsupport::NthStatement("INSERT", 1));
  OperationsDatabase first = OtherHandle(before_insert.Observer());
  // Starts out as a success with an empty id, so the failure checked after the join must have come
  // from the thread.
  Result<std::string> first_id = std::string();
  std::thread t([&] {
    ManagementTrendSearchMediaHandlePO h = Handle("h-a", "j", "c", "available");
    first_id = IssueManagementTrendSearchMediaHandle(first, ctx_, &h);
  });
  ASSERT_TRUE(before_insert.WaitReached());
  ManagementTrendSearchMediaHandlePO h = Handle("h-b", "j", "c", "available");
  EXPECT_EQ(*IssueManagementTrendSearchMediaHandle(ops_, ctx_, &h), "h-b");
  before_insert.Release();
  t.join();
  ASSERT_FALSE(first_id.has_value());
  EXPECT_TRUE(orm::IsUniqueViolation(first_id.error())) << first_id.error().Text();
  // The retry asks for "h-a" again but now finds the stored row, so it receives "h-b". Callers
  // must go on with the returned id and not with the one they proposed.
  ManagementTrendSearchMediaHandlePO retry = Handle("h-a", "j", "c", "available");
  EXPECT_EQ(*IssueManagementTrendSearchMediaHandle(ops_, ctx_, &retry), "h-b");
}

TEST_F(ManagementTrendSearchTest, ClaimHandles) {
  for (auto [id, status] : {std::pair{"available", "available"}, std::pair{"failed", "failed"},
                            std::pair{"ready", "ready"}, std::pair{"busy", "materializing"}}) {
    ManagementTrendSearchMediaHandlePO h = Handle(id, "j", id, status);
    h.LastError = "old";
    ZELNOR_ASSERT_OK(IssueManagementTrendSearchMediaHandle(ops_, ctx_, &h));
  }
  const Time stale = clock_.StoredNow();  // every handle was updated at stale: not before it
  clock_.Advance(minutes(1));
  struct Case {
    const char* id;
    Time stale_before;
    bool claimed;
  };
  // A ready handle is refused even with a cut-off an hour later, because age counts only for a
  // handle being materialised. The busy one was last updated exactly at the cut-off in its first
  // case and is refused; one second more makes it stale. It then shows one attempt after two
  // calls, so the refused claim was not counted.
  const Case cases[] = {{"available", stale, true},
                        {"failed", stale, true},
                        {"ready", stale.Add(hours(1)), false},
                        {"busy", stale, false},
                        {"busy", stale.Add(seconds(1)), true},  // a stale take-over
                        {"missing", stale, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = ClaimManagementTrendSearchMediaHandle(ops_, ctx_, c.id, c.stale_before);
    ZELNOR_ASSERT_OK(r);
    EXPECT_EQ(*r, c.claimed);
    if (c.claimed) {
      ManagementTrendSearchMediaHandlePO h = ReadHandle(c.id);
      EXPECT_EQ(h.Status, "materializing");
      EXPECT_EQ(h.Attempts, 1);
      EXPECT_EQ(h.LastError, "");
      EXPECT_TRUE(h.UpdatedAt.Equal(clock_.StoredNow()));
    }
  }
  // 16 claims of one handle at once: one wins.
  ManagementTrendSearchMediaHandlePO contested = Handle("contested", "j", "contested", "available");
  ZELNOR_ASSERT_OK(IssueManagementTrendSearchMediaHandle(ops_, ctx_, &contested));
  std::vector<OperationsDatabase> handles;
  for (int i = 0; i < 16; ++i) handles.push_back(OtherHandle());
  std::atomic<int> won = 0, failed = 0;
  testsupport::RunAtOnce(16, [&](int i) {
    // The cut-off lies a minute before this handle was stored, so once the winner has set it to
    // "materializing" it is not stale for the other 15. They must get a plain false: losing a
    // claim is not an error.
    auto r = ClaimManagementTrendSearchMediaHandle(handles[i], ctx_, "contested", stale);
    if (!r) {
      ++failed;
    } else if (*r) {
      ++won;
    }
  });
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(ReadHandle("contested").Attempts, 1);
}

TEST_F(ManagementTrendSearchTest, RedactExpiredProviderURLs) {
  ManagementTrendSearchMediaHandlePO expired = Handle("expired", "j", "c-1", "ready");
  expired.ArtifactID = "a-1";
  expired.ExpiresAt = clock_.StoredNow().Add(-minutes(1));
  ManagementTrendSearchMediaHandlePO edge = Handle("edge", "j", "c-2", "available");
  // Expires exactly at the cut-off used below: one minute before now plus one minute is now. The
  // comparison is strict, so this handle keeps its URL.
  edge.ExpiresAt = clock_.StoredNow();
  ManagementTrendSearchMediaHandlePO empty = Handle("empty", "j", "c-3", "available");
  // Expired well before the cut-off but has no URL left to remove. It must not be counted, which
  // is why the first run reports 1 and not 2, and why the second run reports 0.
  empty.ExpiresAt = clock_.StoredNow().Add(-hours(1));
  empty.ProviderMediaURL = "";
  for (auto* h : {&expired, &edge, &empty}) {
    ZELNOR_ASSERT_OK(IssueManagementTrendSearchMediaHandle(ops_, ctx_, h));
  }
  // Separates the time of redaction from the time of storing, so the check on updated_at below
  // proves that redaction stamps the row.
  clock_.Advance(minutes(1));
  EXPECT_EQ(
      *RedactExpiredManagementTrendSearchMediaURLs(ops_, ctx_, expired.ExpiresAt.Add(minutes(1))),
      1);
  EXPECT_EQ(
      *RedactExpiredManagementTrendSearchMediaURLs(ops_, ctx_, expired.ExpiresAt.Add(minutes(1))),
      0);
  ManagementTrendSearchMediaHandlePO after = ReadHandle("expired");
  EXPECT_EQ(after.ProviderMediaURL, "");
  EXPECT_EQ(after.SourceURL, "https://src/c-1");
  EXPECT_EQ(after.ArtifactID, "a-1");
  EXPECT_EQ(after.Status, "ready");
  EXPECT_TRUE(after.UpdatedAt.Equal(clock_.StoredNow()));
  EXPECT_EQ(ReadHandle("edge").ProviderMediaURL, "https://provider/c-2");
}

}  // namespace
}  // namespace zelnor::database
