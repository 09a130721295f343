/*
 * Drives ticket cancellation and the reconciler's claims against a real PostgreSQL database,
 * through a fixture that admits, reserves and submits tickets and can dump table contents. A
 * typical test builds tickets, cancels or claims them, then compares rows, pool counts and run
 * budgets, or compares two dumps to prove that nothing was written. The failure tests break a run
 * cancellation by an injected error, by a terminated backend or by too many tickets, and expect
 * the run's own update to be rolled back too. Times are passed explicitly, so being due and the 60
 * s claim are tested without waiting.
 */
#include "zelnor/workflow/freequeue/cancel.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/plan_check.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/value.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/orm/errors.h"
#include "zelnor/workflow/freequeue/flow_testing.h"

namespace zelnor::workflow {
namespace {

namespace fg = freegeneration;
using std::chrono::seconds;
using testsupport::FreeFlowTest;
using ::zelnor::testsupport::NthStatement;
using ::zelnor::testsupport::RunAtOnce;
using ::zelnor::testsupport::StatementPause;

// Adds to the shared ticket fixture a run cancellation in its real transaction shape and a fast
// way to multiply tickets. CancelRun takes the session as an argument so that a test can run it on
// a separate connection and pause it there.
class FreeCancelTest : public FreeFlowTest {
 protected:
  // Cancels run-1 as the run cancellation does: the run's update, then its tickets, in one
  // transaction of `db`.
  Status CancelRun(const orm::Session& db, const Time& now, const std::string& run = "run-1") {
    return db.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      // The run's update comes first because CancelCanvasFreeRunTx relies on the caller already
      // holding the lock on the run's row. An unknown run matches no row here without an error, so
      // its failure comes from the call below.
      Result<int64_t> updated = tx.Exec(
          ctx_, "UPDATE workflow_runs SET status = 'canceled' WHERE workflow_run_id = ?", run);
      if (!updated) return Fail(updated.error());
      return CancelCanvasFreeRunTx(tx, ctx_, run, now);
    });
  }

  // n more waiting tickets of run-1 copied from the ticket `from`, counted in its pools and budget.
  void CopyTickets(const std::string& from, int n, const std::string& tag) {
    // The column list is read from the schema, so the copy stays complete when the table gains a
    // column. The id is left out so that the database assigns a new one to each copy.
    Result<orm::ResultSet> cols = db_.Query(
        ctx_,
        "SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM "
        "information_schema.columns "
        "WHERE table_name = 'canvas_free_generation_admissions' AND column_name <> 'id' AND "
        "table_schema = current_schema()");
    ZELNOR_ASSERT_OK(cols);
    const std::string list = cols->At(0, 0).text();
    std::string select;
    size_t start = 0;
    // Splits the comma list; the last name has no comma, so its end is the list's size and start
    // then passes it. For "a,b" (size 3) start goes 0, 2, 4 and the loop ends.
    while (start <= list.size()) {
      size_t end = list.find(',', start);
      if (end == std::string::npos) end = list.size();
      const std::string c = list.substr(start, end - start);
      if (!select.empty()) select += ",";
      // Both identifiers get the tag and the series number, so copies made with different tags
      // don't collide: tag "b" and n = 1 give the source's ticket id followed by "-b1".
      if (c == "ticket_id" || c == "node_run_id") {
        select += "a." + c + " || '-" + tag + "' || g";
      } else if (c == "utc_usage_day" || c == "daily_usage_sequence") {
        // A copied day and sequence would repeat the source's pair, which has to be unique per
        // actor.
        select += "NULL";
      } else {
        select += "a." + c;
      }
      start = end + 1;
    }
    // The join with generate_series turns the one source row into n rows.
    ZELNOR_ASSERT_OK(
        db_.Exec(ctx_,
                 "INSERT INTO canvas_free_generation_admissions (" + list + ") SELECT " + select +
                     " FROM canvas_free_generation_admissions a, generate_series(1, ?) g WHERE "
                     "a.ticket_id = ?",
                 n, from));
    // Inserting rows directly bypasses the admission code, so both pools' waiting counts are
    // raised here by hand; cancellation later takes each copy out of them again.
    ZELNOR_ASSERT_OK(
        db_.Exec(ctx_,
                 "UPDATE canvas_free_generation_pools SET waiting_count = waiting_count + ? "
                 "WHERE pool_key IN ('img','ws-1')",
                 n));
    // Limit and reservation rise by the same amount, n times the source's reserved history, so the
    // budget's free room stays as it was and the cancellation can return the full reservation to
    // zero.
    ZELNOR_ASSERT_OK(
        db_.Exec(ctx_,
                 "UPDATE canvas_free_generation_run_budgets SET event_limit = event_limit + ? * "
                 "(SELECT history_reserved FROM canvas_free_generation_admissions WHERE ticket_id "
                 "= ?), "
                 "reserved_events = reserved_events + ? * (SELECT history_reserved FROM "
                 "canvas_free_generation_admissions WHERE ticket_id = ?) WHERE workflow_run_id = "
                 "'run-1'",
                 n, from, n, from));
  }

