/*
 * Drives the migration queue through its public functions on PostgreSQL tables and checks both
 * what an operation returns and what the rows hold afterwards. Small fixture helpers enqueue, read
 * and claim with fixed arguments, and a text dump of the table shows whether a refused call
 * changed anything. The fixture's fake clock moves only when a test advances it, so stamps and
 * lease ends can be compared for equality, and its statement recorder counts, lists or fails what
 * the fixture's session sends. Tests about competing workers open further sessions, with their own
 * clock or observer where the test needs one, and collect the claims by job id.
 */
#include "zelnor/database/workspace/assetlibrary/migrations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/fake_clock.h"
#include "tests/support/plan_check.h"
#include "tests/support/status_matchers.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/assetlibrary/assetlibrary_testing.h"

namespace zelnor::database {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// The helpers work in one scope (kind "project", workspace "ws1", user 7), so jobs they enqueue
// differ only by project id. They return values, which rules out gtest's ASSERT macros: on a
// failure they record it, hand back a placeholder and let the test go on.
class AssetLibraryMigrationsTest : public testsupport::AssetLibraryTest {
 protected:
  // Returns the id of the job stored under the key, so a second call for the same project yields
  // the first job's id. 0 stands for a failed enqueue.
  int64_t Enqueue(const std::string& project) {
    Result<std::optional<AssetLibraryMigrationPO>> job =
        EnqueueAssetLibraryMigration(db, ctx_, "project", "ws1", 7, project);
    EXPECT_TRUE(job.has_value() && job->has_value());
    return job.has_value() && job->has_value() ? (*job)->ID : 0;
  }

  // Reads the row anew on each call; a test must call it again after a write, since the copy it
  // holds doesn't follow the table.
  AssetLibraryMigrationPO Job(int64_t id) {
    Result<std::optional<AssetLibraryMigrationPO>> job = GetAssetLibraryMigrationByID(db, ctx_, id);
    EXPECT_TRUE(job.has_value() && job->has_value());
    return job.has_value() && job->has_value() ? **job : AssetLibraryMigrationPO{};
  }

  // An empty answer stands for "nothing claimable" as well as for an error, but an error also
  // fails the test. Several tests count on the defaults: a lease ending five minutes after the
  // given now, and a limit of three attempts.
  std::optional<AssetLibraryMigrationPO> Claim(const std::string& owner, Time now,
                                               Duration lease = minutes(5), int max = 3) {
    Result<std::optional<AssetLibraryMigrationPO>> job =
        ClaimAssetLibraryMigration(db, ctx_, owner, now, lease, max);
    EXPECT_TRUE(job.has_value()) << (job ? "" : job.error().Text());
    return job.has_value() ? *job : std::nullopt;
  }

