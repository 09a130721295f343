/*
 * Runs the queue's dispatch, claim, return, finish, close and check calls against a database and
 * compares the ticket, pool and run budget rows they leave. Tickets are followed from waiting to a
 * reservation with a new epoch and a 90-second lease, and from there to a submission, back to the
 * queue or to a closed state. The time is an argument of the calls that depend on it, so lease and
 * deadline edges are hit exactly and without sleeping. Dumps taken before and after show that a
 * refused, repeated or failed call changed nothing, and the recorded statements show what was
 * sent. Many tests end by requiring that the queue's invariants still hold.
 */
#include "zelnor/workflow/freequeue/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/orm/errors.h"
#include "zelnor/workflow/freequeue/daily.h"
#include "zelnor/workflow/freequeue/daily_internal.h"
#include "zelnor/workflow/freequeue/flow_testing.h"
#include "zelnor/workflow/freequeue/jobs.h"

namespace zelnor::workflow {
namespace {

namespace fg = freegeneration;
using std::chrono::seconds;
using testsupport::FreeFlowTest;
using testsupport::NodeExecutionJobPO;

// Adds to the shared flow fixture a dispatch call fixed to scope "prod" and ability "img", control
// over the usage day, and a small simulated host that drives dispatches and lapsed leases over
// time.
class DispatchTest : public FreeFlowTest {
 protected:
  // The default batch of 100 exceeds the number of tickets a test here admits (four at most), so
  // without an explicit batch only pool room, deadlines and the scan round limit what is reserved.
  Result<std::vector<fg::Ticket>> Dispatch(const Time& now, int64_t batch = 100,
                                           std::optional<fg::ConcurrencyPolicy> policy = {}) {
    return DispatchCanvasFree(*store_, ctx_, "prod", "img", now, batch, policy);
  }
  // Keeps the order in which dispatch answered, which the tests compare with admission order. A
  // failed dispatch gives an empty list, so it shows up wherever tickets are expected.
  static std::vector<std::string> IDs(const Result<std::vector<fg::Ticket>>& r) {
    std::vector<std::string> ids;
    if (r) {
      for (const fg::Ticket& t : *r) ids.push_back(t.ID);
    }
    return ids;
  }

  // Moves every ticket to the UTC day of `day`, numbered afresh in admission order (the server's
  // clock set the day at admission: a test dispatching at its own `now` must not depend on whether
  // midnight fell in between, or among the admissions).
  void SetUsageDay(const Time& day) {
    // Clears the old sequence together with the day change; the second statement then fills it
    // again for every row, so no number from the former day survives.
    Result<int64_t> moved = db_.Exec(ctx_,
                                     "UPDATE canvas_free_generation_admissions SET utc_usage_day = "
                                     "?, daily_usage_sequence = NULL",
                                     canvasFreeUTCDay(day));
    ZELNOR_ASSERT_OK(moved);
    // Numbers each actor's tickets from 1 within a scope and campaign, by row id: three admissions
    // of one actor become 1, 2, 3, whatever they were before.
    Result<int64_t> numbered =
        db_.Exec(ctx_,
                 "UPDATE canvas_free_generation_admissions a SET daily_usage_sequence = r.n FROM "
                 "(SELECT id, "
                 "row_number() OVER (PARTITION BY execution_scope, campaign_id, actor_user_id "
                 "ORDER BY id) AS n "
                 "FROM canvas_free_generation_admissions) r WHERE a.id = r.id");
    ZELNOR_ASSERT_OK(numbered);
  }

  // How the holder of a reservation of ticket A behaves in OneSlotHost.
  enum class Holder { kClaims, kClaimsWithItsJob, kLapses };

