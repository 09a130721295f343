/*
 * Tests how a block on a user is committed, appealed, lifted, listed and announced, by comparing
 * results with the stored rows. The fixture's helpers bring an action to the state a test starts
 * from: one stops at a running action, one commits it so that the user row names it, and one
 * merely inserts a finished row. The block and unblock tests then read action and user back,
 * because the two have to change together. Several refusals are also checked by the number of
 * statements sent. The concurrent tests use separate database handles, so that real locks decide
 * the outcome.
 */
#include "zelnor/database/operations/userrisk/sanctions.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/operations/userrisk/actions_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using std::chrono::seconds;
using testsupport::ErrorOf;
using testsupport::NthStatement;
using testsupport::RunAtOnce;
using testsupport::StatementPause;

// The helpers return a value and so report a failed step with EXPECT, since the ASSERT macros can
// only leave a void function. A test therefore runs on after a failed setup, and the first failure
// in its output is the one to read.
class RiskSanctionsTest : public testsupport::RiskActionsTest {
 protected:
  // A manual product-scope action reserved and authorised for the user: running, as held.
  UserRiskAccountActionPO ManualRunning(int64_t user) {
    // The reservation has to create a new action, so the user may have no earlier one that still
    // holds the keys. Tests that reserve a second time for one user first clear active_key and
    // target_key or unblock the earlier action.
    Result<RiskReservation> r =
        ReserveScopedRiskAccountAction(risk_, ctx_, user, 9, "hand", "zelnor");
    EXPECT_TRUE(r.has_value() && r->Created);
    if (!r) return {};
    // Authorising works on r->Action through the pointer, and the copy returned below is made
    // afterwards, so it carries the execution token that the commit is later checked with.
    Status st = AuthorizeRiskAccountAction(risk_, ctx_, &r->Action, "");
    ZELNOR_EXPECT_OK(st);
    return r->Action;
  }

  // A user blocked by a committed manual action; the action.
  UserRiskAccountActionPO Blocked(int64_t user) {
    UserRiskAccountActionPO a = ManualRunning(user);
    Status st = CommitZelnorRiskBlock(risk_, ctx_, &a);
    ZELNOR_EXPECT_OK(st);
    // Read again, so that tests see what the commit stored and not what the local copy happens to
    // hold.
    return ReadAction(a.ActionID);
  }

  // A succeeded action stored as given, created at the clock.
  UserRiskAccountActionPO Succeeded(const std::string& id, int64_t user,
                                    const std::string& scope = "zelnor") {
    // Only the action row is written. No commit runs, so the user row does not name this action,
    // and the user need not be seeded at all, as with the ids from 1000 up in the notifier test.
    UserRiskAccountActionPO a;
    a.ActionID = id;
    a.UserID = user;
    a.Scope = scope;
    a.Source = "manual";
    a.Status = "succeeded";
    a.Reason = "r";
    // The id doubles as the active key, which keeps the keys distinct even when one user gets
    // several of these rows.
    a.ActiveKey = id;
    InsertAction(a);
    return ReadAction(id);
  }
};

