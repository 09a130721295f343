/*
 * Checks how queued agent runs are stored, ordered, claimed and finished, by calling the queue
 * functions and then reading the rows back from the table. The dialect tests run on PostgreSQL and
 * on SQLite; the payload and error tests at the end need no database. A row starts as pending, a
 * claim makes it starting, and from there it is marked started or reverted to pending, while
 * cancel takes a pending row out. Helpers set a status or read a row directly, so a test can reach
 * a state without the calls that lead to it. A log of sent statements, cleared just before the
 * call under test, shows which calls wrote and which never reached the database.
 */
#include "zelnor/database/conversations/runqueue/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/conversations/runqueue/queue_internal.h"
#include "zelnor/database/conversations/runqueue/queue_testing.h"
#include "zelnor/database/conversations/runqueue/steer.h"
#include "zelnor/database/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

using testsupport::AllQueuedRuns;
using testsupport::MustEnqueue;
using testsupport::QueuedRun;
using testsupport::QueuedRunInput;

// The queue table made by EnsureAgentPlatformQueuedRunsTable (the script on PostgreSQL, the
// record's migration on SQLite) and the runs table the scope match reads.
class QueueTest : public testsupport::DialectSessionTest {
 protected:
  // Prepares the two tables on top of the base fixture's session. The base runs first because the
  // code below uses what it leaves behind, its result included.
  void SetUp() override {
    DialectSessionTest::SetUp();
    // A skip or a fatal failure in the base returns from the base's function alone, so it has to
    // be asked for here; otherwise the setup would go on without a usable session.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = Database(db_, false);
    Status st = EnsureAgentPlatformQueuedRunsTable(store_);
    ZELNOR_ASSERT_OK(st);
    st = db_.AutoMigrate<AgentPlatformRunPO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    // The statements that made the tables must not count in tests that compare the number or kind
    // of statements sent.
    statements_.Clear();
  }
  // Sets a row's status directly.
  void SetStatus(const std::string& id, const std::string& status) {
    // Goes past the queue functions and their state checks, so a test can put a row in a state
    // such as started without a claim. The other columns stay as they were.
    ZELNOR_ASSERT_OK(db_.Exec(
        ctx_, "UPDATE agent_platform_queued_runs SET status = ? WHERE queue_id = ?", status, id));
  }
  // Gives the thread's pending rows in listing order as client id and sort order, for example
  // "A@1000", so that one comparison covers both position and number. A failed listing is recorded
  // as a test failure and yields an empty list, which keeps the caller running.
  std::vector<std::string> Order(const std::string& thread) {
    Result<std::vector<AgentPlatformQueuedRunPO>> rows =
        ListPendingAgentPlatformQueuedRuns(store_, ctx_, "p1", thread);
    ZELNOR_EXPECT_OK(rows);
    std::vector<std::string> ids;
    for (const auto& r : rows.value_or(std::vector<AgentPlatformQueuedRunPO>{})) {
      ids.push_back(r.ClientQueueID + "@" + std::to_string(r.SortOrder));
    }
    return ids;
  }

  const Context ctx_ = Context::Background();
  // Default-constructed until SetUp fills it; a Database in that empty state is what the nil check
  // in the table test passes in.
  Database store_;
};

// Runs every TEST_P of the fixture once for each dialect and uses the dialect as the test name's
// suffix, so a failure tells which database it came from.
INSTANTIATE_TEST_SUITE_P(Dialects, QueueTest, ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

TEST_P(QueueTest, EnsureTableTwiceKeepsTheIndexes) {
  // SetUp has already made the table, so this is the second call and must succeed on an existing
  // one.
  ZELNOR_ASSERT_OK(EnsureAgentPlatformQueuedRunsTable(store_));
  Result<std::vector<orm::IndexInfo>> indexes = db_.Indexes(ctx_, "agent_platform_queued_runs");
  ZELNOR_ASSERT_OK(indexes);
  std::vector<std::string> names;
  for (const auto& i : *indexes) names.push_back(i.name);
  EXPECT_NE(std::find(names.begin(), names.end(), "idx_agent_platform_queued_runs_thread_client"),
            names.end());
  // These two indexes are looked for on PostgreSQL alone, because the tables are made in different
  // ways on the two dialects.
  if (postgres()) {
    EXPECT_NE(
        std::find(names.begin(), names.end(), "idx_agent_platform_queued_runs_thread_pending"),
        names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "idx_agent_platform_queued_runs_promote_task"),
              names.end());
  }
  EXPECT_EQ(EnsureAgentPlatformQueuedRunsTable(Database()).error().Text(),
            "agent platform queued runs database is nil");
}

// A new row goes 1000 after the last active row of its thread. With a at 1000, b gets 2000; once
// both are finished nothing active is left, and c starts at 1000 again.
TEST_P(QueueTest, SortOrdersStartAgainOnceTheQueueEmpties) {
  AgentPlatformQueuedRunPO a = MustEnqueue(store_, QueuedRunInput("t1", "a"));
  AgentPlatformQueuedRunPO b = MustEnqueue(store_, QueuedRunInput("t1", "b"));
  EXPECT_EQ(a.SortOrder, 1000);
  EXPECT_EQ(b.SortOrder, 2000);
  EXPECT_EQ(a.Status, "pending");
  EXPECT_EQ(a.QueueID.rfind("qrun_", 0), 0u);
  // The prefix takes 5 characters, which leaves 36 for the part that tells rows apart.
  EXPECT_EQ(a.QueueID.size(), 41u);
  SetStatus(a.QueueID, "started");
  SetStatus(b.QueueID, "canceled");
  EXPECT_EQ(MustEnqueue(store_, QueuedRunInput("t1", "c")).SortOrder, 1000);
}

