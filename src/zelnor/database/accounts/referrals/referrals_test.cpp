/*
 * Runs the referral store against a PostgreSQL session whose clock the tests can move and whose
 * statements are recorded and can be made to fail. Single-threaded tests take a referral from
 * insertion through reward to notification, and a reward window through its restart. The
 * concurrent tests start many calls at once, or hold one before its write, and then check that one
 * winner or the exact sum remains. Expected results are mostly read back through the store's own
 * functions, with plain SQL for row counts and for states the store does not produce.
 */
#include "zelnor/database/accounts/referrals/referrals.h"

#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/database.h"
#include "tests/support/done_context.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/records_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using ::zelnor::testsupport::ErrorOf;

// Whether a mark claimed the reward.
bool Claimed(const Result<bool>& r) { return r.has_value() && *r; }

// Gives each test the three referral tables and an empty record of statements.
class ReferralsTest : public ::zelnor::testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure in the base set-up only returns from that function, so it has to be
    // tested here before the session is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ops_ = OperationsDatabase(db_, true);
    Status st = EnsureReferralTables(&ops_);
    ZELNOR_ASSERT_OK(st);
    statements_.Clear();
  }
  // The remainder keeps the code within the 8 characters of invite_code: inviter 1234 gives
  // CODE234.
  static UserReferralPO Referral(int64_t inviter, int64_t invitee) {
    UserReferralPO r;
    r.InviterUserID = inviter;
    r.InviteeUserID = invitee;
    r.InviteCode = "CODE" + std::to_string(inviter % 1000);
    return r;
  }
  // A failure is reported without ending the test, because a function that returns a value cannot
  // use the ASSERT macros; the test then goes on with an empty record.
  ReferralRewardLimitPO Window(int64_t user, int days) {
    Result<ReferralRewardLimitPO> w = GetOrCreateRewardLimit(ops_, ctx_, user, days);
    ZELNOR_EXPECT_OK(w);
    return w.has_value() ? *w : ReferralRewardLimitPO();
  }
  // The text is pasted after FROM, so a WHERE clause may follow the table name. A failed query
  // gives -1, which no expected count equals.
  int64_t Count(const std::string& table) {
    std::vector<int64_t> n;
    ZELNOR_EXPECT_OK(db_.Scan(ctx_, &n, "SELECT count(*) FROM " + table));
    return n.empty() ? -1 : n[0];
  }

  const Context ctx_ = Context::Background();
  OperationsDatabase ops_;
};

// Checks declarations only and so runs without the database fixture.
TEST(ReferralRecordsTest, Declared) {
  testsupport::ExpectRecordsDeclared<UserReferralPO, ReferralRewardLimitPO, InviteCodeUsageLogPO>();
}

// Prepares two differences, a missing table and an existing table that lacks a column, and expects
// the set-up to repair only the first.
TEST_F(ReferralsTest, SetUpCreatesOnlyMissingTables) {
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DROP TABLE referral_reward_limits"));
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "ALTER TABLE user_referrals DROP COLUMN invitee_name"));
  statements_.Clear();
  ZELNOR_ASSERT_OK(EnsureReferralTables(&ops_));
  Result<bool> limits = db_.HasTable(ctx_, "referral_reward_limits");
  Result<bool> name = db_.HasColumn(ctx_, "user_referrals", "invitee_name");
  ASSERT_TRUE(limits.has_value() && name.has_value());
  EXPECT_TRUE(*limits);
  EXPECT_FALSE(*name);  // an existing table is left unchanged
  Result<std::vector<orm::IndexInfo>> indexes = db_.Indexes(ctx_, "user_referrals");
  ZELNOR_ASSERT_OK(indexes);
  bool composite = false;
  for (const orm::IndexInfo& i : *indexes) {
    if (i.name == "idx_referrals_inviter_created") {
      // The order of the keys matters: with created_at first, the index would not group the
      // referrals of one inviter.
      composite = i.keys.size() == 2 && i.keys[0].text == "inviter_user_id" &&
                  i.keys[1].text == "created_at";
    }
  }
  EXPECT_TRUE(composite);
  // A failure is wrapped with the table it stopped at (statement 1 is the set-up's BEGIN).
  statements_.FailAt(2, Errorf("injected"));
  Status st = EnsureReferralTables(&ops_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "auto migrate user_referrals: injected");
}