  // The run's own tables, given to Dump where a cancellation must roll back: the change of
  // workflow_runs made before the tickets are touched has to vanish as well.
  std::vector<std::string> RunTables() {
    return {"workflow_runs", "workflow_node_runs", "node_execution_jobs"};
  }
};

// Covers the two cases where cancellation succeeds without effect: a node run that never had a
// ticket, and a ticket already released by its provider's finish. Equal dumps show that not even a
// timestamp of the dumped rows moved.
TEST_F(FreeCancelTest, NoTicketOrAFinalTicketWritesNothing) {
  const std::string before = Dump();
  ZELNOR_ASSERT_OK(CancelCanvasFreeTicket(*store_, ctx_, NodeRunOf("run-1", 0), clock_.Now()));
  EXPECT_EQ(Dump(), before);
  Time now;
  fg::Ticket t = Submitting(0, &now, "job");
  ZELNOR_ASSERT_OK(FinishCanvasFreeProvider(*store_, ctx_, t.ID, 1, now));
  const std::string released = Dump();
  statements_.Clear();
  ZELNOR_ASSERT_OK(CancelCanvasFreeTicket(*store_, ctx_, t.NodeRunID, now));
  EXPECT_EQ(Dump(), released);
}

// A reserved ticket hasn't reached the provider, so cancellation can end it at once and hand back
// its slot, its place in the pools and its history reservation.
TEST_F(FreeCancelTest, AReservedTicketGivesEverythingBack) {
  Time now;
  fg::Ticket t = Reserved(0, &now);
  ZELNOR_ASSERT_OK(CancelCanvasFreeTicket(*store_, ctx_, t.NodeRunID, now));
  const CanvasFreeAdmissionPO row = Row(t.ID);
  EXPECT_EQ(row.Ticket.State, "canceled");
  EXPECT_TRUE(row.Ticket.CancelRequested);
  EXPECT_FALSE(row.Ticket.SlotHeld);
  EXPECT_EQ(row.HistoryReserved, 0);
  EXPECT_EQ(PoolRow(kFreePoolAbility, "img").InUseCount, 0);
  EXPECT_EQ(PoolRow(kFreePoolWorkspace, "ws-1").WaitingCount, 0);
  EXPECT_EQ(BudgetRow("run-1").ReservedEvents, 0);
  // A late return of the same reservation is refused as stale; accepting it would give the slot
  // back a second time and push the pool's count below the truth.
  ASSERT_TRUE(ReturnCanvasFreeReservation(*store_, ctx_, t.ID, 1, now.Add(seconds(3600)))
                  .error()
                  .Is(fg::ErrStaleAllocation));
  EXPECT_TRUE(DispatchCanvasFree(*store_, ctx_, "prod", "img", now, 10)->empty());
  EXPECT_TRUE(DispatchCanvasFree(*store_, ctx_, "prod", "img", now, 10)->empty());
  EXPECT_TRUE(FreeInvariantViolations().empty());
}