  // Renders each row whole as JSON, so comparing two dumps compares all columns of all jobs. ORDER
  // BY id is needed because string_agg promises no order by itself, and COALESCE turns the NULL it
  // gives for an empty table into an empty string.
  std::string Dump() {
    return One<std::string>(
        "SELECT COALESCE(string_agg(row_to_json(m)::text, E'\\n' ORDER BY id), '') FROM "
        "asset_library_migrations m");
  }
};

// The job is claimed and finished before the second enqueue, so that its row (status "done",
// counts 4 of 4) differs from what a fresh insert would write; an overwrite would show in the
// dump.
TEST_F(AssetLibraryMigrationsTest, EnqueueLeavesAnExistingJob) {
  const int64_t id = Enqueue("p1");
  AssetLibraryMigrationPO job = Job(id);
  EXPECT_EQ(job.Status, "pending");
  EXPECT_EQ(job.Attempts, 0);
  EXPECT_EQ(job.NextRetryAt, clock_.StoredNow());
  ASSERT_TRUE(Claim("w", clock_.StoredNow()).has_value());
  ZELNOR_ASSERT_OK(FinishAssetLibraryMigration(db, ctx_, id, "w", "done", "", std::nullopt, 4, 4));
  const std::string before = Dump();
  // Without this step a rewritten updated_at would carry the same stamp as before, and the dump
  // could not reveal it.
  clock_.Advance(seconds(10));
  EXPECT_EQ(Enqueue("p1"), id);
  EXPECT_EQ(Dump(), before);
  EXPECT_EQ(Job(id).Status, "done");

  Result<std::vector<AssetLibraryMigrationPO>> all = ListAssetLibraryMigrations(db, ctx_, "ws1", 7);
  ZELNOR_ASSERT_OK(all);
  EXPECT_EQ(all->size(), 1u);
  Result<std::optional<AssetLibraryMigrationPO>> missing =
      GetAssetLibraryMigrationByID(db, ctx_, 999);
  // Two layers: the outer value says the query worked, the inner one whether a row was found. An
  // unknown id is a success with an empty inner value.
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

// The owner made of spaces and a tab shows that blankness is judged after trimming, and 0 and -1
// cover the limits below 1. The recorder is cleared in each round so that the count belongs to
// this call alone.
TEST_F(AssetLibraryMigrationsTest, ClaimNeedsOwnerAndAttempts) {
  for (const auto& [owner, max] :
       std::vector<std::pair<std::string, int>>{{"", 3}, {" \t ", 3}, {"w", 0}, {"w", -1}}) {
    SCOPED_TRACE(owner + "/" + std::to_string(max));
    statements_.Clear();
    Result<std::optional<AssetLibraryMigrationPO>> r =
        ClaimAssetLibraryMigration(db, ctx_, owner, clock_.StoredNow(), minutes(1), max);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "owner and max attempts are required");
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

TEST_F(AssetLibraryMigrationsTest, ClaimReturnsTheWrittenLease) {
  const int64_t id = Enqueue("p1");
  // Plants an error text so that the returned record and the stored row can be told apart: the
  // claim returns "earlier" as it was read, while the row it wrote has an empty last_error.
  ASSERT_TRUE(Exec("UPDATE asset_library_migrations SET last_error = 'earlier' WHERE id = ?", id));
  // One second ahead of the session clock, so the equal UpdatedAt and lease end below can only
  // come from the caller's now.
  const Time now = clock_.StoredNow().Add(seconds(1));
  std::optional<AssetLibraryMigrationPO> got = Claim("  w1 ", now);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, id);
  EXPECT_EQ(got->Status, "running");
  EXPECT_EQ(got->LeaseOwner, "w1");
  EXPECT_EQ(got->LeaseExpiresAt, now.Add(minutes(5)));
  EXPECT_EQ(got->Attempts, 1);
  EXPECT_EQ(got->UpdatedAt, now);
  EXPECT_EQ(got->LastError, "earlier");  // the record as read
  AssetLibraryMigrationPO stored = Job(id);
  EXPECT_EQ(stored.LastError, "");
  EXPECT_EQ(stored.LeaseOwner, "w1");
  EXPECT_EQ(stored.Attempts, 1);
  // The trim trap: the claim trimmed the owner, the guard compares it as passed.
  const std::string before = Dump();
  EXPECT_TRUE(HeartbeatAssetLibraryMigration(db, ctx_, id, "  w1 ", minutes(5))
                  .error()
                  .Is(ErrAssetLibraryMigrationLeaseLost));
  EXPECT_EQ(Dump(), before);
  // The same call with the trimmed owner passes, which pins the refusal above on the owner's text.
  // It also sets the lease end to session now plus five minutes, still after the now that "w2"
  // claims with.
  ZELNOR_EXPECT_OK(HeartbeatAssetLibraryMigration(db, ctx_, id, "w1", minutes(5)));
  // Nothing else is claimable.
  EXPECT_FALSE(Claim("w2", now).has_value());
}

TEST_F(AssetLibraryMigrationsTest, ExhaustSweepAndAttemptLimit) {
  const int64_t at_limit = Enqueue("p1");
  const int64_t below = Enqueue("p2");
  const Time past = clock_.StoredNow().Add(-minutes(1));
  // Both jobs get a lease that lapsed a minute ago; p1 has used 3 attempts and p2 has used 2. With
  // a limit of 3, the sweep retires p1 although it comes first in id order, and the claim takes p2
  // and raises its attempts to 3.
  Exec(
      "UPDATE asset_library_migrations SET status = 'running', lease_owner = 'old', "
      "lease_expires_at = ?, attempts = CASE WHEN id = ? THEN 3 ELSE 2 END",
      past, at_limit);
  std::optional<AssetLibraryMigrationPO> got = Claim("w", clock_.StoredNow());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, below);
  EXPECT_EQ(got->Attempts, 3);
  AssetLibraryMigrationPO dead = Job(at_limit);
  EXPECT_EQ(dead.Status, "exhausted");
  EXPECT_EQ(dead.LastError, "migration lease expired at maximum attempts");
  EXPECT_EQ(dead.LeaseOwner, "");
  EXPECT_FALSE(dead.LeaseExpiresAt.has_value());
  EXPECT_FALSE(dead.NextRetryAt.has_value());
  EXPECT_EQ(dead.UpdatedAt, clock_.StoredNow());
  // An hour later p2's five-minute lease has lapsed too, but it now stands at 3 attempts, so it is
  // no longer claimable either.
  EXPECT_FALSE(Claim("w", clock_.StoredNow().Add(minutes(60))).has_value());
}

TEST_F(AssetLibraryMigrationsTest, GuardedWritesAndTransitions) {
  const int64_t id = Enqueue("p1");
  ASSERT_TRUE(Claim("w", clock_.StoredNow()).has_value());
  clock_.Advance(seconds(10));
  // The claim put the lease end at 300 seconds after the start. This write, 10 seconds in with a
  // one-minute lease, puts it at 70: a guarded write replaces the end and may bring it closer, so
  // the lease passed must cover the time to the next write.
  ZELNOR_ASSERT_OK(UpdateAssetLibraryMigrationProgress(db, ctx_, id, "w", 2, 9, minutes(1)));
  AssetLibraryMigrationPO job = Job(id);
  EXPECT_EQ(job.DoneCount, 2);
  EXPECT_EQ(job.TotalCount, 9);
  EXPECT_EQ(job.LeaseExpiresAt, clock_.StoredNow().Add(minutes(1)));
  EXPECT_EQ(job.UpdatedAt, clock_.StoredNow());

  // Defer gives the attempt back and waits until the given time.
  const Time until = clock_.StoredNow().Add(minutes(10));
  ZELNOR_ASSERT_OK(DeferAssetLibraryMigration(db, ctx_, id, "w", until));
  job = Job(id);
  EXPECT_EQ(job.Status, "pending");
  // The claim had raised attempts from 0 to 1; deferring takes that one off again, so waiting
  // doesn't use up the limit.
  EXPECT_EQ(job.Attempts, 0);
  EXPECT_EQ(job.NextRetryAt, until);
  EXPECT_EQ(job.LeaseOwner, "");
  // The due time is inclusive: one second before it nothing is claimable, at exactly that time the
  // job is.
  EXPECT_FALSE(Claim("w", until.Add(-seconds(1))).has_value());
  ASSERT_TRUE(Claim("w", until).has_value());

  // A failure with a retry time waits; a failure without one is claimable at once.
  const Time retry = until.Add(minutes(1));
  // The session clock still stands about ten minutes before the claim's now. The guard passes
  // because the lease end, until plus five minutes, lies after the session's now.
  ZELNOR_ASSERT_OK(FinishAssetLibraryMigration(db, ctx_, id, "w", "failed", "boom", retry, 3, 9));
  job = Job(id);
  EXPECT_EQ(job.Status, "failed");
  EXPECT_EQ(job.LastError, "boom");
  EXPECT_EQ(job.NextRetryAt, retry);
  EXPECT_FALSE(job.LeaseExpiresAt.has_value());
  EXPECT_FALSE(Claim("w", until).has_value());
  // This is the second counted attempt, as the deferred one was given back, so the job is still
  // below the limit of three.
  ASSERT_TRUE(Claim("w", retry).has_value());
  ZELNOR_EXPECT_OK(
      FinishAssetLibraryMigration(db, ctx_, id, "w", "failed", "again", std::nullopt, 3, 9));
  EXPECT_FALSE(Job(id).NextRetryAt.has_value());

  // Reset and requeue act on their own states only.
  struct Case {
    // The flags say which of the two operations may move a job out of this status; both are false
    // for "running" and "pending".
    const char* status;
    bool reset, requeue;
  };
  for (const Case& c :
       {Case{"failed", true, false}, Case{"exhausted", true, false}, Case{"done", false, true},
        Case{"running", false, false}, Case{"pending", false, false}}) {
    SCOPED_TRACE(c.status);
    // Attempts of 2 and a set error make a wrongly applied reset visible even for "pending", where
    // the status alone would look the same. next_retry_at starts as NULL, so a value found after
    // the reset was written by it.
    Exec(
        "UPDATE asset_library_migrations SET status = ?, attempts = 2, last_error = 'e', "
        "next_retry_at = NULL WHERE id = ?",
        std::string(c.status), id);
    clock_.Advance(seconds(1));
    ZELNOR_ASSERT_OK(ResetAssetLibraryMigration(db, ctx_, id));
    job = Job(id);
    EXPECT_EQ(job.Status, c.reset ? "pending" : c.status);
    EXPECT_EQ(job.Attempts, c.reset ? 0 : 2);
    EXPECT_EQ(job.LastError, c.reset ? "" : "e");
    if (c.reset) {
      EXPECT_EQ(job.NextRetryAt, clock_.StoredNow());
    }
    // Puts the status and attempts back, since the reset may just have changed them. last_error is
    // left alone, so after a successful reset it stays empty and the last check in this round
    // expects that.
    Exec("UPDATE asset_library_migrations SET status = ?, attempts = 2 WHERE id = ?",
         std::string(c.status), id);
    ZELNOR_ASSERT_OK(RequeueAssetLibraryMigration(db, ctx_, id));
    job = Job(id);
    EXPECT_EQ(job.Status, c.requeue ? "pending" : c.status);
    EXPECT_EQ(job.Attempts, c.requeue ? 0 : 2);
    EXPECT_EQ(job.LastError, c.reset ? "" : "e");  // requeue keeps it
  }
  // These two writes aren't fenced by a lease, so matching no row is a success here, not the
  // lease-lost error.
  ZELNOR_EXPECT_OK(ResetAssetLibraryMigration(db, ctx_, 999));
  ZELNOR_EXPECT_OK(RequeueAssetLibraryMigration(db, ctx_, 999));
}

// With a five-minute lease, a claim made at now plus ten minutes finds it lapsed and takes the job
// as attempt 2 of 3. By the session clock the new lease ends 15 minutes ahead.
TEST_F(AssetLibraryMigrationsTest, LeaseLostWritesNothing) {
  const int64_t id = Enqueue("p1");
  const Duration lease = minutes(5);
  ASSERT_TRUE(Claim("old", clock_.StoredNow(), lease).has_value());
  // A worker whose clock runs 10 minutes fast sees the live lease as lapsed and takes it.
  std::optional<AssetLibraryMigrationPO> taken =
      Claim("fast", clock_.StoredNow().Add(minutes(10)), lease);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->ID, id);
  // Taken after the takeover, so each refused write is compared with the new owner's row, not with
  // the old one's.
  const std::string before = Dump();
  using Write = std::function<Status()>;
  // The first four writes name the right job with the former owner. The last names the current
  // owner with an id that doesn't exist, which shows that a missing job and a lost lease give the
  // same error.
  const std::vector<std::pair<const char*, Write>> writes = {
      {"progress",
       [&] { return UpdateAssetLibraryMigrationProgress(db, ctx_, id, "old", 1, 2, lease); }},
      {"heartbeat", [&] { return HeartbeatAssetLibraryMigration(db, ctx_, id, "old", lease); }},
      {"finish",
       [&] {
         return FinishAssetLibraryMigration(db, ctx_, id, "old", "done", "", std::nullopt, 1, 1);
       }},
      {"defer",
       [&] { return DeferAssetLibraryMigration(db, ctx_, id, "old", clock_.StoredNow()); }},
      {"no such job", [&] { return HeartbeatAssetLibraryMigration(db, ctx_, 999, "fast", lease); }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    Status st = write();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(ErrAssetLibraryMigrationLeaseLost));
    EXPECT_EQ(st.error().Text(), "asset library migration lease lost");
    EXPECT_EQ(Dump(), before);
  }
  // The new owner's lease ends after the session clock's now: its writes pass.
  ZELNOR_EXPECT_OK(HeartbeatAssetLibraryMigration(db, ctx_, id, "fast", lease));
  // Once the session clock passes the lease end, even the owner has lost it.
  clock_.Advance(minutes(6));
  // The heartbeat just before replaced the end at 15 minutes with session now plus five, so moving
  // the clock six minutes is enough. Against the claim's own end, the lease would still be live at
  // this point.
  EXPECT_TRUE(FinishAssetLibraryMigration(db, ctx_, id, "fast", "done", "", std::nullopt, 1, 1)
                  .error()
                  .Is(ErrAssetLibraryMigrationLeaseLost));
}

