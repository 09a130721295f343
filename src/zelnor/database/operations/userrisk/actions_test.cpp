/*
 * Exercises the life of a user risk account action against the database: queued, claimed into
 * "checking", authorised into "running", then finished, recovered or replaced. A claim or
 * reservation hands out a copy with an execution token and a 60-second lease, and the later calls
 * accept or refuse that copy by comparing it with the stored row. The tests advance the fixture's
 * clock to land exactly on a lease's end or one microsecond past it. They read rows back after
 * both accepted and refused calls, since a refusal must leave the action as it was. Contention
 * tests give each of sixteen threads its own database handle.
 */
#include "zelnor/database/operations/userrisk/actions.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/plan_check.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/operations/userrisk/actions_testing.h"
#include "zelnor/database/operations/userrisk/cases.h"
#include "zelnor/database/operations/userrisk/sanctions.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;
using testsupport::ErrorOf;
using testsupport::RunAtOnce;

// Adds bulk queueing and the steps up to a claimed action. Held stops at "checking", one step
// before the base fixture's RunningAction, so a test can change something between the claim and
// the authorisation.
class RiskActionLeaseTest : public testsupport::RiskActionsTest {
 protected:
  // Queues n automatic actions of users 1..n created one microsecond apart, in one statement.
  void QueueMany(int n, int64_t revision) {
    // Zero-padded ids make text order equal number order, and created_at grows with i, so a000001
    // is the oldest. With n = 10000 the last row is a010000, created 10 ms after the clock.
    Result<int64_t> r = db_.Exec(
        ctx_,
        "INSERT INTO user_risk_account_actions (scope, action_id, user_id, active_key, case_id, "
        "scan_id, revision, source, status, reason, execution_token, created_at, updated_at) "
        "SELECT 'zelnor', 'a' || lpad(i::text, 6, '0'), i, 'zelnor:user:' || i, 'c', 's', ?, "
        "'automatic', 'queued', 'r', '', ? + i * interval '1 microsecond', ? FROM "
        "generate_series(1, ?) AS i",
        revision, clock_.StoredNow(), clock_.StoredNow(), int64_t{n});
    ZELNOR_ASSERT_OK(r);
  }

  // An error fails the test and comes back as no action, so a loop that claims until nothing is
  // left also ends when a claim fails.
  std::optional<UserRiskAccountActionPO> Claim(Time now) {
    Result<std::optional<UserRiskAccountActionPO>> got = ClaimRiskAccountAction(risk_, ctx_, now);
    EXPECT_TRUE(got.has_value()) << got.error().Text();
    return got.value_or(std::nullopt);
  }

  // An enforce policy, a current case reviewed by the automation for user, its queued action
  // claimed: the action as its holder has it.
  UserRiskAccountActionPO Held(const std::string& id, int64_t user) {
    // The policy is changed only when it is not enforcing yet. Each further SetPolicy moves the
    // revision, and authorisation refuses automatic actions queued under an earlier one.
    UserRiskAutomationPolicyPO p =
        GetRiskAutomationPolicy(risk_, ctx_).value_or(UserRiskAutomationPolicyPO{});
    if (p.Mode != "enforce") p = SetPolicy("enforce");
    SeedScan("scan-" + id);
    SeedCase("case-" + id, "scan-" + id, {user});
    // Marks the case as reviewed by the automation before it is read back below; authorisation
    // turns down an automatic action whose case carries a manual review.
    ZELNOR_EXPECT_OK(
        db_.Exec(ctx_, "UPDATE user_risk_cases SET review_source = 'automatic' WHERE case_id = ?",
                 "case-" + id));
    InsertAction(Queued(id, user, ReadCase("case-" + id), p.Revision));
    // A claim takes the oldest claimable action, not one named by id. Callers must therefore leave
    // no other queued action and no lapsed "checking" one behind, or this returns the wrong
    // action.
    std::optional<UserRiskAccountActionPO> held = Claim(clock_.StoredNow());
    EXPECT_TRUE(held.has_value());
    return held.value_or(UserRiskAccountActionPO{});
  }
};

