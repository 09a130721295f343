/*
 * Checks the export queue's lease rules, first as plain values and SQL text with no database, then
 * against real rows on each dialect. The row tests insert an export, set or expire its lease
 * straight in the row, call a transition and read the row back, so both the returned flag and the
 * stored columns are checked. Expiry is judged on the database clock, which is why the tests shift
 * the stored expiry or the caller's times and seldom wait. A statement recorder, cleared just
 * before the call under test, shows which calls send nothing and lets a test inject an error at a
 * chosen statement.
 */
#include "zelnor/database/publishing/storyboards/exports.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/plan_check.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/publishing/storyboards/exports_internal.h"
#include "zelnor/database/publishing/storyboards/exports_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A lease is rounded up to whole seconds, so it is not shorter than asked: 1500 ms gives 2, and 30
// s plus 1 ns gives 31. Zero and negative durations give 1, because a deadline equal to the
// database time would already be claimable. The two int64 extremes guard the arithmetic: the
// largest is 9,223,372,036.85 s and must give 9,223,372,037, which a ceiling that adds before it
// divides would overflow.
TEST(ExportLeaseSQLTest, DeadlineSecondsAreTheCeilingAndAtLeastOne) {
  struct Case {
    Duration lease;
    int64_t seconds;
  };
  const Case cases[] = {
      {nanoseconds(1), 1},
      {nanoseconds(0), 1},
      {seconds(-5), 1},
      {milliseconds(1500), 2},
      {seconds(30), 30},
      {seconds(30) + nanoseconds(1), 31},
      {nanoseconds(std::numeric_limits<int64_t>::min()), 1},
      {nanoseconds(std::numeric_limits<int64_t>::max()), 9'223'372'037},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(storyboardExportLeaseSeconds(c.lease), c.seconds) << c.lease.count();
  }
}

// The SQL is built from the dialect name alone, so unconnected sessions are enough here. A handle
// with no session and an unknown dialect such as mysql both fall back to the plain forms.
TEST(ExportLeaseSQLTest, SqliteSelectsTheDatetimeForms) {
  struct Case {
    const char* name;
    Database db;
    bool sqlite;
  };
  const Case cases[] = {
      {"no session", Database(), false},
      {"postgres", Database(orm::UnconnectedSession("postgres"), false), false},
      {"mysql", Database(orm::UnconnectedSession("mysql"), false), false},
      {"sqlite", Database(orm::UnconnectedSession("sqlite"), false), true},
  };
  for (const Case& c : cases) {
    // 1500 ms makes the rounding visible in the bound argument: 2 as an integer, or the text "+2
    // seconds" on SQLite.
    const orm::Expr deadline = storyboardExportLeaseDeadlineValue(c.db, milliseconds(1500));
    ASSERT_EQ(deadline.args().size(), 1u) << c.name;
    if (c.sqlite) {
      EXPECT_EQ(storyboardExportLeaseIsLiveSQL(c.db),
                "datetime(worker_lease_until) > CURRENT_TIMESTAMP");
      EXPECT_EQ(storyboardExportLeaseIsClaimableSQL(c.db),
                "(worker_owner_id = '' OR worker_owner_id IS NULL OR worker_lease_until IS NULL OR "
                "datetime(worker_lease_until) <= CURRENT_TIMESTAMP)");
      EXPECT_EQ(deadline.sql(), "datetime(CURRENT_TIMESTAMP, ?)");
      EXPECT_EQ(deadline.args()[0].value().text(), "+2 seconds");
    } else {
      EXPECT_EQ(storyboardExportLeaseIsLiveSQL(c.db), "worker_lease_until > CURRENT_TIMESTAMP")
          << c.name;
      EXPECT_EQ(storyboardExportLeaseIsClaimableSQL(c.db),
                "(worker_owner_id = '' OR worker_owner_id IS NULL OR worker_lease_until IS NULL OR "
                "worker_lease_until <= CURRENT_TIMESTAMP)")
          << c.name;
      EXPECT_EQ(deadline.sql(), "CURRENT_TIMESTAMP + (? * INTERVAL '1 second')") << c.name;
      // The kind is checked as well as the number, since the SQL multiplies this parameter by an
      // interval and needs it bound as an integer, not as text like the SQLite modifier.
      EXPECT_EQ(deadline.args()[0].value().kind(), orm::Value::Kind::kInt) << c.name;
      EXPECT_EQ(deadline.args()[0].value().int_value(), 2) << c.name;
    }
  }
}

// The status is compared without regard to case or surrounding white space, but as a whole word:
// "complete" does not count. A path of white space counts as no file, and a null record answers
// false.
TEST(ExportRecordTest, HasDownloadableFile) {
  struct Case {
    const char* status;
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"completed", "out.mp4", true}, {"  COMPLETED \t", "out.mp4", true},
      {"completed", "   ", false},    {"completed", "", false},
      {"failed", "out.mp4", false},   {"complete", "out.mp4", false},
  };
  for (const Case& c : cases) {
    StoryboardExportPO e;
    e.Status = c.status;
    e.OutputPath = c.path;
    EXPECT_EQ(HasDownloadableFile(&e), c.want) << c.status << "/" << c.path;
  }
  EXPECT_FALSE(HasDownloadableFile(nullptr));
}