// Follows four referrals of one inviter through the store's calls. Later steps build on the rows
// left by earlier ones, so a step added in the middle can change the counts and pages expected
// below it.
TEST_F(ReferralsTest, ReferralsLifecycle) {
  UserReferralPO r = Referral(1, 10);
  ZELNOR_ASSERT_OK(CreateReferral(ops_, ctx_, &r));
  EXPECT_GT(r.ID, 0);
  // Another inviter but the same invitee, which shows that the uniqueness lies on the invitee
  // alone.
  UserReferralPO again = Referral(2, 10);
  Status dup = CreateReferral(ops_, ctx_, &again);
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(orm::IsUniqueViolation(dup.error()));
  Result<bool> absent = CreateReferralIfAbsent(ops_, ctx_, &again);
  ZELNOR_ASSERT_OK(absent);
  EXPECT_FALSE(*absent);
  Result<std::optional<UserReferralPO>> stored = GetReferralByInvitee(ops_, ctx_, 10);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->InviterUserID, 1);
  EXPECT_FALSE((*stored)->InviteePublished || (*stored)->InviterRewarded ||
               (*stored)->InviterNotified);

  for (int64_t invitee = 11; invitee <= 13; ++invitee) {
    // Distinct creation times make the order of the pages below depend on time and not on the
    // tie-break by id.
    clock_.Advance(std::chrono::minutes(1));
    UserReferralPO more = Referral(1, invitee);
    Result<bool> created = CreateReferralIfAbsent(ops_, ctx_, &more);
    ASSERT_TRUE(created.has_value() && *created);
  }
  ZELNOR_ASSERT_OK(UpdateReferralInviteePublished(ops_, ctx_, 11));
  ASSERT_TRUE(Claimed(UpdateReferralInviterRewarded(ops_, ctx_, 11, "Eve", 30)));
  ASSERT_TRUE(Claimed(UpdateReferralInviterRewarded(ops_, ctx_, 12, "Bob", 30)));
  ZELNOR_ASSERT_OK(UpdateReferralInviteePublished(ops_, ctx_, 999));  // no row, no error

  CountInviterStatsResult stats = CountInviterStats(ops_, ctx_, 1);
  ASSERT_TRUE(stats.Err.IsNil());
  // Invitees 10 to 13 make four, only 11 is published, and 11 and 12 are rewarded. The update for
  // 999 touched no row and so adds nothing.
  EXPECT_EQ(stats.Stats.Total, 4);
  EXPECT_EQ(stats.Stats.Published, 1);
  EXPECT_EQ(stats.Stats.Rewarded, 2);

  Result<std::vector<UserReferralPO>> pending = GetPendingRewardsForInviter(ops_, ctx_, 1);
  ZELNOR_ASSERT_OK(pending);
  ASSERT_EQ(pending->size(), 2u);
  std::vector<int64_t> ids = {(*pending)[0].ID, (*pending)[1].ID};
  ZELNOR_ASSERT_OK(MarkRewardsAsNotified(ops_, ctx_, ids));
  pending = GetPendingRewardsForInviter(ops_, ctx_, 1);
  ZELNOR_ASSERT_OK(pending);
  EXPECT_TRUE(pending->empty());
  // A second reward call claims nothing and leaves nothing pending.
  Result<bool> second = UpdateReferralInviterRewarded(ops_, ctx_, 11, "Eve", 30);
  ZELNOR_ASSERT_OK(second);
  EXPECT_FALSE(*second);
  pending = GetPendingRewardsForInviter(ops_, ctx_, 1);
  ZELNOR_ASSERT_OK(pending);
  EXPECT_TRUE(pending->empty());

  // An empty list must return before a statement is sent.
  statements_.Clear();
  ZELNOR_ASSERT_OK(MarkRewardsAsNotified(ops_, ctx_, {}));
  EXPECT_TRUE(statements_.Statements().empty());

  struct Page {
    int offset, limit;
    std::vector<int64_t> invitees;
  };
  // A limit of -1 means none. Offset 1 with limit 2 skips 13 and takes 12 and 11, and limit 0
  // takes nothing. The total stays 4 on every page, since it does not depend on offset or limit.
  const Page pages[] = {{0, -1, {13, 12, 11, 10}}, {1, 2, {12, 11}}, {2, -1, {11, 10}}, {0, 0, {}}};
  for (const Page& p : pages) {
    SCOPED_TRACE(std::to_string(p.offset) + "/" + std::to_string(p.limit));
    Result<ListReferralsByInviterResult> list =
        ListReferralsByInviter(ops_, ctx_, 1, p.offset, p.limit);
    ZELNOR_ASSERT_OK(list);
    EXPECT_EQ(list->Total, 4);
    std::vector<int64_t> invitees;
    for (const UserReferralPO& row : list->Rows) invitees.push_back(row.InviteeUserID);
    EXPECT_EQ(invitees, p.invitees);
  }

  ZELNOR_ASSERT_OK(LogInviteCodeUsage(ops_, ctx_, "CODE1", "10.0.0.1"));
  EXPECT_EQ(Count("invite_code_usage_logs"), 1);
}

