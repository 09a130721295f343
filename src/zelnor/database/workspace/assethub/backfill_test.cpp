/*
 * Runs the backfill queue against a PostgreSQL database and checks both the records it returns and
 * the rows it stores. The fixture builds the tables and offers helpers that plant a task in a
 * chosen state, claim one, or dump the table for before-and-after comparison. Single-session tests
 * pass explicit times to step over retry and lease boundaries, and use the shared statement
 * recorder to count statements or make a chosen one fail. The concurrent tests open one session
 * per thread, so that row locks and the unique project id are contested by separate transactions.
 */
#include "zelnor/database/workspace/assethub/backfill.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/database.h"
#include "tests/support/done_context.h"
#include "tests/support/plan_check.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/projects/records.h"

namespace zelnor::database {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using testsupport::ErrorOf;

// Expected values written as plain numbers, such as attempts 1, 2, 3 in the takeover test, depend
// on this being 3.
constexpr int kMaxAttempts = 3;

// Tests share the base's session, clock and statement recorder. The recorder keeps counting until
// cleared, so a test clears it just before the calls whose statements it counts or makes fail.
class AssetHubBackfillTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure in the base's SetUp returns only from that function, so it has to be
    // checked here before the session is used.
    if (IsSkipped() || HasFatalFailure()) return;
    db = Database(db_, false);
    ZELNOR_ASSERT_OK(db_.AutoMigrate<ProjectPO>(ctx_));
    // The host's schema carries the hub pointer on projects.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                              "ALTER TABLE projects ADD COLUMN asset_hub_asset_id text DEFAULT '', "
                              "ADD COLUMN asset_hub_asset_urn text DEFAULT ''"));
    ZELNOR_ASSERT_OK(EnsureAssetHubProjectBackfillTable(db, ctx_));
    // The second call runs against a table that already exists, so set-up has to be repeatable
    // without an error.
    ZELNOR_ASSERT_OK(EnsureAssetHubProjectBackfillTable(db, ctx_));
    // Drops the set-up's own statements, so that counts and positions given to FailAt start from
    // the test's calls.
    statements_.Clear();
  }

  // A project; type and hub asset NULL when nullopt.
  void AddProject(const std::string& id, std::optional<std::string> type = "regular",
                  bool deleted = false, std::optional<std::string> hub = "") {
    // A nullopt is bound as NULL, which lets the discovery test reach the COALESCE branches of the
    // query; an empty string would not.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                              "INSERT INTO projects (project_id, user_id, type, is_deleted, "
                              "asset_hub_asset_id) VALUES (?, 1, ?, ?, ?)",
                              id, type, deleted, hub));
  }

  // A task in the given state.
  int64_t AddTask(const std::string& project, const std::string& status, int64_t attempts,
                  const std::string& trigger, std::optional<Time> next_retry,
                  const std::string& owner = "", std::optional<Time> lease_end = std::nullopt) {
    // Writes the row directly instead of going through the queue's functions, so that states can
    // be planted at will, such as a lease that has already run out or an attempt count above the
    // limit.
    AssetHubProjectBackfillPO t;
    t.ProjectID = project;
    t.Status = status;
    t.AttemptCount = attempts;
    t.LastTrigger = trigger;
    t.NextRetryAt = next_retry;
    t.LeaseOwner = owner;
    t.LeaseExpiresAt = lease_end;
    ZELNOR_EXPECT_OK(db_.Create(ctx_, &t));
    // The id is read from the record after Create has filled it in; tests pass it to
    // FinishAssetHubProjectBackfill, which finds a task by id and not by project.
    return t.ID;
  }

  // Reads the stored row, independently of what a queue call returned. A missing row is recorded
  // as a test failure and a default record comes back; EXPECT is used because a fatal ASSERT
  // cannot return from a function with a result.
  AssetHubProjectBackfillPO Task(const std::string& project) {
    AssetHubProjectBackfillPO t;
    ZELNOR_EXPECT_OK(
        db_.Model<AssetHubProjectBackfillPO>().Where("project_id = ?", project).First(ctx_, &t));
    return t;
  }

  // Claims with a five-minute lease and the limit of 3. An error is recorded as a test failure and
  // then returned as nullopt, so a test that expects no task still fails if the claim broke
  // instead of finding nothing.
  std::optional<AssetHubProjectBackfillPO> Claim(const std::string& owner, Time now,
                                                 const Database* on = nullptr) {
    Result<std::optional<AssetHubProjectBackfillPO>> got =
        ClaimAssetHubProjectBackfill(on ? *on : db, ctx_, owner, now, minutes(5), kMaxAttempts);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().Text());
    return got.value_or(std::nullopt);
  }

  // Sorted by project id rather than task id, so the expected lists do not depend on the order of
  // insertion.
  std::vector<std::string> Tasks() {
    std::vector<std::string> ids;
    ZELNOR_EXPECT_OK(db_.Scan(
        ctx_, &ids, "SELECT project_id FROM asset_hub_project_backfills ORDER BY project_id"));
    return ids;
  }

  // Turns the whole table, with every column, into one string in id order. Two equal dumps show
  // that a refused or rolled back call changed no row, added none and removed none. string_agg
  // over no rows gives NULL, which COALESCE turns into an empty string.
  std::string Dump() {
    std::vector<std::string> rows;
    ZELNOR_EXPECT_OK(
        db_.Scan(ctx_, &rows,
                 "SELECT COALESCE(string_agg(row_to_json(b)::text, E'\\n' ORDER BY id), "
                 "'') FROM asset_hub_project_backfills b"));
    return rows.empty() ? "" : rows[0];
  }

  const Context ctx_ = Context::Background();
  Database db;
};

