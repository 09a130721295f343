/*
 * Drives the start command of a native member run through SQL tables and a fake engine: it is
 * listed when due, claimed under a 120-second lease, and then recorded with the engine's run id,
 * deferred for a later attempt, or closed because the task has ended. The claim is what passes
 * between these steps, and only the latest one may defer. One fixture seeds a run and its command
 * before each test, and the cancellation and context suites build on it. Tests read the rows back
 * after a call and use the recorded SQL to show that a refused call sent nothing or rolled back.
 * That record also holds the tests' own statements, so it has to be cleared shortly before the
 * call being judged.
 */
#include "zelnor/workflow/nativeruns/start_commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/done_context.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/crypto.h"
#include "zelnor/database/native/nativeprotocol/export_stop.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/orm/errors.h"
#include "zelnor/workflow/execution/execution_testing.h"
#include "zelnor/workflow/nativeruns/ad_translation.h"
#include "zelnor/workflow/nativeruns/capability_generation.h"
#include "zelnor/workflow/nativeruns/launch.h"
#include "zelnor/workflow/nativeruns/nativeruns_testing.h"
#include "zelnor/workflow/nativeruns/start_worker_testing.h"
#include "zelnor/workflow/runs/run_status.h"

namespace zelnor::workflow::nativetesting {
namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::ErrInvalid;
using testsupport::workflowhost::FakeEngine;

// Durations count nanoseconds, so leases and waits below are written as multiples of this, such as
// kSecond * 120 for the lease.
constexpr Duration kSecond = Duration(1'000'000'000);

// Each test starts with one member run, "gar", whose start command is seeded but not yet claimed.
// Time is passed in or taken from clock_, so leases and waits run out without sleeping.
class StartCommandTest : public NativeStartCommandsTest {
 public:
  void SetUp() override {
    NativeStartCommandsTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before seeding on top of a world that was not built.
    if (IsSkipped() || HasFatalFailure()) return;
    // The run comes first because the command is seeded from it.
    world_ = MemberRun("gar");
    command_ = SeedStartCommand(world_.Run).CommandID;
    // Cleared last, so the seeding statements don't count in later checks of what was sent.
    statements_.Clear();
  }

  // Has three outcomes: an error when the claim is refused, an empty optional when there is
  // nothing to hand out, and otherwise the claim. An empty optional may still have changed the
  // command, for example by settling or closing it.
  Result<std::optional<NativeMemberDispatchClaim>> Claim(Time now) {
    return ClaimNativeMemberDispatch(*wf_, ctx_, command_, Route(), now);
  }
  // Uses EXPECT because ASSERT can't be used in a function that returns a value. On failure it
  // returns a default claim, so the test goes on and later checks may fail as well.
  NativeMemberDispatchClaim MustClaim(Time now) {
    Result<std::optional<NativeMemberDispatchClaim>> claim = Claim(now);
    EXPECT_TRUE(claim) << claim.error().Text();
    EXPECT_TRUE(claim && claim->has_value());
    return claim && *claim ? **claim : NativeMemberDispatchClaim{};
  }
  // The assignments are pasted into the SQL text and only the command id is bound, so literals
  // need their own quotes. A failed ASSERT returns from this helper alone; the calling test goes
  // on.
  void SetCommand(const std::string& assignments) {
    ASSERT_TRUE(db_.Exec(
        ctx_, "UPDATE agent_platform_task_commands SET " + assignments + " WHERE command_id = ?",
        command_));
  }
  // There is no WHERE clause, so every task row changes.
  void SetTask(const std::string& assignments) {
    ASSERT_TRUE(db_.Exec(ctx_, "UPDATE agent_platform_tasks SET " + assignments));
  }
  // Looks only at the last recorded statement, so call it directly after the call under test,
  // before any other read or write is recorded. With nothing recorded it answers false.
  bool EndsInRollback() {
    std::vector<std::string> sql = statements_.Sql();
    return !sql.empty() && sql.back() == "ROLLBACK";
  }

  // A snapshot taken at seeding and never refreshed. Use ReadRun for the row's present state.
  NativeWorldRun world_;
  // The id of the command seeded for world_, which Claim and SetCommand work on.
  std::string command_;
  // Answers a second Start for the same workflow id with the first run, and Starts() does not
  // count that repeat.
  FakeEngine engine_;
};

TEST(NativeMemberDispatchIDTest, IsTheDigestOfThePrefixedExecutionID) {
  EXPECT_EQ(NativeMemberDispatchID("exec-1"), Sha256Hex("native-member-workflow-start:exec-1"));
  // SHA-256 gives 32 bytes, which is 64 hex digits.
  EXPECT_EQ(NativeMemberDispatchID("exec-1").size(), 64u);
}

TEST(NativeMemberDispatchPayloadTest, KeysInOrderTheStartTimeInRFC3339AndNoEmptyReceipt) {
  nativeMemberDispatchPayload p;
  p.Binding = WorldBinding();
  p.ExecutionID = "e1";
  const std::string binding = *json::Marshal(p.Binding);
  // With neither a start time nor a receipt set, both keys are left out of the JSON instead of
  // being written as null or empty.
  EXPECT_EQ(*json::Marshal(p), R"({"binding":)" + binding + R"(,"execution_id":"e1"})");
  // 1800000000 seconds is 2027-01-15T08:00:00Z. The 500000000 nanoseconds print as ".5", with the
  // trailing zeros dropped.
  p.FirstStartAt = Time::FromUnix(1800000000, 500000000);
  p.TemporalRunID = "r-1";
  EXPECT_EQ(
      *json::Marshal(p),
      R"({"binding":)" + binding +
          R"(,"execution_id":"e1","first_start_at":"2027-01-15T08:00:00.5Z","temporal_run_id":"r-1"})");
}

TEST_F(StartCommandTest, AnAcceptedStartIsRecorded) {
  StartCommandWorker worker(*wf_, Route(), &engine_, &clock_);
  // One round does the whole path: it claims the due command, asks the engine to start the run,
  // and records the engine's answer.
  Result<StartRound> round = worker.RunOnce(ctx_);
  ASSERT_TRUE(round) << round.error().Text();
  ASSERT_EQ(round->Claims.size(), 1u);
  EXPECT_TRUE(round->Errors.empty()) << round->Errors.front().Text();
  // Nothing was tried before this claim, so it reports no earlier start even though it is itself
  // counted as attempt 1.
  EXPECT_FALSE(round->Claims[0].HadStartAttempt);
  EXPECT_EQ(round->Claims[0].Attempt, 1);
  AgentPlatformTaskCommandPO cmd = ReadCommand(command_);
  EXPECT_EQ(cmd.Status, "succeeded");
  EXPECT_EQ(cmd.LastErrorCode, "");
  EXPECT_EQ(cmd.Attempts, 1);
  nativeMemberDispatchPayload payload = ReadPayload(command_);
  EXPECT_EQ(payload.FirstStartAt, clock_.Now());
  EXPECT_FALSE(payload.TemporalRunID.empty());
  // The receipt is stored twice, in the command's payload and on the workflow run, and the two
  // must agree.
  EXPECT_EQ(ReadRun(world_.Run.WorkflowRunID).TemporalRunID, payload.TemporalRunID);
  // Settled: nothing is listed any more.
  clock_.Advance(kSecond * 600);
  // 600 seconds is well past the 120-second lease and the 30-second first wait, so an empty list
  // means the command is settled and not merely waiting.
  EXPECT_TRUE(ListNativeMemberDispatch(*wf_, ctx_, Route(), clock_.Now(), 0, {})->empty());
}

TEST_F(StartCommandTest, ALostAnswerIsDeferredAndTheNextClaimKnowsOfTheAttempt) {
  StartCommandWorker worker(*wf_, Route(), &engine_, &clock_);
  // The worker can't tell whether the engine accepted the start, so the command goes back to
  // "pending" with a code that says so instead of being failed or settled.
  worker.Answer([](const NativeMemberDispatchClaim&) { return StartAnswer::kLost; });
  Result<StartRound> round = worker.RunOnce(ctx_);
  ASSERT_TRUE(round);
  ASSERT_EQ(round->Deferred, 1);
  AgentPlatformTaskCommandPO cmd = ReadCommand(command_);
  EXPECT_EQ(cmd.Status, "pending");
  EXPECT_EQ(cmd.LastErrorCode, "native_start_acceptance_unknown");
  // The first wait is 1 x 30 seconds.
  EXPECT_EQ(cmd.NextAttemptAt, clock_.Now().Add(kSecond * 30));
  // Two more lost answers: each defer waits attempts x 30 s.
  for (int attempt = 2; attempt <= 3; ++attempt) {
    // Stops one second short of the wait, then steps onto it. For attempt 2 that is 29 s with
    // nothing claimed, then 30 s with a claim; for attempt 3 it is 59 s, then 60 s. A command is
    // due exactly at next_attempt_at.
    clock_.Advance(kSecond * 30 * (attempt - 1) - kSecond);
    EXPECT_TRUE(worker.RunOnce(ctx_)->Claims.empty()) << attempt;
    clock_.Advance(kSecond);
    round = worker.RunOnce(ctx_);
    ASSERT_EQ(round->Claims.size(), 1u) << attempt;
    // After a lost answer the run may already exist in the engine, and the claim has to tell its
    // holder so.
    EXPECT_TRUE(round->Claims[0].HadStartAttempt);
    EXPECT_EQ(round->Claims[0].Attempt, attempt);
  }
  // The third defer waits 3 x 30 = 90 seconds.
  EXPECT_EQ(ReadCommand(command_).NextAttemptAt, clock_.Now().Add(kSecond * 90));
  // The engine started the run meanwhile: the next claim finds its run id and settles.
  ZELNOR_ASSERT_OK(
      UpdateWorkflowRunTemporalRunID(*wf_, ctx_, world_.Run.WorkflowRunID, "engine-run"));
  clock_.Advance(kSecond * 90);
  // Nothing is handed out because the claim itself settles the command once it finds the engine
  // run id on the run.
  EXPECT_FALSE(Claim(clock_.Now())->has_value());
  cmd = ReadCommand(command_);
  EXPECT_EQ(cmd.Status, "succeeded");
  EXPECT_EQ(cmd.LastErrorCode, "");
  // Still 3: a claim that only settles the command is not counted as an attempt.
  EXPECT_EQ(cmd.Attempts, 3);
}

TEST_F(StartCommandTest, AProjectionDeferGivesTheAttemptBack) {
  StartCommandWorker worker(*wf_, Route(), &engine_, &clock_);
  // Here the round ends before the engine is called, which is why the attempt can be given back.
  worker.Answer([](const NativeMemberDispatchClaim&) { return StartAnswer::kProjectionPending; });
  ASSERT_EQ(worker.RunOnce(ctx_)->Projected, 1);
  AgentPlatformTaskCommandPO cmd = ReadCommand(command_);
  EXPECT_EQ(cmd.Status, "pending");
  // The claim raised the count from 0 to 1 and the defer took it back to 0, so waiting for the
  // projection does not use up start attempts.
  EXPECT_EQ(cmd.Attempts, 0);
  EXPECT_EQ(cmd.LastErrorCode, "native_canvas_projection_pending");
  EXPECT_EQ(cmd.NextAttemptAt, clock_.Now().Add(kSecond * 30));
  // No start was made, so the start time must not stay in the payload. Otherwise the next holder
  // would take the run for possibly started.
  EXPECT_FALSE(ReadPayload(command_).FirstStartAt.has_value());
  EXPECT_EQ(engine_.Starts(), 0);
  // After three counted attempts, a projection defer keeps the first start and leaves two.
  SetCommand("attempts = 3, status = 'pending', next_attempt_at = NULL");
  NativeMemberDispatchClaim claim = MustClaim(clock_.Now());
  // The claim raised the count from 3 to 4, and this defer lowers it to 3 again, so the claim 30
  // seconds later is once more number 4.
  ZELNOR_ASSERT_OK(DeferNativeMemberProjection(*wf_, ctx_, claim, Route(), clock_.Now()));
  EXPECT_EQ(ReadCommand(command_).Attempts, 3);
  claim = MustClaim(clock_.Now().Add(kSecond * 30));
  EXPECT_EQ(claim.Attempt, 4);
  // The two facts are separate: Attempt is 4, yet no earlier start is reported. A count above one
  // does not by itself mean that the engine was asked.
  EXPECT_FALSE(claim.HadStartAttempt);
}

TEST_F(StartCommandTest, TheLeaseHoldsFor120Seconds) {
  const Time start = clock_.Now();
  NativeMemberDispatchClaim first = MustClaim(start);
  // One second before the lease ends, the claim is empty and not an error: a command held by
  // someone else is a normal state.
  Result<std::optional<NativeMemberDispatchClaim>> held = Claim(start.Add(kSecond * 119));
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->has_value());
  EXPECT_TRUE(
      ListNativeMemberDispatch(*wf_, ctx_, Route(), start.Add(kSecond * 119), 0, {})->empty());
  // The end of the lease is exclusive: at 119 s the command is hidden, at exactly 120 s it is
  // listed and can be claimed. Listing and claiming must agree on this edge.
  EXPECT_EQ(ListNativeMemberDispatch(*wf_, ctx_, Route(), start.Add(kSecond * 120), 0, {})->size(),
            1u);
  NativeMemberDispatchClaim second = MustClaim(start.Add(kSecond * 120));
  EXPECT_EQ(second.Attempt, first.Attempt + 1);
  // The first holder may have reached the engine before it went silent, so a takeover reports an
  // earlier start.
  EXPECT_TRUE(second.HadStartAttempt);
  // Only the latest claim may defer.
  Status stale = DeferNativeMemberDispatch(*wf_, ctx_, first, Route(), start.Add(kSecond * 121));
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(stale.error().Is(ErrConflict));
}

// The lease is judged on the claimers' own clocks: a worker whose clock runs more than 120 s ahead
// takes over a live claim and makes a second start attempt. What bounds the harm: the engine starts
// one workflow per workflow id (the second start answers the first run), only the latest claim may
// defer, and both holders' records of that one engine run settle the command.
TEST_F(StartCommandTest, AClockAheadByTheLeaseTakesOverALiveClaim) {
  const Time start = clock_.Now();
  NativeMemberDispatchClaim first = MustClaim(start);
  // 121 seconds on this claimer's clock is past the 120-second lease, although the first holder's
  // clock has barely moved.
  NativeMemberDispatchClaim ahead = MustClaim(start.Add(kSecond * 121));  // one second later
  EXPECT_EQ(ahead.Attempt, first.Attempt + 1);
  const std::string firstRun = engine_.Start(first.Run.TemporalWorkflowID);
  const std::string aheadRun = engine_.Start(ahead.Run.TemporalWorkflowID);
  // Both starts use the run's one workflow id, so the second returns the first run and the engine
  // still counts one start.
  EXPECT_EQ(aheadRun, firstRun);
  EXPECT_EQ(engine_.Starts(), 1);
  EXPECT_TRUE(DeferNativeMemberDispatch(*wf_, ctx_, first, Route(), start.Add(kSecond))
                  .error()
                  .Is(ErrConflict));
  // A claim that was taken over may not defer but may still record, because the engine run it
  // reports is real. This record settles the command.
  ZELNOR_ASSERT_OK(
      RecordNativeMemberDispatch(*wf_, ctx_, first, Route(), firstRun, start.Add(kSecond)));
  // Recording after the command is settled succeeds because it carries the same run id. A
  // different one would be a conflict, as the Receipts test shows.
  ZELNOR_ASSERT_OK(
      RecordNativeMemberDispatch(*wf_, ctx_, ahead, Route(), aheadRun, start.Add(kSecond * 122)));
  EXPECT_EQ(ReadCommand(command_).Status, "succeeded");
  EXPECT_EQ(ReadRun(world_.Run.WorkflowRunID).TemporalRunID, firstRun);
}

// A run that is already "running" but has no engine run id (the engine started it and moved it on,
// and the worker died before it recorded the id) is not taken as started: the claim hands out
// another attempt, and the engine's one workflow per workflow id answers it with the run it has.
// Taking "running" as started would leave a run that was made "running" before its start never
// started.
TEST_F(StartCommandTest, ARunningRunWithoutEngineRunIDIsStartedAgain) {
  NativeMemberDispatchClaim first = MustClaim(clock_.Now());
  const std::string engineRun = engine_.Start(first.Run.TemporalWorkflowID);
  // Changes the status alone and leaves the engine run id unset, as if the worker had died between
  // the start and the record.
  ASSERT_TRUE(db_.Exec(ctx_,
                       "UPDATE workflow_runs SET status = 'running' WHERE workflow_run_id = ?",
                       world_.Run.WorkflowRunID));
  // Moves exactly to the end of the first claim's lease, the earliest moment at which the command
  // can be claimed again.
  clock_.Advance(kSecond * 120);
  NativeMemberDispatchClaim again = MustClaim(clock_.Now());
  EXPECT_EQ(again.Attempt, 2);
  EXPECT_EQ(engine_.Start(again.Run.TemporalWorkflowID), engineRun);
  EXPECT_EQ(engine_.Starts(), 1);
  ZELNOR_ASSERT_OK(RecordNativeMemberDispatch(*wf_, ctx_, again, Route(), engineRun, clock_.Now()));
  EXPECT_EQ(ReadCommand(command_).Status, "succeeded");
}

TEST_F(StartCommandTest, TheSeventhDueClaimFailsAndARecordStillSettles) {
  // Five counted attempts make the next claim the sixth, which is the last one handed out.
  SetCommand("attempts = 5");
  NativeMemberDispatchClaim sixth = MustClaim(clock_.Now());
  EXPECT_EQ(sixth.Attempt, 6);
  // Waits for the sixth claim's lease to run out. Before that, the claim would come back empty
  // instead of failing.
  const Time later = clock_.Now().Add(kSecond * 120);
  Result<std::optional<NativeMemberDispatchClaim>> seventh = Claim(later);
  ASSERT_FALSE(seventh);
  // This error has its own identity, so a caller can tell used-up attempts from a refused or
  // conflicting command.
  EXPECT_TRUE(seventh.error().Is(ErrNativeMemberDispatchAttention));
  EXPECT_EQ(seventh.error().Text(), "native workflow acceptance requires reconciliation");
  AgentPlatformTaskCommandPO cmd = ReadCommand(command_);
  // The error comes with a write that stays: the command is "failed" when read back. Conflicts
  // found while claiming are rolled back instead.
  EXPECT_EQ(cmd.Status, "failed");
  EXPECT_EQ(cmd.LastErrorCode, "native_start_acceptance_unknown");
  // The refused seventh claim is not counted, so the number stays at 6.
  EXPECT_EQ(cmd.Attempts, 6);
  Result<std::optional<NativeMemberDispatchClaim>> stays = Claim(later.Add(kSecond * 600));
  ASSERT_TRUE(stays);
  // A failed command is no longer claimable, however late it is. The error is given once, and
  // after that claims are simply empty.
  EXPECT_FALSE(stays->has_value());
  // The host reconciled with the engine: a record turns the failed command into "succeeded".
  ZELNOR_ASSERT_OK(RecordNativeMemberDispatch(*wf_, ctx_, sixth, Route(), "engine-run", later));
  EXPECT_EQ(ReadCommand(command_).Status, "succeeded");
}

TEST_F(StartCommandTest, Receipts) {
  NativeMemberDispatchClaim claim = MustClaim(clock_.Now());
  // A nil want means the receipt has to be accepted.
  struct Case {
    std::string receipt;
    Error want;
  };
  // The order matters because the cases share one claim. The first stores "engine-run-1", the
  // second repeats it and is accepted, and the third differs from the stored value and conflicts.
  // The rest are malformed: 129 bytes, one over the limit of 128, a leading space, and an empty
  // receipt.
  const std::vector<Case> cases = {
      {"engine-run-1", Error()},     {"engine-run-1", Error()},
      {"engine-run-2", ErrConflict}, {std::string(129, 'r'), ErrInvalid},
      {" engine-run-1", ErrInvalid}, {"", ErrInvalid},
  };
  for (const Case& c : cases) {
    statements_.Clear();
    Status st = RecordNativeMemberDispatch(*wf_, ctx_, claim, Route(), c.receipt, clock_.Now());
    if (c.want.IsNil()) {
      ZELNOR_EXPECT_OK(st) << c.receipt << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st.ok()) << c.receipt;
      EXPECT_TRUE(st.error().Is(c.want)) << c.receipt << ": " << st.error().Text();
    }
    // Malformed receipts are refused before the database is touched, while the conflict needs the
    // stored receipt to compare with.
    if (c.want.Is(ErrInvalid)) EXPECT_EQ(statements_.Sent(), 0u) << c.receipt;
  }
  // Neither the conflict nor the invalid receipts replaced the first one.
  EXPECT_EQ(ReadRun(world_.Run.WorkflowRunID).TemporalRunID, "engine-run-1");
  // Pins the limit at 128 bytes, so that the 129-byte case above stays just over it.
  EXPECT_EQ(std::string(128, 'r').size(), kNativeMemberReceiptMaxBytes);
}