TEST_F(ReferralsTest, CountsStopAtTheFirstFailure) {
  UserReferralPO r = Referral(1, 10);
  ZELNOR_ASSERT_OK(CreateReferral(ops_, ctx_, &r));
  // The first count succeeds and the second, of published referrals, fails. The total of 1 must
  // then still reach the caller beside the error, and the published count keeps its initial 0.
  statements_.FailAt(2, Errorf("injected"));
  CountInviterStatsResult stats = CountInviterStats(ops_, ctx_, 1);
  ASSERT_FALSE(stats.Err.IsNil());
  EXPECT_EQ(stats.Err.Text(), "injected");
  EXPECT_EQ(stats.Stats.Total, 1);
  EXPECT_EQ(stats.Stats.Published, 0);
}

// Starts 16 inserts for one invitee at once. The losers must get false without an error, not a
// unique violation.
TEST_F(ReferralsTest, ConcurrentCreateIfAbsentHasOneWinner) {
  constexpr int kWriters = 16;
  std::vector<Error> errors(kWriters);
  std::vector<bool> created(kWriters);
  ::zelnor::testsupport::RunAtOnce(kWriters, [&](int i) {
    // The inviters run from 100 to 115 while the invitee stays 50, so the rows clash on the
    // invitee only.
    UserReferralPO r = Referral(100 + i, 50);
    Result<bool> c = CreateReferralIfAbsent(ops_, ctx_, &r);
    errors[i] = ErrorOf(c);
    created[i] = c.has_value() && *c;
  });
  int winners = 0;
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_TRUE(errors[i].IsNil()) << errors[i].Text();
    winners += created[i] ? 1 : 0;
  }
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(Count("user_referrals"), 1);
}

TEST_F(ReferralsTest, OneReferralIsRewardedOnce) {
  UserReferralPO r = Referral(1, 60);
  ZELNOR_ASSERT_OK(CreateReferral(ops_, ctx_, &r));
  // Creates the window beforehand, so that the handlers only read it and each sees a reward count
  // of 0.
  Window(1, 30);
  // Reward handlers on their own connections: each reads the referral and the window, and all
  // checks pass before any handler writes. Only the handler whose mark claims the referral grants
  // and counts the reward.
  constexpr int kHandlers = 16;
  // With a cap of 1 the check of the count passes for all 16 handlers, since none has written yet.
  // The claim alone has to keep the later 15 from granting.
  constexpr int64_t kCap = 1;
  std::barrier checked(kHandlers);
  std::vector<Error> errors(kHandlers);
  std::vector<bool> claimed(kHandlers);
  ::zelnor::testsupport::RunAtOnce(kHandlers, [&](int i) {
    Result<std::optional<UserReferralPO>> referral = GetReferralByInvitee(ops_, ctx_, 60);
    Result<ReferralRewardLimitPO> window = GetOrCreateRewardLimit(ops_, ctx_, 1, 30);
    const bool passes = referral.has_value() && referral->has_value() &&
                        !(*referral)->InviterRewarded && window.has_value() &&
                        window->RewardCount < kCap;
    // Stands before the early return on purpose: the barrier waits for all 16 handlers, and one
    // that left without arriving would block the others for good.
    checked.arrive_and_wait();
    if (!passes) {
      errors[i] = Errorf("a handler's checks failed");
      return;
    }
    auto mark = UpdateReferralInviterRewarded(ops_, ctx_, 60, "Eve" + std::to_string(i), 100);
    errors[i] = ErrorOf(mark);
    claimed[i] = Claimed(mark);
    // The window is counted only after a won claim. If each handler counted, the window would end
    // at 16 rewards and 1600 credits instead of 1 and 100.
    if (claimed[i]) errors[i] = ErrorOf(IncrementRewardLimit(ops_, ctx_, 1, 100));
  });
  int winners = 0;
  for (int i = 0; i < kHandlers; ++i) {
    EXPECT_TRUE(errors[i].IsNil()) << errors[i].Text();
    winners += claimed[i] ? 1 : 0;
  }
  EXPECT_EQ(winners, 1);
  const ReferralRewardLimitPO w = Window(1, 30);
  EXPECT_EQ(w.RewardCount, 1);
  EXPECT_EQ(w.TotalCredits, 100);
}