// The limit compares the rows still pending or starting with the maximum before the new row is
// added. Two such rows and a maximum of 2 refuse the third; four rows of which one is pending
// count as 1 and let the new one in.
TEST_P(QueueTest, LimitCountsActiveRowsOnly) {
  struct Case {
    std::string name;
    std::vector<std::string> statuses;  // of the rows already queued
    int max;
    bool refused;
  };
  std::vector<Case> cases = {
      {"pending and starting reach 2", {"pending", "starting"}, 2, true},
      {"finished rows do not count", {"started", "steered", "canceled", "pending"}, 2, false},
      {"zero never limits", {"pending", "pending", "pending"}, 0, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A thread of its own keeps the rows of one case out of the count of the next.
    std::string thread = "limit-" + std::to_string(n++);
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      AgentPlatformQueuedRunPO row = MustEnqueue(store_, QueuedRunInput(thread, std::to_string(i)));
      // The status is set after the row is queued, since enqueueing itself stores pending.
      SetStatus(row.QueueID, c.statuses[i]);
    }
    EnqueueAgentPlatformRunInput in = QueuedRunInput(thread, "new");
    // Zero or a positive number is tried here; zero turns the limit off, as the last case shows
    // with three pending rows.
    in.MaxPerThread = c.max;
    Result<EnqueueAgentPlatformRunResult> r = EnqueueAgentPlatformRun(store_, ctx_, in);
    if (c.refused) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_TRUE(r.error().Is(ErrAgentPlatformQueuedRunLimitExceeded)) << c.name;
    } else {
      ZELNOR_EXPECT_OK(r) << c.name;
    }
  }
}

// Thread and client id together name a request. A second enqueue with the same pair returns the
// stored row if user, project and payload agree, and a conflict if one of them differs; it never
// makes a second row.
TEST_P(QueueTest, ReplaysAnswerTheStoredRow) {
  EnqueueAgentPlatformRunInput first =
      QueuedRunInput("t1", "c1", R"({"a":1,"b":[1,2],"metadata":{"queue_backend_lane":"x"}})");
  AgentPlatformQueuedRunPO stored = MustEnqueue(store_, first);
  struct Case {
    std::string name;
    std::string payload;
    int64_t user;
    std::string project;
    bool replay;
  };
  // Payloads are compared by meaning and without the backend lane. In "another lane" the lane is
  // the sole metadata member, so metadata goes with it and both sides become {"a":1,"b":[1,2]}. In
  // "empty metadata stays" there was no lane to take out, so the empty object remains and makes
  // the payload differ.
  std::vector<Case> cases = {
      {"key order and white space", R"( { "b" : [1, 2], "a" : 1 } )", 7, "p1", true},
      {"another lane", R"({"a":1,"b":[1,2],"metadata":{"queue_backend_lane":"y"}})", 7, "p1", true},
      {"1.0 for 1", R"({"a":1.0,"b":[1,2]})", 7, "p1", true},
      {"another payload", R"({"a":2,"b":[1,2]})", 7, "p1", false},
      {"empty metadata stays", R"({"a":1,"b":[1,2],"metadata":{}})", 7, "p1", false},
      {"another user", R"({"a":1,"b":[1,2]})", 8, "p1", false},
      {"another project", R"({"a":1,"b":[1,2]})", 7, "p2", false},
  };
  for (const Case& c : cases) {
    EnqueueAgentPlatformRunInput in = QueuedRunInput("t1", "c1", c.payload);
    in.UserID = c.user;
    in.ProjectID = c.project;
    // The log must hold the statements of this one call, not those of the first enqueue or of an
    // earlier case.
    statements_.Clear();
    Result<EnqueueAgentPlatformRunResult> r = EnqueueAgentPlatformRun(store_, ctx_, in);
    if (c.replay) {
      ZELNOR_ASSERT_OK(r) << c.name;
      EXPECT_TRUE(r->Replayed) << c.name;
      EXPECT_EQ(r->Row.QueueID, stored.QueueID) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_TRUE(r.error().Is(ErrAgentPlatformQueuedRunConflict)) << c.name;
    }
    // Neither a replay nor a conflict may write. rfind with position 0 is a prefix test: it gives
    // 0 when the statement begins with the word.
    for (const std::string& sql : statements_.Sql()) {
      EXPECT_NE(sql.rfind("INSERT", 0), 0u) << c.name << ": " << sql;
      EXPECT_NE(sql.rfind("UPDATE", 0), 0u) << c.name << ": " << sql;
    }
  }
  EXPECT_EQ(AllQueuedRuns(db_).size(), 1u);
  // A cancelled row is answered as it is.
  ZELNOR_ASSERT_OK(CancelAgentPlatformQueuedRun(store_, ctx_, "p1", "t1", stored.QueueID, 7));
  // A finished row still holds its client id, so sending the same request again does not queue it
  // anew. A caller that wants another run has to use a new client id.
  Result<EnqueueAgentPlatformRunResult> again = EnqueueAgentPlatformRun(store_, ctx_, first);
  ZELNOR_ASSERT_OK(again);
  EXPECT_TRUE(again->Replayed);
  EXPECT_EQ(again->Row.Status, "canceled");
}