// Of the eight projects, p1, p2, p6 and p7 qualify: p3 is an ad agent project, p4 is deleted, p5
// has a hub asset and p8 already has a task. A limit of 2 therefore takes p1 and p2, the next call
// takes p6 and p7, and a third finds nothing.
TEST_F(AssetHubBackfillTest, DiscoveryTakesLiveProjectsWithoutAHubAsset) {
  AddProject("p1");
  AddProject("p2", std::nullopt);  // a NULL type counts as another type
  AddProject("p3", "ad_agent");
  AddProject("p4", "regular", /*deleted=*/true);
  AddProject("p5", "regular", false, "hub-5");
  AddProject("p6", "regular", false, std::nullopt);  // a NULL hub asset
  AddProject("p7");
  AddProject("p8");
  // A finished task also keeps its project out of discovery, because the NOT EXISTS test looks for
  // a task in any status.
  AddTask("p8", "succeeded", 1, "manual", std::nullopt);
  statements_.Clear();
  for (int limit : {0, -1}) {
    Result<int64_t> none = DiscoverAssetHubProjectBackfills(db, ctx_, limit);
    ZELNOR_ASSERT_OK(none);
    EXPECT_EQ(*none, 0);
  }
  // Both calls must return before reaching the database; a LIMIT 0 query would give the same
  // result but still cost a statement.
  EXPECT_EQ(statements_.Sent(), 0u);
  Result<int64_t> first = DiscoverAssetHubProjectBackfills(db, ctx_, 2);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(*first, 2);
  // p8 is in the list only because its task was planted above; the two new tasks follow project id
  // order.
  EXPECT_EQ(Tasks(), (std::vector<std::string>{"p1", "p2", "p8"}));
  Result<int64_t> rest = DiscoverAssetHubProjectBackfills(db, ctx_, 100);
  ZELNOR_ASSERT_OK(rest);
  EXPECT_EQ(*rest, 2);
  EXPECT_EQ(Tasks(), (std::vector<std::string>{"p1", "p2", "p6", "p7", "p8"}));
  Result<int64_t> again = DiscoverAssetHubProjectBackfills(db, ctx_, 100);
  ZELNOR_ASSERT_OK(again);
  EXPECT_EQ(*again, 0);
  const AssetHubProjectBackfillPO t = Task("p1");
  EXPECT_EQ(t.Status, "pending");
  EXPECT_EQ(t.AttemptCount, 0);
  EXPECT_EQ(t.LastTrigger, "worker");
  EXPECT_TRUE(t.NextRetryAt.has_value());
  EXPECT_EQ(t.LeaseOwner, "");
  EXPECT_EQ(t.LastError, "");
  // A discovered task is due at once.
  ASSERT_TRUE(Claim("w", Time::FromUnixMicro(t.NextRetryAt->UnixMicro())).has_value());
}

