/*
 * Runs the direct scan operations against a PostgreSQL database: claim, takeover, completion,
 * failure and paging, and also the owner lock of scan tasks. A typical test claims a window, keeps
 * the claim time it got and passes that time to the completion or failure, then reads the rows
 * back. A clock moved by hand decides when a claim is stale. A statement recorder shows what was
 * sent and can make a chosen statement fail. Where workers compete, they get database handles of
 * their own.
 */
#include "zelnor/database/operations/userrisk/scans.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/operations/userrisk/allowlist.h"
#include "zelnor/database/operations/userrisk/cases.h"
#include "zelnor/database/operations/userrisk/owner.h"
#include "zelnor/database/operations/userrisk/owner_internal.h"
#include "zelnor/database/operations/userrisk/userrisk_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using testsupport::ErrorOf;
using testsupport::InScan;
using testsupport::RunAtOnce;
using testsupport::UserRiskFinding;
using testsupport::UserRiskScanProposal;

// Adds a scan read and a task-owned running scan. The latter is written straight through db_,
// since the direct claim refuses a proposal that has a task id.
class UserRiskScansTest : public testsupport::UserRiskTest {
 protected:
  // A read error is recorded as a test failure and then returned as an empty optional, so the
  // helper itself does not fail on a missing value.
  std::optional<UserRiskScanPO> Scan(const std::string& id) {
    Result<std::optional<UserRiskScanPO>> got = GetUserRiskScan(risk_, ctx_, id);
    EXPECT_TRUE(got.has_value()) << got.error().Text();
    return got.value_or(std::nullopt);
  }

  // A running scan owned by task t1 under token "tok", with its task leased until `lease`.
  Time TaskScan(Time lease, bool cancelRequested) {
    // One value serves as the scan's start and as the returned claim time. The two must be equal,
    // because a claim time that is one second off is already refused.
    const Time now = clock_.StoredNow();
    UserRiskScanTaskPO task;
    task.TaskID = "t1";
    task.IdempotencyKey = "k1";
    task.RequestHash = "h";
    task.Mode = "full";
    task.WindowStart = now;
    task.WindowEnd = now.Add(hours(1));
    task.RuleVersion = "user_risk_mvp_v11";
    task.Status = "running";
    task.ActiveKey = "zelnor";
    task.ExecutionToken = "tok";
    task.LeaseExpiresAt = lease;
    task.CancelRequested = cancelRequested;
    // Task and scan refer to each other: the task names scan "ts", the scan names task "t1", and
    // both carry the same token.
    task.ScanID = "ts";
    ZELNOR_EXPECT_OK(db_.Create(ctx_, &task));
    // The second argument picks the window, so this scan stays apart from those claimed with other
    // numbers.
    UserRiskScanPO scan = UserRiskScanProposal("ts", 50);
    scan.TaskID = "t1";
    scan.ExecutionToken = "tok";
    scan.Status = "running";
    scan.StartedAt = now;
    ZELNOR_EXPECT_OK(db_.Create(ctx_, &scan));
    return now;
  }
};

// Each case spoils one property of a proposal that is otherwise valid. An end equal to the start
// is refused, so an empty window cannot be claimed.
TEST_F(UserRiskScansTest, ClaimRefusesBadProposalsUnsent) {
  struct Case {
    const char* name;
    void (*edit)(UserRiskScanPO&);
    const char* text;
  };
  const Case cases[] = {
      {"blank id", [](UserRiskScanPO& s) { s.ScanID = "  "; }, "valid user risk scan is required"},
      {"end at start", [](UserRiskScanPO& s) { s.WindowEnd = s.WindowStart; },
       "valid user risk scan is required"},
      {"no rule version", [](UserRiskScanPO& s) { s.RuleVersion = ""; },
       "valid user risk scan is required"},
      {"task scan", [](UserRiskScanPO& s) { s.TaskID = "t1"; },
       "task scans must use ClaimUserRiskTaskScan"},
  };
  for (const Case& c : cases) {
    // A fresh proposal for each case keeps one edit from leaking into the next.
    UserRiskScanPO s = UserRiskScanProposal("s1");
    c.edit(s);
    ClaimUserRiskScanResult claim;
    EXPECT_EQ(ErrorOf(ClaimUserRiskScan(risk_, ctx_, &s, &claim)).Text(), c.text) << c.name;
  }
  ClaimUserRiskScanResult claim;
  EXPECT_EQ(ErrorOf(ClaimUserRiskScan(risk_, ctx_, nullptr, &claim)).Text(),
            "valid user risk scan is required");
  // Checked once at the end for the four cases and the null proposal together: the refusals come
  // before a statement is sent.
  EXPECT_TRUE(statements_.Statements().empty());
}