  // The host around one ability slot: ability limit 1, ticket A of run-1 in ws-1 admitted before
  // ticket B of run-2 in ws-2. Each call moves the clock 30 s on, returns A's reservation once its
  // lease has lapsed, then dispatches. A's holder acts as `holder` on each of its reservations and
  // never submits; B's keeps its slot. Answers the order of the reservations.
  std::vector<std::string> OneSlotHost(const fg::Ticket& a, Holder holder, int calls) {
    // With one slot for the whole ability, a ticket that keeps or regains the slot shuts the other
    // out, and this shows in the returned order.
    SetInUseLimit(kFreePoolAbility, "img", 1);
    std::vector<std::string> order;
    std::optional<fg::Ticket> lapsing;
    Time now = Eligible();
    for (int i = 0; i < calls; ++i) {
      // Steps of 30 s against a 90 s lease: a reservation made in call 1 is still live in calls 2
      // and 3, and call 4 falls exactly on its end. The end itself counts as lapsed, hence the
      // test with !Before.
      now = now.Add(seconds(30));
      if (lapsing && !now.Before(*lapsing->ReservedUntil)) {
        // A holder whose ticket was closed meanwhile is refused; nothing else may fail.
        Status returned =
            ReturnCanvasFreeReservation(*store_, ctx_, lapsing->ID, lapsing->AllocationEpoch, now);
        if (!returned) EXPECT_THAT(returned, testsupport::ErrorIs(fg::ErrStaleAllocation));
        // Forgotten after one return, whether accepted or refused, so an old epoch is not offered
        // again in later calls.
        lapsing.reset();
      }
      Result<std::vector<fg::Ticket>> got = Dispatch(now, 10);
      ZELNOR_EXPECT_OK(got);
      if (!got) break;
      for (const fg::Ticket& t : *got) {
        order.push_back(t.ID == a.ID ? "A" : "B");
        // B is never remembered as lapsing, so its reservation is never returned; once B has the
        // slot, no later call can reserve anything.
        if (t.ID != a.ID) continue;
        if (holder == Holder::kClaims) {
          // The refusal is expected because this holder is used only with a run or node run that
          // has already ended. A claim that succeeded would fail the test here.
          EXPECT_THAT(ClaimCanvasFreeSubmit(*store_, ctx_, t.ID, t.AllocationEpoch, "job-a", now),
                      testsupport::ErrorIs(fg::ErrStaleAllocation));
        } else if (holder == Holder::kClaimsWithItsJob) {
          // The ended run may be noticed when the job is ensured or only at the provider claim.
          // Either step may refuse, but the refusal must be the stale allocation error.
          Result<NodeExecutionJobPO> job = EnsureCanvasFreeJob(
              *store_, ctx_, t.ID, t.AllocationEpoch, FreeJob(t, "job-a", t.AllocationEpoch));
          if (job) {
            EXPECT_THAT(ClaimCanvasFreeProviderSubmit(*store_, ctx_, t.ID, t.AllocationEpoch,
                                                      "job-a", R"({"ability_key":"img"})", "", now),
                        testsupport::ErrorIs(fg::ErrStaleAllocation));
          } else {
            EXPECT_THAT(job, testsupport::ErrorIs(fg::ErrStaleAllocation));
          }
        }
        // Remembered even when the claim above has just closed the ticket. The later return then
        // meets a closed ticket, which is the refusal tolerated at the top of the loop.
        lapsing = t;
      }
    }
    return order;
  }

