/*
 * Exercises publication, reading and backfill claims against a real database, mostly through a
 * shared fixture that supplies the handle, the clock and a statement recorder. Single-threaded
 * tests compare stored rows and the exact statements sent, some with a fault injected at a chosen
 * statement. The concurrent ones give publishers, claimers or a reader their own handles and then
 * check what must hold in any interleaving. One test runs on SQLite to cover the path without the
 * advisory lock.
 */
#include "zelnor/database/operations/gatewayops/rule_sets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/operations/gatewayops/gatewayops_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// Fills only what a caller supplies; revision, status and time are left to the publication. The
// checksum follows from the text, so Rules("[2]") carries "sum-[2]" and a row can be recognised
// even in a list that omits the rules.
GatewayRuleSetPO Rules(const std::string& rules) {
  GatewayRuleSetPO r;
  r.RulesJSON = rules;
  r.Checksum = "sum-" + rules;
  r.OperatorID = 7;
  r.OperatorName = "ops";
  return r;
}

class GatewayRuleSetsTest : public testsupport::GatewayOpsTest {
 protected:
  // Revision -> status of every stored rule set.
  std::map<int64_t, std::string> Stored() {
    // Limit 0 asks for all rows, so the map can be compared as the whole table.
    Result<std::vector<GatewayRuleSetPO>> all = ListGatewayRuleSets(ops_, ctx_, 0);
    ZELNOR_EXPECT_OK(all);
    std::map<int64_t, std::string> out;
    // After a failed listing the loop runs over an empty vector: the expectation above has
    // recorded the failure, and no missing value is read.
    for (const GatewayRuleSetPO& r : all.value_or(std::vector<GatewayRuleSetPO>{})) {
      out[r.Revision] = r.Status;
    }
    return out;
  }
};