// Sixteen workers propose the same window, each under its own scan id. The sum has to come out as
// one claim, fifteen "running" errors and one stored row, so the losers' ids leave no trace.
TEST_F(UserRiskScansTest, SixteenClaimsOfOneWindowOneOwner) {
  std::vector<Database> handles;
  // With a handle per worker the claims meet in the database, not in one shared handle.
  for (int i = 0; i < 16; ++i) handles.push_back(OtherHandle());
  // Sized before the threads start, and each thread writes only its own element. Only the counter
  // is shared, so only it has to be atomic.
  std::vector<Error> errors(16);
  std::atomic<int> claimed{0};
  RunAtOnce(16, [&](int i) {
    UserRiskScanPO s = UserRiskScanProposal("s" + std::to_string(i));
    ClaimUserRiskScanResult claim;
    errors[i] = ErrorOf(ClaimUserRiskScan(handles[i], ctx_, &s, &claim));
    if (claim.Claimed) ++claimed;
  });
  EXPECT_EQ(claimed.load(), 1);
  int running = 0;
  for (const Error& e : errors) {
    if (!e.IsNil()) {
      EXPECT_TRUE(e.Is(ErrUserRiskScanRunning)) << e.Text();
      ++running;
    }
  }
  EXPECT_EQ(running, 15);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_scans"), 1);
}

// Follows one window from its first claim through a refused claim, a takeover and a completion to
// a claim after success. The later proposals carry the ids s2 and s3, yet the row stays s1,
// because the window and rule version identify the scan, not the proposed id.
TEST_F(UserRiskScansTest, ScanRunTwiceAndTakeover) {
  const UserRiskScanPO first = UserRiskScanProposal("s1");
  const Time claimedAt = Claimed(first);
  UserRiskCasePO c = UserRiskFinding("c1", 7);
  c.ScanID = "s1";
  // Stored directly while the scan is still running, so that the takeover below has a case to
  // delete.
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &c));

  // 1 h 59 min later the claim still holds; the row comes back with its own id.
  clock_.Advance(hours(1) + minutes(59));
  UserRiskScanPO again = UserRiskScanProposal("s2");
  ClaimUserRiskScanResult claim;
  EXPECT_TRUE(ErrorOf(ClaimUserRiskScan(risk_, ctx_, &again, &claim)).Is(ErrUserRiskScanRunning));
  EXPECT_FALSE(claim.Claimed);
  ASSERT_TRUE(claim.Scan.has_value());
  EXPECT_EQ(claim.Scan->ScanID, "s1");

  // At exactly two hours: taken over under a new claim time, its cases gone.
  clock_.Advance(minutes(1));
  // The earlier advance of 1 h 59 min and this minute add up to two hours, so the limit itself
  // counts as stale. The result object of the refused claim is reused and has to be filled anew.
  ZELNOR_ASSERT_OK(ClaimUserRiskScan(risk_, ctx_, &again, &claim));
  EXPECT_TRUE(claim.Claimed);
  ASSERT_TRUE(claim.Scan.has_value());
  EXPECT_EQ(claim.Scan->ScanID, "s1");
  EXPECT_TRUE(claim.Scan->StartedAt.Equal(clock_.StoredNow()));
  EXPECT_FALSE(claim.Scan->StartedAt.Equal(claimedAt));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_cases"), 0);

  // The old owner can neither complete nor fail it, and the current set stays as it is.
  EXPECT_TRUE(ErrorOf(CompleteUserRiskScan(risk_, ctx_, "s1", claimedAt,
                                           InScan("s1", {UserRiskFinding("c2", 8)}), 1, 1))
                  .Is(ErrUserRiskScanRunning));
  EXPECT_TRUE(
      ErrorOf(FailUserRiskScan(risk_, ctx_, "s1", claimedAt, "late")).Is(ErrUserRiskScanRunning));
  // The refused completion must not leave its case c2 behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_cases"), 0);

  // The new owner completes; a second completion fails and adds nothing.
  const Time now = claim.Scan->StartedAt;
  UserRiskCasePO found = UserRiskFinding("c3", 9);
  // The id is passed with blanks around it and still finds s1. The claim time is the one from the
  // takeover, not the first one.
  ZELNOR_ASSERT_OK(CompleteUserRiskScan(risk_, ctx_, " s1 ", now, InScan("s1", {found}), 4, 2));
  std::optional<UserRiskScanPO> done = Scan("s1");
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->Status, "succeeded");
  EXPECT_EQ(done->Publication, "current");
  // The counts are stored as passed, not derived from the cases: one case was handed in, with the
  // counts 4 and 2.
  EXPECT_EQ(done->CandidateCount, 4);
  EXPECT_EQ(done->HighConfidenceCount, 2);
  ASSERT_TRUE(done->FinishedAt.has_value());
  EXPECT_TRUE(ErrorOf(CompleteUserRiskScan(risk_, ctx_, "s1", now,
                                           InScan("s1", {UserRiskFinding("c4", 10)}), 1, 1))
                  .Is(ErrUserRiskScanRunning));
  // Neither c2 of the old owner nor c4 of the repeated completion got in.
  EXPECT_EQ(CurrentCaseIDs(), (std::vector<std::string>{"c3"}));

  // A claim after success: the stored scan, unclaimed, no error, its own id.
  UserRiskScanPO third = UserRiskScanProposal("s3");
  ZELNOR_ASSERT_OK(ClaimUserRiskScan(risk_, ctx_, &third, &claim));
  EXPECT_FALSE(claim.Claimed);
  ASSERT_TRUE(claim.Scan.has_value());
  EXPECT_EQ(claim.Scan->ScanID, "s1");
  EXPECT_EQ(claim.Scan->Status, "succeeded");
}