// Each test of this fixture runs once per dialect. Rows from NewExport start out claimable:
// "queued", submit state "pending", environment "env", storyboard "sb", a supported version and no
// lease. Tests change just the field whose effect they check.
class ExportLeaseTest : public testsupport::ExportQueueTest {
 protected:
  // A leased creation by owner with the given lease.
  void CreateLeased(const std::string& id, const std::string& owner, Duration lease) {
    StoryboardExportPO e = NewExport(id);
    e.WorkerOwnerID = owner;
    Status st = CreateStoryboardExportWithLease(store_, ctx_, &e, lease);
    ZELNOR_ASSERT_OK(st);
  }
};

TEST_P(ExportLeaseTest, LeasedCreationSetsTheDeadlineOnTheTransactionClock) {
  const Duration leases[] = {nanoseconds(1),     nanoseconds(0), seconds(-5),
                             milliseconds(1500), seconds(30),    seconds(30) + nanoseconds(1)};
  const int64_t want[] = {1, 1, 1, 2, 30, 31};
  for (size_t i = 0; i < std::size(leases); ++i) {
    const std::string id = "lease-" + std::to_string(i);
    int64_t left = -1;
    // The creation runs inside an outer transaction so that the remaining time can be read in the
    // same one. PostgreSQL holds CURRENT_TIMESTAMP at the transaction's start, so the deadline and
    // the reading share one instant.
    Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      StoryboardExportPO e = NewExport(id);
      e.WorkerOwnerID = "w1";
      if (Status made = CreateStoryboardExportWithLease(store_.WithTx(tx), ctx_, &e, leases[i]);
          !made) {
        return Fail(made.error());
      }
      left = LeaseSecondsLeft(tx, id);
      return Ok();
    });
    ZELNOR_ASSERT_OK(st);
    // On PostgreSQL the remainder is therefore exact. SQLite takes the time anew for each
    // statement, in whole seconds, so a second may tick over between the update and the reading: a
    // 30 s lease may read 29.
    if (postgres()) {
      EXPECT_EQ(left, want[i]) << id;
    } else {
      EXPECT_GE(left, want[i] - 1) << id;
      EXPECT_LE(left, want[i]) << id;
    }
    EXPECT_EQ(Row(id).WorkerOwnerID, "w1");
  }
}

// An owner token is compared byte for byte, so " w1 " must be stored with its spaces or the same
// worker could not renew. The generated id is written back into the caller's record, which is how
// the caller learns it; 36 is the length of a UUID in text form.
TEST_P(ExportLeaseTest, LeasedCreationKeepsTheOwnerAsGivenAndFillsTheID) {
  StoryboardExportPO e = NewExport("");
  e.WorkerOwnerID = " w1 ";
  ZELNOR_ASSERT_OK(CreateStoryboardExportWithLease(store_, ctx_, &e, seconds(30)));
  ASSERT_EQ(e.ExportID.size(), 36u);
  const StoryboardExportPO row = Row(e.ExportID);
  EXPECT_EQ(row.WorkerOwnerID, " w1 ");
  EXPECT_TRUE(row.WorkerLeaseUntil.has_value());
  Result<bool> renewed = RenewStoryboardExportLease(store_, ctx_, e.ExportID, " w1 ", seconds(5));
  ZELNOR_ASSERT_OK(renewed);
  EXPECT_TRUE(*renewed);
}