// Ids and insertion order both disagree with the expected order. "z-older" comes first by its age,
// then "a" before "b" because the id settles their equal creation times.
TEST_F(RiskActionLeaseTest, ClaimsOldestFirstAndNoneWhenEmpty) {
  EXPECT_FALSE(Claim(clock_.StoredNow()).has_value());
  UserRiskAccountActionPO b = Queued("b", 2, UserRiskCasePO{}, 0);
  UserRiskAccountActionPO a = Queued("a", 1, UserRiskCasePO{}, 0);
  UserRiskAccountActionPO old = Queued("z-older", 3, UserRiskCasePO{}, 0);
  old.CreatedAt = clock_.StoredNow().Add(-seconds(1));
  a.CreatedAt = b.CreatedAt = clock_.StoredNow();
  // The manual action is the oldest of the four, two seconds before the clock, and is queued as
  // well. It is missing from the expected order because claims pass over manual actions.
  UserRiskAccountActionPO manual = Queued("0-manual", 4, UserRiskCasePO{}, 0);
  manual.Source = "manual";
  manual.CreatedAt = old.CreatedAt.Add(-seconds(1));
  for (const auto& x : {b, a, old, manual}) InsertAction(x);
  std::vector<std::string> order;
  // The loop ends because the clock stands still: an action just claimed has a lease 60 seconds
  // ahead and cannot be claimed again.
  while (std::optional<UserRiskAccountActionPO> got = Claim(clock_.StoredNow())) {
    order.push_back(got->ActionID);
    EXPECT_EQ(got->Status, "checking");
    EXPECT_EQ(got->ExecutionToken.size(), 36u);
    ASSERT_TRUE(got->LeaseUntil.has_value());
    EXPECT_TRUE(got->LeaseUntil->Equal(clock_.StoredNow().Add(seconds(60))));
    // The returned copy and the row must carry the same token, since authorising and finishing
    // compare the two.
    UserRiskAccountActionPO stored = ReadAction(got->ActionID);
    EXPECT_EQ(stored.ExecutionToken, got->ExecutionToken);
    EXPECT_EQ(stored.Status, "checking");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"z-older", "a", "b"}));
}

// The claim's read, as the store sends it, takes its row through an index in claim order: no sort
// of the claimable actions, a handful of rows read.
TEST_F(RiskActionLeaseTest, TheClaimReadsOneRowThroughAnIndex) {
  QueueMany(10000, 1);
  // Fresh statistics let the planner see the 10000 rows; without them its choice of plan could
  // rest on a poor estimate of the table's size.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "ANALYZE user_risk_account_actions"));
  // Drops the statements of the seeding, so the recorder holds just what the claim sends.
  statements_.Clear();
  ASSERT_TRUE(Claim(clock_.StoredNow().Add(seconds(1))).has_value());
  int explained = 0;
  for (const testsupport::StatementRecorder::Statement& st : statements_.Statements()) {
    if (st.sql.find("SKIP LOCKED") == std::string::npos) continue;
    ZELNOR_ASSERT_OK_AND_ASSIGN(testsupport::PlanReads reads,
                                testsupport::ExplainStatement(ctx_, db_, st));
    EXPECT_LE(reads.most_read, 20) << reads.text;
    // The quotes make the search match a plan node named Sort and not a longer plan key such as
    // "Sort Key".
    EXPECT_EQ(reads.text.find("\"Sort\""), std::string::npos) << reads.text;
    RecordProperty("claim plan", reads.text);
    ++explained;
  }
  // Keeps the loop from passing with nothing checked: if the claim no longer used SKIP LOCKED, no
  // plan would be explained and the count would be 0.
  EXPECT_EQ(explained, 1);
}

// Each worker claims until it is told nothing is left. All use one fixed time, so no lease lapses
// during the run and a second claim of the same action could only come from a race.
TEST_F(RiskActionLeaseTest, SixteenWorkersClaimTenThousandActionsOnceEach) {
  QueueMany(10000, 0);
  std::vector<Database> workers;
  for (int i = 0; i < 16; ++i) workers.push_back(OtherHandle());
  std::mutex mu;
  std::vector<std::string> claimed;
  std::set<std::string> tokens;
  std::vector<Error> errs(16);
  const Time now = clock_.StoredNow();
  // Each thread writes its own slot of errs, which needs no lock, while claimed and tokens are
  // shared and changed under mu. Errors are examined after the run, outside the threads.
  RunAtOnce(16, [&](int i) {
    for (;;) {
      Result<std::optional<UserRiskAccountActionPO>> got =
          ClaimRiskAccountAction(workers[i], ctx_, now);
      if (!got) {
        errs[i] = got.error();
        return;
      }
      if (!got->has_value()) return;
      std::lock_guard lock(mu);
      claimed.push_back((*got)->ActionID);
      tokens.insert((*got)->ExecutionToken);
    }
  });
  for (const Error& e : errs) EXPECT_TRUE(e.IsNil()) << e.Text();
  EXPECT_EQ(claimed.size(), 10000u);
  // The size of the list shows that no action was left out, and the size of the set that none was
  // handed out twice. Distinct tokens matter as well, because a shared one would let one holder
  // act for another.
  EXPECT_EQ(std::set<std::string>(claimed.begin(), claimed.end()).size(), 10000u);
  EXPECT_EQ(tokens.size(), 10000u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_account_actions WHERE status = 'checking'"),
            10000);
}