TEST_F(StartCommandTest, ARecordWithoutAnyClaimIsAConflict) {
  // Built by hand with the seeded command's id and attempt number 1. The command exists, but no
  // claim was ever taken on it, so a plausible claim value alone is not enough to record a start.
  NativeMemberDispatchClaim forged{false, command_, 1, world_.Run};
  Status st = RecordNativeMemberDispatch(*wf_, ctx_, forged, Route(), "engine-run", clock_.Now());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrConflict));
}

TEST_F(StartCommandTest, ListingHonoursRouteLimitAndDueRule) {
  // With the command from SetUp this makes three due commands on the same route.
  std::vector<NativeWorldRun> more = {MemberRun("ved1"), GraphRun({"pre", "img1"})};
  for (const NativeWorldRun& w : more) SeedStartCommand(w.Run);
  struct Case {
    int limit;
    size_t want;
  };
  // Zero and negative limits still return all three commands, and a limit above the number of due
  // commands changes nothing.
  for (const Case& c : std::vector<Case>{{0, 3}, {-1, 3}, {50, 3}, {2, 2}, {1, 1}}) {
    Result<std::vector<std::string>> got =
        ListNativeMemberDispatch(*wf_, ctx_, Route(), clock_.Now(), c.limit, {});
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->size(), c.want) << c.limit;
  }
  // A non-empty task list narrows the result to those tasks. The empty list used in the other
  // calls does not filter.
  std::vector<std::string> tasks = {"task-other"};
  EXPECT_TRUE(ListNativeMemberDispatch(*wf_, ctx_, Route(), clock_.Now(), 0, tasks)->empty());
  nativeprotocol::NativeProtocolRoute other = Route();
  other.APTenantID = "tenant-2";
  EXPECT_TRUE(ListNativeMemberDispatch(*wf_, ctx_, other, clock_.Now(), 0, {})->empty());
  // Pushes one of the three commands past the test clock, which leaves two.
  SetCommand("next_attempt_at = '2030-01-01T00:00:00Z'");
  EXPECT_EQ(ListNativeMemberDispatch(*wf_, ctx_, Route(), clock_.Now(), 0, {})->size(), 2u);
  statements_.Clear();
  other.APTenantID = "";
  EXPECT_TRUE(
      ListNativeMemberDispatch(*wf_, ctx_, other, clock_.Now(), 0, {}).error().Is(ErrInvalid));
  // A zero time is refused as invalid instead of being compared with due times, and like the blank
  // tenant it is caught before a statement is sent.
  EXPECT_TRUE(ListNativeMemberDispatch(*wf_, ctx_, Route(), Time(), 0, {}).error().Is(ErrInvalid));
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST_F(StartCommandTest, AnExportStopOrACancelledTaskClosesTheQueuedRun) {
  // The stop is committed in its own transaction before the claim runs, so the claim finds it as
  // stored state.
  Status stop = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    Result<std::string> id = database::EnqueueNativeExportStop(
        ctx_, tx, binding_, nativeprotocol::Session{binding_.APConversationID, "ap-session-1"});
    if (!id) return Fail(id.error());
    return Ok();
  });
  ZELNOR_ASSERT_OK(stop);
  Result<std::optional<NativeMemberDispatchClaim>> claim = Claim(clock_.Now());
  ASSERT_TRUE(claim) << claim.error().Text();
  // The claim hands out nothing because it closes the run itself. The command ends as "succeeded"
  // since no work is left on it, and the error code tells why.
  EXPECT_FALSE(claim->has_value());
  AgentPlatformTaskCommandPO cmd = ReadCommand(command_);
  EXPECT_EQ(cmd.Status, "succeeded");
  EXPECT_EQ(cmd.LastErrorCode, "canceled_before_launch");
  EXPECT_EQ(ReadRun(world_.Run.WorkflowRunID).Status, "canceled");
}