// Workers claim until told none, each recording the ids it got. Leases last 30 minutes while the
// clocks differ by seconds, so no lease lapses during the run and a second claim of a job would be
// an error.
TEST_F(AssetLibraryMigrationsTest, EightWorkersClaimEachJobOncePerLease) {
  constexpr int kJobs = 1000;
  constexpr int kWorkers = 8;
  constexpr int kMax = 3;
  std::vector<std::string> projects;
  for (int i = 0; i < kJobs; ++i) projects.push_back("p" + std::to_string(i));
  ZELNOR_ASSERT_OK(EnqueueAssetLibraryProjectMigrations(db, ctx_, "ws1", 7, projects));
  // Jobs whose lease lapsed at the attempt limit: exhausted, never claimed.
  for (int i = 0; i < 20; ++i) {
    // The different kind serves only to let the next update pick out these rows. Claims don't
    // filter by kind, so they compete with the project jobs.
    Result<std::optional<AssetLibraryMigrationPO>> dead =
        EnqueueAssetLibraryMigration(db, ctx_, "other", "ws1", 7, "dead" + std::to_string(i));
    ASSERT_TRUE(dead.has_value() && dead->has_value());
  }
  // The lease ended one second before the session clock, and the workers' clocks start 0 to 7
  // seconds after it, so every worker sees these leases as lapsed.
  Exec(
      "UPDATE asset_library_migrations SET status = 'running', attempts = ?, lease_owner = 'gone', "
      "lease_expires_at = ? WHERE kind = 'other'",
      int64_t{kMax}, clock_.StoredNow().Add(-seconds(1)));

  std::mutex mu;
  std::map<int64_t, int> claims;
  std::atomic<int> over_budget{0};
  std::atomic<int> lost{0};
  auto worker = [&](int w) {
    // Worker w runs w seconds ahead of the shared clock, so the workers disagree about the time by
    // up to seven seconds.
    testsupport::FakeClock own(clock_.StoredNow().Add(seconds(w)));
    // reads and sets are zeroed before each claim to measure one call; missed adds up over the
    // worker's life. The observer holds references to them, so they are declared before the
    // session that uses it.
    std::atomic<int> reads{0}, sets{0}, missed{0};
    orm::Options options;
    options.clock = own.AsClock();
    options.observer.after = [&](const Context&, const orm::StatementInfo& s,
                                 const orm::StatementResult& r) {
      if (s.sql.starts_with("SELECT")) ++reads;
      // The sweep is an UPDATE as well; "attempts + 1" in the text is what marks the claim
      // statement. If that SQL is spelled differently, this match has to change with it.
      if (s.sql.starts_with("UPDATE") && s.sql.find("updated_at") != std::string::npos &&
          s.sql.find("attempts + 1") != std::string::npos) {
        ++sets;
        if (r.rows == 0) ++missed;
      }
    };
    Result<orm::Session> session = OpenSession(options);
    ZELNOR_ASSERT_OK(session);
    Database mine(*session, false);
    for (;;) {
      reads = 0;
      sets = 0;
      Result<std::optional<AssetLibraryMigrationPO>> job = ClaimAssetLibraryMigration(
          mine, ctx_, "worker-" + std::to_string(w), own.Now(), minutes(30), kMax);
      // An ASSERT inside the lambda ends only this worker. The failure is recorded, and the other
      // threads and the rest of the test go on.
      ASSERT_TRUE(job.has_value()) << job.error().Text();
      if (reads > 5 || sets > 5) ++over_budget;
      own.Advance(std::chrono::milliseconds(1));
      if (!job->has_value()) break;
      // The lock covers only the shared map. Holding it around the claim would make the workers
      // take turns and remove the competition under test.
      std::lock_guard lock(mu);
      ++claims[(*job)->ID];
    }
    lost += missed;
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) threads.emplace_back(worker, w);
  for (std::thread& t : threads) t.join();
  // A worker may give up after five lost tries with jobs left: sweep up what remains.
  for (;;) {
    // One minute ahead is later than any worker's clock, yet far before the 30-minute leases end,
    // so the sweeper can pick up jobs left unclaimed but can't take one away from a worker.
    std::optional<AssetLibraryMigrationPO> job =
        Claim("sweeper", clock_.StoredNow().Add(minutes(1)), minutes(30), kMax);
    if (!job) break;
    ++claims[job->ID];
  }
  EXPECT_EQ(over_budget.load(), 0);
  // Exactly 1000 ids also rules out the 20 jobs at the limit, whose ids would make the map larger.
  EXPECT_EQ(claims.size(), static_cast<size_t>(kJobs));
  for (const auto& [id, n] : claims) {
    EXPECT_EQ(n, 1) << "job " << id;
  }
  // Checks the table as well as the workers' tally: attempts of 1 on each row means no claim was
  // written that a worker didn't get to see.
  EXPECT_EQ(One<int64_t>("SELECT count(*) FROM asset_library_migrations WHERE kind = 'project' "
                         "AND status = 'running' AND attempts = 1"),
            kJobs);
  EXPECT_EQ(
      One<int64_t>("SELECT count(*) FROM asset_library_migrations WHERE status = 'exhausted'"), 20);
  // Recorded rather than checked, because the number depends on how the threads happen to
  // interleave.
  RecordProperty("lost_compare_and_sets", lost.load());
}