  // Joins the order with single spaces, as in "A B", so that a mismatch prints as one short line.
  static std::string Joined(const std::vector<std::string>& order) {
    std::string out;
    for (const std::string& s : order) out += (out.empty() ? "" : " ") + s;
    return out;
  }
};

TEST_F(DispatchTest, RefusesBadArgumentsAndBlankIDsUnsent) {
  const Time now = clock_.Now();
  struct Case {
    std::string name;
    std::function<Status()> call;
    Error want;
  };
  // Drops the value of a result and keeps its error, so calls with different result types fit in
  // one table.
  auto status = [](auto r) -> Status {
    if (!r) return Fail(r.error());
    return Ok();
  };
  // Ticket "t" is never admitted. Its cases must therefore be refused for their arguments, before
  // a lookup could report a missing row; only blank ids answer ErrRecordNotFound without a lookup.
  const std::vector<Case> cases = {
      {"dispatch empty scope",
       [&] { return status(DispatchCanvasFree(*store_, ctx_, "", "img", now, 1)); },
       fg::ErrIdentityConflict},
      {"dispatch empty ability",
       [&] { return status(DispatchCanvasFree(*store_, ctx_, "prod", "", now, 1)); },
       fg::ErrIdentityConflict},
      {"dispatch zero now",
       [&] { return status(DispatchCanvasFree(*store_, ctx_, "prod", "img", Time(), 1)); },
       fg::ErrIdentityConflict},
      {"dispatch batch 0",
       [&] { return status(DispatchCanvasFree(*store_, ctx_, "prod", "img", now, 0)); },
       fg::ErrIdentityConflict},
      {"dispatch batch 1001",
       [&] { return status(DispatchCanvasFree(*store_, ctx_, "prod", "img", now, 1001)); },
       fg::ErrIdentityConflict},
      {"claim empty job",
       [&] { return status(ClaimCanvasFreeSubmit(*store_, ctx_, "t", 1, "", now)); },
       fg::ErrIdentityConflict},
      {"claim zero now",
       [&] { return status(ClaimCanvasFreeSubmit(*store_, ctx_, "t", 1, "job", Time())); },
       fg::ErrIdentityConflict},
      {"close as released",
       [&] { return CloseCanvasFreeUnsubmitted(*store_, ctx_, "t", "released", now); },
       fg::ErrIdentityConflict},
      {"check ordinal 0", [&] { return RecordCanvasFreeCheck(*store_, ctx_, "t", 0, 1); },
       fg::ErrHistoryBudget},
      {"check 101 events", [&] { return RecordCanvasFreeCheck(*store_, ctx_, "t", 1, 101); },
       fg::ErrHistoryBudget},
      {"claim blank ticket",
       [&] { return status(ClaimCanvasFreeSubmit(*store_, ctx_, "  ", 1, "job", now)); },
       orm::ErrRecordNotFound},
      {"return blank ticket",
       [&] { return ReturnCanvasFreeReservation(*store_, ctx_, "", 1, now); },
       orm::ErrRecordNotFound},
      {"finish blank ticket", [&] { return FinishCanvasFreeProvider(*store_, ctx_, " ", 1, now); },
       orm::ErrRecordNotFound},
      {"close blank ticket",
       [&] { return CloseCanvasFreeUnsubmitted(*store_, ctx_, "", "canceled", now); },
       orm::ErrRecordNotFound},
      {"check blank ticket", [&] { return RecordCanvasFreeCheck(*store_, ctx_, "  ", 1, 1); },
       orm::ErrRecordNotFound},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so that the count of zero below covers this call alone and not the
    // fixture's or an earlier case's statements.
    statements_.Clear();
    Status st = c.call();
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_TRUE(st.error().Is(c.want)) << c.name << ": " << st.error().Text();
    EXPECT_EQ(statements_.Sent(), 0u) << c.name;
  }
}

TEST_F(DispatchTest, EndedContextSendsNothing) {
  // A real ticket and a valid time leave the ended context as the reason for each call to fail.
  fg::Ticket t = Admit(1, 0);
  const Time now = Eligible();
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  const std::vector<NamedCall> calls = {
      {"dispatch",
       [&] { return DispatchCanvasFree(*store_, ended, "prod", "img", now, 1).has_value(); }},
      {"claim",
       [&] { return ClaimCanvasFreeSubmit(*store_, ended, t.ID, 1, "job", now).has_value(); }},
      {"return", [&] { return ReturnCanvasFreeReservation(*store_, ended, t.ID, 1, now).ok(); }},
      {"finish", [&] { return FinishCanvasFreeProvider(*store_, ended, t.ID, 1, now).ok(); }},
      {"close",
       [&] { return CloseCanvasFreeUnsubmitted(*store_, ended, t.ID, "canceled", now).ok(); }},
      {"check", [&] { return RecordCanvasFreeCheck(*store_, ended, t.ID, 1, 1).ok(); }},
  };
  ExpectFailedUnsent(calls);
}

TEST_F(DispatchTest, MissingOrFullPoolReservesNothingAndWritesNothing) {
  // Nothing has been admitted yet, so the ability has no pool row. That is an empty answer and not
  // an error.
  EXPECT_TRUE(Dispatch(clock_.Now())->empty());  // no pool yet
  Admit(1, 0);
  const Time now = Eligible();
  // A limit of 0 makes the pool full while nothing is in use, so an eligible ticket is held back
  // by the limit alone.
  SetInUseLimit(kFreePoolAbility, "img", 0);
  const std::string before = Dump();
  statements_.Clear();
  Result<std::vector<fg::Ticket>> got = Dispatch(now);
  ZELNOR_ASSERT_OK(got);
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(Dump(), before);
}

TEST_F(DispatchTest, ReservesWithANewEpochAndLease) {
  fg::Ticket a = Admit(1, 0);
  Admit(1, 1);
  const Time now = Eligible();
  // A batch of 1 stops after the first ticket, though both pools may have room for the second.
  Result<std::vector<fg::Ticket>> got = Dispatch(now, 1);
  ZELNOR_ASSERT_OK(got);
  ASSERT_EQ(IDs(got), std::vector<std::string>{a.ID});
  const CanvasFreeAdmissionPO row = Row(a.ID);
  EXPECT_EQ(row.Ticket.State, "reserved");
  EXPECT_EQ(row.Ticket.AllocationEpoch, 1);
  EXPECT_TRUE(row.Ticket.SlotHeld);
  ASSERT_TRUE(row.Ticket.ReservedUntil.has_value());
  EXPECT_EQ(*row.Ticket.ReservedUntil, now.Add(seconds(90)));
  EXPECT_EQ(got->front().AllocationEpoch, 1);
  EXPECT_EQ(PoolRow(kFreePoolAbility, "img").InUseCount, 1);
  EXPECT_EQ(PoolRow(kFreePoolWorkspace, "ws-1").InUseCount, 1);
  // Both tickets still count as waiting: a reservation takes a slot at once, but the ticket leaves
  // the waiting count only at its submit claim or closure.
  EXPECT_EQ(PoolRow(kFreePoolAbility, "img").WaitingCount, 2);
  EXPECT_TRUE(FreeInvariantViolations().empty());
}

// Two workspaces, the first at its limit: the second's tickets are reserved in the same call; the
// passed ones come back only in the next scan round.
TEST_F(DispatchTest, AFullWorkspaceDoesNotHoldBackAnother) {
  fg::Ticket a1 = Admit(1, 0);
  fg::Ticket a2 = Admit(1, 1);
  fg::Ticket b1 = Admit(2, 0);
  fg::Ticket b2 = Admit(2, 1);
  const Time now = Eligible();
  // The limit of 0 fills ws-1 only. The scan passes a1 and a2, moves its cursor beyond them and
  // goes on to b1 and b2 in the same call.
  SetInUseLimit(kFreePoolWorkspace, "ws-1", 0);
  EXPECT_EQ(IDs(Dispatch(now)), (std::vector<std::string>{b1.ID, b2.ID}));
  SetInUseLimit(kFreePoolWorkspace, "ws-1", 4);
  // Raising the limit does not bring a1 and a2 back within this round, since the cursor is already
  // behind b2. This empty call closes the round, and the one after it starts again from the front.
  EXPECT_TRUE(Dispatch(now)->empty());  // the round ends: nothing after the cursor
  EXPECT_EQ(PoolRow(kFreePoolAbility, "img").ScanRoundEndID, 0);
  EXPECT_EQ(IDs(Dispatch(now)), (std::vector<std::string>{a1.ID, a2.ID}));
  EXPECT_TRUE(FreeInvariantViolations().empty());
}

// The first call opens the round over a and b and stops after a. Ticket c arrives later, so the
// next calls give b, then nothing while the round closes, then c, although c was already eligible
// when b was reserved.
TEST_F(DispatchTest, ATicketAdmittedAfterTheRoundOpenedWaitsForTheNextRound) {
  fg::Ticket a = Admit(1, 0);
  fg::Ticket b = Admit(1, 1);
  EXPECT_EQ(IDs(Dispatch(Eligible(), 1)), std::vector<std::string>{a.ID});
  fg::Ticket c = Admit(1, 2);
  const Time now = Eligible();  // c is eligible too
  EXPECT_EQ(IDs(Dispatch(now)), std::vector<std::string>{b.ID});
  EXPECT_TRUE(Dispatch(now)->empty());
  EXPECT_EQ(IDs(Dispatch(now)), std::vector<std::string>{c.ID});
}

TEST_F(DispatchTest, ATicketPastItsDeadlineStaysWaitingUntilClosed) {
  fg::Ticket t = Admit(1, 0);
  const Time deadline = Row(t.ID).Ticket.QueueDeadlineAt;
  // The deadline is exclusive for dispatch: at that very moment the ticket is no longer reserved.
  // Dispatch only passes it by, and the expiry has to be written by a separate close.
  EXPECT_TRUE(Dispatch(deadline)->empty());
  EXPECT_EQ(Row(t.ID).Ticket.State, "waiting");
  // One second before the deadline the ticket cannot be closed as expired; at the deadline it can,
  // so the two rules meet without a gap.
  Status early =
      CloseCanvasFreeUnsubmitted(*store_, ctx_, t.ID, "queue_expired", deadline.Add(-seconds(1)));
  EXPECT_TRUE(early.error().Is(fg::ErrStaleAllocation));
  ZELNOR_ASSERT_OK(CloseCanvasFreeUnsubmitted(*store_, ctx_, t.ID, "queue_expired", deadline));
  const CanvasFreeAdmissionPO row = Row(t.ID);
  EXPECT_EQ(row.Ticket.State, "queue_expired");
  EXPECT_EQ(row.HistoryReserved, 0);
  // Closing again with the same status succeeds, so a caller that lost the first answer can repeat
  // the call.
  ZELNOR_ASSERT_OK(CloseCanvasFreeUnsubmitted(*store_, ctx_, t.ID, "queue_expired", deadline));
  EXPECT_TRUE(FreeInvariantViolations().empty());
}

// first_count 2, later_max_concurrent 1, workspace limit 3: an actor whose highest sequence today
// is 3 gets a slot only while the workspace holds none; the daily lookup runs once a call. Tickets
// of an earlier day count as position 0 and today's highest sequence decides, none yet: the first
// tier, the workspace's own limit.
TEST_F(DispatchTest, TheDailyTierLowersTheWorkspaceLimit) {
  // `want` is the number of tickets reserved under the policy, out of three waiting ones.
  struct Case {
    std::string name;
    std::chrono::hours day_shift;
    size_t want;
  };
  const std::vector<Case> cases = {
      {"admitted today", std::chrono::hours(0), 1u},
      {"admitted the day before", std::chrono::hours(-24), 3u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the tickets, pools and budgets between the cases, so that sequences and counts of
    // the first case do not reach the second.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM canvas_free_generation_admissions"));
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM canvas_free_generation_pools"));
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM canvas_free_generation_run_budgets"));
    for (int i = 0; i < 3; ++i) Admit(1, i);
    SetInUseLimit(kFreePoolWorkspace, "ws-1", 3);
    fg::ConcurrencyPolicy policy{"daily_tiered", 2, 1};
    const Time now = Eligible();
    // Done after the admissions and before the dispatch: the tier follows from the stored day and
    // sequence, so both must match the `now` used below.
    SetUsageDay(now.Add(c.day_shift));
    statements_.Clear();
    Result<std::vector<fg::Ticket>> got = Dispatch(now, 10, policy);
    ZELNOR_ASSERT_OK(got);
    EXPECT_EQ(got->size(), c.want);
    int lookups = 0;
    // The descending sort on the sequence marks the daily lookup. All three tickets belong to one
    // actor, and a lookup for each ticket would count more than 1.
    for (const std::string& sql : statements_.Sql()) {
      if (sql.find("daily_usage_sequence DESC") != std::string::npos) ++lookups;
    }
    EXPECT_EQ(lookups, 1);
    // Without the policy the workspace's own limit applies.
    EXPECT_TRUE(Dispatch(now)->empty());  // ends the round
    // For today's case one ticket is already reserved, and the workspace's own limit of 3 leaves
    // room for the other two: 3 - 1 = 2. For the earlier day all three were reserved before, so 3
    // - 3 = 0.
    EXPECT_EQ(Dispatch(now)->size(), 3u - c.want);
    EXPECT_TRUE(FreeInvariantViolations().empty());
  }
}

TEST_F(DispatchTest, SubmitClaimsAndReplays) {
  Time now;
  fg::Ticket t = Reserved(0, &now);
  Result<Receipt> first =
      ClaimCanvasFreeSubmit(*store_, ctx_, t.ID, t.AllocationEpoch, "job-1", now);
  ZELNOR_ASSERT_OK(first);
  EXPECT_EQ(first->TicketID, t.ID);
  EXPECT_EQ(first->WorkspaceID, "ws-1");
  EXPECT_EQ(first->AllocationEpoch, 1);
  Result<Receipt> again =
      ClaimCanvasFreeSubmit(*store_, ctx_, t.ID, t.AllocationEpoch, "job-1", now);
  ZELNOR_ASSERT_OK(again);
  // Receipts compare field by field, so the repeat must return the same epoch, actor and ids and
  // not merely succeed.
  EXPECT_EQ(*again, *first);
  Result<Receipt> other =
      ClaimCanvasFreeSubmit(*store_, ctx_, t.ID, t.AllocationEpoch, "job-2", now);
  EXPECT_TRUE(other.error().Is(fg::ErrIdentityConflict));
  // Read after the refused "job-2" claim, so these values also show that the refusal did not
  // rebind the ticket. The claim ended the wait (waiting count and history reservation at 0) but
  // keeps the slot in use.
  const CanvasFreeAdmissionPO row = Row(t.ID);
  EXPECT_EQ(row.Ticket.State, "submitting");
  EXPECT_EQ(row.Ticket.ProviderJobID, "job-1");
  EXPECT_EQ(row.HistoryReserved, 0);
  EXPECT_EQ(PoolRow(kFreePoolAbility, "img").WaitingCount, 0);
  EXPECT_EQ(PoolRow(kFreePoolAbility, "img").InUseCount, 1);
  EXPECT_TRUE(FreeInvariantViolations().empty());
}

// A job bound by EnsureCanvasFreeJob is not replaced by a claim naming another job.
TEST_F(DispatchTest, AClaimNeverReplacesTheBoundJob) {
  Time now;
  fg::Ticket t = Reserved(0, &now);
  ZELNOR_ASSERT_OK(EnsureCanvasFreeJob(*store_, ctx_, t.ID, 1, FreeJob(t, "job-a", 1)));
  const std::string before = Dump();
  Result<Receipt> other = ClaimCanvasFreeSubmit(*store_, ctx_, t.ID, 1, "job-b", now);
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().Is(fg::ErrIdentityConflict));
  EXPECT_EQ(Dump(), before);
  // The refusal leaves the reservation usable: the job that was bound first can still claim it.
  ZELNOR_EXPECT_OK(ClaimCanvasFreeSubmit(*store_, ctx_, t.ID, 1, "job-a", now));
}

TEST_F(DispatchTest, LeasesLapseAndStaleEpochsAreRefused) {
  Time now;
  fg::Ticket t = Reserved(0, &now);
  const Time until = *Row(t.ID).Ticket.ReservedUntil;
  // The end of the lease belongs to the return and not to the claim: at `until` a claim is already
  // stale, while a return is stale one second earlier and accepted at `until`. At no moment are
  // both allowed.
  EXPECT_TRUE(ClaimCanvasFreeSubmit(*store_, ctx_, t.ID, 1, "job", until)
                  .error()
                  .Is(fg::ErrStaleAllocation));
  EXPECT_TRUE(ReturnCanvasFreeReservation(*store_, ctx_, t.ID, 1, until.Add(-seconds(1)))
                  .error()
                  .Is(fg::ErrStaleAllocation));
  ZELNOR_ASSERT_OK(ReturnCanvasFreeReservation(*store_, ctx_, t.ID, 1, until));
  const CanvasFreePoolPO ability = PoolRow(kFreePoolAbility, "img");
  // No other ticket waits behind this one, so the return closes the round. The dispatch below, at
  // the same moment, can therefore reserve it again in a single call.
  EXPECT_EQ(ability.ScanRoundEndID, 0);
  EXPECT_EQ(ability.InUseCount, 0);
  EXPECT_EQ(Row(t.ID).Ticket.State, "waiting");
  Result<std::vector<fg::Ticket>> again =
      DispatchCanvasFree(*store_, ctx_, "prod", "img", until, 1);
  ZELNOR_ASSERT_OK(again);
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ(again->front().AllocationEpoch, 2);
  // The lease is live again, but under epoch 2. The former holder still has epoch 1 and must be
  // refused, or two holders could submit the same ticket.
  EXPECT_TRUE(ClaimCanvasFreeSubmit(*store_, ctx_, t.ID, 1, "job", until)
                  .error()
                  .Is(fg::ErrStaleAllocation));
  ZELNOR_EXPECT_OK(ClaimCanvasFreeSubmit(*store_, ctx_, t.ID, 2, "job", until));
  EXPECT_TRUE(FreeInvariantViolations().empty());
}

TEST_F(DispatchTest, AClaimForAFinishedRunOrNodeRunIsStale) {
  for (const auto& [table, key_column, key] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"workflow_runs", "workflow_run_id", "run-1"},
           {"workflow_node_runs", "node_run_id", NodeRunOf("run-1", 0)}}) {
    SCOPED_TRACE(table);
    // Each pass needs a fresh fixture, because the claim of the pass before has closed the ticket
    // and given back its slot.
    TearDown();
    SetUp();
    Time now;
    fg::Ticket t = Reserved(0, &now);
    SetStatus(table, key_column, key, "canceled");
    // The call fails and yet its closure is committed; rolling back on this error would leave the
    // ticket reserved and its slot taken.
    EXPECT_TRUE(ClaimCanvasFreeSubmit(*store_, ctx_, t.ID, 1, "job", now)
                    .error()
                    .Is(fg::ErrStaleAllocation));
    // The refused ticket has left the queue, its slot given back.
    const CanvasFreeAdmissionPO row = Row(t.ID);
    EXPECT_EQ(row.Ticket.State, "failed_unsubmitted");
    EXPECT_FALSE(row.Ticket.SlotHeld);
    EXPECT_FALSE(row.Ticket.SubmitIntentAt.has_value());
    EXPECT_EQ(PoolRow(kFreePoolAbility, "img").InUseCount, 0);
    EXPECT_TRUE(FreeInvariantViolations().empty());
  }
}