TEST_F(GatewayRuleSetsTest, PublicationsNumberRevisionsAndArchive) {
  Result<GatewayRuleSetPO> none = ActiveGatewayRuleSet(ops_, ctx_);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(orm::ErrRecordNotFound));

  GatewayRuleSetPO first = Rules("[1]");
  // Drops what was recorded so far, so that index 0 below is the BEGIN of this publication.
  statements_.Clear();
  ZELNOR_ASSERT_OK(PublishGatewayRuleSet(ops_, ctx_, &first));
  const std::vector<testsupport::StatementRecorder::Statement> sent = statements_.Statements();
  // Six and not seven: without an expected revision, the query for the active rule set is not
  // sent.
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0].sql, "BEGIN");
  EXPECT_EQ(sent[1].sql, "SELECT pg_advisory_xact_lock($1)");
  ASSERT_EQ(sent[1].args.size(), 1u);
  // The number is written out instead of using the constant, so a changed key fails here even if
  // its letters were changed along with it.
  EXPECT_EQ(sent[1].args[0].int_value(), 20080734476453203);
  EXPECT_EQ(sent[2].sql, "SELECT COALESCE(MAX(revision), 0) FROM gateway_rule_sets");
  EXPECT_TRUE(sent[3].sql.starts_with("UPDATE \"gateway_rule_sets\"")) << sent[3].sql;
  EXPECT_TRUE(sent[4].sql.starts_with("INSERT INTO \"gateway_rule_sets\"")) << sent[4].sql;
  EXPECT_EQ(sent[5].sql, "COMMIT");
  EXPECT_EQ(first.Revision, 1);
  EXPECT_EQ(first.Status, "active");
  EXPECT_TRUE(first.CreatedAt.Equal(clock_.StoredNow()));
  EXPECT_GT(first.ID, 0);

  clock_.Advance(seconds(1));
  GatewayRuleSetPO second = Rules("[2]");
  ZELNOR_ASSERT_OK(PublishGatewayRuleSet(ops_, ctx_, &second));
  EXPECT_EQ(second.Revision, 2);
  EXPECT_EQ(Stored(), (std::map<int64_t, std::string>{{1, "archived"}, {2, "active"}}));

  Result<GatewayRuleSetPO> active = ActiveGatewayRuleSet(ops_, ctx_);
  ZELNOR_ASSERT_OK(active);
  EXPECT_EQ(active->Revision, 2);
  EXPECT_EQ(active->RulesJSON, "[2]");
  EXPECT_EQ(active->Checksum, "sum-[2]");
  EXPECT_EQ(active->OperatorID, 7);
  Result<GatewayRuleSetPO> old = GatewayRuleSetByRevision(ops_, ctx_, 1);
  ZELNOR_ASSERT_OK(old);
  EXPECT_EQ(old->Status, "archived");
  EXPECT_EQ(old->RulesJSON, "[1]");
  EXPECT_TRUE(GatewayRuleSetByRevision(ops_, ctx_, 3).error().Is(orm::ErrRecordNotFound));

  // The list leaves the rules out and honours a limit above 0 only.
  for (int limit : {0, -1, 1}) {
    Result<std::vector<GatewayRuleSetPO>> list = ListGatewayRuleSets(ops_, ctx_, limit);
    ZELNOR_ASSERT_OK(list);
    // Limits 0 and -1 return both rows and limit 1 only the newest, so revision 2 comes first in
    // each case.
    ASSERT_EQ(list->size(), limit == 1 ? 1u : 2u);
    EXPECT_EQ((*list)[0].Revision, 2);
    EXPECT_EQ((*list)[0].Checksum, "sum-[2]");
    for (const GatewayRuleSetPO& r : *list) EXPECT_EQ(r.RulesJSON, "");
  }

  // No active row (archived by hand): the next publication still takes the highest plus one.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE gateway_rule_sets SET status = 'archived'"));
  EXPECT_TRUE(ActiveGatewayRuleSet(ops_, ctx_).error().Is(orm::ErrRecordNotFound));
  // The expected 0 matches because nothing is active, yet the revision becomes 3: the check looks
  // at active rows, the numbering at all of them.
  GatewayRuleSetPO third = Rules("[3]");
  ZELNOR_ASSERT_OK(PublishGatewayRuleSetIfActiveRevision(ops_, ctx_, &third, 0));
  EXPECT_EQ(third.Revision, 3);
}

TEST_F(GatewayRuleSetsTest, ExpectedActiveRevision) {
  // The cases run in order on one database, and each one that publishes changes the active
  // revision the next is measured against. Reordering them changes their outcome.
  struct Case {
    const char* name;
    int64_t expected;
    bool published;
  };
  const Case cases[] = {
      {"0 while none is active", 0, true},                               // revision 1
      {"0 while one is active", 0, false}, {"the active one", 1, true},  // revision 2
      {"a stale one", 1, false},           {"a future one", 3, false},
      {"the active one again", 2, true},  // revision 3
  };
  // Counts successful publications only. Three of the six cases publish, so it ends at 3, and a
  // refused case must not use up a number.
  int64_t revision = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayRuleSetPO next = Rules(c.name);
    // Taken before the attempt, so a refusal can be shown to have changed neither a status nor the
    // number of rows.
    const std::map<int64_t, std::string> before = Stored();
    Status st = PublishGatewayRuleSetIfActiveRevision(ops_, ctx_, &next, c.expected);
    if (c.published) {
      ZELNOR_ASSERT_OK(st);
      EXPECT_EQ(next.Revision, ++revision);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(st.error().Is(ErrGatewayRuleSetRevisionConflict));
      EXPECT_EQ(st.error().Text(), "active gateway rule-set revision changed");
      EXPECT_EQ(Stored(), before);  // nothing written
    }
  }
}