// Each case plants one row and claims at the same instant t. Times equal to t probe the inclusive
// comparisons: a retry due at t is taken, and so is a worker lease ending at t, while one second
// later is refused. Attempts are compared strictly, so 2 of 3 is claimable and becomes 3, but 3 of
// 3 is not.
TEST_F(AssetHubBackfillTest, ClaimTakesTheThreeCandidateKinds) {
  const Time t = clock_.StoredNow();
  struct Case {
    const char* name;
    std::string status;
    int64_t attempts;
    std::string trigger;
    std::optional<Time> next_retry;
    std::optional<Time> lease_end;
    bool claimed;
    // For a refused case this equals the planted count, which shows that a claim that finds
    // nothing does not use up an attempt.
    int64_t attempts_after;
  };
  // The manual lease is refused although it ended a minute ago, since only leases with
  // last_trigger "worker" may be taken over. The skipped task is refused although its retry time
  // is due, since its status is not among the claimable ones.
  const std::vector<Case> cases = {
      {"pending, never retried", "pending", 0, "worker", std::nullopt, std::nullopt, true, 1},
      {"pending, due now", "pending", 1, "worker", t, std::nullopt, true, 2},
      {"pending, not due", "pending", 0, "worker", t.Add(seconds(1)), std::nullopt, false, 0},
      {"pending at the limit", "pending", kMaxAttempts, "worker", std::nullopt, std::nullopt, false,
       kMaxAttempts},
      {"failed with a due retry", "failed", 2, "worker", t.Add(-seconds(1)), std::nullopt, true, 3},
      {"failed without a retry time", "failed", 0, "worker", std::nullopt, std::nullopt, false, 0},
      {"failed at the limit", "failed", kMaxAttempts, "worker", t, std::nullopt, false,
       kMaxAttempts},
      {"a worker lease ran out: one more attempt", "processing", 1, "worker", std::nullopt, t, true,
       2},
      {"a worker lease ran out at the limit", "processing", kMaxAttempts, "worker", std::nullopt, t,
       false, kMaxAttempts},
      {"a worker lease still live", "processing", 1, "worker", std::nullopt, t.Add(seconds(1)),
       false, 1},
      {"a manual lease ran out", "processing", 1, "manual", std::nullopt, t.Add(-minutes(1)), false,
       1},
      {"a worker lease past the limit", "processing", kMaxAttempts + 1, "worker", std::nullopt,
       t.Add(-minutes(1)), false, kMaxAttempts + 1},
      {"succeeded", "succeeded", 1, "worker", std::nullopt, std::nullopt, false, 1},
      {"skipped", "skipped", 1, "worker", t, std::nullopt, false, 1},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string project = "p" + std::to_string(i++);
    // Empties the queue so that the claim's answer concerns this case's row alone.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM asset_hub_project_backfills"));
    AddTask(project, c.status, c.attempts, c.trigger, c.next_retry, c.lease_end ? "old-worker" : "",
            c.lease_end);
    // Moves the session clock away from t. The checks below that LastAttemptAt and UpdatedAt equal
    // t then prove that the claim stores the caller's time and not the clock's.
    clock_.Advance(seconds(1));
    // The padding must be gone from the stored owner, because finishing later compares the owner
    // exactly.
    std::optional<AssetHubProjectBackfillPO> got = Claim("  w1 ", t);
    EXPECT_EQ(got.has_value(), c.claimed);
    // Read from the table whether or not the claim succeeded, so a refused claim is also checked
    // for side effects.
    const AssetHubProjectBackfillPO stored = Task(project);
    EXPECT_EQ(stored.AttemptCount, c.attempts_after);
    if (got) {
      EXPECT_EQ(got->ProjectID, project);
      EXPECT_EQ(got->Status, "processing");
      EXPECT_EQ(got->LastTrigger, "worker");
      EXPECT_EQ(got->LeaseOwner, "w1");
      EXPECT_EQ(got->LeaseExpiresAt, std::optional<Time>(t.Add(minutes(5))));
      EXPECT_FALSE(got->NextRetryAt.has_value());
      EXPECT_EQ(got->LastAttemptAt, std::optional<Time>(t));
      EXPECT_EQ(got->UpdatedAt, t);
      EXPECT_EQ(got->AttemptCount, c.attempts_after);
    } else {
      EXPECT_EQ(stored.Status, c.status);
    }
  }
}

// A task whose every attempt kills its worker (the lease runs out each time) is taken over until
// the attempts reach the limit, and then no more.
TEST_F(AssetHubBackfillTest, TakeoversOfLeasesThatRanOutCountAgainstTheLimit) {
  AddTask("p-crash", "pending", 0, "worker", std::nullopt);
  Time now = clock_.StoredNow();
  std::vector<int64_t> attempts;
  // With claims at t, t+6, t+12 and t+18 minutes, the fourth finds attempt_count 3, which is no
  // longer below 3, and the loop breaks. The bound of six rounds keeps the test finite if the
  // limit were not applied, and the extra attempts would then show up in the comparison.
  for (int i = 0; i < kMaxAttempts + 3; ++i) {
    std::optional<AssetHubProjectBackfillPO> got = Claim("w" + std::to_string(i), now);
    if (!got) break;
    attempts.push_back(got->AttemptCount);
    now = now.Add(minutes(6));  // past the 5-minute lease: the worker died
  }
  EXPECT_EQ(attempts, (std::vector<int64_t>{1, 2, 3}));
  const AssetHubProjectBackfillPO stored = Task("p-crash");
  // The task is not moved to "failed" at the limit: it keeps its last claim's status, and only a
  // manual start can revive it.
  EXPECT_EQ(stored.Status, "processing");
  EXPECT_EQ(stored.AttemptCount, kMaxAttempts);
}

