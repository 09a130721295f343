/*
 * Runs the lease operations against a PostgreSQL database and reads the rows back to see what each
 * one wrote. Jobs are stored in a chosen stage with a chosen lease, then claimed, renewed or saved
 * by named workers. Two times are kept apart: the one passed to claims and recoveries decides what
 * has expired, while the session's clock stamps renewals and saves. The last two tests add threads
 * with database handles of their own, one holding a claim between its read and its update, the
 * other letting sixteen workers empty the table.
 */
#include "zelnor/database/operations/management/leases.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/operations/management/management_testing.h"

namespace zelnor::database {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using ClaimResult = Result<std::optional<ManagementTrendSearchJobPO>>;

// The claim helpers take their time as an argument, so a test can let a lease run out by passing a
// later time and leave the clock alone. Both helpers work in scope "s", which is also the default
// scope of Job.
class ManagementLeaseTest : public testsupport::ManagementTest {
 protected:
  void SetUp() override {
    testsupport::ManagementTest::SetUp();
    // Taken after the base set-up, and compared for equality with times read back from the table.
    // PostgreSQL keeps microseconds, so a finer value here could fail those checks.
    now_ = clock_.StoredNow();
  }

  // Leaves the lease owner empty and both the lease end and the next attempt unset. Such a job is
  // free and due at once, so a test sets just the fields whose effect it wants to see.
  ManagementTrendSearchJobPO Job(const std::string& id, const std::string& type,
                                 const std::string& status, const std::string& stage,
                                 const std::string& scope = "s") {
    ManagementTrendSearchJobPO job;
    job.JobID = id;
    job.JobType = type;
    job.Status = status;
    job.Stage = stage;
    job.WorkerScope = scope;
    return job;
  }

  // Works on its own copy, because the create call gets a mutable pointer. What it may write into
  // the record stays out of the caller's, which the first test copies again for a second scope.
  void Store(ManagementTrendSearchJobPO job) {
    Status st = CreateManagementTrendSearchJob(ops_, ctx_, &job);
    ZELNOR_ASSERT_OK(st);
    clock_.Advance(seconds(1));  // a later creation time for each next job
  }

  // A failed read is reported and yields a default record, so the caller's field checks still run
  // on empty values instead of reaching into an error.
  ManagementTrendSearchJobPO Read(const std::string& id) {
    auto job = GetManagementTrendSearchJob(ops_, ctx_, id);
    ZELNOR_EXPECT_OK(job) << id << ": " << job.error().Text();
    return job.value_or(ManagementTrendSearchJobPO{});
  }

  // The id claimed, "" for none.
  static std::string Claimed(const ClaimResult& r) {
    // An error also ends as "", but it has already failed the test here. A check for "" therefore
    // cannot pass off a broken claim as an empty one.
    ZELNOR_EXPECT_OK(r);
    return r.has_value() && *r ? (*r)->JobID : "";
  }

  ClaimResult ClaimResearch(const std::string& owner, Time now) {
    return ClaimManagementResearchMetricsJob(&ops_, ctx_, "s", owner, now, now.Add(minutes(2)));
  }
  ClaimResult ClaimMarketing(const std::string& type, const std::string& owner, Time now) {
    return ClaimManagementMarketingJob(&ops_, ctx_, type, "s", owner, now, now.Add(minutes(2)));
  }