// The same race as for a new window, but on a row that exists. All sixteen may find it stale, and
// the compare-and-set on the old claim time lets one of them through.
TEST_F(UserRiskScansTest, SixteenTakersOfOneStaleScanOneWins) {
  Claimed(UserRiskScanProposal("s1"));
  // Three hours is past the two-hour limit. The winner's new claim time is fresh again, so a
  // worker that comes later is told that the scan is running.
  clock_.Advance(hours(3));
  std::vector<Database> handles;
  for (int i = 0; i < 16; ++i) handles.push_back(OtherHandle());
  std::vector<Error> errors(16);
  std::atomic<int> claimed{0};
  RunAtOnce(16, [&](int i) {
    UserRiskScanPO s = UserRiskScanProposal("x" + std::to_string(i));
    ClaimUserRiskScanResult claim;
    errors[i] = ErrorOf(ClaimUserRiskScan(handles[i], ctx_, &s, &claim));
    if (claim.Claimed) ++claimed;
  });
  EXPECT_EQ(claimed.load(), 1);
  for (const Error& e : errors) {
    if (!e.IsNil()) {
      EXPECT_TRUE(e.Is(ErrUserRiskScanRunning)) << e.Text();
    }
  }
}

// Five completions on five windows, each working on what the one before left, so the sections
// cannot be reordered. The current set goes from c1 to c1 and c10, stays so under the snapshot,
// and is then emptied.
TEST_F(UserRiskScansTest, CompletionTicketsSnapshotsAndEmptySets) {
  // A current completion with a ticket; the case is then confirmed by hand.
  Time at = Claimed(UserRiskScanProposal("s1", 0));
  UserRiskCasePO ticketed = UserRiskFinding("c1", 7);
  ticketed.TicketKey = "T1";
  ZELNOR_ASSERT_OK(CompleteUserRiskScan(risk_, ctx_, "s1", at, InScan("s1", {ticketed}), 1, 1));
  // The review is what the next completion must not lose. The blanks around the note are trimmed
  // before it is stored.
  Result<std::optional<UserRiskCasePO>> reviewed =
      ReviewUserRiskCase(risk_, ctx_, "c1", "confirmed", 99, " real farm ");
  ASSERT_TRUE(reviewed.has_value()) << reviewed.error().Text();
  // The clock has not moved since the completion, so this is also the time at which c1 was first
  // seen.
  const Time firstSeen = clock_.StoredNow();

  // The next current completion reports the same ticket under a new case id.
  clock_.Advance(hours(1));
  at = Claimed(UserRiskScanProposal("s2", 1));
  // The same ticket with another id and a new score of 80. The finding lands on row c1, and no row
  // c9 appears.
  UserRiskCasePO again = UserRiskFinding("c9", 7, "farm_rule", 80);
  again.TicketKey = "T1";
  // Without a ticket key there is no earlier row to match, so this case is inserted under its own
  // id.
  UserRiskCasePO fresh = UserRiskFinding("c10", 8);
  Status moved = CompleteUserRiskScan(risk_, ctx_, "s2", at, InScan("s2", {again, fresh}), 2, 1);
  ZELNOR_ASSERT_OK(moved);
  Result<std::optional<UserRiskCasePO>> kept = GetUserRiskCase(risk_, ctx_, "c1");
  ASSERT_TRUE(kept.has_value() && kept->has_value());
  // The moved row mixes both sides: scan, score and last sighting come from the new finding; id,
  // status, note and first sighting stay from the old row.
  EXPECT_EQ((*kept)->ScanID, "s2");
  EXPECT_EQ((*kept)->Status, "confirmed");
  EXPECT_EQ((*kept)->ReviewNote, "real farm");
  EXPECT_EQ((*kept)->ReviewSource, "manual");
  EXPECT_EQ((*kept)->Score, 80);
  EXPECT_TRUE((*kept)->IsCurrent);
  ASSERT_TRUE((*kept)->FirstSeenAt.has_value() && (*kept)->LastSeenAt.has_value());
  EXPECT_TRUE((*kept)->FirstSeenAt->Equal(firstSeen));
  EXPECT_TRUE((*kept)->LastSeenAt->Equal(clock_.StoredNow()));
  EXPECT_EQ(CurrentCaseIDs(), (std::vector<std::string>{"c1", "c10"}));

  // A snapshot completion with the same ticket: a separate row without ticket key, not current.
  at = Claimed(UserRiskScanProposal("s3", 2));
  UserRiskCasePO snap = UserRiskFinding("c20", 7);
  snap.TicketKey = "T1";
  // The last argument turns publishing off. T1 already belongs to c1, and storing NULL in its
  // place keeps the snapshot row clear of the unique index.
  ZELNOR_ASSERT_OK(CompleteUserRiskScan(risk_, ctx_, "s3", at, InScan("s3", {snap}), 1, 0, false));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_cases WHERE case_id = 'c20' AND ticket_key IS "
                  "NULL AND NOT is_current"),
            1);
  EXPECT_EQ(Scan("s3")->Publication, "snapshot");
  EXPECT_EQ(CurrentCaseIDs(), (std::vector<std::string>{"c1", "c10"}));

  // A current completion without cases empties the current set.
  at = Claimed(UserRiskScanProposal("s4", 3));
  // The retire step runs even when there is nothing to store in its place.
  ZELNOR_ASSERT_OK(CompleteUserRiskScan(risk_, ctx_, "s4", at, {}, 0, 0));
  EXPECT_TRUE(CurrentCaseIDs().empty());

  // Two blank but present ticket keys meet the unique index and fail the completion whole.
  at = Claimed(UserRiskScanProposal("s5", 4));
  UserRiskCasePO blankA = UserRiskFinding("c30", 1);
  blankA.TicketKey = " ";
  UserRiskCasePO blankB = UserRiskFinding("c31", 2);
  blankB.TicketKey = " ";
  Status st = CompleteUserRiskScan(risk_, ctx_, "s5", at, InScan("s5", {blankA, blankB}), 2, 0);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Text().starts_with("upsert user risk tickets: ")) << st.error().Text();
  // The failed insert undid the whole transaction, so s5 is still running under the same claim.
  EXPECT_EQ(Scan("s5")->Status, "running");
}