TEST_F(RiskSanctionsTest, CommitBlocksOnce) {
  const int64_t user = SeedUser();
  UserRiskAccountActionPO a = ManualRunning(user);
  // Cleared after the setup, so that the zero expected below covers just the refused commits: a
  // scope other than the product's and a null action are turned away before anything is sent.
  statements_.Clear();
  for (const char* scope : {"global", ""}) {
    UserRiskAccountActionPO bad = a;
    bad.Scope = scope;
    EXPECT_TRUE(CommitZelnorRiskBlock(risk_, ctx_, &bad).error().Is(ErrRiskActionStopped)) << scope;
  }
  EXPECT_TRUE(CommitZelnorRiskBlock(risk_, ctx_, nullptr).error().Is(ErrRiskActionStopped));
  EXPECT_EQ(statements_.Sent(), 0u);

  // The commit ends the running state: the lease goes, the execution token stays, and the user row
  // takes over the action's id.
  ZELNOR_ASSERT_OK(CommitZelnorRiskBlock(risk_, ctx_, &a));
  UserRiskAccountActionPO stored = ReadAction(a.ActionID);
  EXPECT_EQ(stored.Status, "succeeded");
  EXPECT_EQ(stored.ResultCode, "blocked");
  EXPECT_FALSE(stored.LeaseUntil.has_value());
  EXPECT_EQ(stored.ExecutionToken, a.ExecutionToken);
  EXPECT_EQ(ReadUser(user).ZelnorRiskActionID, a.ActionID);
  // The local copy is out of date now, as the stored action has already succeeded. The repeat is
  // refused and the block stays as it was.
  EXPECT_TRUE(CommitZelnorRiskBlock(risk_, ctx_, &a).error().Is(ErrRiskActionStopped));
  EXPECT_EQ(ReadUser(user).ZelnorRiskActionID, a.ActionID);

  // Another product-scope action for the blocked user (a global one held the key meanwhile).
  Result<int64_t> freed =
      db_.Exec(ctx_, "UPDATE user_risk_account_actions SET active_key = NULL, target_key = NULL");
  // Clearing the keys lets ManualRunning reserve again but does not lift the block, because the
  // user row still names the first action.
  ZELNOR_ASSERT_OK(freed);
  UserRiskAccountActionPO b = ManualRunning(user);
  // A user who is already blocked gives ErrRiskActionRunning, unlike the ErrRiskActionStopped of
  // the refusals above, and the second action stays running.
  EXPECT_TRUE(CommitZelnorRiskBlock(risk_, ctx_, &b).error().Is(ErrRiskActionRunning));
  EXPECT_EQ(ReadAction(b.ActionID).Status, "running");
  // A missing user is the database's answer.
  UserRiskAccountActionPO ghost = b;
  ghost.UserID = 987654;
  EXPECT_TRUE(CommitZelnorRiskBlock(risk_, ctx_, &ghost).error().Is(orm::ErrRecordNotFound));
}

// An automatic action rests on a scan window and blocks only if that window ends strictly after
// the user's last release. With a release at 12:00:00, windows ending at 11:59:59 or 12:00:00 are
// refused and one ending at 12:00:01 blocks, so old evidence cannot undo a release.
TEST_F(RiskSanctionsTest, AutomaticEvidenceOlderThanTheReleaseDoesNotBlockAgain) {
  const int64_t user = SeedUser();
  UserRiskAccountActionPO first = Blocked(user);
  ZELNOR_ASSERT_OK(UnblockZelnorRiskUser(risk_, ctx_, user, 9, first.ActionID, "mistake"));
  const Time released = *ReadUser(user).ZelnorRiskReleasedAt;
  EXPECT_TRUE(released.Equal(clock_.StoredNow()));
  struct Case {
    const char* name;
    const char* id;
    Duration windowAfterRelease;
    bool blocks;
  };
  // The blocking case has to come last: it leaves the user blocked, and any commit after it would
  // be refused for that reason instead of for its window.
  for (const Case& c : std::vector<Case>{{"window ended at the release", "at", seconds(0), false},
                                         {"window ended before", "before", -seconds(1), false},
                                         {"window ended after", "after", seconds(1), true}}) {
    SCOPED_TRACE(c.name);
    UserRiskAccountActionPO a = RunningAction(c.id, user);
    // The window end is changed in the stored scan row that the action names, so the commit has to
    // look it up there.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE user_risk_scans SET window_end = ? WHERE scan_id = ?",
                              released.Add(c.windowAfterRelease), a.ScanID));
    Status st = CommitZelnorRiskBlock(risk_, ctx_, &a);
    if (c.blocks) {
      ZELNOR_ASSERT_OK(st);
      UserPO u = ReadUser(user);
      EXPECT_EQ(u.ZelnorRiskActionID, a.ActionID);
      EXPECT_TRUE(u.ZelnorRiskReleasedAt->Equal(released)) << "the earlier release stays";
    } else {
      EXPECT_TRUE(st.error().Is(ErrRiskActionStopped)) << (st ? "ok" : st.error().Text());
      // The refused commit leaves the action open, so it is finished as skipped before the next
      // case starts another one for the same user.
      ZELNOR_ASSERT_OK(FinishRiskAccountAction(risk_, ctx_, a, "skipped", "stale"));
    }
  }
  // A manual action blocks whatever the release time.
  const int64_t other = SeedUser();
  UserRiskAccountActionPO m = Blocked(other);
  ZELNOR_ASSERT_OK(UnblockZelnorRiskUser(risk_, ctx_, other, 9, m.ActionID, "x"));
  clock_.Advance(seconds(1));
  // No keys have to be cleared by hand here, because the unblock has already emptied those of the
  // first action.
  UserRiskAccountActionPO again = ManualRunning(other);
  ZELNOR_ASSERT_OK(CommitZelnorRiskBlock(risk_, ctx_, &again));
  EXPECT_EQ(ReadUser(other).ZelnorRiskActionID, again.ActionID);
}