// Arguments are checked before the database is used, and the exact error text is part of what
// callers see, so both are compared for each case.
TEST_P(QueueTest, BadInputIsRefusedBeforeAnyStatement) {
  struct Case {
    std::string name;
    std::function<Status()> call;
    std::string text;
  };
  // Builds a case from an input that is otherwise valid and one edit, so the edited field alone
  // can cause the refusal. The edit is captured by value because the returned function runs later,
  // after this call has ended.
  auto enqueue = [&](auto edit) {
    return [this, edit]() -> Status {
      EnqueueAgentPlatformRunInput in = QueuedRunInput("t1", "c1");
      edit(in);
      Result<EnqueueAgentPlatformRunResult> r = EnqueueAgentPlatformRun(store_, ctx_, in);
      // The functions return different result types; reducing each to a Status lets them share one
      // table and keeps the error for the text comparison.
      if (!r) return Fail(r.error());
      return {};
    };
  };
  const std::string missing = "enqueue agent platform run: required fields are missing";
  const std::string reorder = "reorder agent platform queued runs: invalid arguments";
  // Claim, cancel and get answer a missing identity with the same error as an unknown row, whereas
  // enqueue, reorder and bind have texts of their own.
  const std::string notFound = ErrAgentPlatformQueuedRunNotFound.Text();
  std::vector<Case> cases = {
      {"blank project", enqueue([](auto& in) { in.ProjectID = " "; }), missing},
      {"empty thread", enqueue([](auto& in) { in.ThreadID = ""; }), missing},
      {"empty client id", enqueue([](auto& in) { in.ClientQueueID = "\t"; }), missing},
      {"empty payload", enqueue([](auto& in) { in.PayloadJSON = "  "; }), missing},
      {"zero user", enqueue([](auto& in) { in.UserID = 0; }), missing},
      {"negative user", enqueue([](auto& in) { in.UserID = -1; }), missing},
      {"reorder without ids",
       [&]() -> Status {
         auto r = ReorderAgentPlatformQueuedRuns(store_, ctx_, "p1", "t1", 7, {});
         if (!r) return Fail(r.error());
         return {};
       },
       reorder},
      {"reorder by user 0",
       [&]() -> Status {
         auto r = ReorderAgentPlatformQueuedRuns(store_, ctx_, "p1", "t1", 0, {"x"});
         if (!r) return Fail(r.error());
         return {};
       },
       reorder},
      {"claim by user 0",
       [&]() -> Status {
         auto r = ClaimAgentPlatformQueuedRunByID(store_, ctx_, "p1", "t1", "q", 0);
         if (!r) return Fail(r.error());
         return {};
       },
       notFound},
      {"cancel without queue id",
       [&]() -> Status {
         auto r = CancelAgentPlatformQueuedRun(store_, ctx_, "p1", "t1", " ", 7);
         if (!r) return Fail(r.error());
         return {};
       },
       notFound},
      {"get without id",
       [&]() -> Status {
         auto r = GetAgentPlatformQueuedRunByID(store_, ctx_, "");
         if (!r) return Fail(r.error());
         return {};
       },
       notFound},
      {"bind without task",
       [&]() -> Status {
         return BindAgentPlatformQueuedRunPromoteAfterCancel(store_, ctx_, "t1", "q", " ");
       },
       "bind promote after cancel: missing identity"},
  };
  for (const Case& c : cases) {
    statements_.Clear();
    Status st = c.call();
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().Text(), c.text) << c.name;
    // Covers reads as well as writes: even a lookup with a blank id would be counted here.
    EXPECT_EQ(statements_.Sent(), 0u) << c.name;
  }
  EXPECT_TRUE(AllQueuedRuns(db_).empty());
}

// Blank ids from callers: a pending row of another thread (without a promotion, a started run or
// task, all stored empty) and a steered row are neither returned nor changed, and no call fails
// on a blank id but the ones that name a row to change.
TEST_P(QueueTest, BlankIdsFindAndChangeNoRow) {
  AgentPlatformQueuedRunPO pending = MustEnqueue(store_, QueuedRunInput("t1", "c1"));
  AgentPlatformQueuedRunPO steered = MustEnqueue(store_, QueuedRunInput("t1", "c2"));
  // Without a steered row in the table, the steer cases further down would pass merely because
  // there was nothing to find.
  ZELNOR_ASSERT_OK(MarkAgentPlatformQueuedRunSteeredDeferredToResume(
      store_, ctx_, steered.QueueID, "run-1", "task-1", "", "input"));
  // Turns the rows into one text, so that a single comparison shows any change in the listed
  // columns. The update time is included down to the microsecond, so a write that puts back the
  // same values but refreshes the time shows too.
  const auto dump = [&] {
    std::string out;
    for (const AgentPlatformQueuedRunPO& r : AllQueuedRuns(db_)) {
      out += r.QueueID + "|" + r.Status + "|" + std::to_string(r.SortOrder) + "|" +
             std::to_string(r.AutoDrainPaused) + "|" + r.PromoteAfterCancelTaskID + "|" +
             r.StartedRunID + "|" + r.StartedTaskID + "|" + r.ErrorCode + "|" + r.ErrorMessage +
             "|" + std::to_string(r.UpdatedAt.UnixMicro()) + "\n";
    }
    return out;
  };
  const std::string before = dump();
  // The empty id and the one made of spaces must behave alike. The cases capture the id by
  // reference, so the table is built anew inside the loop.
  for (const std::string id : {"", "  "}) {
    SCOPED_TRACE("[" + id + "]");
    struct Case {
      const char* name;
      std::function<void()> check;
    };
    // Fits results that hold a bool as well as those that hold an optional row, since false and an
    // empty optional both convert to false. A failed ASSERT leaves this function alone, so the
    // remaining cases still run.
    const auto none = [](const auto& got) {
      ZELNOR_ASSERT_OK(got);
      EXPECT_FALSE(*got);
    };
    const auto empty = [](const auto& got) {
      ZELNOR_ASSERT_OK(got);
      EXPECT_TRUE(got->empty());
    };
    // A blank id may be answered as an unknown row or as a missing argument; the test accepts both
    // but insists on an error.
    const auto notFound = [](const auto& got) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(ErrAgentPlatformQueuedRunNotFound) ||
                  got.error().Text().find("required") != std::string::npos)
          << got.error().Text();
    };
    const auto ok = [](const Status& st) { ZELNOR_EXPECT_OK(st); };
    const Case cases[] = {
        {"list by project",
         [&] { empty(ListPendingAgentPlatformQueuedRuns(store_, ctx_, id, "t1")); }},
        {"list by thread",
         [&] { empty(ListPendingAgentPlatformQueuedRuns(store_, ctx_, "p1", id)); }},
        {"get", [&] { notFound(GetAgentPlatformQueuedRunByID(store_, ctx_, id)); }},
        {"cancel",
         [&] { EXPECT_FALSE(CancelAgentPlatformQueuedRun(store_, ctx_, "p1", "t1", id, 7)); }},
        {"cancel in a blank thread",
         [&] {
           // The queue id belongs to a real pending row, so the blank thread alone has to stop the
           // cancel. If a blank thread were dropped from the filter, this row would be canceled.
           EXPECT_FALSE(CancelAgentPlatformQueuedRun(store_, ctx_, "p1", id, pending.QueueID, 7));
         }},
        {"claim",
         [&] { EXPECT_FALSE(ClaimAgentPlatformQueuedRunByID(store_, ctx_, "p1", "t1", id, 7)); }},
        {"claim next in a blank thread",
         [&] { none(ClaimNextDrainableAgentPlatformQueuedRun(store_, ctx_, "p1", id, "", {})); }},
        // A blank promoted task means no promotion; the rows without one are not its rows.
        {"has promoted",
         [&] { none(HasPromotedAgentPlatformQueuedRun(store_, ctx_, "p1", "t1", id)); }},
        {"get promoted",
         [&] { none(GetPromotedAgentPlatformQueuedRun(store_, ctx_, "p1", "t1", id)); }},
        {"bind to a blank task",
         [&] {
           // The row exists and is pending, which leaves the blank task as the reason to refuse.
           // Rows without a promotion store an empty task, so an accepted blank one could not be
           // told from no binding.
           EXPECT_FALSE(
               BindAgentPlatformQueuedRunPromoteAfterCancel(store_, ctx_, "t1", pending.QueueID, id)
                   .ok());
         }},
        {"mark started",
         [&] { ok(MarkAgentPlatformQueuedRunStarted(store_, ctx_, id, "r", "t")); }},
        {"revert",
         [&] {
           // Marking and reverting take an id that names no row as nothing to do and report
           // success. The return value therefore says little here, and the comparison of the dumps
           // carries the check.
           ok(RevertAgentPlatformQueuedRunOnPreflightError(store_, ctx_, "t1", id, "e", "m"));
         }},
        {"pause a blank thread",
         [&] { none(PauseAgentPlatformQueuedRunsForThread(store_, ctx_, "p1", id)); }},
        {"mark steered",
         [&] { ok(MarkAgentPlatformQueuedRunSteered(store_, ctx_, id, "r", "t")); }},
        {"steers of a blank task",
         [&] { empty(ListPendingResumeSteeredQueuedRuns(store_, ctx_, id, "")); }},
        {"deliver",
         [&] { ok(MarkAgentPlatformQueuedRunPendingResumeDelivered(store_, ctx_, id, "c")); }},
        {"consume in a blank thread",
         [&] { none(ConsumeAgentPlatformSteeredSessionIfPending(store_, ctx_, id, "", "s")); }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      c.check();
    }
  }
  // Compared once after both ids, so a change made by any of the calls above shows up here.
  EXPECT_EQ(dump(), before);
}