// Workers that claim at once each take another job: none is told "no job" while a job it could
// take is pending, and every job is claimed once.
TEST_F(AssetLibraryMigrationsTest, ConcurrentWorkersAreToldNoneOnlyWhenNothingIsFree) {
  constexpr int kJobs = 1000;
  constexpr int kWorkers = 8;
  std::vector<std::string> projects;
  for (int i = 0; i < kJobs; ++i) projects.push_back("p" + std::to_string(i));
  ZELNOR_ASSERT_OK(EnqueueAssetLibraryProjectMigrations(db, ctx_, "ws1", 7, projects));
  // All workers share one now, equal to the jobs' next_retry_at, so each job is due from the start
  // and no 30-minute lease can lapse in their eyes.
  const Time now = clock_.StoredNow();
  std::mutex mu;
  std::map<int64_t, int> claims;
  std::vector<int64_t> pending_when_told_none;
  auto worker = [&](int w) {
    Result<orm::Session> session = OpenSession();
    ZELNOR_ASSERT_OK(session);
    Database mine(*session, false);
    for (;;) {
      Result<std::optional<AssetLibraryMigrationPO>> job = ClaimAssetLibraryMigration(
          mine, ctx_, "worker-" + std::to_string(w), now, minutes(30), 3);
      ASSERT_TRUE(job.has_value()) << job.error().Text();
      if (!job->has_value()) {
        std::vector<int64_t> left;
        // Counted on the worker's own session right after it was told none. Jobs that others are
        // claiming at that moment still read as "pending" until those statements commit.
        ZELNOR_ASSERT_OK(mine.DB.Scan(
            ctx_, &left, "SELECT count(*) FROM asset_library_migrations WHERE status = 'pending'"));
        std::lock_guard lock(mu);
        // -1 marks a count that came back without a row, which the lower bound at the end then
        // rejects.
        pending_when_told_none.push_back(left.empty() ? -1 : left[0]);
        return;
      }
      std::lock_guard lock(mu);
      ++claims[(*job)->ID];
    }
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) threads.emplace_back(worker, w);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(claims.size(), static_cast<size_t>(kJobs));
  for (const auto& [id, n] : claims) EXPECT_EQ(n, 1) << "job " << id;
  // There is no final sweep in this test: the workers alone must have emptied the queue.
  EXPECT_EQ(One<int64_t>("SELECT count(*) FROM asset_library_migrations WHERE status = 'pending'"),
            0);
  ASSERT_EQ(pending_when_told_none.size(), static_cast<size_t>(kWorkers));
  // Each of the other seven workers can hold at most one job in an uncommitted claim, so up to 7
  // pending jobs are legitimate here; 8 would mean a free job was passed over.
  for (int64_t left : pending_when_told_none) {
    EXPECT_GE(left, 0);
    EXPECT_LT(left, kWorkers);
  }
}