// 10^5 tasks whose 99,000 oldest succeeded: each statement of a claim reads a few rows through an
// index, not the finished tasks.
TEST_F(AssetHubBackfillTest, AClaimReadsOnlyClaimableTasks) {
  const Time now = clock_.StoredNow();
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "INSERT INTO asset_hub_project_backfills (project_id, status, "
                            "attempt_count, last_trigger, next_retry_at, lease_owner, last_error, "
                            "created_at, updated_at) SELECT 'p' || g, CASE WHEN g <= 99000 THEN "
                            "'succeeded' ELSE 'pending' END, 0, 'worker', NULL, '', '', ?, ? "
                            "FROM generate_series(1, 100000) g",
                            now, now));
  // Refreshes the planner's statistics after the bulk insert, so that the plans examined below are
  // chosen for the table's real size and mix of statuses.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "ANALYZE asset_hub_project_backfills"));
  statements_.Clear();
  std::optional<AssetHubProjectBackfillPO> got = Claim("w", now);
  ASSERT_TRUE(got.has_value());
  // Ids follow the generated series, so the first pending task is the one right after the 99,000
  // finished ones. A scan in plain id order would have to pass all of those to reach it.
  EXPECT_EQ(got->ProjectID, "p99001");
  int explained = 0;
  for (const testsupport::StatementRecorder::Statement& st : statements_.Statements()) {
    // Transaction control has no plan to explain.
    if (st.sql == "BEGIN" || st.sql == "COMMIT") continue;
    SCOPED_TRACE(st.sql);
    ZELNOR_ASSERT_OK_AND_ASSIGN(testsupport::PlanReads reads,
                                testsupport::ExplainStatement(ctx_, db_, st));
    // The bound leaves room for the 1,000 pending tasks but is far below the 99,000 succeeded
    // ones, so a plan that walks the history fails.
    EXPECT_LE(reads.most_read, 2000) << reads.text;
    // Keeps the plan's text in the test report, also when the check passes.
    RecordProperty("plan" + std::to_string(++explained), reads.text);
  }
  // The candidate SELECT, the UPDATE and the SELECT that reads the task back. Without this count
  // the loop would pass even if no statement had been recorded.
  EXPECT_EQ(explained, 3);
}

// Inserts "pb" before "pa" so that id order and name order differ; getting "pb" first shows that
// claims go by id.
TEST_F(AssetHubBackfillTest, ClaimOrderAndAFaultAtTheUpdate) {
  const Time t = clock_.StoredNow();
  AddTask("pb", "pending", 0, "worker", std::nullopt);
  AddTask("pa", "pending", 0, "worker", std::nullopt);
  const std::string before = Dump();
  const Error fault = Errorf("injected");
  statements_.Clear();
  // Failing the third statement hits the claim after it has locked its candidate but before the
  // row is changed.
  statements_.FailAt(3, fault);  // BEGIN, SELECT ... FOR UPDATE SKIP LOCKED, UPDATE
  Result<std::optional<AssetHubProjectBackfillPO>> failed =
      ClaimAssetHubProjectBackfill(db, ctx_, "w", t, minutes(1), kMaxAttempts);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Is(fault));
  const std::vector<std::string> sql = statements_.Sql();
  // Guards the index below, which reads the second statement.
  ASSERT_GE(sql.size(), 3u);
  EXPECT_NE(sql[1].find("FOR UPDATE SKIP LOCKED"), std::string::npos) << sql[1];
  EXPECT_EQ(sql.back(), "ROLLBACK");
  // Both tasks are still pending with no attempt counted, so the claims that follow can take them
  // at the same t.
  EXPECT_EQ(Dump(), before);
  // The lowest id first.
  std::optional<AssetHubProjectBackfillPO> first = Claim("w", t);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->ProjectID, "pb");
  statements_.Clear();
  EXPECT_EQ(Claim("w", t)->ProjectID, "pa");
  EXPECT_EQ(statements_.Sql().size(), 5u);  // BEGIN, SELECT, UPDATE, SELECT, COMMIT
  // Both tasks now have leases until t plus five minutes, so at t none is left.
  EXPECT_FALSE(Claim("w", t).has_value());
}