// A ticket whose run or node run ended (by whatever write) leaves the queue the first time a claim
// or the return of its reservation sees it, so it cannot keep the ability's only slot: it is
// reserved once, then the other run's ticket is.
TEST_F(DispatchTest, ATicketOfAnEndedRunOrNodeRunLeavesTheQueue) {
  // Pairs what ended (the run or only the node run) with how the holder acts, since the closure
  // can come from a claim, from ensuring the job or from the return.
  struct Case {
    std::string name;
    std::string table, key_column, key;
    Holder holder;
  };
  const std::string node = NodeRunOf("run-1", 0);
  const std::vector<Case> cases = {
      {"run failed, holder claims", "workflow_runs", "workflow_run_id", "run-1", Holder::kClaims},
      {"run failed, holder claims with its job", "workflow_runs", "workflow_run_id", "run-1",
       Holder::kClaimsWithItsJob},
      {"run failed, lease lapses", "workflow_runs", "workflow_run_id", "run-1", Holder::kLapses},
      {"node run failed, holder claims", "workflow_node_runs", "node_run_id", node,
       Holder::kClaims},
      {"node run failed, holder claims with its job", "workflow_node_runs", "node_run_id", node,
       Holder::kClaimsWithItsJob},
      {"node run failed, lease lapses", "workflow_node_runs", "node_run_id", node, Holder::kLapses},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    fg::Ticket a = Admit(1, 0);
    fg::Ticket b = Admit(2, 0);
    SetStatus(c.table, c.key_column, c.key, "failed");
    // Fifteen calls cover 450 s, or five leases, which is time enough for A to be reserved again
    // if it had stayed in the queue.
    const std::vector<std::string> order = OneSlotHost(a, c.holder, 15);
    // When the holder claims, call 1 reserves A and the refused claim frees the slot, so call 2
    // reserves B. When the lease lapses, the return in call 4 closes A and the dispatch of that
    // same call reserves B.
    EXPECT_EQ(Joined(order), "A B");
    const CanvasFreeAdmissionPO row = Row(a.ID);
    EXPECT_EQ(row.Ticket.State, "failed_unsubmitted");
    EXPECT_FALSE(row.Ticket.SlotHeld);
    EXPECT_TRUE(row.Ticket.ReleasedAt.has_value());
    EXPECT_EQ(row.HistoryReserved, 0);
    EXPECT_EQ(Row(b.ID).Ticket.State, "reserved");
    EXPECT_EQ(PoolRow(kFreePoolWorkspace, "ws-1").InUseCount, 0);
    EXPECT_EQ(PoolRow(kFreePoolWorkspace, "ws-1").WaitingCount, 0);
    // No job may remain for a ticket that was closed unsubmitted, including the cases where the
    // holder tried to ensure one.
    EXPECT_EQ(CountRows("node_execution_jobs"), 0);
    EXPECT_TRUE(FreeInvariantViolations().empty());
  }
}