// 10^5 jobs whose 99,000 oldest are done: each statement of a claim reads a few rows through an
// index, not the finished history.
TEST_F(AssetLibraryMigrationsTest, AClaimReadsOnlyClaimableJobs) {
  const Time now = clock_.StoredNow();
  // Rows 1 to 99000 are done and the last 1000 are pending, so the first claimable job is p99001.
  // Plain SQL is used because the enqueue functions can't write finished jobs.
  Exec(
      "INSERT INTO asset_library_migrations (kind, local_workspace_id, user_id, project_id, "
      "status, attempts, done_count, total_count, next_retry_at, lease_owner, last_error, "
      "created_at, updated_at) SELECT 'project', 'ws1', 7, 'p' || g, "
      "CASE WHEN g <= 99000 THEN 'done' ELSE 'pending' END, 0, 0, 0, ?, '', '', ?, ? "
      "FROM generate_series(1, 100000) g",
      now, now, now);
  // Refreshes the planner's statistics after the bulk insert, so the plans below are chosen for
  // the table as it now is.
  Exec("ANALYZE asset_library_migrations");
  statements_.Clear();
  std::optional<AssetLibraryMigrationPO> got = Claim("w", now);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ProjectID, "p99001");
  const std::vector<testsupport::StatementRecorder::Statement> sent = statements_.Statements();
  // An empty recording would let the loop below pass without checking a plan.
  ASSERT_FALSE(sent.empty());
  for (const testsupport::StatementRecorder::Statement& st : sent) {
    SCOPED_TRACE(st.sql);
    ZELNOR_ASSERT_OK_AND_ASSIGN(testsupport::PlanReads reads,
                                testsupport::ExplainStatement(ctx_, db_, st));
    // The bound leaves room for the 1000 pending jobs, while a scan of the 99,000 finished ones
    // goes far beyond it.
    EXPECT_LE(reads.most_read, 2000) << reads.text;
    RecordProperty("plan", reads.text);
  }
}