// Once submitted, the provider may already be working, so cancellation only marks the ticket and
// keeps its slot. The slot is freed when the provider's finish is recorded, which moves the ticket
// from "outcome_unknown" to "released".
TEST_F(FreeCancelTest, ASubmittedTicketWaitsForItsOutcome) {
  Time now;
  fg::Ticket t = Submitting(0, &now, "job");
  ZELNOR_ASSERT_OK(BindCanvasFreePrimaryProviderTask(*store_, ctx_, t.ID, 1, "task"));
  const Time later = now.Add(seconds(7));
  ZELNOR_ASSERT_OK(CancelCanvasFreeTicket(*store_, ctx_, t.NodeRunID, later));
  CanvasFreeAdmissionPO row = Row(t.ID);
  EXPECT_EQ(row.Ticket.State, "outcome_unknown");
  EXPECT_TRUE(row.Ticket.SlotHeld);
  // The check is due at the moment of cancellation, now + 7 s, so the reconciler can look for the
  // outcome straight away.
  EXPECT_EQ(row.Ticket.NextCheckAt, later);
  EXPECT_EQ(PoolRow(kFreePoolAbility, "img").InUseCount, 1);
  // Canceling again isn't an error: the state and slot stay, and the next check moves to the
  // second call's time, now + 8 s.
  ZELNOR_ASSERT_OK(CancelCanvasFreeTicket(*store_, ctx_, t.NodeRunID, later.Add(seconds(1))));
  EXPECT_EQ(Row(t.ID).Ticket.NextCheckAt, later.Add(seconds(1)));
  ZELNOR_ASSERT_OK(FinishCanvasFreeProvider(*store_, ctx_, t.ID, 1, later));
  EXPECT_EQ(Row(t.ID).Ticket.State, "released");
  EXPECT_TRUE(FreeInvariantViolations().empty());
}

// Puts a submitted, a reserved and a waiting ticket in one run and a fourth ticket in another. The
// submitted one ends as "outcome_unknown", the two unsubmitted ones as "canceled", and the other
// run's ticket keeps waiting although it may share a pool with them.
TEST_F(FreeCancelTest, TheRunCancellationEndsEveryOpenTicketOfTheRun) {
  Time now;
  fg::Ticket submitted = Submitting(0, &now, "job");
  fg::Ticket reserved = Reserved(1, &now);
  fg::Ticket waiting = Admit(1, 2);
  fg::Ticket other = Admit(2, 0);
  ZELNOR_ASSERT_OK(CancelRun(db_, now));
  EXPECT_EQ(Row(submitted.ID).Ticket.State, "outcome_unknown");
  EXPECT_EQ(Row(reserved.ID).Ticket.State, "canceled");
  EXPECT_EQ(Row(waiting.ID).Ticket.State, "canceled");
  EXPECT_EQ(Row(other.ID).Ticket.State, "waiting");
  EXPECT_TRUE(FreeInvariantViolations().empty());
}

// Checks the two conditions under which the run cancellation skips tickets, a run of another
// origin and an absent ticket table, and then a run that doesn't exist, which is an error.
TEST_F(FreeCancelTest, RunsWithoutFreeOriginOrTableAreLeftAlone) {
  Admit(1, 0);
  ZELNOR_ASSERT_OK(db_.Exec(
      ctx_, "UPDATE workflow_runs SET canvas_free_origin = '' WHERE workflow_run_id = 'run-1'"));
  const std::string before = Dump();
  ZELNOR_ASSERT_OK(CancelRun(db_, clock_.Now()));
  EXPECT_EQ(Dump(), before);
  // Restores the origin so that the absent table is the only reason left for skipping the tickets.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "UPDATE workflow_runs SET canvas_free_origin = 'interactive_canvas'"));
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "ALTER TABLE canvas_free_generation_admissions RENAME TO parked"));
  // A non-fatal check, so that the table gets its name back even if the cancellation fails.
  ZELNOR_EXPECT_OK(CancelRun(db_, clock_.Now()));
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "ALTER TABLE parked RENAME TO canvas_free_generation_admissions"));
  EXPECT_EQ(Row("t-" + NodeRunOf("run-1", 0)).Ticket.State, "waiting");
  EXPECT_TRUE(CancelRun(db_, clock_.Now(), "missing").error().Is(orm::ErrRecordNotFound));
}