// The step gets a handle bound to the open transaction and must read the new row through it. The
// lease is already set when the step runs, because the lease update comes between the insert and
// the step.
TEST_P(ExportLeaseTest, TheExtraStepRunsInTheCreationTransaction) {
  StoryboardExportPO e = NewExport("x1");
  e.WorkerOwnerID = "w1";
  bool seen = false;
  Status st = createStoryboardExportWithLease(
      store_, ctx_, &e, seconds(30), [&](const Database& tx) -> Status {
        EXPECT_TRUE(tx.DB.InTransaction());
        Result<StoryboardExportPO> row = GetExport(tx, ctx_, "x1");
        if (!row) return Fail(row.error());
        seen = row->WorkerLeaseUntil.has_value();
        return Ok();
      });
  ZELNOR_ASSERT_OK(st);
  EXPECT_TRUE(seen);
}

// An extra step that outlasts the lease: the row commits with a lease that runs from the end of
// the step, so another worker cannot take it at once.
TEST_P(ExportLeaseTest, AnExtraStepThatOutlastsTheLeaseStillCommitsALiveLease) {
  StoryboardExportPO e = NewExport("x-slow");
  e.WorkerOwnerID = "w1";
  // The lease is 2 s and the step sleeps 2.2 s, so the deadline set before the step has passed by
  // the time the step returns. Only the second deadline, taken from the end of the step, is still
  // live at commit.
  ZELNOR_ASSERT_OK(
      createStoryboardExportWithLease(store_, ctx_, &e, seconds(2), [](const Database&) -> Status {
        std::this_thread::sleep_for(std::chrono::milliseconds(2200));
        return Ok();
      }));
  const Time now = Time::Now();
  // The claim names the row's own environment and a free-standing owner, so the live lease is the
  // one guard that can refuse it. Without the second deadline w2 would win here.
  ZELNOR_ASSERT_OK_AND_ASSIGN(bool taken, ClaimStoryboardExport(store_, ctx_, "x-slow", "w2", "env",
                                                                now, now.Add(seconds(30))));
  EXPECT_FALSE(taken);
  ZELNOR_ASSERT_OK_AND_ASSIGN(StoryboardExportPO row, GetExport(store_, ctx_, "x-slow"));
  EXPECT_EQ(row.WorkerOwnerID, "w1");
}

TEST_P(ExportLeaseTest, FailedLeasedCreationsLeaveNoRow) {
  const Error injected = Error::New("injected");
  struct Case {
    const char* name;
    std::function<Status()> call;
    std::string text;
    bool sends;
  };
  // The first three cases fail after the insert has been sent, so the row must vanish by rollback.
  // A version 0 record is inserted without complaint, then the lease update's supported-version
  // guard matches no row. The last two are refused before any statement.
  const Case cases[] = {
      {"version 0",
       [&] {
         StoryboardExportPO e = NewExport("f");
         e.WorkerOwnerID = "w1";
         e.RecoveryProtocolVersion = 0;
         return CreateStoryboardExportWithLease(store_, ctx_, &e, seconds(30));
       },
       "initialize export worker lease: ownership was lost", true},
      {"extra step fails",
       [&] {
         StoryboardExportPO e = NewExport("f");
         e.WorkerOwnerID = "w1";
         return createStoryboardExportWithLease(
             store_, ctx_, &e, seconds(30), [&](const Database&) -> Status { return injected; });
       },
       "injected", true},
      {"fault after the insert",
       [&] {
         StoryboardExportPO e = NewExport("f");
         e.WorkerOwnerID = "w1";
         statements_.FailAt(3, injected);  // BEGIN, INSERT, then the lease update
         return CreateStoryboardExportWithLease(store_, ctx_, &e, seconds(30));
       },
       "injected", true},
      {"blank owner",
       [&] {
         StoryboardExportPO e = NewExport("f");
         e.WorkerOwnerID = " \t";
         return CreateStoryboardExportWithLease(store_, ctx_, &e, seconds(30));
       },
       "export worker owner id is required", false},
      {"no record",
       [&] { return CreateStoryboardExportWithLease(store_, ctx_, nullptr, seconds(30)); },
       "export is required", false},
  };
  for (const Case& c : cases) {
    // Clearing per case makes the count below belong to this call alone. All cases share the id
    // "f", so a row left by one would show in the Exists check.
    statements_.Clear();
    Status st = c.call();
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_TRUE(st.error().Text().find(c.text) != std::string::npos)
        << c.name << ": " << st.error().Text();
    EXPECT_EQ(statements_.Sent() > 0, c.sends) << c.name;
    EXPECT_FALSE(Exists("f")) << c.name;
  }
}