TEST_F(AssetLibraryMigrationsTest, ProjectOperations) {
  std::vector<std::string> ids;
  for (int i = 0; i < 450; ++i) ids.push_back("p" + std::to_string(1000 + i));
  statements_.Clear();
  ZELNOR_ASSERT_OK(EnqueueAssetLibraryProjectMigrations(db, ctx_, "ws1", 7, ids));
  EXPECT_EQ(statements_.Sent(), 3u);  // 200 + 200 + 50, no transaction
  for (const std::string& sql : statements_.Sql()) EXPECT_TRUE(sql.starts_with("INSERT")) << sql;
  // The 450 rows came from three statements, so a single distinct created_at shows that the time
  // was read once for the whole call.
  EXPECT_EQ(One<int64_t>("SELECT count(DISTINCT created_at) FROM asset_library_migrations"), 1);
  clock_.Advance(seconds(1));
  // Existing keys are skipped.
  ZELNOR_ASSERT_OK(EnqueueAssetLibraryProjectMigrations(db, ctx_, "ws1", 7, {"p1000", "new"}));
  // 450 jobs plus "new"; p1000 was already there and adds nothing.
  EXPECT_EQ(One<int64_t>("SELECT count(*) FROM asset_library_migrations"), 451);
  Exec(
      "UPDATE asset_library_migrations SET status = 'done' WHERE project_id IN ('p1000', 'p1001')");
  Exec("UPDATE asset_library_migrations SET status = 'failed' WHERE project_id = 'p1002'");
  Exec("UPDATE asset_library_migrations SET status = 'running' WHERE project_id = 'p1003'");
  Exec("UPDATE asset_library_migrations SET status = 'exhausted' WHERE project_id = 'p1004'");

  statements_.Clear();
  Result<std::vector<std::string>> none =
      ListCompletedAssetLibraryProjectIDs(db, ctx_, "ws1", 7, {});
  ZELNOR_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  ZELNOR_EXPECT_OK(EnqueueAssetLibraryProjectMigrations(db, ctx_, "ws1", 7, {}));
  ZELNOR_EXPECT_OK(RequeueAssetLibraryProjectMigrations(db, ctx_, "ws1", 7, {}));
  EXPECT_EQ(statements_.Sent(), 0u);

  // p1002 has a job that isn't done and "x" has no job at all; both are simply left out, without
  // an error.
  Result<std::vector<std::string>> done =
      ListCompletedAssetLibraryProjectIDs(db, ctx_, "ws1", 7, {"p1000", "p1001", "p1002", "x"});
  ZELNOR_ASSERT_OK(done);
  // The result has no fixed order, so it is sorted before the comparison.
  std::sort(done->begin(), done->end());
  EXPECT_EQ(*done, (std::vector<std::string>{"p1000", "p1001"}));
  done = ListCompletedAssetLibraryProjectIDs(db, ctx_, "ws2", 7, {"p1000"});
  ZELNOR_ASSERT_OK(done);
  EXPECT_TRUE(done->empty());

  // pending: 446, running: 1; done, failed and exhausted are not counted.
  Result<int64_t> unfinished = CountUnfinishedAssetLibraryProjectMigrations(db, ctx_, "ws1", 7);
  ZELNOR_ASSERT_OK(unfinished);
  // Of the 451 jobs five were given another status above, which leaves 446 pending, and the one
  // running job is added.
  EXPECT_EQ(*unfinished, 446 + 1);
  ZELNOR_ASSERT_OK(RequeueAssetLibraryProjectMigrations(db, ctx_, "ws1", 7, {"p1000", "p1002"}));
  unfinished = CountUnfinishedAssetLibraryProjectMigrations(db, ctx_, "ws1", 7);
  ZELNOR_ASSERT_OK(unfinished);
  EXPECT_EQ(*unfinished, 448);  // p1000 back to pending; p1002 stays failed
  EXPECT_EQ(
      One<std::string>("SELECT status FROM asset_library_migrations WHERE project_id = 'p1002'"),
      "failed");
}