// Follows one task through claim, refused finishes, a failure with a retry, a second claim and
// success. The fence is the UPDATE's WHERE clause: it must match id, "processing" and the owner,
// and a count other than one row is reported as a lost lease.
TEST_F(AssetHubBackfillTest, FinishFencesStatusAndOwner) {
  const Time t = clock_.StoredNow();
  const int64_t id = AddTask("p1", "pending", 0, "worker", std::nullopt);
  ASSERT_TRUE(Claim("w1", t).has_value());
  const std::string before = Dump();
  struct Refused {
    const char* name;
    std::string owner, status;
    std::string text;
  };
  // The first two are refused by the status check before a statement is sent; the last two reach
  // the database and match no row. The padded owner fails because finishing does not trim, whereas
  // claiming does. The quoted status also shows that the message escapes quotes and newlines.
  const Refused refused[] = {
      {"a status outside the three", "w1", "done",
       R"(invalid project backfill terminal status "done")"},
      {"a status with a quote", "w1", "a\"b\n",
       R"(invalid project backfill terminal status "a\"b\n")"},
      {"another owner", "w2", "succeeded", "asset hub project backfill lease lost"},
      {"a padded owner", " w1", "succeeded", "asset hub project backfill lease lost"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    Status st = FinishAssetHubProjectBackfill(db, ctx_, id, r.owner, r.status, "", std::nullopt, t);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), r.text);
    EXPECT_EQ(Dump(), before);
  }
  EXPECT_EQ(Task("p1").Status, "processing");
  // A late holder still finishes; failed with a retry time is claimable then.
  const Time later = t.Add(minutes(30));
  // The lease ended at t plus five minutes and this finish comes at thirty. It still succeeds
  // because no one has taken the task over, so the row still names w1.
  ZELNOR_ASSERT_OK(
      FinishAssetHubProjectBackfill(db, ctx_, id, "w1", "failed", "boom", later, later));
  AssetHubProjectBackfillPO failed = Task("p1");
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_EQ(failed.LastError, "boom");
  EXPECT_EQ(failed.NextRetryAt, std::optional<Time>(later));
  EXPECT_EQ(failed.LeaseOwner, "");
  EXPECT_FALSE(failed.LeaseExpiresAt.has_value());
  // succeeded_at is added to the update only for "succeeded", so a failure must leave it unset.
  EXPECT_FALSE(failed.SucceededAt.has_value());
  EXPECT_EQ(failed.UpdatedAt, later);
  // Finished once: a second finish has no lease.
  EXPECT_TRUE(FinishAssetHubProjectBackfill(db, ctx_, id, "w1", "failed", "", std::nullopt, later)
                  .error()
                  .Is(ErrAssetHubProjectBackfillLeaseLost));
  // One second before the retry time the task is not due; at exactly that time it is, and the
  // second claim raises the attempts from 1 to 2.
  EXPECT_FALSE(Claim("w2", later.Add(-seconds(1))).has_value());
  ASSERT_TRUE(Claim("w2", later).has_value());
  EXPECT_EQ(Task("p1").AttemptCount, 2);
  ZELNOR_ASSERT_OK(
      FinishAssetHubProjectBackfill(db, ctx_, id, "w2", "succeeded", "", std::nullopt, later));
  EXPECT_EQ(Task("p1").SucceededAt, std::optional<Time>(later));
  EXPECT_FALSE(Task("p1").NextRetryAt.has_value());
  // A failure without a retry time is never claimed again.
  const int64_t other = AddTask("p2", "pending", 0, "worker", std::nullopt);
  // p1 has succeeded by now, so p2 is the only task this claim can take.
  ASSERT_TRUE(Claim("w3", t).has_value());
  ZELNOR_ASSERT_OK(
      FinishAssetHubProjectBackfill(db, ctx_, other, "w3", "skipped", "", std::nullopt, t));
  EXPECT_FALSE(Claim("w3", t.Add(minutes(600))).has_value());
}

// Takes p1 through creation, a busy refusal, takeover of its ended lease and revival after
// success, then checks on p2 that a failed start leaves no task behind.
TEST_F(AssetHubBackfillTest, ManualStart) {
  const Time t = clock_.StoredNow();
  // No task yet: created and started, one attempt.
  Result<AssetHubProjectBackfillPO> fresh =
      BeginManualAssetHubProjectBackfill(db, ctx_, " p1 ", " admin ", t, minutes(2));
  ZELNOR_ASSERT_OK(fresh);
  EXPECT_EQ(fresh->ProjectID, "p1");
  EXPECT_EQ(fresh->Status, "processing");
  EXPECT_EQ(fresh->AttemptCount, 1);
  EXPECT_EQ(fresh->LastTrigger, "manual");
  EXPECT_EQ(fresh->LeaseOwner, "admin");
  EXPECT_EQ(fresh->LeaseExpiresAt, std::optional<Time>(t.Add(minutes(2))));
  // The creation time comes from the session clock, which this test does not move, and not from
  // the caller's now.
  EXPECT_EQ(fresh->CreatedAt, clock_.StoredNow());
  // Busy while the lease is live, even at its last instant.
  const std::string before = Dump();
  Result<AssetHubProjectBackfillPO> busy = BeginManualAssetHubProjectBackfill(
      db, ctx_, "p1", "other", t.Add(minutes(2)).Add(-seconds(1)), minutes(2));
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(busy.error().Is(ErrAssetHubProjectBackfillBusy));
  EXPECT_EQ(busy.error().Text(), "asset hub project backfill is already processing");
  EXPECT_EQ(Dump(), before);
  // A worker does not take over a manual lease that ran out; a new manual start does.
  EXPECT_FALSE(Claim("w", t.Add(minutes(3))).has_value());
  // Now equals the lease's end exactly. A lease is live only while its end lies after now, so the
  // start is allowed here although one second earlier it was busy.
  Result<AssetHubProjectBackfillPO> again =
      BeginManualAssetHubProjectBackfill(db, ctx_, "p1", "other", t.Add(minutes(2)), minutes(2));
  ZELNOR_ASSERT_OK(again);
  EXPECT_EQ(again->LeaseOwner, "other");
  EXPECT_EQ(again->AttemptCount, 2);
  // A succeeded task is revived past the attempt limit.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "UPDATE asset_hub_project_backfills SET status = 'succeeded', "
                            "attempt_count = 9, lease_owner = '', lease_expires_at = NULL"));
  Result<AssetHubProjectBackfillPO> revived =
      BeginManualAssetHubProjectBackfill(db, ctx_, "p1", "admin", t, minutes(2));
  ZELNOR_ASSERT_OK(revived);
  EXPECT_EQ(revived->Status, "processing");
  // Manual starts count attempts but have no limit to check, so 9 becomes 10.
  EXPECT_EQ(revived->AttemptCount, 10);
  // A busy start rolls back the task it inserted: none here, since the task existed; a busy start
  // on a new project cannot happen, so check the insert's rollback with a fault instead.
  const std::string kept = Dump();
  const Error fault = Errorf("injected");
  statements_.Clear();
  // By the third statement the INSERT for p2 has already run, so an unchanged dump proves that the
  // transaction took it back.
  statements_.FailAt(3, fault);  // BEGIN, INSERT, SELECT ... FOR UPDATE
  Result<AssetHubProjectBackfillPO> faulted =
      BeginManualAssetHubProjectBackfill(db, ctx_, "p2", "admin", t, minutes(2));
  ASSERT_FALSE(faulted.has_value());
  EXPECT_TRUE(faulted.error().Is(fault));
  EXPECT_EQ(Dump(), kept);
}