TEST_F(RiskActionLeaseTest, LapsedPreflightIsTakenOverAndTheOldHolderFenced) {
  const int64_t user = SeedUser();
  UserRiskAccountActionPO first = Held("x", user);
  // The claim at T leases until T+60s. A second claim at exactly T+60s finds nothing, and one
  // microsecond later it takes the action over.
  clock_.Advance(seconds(60));
  EXPECT_FALSE(Claim(clock_.StoredNow()).has_value()) << "a lease ending now has not lapsed";
  clock_.Advance(microseconds(1));
  std::optional<UserRiskAccountActionPO> second = Claim(clock_.StoredNow());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->ActionID, "x");
  EXPECT_NE(second->ExecutionToken, first.ExecutionToken);
  // The first copy still names the right action, but its token was replaced by the takeover, so it
  // can neither authorise nor finish.
  EXPECT_TRUE(AuthorizeRiskAccountAction(risk_, ctx_, &first, "").error().Is(ErrRiskActionStopped));
  EXPECT_TRUE(
      FinishRiskAccountAction(risk_, ctx_, first, "failed", "x").error().Is(ErrRiskActionStopped));
  // The new holder proceeds.
  ZELNOR_ASSERT_OK(AuthorizeRiskAccountAction(risk_, ctx_, &*second, ""));
  UserRiskAccountActionPO running = ReadAction("x");
  EXPECT_EQ(running.Status, "running");
  // An action of the product scope gets its target key from the user id, even though no global uid
  // is passed.
  EXPECT_EQ(running.TargetKey, "zelnor:user:" + std::to_string(user));
  ASSERT_TRUE(running.LeaseUntil.has_value());
  EXPECT_TRUE(running.LeaseUntil->Equal(clock_.StoredNow().Add(seconds(60))));
  // An authorisation after the lease lapsed fails and leaves the action as it was.
  UserRiskAccountActionPO late = Held("late", SeedUser());
  // This is the exact end of the lease. The holder may no longer authorise, while a takeover needs
  // one more microsecond, so at no instant can both the old and a new holder proceed.
  clock_.Advance(seconds(60));
  EXPECT_TRUE(AuthorizeRiskAccountAction(risk_, ctx_, &late, "").error().Is(ErrRiskActionStopped));
  EXPECT_EQ(ReadAction("late").Status, "checking");
}

// Recovery treats the two lapsed states differently. A "running" action becomes "unknown" and
// keeps its keys, while a "checking" one, never authorised, is skipped and releases its active
// key.
TEST_F(RiskActionLeaseTest, RecoveryAtTheLeaseBoundary) {
  UserRiskAccountActionPO running = Held("run", SeedUser());
  ZELNOR_ASSERT_OK(AuthorizeRiskAccountAction(risk_, ctx_, &running, ""));
  // Reserved at the same clock time as the running action's authorisation, so both leases end
  // together and one boundary tests both.
  Result<RiskReservation> manual =
      ReserveScopedRiskAccountAction(risk_, ctx_, 77, 9, "hand", "zelnor");
  ZELNOR_ASSERT_OK(manual);
  const Time lease = *ReadAction("run").LeaseUntil;
  // Recovering at the very end of the lease changes nothing; the lease has to lie in the past.
  ZELNOR_ASSERT_OK(RecoverRiskAccountActions(risk_, ctx_, lease));
  EXPECT_EQ(ReadAction("run").Status, "running");
  EXPECT_EQ(ReadAction(manual->Action.ActionID).Status, "checking");
  ZELNOR_ASSERT_OK(RecoverRiskAccountActions(risk_, ctx_, lease.Add(microseconds(1))));
  UserRiskAccountActionPO unknown = ReadAction("run");
  EXPECT_EQ(unknown.Status, "unknown");
  EXPECT_EQ(unknown.ResultCode, "execution_interrupted");
  EXPECT_EQ(unknown.ExecutionToken, "");
  EXPECT_FALSE(unknown.LeaseUntil.has_value());
  // Both keys stay set, so the user and the target remain occupied by an action whose outcome is
  // not known.
  EXPECT_TRUE(unknown.ActiveKey.has_value());
  EXPECT_TRUE(unknown.TargetKey.has_value());
  UserRiskAccountActionPO skipped = ReadAction(manual->Action.ActionID);
  EXPECT_EQ(skipped.Status, "skipped");
  EXPECT_EQ(skipped.ResultCode, "preflight_interrupted");
  EXPECT_FALSE(skipped.ActiveKey.has_value());
  EXPECT_EQ(skipped.ExecutionToken, "");
  // The user's key is free again.
  Result<RiskReservation> again =
      ReserveScopedRiskAccountAction(risk_, ctx_, 77, 9, "hand", "zelnor");
  ZELNOR_ASSERT_OK(again);
  EXPECT_TRUE(again->Created);
}