// A lapsed reservation whose node run is gone gives its slot back too, closed.
TEST_F(DispatchTest, AReturnWithoutItsNodeRunClosesTheTicket) {
  Time now;
  fg::Ticket t = Reserved(0, &now);
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "DELETE FROM workflow_node_runs WHERE node_run_id = ?", t.NodeRunID));
  // The return succeeds at the exact end of the lease. A missing node run is treated like a
  // finished one, so the ticket is closed and not put back in the queue.
  ZELNOR_ASSERT_OK(ReturnCanvasFreeReservation(*store_, ctx_, t.ID, 1, *t.ReservedUntil));
  EXPECT_EQ(Row(t.ID).Ticket.State, "failed_unsubmitted");
  EXPECT_EQ(PoolRow(kFreePoolAbility, "img").InUseCount, 0);
  EXPECT_TRUE(FreeInvariantViolations().empty());
}

// A reservation whose holder never claims goes back behind the waiting tickets its scan round has
// not visited yet, so the ticket after it gets the slot.
TEST_F(DispatchTest, AReturnedReservationDoesNotJumpAheadOfTheRound) {
  fg::Ticket a = Admit(1, 0);
  Admit(2, 0);
  const std::vector<std::string> order = OneSlotHost(a, Holder::kLapses, 15);
  // Call 4 returns A, but the cursor stays behind A's place and the round still has B to visit, so
  // B takes the slot. B keeps it for the remaining calls, which leaves A waiting and not closed,
  // because its run is still live.
  EXPECT_EQ(Joined(order), "A B");
  EXPECT_EQ(Row(a.ID).Ticket.State, "waiting");
  EXPECT_TRUE(FreeInvariantViolations().empty());
}