TEST_F(AssetLibraryMigrationsTest, ProjectsOwnedByUserInWorkspace) {
  AddWorkspace("legacy-1", "ws1");
  AddWorkspace("legacy-2", "ws2");
  // As used here, the arguments are project id, user, legacy workspace id, public workspace id and
  // an optional deleted flag.
  AddProject("a", 7, "", "ws1");
  AddProject("b", 7, "legacy-1", "");     // legacy only, mapped to ws1
  AddProject("c", 7, "legacy-1", "ws2");  // its public id names another workspace
  AddProject("d", 7, "", "ws1", true);    // deleted
  AddProject("e", 8, "", "ws1");          // another user
  // z100 to z349. With "a" and "b" the workspace has 252 matching projects, enough for the cap of
  // 200 to show. The three-digit suffixes keep text order and number order the same.
  for (int i = 0; i < 250; ++i) AddProject("z" + std::to_string(100 + i), 7, "", "ws1");

  Result<std::vector<ProjectPO>> page =
      ListProjectsOwnedByUserInWorkspace(db, ctx_, 7, "ws1", "", 3);
  ZELNOR_ASSERT_OK(page);
  ASSERT_EQ(page->size(), 3u);
  EXPECT_EQ((*page)[0].ProjectID, "a");
  EXPECT_EQ((*page)[1].ProjectID, "b");
  EXPECT_EQ((*page)[1].WorkspaceID, "ws1");
  // "c", "d" and "e" would sort before z100, so its third place shows that all three were filtered
  // out.
  EXPECT_EQ((*page)[2].ProjectID, "z100");
  for (int limit : {0, -1, 600}) {
    SCOPED_TRACE(limit);
    page = ListProjectsOwnedByUserInWorkspace(db, ctx_, 7, "ws1", "", limit);
    ZELNOR_ASSERT_OK(page);
    EXPECT_EQ(page->size(), 200u);
  }
  page = ListProjectsOwnedByUserInWorkspace(db, ctx_, 7, "ws1", "z300", 500);
  ZELNOR_ASSERT_OK(page);
  // The cursor is exclusive: after z300 come z301 to z349, which is 49 rows.
  EXPECT_EQ(page->size(), 49u);
  for (const char* bad : {"", " bad id"}) {
    SCOPED_TRACE(bad);
    page = ListProjectsOwnedByUserInWorkspace(db, ctx_, 7, bad, "", 10);
    ASSERT_FALSE(page.has_value());
    EXPECT_TRUE(page.error().Is(workspaceownership::ErrWorkspaceSelectionInvalid));
  }
}

// Worker A has swept; before its claim statement, worker B claims the only job with the same now,
// which equals the job's updated_at. A must get none and leave B's claim as it is.
TEST_F(AssetLibraryMigrationsTest, ALostCompareAndSetWithAnEqualStampLoses) {
  const int64_t id = Enqueue("p1");
  const Time now = clock_.StoredNow();  // the job's updated_at
  std::optional<AssetLibraryMigrationPO> b_claim;
  bool fired = false;
  orm::Options options;
  // The hook runs just before A's claim statement, when A's sweep is already done. B claims
  // through the fixture's own session, so its statements don't pass through this hook, and fired
  // keeps the interruption to a single one.
  options.observer.before = [&](const Context&, const orm::StatementInfo& s) -> Status {
    if (!fired && s.sql.find("attempts + 1") != std::string::npos) {
      fired = true;
      b_claim = Claim("b", now);
    }
    // Lets A's statement go ahead, now against a row that B has already set to "running" with a
    // live lease.
    return Ok();
  };
  Result<orm::Session> session = OpenSession(options);
  ZELNOR_ASSERT_OK(session);
  Database a(*session, false);
  Result<std::optional<AssetLibraryMigrationPO>> a_claim =
      ClaimAssetLibraryMigration(a, ctx_, "a", now, minutes(5), 3);
  ASSERT_TRUE(a_claim.has_value());
  // Confirms that the text match found the claim statement; otherwise the two claims would never
  // have overlapped.
  ASSERT_TRUE(fired);
  ASSERT_TRUE(b_claim.has_value());
  EXPECT_EQ(b_claim->ID, id);
  EXPECT_FALSE(a_claim->has_value());
  AssetLibraryMigrationPO job = Job(id);
  EXPECT_EQ(job.LeaseOwner, "b");
  // A count of 2 would mean that A's statement had written over B's claim.
  EXPECT_EQ(job.Attempts, 1);
}