TEST_F(RiskSanctionsTest, UnblockChecksAndEffects) {
  const int64_t user = SeedUser();
  UserRiskAccountActionPO a = Blocked(user);
  Result<UserRiskAppealPO> appeal = CreateRiskAppeal(risk_, ctx_, user, a.ActionID, "  not me  ");
  ZELNOR_ASSERT_OK(appeal);
  EXPECT_EQ(appeal->Message, "not me");
  EXPECT_EQ(appeal->Status, "open");
  struct Bad {
    const char* name;
    int64_t user, op;
    std::string action, reason;
  };
  // With one "é" added this makes 1000 characters but 1001 bytes in UTF-8, so the reason accepted
  // further down would be refused if bytes were counted.
  const std::string longest(999, 'x');
  // Each case spoils one argument and keeps the others valid, so a refusal can have one cause
  // only. The last reason has 999 + 2 = 1001 characters, one above the limit.
  for (const Bad& b : std::vector<Bad>{{"user 0", 0, 9, a.ActionID, "r"},
                                       {"operator 0", user, 0, a.ActionID, "r"},
                                       {"blank action", user, 9, "  ", "r"},
                                       {"reason of spaces", user, 9, a.ActionID, "   "},
                                       {"1001 code points", user, 9, a.ActionID, longest + "éé"}}) {
    SCOPED_TRACE(b.name);
    statements_.Clear();
    EXPECT_TRUE(UnblockZelnorRiskUser(risk_, ctx_, b.user, b.op, b.action, b.reason)
                    .error()
                    .Is(ErrRiskActionStopped));
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  // Moves the clock away from the time of the block, so that the release times checked below
  // cannot match by chance.
  clock_.Advance(seconds(5));
  const std::string reason = longest + "é";  // 1000 code points, kept untrimmed
  ZELNOR_ASSERT_OK(UnblockZelnorRiskUser(risk_, ctx_, user, 9, a.ActionID, reason));
  // One unblock changes the user, the action and the open appeal. The emptied keys matter as much
  // as the release time, since a later reservation for this user depends on them.
  UserPO u = ReadUser(user);
  EXPECT_EQ(u.ZelnorRiskActionID, "");
  EXPECT_TRUE(u.ZelnorRiskReleasedAt->Equal(clock_.StoredNow()));
  UserRiskAccountActionPO after = ReadAction(a.ActionID);
  EXPECT_TRUE(after.UnblockedAt->Equal(clock_.StoredNow()));
  EXPECT_EQ(after.UnblockedBy, 9);
  EXPECT_EQ(after.UnblockReason, reason);
  EXPECT_FALSE(after.ActiveKey.has_value());
  EXPECT_FALSE(after.TargetKey.has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_appeals WHERE status = 'approved'"), 1);
  // A repeat changes nothing; an action that is not the block in force is refused.
  clock_.Advance(seconds(5));
  // The repeat by operator 10 succeeds, yet the record of operator 9 stays, so a caller can retry
  // an unblock whose answer was lost.
  ZELNOR_ASSERT_OK(UnblockZelnorRiskUser(risk_, ctx_, user, 10, a.ActionID, "again"));
  EXPECT_EQ(ReadAction(a.ActionID).UnblockedBy, 9);
  // A finished action of the right user and scope, but the user row never named it. Success alone
  // does not make an action the block in force.
  UserRiskAccountActionPO stray = Succeeded("stray", user);
  EXPECT_TRUE(
      UnblockZelnorRiskUser(risk_, ctx_, user, 9, "stray", "r").error().Is(ErrRiskActionStopped));
  EXPECT_FALSE(ReadAction(stray.ActionID).UnblockedAt.has_value());
  EXPECT_TRUE(UnblockZelnorRiskUser(risk_, ctx_, user, 9, "missing", "r")
                  .error()
                  .Is(orm::ErrRecordNotFound));
  // A block without appeal is lifted without error.
  const int64_t other = SeedUser();
  UserRiskAccountActionPO b = Blocked(other);
  ZELNOR_EXPECT_OK(UnblockZelnorRiskUser(risk_, ctx_, other, 9, b.ActionID, "r"));
}

TEST_F(RiskSanctionsTest, AppealsOnePerBlock) {
  const int64_t user = SeedUser();
  UserRiskAccountActionPO a = Blocked(user);
  // Trimmed, this is 1999 + 1 = 2000 characters, the longest message accepted. It is 2001 bytes in
  // UTF-8 and 2004 characters with its outer spaces, so the limit applies to characters of the
  // trimmed text.
  const std::string longest = "  " + std::string(1999, 'x') + "é  ";
  Result<UserRiskAppealPO> first = CreateRiskAppeal(risk_, ctx_, user, a.ActionID, longest);
  ZELNOR_ASSERT_OK(first);
  // A second appeal is no error: the caller gets the first one back and the new words are dropped.
  Result<UserRiskAppealPO> second = CreateRiskAppeal(risk_, ctx_, user, a.ActionID, "other words");
  ZELNOR_ASSERT_OK(second);
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(second->Message, first->Message);

  const int64_t other = SeedUser();
  UserRiskAccountActionPO global = Succeeded("global", other, "global");
  UserRiskAccountActionPO running = ManualRunning(other);
  UserRiskAccountActionPO lifted = Succeeded("lifted", other);
  ZELNOR_ASSERT_OK(db_.Exec(
      ctx_, "UPDATE user_risk_account_actions SET unblocked_at = ? WHERE action_id = 'lifted'",
      clock_.StoredNow()));
  // Each of the three fails one condition: the first has the global scope, the second has not
  // succeeded yet, and the third is already unblocked.
  for (const std::string& id : {global.ActionID, running.ActionID, lifted.ActionID}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(
        CreateRiskAppeal(risk_, ctx_, other, id, "please").error().Is(ErrRiskActionStopped));
  }
  // The action exists but belongs to another user, and the answer is that of a missing record.
  EXPECT_TRUE(CreateRiskAppeal(risk_, ctx_, other, a.ActionID, "not mine")
                  .error()
                  .Is(orm::ErrRecordNotFound));
  // A message that is empty once trimmed, one of 2001 characters and user 0 are refused without a
  // statement.
  statements_.Clear();
  EXPECT_TRUE(
      CreateRiskAppeal(risk_, ctx_, user, a.ActionID, "   ").error().Is(ErrRiskActionStopped));
  EXPECT_TRUE(CreateRiskAppeal(risk_, ctx_, user, a.ActionID, std::string(2001, 'x'))
                  .error()
                  .Is(ErrRiskActionStopped));
  EXPECT_TRUE(CreateRiskAppeal(risk_, ctx_, 0, a.ActionID, "x").error().Is(ErrRiskActionStopped));
  EXPECT_EQ(statements_.Sent(), 0u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_appeals"), 1);
}

TEST_F(RiskSanctionsTest, TwoConcurrentAppealsLeaveOne) {
  const int64_t user = SeedUser();
  UserRiskAccountActionPO a = Blocked(user);
  Database one = OtherHandle();
  Database two = OtherHandle();
  // Filled with failures, so that a call that never ran is noticed. Each thread writes its own
  // element, so no lock is needed.
  std::vector<Result<UserRiskAppealPO>> got(2, Fail(Errorf("not run")));
  RunAtOnce(2, [&](int i) {
    got[i] =
        CreateRiskAppeal(i == 0 ? one : two, ctx_, user, a.ActionID, "appeal " + std::to_string(i));
  });
  ZELNOR_ASSERT_OK(got[0]);
  ZELNOR_ASSERT_OK(got[1]);
  // Which of the two texts is kept is left open; what counts is that both callers are handed the
  // same appeal.
  EXPECT_EQ(got[0]->ID, got[1]->ID);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_appeals"), 1);
}

// The block commit of B and the unblock of A, one user, in both orders: no deadlock, and the
// second sees the first's outcome.
TEST_F(RiskSanctionsTest, CommitAndUnblockOfOneUserSerialise) {
  // If the unblock goes first, the user is free when B commits, and B becomes the block. If the
  // commit goes first, A is still in force, so B is refused, and the unblock then leaves the user
  // with no block.
  for (bool unblockFirst : {true, false}) {
    SCOPED_TRACE(unblockFirst ? "unblock holds the user" : "commit holds the user");
    const int64_t user = SeedUser();
    UserRiskAccountActionPO a = Blocked(user);
    // B can only be reserved once A gives up its keys; A stays the block in force through the user
    // row.
    ZELNOR_ASSERT_OK(
        db_.Exec(ctx_,
                 "UPDATE user_risk_account_actions SET active_key = NULL, target_key = NULL "
                 "WHERE action_id = ?",
                 a.ActionID));
    UserRiskAccountActionPO b = ManualRunning(user);
    // Stops the first thread inside its transaction, while it holds its locks. The unblock is
    // caught at its first UPDATE, and the commit at its ROLLBACK, which it reaches because A still
    // blocks the user.
    StatementPause pause(unblockFirst ? NthStatement("UPDATE", 1) : NthStatement("ROLLBACK", 1));
    Database paused = OtherHandle(pause.Observer());
    Error unblocked, committed;
    auto unblock = [&](const Database& h) {
      unblocked = ErrorOf(UnblockZelnorRiskUser(h, ctx_, user, 9, a.ActionID, "r"));
    };
    auto commit = [&](const Database& h) {
      committed = ErrorOf(CommitZelnorRiskBlock(h, ctx_, &b));
    };
    std::thread first([&] { unblockFirst ? unblock(paused) : commit(paused); });
    ASSERT_TRUE(pause.WaitReached());
    std::thread second([&] { unblockFirst ? commit(risk_) : unblock(risk_); });
    // Shows that the second thread is really waiting for a lock before the first goes on. Without
    // this check the two could run one after the other, and the test would pass without any
    // contention.
    EXPECT_TRUE(WaitForLockWaiters(1));
    pause.Release();
    first.join();
    second.join();
    EXPECT_TRUE(unblocked.IsNil()) << unblocked.Text();
    if (unblockFirst) {
      EXPECT_TRUE(committed.IsNil()) << committed.Text();
      EXPECT_EQ(ReadUser(user).ZelnorRiskActionID, b.ActionID);
    } else {
      EXPECT_TRUE(committed.Is(ErrRiskActionRunning)) << committed.Text();
      EXPECT_EQ(ReadUser(user).ZelnorRiskActionID, "");
    }
  }
}

TEST_F(RiskSanctionsTest, SanctionList) {
  const int64_t user = SeedUser();
  UserRiskAccountActionPO blocked = Blocked(user);
  ZELNOR_ASSERT_OK(CreateRiskAppeal(risk_, ctx_, user, blocked.ActionID, "why"));
  // The clock steps give the sanctions different creation times, which the newest-first order
  // checked below relies on.
  clock_.Advance(seconds(1));
  UserRiskAccountActionPO global = Succeeded("global", user, "global");
  clock_.Advance(seconds(1));
  const int64_t other = SeedUser();
  UserRiskAccountActionPO lifted = Blocked(other);
  ZELNOR_ASSERT_OK(UnblockZelnorRiskUser(risk_, ctx_, other, 9, lifted.ActionID, "ok"));
  UserRiskAccountActionPO queued = Queued("queued", other, UserRiskCasePO{}, 0);
  InsertAction(queued);  // not a sanction yet

  auto list = [&](int64_t u, const std::string& scope, const std::string& state, int offset,
                  int limit) {
    Result<UserRiskPage<RiskSanctionView>> page =
        ListRiskSanctions(risk_, ctx_, u, scope, state, offset, limit);
    ZELNOR_EXPECT_OK(page);
    return page.value_or(UserRiskPage<RiskSanctionView>{});
  };
  auto ids = [](const UserRiskPage<RiskSanctionView>& p) {
    std::vector<std::string> out;
    for (const RiskSanctionView& v : p.Items) out.push_back(v.Action.ActionID);
    return out;
  };
  UserRiskPage<RiskSanctionView> all = list(0, "", "", 0, 10);
  EXPECT_EQ(all.Total, 3);
  EXPECT_EQ(ids(all), (std::vector<std::string>{lifted.ActionID, "global", blocked.ActionID}));
  // An unknown state filters nothing. The state "blocked" stands for sanctions not yet lifted,
  // whatever their scope, so it includes the global one.
  EXPECT_EQ(ids(list(0, "", "anything", 0, 10)), ids(all));
  EXPECT_EQ(ids(list(0, "", "blocked", 0, 10)),
            (std::vector<std::string>{"global", blocked.ActionID}));
  EXPECT_EQ(ids(list(0, "", "unblocked", 0, 10)), (std::vector<std::string>{lifted.ActionID}));
  EXPECT_EQ(ids(list(0, "", "appealed", 0, 10)), (std::vector<std::string>{blocked.ActionID}));
  EXPECT_EQ(ids(list(user, "zelnor", "", 0, 10)), (std::vector<std::string>{blocked.ActionID}));
  // A negative offset counts as 0 and a limit of 0 as 1, so one row comes back. From offset 1 a
  // limit of 1000 gives the two rows that are left.
  EXPECT_EQ(ids(list(0, "", "", -5, 0)), (std::vector<std::string>{lifted.ActionID}));
  EXPECT_EQ(ids(list(0, "", "", 1, 1000)), (std::vector<std::string>{"global", blocked.ActionID}));

  // The views: appeal and active actions, and their JSON.
  const RiskSanctionView& b = all.Items[2];
  ASSERT_TRUE(b.Appeal.has_value());
  EXPECT_EQ(b.Appeal->Message, "why");
  ASSERT_TRUE(b.ActiveActions.has_value());
  // Both actions of this user are still in force. For the other user below, the lifted action no
  // longer counts, while the queued one does, although it is not listed as a sanction.
  EXPECT_EQ(b.ActiveActions->size(), 2u);
  const RiskSanctionView& l = all.Items[0];
  EXPECT_FALSE(l.Appeal.has_value());
  ASSERT_TRUE(l.ActiveActions.has_value());
  ASSERT_EQ(l.ActiveActions->size(), 1u);
  EXPECT_EQ((*l.ActiveActions)[0].ActionID, "queued");
  Result<std::string> text = json::Marshal(b);
  ZELNOR_ASSERT_OK(text);
  EXPECT_NE(text->find("\"action_id\":\"" + blocked.ActionID + "\""), std::string::npos) << *text;
  EXPECT_NE(text->find("\"appeal\":{"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"active_actions\":[{"), std::string::npos) << *text;
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "DELETE FROM user_risk_account_actions WHERE action_id = 'queued'"));
  // Copied out of the page, which is a temporary and gone after this statement. In JSON a view
  // without active actions has an explicit null, whereas a missing appeal leaves its key out.
  RiskSanctionView none = list(other, "", "", 0, 10).Items.at(0);
  EXPECT_FALSE(none.ActiveActions.has_value());
  Result<std::string> bare = json::Marshal(none);
  ZELNOR_ASSERT_OK(bare);
  EXPECT_NE(bare->find("\"active_actions\":null"), std::string::npos) << *bare;
  EXPECT_EQ(bare->find("\"appeal\""), std::string::npos) << *bare;
}

TEST_F(RiskSanctionsTest, NoticesAreRetriedAfterSixtySeconds) {
  // With nothing to announce the answer is false and not an error, which lets a caller loop until
  // it sees false.
  Result<bool> none = DeliverRiskBlockNotification(
      risk_, ctx_, [](const Context&, const UserRiskAccountActionPO&) { return Ok(); });
  ZELNOR_ASSERT_OK(none);
  EXPECT_FALSE(*none);
  const int64_t user = SeedUser();
  UserRiskAccountActionPO a = Blocked(user);
  const int64_t other = SeedUser();
  // Neither this block, lifted before its notice went out, nor the global action below may be
  // offered; the list compared at the end would show them.
  UserRiskAccountActionPO lifted = Blocked(other);
  ZELNOR_ASSERT_OK(UnblockZelnorRiskUser(risk_, ctx_, other, 9, lifted.ActionID, "r"));
  Succeeded("global", other, "global");

  std::vector<std::string> offered;
  const Error refused = Errorf("mail relay down");
  bool fail = true;
  auto deliver = [&](const Context&, const UserRiskAccountActionPO& x) -> Status {
    offered.push_back(x.ActionID);
    if (fail) return refused;
    return Ok();
  };
  Result<bool> first = DeliverRiskBlockNotification(risk_, ctx_, deliver);
  // The callback's own error reaches the caller, and the retry time is stored all the same, so
  // this failure must not undo that write.
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().Is(refused));
  EXPECT_TRUE(
      ReadAction(a.ActionID).NotificationRetryAt->Equal(clock_.StoredNow().Add(seconds(60))));
  // At 59 seconds the notice is held back even though delivery would now succeed; one second later
  // it is due.
  clock_.Advance(seconds(59));
  fail = false;
  Result<bool> early = DeliverRiskBlockNotification(risk_, ctx_, deliver);
  ZELNOR_ASSERT_OK(early);
  EXPECT_FALSE(*early);
  clock_.Advance(seconds(1));
  // A failed record of the delivery rolls back: the notice is offered again.
  statements_.Clear();
  // The callback has already run when the third statement fails, so a notice can be delivered more
  // than once. The next call offers it again at once, without another 60 seconds.
  statements_.FailAt(3, Errorf("injected"));
  Result<bool> unrecorded = DeliverRiskBlockNotification(risk_, ctx_, deliver);
  ASSERT_FALSE(unrecorded.has_value());
  EXPECT_EQ(unrecorded.error().Text(), "injected");
  EXPECT_FALSE(ReadAction(a.ActionID).NotifiedAt.has_value());
  Result<bool> delivered = DeliverRiskBlockNotification(risk_, ctx_, deliver);
  ZELNOR_ASSERT_OK(delivered);
  EXPECT_TRUE(*delivered);
  EXPECT_TRUE(ReadAction(a.ActionID).NotifiedAt->Equal(clock_.StoredNow()));
  Result<bool> after = DeliverRiskBlockNotification(risk_, ctx_, deliver);
  ZELNOR_ASSERT_OK(after);
  EXPECT_FALSE(*after);
  // The three offers are the refused, the unrecorded and the recorded one; the early call and the
  // last call never reached the callback.
  EXPECT_EQ(offered, (std::vector<std::string>{a.ActionID, a.ActionID, a.ActionID}));
}