// A pause is kept on the rows, not on the thread. It stops automatic claims without changing a
// status, and the next enqueue lifts it from the rows that were already waiting as well.
TEST_P(QueueTest, EnqueueResumesAPausedQueue) {
  AgentPlatformQueuedRunPO a = MustEnqueue(store_, QueuedRunInput("t1", "a"));
  MustEnqueue(store_, QueuedRunInput("t1", "b"));
  Result<bool> paused = PauseAgentPlatformQueuedRunsForThread(store_, ctx_, "p1", "t1");
  ZELNOR_ASSERT_OK(paused);
  EXPECT_TRUE(*paused);
  // The result holds an optional row: a paused queue is a successful call that claims nothing, not
  // an error.
  EXPECT_FALSE(*ClaimNextDrainableAgentPlatformQueuedRun(store_, ctx_, "p1", "t1", "", {}));
  MustEnqueue(store_, QueuedRunInput("t1", "c"));
  for (const auto& row : AllQueuedRuns(db_)) {
    EXPECT_FALSE(row.AutoDrainPaused) << row.ClientQueueID;
  }
  auto next = ClaimNextDrainableAgentPlatformQueuedRun(store_, ctx_, "p1", "t1", "", {});
  // The outer check is for a failed call and the inner one for an empty queue; both have to pass
  // before the row can be read.
  ASSERT_TRUE(next.has_value() && next->has_value());
  // The oldest row comes first, though it was c that resumed the queue.
  EXPECT_EQ((*next)->QueueID, a.QueueID);
  EXPECT_EQ((*next)->Status, "starting");
  // The returned bool tells whether there was a row to pause, so a thread with none gives false
  // and no error.
  EXPECT_FALSE(*PauseAgentPlatformQueuedRunsForThread(store_, ctx_, "p1", "empty-thread"));
}

// The time given by the caller becomes both the creation and the update time. 12:00 at +02:00 is
// the instant 10:00 UTC, and the stored row is read back too, so a shift made by the database
// layer would show.
TEST_P(QueueTest, EnqueueKeepsTheOccurrenceTimeInUTC) {
  EnqueueAgentPlatformRunInput in = QueuedRunInput("t1", "a");
  Result<Time> at = Time::ParseRFC3339("2026-03-01T12:00:00+02:00");
  ZELNOR_ASSERT_OK(at);
  in.OccurredAt = *at;
  AgentPlatformQueuedRunPO row = MustEnqueue(store_, in);
  EXPECT_TRUE(row.CreatedAt.Equal(*at));
  AgentPlatformQueuedRunPO stored = QueuedRun(store_, row.QueueID);
  EXPECT_TRUE(stored.CreatedAt.Equal(*at));
  EXPECT_TRUE(stored.UpdatedAt.Equal(*at));
}

// The answer depends on owner and status. Another user's row looks like an unknown one, a starting
// row is too late to cancel, and a canceled one succeeds again with a flag, which makes a repeated
// cancel harmless.
TEST_P(QueueTest, CancelCases) {
  AgentPlatformQueuedRunPO a = MustEnqueue(store_, QueuedRunInput("t1", "a"));
  AgentPlatformQueuedRunPO b = MustEnqueue(store_, QueuedRunInput("t1", "b"));
  SetStatus(b.QueueID, "starting");
  // Comes before the real cancel, while the row is still pending, so the user is the only thing
  // that can make it fail.
  auto other = CancelAgentPlatformQueuedRun(store_, ctx_, "p1", "t1", a.QueueID, 8);
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().Is(ErrAgentPlatformQueuedRunNotFound));
  auto starting = CancelAgentPlatformQueuedRun(store_, ctx_, "p1", "t1", b.QueueID, 7);
  ASSERT_FALSE(starting.has_value());
  EXPECT_TRUE(starting.error().Is(ErrAgentPlatformQueuedRunNotPending));
  auto first = CancelAgentPlatformQueuedRun(store_, ctx_, "p1", "t1", a.QueueID, 7);
  ZELNOR_ASSERT_OK(first);
  EXPECT_FALSE(first->AlreadyCanceled);
  EXPECT_EQ(first->Row.Status, "canceled");
  EXPECT_EQ(QueuedRun(store_, a.QueueID).Status, "canceled");
  auto second = CancelAgentPlatformQueuedRun(store_, ctx_, "p1", "t1", a.QueueID, 7);
  ZELNOR_ASSERT_OK(second);
  EXPECT_TRUE(second->AlreadyCanceled);
}