// The mark of notified rewards is one statement whatever the number of ids (one array parameter):
// a mark cut short marks none of them, and ids past the server's parameter limit work.
TEST_F(ReferralsTest, TheMarkOfManyRewardsIsOneStatement) {
  // Inserts 1200 rewarded, unnotified referrals directly. The table is new, so their ids run from
  // 1 to 1200, and each has its own invitee as the unique column demands.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_,
               "INSERT INTO user_referrals (inviter_user_id, invitee_user_id, invite_code, "
               "inviter_rewarded, inviter_notified, created_at, updated_at) SELECT 1, g, "
               "'CODE1', TRUE, FALSE, now(), now() FROM generate_series(1, 1200) g"));
  std::vector<int64_t> ids;
  // 70000 is above the 65535 parameters a PostgreSQL statement can bind, so a statement with one
  // parameter per id would fail. The ids above 1200 match no row.
  for (int64_t id = 1; id <= 70000; ++id) ids.push_back(id);
  // Position 499 held id 500. Replacing it with 1 puts in a duplicate and a gap at once, so 1199
  // of the 1200 rows are marked.
  ids[499] = 1;
  statements_.Clear();
  ZELNOR_ASSERT_OK(MarkRewardsAsNotified(ops_, ctx_, ids));
  EXPECT_EQ(statements_.Statements().size(), 1u);
  EXPECT_EQ(Count("user_referrals WHERE inviter_notified"), 1199);  // id 500 was not given
}

// Claims and notifies a reward, then tries to claim it again with another name and amount. A write
// that ignored the claim would show in three places: the name, the credits and the notified flag.
TEST_F(ReferralsTest, ALaterMarkChangesNothing) {
  UserReferralPO r = Referral(1, 70);
  ZELNOR_ASSERT_OK(CreateReferral(ops_, ctx_, &r));
  EXPECT_TRUE(Claimed(UpdateReferralInviterRewarded(ops_, ctx_, 70, "Eve", 30)));
  Result<std::vector<UserReferralPO>> pending = GetPendingRewardsForInviter(ops_, ctx_, 1);
  ZELNOR_ASSERT_OK(pending);
  ASSERT_EQ(pending->size(), 1u);
  const std::vector<int64_t> ids = {(*pending)[0].ID};
  ZELNOR_ASSERT_OK(MarkRewardsAsNotified(ops_, ctx_, ids));
  struct Case {
    const char* name;
    int64_t invitee;
  };
  // Both cases match no row of the update, one because its flag is already set and one because the
  // invitee has no referral, and the caller sees the same answer.
  const Case cases[] = {{"already rewarded", 70}, {"no referral", 999}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mark = UpdateReferralInviterRewarded(ops_, ctx_, c.invitee, "Mallory", 500);
    EXPECT_TRUE(ErrorOf(mark).IsNil()) << ErrorOf(mark).Text();
    EXPECT_FALSE(Claimed(mark));
  }
  Result<std::optional<UserReferralPO>> stored = GetReferralByInvitee(ops_, ctx_, 70);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->InviteeName, std::optional<std::string>("Eve"));
  EXPECT_EQ((*stored)->RewardCredits, 30);
  EXPECT_TRUE((*stored)->InviterRewarded);
  // A claim clears this flag, so a second one that went through would bring the reward back into
  // the pending list checked next.
  EXPECT_TRUE((*stored)->InviterNotified);
  pending = GetPendingRewardsForInviter(ops_, ctx_, 1);
  ZELNOR_ASSERT_OK(pending);
  EXPECT_TRUE(pending->empty());
}