TEST_F(StartCommandTest, ACancelledTaskWhoseRunMovedOnFailsForReconciliation) {
  SetTask("cancel_requested_at = now(), cancel_request_id = 'c1'");
  // The run is no longer queued, so it can't be closed as never launched. The claim fails the
  // command with a code asking for reconciliation instead of reporting a cancellation that may not
  // hold.
  ASSERT_TRUE(db_.Exec(ctx_, "UPDATE workflow_runs SET status = 'running'"));
  EXPECT_FALSE(Claim(clock_.Now())->has_value());
  AgentPlatformTaskCommandPO cmd = ReadCommand(command_);
  EXPECT_EQ(cmd.Status, "failed");
  EXPECT_EQ(cmd.LastErrorCode, "native_start_canceled_reconcile");
}

TEST_F(StartCommandTest, APreservingCancellationKeepsTheTaskLiveForMemberStarts) {
  SetTask("cancel_requested_at = now(), cancel_request_id = 'c1', status = 'canceling'");
  database::AgentPlatformTaskCommandPO cancel =
      database::testsupport::NewTaskCommand("cancel-1", kWorldTask, "pending", 0);
  // This flag in the cancel command's payload keeps the task live for member starts, although the
  // task row already says "canceling".
  cancel.PayloadJSON = orm::Json(R"({"preserve_in_flight_media_generation":true})");
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &cancel));
  NativeMemberDispatchClaim claim = MustClaim(clock_.Now());
  EXPECT_EQ(claim.Attempt, 1);
}