// The named rows go to the front in the order given, the rest follow in their old order, and the
// numbers are dealt out again from 1000 in steps of 1000.
TEST_P(QueueTest, ReorderCases) {
  struct Case {
    std::string name;
    std::vector<std::string> ids;  // client ids, "-" for a blank id, "?" for an unknown one
    std::vector<std::string> order;
    // Rows whose number stays the same are not written. For "C first" C goes from 3000 to 1000, A
    // to 2000 and B to 3000, which is 3 updates; for "B, A" C keeps 3000, which leaves 2.
    size_t updates;
    std::string error;
  };
  std::vector<Case> cases = {
      {"C first", {"C"}, {"C@1000", "A@2000", "B@3000"}, 3, ""},
      {"A first changes nothing", {"A"}, {"A@1000", "B@2000", "C@3000"}, 0, ""},
      {"B, A", {"B", "A"}, {"B@1000", "A@2000", "C@3000"}, 2, ""},
      {"A twice", {"A", "A"}, {}, 0, ErrAgentPlatformQueuedRunConflict.Text()},
      {"blank id", {"A", "-"}, {}, 0, "reorder agent platform queued runs: empty queue_id"},
      {"unknown id", {"?"}, {}, 0, ErrAgentPlatformQueuedRunNotFound.Text()},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string thread = "reorder-" + std::to_string(n++);
    std::map<std::string, std::string> ids;
    for (std::string name : {"A", "B", "C"}) {
      ids[name] = MustEnqueue(store_, QueuedRunInput(thread, name)).QueueID;
    }
    // Stands for an id that is present in the list but blank, which has an error text different
    // from that of an empty list.
    ids["-"] = "  ";
    ids["?"] = "qrun_unknown";
    std::vector<std::string> queueIDs;
    for (const std::string& id : c.ids) queueIDs.push_back(ids[id]);
    // The three enqueues above must not add to the count of updates.
    statements_.Clear();
    auto r = ReorderAgentPlatformQueuedRuns(store_, ctx_, "p1", thread, 7, queueIDs);
    size_t updates = 0;
    for (const std::string& sql : statements_.Sql()) {
      if (sql.rfind("UPDATE", 0) == 0) ++updates;
    }
    EXPECT_EQ(updates, c.updates) << c.name;
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Text(), c.error) << c.name;
      // A refused reorder leaves the old order whole, even when the list began with a valid id, as
      // in "blank id".
      EXPECT_EQ(Order(thread), (std::vector<std::string>{"A@1000", "B@2000", "C@3000"})) << c.name;
      continue;
    }
    ZELNOR_ASSERT_OK(r) << c.name;
    std::vector<std::string> returned;
    for (const auto& row : *r)
      returned.push_back(row.ClientQueueID + "@" + std::to_string(row.SortOrder));
    EXPECT_EQ(returned, c.order) << c.name;
    // The returned rows and a fresh listing must agree, so that a caller can use the answer
    // without reading the queue again.
    EXPECT_EQ(Order(thread), c.order) << c.name;
  }
  // Rows of another owner in the thread refuse the reorder.
  EnqueueAgentPlatformRunInput foreign = QueuedRunInput("reorder-0", "D");
  foreign.UserID = 9;
  MustEnqueue(store_, foreign);
  auto r = ReorderAgentPlatformQueuedRuns(store_, ctx_, "p1", "reorder-0", 7, {"x"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrAgentPlatformQueuedRunNotFound));
}

// A claim by id is a deliberate choice of one row: it takes b although a stands before it and the
// thread is paused. It also clears the pause for the rest of the thread.
TEST_P(QueueTest, ClaimByIDLiftsThePauseAndRefusesOtherStates) {
  AgentPlatformQueuedRunPO a = MustEnqueue(store_, QueuedRunInput("t1", "a"));
  AgentPlatformQueuedRunPO b = MustEnqueue(store_, QueuedRunInput("t1", "b"));
  ZELNOR_ASSERT_OK(PauseAgentPlatformQueuedRunsForThread(store_, ctx_, "p1", "t1"));
  // Wrong user and wrong thread get the same answer as an unknown id, and neither changes b, or
  // the valid claim below would fail.
  auto wrongUser = ClaimAgentPlatformQueuedRunByID(store_, ctx_, "p1", "t1", b.QueueID, 8);
  EXPECT_TRUE(!wrongUser && wrongUser.error().Is(ErrAgentPlatformQueuedRunNotFound));
  auto wrongThread = ClaimAgentPlatformQueuedRunByID(store_, ctx_, "p1", "t2", b.QueueID, 7);
  EXPECT_TRUE(!wrongThread && wrongThread.error().Is(ErrAgentPlatformQueuedRunNotFound));
  auto claimed = ClaimAgentPlatformQueuedRunByID(store_, ctx_, "p1", "t1", b.QueueID, 7);
  ZELNOR_ASSERT_OK(claimed);
  EXPECT_EQ(claimed->Status, "starting");
  EXPECT_FALSE(QueuedRun(store_, a.QueueID).AutoDrainPaused);
  // The row is starting by now, so a second claim is refused; this is what keeps two callers from
  // starting the same row.
  auto again = ClaimAgentPlatformQueuedRunByID(store_, ctx_, "p1", "t1", b.QueueID, 7);
  EXPECT_TRUE(!again && again.error().Is(ErrAgentPlatformQueuedRunNotPending));
}