// Each row takes a freshly claimed action, applies one change and tries to authorise it. Accepted
// actions must end up "running", refused ones must stay "checking" and report
// ErrRiskActionStopped.
TEST_F(RiskActionLeaseTest, AuthorisationRechecks) {
  // The change receives the holder's copy and may alter that copy, the database or both. An empty
  // sameVersion selects the plain authorisation, which is given no case version.
  struct Case {
    const char* name;
    std::function<void(UserRiskAccountActionPO&)> change;
    std::string globalUID;
    std::optional<bool> sameVersion;  // ForCaseVersion with the case's version or another
    bool ok;
  };
  // Setting "enforce" again keeps the mode and moves just the revision, so that row isolates the
  // revision check. The two uid rows sit on either side of the length limit: 128 bytes pass, 129
  // are refused.
  const std::vector<Case> cases = {
      {"as queued", [](UserRiskAccountActionPO&) {}, "", std::nullopt, true},
      {"same case version", [](UserRiskAccountActionPO&) {}, "", true, true},
      {"changed case version", [](UserRiskAccountActionPO&) {}, "", false, false},
      {"policy at another revision", [&](UserRiskAccountActionPO&) { SetPolicy("enforce"); }, "",
       std::nullopt, false},
      {"policy observing", [&](UserRiskAccountActionPO&) { SetPolicy("observe"); }, "",
       std::nullopt, false},
      {"case reviewed by hand",
       [&](UserRiskAccountActionPO& a) {
         ZELNOR_ASSERT_OK(
             db_.Exec(ctx_, "UPDATE user_risk_cases SET review_source = 'manual' WHERE case_id = ?",
                      a.CaseID));
       },
       "", std::nullopt, false},
      {"case dismissed",
       [&](UserRiskAccountActionPO& a) {
         ZELNOR_ASSERT_OK(db_.Exec(
             ctx_, "UPDATE user_risk_cases SET status = 'dismissed' WHERE case_id = ?", a.CaseID));
       },
       "", std::nullopt, false},
      {"case retired",
       [&](UserRiskAccountActionPO& a) {
         ZELNOR_ASSERT_OK(db_.Exec(
             ctx_, "UPDATE user_risk_cases SET is_current = false WHERE case_id = ?", a.CaseID));
       },
       "", std::nullopt, false},
      {"case of another scan",
       [&](UserRiskAccountActionPO& a) {
         // The case moves to another scan while the action keeps the scan it was queued for, and
         // the mismatch stops it.
         SeedScan("elsewhere");
         ZELNOR_ASSERT_OK(db_.Exec(
             ctx_, "UPDATE user_risk_cases SET scan_id = 'elsewhere' WHERE case_id = ?", a.CaseID));
       },
       "", std::nullopt, false},
      // The checks follow the stored action, not the caller's copy of it.
      {"copy that says manual",
       [&](UserRiskAccountActionPO& a) {
         // Manual actions are not held to the policy, as the end of this test shows. If the copy's
         // source were believed, this action would pass despite the observing policy.
         SetPolicy("observe");
         a.Source = "manual";
       },
       "", std::nullopt, false},
      {"copy of another scan and revision",
       [&](UserRiskAccountActionPO& a) {
         // The policy moves on and the copy's revision is raised along with it. The stored action
         // still has the old revision, which is the one that counts.
         SetPolicy("enforce");
         a.ScanID = "elsewhere";
         a.Revision += 1;
       },
       "", std::nullopt, false},
      {"global uid of 128 bytes", [](UserRiskAccountActionPO&) {}, std::string(128, 'g'),
       std::nullopt, true},
      {"global uid of 129 bytes", [](UserRiskAccountActionPO&) {}, std::string(129, 'g'),
       std::nullopt, false},
      {"global scope without uid", [](UserRiskAccountActionPO& a) { a.Scope = "global"; }, " ",
       std::nullopt, false},
      {"stale token", [](UserRiskAccountActionPO& a) { a.ExecutionToken = "other"; }, "",
       std::nullopt, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "act" + std::to_string(++i);
    // Held switches back to "enforce" when an earlier row left the policy observing. Refused
    // actions from earlier rows stay "checking", but the clock does not move, so their leases hold
    // and the claim finds the new action.
    UserRiskAccountActionPO held = Held(id, SeedUser());
    // Taken before the change, this is the version the caller would have seen when it claimed. The
    // mismatching rows pass a time one microsecond later.
    const Time version = ReadCase(held.CaseID).UpdatedAt;
    c.change(held);
    Status st = c.sameVersion.has_value()
                    ? AuthorizeRiskAccountActionForCaseVersion(
                          risk_, ctx_, &held, c.globalUID,
                          *c.sameVersion ? version : version.Add(microseconds(1)))
                    : AuthorizeRiskAccountAction(risk_, ctx_, &held, c.globalUID);
    if (c.ok) {
      ZELNOR_EXPECT_OK(st);
      EXPECT_EQ(ReadAction(id).Status, "running");
    } else {
      EXPECT_TRUE(st.error().Is(ErrRiskActionStopped)) << (st ? "ok" : st.error().Text());
      EXPECT_EQ(ReadAction(id).Status, "checking");
    }
  }
  // Manual actions skip the re-checks; a target held by another action is the database's refusal.
  Result<RiskReservation> one = ReserveManualRiskAccountAction(risk_, ctx_, 501, 9, "hand");
  // Different users have different active keys, internal:user:501 and internal:user:502, so both
  // reservations succeed. They collide only when both are authorised for the same global uid.
  Result<RiskReservation> two = ReserveManualRiskAccountAction(risk_, ctx_, 502, 9, "hand");
  ASSERT_TRUE(one.has_value() && two.has_value());
  ASSERT_TRUE(SetPolicy("off").Mode == "off");
  ZELNOR_ASSERT_OK(AuthorizeRiskAccountAction(risk_, ctx_, &one->Action, "shared-uid"));
  // In the global scope the target key is built from the uid and not from the user id, which is
  // how two users can meet on one target.
  EXPECT_EQ(ReadAction(one->Action.ActionID).TargetKey, "internal:shared-uid");
  Status st = AuthorizeRiskAccountAction(risk_, ctx_, &two->Action, "shared-uid");
  ASSERT_FALSE(st.ok());
  // The conflict must not look like a stopped action: the second holder's token and lease are
  // still good, and a caller can tell the two refusals apart.
  EXPECT_FALSE(st.error().Is(ErrRiskActionStopped)) << st.error().Text();
  EXPECT_EQ(ReadAction(two->Action.ActionID).Status, "checking");
}

// The final status decides what happens to the keys: "skipped" clears the active and target keys,
// "failed" leaves both set. Either way the action can be finished once, because finishing clears
// the token.
TEST_F(RiskActionLeaseTest, FinishingReleasesOrKeepsTheKeys) {
  UserRiskAccountActionPO skipped = Held("skipped", SeedUser());
  ZELNOR_ASSERT_OK(AuthorizeRiskAccountAction(risk_, ctx_, &skipped, ""));
  ZELNOR_ASSERT_OK(FinishRiskAccountAction(risk_, ctx_, skipped, "skipped", "protected"));
  UserRiskAccountActionPO s = ReadAction("skipped");
  EXPECT_EQ(s.Status, "skipped");
  EXPECT_EQ(s.ResultCode, "protected");
  EXPECT_EQ(s.ExecutionToken, "");
  EXPECT_FALSE(s.ActiveKey.has_value());
  EXPECT_FALSE(s.TargetKey.has_value());
  EXPECT_FALSE(s.LeaseUntil.has_value());
  EXPECT_TRUE(FinishRiskAccountAction(risk_, ctx_, skipped, "skipped", "again")
                  .error()
                  .Is(ErrRiskActionStopped));

  UserRiskAccountActionPO failed = Held("failed", SeedUser());
  ZELNOR_ASSERT_OK(AuthorizeRiskAccountAction(risk_, ctx_, &failed, ""));
  // Twice the lease length has passed. A late holder can still record its result as long as its
  // token has not been replaced or cleared.
  clock_.Advance(seconds(120));  // the lease is not checked
  ZELNOR_ASSERT_OK(FinishRiskAccountAction(risk_, ctx_, failed, "failed", "provider_error"));
  UserRiskAccountActionPO f = ReadAction("failed");
  EXPECT_EQ(f.Status, "failed");
  // The keys of a failed action stay taken, in contrast to those of the skipped one above.
  EXPECT_TRUE(f.ActiveKey.has_value());
  EXPECT_TRUE(f.TargetKey.has_value());

  // After the block commit the holder finishes once with "succeeded".
  const int64_t user = SeedUser();
  UserRiskAccountActionPO blocked = RunningAction("blocked", user);
  ZELNOR_ASSERT_OK(CommitZelnorRiskBlock(risk_, ctx_, &blocked));
  // The token is still valid here, as the next call with the same copy succeeds. It is the status
  // that is refused: once the block is committed, the action cannot be recorded as failed.
  EXPECT_TRUE(FinishRiskAccountAction(risk_, ctx_, blocked, "failed", "x")
                  .error()
                  .Is(ErrRiskActionStopped));
  ZELNOR_ASSERT_OK(
      FinishRiskAccountAction(risk_, ctx_, blocked, "succeeded", "blocked_in_product"));
  UserRiskAccountActionPO b = ReadAction("blocked");
  EXPECT_EQ(b.ResultCode, "blocked_in_product");
  EXPECT_EQ(b.ExecutionToken, "");
  EXPECT_TRUE(FinishRiskAccountAction(risk_, ctx_, blocked, "succeeded", "y")
                  .error()
                  .Is(ErrRiskActionStopped));
  // A blank token names no holder: refused unsent.
  statements_.Clear();
  // The stored token is blank after finishing, so a plain comparison of tokens would match this
  // copy. Refusing a blank token before any statement is sent keeps the finished result from being
  // overwritten.
  UserRiskAccountActionPO blank = b;
  EXPECT_TRUE(FinishRiskAccountAction(risk_, ctx_, blank, "succeeded", "z")
                  .error()
                  .Is(ErrRiskActionStopped));
  // Checked before the read below, which would itself count as a sent statement.
  EXPECT_EQ(statements_.Sent(), 0u);
  EXPECT_EQ(ReadAction("blocked").ResultCode, "blocked_in_product");
}

// Follows one user's reservation through its lease. While the lease runs, a second request gets
// the first action back; at its end, a new action takes its place.
TEST_F(RiskActionLeaseTest, ManualReservations) {
  Result<RiskReservation> first = ReserveManualRiskAccountAction(risk_, ctx_, 5, 9, "hand");
  ZELNOR_ASSERT_OK(first);
  EXPECT_TRUE(first->Created);
  EXPECT_EQ(first->Action.Scope, "global");
  // The global scope writes its active key with the "internal" prefix, so scope name and key
  // prefix differ.
  EXPECT_EQ(first->Action.ActiveKey, "internal:user:5");
  EXPECT_EQ(first->Action.Status, "checking");
  EXPECT_EQ(first->Action.Source, "manual");
  EXPECT_EQ(first->Action.OperatorUserID, 9);
  EXPECT_TRUE(first->Action.LeaseUntil->Equal(clock_.StoredNow().Add(seconds(60))));
  // One second of the 60-second lease is left, so the other operator meets a live reservation and
  // its own reason is not stored.
  clock_.Advance(seconds(59));
  Result<RiskReservation> again = ReserveManualRiskAccountAction(risk_, ctx_, 5, 10, "other");
  ZELNOR_ASSERT_OK(again);
  EXPECT_FALSE(again->Created);
  EXPECT_EQ(again->Action.ActionID, first->Action.ActionID);
  EXPECT_EQ(again->Action.Reason, "hand");
  // The same user can hold one reservation per scope, because internal:user:5 and zelnor:user:5
  // are separate keys.
  Result<RiskReservation> product =
      ReserveScopedRiskAccountAction(risk_, ctx_, 5, 9, "hand", "zelnor");
  ZELNOR_ASSERT_OK(product);
  EXPECT_TRUE(product->Created);
  EXPECT_EQ(product->Action.ActiveKey, "zelnor:user:5");
  // At the end of its lease the reservation is given up for a new one.
  clock_.Advance(seconds(1));
  // The clock is now exactly at the lease's end, 59 + 1 seconds. A new reservation replaces the
  // old one already at that instant, whereas a claim or a recovery needs the lease to be past.
  Result<RiskReservation> renewed = ReserveManualRiskAccountAction(risk_, ctx_, 5, 10, "later");
  ZELNOR_ASSERT_OK(renewed);
  EXPECT_TRUE(renewed->Created);
  UserRiskAccountActionPO given = ReadAction(first->Action.ActionID);
  EXPECT_EQ(given.Status, "skipped");
  EXPECT_EQ(given.ResultCode, "preflight_interrupted");
  // Unknown scopes, and a reservation without a user, an operator or a reason, write nothing.
  const struct {
    // Each row breaks one argument. The scope is matched exactly, so "Zelnor" fails on its
    // capital, and "internal" is a key prefix but not a scope; a reason of blanks counts as none.
    int64_t user, op;
    const char* reason;
    const char* scope;
  } refused[] = {{6, 9, "r", ""},        {6, 9, "r", "Zelnor"},  {6, 9, "r", "internal"},
                 {0, 9, "r", "zelnor"},  {-6, 9, "r", "global"}, {6, 0, "r", "zelnor"},
                 {6, -9, "r", "global"}, {6, 9, "", "zelnor"},   {6, 9, " \t ", "global"}};
  for (const auto& c : refused) {
    statements_.Clear();
    Result<RiskReservation> bad =
        ReserveScopedRiskAccountAction(risk_, ctx_, c.user, c.op, c.reason, c.scope);
    EXPECT_THAT(bad, testsupport::ErrorIs(ErrRiskActionStopped))
        << c.user << " " << c.op << " '" << c.reason << "' " << c.scope;
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  // A reservation meeting an active automatic action of the scope returns it.
  UserRiskAccountActionPO automatic = Held("auto", 700);
  Result<RiskReservation> meets =
      ReserveScopedRiskAccountAction(risk_, ctx_, 700, 9, "r", "zelnor");
  ZELNOR_ASSERT_OK(meets);
  EXPECT_FALSE(meets->Created);
  EXPECT_EQ(meets->Action.ActionID, automatic.ActionID);
}

// The existing action handed to a second caller names no holder: only the one who took the lease
// can authorise or finish it.
TEST_F(RiskActionLeaseTest, AnExistingActionIsReturnedWithoutItsToken) {
  // Two operators reserve for one user: the second copy cannot act, the first still can.
  Result<RiskReservation> first = ReserveManualRiskAccountAction(risk_, ctx_, 31, 9, "hand");
  ZELNOR_ASSERT_OK(first);
  ASSERT_FALSE(first->Action.ExecutionToken.empty());
  Result<RiskReservation> second = ReserveManualRiskAccountAction(risk_, ctx_, 31, 10, "other");
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_FALSE(second->Created);
  EXPECT_EQ(second->Action.ActionID, first->Action.ActionID);
  // The copy shows the true status, yet its token and lease are blanked. A caller has to look at
  // Created, not at the status, to know whether it holds the action.
  EXPECT_EQ(second->Action.Status, "checking");
  EXPECT_EQ(second->Action.ExecutionToken, "");
  EXPECT_FALSE(second->Action.LeaseUntil.has_value());
  EXPECT_TRUE(AuthorizeRiskAccountAction(risk_, ctx_, &second->Action, "uid-31")
                  .error()
                  .Is(ErrRiskActionStopped));
  EXPECT_TRUE(FinishRiskAccountAction(risk_, ctx_, second->Action, "succeeded", "x")
                  .error()
                  .Is(ErrRiskActionStopped));
  // The first holder goes ahead after the refused attempts, which shows that they left the stored
  // token alone.
  ZELNOR_EXPECT_OK(AuthorizeRiskAccountAction(risk_, ctx_, &first->Action, "uid-31"));
  EXPECT_EQ(ReadAction(first->Action.ActionID).Status, "running");

  // An operator meeting a worker's claimed automatic action cannot finish it; the worker can.
  UserRiskAccountActionPO worker = Held("auto-held", 32);
  Result<RiskReservation> operatorCopy =
      ReserveScopedRiskAccountAction(risk_, ctx_, 32, 9, "hand", "zelnor");
  ZELNOR_ASSERT_OK(operatorCopy);
  EXPECT_FALSE(operatorCopy->Created);
  EXPECT_EQ(operatorCopy->Action.ActionID, worker.ActionID);
  EXPECT_EQ(operatorCopy->Action.ExecutionToken, "");
  EXPECT_FALSE(operatorCopy->Action.LeaseUntil.has_value());
  EXPECT_TRUE(FinishRiskAccountAction(risk_, ctx_, operatorCopy->Action, "skipped", "by_hand")
                  .error()
                  .Is(ErrRiskActionStopped));
  // The worker finishes straight from "checking": an action found to be unnecessary can be skipped
  // without being authorised first.
  ZELNOR_EXPECT_OK(FinishRiskAccountAction(risk_, ctx_, worker, "skipped", "not_needed"));
  EXPECT_EQ(ReadAction(worker.ActionID).ResultCode, "not_needed");
}

// Losing the race is not an error. All sixteen calls must succeed and name the same action, with
// Created set for one of them.
TEST_F(RiskActionLeaseTest, SixteenReservationsForOneUserCreateOne) {
  std::vector<Database> handles;
  for (int i = 0; i < 16; ++i) handles.push_back(OtherHandle());
  // Every slot starts as a failure, so a call that never ran would fail the check below instead of
  // passing unnoticed.
  std::vector<Result<RiskReservation>> got(16, Fail(Errorf("not run")));
  RunAtOnce(16, [&](int i) {
    got[i] = ReserveScopedRiskAccountAction(handles[i], ctx_, 42, 9, "hand", "zelnor");
  });
  int created = 0;
  std::set<std::string> ids;
  for (const Result<RiskReservation>& r : got) {
    ZELNOR_ASSERT_OK(r);
    created += r->Created ? 1 : 0;
    ids.insert(r->Action.ActionID);
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_account_actions"), 1);
}

// Both listings bring odd offsets and limits into range instead of refusing them. Actions are
// listed newest first, so a000101 leads and offset 100 leaves just a000001.
TEST_F(RiskActionLeaseTest, PageClamps) {
  // One row more than the largest page of 100, so that a limit of 101 is visibly cut while Total
  // still reports 101.
  QueueMany(101, 0);
  struct Case {
    int offset, limit;
    size_t want;
    std::string first;
  };
  for (const Case& c : std::vector<Case>{{-1, 2, 2, "a000101"},
                                         {0, 0, 1, "a000101"},
                                         {0, 101, 100, "a000101"},
                                         {100, 5, 1, "a000001"}}) {
    SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.limit));
    Result<UserRiskPage<UserRiskAccountActionPO>> page =
        ListRiskAccountActions(risk_, ctx_, c.offset, c.limit);
    ZELNOR_ASSERT_OK(page);
    EXPECT_EQ(page->Total, 101);
    ASSERT_EQ(page->Items.size(), c.want);
    EXPECT_EQ(page->Items[0].ActionID, c.first);
  }
  SeedScan("s");
  for (int i = 0; i < 205; ++i) {
    char id[16];
    // Three digits with leading zeros keep the ids in number order when compared as text, which
    // the paging by last id relies on.
    std::snprintf(id, sizeof id, "d%03d", i);
    SeedCase(id, "s", {int64_t{i} + 1, 9000}, true, "dismissed");
  }
  // "p000" sorts after "d204", so without the filter on status it would show up as a sixth row in
  // the page after "d199".
  SeedCase("p000", "s", {9999}, true, "pending");
  auto page = [&](const std::string& after, int limit) {
    Result<std::vector<UserRiskCasePO>> got = ListDismissedRiskCasesPage(risk_, ctx_, after, limit);
    EXPECT_TRUE(got.has_value()) << got.error().Text();
    return got.value_or(std::vector<UserRiskCasePO>{});
  };
  EXPECT_EQ(page("", 0).size(), 1u);
  // The limit is held between 1 and 200 here: 0 gives one row and 500 gives 200 of the 205
  // dismissed cases.
  EXPECT_EQ(page("", 500).size(), 200u);
  // The given id is excluded: after "d199" come d200 to d204, five rows. Case d200 was seeded with
  // i = 200, hence the first member 201.
  std::vector<UserRiskCasePO> rest = page("d199", 500);
  ASSERT_EQ(rest.size(), 5u);
  EXPECT_EQ(rest[0].CaseID, "d200");
  EXPECT_EQ(rest[0].UserID, 201);
  EXPECT_EQ(rest[0].UserIDs, (UserRiskIDList{201, 9000}));
  // The stored case has scan "s" and status "dismissed", but the page leaves both fields empty.
  // Its callers must not rely on them.
  EXPECT_EQ(rest[0].ScanID, "");
  EXPECT_EQ(rest[0].Status, "");
}

}  // namespace
}  // namespace zelnor::database