// ---- liveness

struct LivenessCase {
  std::string name;
  std::string task;      // assignments on the task row, or empty
  std::string agentRun;  // assignments on the agent run row, or empty
  std::string preserve;  // payload of a cancel_task command, or empty for none
  // Enqueues an export stop in the same transaction as the row changes.
  bool exportStop = false;
  // The answer expected from nativeMemberTaskLive.
  bool live = true;
};

TEST_F(StartCommandTest, LivenessRule) {
  // Some outcomes are easy to get wrong. An agent run with status "completed" is still live, but
  // one with finished_at set is not. A preserving cancellation stays live even with a failed agent
  // run, while an export stop wins over preservation. A cancel_request_id without a request time
  // is already enough to end the task.
  const std::vector<LivenessCase> cases = {
      {"running task and run", "", "", "", false, true},
      {"waiting for the user", "status = 'waiting_user'", "", "", false, true},
      {"run completed", "", "status = 'completed'", "", false, true},
      {"run finished while running", "", "finished_at = now()", "", false, false},
      {"run failed", "", "status = 'failed'", "", false, false},
      {"task on another run", "current_run_id = 'run-x'", "", "", false, false},
      {"root elsewhere", "root_run_id = 'run-x'", "", "", false, false},
      {"cancel id only", "cancel_request_id = 'c'", "", "", false, false},
      {"task finished", "finished_at = now()", "", "", false, false},
      {"task completed", "status = 'completed'", "", "", false, false},
      {"cancel requested", "cancel_requested_at = now(), status = 'canceled'", "", "", false,
       false},
      {"cancel preserving", "cancel_requested_at = now(), status = 'canceled'", "status = 'failed'",
       R"({"preserve_in_flight_media_generation":true})", false, true},
      {"cancel not preserving", "cancel_requested_at = now()", "",
       R"({"preserve_in_flight_media_generation":false})", false, false},
      {"preserve payload unreadable", "cancel_requested_at = now()", "", R"("x")", false, false},
      {"export stop", "", "", "", true, false},
      {"preserving but export stop", "cancel_requested_at = now()", "",
       R"({"preserve_in_flight_media_generation":true})", true, false},
  };
  for (const LivenessCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes rows inside a transaction that is always undone, so the cases can't affect
    // each other and may reuse the id "cancel-1".
    Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      if (!c.task.empty()) {
        // Errors are returned and not asserted, because ASSERT can't be used in a lambda that
        // returns a Status.
        if (Result<int64_t> n = tx.Exec(ctx_, "UPDATE agent_platform_tasks SET " + c.task); !n) {
          return Fail(n.error());
        }
      }
      if (!c.agentRun.empty()) {
        if (Result<int64_t> n = tx.Exec(ctx_, "UPDATE agent_platform_runs SET " + c.agentRun); !n) {
          return Fail(n.error());
        }
      }
      if (!c.preserve.empty()) {
        AgentPlatformTaskCommandPO cancel =
            database::testsupport::NewTaskCommand("cancel-1", kWorldTask, "pending", 0);
        cancel.PayloadJSON = orm::Json(c.preserve);
        if (Status created = tx.Create(ctx_, &cancel); !created) return created;
      }
      if (c.exportStop) {
        Result<std::string> id = database::EnqueueNativeExportStop(
            ctx_, tx, binding_, nativeprotocol::Session{binding_.APConversationID, "ap-session-1"});
        if (!id) return Fail(id.error());
      }
      AgentPlatformTaskPO task;
      AgentPlatformRunPO agentRun;
      // Locks and loads both rows after the changes, in the same transaction, so the rule judges
      // the altered values.
      if (Status locked =
              lockNativeTaskAndAgentRun(ctx_, tx, kWorldTask, kWorldAgentRun, &task, &agentRun);
          !locked) {
        return locked;
      }
      Result<bool> live = nativeMemberTaskLive(ctx_, tx, task, agentRun);
      if (!live) return Fail(live.error());
      EXPECT_EQ(*live, c.live);
      // Returning an error is what makes the transaction roll back.
      return Error::New("roll back");
    });
    // Comparing the text tells the planned ending from an earlier failure, which would otherwise
    // skip the liveness check unnoticed.
    EXPECT_EQ(st.error().Text(), "roll back");
  }
  // Without a session, or without a cancel command for the task, the answer is false and not an
  // error. The second call also relies on the rollbacks above having removed every "cancel-1".
  EXPECT_FALSE(*nativeMemberPreservesInFlightGeneration(ctx_, nullptr, kWorldTask));
  EXPECT_FALSE(*nativeMemberPreservesInFlightGeneration(ctx_, &db_, kWorldTask));
}