// Tests both sides of the end of a 7-day window, then the case of a window with no length.
TEST_F(ReferralsTest, TheWindowRestartsExactlyAfterItsLength) {
  const ReferralRewardLimitPO first = Window(1, 7);
  EXPECT_EQ(first.PeriodStart, clock_.StoredNow());
  // Gives the window counters other than zero, so that a restart can be told from a plain read.
  ZELNOR_ASSERT_OK(IncrementRewardLimit(ops_, ctx_, 1, 25));
  struct Step {
    const char* name;
    Duration advance;
    bool restarted;
  };
  // The steps add up: the first reaches 168 hours less 1 ns, the second adds the last nanosecond
  // and lands exactly on the end.
  const Step steps[] = {
      {"1 ns before the end", std::chrono::hours(24 * 7) - std::chrono::nanoseconds(1), false},
      {"exactly at the end", std::chrono::nanoseconds(1), true},
  };
  // Measured from the start as stored (cut to microseconds), which is what the window compares.
  Duration since{0};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    since += s.advance;
    // Sets the clock from the stored start instead of advancing it. The clock may carry
    // nanoseconds that the stored start has lost, and the steps would then miss the end by that
    // fraction.
    clock_.Set(first.PeriodStart.Add(since));
    const ReferralRewardLimitPO w = Window(1, 7);
    if (s.restarted) {
      EXPECT_EQ(w.PeriodStart, clock_.StoredNow());
      EXPECT_EQ(w.RewardCount, 0);
      EXPECT_EQ(w.TotalCredits, 0);
    } else {
      EXPECT_EQ(w.PeriodStart, first.PeriodStart);
      EXPECT_EQ(w.RewardCount, 1);
      EXPECT_EQ(w.TotalCredits, 25);
    }
  }
  // A zero-day window restarts on every read, unless its start lies ahead.
  const Time before = clock_.StoredNow();
  // One second has passed, which is not less than a length of 0, so the window restarts.
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(Window(1, 0).PeriodStart, clock_.StoredNow());
  // Now the stored start is one second ahead of the clock. The difference of -1 s is less than 0,
  // so the window is returned with its start unchanged.
  clock_.Set(before);
  EXPECT_EQ(Window(1, 0).PeriodStart, before.Add(std::chrono::seconds(1)));
  // Increments of a user without a row change nothing.
  ZELNOR_ASSERT_OK(IncrementRewardLimit(ops_, ctx_, 999, 5));
  EXPECT_EQ(Count("referral_reward_limits"), 1);
}

// Starts 16 calls that each read the window of a user without one and then count a reward. One
// insert wins, the others read that row back, and no increment may be lost.
TEST_F(ReferralsTest, ConcurrentFirstReadsAndIncrementsLoseNothing) {
  constexpr int kWriters = 16;
  std::vector<Error> errors(kWriters);
  ::zelnor::testsupport::RunAtOnce(kWriters, [&](int i) {
    Result<ReferralRewardLimitPO> w = GetOrCreateRewardLimit(ops_, ctx_, 7, 30);
    errors[i] = ErrorOf(w);
    // The amounts differ, 1 to 16, so the sum shows a lost or doubled credit as well as the count
    // does.
    if (w.has_value()) errors[i] = ErrorOf(IncrementRewardLimit(ops_, ctx_, 7, i + 1));
  });
  for (const Error& e : errors) EXPECT_TRUE(e.IsNil()) << e.Text();
  const ReferralRewardLimitPO w = Window(7, 30);
  EXPECT_EQ(w.RewardCount, kWriters);
  // 16 * 17 / 2 = 136.
  EXPECT_EQ(w.TotalCredits, kWriters * (kWriters + 1) / 2);
  EXPECT_EQ(Count("referral_reward_limits"), 1);
}