// Breaks the last write of a completion, after the retire and the insert have already succeeded,
// to show that they are undone with it. The first completion supplies c1, the current case that
// has to survive.
TEST_F(UserRiskScansTest, FailureAtTheClosingCompareAndSetRollsBackEverything) {
  Time at = Claimed(UserRiskScanProposal("s1", 0));
  ZELNOR_ASSERT_OK(
      CompleteUserRiskScan(risk_, ctx_, "s1", at, InScan("s1", {UserRiskFinding("c1", 7)}), 1, 1));
  at = Claimed(UserRiskScanProposal("s2", 1));
  // The count of statements has to start with this completion, so that BEGIN is the first and the
  // closing update the sixth.
  statements_.Clear();
  // BEGIN, the scan read, the current-cases lock, the retire, the insert, the closing update.
  const Error injected = Errorf("injected");
  statements_.FailAt(6, injected);
  Status st =
      CompleteUserRiskScan(risk_, ctx_, "s2", at, InScan("s2", {UserRiskFinding("c2", 8)}), 1, 1);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(injected)) << st.error().Text();
  const std::vector<std::string> sql = statements_.Sql();
  // The list starts at 0, so the sixth statement is sql[5]. There may be more than six, as a
  // rollback can follow the failure.
  ASSERT_GE(sql.size(), 6u);
  // The lock has to come before the retire. Otherwise two completions could each retire the old
  // set without seeing the other's new cases, and both sets would stay current.
  EXPECT_EQ(sql[2], "SELECT pg_advisory_xact_lock(hashtext('zelnor_user_risk_current_cases'))");
  EXPECT_TRUE(sql[3].starts_with("UPDATE \"user_risk_cases\"")) << sql[3];
  EXPECT_TRUE(sql[4].starts_with("INSERT INTO \"user_risk_cases\"")) << sql[4];
  EXPECT_TRUE(sql[5].starts_with("UPDATE \"user_risk_scans\"")) << sql[5];
  // c1 is current again although the retire had run, the count of one shows that c2 is gone, and
  // s2 can still be completed by its owner.
  EXPECT_EQ(CurrentCaseIDs(), (std::vector<std::string>{"c1"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_risk_cases"), 1);
  EXPECT_EQ(Scan("s2")->Status, "running");
}

// Two current completions of different windows on two connections: the second waits at the
// current-cases lock while the first holds it before its closing update, then retires the first's
// cases, so one set is current.
TEST_F(UserRiskScansTest, TwoCurrentCompletionsLeaveOneCurrentSet) {
  // Two different windows, so the claims do not get in each other's way; the current set is the
  // only thing the two completions share.
  const Time atA = Claimed(UserRiskScanProposal("sa", 0));
  const Time atB = Claimed(UserRiskScanProposal("sb", 1));
  // The closing update comes after the lock, the retire and the insert in one transaction, so a
  // pause here stops the first completion while it holds the lock.
  testsupport::StatementPause beforeClose(
      [](std::string_view sql) { return sql.starts_with("UPDATE \"user_risk_scans\""); });
  Database a = OtherHandle(beforeClose.Observer(statements_.Observer()));
  Database b = OtherHandle();
  Error errA, errB;
  std::thread first([&] {
    errA = ErrorOf(
        CompleteUserRiskScan(a, ctx_, "sa", atA, InScan("sa", {UserRiskFinding("a1", 1)}), 1, 1));
  });
  // The thread has to be released and joined before FAIL returns from the test, because destroying
  // a std::thread that is still joinable ends the program. After the join errA can be read as
  // well.
  if (!beforeClose.WaitReached()) {
    beforeClose.Release();
    first.join();
    FAIL() << "the first completion never reached its closing update: " << errA.Text();
  }
  std::thread second([&] {
    errB = ErrorOf(
        CompleteUserRiskScan(b, ctx_, "sb", atB, InScan("sb", {UserRiskFinding("b1", 2)}), 1, 1));
  });
  // The second completion waits for the lock the first holds.
  for (int i = 0;
       i < 6000 &&
       Count("SELECT COUNT(*) FROM pg_locks WHERE pid IN (SELECT pid FROM pg_stat_activity WHERE "
             "datname = current_database()) AND locktype = 'advisory' "
             "AND NOT granted") == 0;
       ++i) {
    // Up to 6000 rounds of 10 ms, so the wait gives up after about a minute plus the time of the
    // queries.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Counted again because the loop may also have ended at its limit. It is an EXPECT, not an
  // ASSERT, since returning here would leave both threads unjoined.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pg_locks WHERE pid IN (SELECT pid FROM pg_stat_activity "
                  "WHERE datname = current_database()) AND locktype = 'advisory' AND NOT granted"),
            1);
  beforeClose.Release();
  // Both joins come before errA and errB are read, as the threads write them.
  first.join();
  second.join();
  EXPECT_TRUE(errA.IsNil()) << errA.Text();
  EXPECT_TRUE(errB.IsNil()) << errB.Text();
  // Once the first commits, the second gets the lock, finds a1 current and retires it.
  EXPECT_EQ(CurrentCaseIDs(), (std::vector<std::string>{"b1"}));
}

// Three scans in the windows 0, 1 and 2 fail with messages that need trimming or cutting. The
// first of them is then claimed again, so the last part relies on the table's order.
TEST_F(UserRiskScansTest, FailureMessagesAndClaims) {
  struct Case {
    const char* name;
    std::string message;
    std::string stored;
  };
  const std::string ascii(600, 'x');
  // The whole message has 499 + 50 * 2 = 599 bytes. A plain cut at 500 would keep only the first
  // byte of an é, so the stored text ends at 499 bytes.
  std::string multibyte(499, 'a');
  for (int i = 0; i < 50; ++i) multibyte += "\xc3\xa9";  // é, two bytes: the 500th byte splits one
  const Case cases[] = {
      {"trimmed", "  boom \n", "boom"},
      {"600 bytes", ascii, ascii.substr(0, 500)},
      {"cut back to a whole character", multibyte, std::string(499, 'a')},
  };
  int hour = 0;
  for (const Case& c : cases) {
    const std::string id = "f" + std::to_string(hour);
    const Time at = Claimed(UserRiskScanProposal(id, hour++));
    Status st = FailUserRiskScan(risk_, ctx_, id, at, c.message);
    ZELNOR_ASSERT_OK(st) << c.name << ": " << st.error().Text();
    std::optional<UserRiskScanPO> s = Scan(id);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Status, "failed") << c.name;
    EXPECT_EQ(s->ErrorMessage, c.stored) << c.name;
    // A second failure under the same claim changes nothing.
    EXPECT_TRUE(ErrorOf(FailUserRiskScan(risk_, ctx_, id, at, "again")).Is(ErrUserRiskScanRunning));
  }
  // A failed scan is claimed again, under a new claim time.
  clock_.Advance(minutes(1));
  // Window 0 belongs to f0. Only a minute has passed, far less than the takeover limit, so it is
  // the failed status that frees the scan.
  UserRiskScanPO retry = UserRiskScanProposal("new", 0);
  ClaimUserRiskScanResult claim;
  ZELNOR_ASSERT_OK(ClaimUserRiskScan(risk_, ctx_, &retry, &claim));
  EXPECT_TRUE(claim.Claimed);
  EXPECT_EQ(claim.Scan->ScanID, "f0");
  // The takeover clears the old message "boom".
  EXPECT_EQ(claim.Scan->ErrorMessage, "");
  // An id that does not exist gives the same error as a lost claim, so a caller cannot tell the
  // two apart.
  EXPECT_TRUE(ErrorOf(FailUserRiskScan(risk_, ctx_, "missing", clock_.StoredNow(), "x"))
                  .Is(ErrUserRiskScanRunning));
}