TEST_P(ExportLeaseTest, AnExpiredLeaseIsTakenByTheNextClaimOnTheDatabaseClock) {
  // One nanosecond is rounded up to a lease of 1 s, hence the bound of 1 on the remaining time.
  CreateLeased("e1", "A", nanoseconds(1));
  int64_t left = -1;
  ZELNOR_ASSERT_OK(db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    left = LeaseSecondsLeft(tx, "e1");
    return Ok();
  }));
  EXPECT_LE(left, 1);
  const Time now = clock_.Now();
  // Moving the stored expiry into the past replaces a wait. The row still names A as its owner, so
  // the claim below succeeds through the expiry and not through an empty owner.
  ExpireLease("e1");
  Result<bool> claimed =
      ClaimStoryboardExport(store_, ctx_, "e1", "B", "env", now, now.Add(seconds(30)));
  ZELNOR_ASSERT_OK(claimed);
  EXPECT_TRUE(*claimed);
  EXPECT_EQ(Row("e1").WorkerOwnerID, "B");

  // The record carries a task so that completion takes the renderer path, where a failed guard is
  // a false flag. The cached path would first ask for a resource and an output and could answer
  // with an error.
  StoryboardExportPO done = Row("e1");
  done.RendererTaskID = "task";
  struct Case {
    const char* name;
    std::function<Result<bool>()> call;
  };
  // A late worker A tries its owner-bound transitions after B took the row. Each must answer false
  // with no error: losing a lease is an ordinary result that the worker has to read from the flag.
  const Case cases[] = {
      {"renew", [&] { return RenewStoryboardExportLease(store_, ctx_, "e1", "A", seconds(30)); }},
      {"release", [&] { return ReleaseStoryboardExportLeaseIfOwned(store_, ctx_, "e1", "A"); }},
      {"processing",
       [&] { return MarkStoryboardExportProcessingIfOwned(store_, ctx_, "e1", "A", now); }},
      {"complete", [&] { return CompleteStoryboardExportIfOwned(store_, ctx_, &done, "A", now); }},
      {"fail", [&] { return FailStoryboardExportIfOwned(store_, ctx_, "e1", "A", "x", "", now); }},
      {"delivery finish",
       [&] { return FinishStoryboardExportDelivery(store_, ctx_, "e1", "A", std::nullopt); }},
  };
  // The whole row is compared before and after, so a refused call that touched some column, B's
  // expiry for instance, would be caught too.
  const auto before = Dump("e1");
  for (const Case& c : cases) {
    Result<bool> r = c.call();
    ZELNOR_ASSERT_OK(r) << c.name << ": " << r.error().Text();
    EXPECT_FALSE(*r) << c.name;
  }
  EXPECT_EQ(Dump("e1"), before);
}

// Renewal and release test the owner but not the expiry, while moving to processing also needs a
// live lease. A worker that overslept can thus renew first and carry on, as long as nobody claimed
// the row in between.
TEST_P(ExportLeaseTest, TheOwnerRenewsOrReleasesItsExpiredLeaseWhileNobodyClaimed) {
  CreateLeased("e1", "A", seconds(30));
  ExpireLease("e1");
  Result<bool> processing =
      MarkStoryboardExportProcessingIfOwned(store_, ctx_, "e1", "A", clock_.Now());
  ZELNOR_ASSERT_OK(processing);
  EXPECT_FALSE(*processing);  // needs a live lease
  Result<bool> renewed = RenewStoryboardExportLease(store_, ctx_, "e1", "A", seconds(60));
  ZELNOR_ASSERT_OK(renewed);
  EXPECT_TRUE(*renewed);
  // The lower bound allows up to two seconds of the 60 to pass between the renewal and this
  // reading.
  EXPECT_GE(LeaseSecondsLeft(db_, "e1"), 58);
  Result<bool> released = ReleaseStoryboardExportLeaseIfOwned(store_, ctx_, "e1", "A");
  ZELNOR_ASSERT_OK(released);
  EXPECT_TRUE(*released);
  const StoryboardExportPO row = Row("e1");
  EXPECT_EQ(row.WorkerOwnerID, "");
  EXPECT_FALSE(row.WorkerLeaseUntil.has_value());
}