// 20,000 open tickets are canceled in one transaction; 20,001 fail the whole cancellation.
TEST_F(FreeCancelTest, TheRunCancellationIsBoundedAt20000Tickets) {
  // One admitted ticket plus 19,999 and 1 copies makes 20,001, one above the limit. The last copy
  // has its own tag so that it can be closed by name below.
  fg::Ticket t = Admit(1, 0);
  CopyTickets(t.ID, 19999, "a");
  CopyTickets(t.ID, 1, "b");
  const std::string before = Dump(RunTables());
  Status too_many = CancelRun(db_, clock_.Now());
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().Text(),
            "free generation run exceeds history-bounded cancellation size");
  // The limit is found after the run's update, so equal dumps show that the run's status was
  // rolled back with the rest.
  EXPECT_EQ(Dump(RunTables()), before);
  // Closing one waiting ticket leaves exactly 20,000 open, which the limit still admits. It's
  // closed as "canceled" too, hence the 20,001 canceled rows counted below.
  ZELNOR_ASSERT_OK(
      CloseCanvasFreeUnsubmitted(*store_, ctx_, t.ID + "-b1", "canceled", clock_.Now()));
  ZELNOR_ASSERT_OK(CancelRun(db_, clock_.Now()));
  EXPECT_EQ(CountRows("canvas_free_generation_admissions WHERE status = 'canceled'"), 20001);
  // The copies share one (empty) daily sequence, so only pools and budget are checked here.
  EXPECT_EQ(PoolRow(kFreePoolAbility, "img").WaitingCount, 0);
  EXPECT_EQ(PoolRow(kFreePoolWorkspace, "ws-1").WaitingCount, 0);
  EXPECT_EQ(BudgetRow("run-1").ReservedEvents, 0);
}

// Each statement of a whole-run cancellation, failed in turn, leaves run, tickets and pools as
// they were.
TEST_F(FreeCancelTest, AFailedRunCancellationChangesNothing) {
  Time now;
  Submitting(0, &now, "job");
  Reserved(1, &now);
  Admit(1, 2);
  statements_.Clear();
  ZELNOR_ASSERT_OK(CancelRun(db_, now));
  // A clean cancellation first gives the number of statements, which bounds the failure positions
  // tried in the loop.
  const size_t statements = statements_.Sql().size();
  for (size_t n = 1; n < statements; ++n) {
    SCOPED_TRACE(n);
    // Every round starts from a new fixture with the same tickets in the same order, so that
    // position n meets the same statement as in the counted run.
    TearDown();
    SetUp();
    Submitting(0, &now, "job");
    Reserved(1, &now);
    Admit(1, 2);
    const std::string fresh = Dump(RunTables());
    statements_.FailAt(n, Errorf("injected"));
    EXPECT_FALSE(CancelRun(db_, now).ok());
    EXPECT_EQ(Dump(RunTables()), fresh);
  }
}