TEST_F(DispatchTest, FinishReleasesOnceAndClosingSubmittedTicketsIsStale) {
  Time now;
  fg::Ticket t = Reserved(0, &now);
  ZELNOR_ASSERT_OK(ClaimCanvasFreeSubmit(*store_, ctx_, t.ID, 1, "job", now));
  // Once claimed, a ticket may already be with the provider, so it can no longer be closed as
  // unsubmitted; its slot comes back only through the finish call.
  EXPECT_TRUE(CloseCanvasFreeUnsubmitted(*store_, ctx_, t.ID, "canceled", now)
                  .error()
                  .Is(fg::ErrStaleAllocation));
  ZELNOR_ASSERT_OK(FinishCanvasFreeProvider(*store_, ctx_, t.ID, 1, now));
  const std::string after = Dump();
  ZELNOR_ASSERT_OK(FinishCanvasFreeProvider(*store_, ctx_, t.ID, 1, now));
  EXPECT_EQ(Dump(), after);
  const CanvasFreeAdmissionPO row = Row(t.ID);
  EXPECT_EQ(row.Ticket.State, "released");
  EXPECT_FALSE(row.Ticket.SlotHeld);
  EXPECT_EQ(PoolRow(kFreePoolWorkspace, "ws-1").InUseCount, 0);
  // The repeat above succeeded because its epoch matched. With another epoch, even a released
  // ticket answers as stale.
  EXPECT_TRUE(
      FinishCanvasFreeProvider(*store_, ctx_, t.ID, 2, now).error().Is(fg::ErrStaleAllocation));
  EXPECT_TRUE(FreeInvariantViolations().empty());
}