TEST_P(ExportLeaseTest, AClaimUsesOnlyTheDifferenceOfItsTimes) {
  struct Case {
    const char* id;
    Time now;
    Time until;
    int64_t seconds;
  };
  // c2 and c3 are workers whose clocks run an hour fast and an hour slow; both get 30 s. Were the
  // caller's deadline stored as it is, c2 would hold the row for 3630 s and c3's lease would have
  // ended 3570 s ago. In c4 the end lies before the start, which gives the 1 s minimum.
  const Time t = clock_.Now();
  const Case cases[] = {
      {"c1", t, t.Add(seconds(30)), 30},
      {"c2", t.Add(hours(1)), t.Add(hours(1) + seconds(30)), 30},
      {"c3", t.Add(-hours(1)), t.Add(-hours(1) + seconds(30)), 30},
      {"c4", t, t.Add(-seconds(10)), 1},
  };
  for (const Case& c : cases) {
    Insert(NewExport(c.id));
    Result<bool> claimed = ClaimStoryboardExport(store_, ctx_, c.id, "w", "env", c.now, c.until);
    ZELNOR_ASSERT_OK(claimed);
    EXPECT_TRUE(*claimed) << c.id;
    const int64_t left = LeaseSecondsLeft(db_, c.id);
    EXPECT_GE(left, c.seconds - 1) << c.id;
    EXPECT_LE(left, c.seconds) << c.id;
  }
}

TEST_P(ExportLeaseTest, ClaimGuards) {
  const Time now = clock_.Now();
  StoryboardExportPO legacy = NewExport("legacy");
  legacy.RecoveryProtocolVersion = 0;
  Insert(legacy);
  StoryboardExportPO other = NewExport("other-env");
  other.RuntimeEnv = "elsewhere";
  Insert(other);
  // Inserted without a lease and then leased for an hour, "held" differs from "free" in its lease
  // alone.
  Insert(NewExport("held"));
  SetLease("held", "A", 3600);
  StoryboardExportPO done = NewExport("done");
  done.Status = "completed";
  Insert(done);
  Insert(NewExport("free"));
  struct Case {
    const char* id;
    const char* owner;
    const char* env;
    std::string error;  // empty: a flag
    bool claimed;
  };
  // The order matters for the rows on "free": B's claim must come before A's, which then fails
  // against B's live lease. An id that matches no row is a false flag, whereas a blank id, owner
  // or environment is an error.
  const Case cases[] = {
      {"legacy", "B", "env", "", false},
      {"other-env", "B", "env", "", false},
      {"held", "B", "env", "", false},
      {"done", "B", "env", "", false},
      {"missing", "B", "env", "", false},
      {"free", "B", "env", "", true},
      {"free", "A", "env", "", false},  // B's now
      {"", "B", "env", "export id and worker owner id are required", false},
      {"free", "  ", "env", "export id and worker owner id are required", false},
      {"free", "B", " ", "export id and worker owner id are required", false},
  };
  for (const Case& c : cases) {
    statements_.Clear();
    Result<bool> r =
        ClaimStoryboardExport(store_, ctx_, c.id, c.owner, c.env, now, now.Add(seconds(30)));
    // For a blank argument both the message and the statement count are checked, as the refusal
    // must come before the database is asked.
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << c.id;
      EXPECT_EQ(r.error().Text(), c.error);
      EXPECT_EQ(statements_.Sent(), 0u);
      continue;
    }
    ZELNOR_ASSERT_OK(r) << c.id << ": " << r.error().Text();
    EXPECT_EQ(*r, c.claimed) << c.id << " by " << c.owner;
  }
  // A claim changes nothing but the lease.
  const StoryboardExportPO row = Row("free");
  EXPECT_EQ(row.Status, "queued");
  EXPECT_EQ(row.RendererSubmitState, "pending");
  EXPECT_EQ(row.WorkerOwnerID, "B");
}