// ---- one broken invariant at a time

struct TamperCase {
  std::string name;
  // Breaks one thing in the stored rows through the fixture it is given, before the claim is made.
  std::function<void(StartCommandTest&)> tamper;
  bool graph = false;       // claims the graph run's command instead of the member's
  bool missingRow = false;  // the lock finds no row: the ORM's not-found error
};

TEST_F(StartCommandTest, EachBrokenInvariantIsRefusedAndRolledBack) {
  // A second run with its own command, for the rules that need several members or node runs to
  // break.
  NativeWorldRun graph = GraphRun({"pre", "img1"});
  const std::string graphCommand = SeedStartCommand(graph.Run).CommandID;
  const std::string graphID = graph.Run.WorkflowRunID;
  // Reads the stored payload, changes it through f, and writes it back, so everything f does not
  // touch stays valid and only the intended rule is broken.
  auto setPayload = [](StartCommandTest& t,
                       const std::function<void(nativeMemberDispatchPayload&)>& f) {
    nativeMemberDispatchPayload p = t.ReadPayload(t.command_);
    f(p);
    ASSERT_TRUE(t.db_.Exec(
        t.ctx_, "UPDATE agent_platform_task_commands SET payload_json = ? WHERE command_id = ?",
        orm::Json(*json::Marshal(p)), t.command_));
  };
  auto exec = [](StartCommandTest& t, const std::string& sql) {
    ASSERT_TRUE(t.db_.Exec(t.ctx_, sql)) << sql;
  };
  // Replaces the graph run's context with the given member references and node ids. The two lists
  // are passed separately so that a case can make them disagree or repeat a member.
  auto setGraphContext = [&](StartCommandTest& t, const std::vector<std::string>& nodes,
                             const std::vector<std::string>& ids) {
    std::vector<NativeMemberExecutionRef> list;
    for (const std::string& n : nodes) list.push_back({t.requestID_, t.refs_.at(n)});
    ASSERT_TRUE(
        t.db_.Exec(t.ctx_, "UPDATE workflow_runs SET context_refs = ? WHERE workflow_run_id = ?",
                   orm::Json(R"({"execution_node_ids":)" + *json::Marshal(ids) +
                             R"(,"native_member_executions":)" + *json::Marshal(list) + "}"),
                   graphID));
  };
  std::vector<TamperCase> cases = {
      {"payload route",
       [&](StartCommandTest& t) {
         setPayload(t, [](nativeMemberDispatchPayload& p) { p.Binding.APTenantID = "tenant-2"; });
       }},
      {"payload binding field",
       [&](StartCommandTest& t) {
         setPayload(t, [](nativeMemberDispatchPayload& p) { p.Binding.APPresetID = "preset-2"; });
       }},
      {"payload binding user",
       [&](StartCommandTest& t) {
         setPayload(t, [](nativeMemberDispatchPayload& p) { p.Binding.UserID = 8; });
       }},
      {"receipt without a first start",
       [&](StartCommandTest& t) {
         setPayload(t, [](nativeMemberDispatchPayload& p) { p.TemporalRunID = "r"; });
       }},
      {"idempotency key", [](StartCommandTest& t) { t.SetCommand("idempotency_key = 'k'"); }},
      {"command task", [](StartCommandTest& t) { t.SetCommand("task_id = 'task-other'"); }},
      {"task conversation",
       [](StartCommandTest& t) { t.SetTask("conversation_id = 'conversation-x'"); }},
      {"task user", [](StartCommandTest& t) { t.SetTask("user_id = 8"); }},
      {"agent run preset",
       [&](StartCommandTest& t) {
         exec(t, "UPDATE agent_platform_runs SET platform_preset_id = 'p'");
       }},
      {"run source",
       [&](StartCommandTest& t) { exec(t, "UPDATE workflow_runs SET source_id = 'x'"); }},
      {"run engine workflow id",
       [&](StartCommandTest& t) {
         exec(t, "UPDATE workflow_runs SET temporal_workflow_id = 'w'");
       }},
      {"run task queue",
       [&](StartCommandTest& t) { exec(t, "UPDATE workflow_runs SET temporal_task_queue = ''"); }},
      {"run initiator",
       [&](StartCommandTest& t) {
         exec(t, "UPDATE workflow_runs SET initiator_agent_run_id = NULL");
       }},
      {"context keys",
       [&](StartCommandTest& t) { exec(t, "UPDATE workflow_runs SET context_refs = '{}'"); }},
      {"admission outcome",
       [&](StartCommandTest& t) {
         // Removes the existing admissions first, so the refused one is not read next to an
         // accepted one. The restore step brings the deleted rows back.
         exec(t, "DELETE FROM agent_native_core_admissions");
         t.Admit(t.refs_.at("gar"), "refused_busy");
       }},
      {"canvas",
       [&](StartCommandTest& t) { exec(t, "UPDATE workflow_runs SET canvas_id = 'c2'"); }},
      {"checksum",
       [&](StartCommandTest& t) { exec(t, "UPDATE workflow_runs SET plan_checksum = 'x'"); }},
      {"input 1.0 for 1",
       [&](StartCommandTest& t) {
         WorkflowRunPO run = t.ReadRun(graphID);
         std::string text = run.InputRefs.text;
         // The stored text may or may not have a space after the colon, so both forms are tried.
         size_t at = text.find(": 1");
         if (at == std::string::npos) at = text.find(":1");
         ASSERT_NE(at, std::string::npos) << text;
         // jsonb keeps a number as written: 1.0 stays 1.0.
         text.replace(at, text[at + 1] == ' ' ? 3 : 2, ":1.0");
         ASSERT_TRUE(t.db_.Exec(t.ctx_,
                                "UPDATE workflow_runs SET input_refs = ? WHERE workflow_run_id = ?",
                                orm::Json(text), graphID));
       },
       true},
      {"node run count",
       [&](StartCommandTest& t) {
         ASSERT_TRUE(t.db_.Exec(t.ctx_, "DELETE FROM workflow_node_runs WHERE node_run_id = ?",
                                graph.NodeRuns.back().NodeRunID));
       },
       true},
      {"node run id",
       [&](StartCommandTest& t) {
         ASSERT_TRUE(t.db_.Exec(
             t.ctx_, "UPDATE workflow_node_runs SET node_run_id = 'nr_x' WHERE node_run_id = ?",
             graph.NodeRuns.front().NodeRunID));
       },
       true},
      {"node run attempt 2",
       [&](StartCommandTest& t) {
         ASSERT_TRUE(t.db_.Exec(
             t.ctx_, "UPDATE workflow_node_runs SET attempt = 2 WHERE workflow_run_id = ?",
             graphID));
       },
       true},
      {"33 executions",
       [&](StartCommandTest& t) {
         setGraphContext(t, std::vector<std::string>(33, "img1"), {"img1"});
       },
       true},
      {"a member twice",
       [&](StartCommandTest& t) {
         // "pre" is referenced twice while the node ids name it once, giving three references for
         // two nodes.
         setGraphContext(t, {"pre", "img1", "pre"}, {"pre", "img1"});
       },
       true},
  };
  // Every field of the payload's binding, changed alone.
  const std::vector<
      std::pair<std::string, std::function<void(nativeprotocol::NativeProtocolBinding&)>>>
      bindingFields = {
          {"task_id", [](auto& b) { b.TaskID += "x"; }},
          {"run_id", [](auto& b) { b.RunID += "x"; }},
          {"project_id", [](auto& b) { b.ProjectID += "x"; }},
          {"thread_id", [](auto& b) { b.ThreadID += "x"; }},
          {"conversation_id", [](auto& b) { b.ConversationID += "x"; }},
          {"user_id", [](auto& b) { b.UserID += 1; }},
          {"protocol", [](auto& b) { b.Protocol += "x"; }},
          {"backend_lane", [](auto& b) { b.BackendLane += "x"; }},
          {"ap_base_url", [](auto& b) { b.APBaseURL += "x"; }},
          {"ap_tenant_id", [](auto& b) { b.APTenantID += "x"; }},
          {"ap_conversation_id", [](auto& b) { b.APConversationID += "x"; }},
          {"ap_preset_id", [](auto& b) { b.APPresetID += "x"; }},
          {"allowed_tools", [](auto& b) { b.AllowedTools["other"] = "call"; }},
      };
  // Adds one case per field, so a field that the claim forgot to compare shows up under its own
  // name.
  for (const auto& [field, change] : bindingFields) {
    // Another task or run in the payload: the lock finds no such row.
    const bool missing = field == "task_id" || field == "run_id";
    // The change function is captured by value, so the case holds its own copy when it runs after
    // this loop has ended.
    cases.push_back({"payload binding " + field,
                     [&, change](StartCommandTest& t) {
                       setPayload(t, [&](nativeMemberDispatchPayload& p) { change(p.Binding); });
                     },
                     false, missing});
  }
  cases.push_back({"run client id", [&](StartCommandTest& t) {
                     exec(t, "UPDATE workflow_runs SET client_run_id = 'native:x'");
                   }});
  // Has to name each table that a case writes to. A case that changes a table not listed here
  // would leave its damage behind for the cases after it.
  const std::vector<std::string> tables = {
      "agent_platform_task_commands", "agent_platform_tasks",
      "agent_platform_runs",          "workflow_runs",
      "workflow_node_runs",           "agent_native_core_admissions"};
  for (const std::string& table : tables) {
    // The copies are taken before the first case runs, so they hold the valid world.
    ASSERT_TRUE(db_.Exec(ctx_, "CREATE TABLE saved_" + table + " AS SELECT * FROM " + table));
  }
  for (const TamperCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.tamper(*this);
    // Taken after the tampering, so the later comparison shows what the claim wrote and not what
    // the case did.
    const std::string tampered =
        DumpTables({"agent_platform_task_commands", "workflow_runs", "workflow_node_runs"});
    // Drops the tampering and dump statements, so the rollback check sees the claim's own SQL.
    statements_.Clear();
    Result<std::optional<NativeMemberDispatchClaim>> claim = ClaimNativeMemberDispatch(
        *wf_, ctx_, c.graph ? graphCommand : command_, Route(), clock_.Now());
    ASSERT_FALSE(claim);
    EXPECT_TRUE(claim.error().Is(c.missingRow ? orm::ErrRecordNotFound : ErrConflict))
        << claim.error().Text();
    // Has to come before the next dump, whose statements would otherwise be the last ones
    // recorded.
    EXPECT_TRUE(EndsInRollback());
    EXPECT_EQ(DumpTables({"agent_platform_task_commands", "workflow_runs", "workflow_node_runs"}),
              tampered);
    for (const std::string& table : tables) {
      // Empties and refills each table whether or not the case touched it. The SELECT * works
      // because the saved copy has the same columns in the same order.
      ASSERT_TRUE(db_.Exec(ctx_, "DELETE FROM " + table));
      ASSERT_TRUE(db_.Exec(ctx_, "INSERT INTO " + table + " SELECT * FROM saved_" + table));
    }
  }
  // The untouched world still claims.
  EXPECT_EQ(MustClaim(clock_.Now()).Attempt, 1);
}

}  // namespace
}  // namespace zelnor::workflow::nativetesting