  // Stays fixed while clock_ moves on: after one Store the clock stands one second past now_, and
  // claims made with now_ still see the starting time.
  Time now_;
};

TEST_F(ManagementLeaseTest, ResearchLeaseEndingExactlyAtNow) {
  ManagementTrendSearchJobPO submitting =
      Job("submitting", "research", "running", "metrics_submitting");
  submitting.LeaseOwner = "w1";
  submitting.LeaseExpiresAt = now_;
  submitting.NextAttemptAt = now_;
  Store(submitting);
  // Has the same lease end as the submitting job but a stage without a submission in flight, so
  // the recovery must pass it by. Its next attempt stays unset, which counts as due.
  ManagementTrendSearchJobPO polling = Job("polling", "research", "running", "metrics_polling");
  polling.LeaseOwner = "w1";
  polling.LeaseExpiresAt = now_;
  Store(polling);
  // Copied with its lease and stage, so the scope is the one difference that matters. If it were
  // failed too, the recovery would be ignoring the scope.
  ManagementTrendSearchJobPO other_scope = submitting;
  other_scope.JobID = "other-scope";
  other_scope.WorkerScope = "t";
  Store(other_scope);
  // The recovery takes an end equal to now as passed; the claim needs an end before now.
  EXPECT_EQ(Claimed(ClaimResearch("w2", now_)), "");
  ManagementTrendSearchJobPO failed = Read("submitting");
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_EQ(failed.Stage, "metrics_submit_unknown");
  EXPECT_EQ(failed.ErrorMessage,
            "metrics provider submit state is unknown after worker lease expiry; manual "
            "reconciliation required");
  EXPECT_FALSE(failed.NextAttemptAt.has_value());
  // Three Store calls have moved the clock to now_ plus three seconds, so equality with now_ shows
  // that the recovery writes the time it was given and not the session's.
  EXPECT_TRUE(failed.FinishedAt->Equal(now_));
  EXPECT_EQ(failed.LeaseOwner, "w1");  // the lease columns stay
  EXPECT_TRUE(failed.LeaseExpiresAt->Equal(now_));
  EXPECT_EQ(Read("other-scope").Status, "running");
  EXPECT_EQ(Read("polling").LeaseOwner, "w1");
  // A moment later the polling job is claimed; the failed one never again.
  const Time later = now_.Add(std::chrono::microseconds(1));
  // One microsecond is the smallest step a PostgreSQL timestamp can hold, so this is the first
  // moment at which the lease end lies before now.
  ClaimResult r = ClaimResearch("w2", later);
  EXPECT_EQ(Claimed(r), "polling");
  EXPECT_EQ((*r)->LeaseOwner, "w2");
  EXPECT_TRUE((*r)->LeaseExpiresAt->Equal(later.Add(minutes(2))));
  // A claim stamps the passed time as well; the session's clock is still nearly three seconds
  // ahead of it.
  EXPECT_TRUE((*r)->UpdatedAt.Equal(later));
  EXPECT_EQ(Claimed(ClaimResearch("w3", later.Add(seconds(1)))),
            "");  // polling is leased, submitting failed
}

// Each row of the table is stored alone and claimed once by "me" at now_, so the outcome depends
// on that row's values only. The same live lease of "me" is refused for research and granted for
// marketing, which lets a marketing worker get its own job back.
TEST_F(ManagementLeaseTest, WhatEachClaimTakes) {
  struct Case {
    const char* name;
    std::string type, status;
    // NULL and the empty string must stay distinct here: an empty marketing stage is claimable and
    // a NULL one is not.
    std::optional<std::string> stage;  // nullopt: NULL
    std::optional<std::string> lease_owner;
    std::optional<Time> lease_end, next_attempt;
    std::string scope;
    bool claimed;
  };
  // Serves both as a lease that has not ended and as a next attempt that is not yet due.
  const Time live = now_.Add(minutes(5));
  const Case cases[] = {
      {"research queued stage", "research", "running", "metrics_queued", {}, {}, {}, "s", true},
      {"research retrying stage", "research", "running", "metrics_retrying", {}, {}, {}, "s", true},
      {"research not running", "research", "queued", "metrics_queued", {}, {}, {}, "s", false},
      {"research other stage", "research", "running", "", {}, {}, {}, "s", false},
      {"research next attempt later",
       "research",
       "running",
       "metrics_polling",
       {},
       {},
       live,
       "s",
       false},
      {"research own live lease",
       "research",
       "running",
       "metrics_polling",
       "me",
       live,
       {},
       "s",
       false},
      {"research other scope", "research", "running", "metrics_queued", {}, {}, {}, "t", false},
      {"marketing empty stage, queued", "top_videos", "queued", "", {}, {}, {}, "s", true},
      {"marketing NULL stage", "top_videos", "queued", std::nullopt, {}, {}, {}, "s", false},
      {"marketing own live lease",
       "top_videos",
       "running",
       "ranking_polling",
       "me",
       live,
       {},
       "s",
       true},
      {"marketing other's live lease",
       "top_videos",
       "running",
       "ranking_polling",
       "you",
       live,
       {},
       "s",
       false},
      {"marketing submitting",
       "top_videos",
       "running",
       "ranking_submitting",
       {},
       {},
       {},
       "s",
       false},
      {"marketing submit unknown",
       "top_videos",
       "running",
       "detail_submit_unknown",
       {},
       {},
       {},
       "s",
       false},
      {"marketing finished", "top_videos", "success", "", {}, {}, {}, "s", false},
      {"marketing next attempt now",
       "top_videos",
       "running",
       "detail_polling",
       {},
       {},
       now_,
       "s",
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A job left from an earlier case could be claimed in place of the new one. A marketing job
    // already leased to "me" would be older and still open to "me".
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM management_trend_search_jobs"));
    ManagementTrendSearchJobPO job =
        Job("job-" + std::to_string(++n), c.type, c.status, c.stage.value_or(""), c.scope);
    job.LeaseOwner = c.lease_owner.value_or("");
    job.LeaseExpiresAt = c.lease_end;
    job.NextAttemptAt = c.next_attempt;
    Store(job);
    if (!c.stage) {
      // The case's stage went into the record as "", so NULL has to be set in the table
      // afterwards. No condition is needed because the table holds one row.
      ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE management_trend_search_jobs SET stage = NULL"));
    }
    ClaimResult r =
        c.type == "research" ? ClaimResearch("me", now_) : ClaimMarketing(c.type, "me", now_);
    EXPECT_EQ(Claimed(r), c.claimed ? job.JobID : "");
    if (c.claimed) {
      ManagementTrendSearchJobPO stored = Read(job.JobID);
      EXPECT_EQ(stored.Status, "running");
      EXPECT_EQ(stored.LeaseOwner, "me");
      // The returned record must show the status after the claim. For the queued case, the
      // candidate as first read still said "queued".
      EXPECT_EQ((*r)->Status, "running");
    }
  }
}

// Covers recovery per job type, then the order in which bad arguments are refused. The two top-ads
// jobs show that each submitting stage turns into its own unknown stage, so whoever reconciles
// them can tell which submission was in flight.
TEST_F(ManagementLeaseTest, MarketingRecoveryAndTypes) {
  for (auto [id, stage] :
       {std::pair{"rank", "ranking_submitting"}, std::pair{"detail", "detail_submitting"}}) {
    ManagementTrendSearchJobPO job = Job(id, "top_ads", "running", stage);
    job.LeaseOwner = "w1";
    job.LeaseExpiresAt = now_.Add(-seconds(1));
    job.NextAttemptAt = now_;
    Store(job);
  }
  // Has an expired lease end but no owner. The recovery further down still fails it, so expiry is
  // judged by the end time and not by whether an owner is named.
  ManagementTrendSearchJobPO videos = Job("videos", "top_videos", "running", "ranking_submitting");
  videos.LeaseExpiresAt = now_.Add(-seconds(1));
  Store(videos);
  EXPECT_EQ(Claimed(ClaimMarketing("top_ads", "w2", now_)), "");
  for (auto [id, stage] : {std::pair{"rank", "ranking_submit_unknown"},
                           std::pair{"detail", "detail_submit_unknown"}}) {
    ManagementTrendSearchJobPO job = Read(id);
    EXPECT_EQ(job.Status, "failed");
    EXPECT_EQ(job.Stage, stage);
    EXPECT_EQ(job.ErrorMessage,
              "provider submit state is unknown after worker lease expiry; manual reconciliation "
              "required");
    EXPECT_FALSE(job.NextAttemptAt.has_value());
  }
  EXPECT_EQ(Read("videos").Status, "running");  // another type: left alone
  ZELNOR_ASSERT_OK(RecoverExpiredManagementTopVideosSubmissions(&ops_, ctx_, "s", now_));
  EXPECT_EQ(Read("videos").Stage, "ranking_submit_unknown");
  // Unsupported types fail first, even without a handle.
  for (const OperationsDatabase* db : std::vector<const OperationsDatabase*>{nullptr, &ops_}) {
    ClaimResult r = ClaimManagementMarketingJob(db, ctx_, "research", "s", "w", now_, now_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "unsupported marketing job type");
  }
  ManagementTrendSearchJobPO research = Job("r", "research", "running", "");
  Status st = SaveManagementMarketingJobOwned(ops_, ctx_, &research, "s", "w");
  EXPECT_EQ(st.error().Text(), "unsupported marketing job type");
  EXPECT_EQ(SaveManagementMarketingJobOwned(ops_, ctx_, nullptr, "s", "w").error().Text(),
            "management top videos job is required");
  EXPECT_EQ(SaveManagementResearchMetricsJobOwned(ops_, ctx_, nullptr, "s", "w").error().Text(),
            "management research metrics job is required");
  // Absent handle, blank scope or owner: none, no statement.
  statements_.Clear();
  EXPECT_EQ(Claimed(ClaimManagementTopVideosJob(nullptr, ctx_, "s", "w", now_, now_)), "");
  EXPECT_EQ(Claimed(ClaimManagementTopVideosJob(&ops_, ctx_, "", "w", now_, now_)), "");
  EXPECT_EQ(Claimed(ClaimManagementResearchMetricsJob(&ops_, ctx_, "s", " ", now_, now_)), "");
  ZELNOR_EXPECT_OK(RecoverExpiredManagementResearchMetricsSubmissions(nullptr, ctx_, "s", now_));
  ZELNOR_EXPECT_OK(RecoverExpiredManagementResearchMetricsSubmissions(&ops_, ctx_, "", now_));
  EXPECT_EQ(statements_.Sent(), 0u);
}

// Follows one job through three owners. w1 claims, renews and saves it; w2 takes it over after the
// lease ends and then releases it; w3 claims it straight away. A research job then goes through
// the same checks with its own error.
TEST_F(ManagementLeaseTest, RenewAndSaveAsOwner) {
  Store(Job("ads", "top_ads", "queued", ""));
  ClaimResult r = ClaimMarketing("top_ads", "w1", now_);
  ASSERT_EQ(Claimed(r), "ads");
  // Kept as the old owner's view of the job. It is saved once while w1 still holds the lease and
  // once after w2 has taken over.
  ManagementTrendSearchJobPO mine = **r;
  // The owner renews even after its lease ran out, while nobody took the job.
  clock_.Advance(hours(1));
  ZELNOR_ASSERT_OK(RenewManagementMarketingJobLease(ops_, ctx_, "ads", "top_ads", "s", "w1",
                                                    clock_.StoredNow().Add(minutes(2))));
  EXPECT_TRUE(Read("ads").UpdatedAt.Equal(clock_.StoredNow()));
  EXPECT_TRUE(RenewManagementMarketingJobLease(ops_, ctx_, "ads", "top_ads", "s", "w2", now_)
                  .error()
                  .Is(ErrManagementTopVideosLeaseLost));
  // The top-videos save writes a top-ads record as top ads.
  mine.Stage = "ranking_polling";
  mine.CandidateCount = 12;
  // The save writes the lease end along with the progress, so it moves the end from two minutes to
  // three minutes past the clock.
  mine.LeaseExpiresAt = clock_.StoredNow().Add(minutes(3));
  ZELNOR_ASSERT_OK(SaveManagementTopVideosJobOwned(ops_, ctx_, &mine, "s", "w1"));
  ManagementTrendSearchJobPO saved = Read("ads");
  EXPECT_EQ(saved.JobType, "top_ads");
  EXPECT_EQ(saved.Stage, "ranking_polling");
  EXPECT_EQ(saved.CandidateCount, 12);
  // Another worker takes the job once the lease ran out; the old owner's save is refused and
  // changes nothing.
  const Time takeover = clock_.StoredNow().Add(minutes(4));
  EXPECT_EQ(Claimed(ClaimMarketing("top_ads", "w2", takeover)), "ads");
  // The whole row is compared, so a refused save that touched even updated_at would show.
  const auto before = Dump("management_trend_search_jobs", "job_id");
  mine.Stage = "detail_polling";
  Status lost = SaveManagementMarketingJobOwned(ops_, ctx_, &mine, "s", "w1");
  ASSERT_FALSE(lost.ok());
  EXPECT_TRUE(lost.error().Is(ErrManagementTopVideosLeaseLost));
  EXPECT_EQ(Dump("management_trend_search_jobs", "job_id"), before);
  // A save without a lease end releases the job: claimable at once.
  ManagementTrendSearchJobPO theirs = Read("ads");
  theirs.LeaseExpiresAt.reset();
  ZELNOR_ASSERT_OK(SaveManagementMarketingJobOwned(ops_, ctx_, &theirs, "s", "w2"));
  EXPECT_FALSE(Read("ads").LeaseExpiresAt.has_value());
  // Uses the same time as w2's claim, whose lease would have lasted two more minutes. It can
  // succeed only because the save cleared the lease end.
  EXPECT_EQ(Claimed(ClaimMarketing("top_ads", "w3", takeover)), "ads");
  // Research: the same fencing with its own sentinel; blank owners name no lease.
  ManagementTrendSearchJobPO research = Job("r", "research", "running", "metrics_queued");
  Store(research);
  ClaimResult rr = ClaimResearch("w1", now_);
  ASSERT_EQ(Claimed(rr), "r");
  (*rr)->Stage = "metrics_submitting";
  ZELNOR_ASSERT_OK(SaveManagementResearchMetricsJobOwned(ops_, ctx_, &**rr, "s", "w1"));
  // The job is now in "metrics_submitting", and the renewal still succeeds. A worker can thus hold
  // its lease through a long submission, which keeps the recovery from failing the job.
  ZELNOR_ASSERT_OK(
      RenewManagementResearchMetricsJobLease(ops_, ctx_, "r", "s", "w1", now_.Add(hours(1))));
  statements_.Clear();
  for (auto [scope, owner] : {std::pair{"s", ""}, std::pair{"", "w1"}, std::pair{"s", "  "}}) {
    EXPECT_TRUE(SaveManagementResearchMetricsJobOwned(ops_, ctx_, &**rr, scope, owner)
                    .error()
                    .Is(ErrManagementResearchMetricsLeaseLost));
    EXPECT_TRUE(RenewManagementResearchMetricsJobLease(ops_, ctx_, "r", scope, owner, now_)
                    .error()
                    .Is(ErrManagementResearchMetricsLeaseLost));
  }
  EXPECT_EQ(statements_.Sent(), 0u);
  // Comes after the count check because "w9" is not blank: this renewal does send its statement,
  // which matches no row.
  EXPECT_TRUE(RenewManagementResearchMetricsJobLease(ops_, ctx_, "r", "s", "w9", now_)
                  .error()
                  .Is(ErrManagementResearchMetricsLeaseLost));
}

// Two workers race for one job: the one whose compare-and-set comes second gets none.
TEST_F(ManagementLeaseTest, TheLoserOfARaceGetsNone) {
  Store(Job("only", "top_videos", "queued", ""));
  // The claim's first UPDATE is the recovery and its second is the one that takes the candidate.
  // Pausing at the first would stop the worker before it had read anything.
  testsupport::StatementPause before_update(testsupport::NthStatement("UPDATE", 2));
  // The pause hangs on this handle alone, so the fast worker on ops_ runs through unhindered.
  OperationsDatabase slow = OtherHandle(before_update.Observer());
  ClaimResult slow_result = std::optional<ManagementTrendSearchJobPO>();
  std::thread t([&] {
    slow_result = ClaimManagementMarketingJob(&slow, ctx_, "top_videos", "s", "slow", now_,
                                              now_.Add(minutes(2)));
  });
  ASSERT_TRUE(before_update.WaitReached());  // read its candidate, not yet taken it
  EXPECT_EQ(Claimed(ClaimMarketing("top_videos", "fast", now_)), "only");
  // The slow worker's UPDATE now repeats its conditions against a row leased to "fast" until now_
  // plus two minutes. The lease is neither over nor its own, so no row changes.
  before_update.Release();
  t.join();
  EXPECT_EQ(Claimed(slow_result), "");
  EXPECT_EQ(Read("only").LeaseOwner, "fast");
}

// 16 workers of one scope claim and finish 10^3 jobs until none is left: no job is held twice.
TEST_F(ManagementLeaseTest, SixteenWorkersNeverShareAJob) {
  // Creation times run from one millisecond to one second after the start, all different, so
  // "oldest first" has a single answer for every pair of jobs.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_,
               "INSERT INTO management_trend_search_jobs (job_id, job_type, status, stage, "
               "worker_scope, lease_owner, submission_fingerprint, created_at, updated_at) "
               "SELECT 'job-' || lpad(i::text, 4, '0'), 'top_videos', 'queued', '', 's', "
               "'', '', ?::timestamptz + i * interval '1 ms', ? "
               "FROM generate_series(1, 1000) AS i",
               now_.Add(-hours(1)), now_));
  std::vector<OperationsDatabase> workers;
  for (int i = 0; i < 16; ++i) workers.push_back(OtherHandle());
  // Guards the map and the error list. It is taken after the claim returns and held to the end of
  // the round, so claims overlap freely while saves run one at a time.
  std::mutex mu;
  std::map<std::string, int> held;
  std::vector<std::string> errors;
  testsupport::RunAtOnce(16, [&](int w) {
    const std::string owner = "worker-" + std::to_string(w);
    // An empty claim may mean a lost race and not an empty table, since the loser does not try
    // another candidate. A worker therefore stops only after twenty empty claims in a row.
    int empty_in_a_row = 0;
    while (empty_in_a_row < 20) {
      // With now_ fixed and leases of an hour, no lease can run out during the test. A job held by
      // two workers could not be explained by expiry.
      ClaimResult r = ClaimManagementMarketingJob(&workers[w], ctx_, "top_videos", "s", owner, now_,
                                                  now_.Add(hours(1)));
      std::lock_guard lock(mu);
      if (!r) {
        errors.push_back(r.error().Text());
        return;
      }
      if (!*r) {
        ++empty_in_a_row;
        continue;
      }
      empty_in_a_row = 0;
      ++held[(*r)->JobID];
      // The worker finishes its job, so that its own lease does not hand it back.
      ManagementTrendSearchJobPO done = **r;
      done.Status = "success";
      Status saved = SaveManagementMarketingJobOwned(workers[w], ctx_, &done, "s", owner);
      if (!saved) errors.push_back(saved.error().Text());
    }
  });
  EXPECT_TRUE(errors.empty()) << errors.front();
  for (const auto& [id, n] : held) {
    EXPECT_EQ(n, 1) << id;
  }
  EXPECT_EQ(held.size(), 1000u);
  // Checks the table as well as the map: every job must have been saved as finished while a
  // worker's name stood in its lease.
  std::vector<int64_t> leased;
  ZELNOR_ASSERT_OK(db_.Scan(ctx_, &leased,
                            "SELECT COUNT(DISTINCT job_id) FROM management_trend_search_jobs WHERE "
                            "status = 'success' AND lease_owner LIKE 'worker-%'"));
  EXPECT_EQ(leased, std::vector<int64_t>{1000});
}

}  // namespace
}  // namespace zelnor::database