// A backend ended in the middle of a run cancellation leaves everything as it was.
TEST_F(FreeCancelTest, ABackendEndedMidCancellationChangesNothing) {
  Time now;
  Submitting(0, &now, "job");
  Reserved(1, &now);
  Admit(1, 2);
  const std::string before = Dump(RunTables());
  // Holds the worker where it first reads the run budget. By the lock order the pools are locked
  // by then and the tickets aren't, and the run's update is made but uncommitted.
  StatementPause pause(NthStatement("SELECT \"canvas_free_generation_run_budgets\"", 1));
  orm::Options options;
  options.observer = pause.Observer();
  // The cancellation needs its own session: its connection is to be killed while db_ stays usable
  // for the kill and the final dump.
  Result<orm::Session> paused = OpenSession(options);
  ZELNOR_ASSERT_OK(paused);
  Status result = Ok();
  std::thread worker([&] { result = CancelRun(*paused, now); });
  ASSERT_TRUE(pause.WaitReached());
  // A backend held between two statements of an open transaction shows as "idle in transaction",
  // which singles out the paused one; the asking backend is excluded by its pid.
  Result<orm::ResultSet> ended =
      db_.Query(ctx_,
                "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
                "current_database() AND "
                "pid <> pg_backend_pid() AND state LIKE 'idle in transaction%'");
  ZELNOR_ASSERT_OK(ended);
  EXPECT_EQ(ended->size(), 1u);
  // The worker can go on only now, and its next use of the dead connection fails. Joining it
  // before reading result keeps the two threads from racing on that variable.
  pause.Release();
  worker.join();
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(Dump(RunTables()), before);
}

// Two reconcilers claim at the same instant, then the same tickets are claimed again after the 60
// s have passed, which also makes the first claim's version stale.
TEST_F(FreeCancelTest, ReconcilersClaimEachDueTicketOnce) {
  for (int i = 0; i < 6; ++i) Admit(1, i);
  const Time now = Eligible();
  std::vector<Store> stores;
  for (int i = 0; i < 2; ++i) {
    orm::Options options;
    // Each store has a session of its own with one connection, so the two claims really compete in
    // the database.
    options.max_open = 1;
    Result<orm::Session> s = OpenSession(options);
    ZELNOR_ASSERT_OK(s);
    stores.emplace_back(*s);
  }
  // Each thread writes only its own element, so no lock is needed. A failed claim leaves its
  // element empty and shows up in the total below.
  std::vector<std::vector<fg::Ticket>> got(2);
  RunAtOnce(2, [&](int i) {
    Result<std::vector<fg::Ticket>> r =
        ListCanvasFreeReconcileCandidates(stores[i], ctx_, "prod", now, 10);
    if (r) got[i] = *r;
  });
  std::set<std::string> seen;
  for (const auto& list : got) {
    for (const fg::Ticket& t : list) {
      // How the six tickets are split between the two is left open; only a ticket handed out twice
      // is wrong. Version 1 means one successful compare-and-set from 0.
      EXPECT_TRUE(seen.insert(t.ID).second) << t.ID;
      EXPECT_EQ(t.ReconcileVersion, 1);
    }
  }
  EXPECT_EQ(seen.size(), 6u);
  // The claim made the tickets due at now + 60 s, so 59 s finds none and 60 s finds all six: the
  // boundary itself counts as due.
  EXPECT_TRUE(
      ListCanvasFreeReconcileCandidates(*store_, ctx_, "prod", now.Add(seconds(59)), 10)->empty());
  Result<std::vector<fg::Ticket>> due =
      ListCanvasFreeReconcileCandidates(*store_, ctx_, "prod", now.Add(seconds(60)), 10);
  ZELNOR_ASSERT_OK(due);
  ASSERT_EQ(due->size(), 6u);
  // The second claim raised the version to 2; setting the copy back to 1 stands for a reconciler
  // still holding the first claim, whose schedule must be refused.
  fg::Ticket stale = due->front();
  stale.ReconcileVersion = 1;
  EXPECT_TRUE(
      ScheduleCanvasFreeReconcile(*store_, ctx_, stale, now).error().Is(fg::ErrStaleAllocation));
  ZELNOR_ASSERT_OK(ScheduleCanvasFreeReconcile(*store_, ctx_, due->front(), now.Add(seconds(5))));
  EXPECT_EQ(Row(stale.ID).Ticket.NextCheckAt, now.Add(seconds(5)));
}