// Starts with the direct operations on a task's scan, where completion is refused but failure is
// accepted. Then it checks who counts as owner of a task, and last how the task errors compare and
// what they carry.
TEST_F(UserRiskScansTest, TaskScansAndTheOwnerLock) {
  const Time now = clock_.StoredNow();
  const Time at = TaskScan(now.Add(minutes(5)), true);
  EXPECT_EQ(ErrorOf(CompleteUserRiskScan(risk_, ctx_, "ts", at, {}, 0, 0)).Text(),
            "task scans must use CompleteUserRiskTaskScan");
  // The claim time has to match exactly: one second later is already another claim.
  EXPECT_TRUE(ErrorOf(FailUserRiskScan(risk_, ctx_, "ts", at.Add(std::chrono::seconds(1)), "x"))
                  .Is(ErrUserRiskScanRunning));
  // The right claim time passes even after a stop request.
  ZELNOR_ASSERT_OK(FailUserRiskScan(risk_, ctx_, "ts", at, "stopped"));

  struct Case {
    const char* name;
    const char* sql;  // applied to task t1 before the lock
    const char* token;
    bool allowCancel;
    Error want;  // nil: owned
  };
  // The updates pile up in one task row, so the order matters. "another token" first withdraws the
  // stop request, and "not running" first moves the lease back into the future, so that its
  // refusal cannot come from the lease that ended in the case before. A lease that ends at the
  // present moment no longer counts as held.
  const Case cases[] = {
      {"owned, stop accepted", "UPDATE user_risk_scan_tasks SET cancel_requested = true", "tok",
       true, Error()},
      {"owned, stop refused", "UPDATE user_risk_scan_tasks SET cancel_requested = true", "tok",
       false, ErrUserRiskScanTaskStateConflict},
      {"another token", "UPDATE user_risk_scan_tasks SET cancel_requested = false", "other", true,
       ErrUserRiskScanTaskOwnershipLost},
      {"empty token", "UPDATE user_risk_scan_tasks SET cancel_requested = false", "", true,
       ErrUserRiskScanTaskOwnershipLost},
      {"lease ends now",
       "UPDATE user_risk_scan_tasks SET lease_expires_at = '2024-01-02T03:04:05Z'", "tok", true,
       ErrUserRiskScanTaskOwnershipLost},
      {"lease ended", "UPDATE user_risk_scan_tasks SET lease_expires_at = '2024-01-02T03:00:00Z'",
       "tok", true, ErrUserRiskScanTaskOwnershipLost},
      {"not running",
       "UPDATE user_risk_scan_tasks SET status = 'failed', active_key = NULL, lease_expires_at = "
       "'2024-01-02T04:00:00Z'",
       "tok", true, ErrUserRiskScanTaskOwnershipLost},
  };
  for (const Case& c : cases) {
    // The updates have no WHERE clause; t1 is the only task in the table.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, c.sql)) << c.name;
    std::optional<UserRiskScanTaskPO> task;
    Status st = db_.Transaction(ctx_, [&](orm::Session& tx) {
      return lockUserRiskScanTaskOwner(tx, ctx_, "t1", c.token, c.allowCancel, &task);
    });
    if (c.want.IsNil()) {
      ZELNOR_EXPECT_OK(st) << c.name << ": " << st.error().Text();
    } else {
      EXPECT_TRUE(ErrorOf(st).Is(c.want)) << c.name << ": " << ErrorOf(st).Text();
    }
    // The row is handed out even when ownership is refused, so the caller can see the state that
    // led to it. Only a task that does not exist leaves it empty, as checked below.
    ASSERT_TRUE(task.has_value()) << c.name;
    EXPECT_EQ(task->TaskID, "t1");
  }
  std::optional<UserRiskScanTaskPO> missing;
  Status st = db_.Transaction(ctx_, [&](orm::Session& tx) {
    return lockUserRiskScanTaskOwner(tx, ctx_, "t9", "tok", true, &missing);
  });
  EXPECT_TRUE(ErrorOf(st).Is(orm::ErrRecordNotFound));
  EXPECT_FALSE(missing.has_value());

  // The errors of the queue.
  const Error both = userRiskScanTaskStateLost();
  // One error that matches two: callers may test for the state conflict or for the lost ownership.
  EXPECT_EQ(both.Text(),
            "user risk scan task state conflict: user risk scan task execution ownership lost");
  EXPECT_TRUE(both.Is(ErrUserRiskScanTaskStateConflict));
  EXPECT_TRUE(both.Is(ErrUserRiskScanTaskOwnershipLost));
  UserRiskScanTaskPO holder;
  holder.TaskID = "t7";
  // The text equals that of the plain error, and Is matches it too. The task that is in the way is
  // reached only through As.
  const Error running = UserRiskScanTaskRunningError{holder}.AsError();
  EXPECT_EQ(running.Text(), ErrUserRiskScanTaskRunning.Text());
  EXPECT_TRUE(running.Is(ErrUserRiskScanTaskRunning));
  ASSERT_NE(running.As<UserRiskScanTaskRunningError>(), nullptr);
  EXPECT_EQ(running.As<UserRiskScanTaskRunningError>()->Task.TaskID, "t7");
  const Error conflict = UserRiskScanTaskIdempotencyConflictError{holder}.AsError();
  EXPECT_EQ(conflict.Text(), ErrUserRiskScanTaskIdempotencyConflict.Text());
  EXPECT_TRUE(conflict.Is(ErrUserRiskScanTaskIdempotencyConflict));
  ASSERT_NE(conflict.As<UserRiskScanTaskIdempotencyConflictError>(), nullptr);
}