namespace zelnor::workflow::nativetesting {
namespace {

// ---- cancellation before launch

class CancelBeforeLaunchTest : public StartCommandTest {
 public:
  // The result has two parts that can be set together: Handled, whether the step took charge of
  // this run, and Err. A handled run may still have failed, so callers must look at both.
  GuardedStepResult Cancel(const WorkflowRunPO& run, int64_t user,
                           std::vector<std::string> credentials = {}) {
    return CancelNativeMemberBeforeLaunch(*wf_, ctx_, &run, user, credentials);
  }
  // Sets the request time, the request id and the final status together, so the task no longer
  // counts as live.
  void EndTask() {
    SetTask("cancel_requested_at = now(), cancel_request_id = 'c1', status = 'canceled'");
  }
};

TEST_F(CancelBeforeLaunchTest, RunsThatAreNotNativeOrOfAnotherUser) {
  WorkflowRunPO plain = world_.Run;
  // Without its client run id the run is not taken for a native one, and like a null run it is
  // left unhandled without an error.
  plain.ClientRunID = "";
  GuardedStepResult got = CancelNativeMemberBeforeLaunch(*wf_, ctx_, nullptr, kWorldUser, {});
  EXPECT_FALSE(got.Handled);
  EXPECT_TRUE(got.ok());
  got = Cancel(plain, kWorldUser);
  EXPECT_FALSE(got.Handled);
  EXPECT_TRUE(got.ok());
  // Both answers come from the arguments alone, without a query.
  EXPECT_EQ(statements_.Sent(), 0u);
  // Another user: true, and the conflict (read the error first).
  got = Cancel(world_.Run, kWorldUser + 1);
  EXPECT_TRUE(got.Handled);
  EXPECT_TRUE(got.Err.Is(ErrConflict));
  EXPECT_EQ(ReadRun(world_.Run.WorkflowRunID).Status, "queued");
  // No command: true with the read error.
  ASSERT_TRUE(db_.Exec(ctx_, "DELETE FROM agent_platform_task_commands"));
  got = Cancel(world_.Run, kWorldUser);
  EXPECT_TRUE(got.Handled);
  EXPECT_TRUE(got.Err.Is(orm::ErrRecordNotFound)) << got.Err.Text();
}

TEST_F(CancelBeforeLaunchTest, ALiveTaskNeedsExactlyOneAcceptedCredential) {
  // Three ways to miss the rule: no credential, two at once, and a single one that is not
  // accepted.
  for (const std::vector<std::string>& credentials :
       {std::vector<std::string>{}, std::vector<std::string>{"a", "b"},
        std::vector<std::string>{"native_retry_unknown"}}) {
    GuardedStepResult got = Cancel(world_.Run, kWorldUser, credentials);
    // Unhandled together with an error: the step refuses and claims nothing about the run, and the
    // checks below the loop confirm that run and command are unchanged.
    EXPECT_FALSE(got.Handled) << credentials.size();
    EXPECT_FALSE(got.ok()) << credentials.size();
    EXPECT_TRUE(EndsInRollback());
  }
  EXPECT_EQ(ReadRun(world_.Run.WorkflowRunID).Status, "queued");
  EXPECT_EQ(ReadCommand(command_).Status, "pending");
}

TEST_F(CancelBeforeLaunchTest, AnEndedTaskClosesTheQueuedRunOnceAndReplays) {
  EndTask();
  // Once the task has ended no credential is needed, and passing an unusable one does no harm.
  GuardedStepResult got = Cancel(world_.Run, kWorldUser, {"ignored"});
  EXPECT_TRUE(got.Handled);
  ASSERT_TRUE(got.ok()) << got.Err.Text();
  EXPECT_EQ(ReadRun(world_.Run.WorkflowRunID).Status, "canceled");
  AgentPlatformTaskCommandPO cmd = ReadCommand(command_);
  EXPECT_EQ(cmd.Status, "succeeded");
  EXPECT_EQ(cmd.LastErrorCode, "canceled_before_launch");
  // The command was closed without ever being claimed, so no attempt was counted.
  EXPECT_EQ(cmd.Attempts, 0);
  const std::string before = DumpTables({"agent_platform_task_commands", "workflow_runs"});
  // The replay passes the same old snapshot, which still says "queued". It must answer as before
  // without writing anything.
  got = Cancel(world_.Run, kWorldUser);
  EXPECT_TRUE(got.Handled);
  EXPECT_TRUE(got.ok()) << got.Err.Text();
  EXPECT_EQ(DumpTables({"agent_platform_task_commands", "workflow_runs"}), before);
  // A record made with a claim taken before the cancellation keeps the code, stores the receipt.
}

TEST_F(CancelBeforeLaunchTest, ARecordAfterTheCancellationKeepsItsCode) {
  NativeMemberDispatchClaim claim = MustClaim(clock_.Now());
  ASSERT_TRUE(db_.Exec(ctx_, "UPDATE workflow_runs SET status = 'queued'"));
  EndTask();
  // The claim moved the command, not the run: the run is still queued and closes.
  GuardedStepResult got = Cancel(world_.Run, kWorldUser);
  ASSERT_TRUE(got.ok()) << got.Err.Text();
  EXPECT_TRUE(got.Handled);
  // The claim's holder may have started the engine before the cancellation, so the run id is still
  // stored. The code stays, which keeps visible that the run was closed before launch.
  ZELNOR_ASSERT_OK(
      RecordNativeMemberDispatch(*wf_, ctx_, claim, Route(), "engine-run", clock_.Now()));
  AgentPlatformTaskCommandPO cmd = ReadCommand(command_);
  EXPECT_EQ(cmd.Status, "succeeded");
  EXPECT_EQ(cmd.LastErrorCode, "canceled_before_launch");
  EXPECT_EQ(ReadRun(world_.Run.WorkflowRunID).TemporalRunID, "engine-run");
}

TEST_F(CancelBeforeLaunchTest, ARunNoLongerQueuedIsLeftAlone) {
  EndTask();
  ASSERT_TRUE(db_.Exec(ctx_, "UPDATE workflow_runs SET status = 'running'"));
  const std::string before = DumpTables({"agent_platform_task_commands", "workflow_runs"});
  GuardedStepResult got = Cancel(world_.Run, kWorldUser);
  // Unhandled without an error means that the step does not apply: a run that has moved on is not
  // closed here, and neither table changes.
  EXPECT_FALSE(got.Handled);
  EXPECT_TRUE(got.ok()) << got.Err.Text();
  EXPECT_EQ(DumpTables({"agent_platform_task_commands", "workflow_runs"}), before);
}

TEST_F(CancelBeforeLaunchTest, AFailedCommandWriteAfterTheClosingAnswersTrueAndPersistsNothing) {
  // Two runs are needed: cancelling the first shows at which statement the command write comes,
  // and cancelling the second is made to fail there.
  NativeWorldRun other = MemberRun("ved1");
  SeedStartCommand(other.Run);
  EndTask();
  // Learn where the command write comes on a first cancellation.
  statements_.Clear();
  ASSERT_TRUE(Cancel(world_.Run, kWorldUser).ok());
  const std::vector<std::string> sql = statements_.Sql();
  // Counted from one, so zero can stand for "not found". The loop does not stop at a match, so the
  // last such update wins.
  size_t write = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sql[i].starts_with("UPDATE") &&
        sql[i].find("agent_platform_task_commands") != std::string::npos) {
      write = i + 1;
    }
  }
  ASSERT_GT(write, 0u);
  const std::string before =
      DumpTables({"agent_platform_task_commands", "workflow_runs", "workflow_node_runs"});
  // Restarts the count, so the position learned from the first cancellation fits the second. This
  // relies on both runs sending the same sequence of statements.
  statements_.Clear();
  statements_.FailAt(write, Error::New("injected command write"));
  GuardedStepResult got = Cancel(other.Run, kWorldUser);
  // Handled is true although the step failed: the run was this step's to close, and the error says
  // that it did not succeed.
  EXPECT_TRUE(got.Handled);
  EXPECT_EQ(got.Err.Text(), "injected command write");
  // The run had already been closed inside the transaction when the command write failed, so
  // unchanged tables show that the closing was undone too.
  EXPECT_EQ(DumpTables({"agent_platform_task_commands", "workflow_runs", "workflow_node_runs"}),
            before);
  EXPECT_EQ(ReadRun(other.Run.WorkflowRunID).Status, "queued");
}

}  // namespace
}  // namespace zelnor::workflow::nativetesting