// A row's lane is read from its payload and, if there is none, from the start contract of the
// thread's run. It is compared with the caller's scope, and where neither source gives a lane any
// scope may take the row.
TEST_P(QueueTest, ClaimNextFollowsPromotionAndScope) {
  // A run of thread t-run whose start contract names lane-a.
  AgentPlatformRunPO run;
  run.RunID = "run-1";
  run.ThreadID = "t-run";
  run.Status = "running";
  // The spaces around the lane are deliberate: a later case expects it to match the scope
  // "lane-a", so the value has to be trimmed before it is compared.
  run.ContinuationContextJSON = orm::Json(
      R"({"other":1,"native_protocol_start":{"protocol":"p","backend_lane":" lane-a "}})");
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &run));
  // Threads whose latest run carries no start member, or a context that does not decode.
  for (auto [id, thread, context] :
       {std::tuple{"run-2", "t-nostart", R"({"other":1})"},
        std::tuple{"run-3", "t-broken", R"([1,2])"},
        std::tuple{"run-4", "t-nolane", R"({"native_protocol_start":{"protocol":"p"}})"}}) {
    AgentPlatformRunPO r;
    r.RunID = id;
    r.ThreadID = thread;
    r.Status = "running";
    r.ContinuationContextJSON = orm::Json(context);
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &r));
  }

  struct Case {
    std::string name;
    std::string thread;
    std::vector<std::string> payloads;  // queued in order
    std::string promotedTask;           // bound to the second row when not empty
    std::string scope;
    int claimed;  // index of the claimed row, -1 for none
  };
  const std::string laneA = R"({"metadata":{"queue_backend_lane":"lane-a"}})";
  const std::string laneB = R"({"metadata":{"queue_backend_lane":"lane-b"}})";
  const std::string plain = R"({"text":"x"})";
  // The head of the queue decides alone. In s2 the first row belongs to lane-b, so a lane-a caller
  // gets nothing even though a lane-a row waits behind it; skipping ahead would break the order of
  // the thread.
  std::vector<Case> cases = {
      {"no scope takes the first", "s1", {laneB, laneA}, "", "", 0},
      {"first row's lane differs: none", "s2", {laneB, laneA}, "", "lane-a", -1},
      {"first row's lane matches", "s3", {laneA, laneB}, "", "lane-a", 0},
      {"no lane, no run: any scope", "s4", {plain}, "", "lane-z", 0},
      {"no lane, run lane matches", "t-run", {plain}, "", "lane-a", 0},
      {"no lane, run lane differs", "t-run", {plain}, "", "lane-b", -1},
      {"no lane, run without start member", "t-nostart", {plain}, "", "lane-b", 0},
      {"no lane, run context not an object", "t-broken", {plain}, "", "lane-b", 0},
      {"no lane, start contract without lane", "t-nolane", {plain}, "", "lane-b", 0},
      {"promoted row first", "s5", {plain, plain}, "task-1", "", 1},
  };
  for (const Case& c : cases) {
    std::vector<AgentPlatformQueuedRunPO> rows;
    for (size_t i = 0; i < c.payloads.size(); ++i) {
      // The client id includes the case's name because t-run serves two cases. A repeated id would
      // be answered with the earlier case's canceled row instead of a new pending one.
      rows.push_back(
          MustEnqueue(store_, QueuedRunInput(c.thread, c.name + std::to_string(i), c.payloads[i])));
    }
    if (!c.promotedTask.empty()) {
      ZELNOR_ASSERT_OK(BindAgentPlatformQueuedRunPromoteAfterCancel(
          store_, ctx_, c.thread, rows[1].QueueID, c.promotedTask));
    }
    auto got = ClaimNextDrainableAgentPlatformQueuedRun(store_, ctx_, "p1", c.thread,
                                                        c.promotedTask, {c.scope});
    ZELNOR_ASSERT_OK(got) << c.name << ": " << got.error().Text();
    if (c.claimed < 0) {
      EXPECT_FALSE(got->has_value()) << c.name;
    } else {
      ASSERT_TRUE(got->has_value()) << c.name;
      EXPECT_EQ((*got)->QueueID, rows[c.claimed].QueueID) << c.name;
    }
    // Clear the thread for the next case.
    ZELNOR_ASSERT_OK(db_.Exec(
        ctx_, "UPDATE agent_platform_queued_runs SET status = 'canceled' WHERE thread_id = ?",
        c.thread));
  }
  // A promoted task that no pending row carries: none, though rows are pending.
  MustEnqueue(store_, QueuedRunInput("s6", "x"));
  // Naming a promoted task narrows the claim to rows bound to it. There is no fallback to the
  // first pending row, so the caller has to handle an empty result.
  auto none = ClaimNextDrainableAgentPlatformQueuedRun(store_, ctx_, "p1", "s6", "task-9", {});
  ZELNOR_ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  // The row bound to task-1 was canceled when its case was cleared, and a binding left on a
  // finished row no longer counts as a promotion.
  EXPECT_TRUE(*HasPromotedAgentPlatformQueuedRun(store_, ctx_, "p1", "s5", "task-1") == false);
}