// Claims s100 to s122 one second apart, so that the creation times differ and s122 is the newest.
TEST_F(UserRiskScansTest, ScanPages) {
  for (int i = 0; i < 23; ++i) {
    clock_.Advance(std::chrono::seconds(1));
    Claimed(UserRiskScanProposal("s" + std::to_string(100 + i), i));
  }
  struct Case {
    int offset, limit;
    size_t size;
    const char* first;
  };
  // The limits 0 and 500 lie outside 1 to 100 and fall back to 20. An offset of -5 counts as 0. An
  // offset of 21 leaves two of the 23 rows, s101 and s100.
  for (const Case& c : {Case{0, 0, 20, "s122"}, Case{0, 500, 20, "s122"}, Case{-5, 3, 3, "s122"},
                        Case{21, 100, 2, "s101"}}) {
    Result<UserRiskPage<UserRiskScanPO>> page = ListUserRiskScans(risk_, ctx_, c.offset, c.limit);
    ZELNOR_ASSERT_OK(page);
    // The total counts all rows, whatever the offset and limit.
    EXPECT_EQ(page->Total, 23);
    ASSERT_EQ(page->Items.size(), c.size) << c.offset << " " << c.limit;
    EXPECT_EQ(page->Items.front().ScanID, c.first);
  }
}