// A failure after the record was numbered: it keeps revision, status and time; nothing is stored.
TEST_F(GatewayRuleSetsTest, AFailedPublicationRollsBackAndKeepsTheRecordNumbered) {
  // Gives the failing publications an active row to archive, without which an archiving left in
  // place could not be noticed.
  GatewayRuleSetPO first = Rules("[1]");
  ZELNOR_ASSERT_OK(PublishGatewayRuleSet(ops_, ctx_, &first));
  const Error injected = Error::New("injected fault");
  // Statements count from 1 and BEGIN is the first, so the faults start at 2.
  for (size_t failing : {2, 3, 4, 5, 6}) {  // lock, MAX, archive, insert, commit
    SCOPED_TRACE(failing);
    GatewayRuleSetPO next = Rules("[2]");
    statements_.Clear();
    statements_.FailAt(failing, injected);
    Status st = PublishGatewayRuleSet(ops_, ctx_, &next);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(injected)) << st.error().Text();
    // The record is stamped between statements 3 and 4, so only faults from the archiving on find
    // it numbered. It gets 2 each time, because the rollback leaves 1 as the highest stored
    // revision.
    if (failing >= 4) {
      EXPECT_EQ(next.Revision, 2);
      EXPECT_EQ(next.Status, "active");
      EXPECT_TRUE(next.CreatedAt.Equal(clock_.StoredNow()));
    }
    EXPECT_EQ(Stored(), (std::map<int64_t, std::string>{{1, "active"}}));
  }
}