// Within a thread a task promotes one row at a time, so binding it to b takes it away from a.
// Binding the same row twice is allowed, also with a pause in between.
TEST_P(QueueTest, PromoteBindingMovesTheTaskAndRefusesFinishedRows) {
  AgentPlatformQueuedRunPO a = MustEnqueue(store_, QueuedRunInput("t1", "a"));
  AgentPlatformQueuedRunPO b = MustEnqueue(store_, QueuedRunInput("t1", "b"));
  AgentPlatformQueuedRunPO other = MustEnqueue(store_, QueuedRunInput("t2", "o"));
  ZELNOR_ASSERT_OK(
      BindAgentPlatformQueuedRunPromoteAfterCancel(store_, ctx_, "t1", a.QueueID, "T"));
  ZELNOR_ASSERT_OK(PauseAgentPlatformQueuedRunsForThread(store_, ctx_, "p1", "t1"));
  ZELNOR_ASSERT_OK(
      BindAgentPlatformQueuedRunPromoteAfterCancel(store_, ctx_, "t1", a.QueueID, "T"));
  // This form also stores where the run is to go and replaces the payload. The padded backend id
  // must come back as "be-1".
  ZELNOR_ASSERT_OK(BindAgentPlatformQueuedRunPromoteAfterCancelWithRouting(
      store_, ctx_, "t1", b.QueueID, "T", std::string_view(" be-1 "), std::string_view(""),
      R"({"text":"new"})"));
  AgentPlatformQueuedRunPO ra = QueuedRun(store_, a.QueueID);
  AgentPlatformQueuedRunPO rb = QueuedRun(store_, b.QueueID);
  EXPECT_EQ(ra.PromoteAfterCancelTaskID, "");
  EXPECT_EQ(rb.PromoteAfterCancelTaskID, "T");
  EXPECT_EQ(rb.Status, "pending");
  // The thread was paused after the first binding, so the promotion has to lift the pause or b
  // could not be drained.
  EXPECT_FALSE(rb.AutoDrainPaused);
  EXPECT_EQ(rb.RoutingBackendID, "be-1");
  // Compared as JSON, so the check does not depend on how a database spaces or orders the stored
  // text.
  EXPECT_TRUE(queuedRunPayloadJSONEqual(rb.PayloadJSON.text, R"({"text":"new"})"));
  auto promoted = GetPromotedAgentPlatformQueuedRun(store_, ctx_, "p1", "t1", "T");
  ASSERT_TRUE(promoted.has_value() && promoted->has_value());
  EXPECT_EQ((*promoted)->QueueID, b.QueueID);
  EXPECT_TRUE(*HasPromotedAgentPlatformQueuedRun(store_, ctx_, "p1", "t1", "T"));

  // A started row is not brought back, and the unbinding of the others rolls back with it.
  SetStatus(a.QueueID, "started");
  Status st = BindAgentPlatformQueuedRunPromoteAfterCancel(store_, ctx_, "t1", a.QueueID, "T");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrAgentPlatformQueuedRunNotPending));
  EXPECT_EQ(QueuedRun(store_, a.QueueID).Status, "started");
  EXPECT_EQ(QueuedRun(store_, b.QueueID).PromoteAfterCancelTaskID, "T");
  // A row of another thread, and an unknown id, change nothing.
  ZELNOR_EXPECT_OK(
      BindAgentPlatformQueuedRunPromoteAfterCancel(store_, ctx_, "t1", other.QueueID, "U"));
  // The call succeeded although the row belongs to t2 and was named through t1. Success therefore
  // does not prove that a row was bound; a caller that needs to know has to look it up.
  EXPECT_EQ(QueuedRun(store_, other.QueueID).PromoteAfterCancelTaskID, "");
  ZELNOR_EXPECT_OK(
      BindAgentPlatformQueuedRunPromoteAfterCancel(store_, ctx_, "t1", "qrun_none", "U"));
}

// Both calls act on a row that a claim has made starting. Repeating one that has already taken
// effect succeeds, while a call that would contradict the present state is refused.
TEST_P(QueueTest, MarkStartedAndRevertChangeOnlyAStartingRow) {
  AgentPlatformQueuedRunPO a = MustEnqueue(store_, QueuedRunInput("t1", "a"));
  AgentPlatformQueuedRunPO b = MustEnqueue(store_, QueuedRunInput("t1", "b"));
  // A pending row is not marked.
  Status early = MarkAgentPlatformQueuedRunStarted(store_, ctx_, a.QueueID, "r1", "k1");
  EXPECT_TRUE(!early.ok() && early.error().Is(ErrAgentPlatformQueuedRunNotPending));
  auto claimed = ClaimNextDrainableAgentPlatformQueuedRun(store_, ctx_, "p1", "t1", "", {});
  ASSERT_TRUE(claimed.has_value() && claimed->has_value());
  // The run id is padded on purpose and must be stored as "r1", or the repeat below would be taken
  // for a different run.
  ZELNOR_ASSERT_OK(MarkAgentPlatformQueuedRunStarted(store_, ctx_, a.QueueID, " r1 ", "k1"));
  AgentPlatformQueuedRunPO started = QueuedRun(store_, a.QueueID);
  EXPECT_EQ(started.Status, "started");
  EXPECT_EQ(started.StartedRunID, "r1");
  EXPECT_EQ(started.StartedTaskID, "k1");
  ZELNOR_EXPECT_OK(MarkAgentPlatformQueuedRunStarted(store_, ctx_, a.QueueID, "r1", "k1"));
  // Other ids would mean a second run for the same row, so the call is refused and the first ids
  // stay.
  Status other = MarkAgentPlatformQueuedRunStarted(store_, ctx_, a.QueueID, "r2", "k2");
  EXPECT_TRUE(!other.ok() && other.error().Is(ErrAgentPlatformQueuedRunNotPending));
  EXPECT_EQ(QueuedRun(store_, a.QueueID).StartedRunID, "r1");
  // An unknown id is no error, in contrast to a known row in the wrong state.
  ZELNOR_EXPECT_OK(MarkAgentPlatformQueuedRunStarted(store_, ctx_, "qrun_none", "r", "k"));

  // A started row is not reverted.
  Status revertStarted =
      RevertAgentPlatformQueuedRunOnPreflightError(store_, ctx_, "t1", a.QueueID, "E", "m");
  EXPECT_TRUE(!revertStarted.ok() && revertStarted.error().Is(ErrAgentPlatformQueuedRunNotPending));
  EXPECT_EQ(QueuedRun(store_, a.QueueID).Status, "started");
  // The refused revert must not leave half its work behind: b would be paused if the pause were
  // applied without the status change.
  EXPECT_FALSE(QueuedRun(store_, b.QueueID).AutoDrainPaused);

  // A starting row is reverted, and the thread stops draining until someone acts.
  AgentPlatformQueuedRunPO c = MustEnqueue(store_, QueuedRunInput("t1", "c"));
  auto claimB = ClaimNextDrainableAgentPlatformQueuedRun(store_, ctx_, "p1", "t1", "", {});
  ASSERT_TRUE(claimB.has_value() && claimB->has_value());
  // a is started and no longer waits, so b is now the first pending row.
  EXPECT_EQ((*claimB)->QueueID, b.QueueID);
  ZELNOR_ASSERT_OK(RevertAgentPlatformQueuedRunOnPreflightError(store_, ctx_, "t1", b.QueueID,
                                                                " E1 ", " too big "));
  AgentPlatformQueuedRunPO rb = QueuedRun(store_, b.QueueID);
  EXPECT_EQ(rb.Status, "pending");
  EXPECT_TRUE(rb.AutoDrainPaused);
  EXPECT_EQ(rb.ErrorCode, "E1");
  EXPECT_EQ(rb.ErrorMessage, "too big");
  // The pause reaches rows that did not fail themselves; otherwise the next drain would go past b
  // and start c out of turn.
  EXPECT_TRUE(QueuedRun(store_, c.QueueID).AutoDrainPaused);
  // b is already pending again, and repeating the same revert is accepted, so a caller may retry
  // it.
  ZELNOR_EXPECT_OK(
      RevertAgentPlatformQueuedRunOnPreflightError(store_, ctx_, "t1", b.QueueID, "E1", "too big"));
  auto none = ClaimNextDrainableAgentPlatformQueuedRun(store_, ctx_, "p1", "t1", "", {});
  ZELNOR_ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  ZELNOR_ASSERT_OK(
      BindAgentPlatformQueuedRunPromoteAfterCancel(store_, ctx_, "t1", c.QueueID, "T"));
  // No task is named, yet the claim returns c ahead of the older b: the binding made c drainable
  // in a thread that gave nothing a moment ago.
  auto promoted = ClaimNextDrainableAgentPlatformQueuedRun(store_, ctx_, "p1", "t1", "", {});
  ASSERT_TRUE(promoted.has_value() && promoted->has_value());
  EXPECT_EQ((*promoted)->QueueID, c.QueueID);
}