// At 10^5 tickets of one scope, 35,000 of them open and due in all five open states, the claim's
// selection reads about its limit of rows through an index in the claim's order.
TEST_F(FreeCancelTest, TheReconcileClaimReadsItsLimitThroughAnIndex) {
  fg::Ticket t = Admit(1, 0);
  // An hour ahead of the clock, so that the seeded due times can be placed on both sides of it.
  const Time now = clock_.Now().Add(std::chrono::hours(1));
  Result<orm::ResultSet> cols = db_.Query(
      ctx_,
      "SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM "
      "information_schema.columns "
      "WHERE table_name = 'canvas_free_generation_admissions' AND column_name NOT IN ('id', "
      "'ticket_id', 'node_run_id', 'status', 'next_check_at') AND table_schema = current_schema()");
  ZELNOR_ASSERT_OK(cols);
  const std::string list = cols->At(0, 0).text();
  std::string select;
  for (size_t start = 0; start <= list.size();) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    const std::string c = list.substr(start, end - start);
    // The copies take no daily sequence (one actor's sequences are unique).
    const bool daily = c == "utc_usage_day" || c == "daily_usage_sequence";
    select += (select.empty() ? "" : ",") + (daily ? std::string("NULL") : "a." + c);
    start = end + 1;
  }
  // Seven in twenty open and due (the five open states in turn), the rest final, or open and due
  // only later.
  ZELNOR_ASSERT_OK(db_.Exec(
      ctx_,
      "INSERT INTO canvas_free_generation_admissions (" + list +
          ", ticket_id, node_run_id, status, next_check_at) SELECT " + select +
          ", 'seed-' || g, 'seed-node-' || g, CASE WHEN g % 20 < 7 THEN "
          "(ARRAY['waiting','reserved',"
          "'submitting','running','outcome_unknown'])[g % 5 + 1] WHEN g % 20 < 9 THEN 'waiting' "
          "ELSE (ARRAY['released','canceled','queue_expired','failed_unsubmitted'])[g % 4 + 1] "
          "END, "
          "CASE WHEN g % 20 < 7 THEN ?::timestamptz - g * interval '1 second' ELSE ?::timestamptz "
          "+ "
          "interval '1 hour' - (g % 1000) * interval '1 second' END FROM "
          "canvas_free_generation_admissions a, generate_series(1, 99999) g WHERE a.ticket_id = ?",
      now, now, t.ID));
  // Refreshes the planner's statistics after the bulk insert; without them it could choose its
  // plan from the sizes of a nearly empty table.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "ANALYZE canvas_free_generation_admissions"));
  constexpr int64_t kLimit = 50;
  // Cleared so that the first recorded statement is the claim's selection, whose text and
  // arguments are then explained as they were sent.
  statements_.Clear();
  Result<std::vector<fg::Ticket>> claimed =
      ListCanvasFreeReconcileCandidates(*store_, ctx_, "prod", now, kLimit);
  ZELNOR_ASSERT_OK(claimed);
  ASSERT_EQ(claimed->size(), static_cast<size_t>(kLimit));
  const std::vector<::zelnor::testsupport::StatementRecorder::Statement> sent =
      statements_.Statements();
  ASSERT_FALSE(sent.empty());
  ASSERT_EQ(sent.front().sql.rfind("SELECT", 0), 0u) << sent.front().sql;
  // The claim moved the first rows on; the plan is taken of the same selection over the rest.
  Result<std::string> planText =
      ::zelnor::testsupport::PlanJSON(ctx_, db_, sent.front(), "ANALYZE, BUFFERS, TIMING OFF");
  ZELNOR_ASSERT_OK(planText);
  Result<json::Value> plan = json::Parse(*planText);
  ZELNOR_ASSERT_OK(plan);
  ASSERT_TRUE(plan->IsArray() && plan->size() == 1);
  const json::Value* root = plan->Items().front().Find("Plan");
  ASSERT_NE(root, nullptr);
  std::vector<const json::Value*> nodes;
  ::zelnor::testsupport::PlanNodes(*root, &nodes);
  const std::string text = json::Write(*plan);
  bool scanned = false;
  for (const json::Value* node : nodes) {
    const json::Value* type = node->Find("Node Type");
    const std::string kind = type != nullptr && type->IsString() ? type->AsString() : "";
    // A sequential scan would read the whole table, and a sort would mean that all due rows are
    // collected before the limit applies.
    EXPECT_EQ(kind.find("Seq Scan"), std::string::npos) << text;
    EXPECT_NE(kind, "Sort") << text;
    if (kind.find("Scan") == std::string::npos) continue;
    scanned = true;
    // Actual Rows counts only what a node passes on, so rows it read and threw away are added;
    // otherwise a scan that discards thousands of rows would look cheap.
    const int64_t read =
        ::zelnor::testsupport::PlanCount(node->Find("Actual Rows")) +
        ::zelnor::testsupport::PlanCount(node->Find("Rows Removed by Filter")) +
        ::zelnor::testsupport::PlanCount(node->Find("Rows Removed by Index Recheck"));
    // Leaves room for some discarded rows: at most 200 read for 50 claimed, against about 35,000
    // that are due.
    EXPECT_LE(read, 4 * kLimit) << text;
  }
  // Without this, a plan in which no scan node was recognized would pass the checks above
  // unexamined.
  EXPECT_TRUE(scanned) << text;
}