namespace zelnor::workflow::nativetesting {
namespace {

// The same world under its own suite name, for contexts that are already done and for blank ids.
class NativeContextsTest : public StartCommandTest {};

TEST_F(NativeContextsTest, DoneContextsSendNothing) {
  // Built by hand, because a real claim would change the command before the calls are tried.
  const NativeMemberDispatchClaim claim{true, command_, 1, world_.Run};
  UpdateWorkflowRunStatusOption running;
  running.Status = "running";
  std::vector<WorkflowRunPO> runs = {world_.Run};
  capabilitygeneration::Record record;
  record.ID = "gen-1";
  record.WorkflowRunID = "wr";
  common::workflowjob::NodeExecutionJobPO job;
  job.JobID = "job";
  job.WorkflowRunID = world_.Run.WorkflowRunID;
  common::workflowjob::UpdateNodeExecutionJobOption submit;
  submit.RequireUnsubmitted = true;
  submit.Status = "submitting";
  submit.SubmitRequestJSON = orm::Json("{}");
  const Time now = clock_.Now();
  ::zelnor::testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"ListNativeMemberDispatch",
           [&](const Context& c) {
             // ErrorOf turns a Result or a Status into a plain error, so these calls can share one
             // table with the guarded steps that return Err directly.
             return ::zelnor::testsupport::ErrorOf(
                 ListNativeMemberDispatch(*wf_, c, Route(), now, 0, {}));
           }},
          {"ClaimNativeMemberDispatch",
           [&](const Context& c) {
             return ::zelnor::testsupport::ErrorOf(
                 ClaimNativeMemberDispatch(*wf_, c, command_, Route(), now));
           }},
          {"RecordNativeMemberDispatch",
           [&](const Context& c) {
             return ::zelnor::testsupport::ErrorOf(
                 RecordNativeMemberDispatch(*wf_, c, claim, Route(), "r", now));
           }},
          {"DeferNativeMemberDispatch",
           [&](const Context& c) {
             return ::zelnor::testsupport::ErrorOf(
                 DeferNativeMemberDispatch(*wf_, c, claim, Route(), now));
           }},
          {"DeferNativeMemberProjection",
           [&](const Context& c) {
             return ::zelnor::testsupport::ErrorOf(
                 DeferNativeMemberProjection(*wf_, c, claim, Route(), now));
           }},
          {"CancelNativeMemberBeforeLaunch",
           [&](const Context& c) {
             return CancelNativeMemberBeforeLaunch(*wf_, c, &world_.Run, kWorldUser, {}).Err;
           }},
          {"UpdateNativeMemberRunStatus",
           [&](const Context& c) {
             return UpdateNativeMemberRunStatus(*wf_, c, &world_.Run, &running).Err;
           }},
          {"ClaimNativeNodeExecution",
           [&](const Context& c) {
             return ClaimNativeNodeExecution(*wf_, c, world_.Run.WorkflowRunID,
                                             world_.NodeRuns[0].NodeRunID)
                 .Err;
           }},
          {"ReadNativeMemberExecution",
           [&](const Context& c) {
             return ::zelnor::testsupport::ErrorOf(ReadNativeMemberExecution(*wf_, c, &world_.Run));
           }},
          {"ProjectNativeExportTargets",
           [&](const Context& c) {
             return ::zelnor::testsupport::ErrorOf(ProjectNativeExportTargets(*wf_, c, &runs));
           }},
          {"ClaimCapabilityGenerationNode",
           [&](const Context& c) {
             return ClaimCapabilityGenerationNode(*wf_, c, "wr", "nr").Err;
           }},
          {"CancelCapabilityGenerationBeforeLaunch",
           [&](const Context& c) {
             return ::zelnor::testsupport::ErrorOf(
                 CancelCapabilityGenerationBeforeLaunch(*wf_, c, &record));
           }},
          {"ClaimAdTranslationProviderSubmit",
           [&](const Context& c) {
             return ::zelnor::testsupport::ErrorOf(ClaimAdTranslationProviderSubmit(
                 *wf_, c, &job, &submit,
                 [](const WorkflowRunPO&, const AgentPlatformTaskPO&, const AgentPlatformRunPO&) {
                   // Accepts whatever it is given, so a refusal can't come from this callback.
                   return true;
                 }));
           }},
      });
}