// The lock order of a publication: the advisory lock first, before any row. A publisher paused
// right after taking it holds it (visible in pg_locks); a second one waits on it, then numbers
// after the first.
TEST_F(GatewayRuleSetsTest, PublicationsQueueOnTheAdvisoryLock) {
  // Guards locked and resume, through which the test thread and the paused publisher signal each
  // other.
  std::mutex mu;
  std::condition_variable cv;
  bool locked = false, resume = false;
  orm::Options pausing;
  pausing.max_open = 1;
  // The hook runs on the publishing thread once the lock statement is done. Blocking in it keeps
  // the transaction open, and with it the advisory lock, for as long as the test needs.
  pausing.observer.after = [&](const Context&, const orm::StatementInfo& s,
                               const orm::StatementResult&) {
    if (s.sql != "SELECT pg_advisory_xact_lock($1)") return;
    std::unique_lock lock(mu);
    if (locked) return;  // only the first publisher pauses
    locked = true;
    cv.notify_all();
    // The predicate covers both a spurious wakeup and a resume that was set before the wait began.
    cv.wait(lock, [&] { return resume; });
  };
  Result<orm::Session> first_session = OpenSession(pausing);
  ZELNOR_ASSERT_OK(first_session);
  const OperationsDatabase first_ops(*first_session, false);
  const OperationsDatabase second_ops = OtherHandle();

  GatewayRuleSetPO first = Rules("[first]"), second = Rules("[second]");
  Status first_st, second_st;
  // Needs a thread of its own, since the call does not return until the test sets resume.
  std::thread a([&] { first_st = PublishGatewayRuleSet(first_ops, ctx_, &first); });
  {
    std::unique_lock lock(mu);
    // Going on earlier could let the second publisher take the lock first and swap the expected
    // revisions.
    cv.wait(lock, [&] { return locked; });
  }
  // Counts the sessions of this database that hold the key, or with false those waiting for it.
  // PostgreSQL lists a 64-bit advisory key in two halves, the high 32 bits in classid and the low
  // 32 in objid, with objsubid 1; here these are the bytes GWR and ULES. The -1 for a missing row
  // keeps a failed query from passing as a count.
  auto advisory = [&](bool granted) {
    std::vector<int64_t> n;
    Status st =
        db_.Scan(ctx_, &n,
                 "SELECT COUNT(*) FROM pg_locks WHERE pid IN (SELECT pid FROM pg_stat_activity "
                 "WHERE datname = current_database()) AND locktype = 'advisory' AND "
                 "classid = ? AND objid = ? AND objsubid = 1 AND granted = ?",
                 int64_t{kGatewayRuleSetPublicationLockKey >> 32},
                 int64_t{kGatewayRuleSetPublicationLockKey & 0xffffffff}, granted);
    ZELNOR_EXPECT_OK(st);
    return n.empty() ? -1 : n[0];
  };
  EXPECT_EQ(advisory(true), 1);
  std::thread b([&] { second_st = PublishGatewayRuleSet(second_ops, ctx_, &second); });
  // The second publisher waits on the key.
  for (int i = 0; i < 2000 && advisory(false) != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(advisory(false), 1);
  // The first publisher is paused ahead of its insert and the second ahead of its numbering, so
  // there is no row yet.
  EXPECT_EQ(Stored(), (std::map<int64_t, std::string>{}));
  {
    // Setting the flag under the mutex keeps it from slipping in between the publisher's test of
    // the predicate and its going to sleep, where the notification would be lost.
    std::lock_guard lock(mu);
    resume = true;
  }
  cv.notify_all();
  // Both statuses and records are written by the threads, so they may be read only after the
  // joins.
  a.join();
  b.join();
  ZELNOR_ASSERT_OK(first_st);
  ZELNOR_ASSERT_OK(second_st);
  EXPECT_EQ(first.Revision, 1);
  EXPECT_EQ(second.Revision, 2);
  EXPECT_EQ(Stored(), (std::map<int64_t, std::string>{{1, "archived"}, {2, "active"}}));
}

// Sixteen publishers at once, each on its own connection: revisions 1 to 16, one active.
TEST_F(GatewayRuleSetsTest, SixteenPublishersAtOnce) {
  constexpr int kPublishers = 16;
  std::vector<OperationsDatabase> handles;
  for (int i = 0; i < kPublishers; ++i) handles.push_back(OtherHandle());
  // Sized up front so that each thread writes its own element and needs no lock.
  std::vector<int64_t> revisions(kPublishers, 0);
  std::atomic<int> failed{0};
  testsupport::RunAtOnce(kPublishers, [&](int i) {
    GatewayRuleSetPO r = Rules(std::to_string(i));
    if (!PublishGatewayRuleSet(handles[i], ctx_, &r).ok()) ++failed;
    revisions[i] = r.Revision;
  });
  EXPECT_EQ(failed.load(), 0);
  std::set<int64_t> got(revisions.begin(), revisions.end());
  // Sixteen distinct values with lowest 1 and highest 16 leave no room for a gap or a duplicate.
  EXPECT_EQ(got.size(), 16u);
  EXPECT_EQ(*got.begin(), 1);
  EXPECT_EQ(*got.rbegin(), 16);
  std::map<int64_t, std::string> stored = Stored();
  ASSERT_EQ(stored.size(), 16u);
  int active = 0;
  // Adds 1 for each active row, as the comparison converts to an int.
  for (const auto& [revision, status] : stored) active += status == "active";
  EXPECT_EQ(active, 1);
  EXPECT_EQ(stored[16], "active");
}

// A reader on another connection never finds no active rule set while publications run.
TEST_F(GatewayRuleSetsTest, ReadersAlwaysSeeAnActiveRuleSet) {
  // Published before the reader starts; otherwise its first reads could rightly find nothing and
  // be counted as missing.
  GatewayRuleSetPO seed = Rules("[0]");
  ZELNOR_ASSERT_OK(PublishGatewayRuleSet(ops_, ctx_, &seed));
  const OperationsDatabase reader = OtherHandle();
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, missing{0}, backwards{0};
  std::thread poll([&] {
    // Used by the polling thread alone, so it need not be atomic. Starting at 0, below every
    // revision, it lets the first read pass.
    int64_t last = 0;
    while (!done.load()) {
      Result<GatewayRuleSetPO> active = ActiveGatewayRuleSet(reader, ctx_);
      ++reads;
      if (!active) {
        ++missing;
        continue;
      }
      // A lower revision than the one read before would mean the reader saw an older state after a
      // newer one.
      if (active->Revision < last) ++backwards;
      last = active->Revision;
    }
  });
  for (int i = 0; i < 100; ++i) {
    GatewayRuleSetPO next = Rules(std::to_string(i));
    ZELNOR_ASSERT_OK(PublishGatewayRuleSet(ops_, ctx_, &next));
  }
  // The flag ends the loop and the join waits for the last read, so the counters are final when
  // checked.
  done = true;
  poll.join();
  // Without at least one read the two zero counts below would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  // The seed took revision 1 and the hundred publications 2 to 101.
  EXPECT_EQ(ActiveGatewayRuleSet(ops_, ctx_)->Revision, 101);
}

// Other dialects take no lock; the rest is the same.
TEST(GatewayRuleSetsOnSqliteTest, PublishesWithoutALock) {
  // Declared before the session, and so destroyed after it, because the session's observer records
  // into it.
  testsupport::StatementRecorder statements;
  orm::Options options;
  options.observer = statements.Observer();
  Result<orm::Session> db = orm::Open(Context::Background(), orm::kSqlite, ":memory:", options);
  ZELNOR_ASSERT_OK(db);
  const OperationsDatabase ops(*db, false);
  ZELNOR_ASSERT_OK(EnsureGatewayOperationsTables(ops));
  // Expects 0 and then 1 as the active revision, so the conditional check is covered on this
  // dialect too.
  for (int64_t want : {1, 2}) {
    GatewayRuleSetPO r = Rules(std::to_string(want));
    statements.Clear();
    ZELNOR_ASSERT_OK(
        PublishGatewayRuleSetIfActiveRevision(ops, Context::Background(), &r, want - 1));
    EXPECT_EQ(r.Revision, want);
    for (const std::string& sql : statements.Sql())
      EXPECT_EQ(sql.find("advisory"), std::string::npos);
  }
}

class GatewayBackfillRunsTest : public testsupport::GatewayOpsTest {
 protected:
  // Reads the table directly, so a claim or finish is judged by the stored row and not by its own
  // return value. No row gives an empty optional.
  std::optional<GatewayBackfillRunPO> Run(const std::string& key) {
    std::vector<GatewayBackfillRunPO> rows;
    ZELNOR_EXPECT_OK(db_.Model<GatewayBackfillRunPO>().Where("job_key = ?", key).Find(ctx_, &rows));
    if (rows.empty()) return std::nullopt;
    return rows[0];
  }
};

TEST_F(GatewayBackfillRunsTest, ClaimAndFinish) {
  const Time cutoff1 = Time::Date(2024, 1, 1, 0, 0, 0, 0, 0);
  const Time cutoff2 = Time::Date(2024, 2, 1, 0, 0, 0, 0, 0);
  // One stage in the life of a single job, with the row expected after it. Each step starts from
  // the row the previous one left, so the order matters.
  struct Step {
    const char* name;
    bool finish;         // else a claim
    const char* status;  // of the finish
    Time cutoff;         // of the claim
    bool want_claimed;
    const char* want_status;
    int64_t want_scanned;
    const char* want_message;
    bool want_completed;
    Time want_cutoff;
  };
  const Step steps[] = {
      {"claim a new job", false, "", cutoff1, true, "running", 0, "", false, cutoff1},
      {"claim while it runs", false, "", cutoff2, false, "running", 0, "", false, cutoff1},
      {"finish failed", true, "failed", Time(), false, "failed", 10, "boom", true, cutoff1},
      {"claim the failed run", false, "", cutoff2, true, "running", 0, "", false, cutoff2},
      {"claim again", false, "", cutoff1, false, "running", 0, "", false, cutoff2},
      {"finish succeeded", true, "succeeded", Time(), false, "succeeded", 10, "boom", true,
       cutoff2},
      {"claim a succeeded run", false, "", cutoff1, false, "succeeded", 10, "boom", true, cutoff2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    clock_.Advance(seconds(1));
    // Kept to show which times a step must leave alone. It is empty only ahead of the first claim.
    const std::optional<GatewayBackfillRunPO> before = Run("job-1");
    if (s.finish) {
      // The message is "boom" for the succeeded finish as well, so a claim that wrongly took over
      // that run would be seen clearing it.
      ZELNOR_ASSERT_OK(FinishGatewayBackfillRun(ops_, ctx_, "job-1", s.status, 10, 6, 4, "boom"));
    } else {
      Result<bool> claimed = ClaimGatewayBackfillRun(ops_, ctx_, "job-1", s.cutoff);
      ZELNOR_ASSERT_OK(claimed);
      EXPECT_EQ(*claimed, s.want_claimed);
    }
    const std::optional<GatewayBackfillRunPO> run = Run("job-1");
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->Status, s.want_status);
    EXPECT_EQ(run->Scanned, s.want_scanned);
    // Zero scanned marks a freshly claimed run, whose other counts must be 0 too; a finished one
    // has 10 scanned, 6 inserted and 4 existing.
    EXPECT_EQ(run->Inserted, s.want_scanned == 0 ? 0 : 6);
    EXPECT_EQ(run->Existing, s.want_scanned == 0 ? 0 : 4);
    EXPECT_EQ(run->ErrorMessage, s.want_message);
    EXPECT_EQ(run->CompletedAt.has_value(), s.want_completed);
    if (s.want_completed) {
      // Only a finish sets the completion time. The refused claim of the succeeded run must keep
      // the old one, which is there because the step before it finished the run.
      EXPECT_TRUE(run->CompletedAt->Equal(s.finish ? clock_.StoredNow() : *before->CompletedAt));
    }
    EXPECT_TRUE(run->Cutoff.Equal(s.want_cutoff));
    // The start time moves only with a won claim. The first step wins its claim, so the empty
    // earlier row is not read.
    const bool started_now = s.want_claimed;
    EXPECT_TRUE(run->StartedAt.Equal(started_now ? clock_.StoredNow() : before->StartedAt));
  }
  // An unknown job key: success, nothing stored.
  ZELNOR_ASSERT_OK(FinishGatewayBackfillRun(ops_, ctx_, "job-none", "failed", 1, 1, 1, "x"));
  EXPECT_FALSE(Run("job-none").has_value());
  // The one row is that of job-1; finishing the unknown key added none.
  EXPECT_EQ(Count("gateway_backfill_runs"), 1);
}

// Sixteen claimers of one key, on their own connections: one wins, for a new job and for a failed
// run alike.
TEST_F(GatewayBackfillRunsTest, SixteenClaimersOfOneKey) {
  constexpr int kClaimers = 16;
  std::vector<OperationsDatabase> handles;
  for (int i = 0; i < kClaimers; ++i) handles.push_back(OtherHandle());
  // The rounds depend on their order: the first finds no row and goes through the insert, the
  // second finds the failed run the first left behind and goes through the update.
  for (const char* round : {"new job", "failed run"}) {
    SCOPED_TRACE(round);
    std::atomic<int> won{0}, failed{0};
    testsupport::RunAtOnce(kClaimers, [&](int i) {
      Result<bool> claimed =
          ClaimGatewayBackfillRun(handles[i], ctx_, "job-race", clock_.StoredNow());
      if (!claimed) {
        ++failed;
      } else if (*claimed) {
        ++won;
      }
    });
    // Losing a claim is a false result and not an error, so none of the sixteen calls may fail.
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(won.load(), 1);
    // Ends the winner's run as failed, which makes it claimable in the second round.
    ZELNOR_ASSERT_OK(FinishGatewayBackfillRun(ops_, ctx_, "job-race", "failed", 0, 0, 0, ""));
  }
}

}  // namespace
}  // namespace zelnor::database