TEST_P(ExportLeaseTest, MarkProcessingChoosesTheStatusFromTheStoredTask) {
  Insert(NewExport("plain"));
  StoryboardExportPO tasked = NewExport("tasked");
  tasked.RendererTaskID = "task-1";
  Insert(tasked);
  // Both rows need a live lease held by "w", or the transition would be refused whatever the
  // stored task.
  for (const char* id : {"plain", "tasked"}) SetLease(id, "w", 60);
  for (const char* id : {"plain", "tasked"}) {
    // A zero time is passed on purpose: the argument is ignored, so it must not affect the result.
    Result<bool> r = MarkStoryboardExportProcessingIfOwned(store_, ctx_, id, "w", Time());
    ZELNOR_ASSERT_OK(r);
    EXPECT_TRUE(*r) << id;
  }
  EXPECT_EQ(Row("plain").Status, "processing");
  EXPECT_EQ(Row("tasked").Status, "renderer_processing");
}

TEST_P(ExportLeaseTest, Reads) {
  const Time t = clock_.Now();
  auto add = [&](const char* id, const char* status, const char* hash, const char* path,
                 Time created, Time completed) {
    StoryboardExportPO e = NewExport(id);
    e.Status = status;
    e.ContentHash = hash;
    e.OutputPath = path;
    e.CreatedAt = created;
    e.CompletedAt = completed;
    Insert(e);
  };
  // Rows are created one second apart from a to d. b and c complete at the same moment, t+20, to
  // force the tie; b's path is the six ASCII space characters, so it counts as empty; d is
  // unfinished and has no completion time.
  add("a", "completed", "h", "a.mp4", t, t.Add(seconds(10)));
  add("b", "completed", "h", " \t\n\r\v\f", t.Add(seconds(1)), t.Add(seconds(20)));
  add("c", "completed", "other", "c.mp4", t.Add(seconds(2)), t.Add(seconds(20)));
  add("d", "queued", "h", "d.mp4", t.Add(seconds(3)), Time());

  Result<StoryboardExportPO> byHash = GetExportByContentHash(store_, ctx_, "sb", "h");
  ZELNOR_ASSERT_OK(byHash);
  EXPECT_EQ(byHash->ExportID, "a");  // b is newer but has only white space for a path
  Result<StoryboardExportPO> latest = GetLatestExport(store_, ctx_, "sb");
  ZELNOR_ASSERT_OK(latest);
  EXPECT_EQ(latest->ExportID, "b");  // ties on completed_at go to the smaller id
  Result<StoryboardExportPO> none = GetLatestExport(store_, ctx_, "nothing");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(orm::ErrRecordNotFound));

  // A limit of 0 means no limit, so the unfinished d is listed too, and first, since the order is
  // by creation time. With a limit of 2 the list is d, c.
  Result<std::vector<StoryboardExportPO>> all = GetExportsByStoryboard(store_, ctx_, "sb", 0);
  ZELNOR_ASSERT_OK(all);
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ(all->front().ExportID, "d");
  Result<std::vector<StoryboardExportPO>> two = GetExportsByStoryboard(store_, ctx_, "sb", 2);
  ZELNOR_ASSERT_OK(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].ExportID, "c");

  struct Newer {
    const char* storyboard;
    const char* id;
    Time at;
    bool want;
  };
  // Only a strictly later creation counts. For c at t+2 the answer is true because d was created
  // at t+3; for d itself nothing is later. The padded ids must behave like the trimmed ones, and
  // the last three rows are answered without a query.
  const Newer newer[] = {
      {"sb", "a", t, true},
      {" sb ", " a ", t, true},
      {"sb", "d", t.Add(seconds(3)), false},
      {"sb", "c", t.Add(seconds(2)), true},
      {"sb", "a", Time(), false},
      {"", "a", t, false},
      {"sb", "  ", t, false},
  };
  for (const Newer& c : newer) {
    statements_.Clear();
    Result<bool> r = HasNewerStoryboardExport(store_, ctx_, c.storyboard, c.id, c.at);
    ZELNOR_ASSERT_OK(r);
    EXPECT_EQ(*r, c.want) << c.storyboard << "/" << c.id;
    if (c.at.IsZero() || std::string_view(c.storyboard).empty() || BlankID(c.id)) {
      EXPECT_EQ(statements_.Sent(), 0u);
    }
  }
}