// Every case must be refused by the argument checks that run before a transaction is opened, so
// that not even a BEGIN is sent.
TEST_F(AssetHubBackfillTest, BadInputSendsNothing) {
  const Time t = clock_.StoredNow();
  struct Case {
    const char* name;
    // The calls return different result types; ErrorOf reduces each to its Error, so one table can
    // hold them.
    std::function<Error()> call;
    const char* text;
  };
  // The cases keep plain pointers into these two strings, so both must outlive the table.
  const std::string owners = "backfill owner and max attempts are required";
  const std::string manual = "project id and backfill owner are required";
  const Case cases[] = {
      {"claim, blank owner",
       [&] { return ErrorOf(ClaimAssetHubProjectBackfill(db, ctx_, " \t", t, minutes(1), 3)); },
       owners.c_str()},
      {"claim, attempts 0",
       [&] { return ErrorOf(ClaimAssetHubProjectBackfill(db, ctx_, "w", t, minutes(1), 0)); },
       owners.c_str()},
      {"claim, negative attempts",
       [&] { return ErrorOf(ClaimAssetHubProjectBackfill(db, ctx_, "w", t, minutes(1), -2)); },
       owners.c_str()},
      {"manual, blank project",
       [&] {
         return ErrorOf(BeginManualAssetHubProjectBackfill(db, ctx_, "  ", "w", t, minutes(1)));
       },
       manual.c_str()},
      {"manual, blank owner",
       [&] {
         return ErrorOf(BeginManualAssetHubProjectBackfill(db, ctx_, "p1", "", t, minutes(1)));
       },
       manual.c_str()},
      {"finish, blank owner",
       [&] {
         // A blank owner gives the same lost-lease error as a wrong one, so callers have a single
         // outcome to handle; the queue never stores a lease under a blank owner.
         return ErrorOf(
             FinishAssetHubProjectBackfill(db, ctx_, 1, " ", "failed", "", std::nullopt, t));
       },
       "asset hub project backfill lease lost"},
      {"finish, bad status",
       [&] {
         return ErrorOf(FinishAssetHubProjectBackfill(db, ctx_, 1, "w", "", "", std::nullopt, t));
       },
       R"(invalid project backfill terminal status "")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    Error e = c.call();
    ASSERT_FALSE(e.IsNil());
    EXPECT_EQ(e.Text(), c.text);
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

// The arguments would pass the functions' own checks, so the context is the only thing that can
// stop these calls.
TEST_F(AssetHubBackfillTest, DoneContextsSendNothing) {
  const Time t = clock_.StoredNow();
  testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"Ensure",
           [&](const Context& c) { return ErrorOf(EnsureAssetHubProjectBackfillTable(db, c)); }},
          {"Discover",
           [&](const Context& c) { return ErrorOf(DiscoverAssetHubProjectBackfills(db, c, 5)); }},
          {"Claim",
           [&](const Context& c) {
             return ErrorOf(ClaimAssetHubProjectBackfill(db, c, "w", t, minutes(1), 3));
           }},
          {"BeginManual",
           [&](const Context& c) {
             return ErrorOf(BeginManualAssetHubProjectBackfill(db, c, "p1", "w", t, minutes(1)));
           }},
          {"Finish",
           [&](const Context& c) {
             return ErrorOf(
                 FinishAssetHubProjectBackfill(db, c, 1, "w", "failed", "", std::nullopt, t));
           }},
      });
}