TEST_F(UserRiskScansTest, BlankIDsSendNothing) {
  const Time at = clock_.StoredNow();
  statements_.Clear();
  // The fallback is an optional that holds a record, so an error would make this check fail too.
  // It passes only for a result that is both free of error and empty.
  EXPECT_FALSE(GetUserRiskScan(risk_, ctx_, " ").value_or(UserRiskScanPO{}).has_value());
  EXPECT_FALSE(GetUserRiskCase(risk_, ctx_, "").value_or(UserRiskCasePO{}).has_value());
  EXPECT_EQ(ErrorOf(CompleteUserRiskScan(risk_, ctx_, "  ", at, {}, 0, 0)).Text(),
            "scan id and claim time are required");
  EXPECT_EQ(ErrorOf(CompleteUserRiskScan(risk_, ctx_, "s1", Time(), {}, 0, 0)).Text(),
            "scan id and claim time are required");
  EXPECT_EQ(ErrorOf(FailUserRiskScan(risk_, ctx_, "", at, "x")).Text(),
            "scan id and claim time are required");
  // Review, delete and the owner lock report a blank id as not found, while the two reads above
  // return none.
  EXPECT_TRUE(
      ErrorOf(ReviewUserRiskCase(risk_, ctx_, " ", "confirmed", 1, "")).Is(orm::ErrRecordNotFound));
  EXPECT_TRUE(ErrorOf(DeleteUserRiskAllowlist(risk_, ctx_, "  ")).Is(orm::ErrRecordNotFound));
  std::optional<UserRiskScanTaskPO> task;
  // Called on db_ without a transaction, because its BEGIN would show up among the recorded
  // statements.
  EXPECT_TRUE(ErrorOf(lockUserRiskScanTaskOwner(db_, ctx_, " ", "tok", true, &task))
                  .Is(orm::ErrRecordNotFound));
  EXPECT_TRUE(statements_.Statements().empty());
}