TEST_F(DispatchTest, ChecksConsumeTheReservationOnceInOrder) {
  fg::Ticket t = Admit(1, 0);
  const int64_t reserved = Row(t.ID).HistoryReserved;
  // Ordinals need not be consecutive: the first check recorded is number 5. Number 3 then lies
  // below the last ordinal, so it succeeds without consuming events a second time.
  ZELNOR_ASSERT_OK(RecordCanvasFreeCheck(*store_, ctx_, t.ID, 5, 5));
  const std::string after = Dump();
  ZELNOR_ASSERT_OK(RecordCanvasFreeCheck(*store_, ctx_, t.ID, 3, 5));
  EXPECT_EQ(Dump(), after);
  const CanvasFreeAdmissionPO row = Row(t.ID);
  EXPECT_EQ(row.HistoryReserved, reserved - 5);
  EXPECT_EQ(row.HistoryConsumed, 5);
  EXPECT_EQ(row.LastCheckOrdinal, 5);
  EXPECT_EQ(BudgetRow("run-1").ObservedEvents, 5);
  // What is left of the reservation can be consumed, and no more.
  int64_t left = reserved - 5;
  int64_t ordinal = 6;
  // Consumes the rest in steps of at most 100, the largest count accepted here, and stops with
  // exactly 1 event left. With 200 left it takes 100, then 99.
  for (; left > 1; ++ordinal) {
    const int64_t events = std::min<int64_t>(100, left - 1);
    ZELNOR_ASSERT_OK(RecordCanvasFreeCheck(*store_, ctx_, t.ID, ordinal, events));
    left -= events;
  }
  // Two events against the one that is left are refused. The refusal does not use up the ordinal,
  // since the next check succeeds with the same number and brings the reservation to 0.
  EXPECT_TRUE(
      RecordCanvasFreeCheck(*store_, ctx_, t.ID, ordinal, 2).error().Is(fg::ErrHistoryBudget));
  ZELNOR_ASSERT_OK(RecordCanvasFreeCheck(*store_, ctx_, t.ID, ordinal, 1));
  EXPECT_EQ(Row(t.ID).HistoryReserved, 0);
  EXPECT_TRUE(FreeInvariantViolations().empty());
}