// Eight workers drain 120 tasks through SKIP LOCKED. A claim may find nothing while another worker
// still has the last row locked; that worker then finishes it, so an early exit loses no task.
TEST_F(AssetHubBackfillTest, WorkersClaimDisjointTasks) {
  constexpr int kProjects = 120;
  for (int i = 0; i < kProjects; ++i) AddProject("p" + std::to_string(1000 + i));
  ASSERT_EQ(*DiscoverAssetHubProjectBackfills(db, ctx_, kProjects), kProjects);
  // Discovered tasks are due from the database's clock on.
  std::vector<Time> due;
  ZELNOR_ASSERT_OK(
      db_.Scan(ctx_, &due, "SELECT max(next_retry_at) FROM asset_hub_project_backfills"));
  ASSERT_EQ(due.size(), 1u);
  // Discovery stamps tasks with the database's clock, which may differ from the test's. Taking the
  // latest stamp as now makes the whole queue due, and since now stays fixed no lease runs out
  // during the test.
  const Time t = due[0];
  std::mutex mu;
  std::vector<std::string> claimed;
  testsupport::RunAtOnce(8, [&](int w) {
    // Each worker needs its own session, so that the claims run in separate transactions that
    // compete for the locks.
    Result<orm::Session> session = OpenSession();
    ZELNOR_ASSERT_OK(session);
    Database mine(*session, false);
    const std::string owner = "worker-" + std::to_string(w);
    for (;;) {
      Result<std::optional<AssetHubProjectBackfillPO>> got =
          ClaimAssetHubProjectBackfill(mine, ctx_, owner, t, minutes(5), kMaxAttempts);
      // Inside the lambda a fatal assertion ends only this worker; the others go on and the totals
      // below show what is missing.
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      if (!got->has_value()) return;
      const AssetHubProjectBackfillPO& task = **got;
      {
        // The list is shared by the eight workers; the lock is released before the finish, so
        // database calls are not serialized by it.
        std::lock_guard lock(mu);
        claimed.push_back(task.ProjectID);
      }
      Status done = FinishAssetHubProjectBackfill(mine, ctx_, task.ID, owner, "succeeded", "",
                                                  std::nullopt, t);
      ZELNOR_ASSERT_OK(done);
    }
  });
  EXPECT_EQ(claimed.size(), static_cast<size_t>(kProjects));
  // The size check above would accept one task claimed twice and another missed; the set rules
  // that out.
  EXPECT_EQ(std::set<std::string>(claimed.begin(), claimed.end()).size(),
            static_cast<size_t>(kProjects));
  std::vector<int64_t> open;
  ZELNOR_ASSERT_OK(db_.Scan(ctx_, &open,
                            "SELECT count(*) FROM asset_hub_project_backfills WHERE status <> "
                            "'succeeded' OR attempt_count <> 1"));
  // A count of 0 means that each task succeeded on its first attempt, so none was taken over.
  EXPECT_EQ(open, std::vector<int64_t>{0});
}

// A manual start waits for the row lock of a claim in progress and sees its outcome; a claim
// skips a task that a manual start holds.
TEST_F(AssetHubBackfillTest, ManualStartAgainstAClaimOfTheSameProject) {
  const Time t = clock_.StoredNow();
  struct Case {
    const char* name;
    bool claim_first;   // which writer holds the row lock while the other runs
    bool expired;       // the worker's earlier lease ran out (a takeover)
    bool manual_holds;  // who holds the lease at the end
  };
  const Case cases[] = {
      {"claim holds the row: the manual start waits and is busy", true, false, false},
      {"claim takes over an expired lease: the manual start is busy", true, true, false},
      {"manual start holds the row: the claim skips it", false, false, true},
      {"manual start holds an expired worker lease: the claim skips it", false, true, true},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM asset_hub_project_backfills"));
    const std::string project = "p" + std::to_string(i++);
    if (c.expired) {
      AddTask(project, "processing", 1, "worker", std::nullopt, "old", t.Add(-seconds(1)));
    } else {
      AddTask(project, "pending", 0, "worker", std::nullopt);
    }
    // The first writer pauses at its UPDATE, holding the row lock.
    testsupport::StatementPause at_update(testsupport::NthStatement("UPDATE", 1));
    orm::Options options;
    // Only the first session carries the pause, so the second writer is held up by nothing but the
    // database's row lock.
    options.observer = at_update.Observer();
    Result<orm::Session> held = OpenSession(options);
    ZELNOR_ASSERT_OK(held);
    Database first(*held, false);
    Result<orm::Session> other = OpenSession();
    ZELNOR_ASSERT_OK(other);
    Database second(*other, false);
    // Each is written by one thread and read only after that thread has been joined.
    Error first_error, second_error;
    std::thread holder([&] {
      if (c.claim_first) {
        first_error = ErrorOf(ClaimAssetHubProjectBackfill(first, ctx_, "w", t, minutes(5), 3));
      } else {
        first_error = ErrorOf(
            BeginManualAssetHubProjectBackfill(first, ctx_, project, "admin", t, minutes(5)));
      }
    });
    // From here the first writer has its row lock and has not yet committed, so the second may
    // start.
    ASSERT_TRUE(at_update.WaitReached());
    std::optional<AssetHubProjectBackfillPO> claimed;
    std::thread waiter([&] {
      if (c.claim_first) {
        second_error = ErrorOf(
            BeginManualAssetHubProjectBackfill(second, ctx_, project, "admin", t, minutes(5)));
      } else {
        Result<std::optional<AssetHubProjectBackfillPO>> got =
            ClaimAssetHubProjectBackfill(second, ctx_, "w", t, minutes(5), 3);
        second_error = ErrorOf(got);
        if (got) claimed = *got;
      }
    });
    if (!c.claim_first) {
      // Joined before the pause is released: the claim has to return while the row is still
      // locked, with no error and no task.
      waiter.join();  // a claim never waits
      EXPECT_TRUE(second_error.IsNil()) << second_error.Text();
      EXPECT_FALSE(claimed.has_value());
    } else {
      // The expected result does not depend on this delay. A start that arrives after the claim
      // has committed finds the same live lease and is busy too; the wait just makes it likely
      // that the lock is really contested.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it reach the lock
    }
    // Must come before the joins, since the paused writer cannot end and a waiting manual start
    // cannot get the lock until it is released.
    at_update.Release();
    holder.join();
    if (c.claim_first) waiter.join();
    EXPECT_TRUE(first_error.IsNil()) << first_error.Text();
    if (c.claim_first) {
      EXPECT_TRUE(second_error.Is(ErrAssetHubProjectBackfillBusy))
          << (second_error.IsNil() ? "no error" : second_error.Text());
    }
    const AssetHubProjectBackfillPO task = Task(project);
    EXPECT_EQ(task.Status, "processing");
    // In all four cases the writer that locked the row first ends up with the lease.
    EXPECT_EQ(task.LeaseOwner, c.manual_holds ? "admin" : "w");
    EXPECT_EQ(task.LastTrigger, c.manual_holds ? "manual" : "worker");
    // A takeover of the expired lease is one more attempt, by a claim or by hand.
    EXPECT_EQ(task.AttemptCount, c.expired ? 2 : 1);
  }
}