// Runs each operation under a context that was cancelled beforehand and expects that error without
// a statement sent.
TEST_F(UserRiskScansTest, EndedContextsSendNothing) {
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  const Time at = clock_.StoredNow();
  // The inputs are filled in properly, so that a complaint about bad input cannot come in place of
  // the cancellation.
  UserRiskScanPO proposal = UserRiskScanProposal("s1");
  UserRiskEntityAllowlistPO entry;
  entry.AllowlistID = "a1";
  entry.EntityType = "ip";
  entry.EntityValue = "1.2.3.4";
  UserRiskDecisionPO decision;
  decision.DecisionID = "d1";
  decision.RequestID = "r1";
  decision.Action = "signup";
  struct Case {
    const char* name;
    std::function<Error()> run;
  };
  const Case cases[] = {
      {"claim",
       [&] {
         ClaimUserRiskScanResult claim;
         return ErrorOf(ClaimUserRiskScan(risk_, cancelled, &proposal, &claim));
       }},
      {"complete",
       [&] { return ErrorOf(CompleteUserRiskScan(risk_, cancelled, "s1", at, {}, 0, 0)); }},
      {"fail", [&] { return ErrorOf(FailUserRiskScan(risk_, cancelled, "s1", at, "x")); }},
      {"get scan", [&] { return ErrorOf(GetUserRiskScan(risk_, cancelled, "s1")); }},
      {"list scans", [&] { return ErrorOf(ListUserRiskScans(risk_, cancelled, 0, 10)); }},
      {"list cases", [&] { return ErrorOf(ListUserRiskCases(risk_, cancelled, {})); }},
      {"get case", [&] { return ErrorOf(GetUserRiskCase(risk_, cancelled, "c1")); }},
      {"review",
       [&] { return ErrorOf(ReviewUserRiskCase(risk_, cancelled, "c1", "confirmed", 1, "")); }},
      {"active allowlist",
       [&] { return ErrorOf(ListActiveUserRiskAllowlist(risk_, cancelled, at)); }},
      {"allowlist page", [&] { return ErrorOf(ListUserRiskAllowlist(risk_, cancelled, 0, 10)); }},
      {"upsert allowlist",
       [&] { return ErrorOf(UpsertUserRiskAllowlist(risk_, cancelled, &entry)); }},
      {"delete allowlist",
       [&] { return ErrorOf(DeleteUserRiskAllowlist(risk_, cancelled, "a1")); }},
      {"decision", [&] { return ErrorOf(CreateUserRiskDecision(risk_, cancelled, &decision)); }},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so that a statement is blamed on the operation that sent it.
    statements_.Clear();
    const Error e = c.run();
    EXPECT_TRUE(e.Is(context::Canceled)) << c.name << ": " << e.Text();
    EXPECT_TRUE(statements_.Statements().empty()) << c.name;
  }
}

}  // namespace
}  // namespace zelnor::database