// Fixes what counts as the same payload, on which the choice between replay and conflict rests.
TEST(QueuedRunPayloadTest, EqualityTable) {
  struct Case {
    std::string name;
    std::string a, b;
    bool equal;
  };
  // Numbers are compared by exact value. 9007199254740993 is 2^53 + 1, which a double would round
  // to 9007199254740992, so comparing doubles would call the two equal; 1, 1.0 and 1e0 are the
  // same number and must match. Text that does not decode falls back to a comparison of bytes, so
  // one added space makes it differ.
  std::vector<Case> cases = {
      {"key order", R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
      {"white space", R"({"a":[1,2]})", " { \"a\" : [ 1 , 2 ] }\n", true},
      {"lane member", R"({"a":1,"metadata":{"queue_backend_lane":"x"}})", R"({"a":1})", true},
      {"lane beside other metadata", R"({"metadata":{"k":1,"queue_backend_lane":"x"}})",
       R"({"metadata":{"k":1}})", true},
      {"empty metadata", R"({"a":1,"metadata":{}})", R"({"a":1})", false},
      {"1 and 1.0", R"({"n":1})", R"({"n":1.0})", true},
      {"1 and 1e0", R"({"n":1})", R"({"n":1e0})", true},
      {"above 2^53", R"({"n":9007199254740993})", R"({"n":9007199254740992})", false},
      {"above 2^53, equal", R"({"n":9007199254740993})", R"({"n":9007199254740993.0})", true},
      {"undecodable", R"({"a":)", R"({"a":)", true},  // equal bytes
      {"undecodable, other spacing", R"({"a":)", R"({ "a":)", false},
      {"one undecodable", R"({"a":1)", R"({"a":1})", false},
      {"arrays keep order", R"([1,2])", R"([2,1])", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(queuedRunPayloadJSONEqual(c.a, c.b), c.equal) << c.name;
    // The comparison must not depend on which side is the stored payload and which the new one.
    EXPECT_EQ(queuedRunPayloadJSONEqual(c.b, c.a), c.equal) << c.name;
  }
}

// Reading and removing the lane follow different rules. The lane counts only as a string and is
// trimmed, so 7 gives none, but removal takes the member out whatever its type and drops metadata
// if that leaves it empty.
TEST(QueuedRunPayloadTest, LaneExtractionAndRemoval) {
  struct Case {
    std::string raw;
    std::string lane;
    std::string stripped;
  };
  std::vector<Case> cases = {
      {"", "", ""},
      {"  ", "", "  "},
      {"not json", "", "not json"},
      {"[1]", "", "[1]"},
      {R"({"metadata":"x"})", "", R"({"metadata":"x"})"},
      {R"({"metadata":{"queue_backend_lane":7}})", "", "{}"},
      {R"({"z":1, "metadata":{"queue_backend_lane":" a "}})", "a", R"({"z":1})"},
      {R"({"z":{"y":1,"x":2},"metadata":{"k":"<>","queue_backend_lane":"a"}, "n":1.50})", "a",
       R"({"metadata":{"k":"\u003c\u003e"},"n":1.50,"z":{"x":2,"y":1}})"},
      {R"( {"b":1, "a":2} )", "", R"( {"b":1, "a":2} )"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractQueuedRunBackendLane(c.raw), c.lane) << c.raw;
    EXPECT_EQ(StripQueuedRunBackendLane(c.raw), c.stripped) << c.raw;
  }
}

// The check goes by the message, since the two databases word a missing table differently. Letter
// case is ignored, as the capitals in the PostgreSQL text show, and an empty error is not taken
// for a missing table.
TEST(QueuedRunPayloadTest, MissingTableErrors) {
  EXPECT_TRUE(
      IsMissingQueuedRunsTableError(Error::New("no such table: agent_platform_queued_runs")));
  EXPECT_TRUE(IsMissingQueuedRunsTableError(
      Error::New("ERROR: relation \"agent_platform_queued_runs\" DOES NOT EXIST")));
  EXPECT_FALSE(IsMissingQueuedRunsTableError(Error::New("syntax error")));
  EXPECT_FALSE(IsMissingQueuedRunsTableError(Error()));
}

}  // namespace
}  // namespace zelnor::database