TEST_P(ExportLeaseTest, RecoverableExportsAreClaimableSupportedAndNonTerminal) {
  const Time t = clock_.Now();
  struct Given {
    const char* id;
    const char* status;
    int64_t version;
    const char* env;
    int64_t lease;  // 0: none; > 0 live; < 0 expired
  };
  // Each "x-" row breaks exactly one condition: a live lease, a finished status (twice), version 0
  // or another environment. r2 still names an owner, but its lease ended a minute ago, so it is
  // offered again.
  const Given seeds[] = {
      {"r1", "queued", 1, "env", 0},
      {"r2", "processing", 7, "env", -60},
      {"r3", "renderer_processing", 4, "env", 0},
      {"x-live", "queued", 6, "env", 60},
      {"x-done", "completed", 6, "env", 0},
      {"x-failed", "failed", 6, "env", 0},
      {"x-legacy", "queued", 0, "env", 0},
      {"x-env", "queued", 6, "other", 0},
  };
  for (size_t i = 0; i < std::size(seeds); ++i) {
    StoryboardExportPO e = NewExport(seeds[i].id);
    e.Status = seeds[i].status;
    e.RecoveryProtocolVersion = seeds[i].version;
    e.RuntimeEnv = seeds[i].env;
    // Creation times follow the seed order, which makes the expected result r1, r2, r3 a check of
    // the sort as well as of the filter.
    e.CreatedAt = t.Add(seconds(static_cast<int64_t>(i)));
    Insert(e);
    if (seeds[i].lease != 0) SetLease(seeds[i].id, "w", seeds[i].lease);
  }
  Result<std::vector<StoryboardExportPO>> rows = GetRecoverableExports(store_, ctx_, "env");
  ZELNOR_ASSERT_OK(rows);
  std::vector<std::string> ids;
  for (const StoryboardExportPO& r : *rows) ids.push_back(r.ExportID);
  EXPECT_EQ(ids, (std::vector<std::string>{"r1", "r2", "r3"}));

  // At most 100, oldest first.
  for (int i = 0; i < 105; ++i) {
    StoryboardExportPO e = NewExport(Sprintf("m%03d", i));
    e.RuntimeEnv = "many";
    e.CreatedAt = t.Add(seconds(i));
    Insert(e);
  }
  Result<std::vector<StoryboardExportPO>> many = GetRecoverableExports(store_, ctx_, "many");
  ZELNOR_ASSERT_OK(many);
  ASSERT_EQ(many->size(), 100u);
  EXPECT_EQ(many->front().ExportID, "m000");
  EXPECT_EQ(many->back().ExportID, "m099");
}

// 10^5 exports of which 100 are queued: the recovery scan reads its page through an index, not
// the finished exports.
TEST_P(ExportLeaseTest, TheRecoveryScanReadsOnlyUnfinishedExports) {
  if (!postgres()) GTEST_SKIP() << "a PostgreSQL plan";
  // Every thousandth row is queued, which gives exactly 100 of 100,000, the size of one page. They
  // are spread evenly over the creation times, so a scan in time order that had to step over
  // finished rows would read nearly the whole table.
  Exec(
      "INSERT INTO storyboard_exports (export_id, storyboard_id, user_id, status, "
      "recovery_protocol_version, runtime_env, export_params, created_at) "
      "SELECT 'x' || lpad(g::text, 6, '0'), 'sb', 7, "
      "CASE WHEN g % 1000 = 0 THEN 'queued' WHEN g % 2 = 0 THEN 'completed' ELSE 'failed' END, "
      "6, 'env', '{}', TIMESTAMPTZ '2026-01-01' + g * INTERVAL '1 second' "
      "FROM generate_series(1, 100000) g");
  // Fresh statistics are needed after the bulk insert, or the planner would choose its plan from
  // outdated estimates.
  Exec("ANALYZE storyboard_exports");
  statements_.Clear();
  ZELNOR_ASSERT_OK_AND_ASSIGN(std::vector<StoryboardExportPO> rows,
                              GetRecoverableExports(store_, ctx_, "env"));
  EXPECT_EQ(rows.size(), 100u);
  const std::vector<testsupport::StatementRecorder::Statement> sent = statements_.Statements();
  ASSERT_EQ(sent.size(), 1u);
  // The plan is taken for the very statement the call sent, so a change in how the statuses are
  // written into it, which could keep the partial index from matching, shows up here.
  ZELNOR_ASSERT_OK_AND_ASSIGN(testsupport::PlanReads reads,
                              testsupport::ExplainStatement(ctx_, db_, sent[0]));
  // The bound leaves ample room above the 100 rows wanted, yet stays far below the 100,000 of a
  // full scan.
  EXPECT_LE(reads.most_read, 2000) << reads.text;
  RecordProperty("plan", reads.text);
}