TEST_F(NativeContextsTest, BlankIDsFindNothing) {
  Result<std::optional<NativeMemberDispatchClaim>> claim =
      ClaimNativeMemberDispatch(*wf_, ctx_, "", Route(), clock_.Now());
  ASSERT_FALSE(claim);
  // The dispatch calls look the command up by its id, so a blank id ends as "not found".
  EXPECT_TRUE(claim.error().Is(orm::ErrRecordNotFound)) << claim.error().Text();
  const NativeMemberDispatchClaim blank{true, "", 1, world_.Run};
  EXPECT_TRUE(RecordNativeMemberDispatch(*wf_, ctx_, blank, Route(), "r", clock_.Now())
                  .error()
                  .Is(orm::ErrRecordNotFound));
  GuardedStepResult node = ClaimNativeNodeExecution(*wf_, ctx_, "", "");
  // The guarded steps answer differently: blank ids are simply not theirs, so they report
  // unhandled and no error.
  EXPECT_FALSE(node.Handled);
  EXPECT_TRUE(node.ok()) << node.Err.Text();
  GuardedStepResult generation = ClaimCapabilityGenerationNode(*wf_, ctx_, "", "");
  EXPECT_FALSE(generation.Handled);
  EXPECT_TRUE(generation.ok()) << generation.Err.Text();
}

// The ordinary node move under the guard runs on the transaction alone: no metric sample.
TEST_F(NativeContextsTest, TheGuardedNodeMoveReportsNoSample) {
  auto reporter = std::make_shared<workflow::testsupport::RecordingReporter>();
  // A separate store over the same database, so that the reporter sees only this call.
  Store reporting(db_);
  SetMetricsReporter(&reporting, reporter);
  // Puts the run in the "running" state before its node is claimed.
  ASSERT_TRUE(db_.Exec(ctx_, "UPDATE workflow_runs SET status = 'running'"));
  GuardedStepResult got = ClaimNativeNodeExecution(reporting, ctx_, world_.Run.WorkflowRunID,
                                                   world_.NodeRuns[0].NodeRunID);
  ASSERT_TRUE(got.ok()) << got.Err.Text();
  std::string status;
  ASSERT_TRUE(db_.ScanRow(ctx_, &status,
                          "SELECT status FROM workflow_node_runs WHERE node_run_id = ?",
                          world_.NodeRuns[0].NodeRunID));
  // Proves that the node really moved. Without this check, an empty sample list could also mean
  // that nothing had happened.
  EXPECT_EQ(status, "running");
  EXPECT_TRUE(reporter->Samples().empty());
}

}  // namespace
}  // namespace zelnor::workflow::nativetesting