TEST_F(RiskSanctionsTest, FourNotifiersNeverShareANotice) {
  for (int i = 0; i < 40; ++i) {
    clock_.Advance(std::chrono::milliseconds(1));
    Succeeded("n" + std::to_string(100 + i), 1000 + i);
  }
  std::vector<Database> handles;
  for (int i = 0; i < 4; ++i) handles.push_back(OtherHandle());
  std::mutex mu;
  std::vector<std::string> seen;
  std::vector<Error> errs(4);
  RunAtOnce(4, [&](int i) {
    // Each thread takes one notice per call and stops at the first false or error. The callback
    // runs on four threads, hence the lock around the shared list.
    for (;;) {
      Result<bool> got = DeliverRiskBlockNotification(
          handles[i], ctx_, [&](const Context&, const UserRiskAccountActionPO& x) {
            std::lock_guard lock(mu);
            seen.push_back(x.ActionID);
            return Ok();
          });
      if (!got) {
        errs[i] = got.error();
        return;
      }
      if (!*got) return;
    }
  });
  for (const Error& e : errs) EXPECT_TRUE(e.IsNil()) << e.Text();
  // Both sizes are needed: 40 entries show that no notice was left out or added, and 40 distinct
  // ids show that none was offered twice.
  EXPECT_EQ(seen.size(), 40u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 40u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_account_actions WHERE notified_at IS NULL"), 0);
}

}  // namespace
}  // namespace zelnor::database