TEST_F(AssetLibraryMigrationsTest, FaultsComeBackUnchanged) {
  const int64_t id = Enqueue("p1");
  const std::string before = Dump();
  const Error fault = Errorf("injected");
  // The first statement of a claim is the exhaust sweep, the second the claim itself.
  for (size_t at : {1u, 2u}) {
    SCOPED_TRACE(at);
    statements_.FailAt(at, fault);
    Result<std::optional<AssetLibraryMigrationPO>> r =
        ClaimAssetLibraryMigration(db, ctx_, "w", clock_.StoredNow(), minutes(1), 3);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(fault));
    // Holds for a fault at the second statement too: the sweep has run by then, but the only job
    // is pending, so it had nothing to change.
    EXPECT_EQ(Dump(), before);
  }
  statements_.FailAt(1, fault);
  // "w" holds no lease, so without the fault this call would report a lost lease. Getting the
  // injected error shows that a database failure isn't turned into that answer.
  EXPECT_TRUE(HeartbeatAssetLibraryMigration(db, ctx_, id, "w", minutes(1)).error().Is(fault));
}

TEST_F(AssetLibraryMigrationsTest, ADoneContextSendsNoStatement) {
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  // The deadline is measured on the real steady clock, not the fake one, and lies a millisecond in
  // the past, so the context is expired from the start.
  auto [expired, unused] =
      WithDeadline(ctx_, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  // These two reduce a Result or a Status to a plain Error, so that all operations fit one table.
  // A success becomes an empty Error, which then fails the comparison with the expected one.
  auto err = [](const auto& r) { return r.has_value() ? Error() : r.error(); };
  auto st = [](const Status& s) { return s.ok() ? Error() : s.error(); };
  const Time now = clock_.StoredNow();
  // No rows exist for these calls, and none are needed, since they must stop before a statement is
  // sent. The arguments still have to be valid: a blank owner or a malformed workspace id would
  // fail for a reason of its own.
  const std::vector<std::pair<const char*, std::function<Error(const Context&)>>> ops = {
      {"enqueue",
       [&](const Context& c) {
         return err(EnqueueAssetLibraryMigration(db, c, "k", "w", 1, "p"));
       }},
      {"get",
       [&](const Context& c) { return err(GetAssetLibraryMigration(db, c, "k", "w", 1, "p")); }},
      {"by id", [&](const Context& c) { return err(GetAssetLibraryMigrationByID(db, c, 1)); }},
      {"list", [&](const Context& c) { return err(ListAssetLibraryMigrations(db, c, "w", 1)); }},
      {"claim",
       [&](const Context& c) {
         return err(ClaimAssetLibraryMigration(db, c, "o", now, minutes(1), 3));
       }},
      {"progress",
       [&](const Context& c) {
         return st(UpdateAssetLibraryMigrationProgress(db, c, 1, "o", 1, 2, minutes(1)));
       }},
      {"heartbeat",
       [&](const Context& c) {
         return st(HeartbeatAssetLibraryMigration(db, c, 1, "o", minutes(1)));
       }},
      {"finish",
       [&](const Context& c) {
         return st(FinishAssetLibraryMigration(db, c, 1, "o", "done", "", std::nullopt, 1, 1));
       }},
      {"defer",
       [&](const Context& c) { return st(DeferAssetLibraryMigration(db, c, 1, "o", now)); }},
      {"reset", [&](const Context& c) { return st(ResetAssetLibraryMigration(db, c, 1)); }},
      {"requeue", [&](const Context& c) { return st(RequeueAssetLibraryMigration(db, c, 1)); }},
      {"projects",
       [&](const Context& c) {
         return err(ListProjectsOwnedByUserInWorkspace(db, c, 1, "ws1", "", 5));
       }},
      {"enqueue projects",
       [&](const Context& c) {
         // The list must not be empty here or in the two other list operations: an empty one sends
         // no statement anyway and would say nothing about the context.
         return st(EnqueueAssetLibraryProjectMigrations(db, c, "w", 1, {"p"}));
       }},
      {"completed",
       [&](const Context& c) {
         return err(ListCompletedAssetLibraryProjectIDs(db, c, "w", 1, {"p"}));
       }},
      {"requeue projects",
       [&](const Context& c) {
         return st(RequeueAssetLibraryProjectMigrations(db, c, "w", 1, {"p"}));
       }},
      {"count",
       [&](const Context& c) {
         return err(CountUnfinishedAssetLibraryProjectMigrations(db, c, "w", 1));
       }},
  };
  for (const auto& [name, call] : ops) {
    // Pairs each context with its own error, so a cancelled call and an expired one must stay
    // distinguishable.
    for (const auto& [ctx, want] :
         {std::pair{cancelled, context::Canceled}, std::pair{expired, context::DeadlineExceeded}}) {
      SCOPED_TRACE(std::string(name) + ": " + want.Text());
      statements_.Clear();
      Error e = call(ctx);
      EXPECT_TRUE(e.Is(want)) << (e.IsNil() ? "no error" : e.Text());
      EXPECT_EQ(statements_.Sent(), 0u);
    }
  }
}

}  // namespace
}  // namespace zelnor::database