// Neither unguarded write is for workers: they ignore the lease.
TEST_P(ExportLeaseTest, UnguardedWritesIgnoreTheLease) {
  Insert(NewExport("e1"));
  SetLease("e1", "A", 3600);
  StoryboardExportPO stale = NewExport("e1");  // read before A took the lease
  // The stale record has no owner and no expiry, and the update stores every column, so A's live
  // lease is wiped without any error.
  ZELNOR_ASSERT_OK(UpdateExport(store_, ctx_, &stale));
  StoryboardExportPO row = Row("e1");
  EXPECT_EQ(row.WorkerOwnerID, "");
  EXPECT_FALSE(row.WorkerLeaseUntil.has_value());

  // The lease is set again because the update above erased it. Marking as failed writes only the
  // status and the message, so A's lease columns survive, and a second call replaces the first
  // message.
  SetLease("e1", "A", 3600);
  ZELNOR_ASSERT_OK(MarkExportFailedIfIncomplete(store_, ctx_, "e1", "gave up"));
  row = Row("e1");
  EXPECT_EQ(row.Status, "failed");
  EXPECT_EQ(row.ErrorMessage, "gave up");
  EXPECT_EQ(row.WorkerOwnerID, "A");
  EXPECT_TRUE(row.WorkerLeaseUntil.has_value());
  ZELNOR_ASSERT_OK(MarkExportFailedIfIncomplete(store_, ctx_, "e1", "again"));
  EXPECT_EQ(Row("e1").ErrorMessage, "again");

  StoryboardExportPO done = NewExport("done");
  done.Status = "completed";
  Insert(done);
  const auto before = Dump("done");
  // A completed export is left untouched and an unknown id changes nothing; both return success,
  // so the caller cannot tell from the status whether a row changed.
  ZELNOR_ASSERT_OK(MarkExportFailedIfIncomplete(store_, ctx_, "done", "no"));
  EXPECT_EQ(Dump("done"), before);
  ZELNOR_ASSERT_OK(MarkExportFailedIfIncomplete(store_, ctx_, "missing", "no"));
}

// Unlike leased creation this asks for no owner. The parameters are read back to check that the
// stored JSON matches what was given.
TEST_P(ExportLeaseTest, CreateExportFillsTheIDAndSetsNoLease) {
  StoryboardExportPO e = NewExport("");
  ZELNOR_ASSERT_OK(CreateExport(store_, ctx_, &e));
  ASSERT_EQ(e.ExportID.size(), 36u);
  const StoryboardExportPO row = Row(e.ExportID);
  EXPECT_EQ(row.Status, "queued");
  EXPECT_FALSE(row.WorkerLeaseUntil.has_value());
  EXPECT_EQ(row.ExportParams, e.ExportParams);
  EXPECT_FALSE(row.CreatedAt.IsZero());
}

// The value selects the dialect, and postgres() in the fixture tells the two apart where the
// clocks differ or where a test, like the plan check, applies to PostgreSQL alone.
INSTANTIATE_TEST_SUITE_P(Dialects, ExportLeaseTest, ::testing::Values("postgres", "sqlite"));

}  // namespace
}  // namespace zelnor::database