// Follows one ticket through two claims. The first records a task on a submitted ticket and makes
// it "running"; the second records it on a canceled one, which must not be revived.
TEST_F(FreeCancelTest, RecordingAProviderTaskFromReconciliation) {
  Time now;
  fg::Ticket a = Submitting(0, &now, "job-a");
  Result<std::vector<fg::Ticket>> claimed =
      ListCanvasFreeReconcileCandidates(*store_, ctx_, "prod", now.Add(seconds(3600)), 10);
  ZELNOR_ASSERT_OK(claimed);
  ASSERT_EQ(claimed->size(), 1u);
  EXPECT_TRUE(RecordCanvasFreeProviderTask(*store_, ctx_, claimed->front(), "")
                  .error()
                  .Is(fg::ErrIdentityConflict));
  ZELNOR_ASSERT_OK(RecordCanvasFreeProviderTask(*store_, ctx_, claimed->front(), "task"));
  EXPECT_EQ(Row(a.ID).Ticket.State, "running");
  // A recorded task can't be replaced by a different one, even under the current claim.
  EXPECT_TRUE(RecordCanvasFreeProviderTask(*store_, ctx_, claimed->front(), "other")
                  .error()
                  .Is(fg::ErrIdentityConflict));
  // Version 0 is from before the claim, so the write is refused although the task id matches the
  // recorded one.
  fg::Ticket old = claimed->front();
  old.ReconcileVersion = 0;
  EXPECT_TRUE(
      RecordCanvasFreeProviderTask(*store_, ctx_, old, "task").error().Is(fg::ErrStaleAllocation));

  // Canceling the running ticket gives "outcome_unknown"; the task id is then emptied by hand to
  // make a canceled ticket whose task is still to be found.
  ZELNOR_ASSERT_OK(CancelCanvasFreeTicket(*store_, ctx_, a.NodeRunID, now));
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "UPDATE canvas_free_generation_admissions SET provider_task_id = ''"));
  Result<std::vector<fg::Ticket>> again =
      ListCanvasFreeReconcileCandidates(*store_, ctx_, "prod", now.Add(seconds(7200)), 10);
  ZELNOR_ASSERT_OK(again);
  ASSERT_EQ(again->size(), 1u);
  ZELNOR_ASSERT_OK(RecordCanvasFreeProviderTask(*store_, ctx_, again->front(), "task"));
  // The found task is stored, yet the state stays "outcome_unknown", unlike the "running" of the
  // first claim.
  EXPECT_EQ(Row(a.ID).Ticket.State, "outcome_unknown");
  EXPECT_EQ(Row(a.ID).Ticket.ProviderTaskID, "task");
}