TEST_F(AssetHubBackfillTest, ManualStartTakesOverAnExpiredWorkerLease) {
  const Time t = clock_.StoredNow();
  const int64_t id = AddTask("p1", "pending", 0, "worker", std::nullopt);
  ASSERT_TRUE(Claim("w", t).has_value());
  // Exactly the end of the five-minute lease given by Claim, which already counts as run out.
  const Time later = t.Add(minutes(5));
  Result<AssetHubProjectBackfillPO> taken =
      BeginManualAssetHubProjectBackfill(db, ctx_, "p1", "admin", later, minutes(5));
  ZELNOR_ASSERT_OK(taken);
  EXPECT_EQ(taken->AttemptCount, 2);
  // The worker that lost the lease cannot finish.
  EXPECT_TRUE(FinishAssetHubProjectBackfill(db, ctx_, id, "w", "succeeded", "", std::nullopt, later)
                  .error()
                  .Is(ErrAssetHubProjectBackfillLeaseLost));
  // The same id and time as the refused finish; only the owner differs.
  ZELNOR_EXPECT_OK(
      FinishAssetHubProjectBackfill(db, ctx_, id, "admin", "succeeded", "", std::nullopt, later));
}

// Four threads run discovery while four start each project by hand. The unique index on project_id
// with ON CONFLICT DO NOTHING decides who creates a task, and a manual start can use a pending row
// inserted by discovery.
TEST_F(AssetHubBackfillTest, DiscoveryAndManualStartsAtOnceLeaveOneTaskPerProject) {
  const Time t = clock_.StoredNow();
  constexpr int kProjects = 40;
  for (int i = 0; i < kProjects; ++i) AddProject("p" + std::to_string(100 + i));
  std::mutex mu;
  std::map<std::string, int> busy;
  testsupport::RunAtOnce(8, [&](int w) {
    Result<orm::Session> session = OpenSession();
    ZELNOR_ASSERT_OK(session);
    Database mine(*session, false);
    if (w % 2 == 0) {
      Result<int64_t> n = DiscoverAssetHubProjectBackfills(mine, ctx_, kProjects);
      // The number inserted is not checked, because it depends on how many tasks the manual
      // starters created first.
      ZELNOR_ASSERT_OK(n);
      return;
    }
    for (int i = 0; i < kProjects; ++i) {
      const std::string project = "p" + std::to_string(100 + i);
      Result<AssetHubProjectBackfillPO> started = BeginManualAssetHubProjectBackfill(
          mine, ctx_, project, "admin-" + std::to_string(w), t, minutes(5));
      if (!started) {
        // Busy is the only error accepted here; a unique violation or deadlock would fail the
        // test.
        ASSERT_TRUE(started.error().Is(ErrAssetHubProjectBackfillBusy)) << started.error().Text();
        std::lock_guard lock(mu);
        ++busy[project];
      }
    }
  });
  std::vector<int64_t> per_project;
  ZELNOR_ASSERT_OK(db_.Scan(
      ctx_, &per_project, "SELECT count(*) FROM asset_hub_project_backfills GROUP BY project_id"));
  EXPECT_EQ(per_project.size(), static_cast<size_t>(kProjects));
  for (int64_t n : per_project) EXPECT_EQ(n, 1);
  // Four manual starters per project: one holds the lease, the other three were busy.
  for (int i = 0; i < kProjects; ++i) {
    // Now is the same t throughout, so the winner's lease stays live for the other three starters.
    // A project without a busy start would read as 0 here and fail.
    EXPECT_EQ(busy["p" + std::to_string(100 + i)], 3);
  }
}

}  // namespace
}  // namespace zelnor::database