// Forces the one order of steps that a restart without a condition would get wrong: another
// restart and an increment fall between a call's read and its write.
TEST_F(ReferralsTest, ConcurrentRestartsKeepIncrementsMadeInBetween) {
  Window(8, 1);
  ZELNOR_ASSERT_OK(IncrementRewardLimit(ops_, ctx_, 8, 10));
  // 25 hours are past the 1-day window, so both calls below find it expired.
  clock_.Advance(std::chrono::hours(25));
  // Restart A reads the expired window and stops before its restart; B restarts and counts one
  // reward; then A's restart, conditioned on the start it read, changes nothing.
  ::zelnor::testsupport::StatementPause atRestart(
      [](std::string_view sql) { return sql.starts_with("UPDATE"); });
  // Restart A gets a session of its own, so that the pause holds only its statements while B goes
  // on through the fixture's session. Both sessions share the test clock, and so agree on the
  // expiry.
  orm::Options options;
  options.clock = clock_.AsClock();
  options.observer = atRestart.Observer();
  Result<orm::Session> paused = OpenSession(options);
  ZELNOR_ASSERT_OK(paused);
  OperationsDatabase a(*paused, false);
  // Starts as an error, so a result never assigned by the thread cannot pass as success.
  Result<ReferralRewardLimitPO> aResult = Fail(orm::ErrRecordNotFound);
  std::thread restartA([&] { aResult = GetOrCreateRewardLimit(a, ctx_, 8, 1); });
  ASSERT_TRUE(atRestart.WaitReached());
  // A has read the old start but not yet written. B restarts the window here, which clears the 10
  // credits counted before.
  const ReferralRewardLimitPO b = Window(8, 1);
  EXPECT_EQ(b.RewardCount, 0);
  ZELNOR_ASSERT_OK(IncrementRewardLimit(ops_, ctx_, 8, 40));
  // A's update now looks for a start that is no longer stored and changes 0 rows, so A reads the
  // row again.
  atRestart.Release();
  // The join has to come before the result is read, since the thread writes it.
  restartA.join();
  ZELNOR_ASSERT_OK(aResult);
  // A must report B's window with the one reward of 40 counted in it. A reset without the
  // condition on the start would give 0 and 0.
  EXPECT_EQ(aResult->RewardCount, 1);
  EXPECT_EQ(aResult->TotalCredits, 40);
  // Reads the row once more, to show that the stored counters were kept and not only those A
  // returned.
  const ReferralRewardLimitPO after = Window(8, 1);
  EXPECT_EQ(after.RewardCount, 1);
  EXPECT_EQ(after.TotalCredits, 40);
}

// Runs the store's calls that take a context with one that is already done and expects no
// statement from them. EnsureReferralTables is not in the list because it uses a background
// context of its own. A new operation of the store needs an entry here to be covered.
TEST_F(ReferralsTest, ADoneContextSendsNoStatement) {
  UserReferralPO r = Referral(1, 2);
  // Must not be empty: MarkRewardsAsNotified returns success for no ids before it uses the
  // context, which would prove nothing here.
  const std::vector<int64_t> ids = {1};
  ::zelnor::testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"CreateReferral",
           [&](const Context& c) { return ErrorOf(CreateReferral(ops_, c, &r)); }},
          {"CreateReferralIfAbsent",
           [&](const Context& c) { return ErrorOf(CreateReferralIfAbsent(ops_, c, &r)); }},
          {"GetReferralByInvitee",
           [&](const Context& c) { return ErrorOf(GetReferralByInvitee(ops_, c, 2)); }},
          {"ListReferralsByInviter",
           [&](const Context& c) { return ErrorOf(ListReferralsByInviter(ops_, c, 1, 0, 10)); }},
          {"UpdateReferralInviteePublished",
           [&](const Context& c) { return ErrorOf(UpdateReferralInviteePublished(ops_, c, 2)); }},
          {"UpdateReferralInviterRewarded",
           [&](const Context& c) {
             return ErrorOf(UpdateReferralInviterRewarded(ops_, c, 2, "n", 1));
           }},
          {"GetPendingRewardsForInviter",
           [&](const Context& c) { return ErrorOf(GetPendingRewardsForInviter(ops_, c, 1)); }},
          {"MarkRewardsAsNotified",
           [&](const Context& c) { return ErrorOf(MarkRewardsAsNotified(ops_, c, ids)); }},
          {"CountInviterStats",
           [&](const Context& c) { return CountInviterStats(ops_, c, 1).Err; }},
          {"GetOrCreateRewardLimit",
           [&](const Context& c) { return ErrorOf(GetOrCreateRewardLimit(ops_, c, 1, 7)); }},
          {"IncrementRewardLimit",
           [&](const Context& c) { return ErrorOf(IncrementRewardLimit(ops_, c, 1, 1)); }},
          {"LogInviteCodeUsage",
           [&](const Context& c) { return ErrorOf(LogInviteCodeUsage(ops_, c, "C", "ip")); }},
      });
}

}  // namespace
}  // namespace zelnor::database