// Lists calls that must be turned down before reaching the database. Limits 0 and 1001 lie just
// outside the allowed 1..1000, and the blank ids contain only spaces, so a plain test for
// emptiness wouldn't catch them.
TEST_F(FreeCancelTest, BadArgumentsAndEndedContextsSendNothing) {
  const Time now = clock_.Now();
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  // Has a usable id, so that in the calls with an ended context the context is the only thing
  // wrong.
  fg::Ticket claimed;
  claimed.ID = "t";
  fg::Ticket blank;
  blank.ID = "  ";
  const std::vector<NamedCall> calls = {
      {"reconcile empty scope",
       [&] { return ListCanvasFreeReconcileCandidates(*store_, ctx_, "", now, 1).has_value(); }},
      {"reconcile limit 0",
       [&] {
         return ListCanvasFreeReconcileCandidates(*store_, ctx_, "prod", now, 0).has_value();
       }},
      {"reconcile limit 1001",
       [&] {
         return ListCanvasFreeReconcileCandidates(*store_, ctx_, "prod", now, 1001).has_value();
       }},
      {"record empty task",
       [&] { return RecordCanvasFreeProviderTask(*store_, ctx_, claimed, "").ok(); }},
      {"record blank ticket",
       [&] { return RecordCanvasFreeProviderTask(*store_, ctx_, blank, "x").ok(); }},
      {"schedule blank ticket",
       [&] { return ScheduleCanvasFreeReconcile(*store_, ctx_, blank, now).ok(); }},
      {"cancel blank node run",
       [&] { return CancelCanvasFreeTicket(*store_, ctx_, " ", now).ok(); }},
      {"ended reconcile",
       [&] {
         return ListCanvasFreeReconcileCandidates(*store_, ended, "prod", now, 1).has_value();
       }},
      {"ended schedule",
       [&] { return ScheduleCanvasFreeReconcile(*store_, ended, claimed, now).ok(); }},
      {"ended record",
       [&] { return RecordCanvasFreeProviderTask(*store_, ended, claimed, "x").ok(); }},
      {"ended cancel", [&] { return CancelCanvasFreeTicket(*store_, ended, "n", now).ok(); }},
  };
  ExpectFailedUnsent(calls);
}

TEST_F(FreeCancelTest, TheSchemaProbeLatchesOnSuccessOnly) {
  // A store of its own, since the fixture's may already have latched a successful probe.
  Store fresh(db_);
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DROP INDEX idx_canvas_free_daily_sequence"));
  EXPECT_FALSE(CanvasFreeGenerationSchemaReady(fresh, ctx_));
  // Asked twice, because a remembered failure would also hide the repaired schema from the probe
  // after the index is back.
  EXPECT_FALSE(CanvasFreeGenerationSchemaReady(fresh, ctx_));
  ZELNOR_ASSERT_OK(EnsureCanvasFreeGenerationSchema(fresh, ctx_));
  EXPECT_TRUE(CanvasFreeGenerationSchemaReady(fresh, ctx_));
  statements_.Clear();
  EXPECT_TRUE(CanvasFreeGenerationSchemaReady(fresh, ctx_));
  // Success is remembered in the store, so the repeated probe answers without a statement.
  EXPECT_EQ(statements_.Sent(), 0u);
  // A store without a database connection answers false.
  EXPECT_FALSE(CanvasFreeGenerationSchemaReady(Store(orm::Session()), ctx_));
}

}  // namespace
}  // namespace zelnor::workflow