// A dispatch that fails after some reservations leaves nothing reserved and the cursor unmoved.
TEST_F(DispatchTest, AFailedDispatchReservesNothing) {
  // Alternates the runs: node 0 of run 1, node 0 of run 2, then node 1 of each, so that the
  // reservations span two workspace pools.
  for (int i = 0; i < 4; ++i) Admit(i % 2 + 1, i / 2);
  const Time now = Eligible();
  statements_.Clear();
  ASSERT_EQ(Dispatch(now)->size(), 4u);
  // A successful run is measured first, and the late failure points are counted back from its end,
  // so they follow the length of the dispatch.
  const size_t statements = statements_.Sql().size();
  // Fail a statement of the second reservation, of the last one, and the pool's write.
  for (size_t n : {size_t{9}, statements - 3, statements - 1}) {
    SCOPED_TRACE(n);
    TearDown();
    SetUp();
    for (int i = 0; i < 4; ++i) Admit(i % 2 + 1, i / 2);
    const Time again = Eligible();
    // Taken after the admissions and before the dispatch. An equal dump afterwards means that
    // reservations already written in the failed call were rolled back along with the pool counts
    // and the cursor.
    const std::string fresh = Dump();
    statements_.FailAt(n, Errorf("injected"));
    Result<std::vector<fg::Ticket>> got = Dispatch(again);
    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(Dump(), fresh);
  }
}

}  // namespace
}  // namespace zelnor::workflow
