/*
 * Drives the resume outbox against a database through a fake delivering worker and checks what
 * each step leaves in the command, task, run and conversation rows. A test seeds commands with
 * AddResume, may change rows directly with SetTask, SetRun or SetCommand, and then calls the
 * worker's steps in outbox order, since the steps after a claim act on the claim the worker holds.
 * Time moves by clock_.Advance, so leases, back-offs and the post window are met to the second.
 * Equal Dump() texts before and after a call show that it wrote nothing, and statements_.Sent() at
 * zero shows that it was refused before reaching the database.
 */
#include "zelnor/database/native/nativeprotocol/resume_outbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/done_context.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/nativeprotocol/delivery_testing.h"
#include "zelnor/database/native/nativeprotocol/export_stop.h"
#include "zelnor/database/native/nativeprotocol/resume_outbox_internal.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::ErrInvalid;
using std::chrono::seconds;
using testsupport::AcceptedResumeFixture;
using testsupport::ChildSnapshotFixture;
using testsupport::ErrorOf;
using testsupport::FakeDeliveryWorker;
using testsupport::PausedSnapshotFixture;
using testsupport::RunningSnapshotFixture;

// Adds nothing of its own: the store, the clock, the statement record and the row helpers come
// from DeliveryTest, and the class gives this suite its name.
class ResumeOutboxTest : public testsupport::DeliveryTest {};

// Takes one resume from listing to completion with a retry in between. Every step needs what the
// one before saved, so the steps themselves use ASSERT: a failed claim ends the test instead of
// letting later calls run without one.
TEST_F(ResumeOutboxTest, TheWorkerDrivesOneResumeThroughItsStates) {
  AddResume();
  FakeDeliveryWorker worker = Worker();
  // enqueued
  EXPECT_EQ(*worker.List(), std::vector<std::string>{"native-pause-r1"});
  // claimed, then waiting for a retry
  ASSERT_TRUE(worker.Claim("native-pause-r1").value());
  // The claim counts itself, so the row's attempts go from 0 to 1. The later steps of this worker
  // are fenced on that number.
  EXPECT_EQ(worker.claim()->Attempt, 1);
  EXPECT_EQ(Command().Status, "processing");
  // A claimed row is listed again only when its updated_at is 120 seconds old, so a fresh claim
  // hides the resume from other pollers.
  EXPECT_TRUE(worker.List()->empty());
  ZELNOR_ASSERT_OK(worker.Retry());
  AgentPlatformTaskCommandPO cmd = Command();
  EXPECT_EQ(cmd.Status, "pending");
  EXPECT_EQ(cmd.LastErrorCode, "native_delivery_retry");
  ASSERT_TRUE(cmd.NextAttemptAt.has_value());
  // The back-off uses the attempts already counted: after the first claim, not accepted, it is 2^1
  // = 2 seconds.
  EXPECT_TRUE(cmd.NextAttemptAt->Equal(clock_.Now().Add(seconds(2))));
  EXPECT_FALSE(worker.Claim("native-pause-r1").value());  // not due yet
  clock_.Advance(seconds(2));
  ASSERT_TRUE(worker.Claim("native-pause-r1").value());
  EXPECT_EQ(worker.claim()->Attempt, 2);
  EXPECT_EQ(Command().LastErrorCode, "native_delivery_retry");  // kept by the claim
  // context bound, posted, accepted
  ZELNOR_ASSERT_OK(worker.Bind(kSourceContext, kMetadata, Environment()));
  ASSERT_TRUE(worker.Prepare(PausedSnapshotFixture(), "digest-1").value());
  // Checked before Post(): Prepare saves the post ahead of the sending, so a worker that dies in
  // between leaves the acceptance unknown, not "never posted".
  EXPECT_EQ(Payload().Delivery.Certainty(), kDeliveryAcceptanceUnknown);
  ZELNOR_ASSERT_OK(worker.Post());
  Result<NativeProtocolResumePayload> receipt = worker.Receipt(202, AcceptedResumeFixture());
  ZELNOR_ASSERT_OK(receipt);
  EXPECT_EQ(Payload().Delivery.Certainty(), kDeliveryAccepted);
  // delivered: the waiting task runs on again in the child session
  const int64_t revision = ReadTask("task-1").Revision;
  clock_.Advance(seconds(1));
  Result<NativeProtocolHandoff> done = worker.Complete(ChildSnapshotFixture("running"));
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  ASSERT_TRUE(done->Run.has_value());
  // The child is running here too, but an interrupt is asked for only when the pause is no longer
  // current.
  EXPECT_FALSE(done->InterruptChild);
  EXPECT_EQ(done->Run->PlatformSessionID, "ap-session-2");
  cmd = Command();
  EXPECT_EQ(cmd.Status, "succeeded");
  EXPECT_EQ(cmd.LastErrorCode, "");
  EXPECT_FALSE(cmd.NextAttemptAt.has_value());
  const AgentPlatformTaskPO task = ReadTask("task-1");
  EXPECT_EQ(task.Status, "running");
  // The waiting task changes status, which raises its revision by exactly one. A task already
  // running keeps its revision, as the next test shows.
  EXPECT_EQ(task.Revision, revision + 1);
  const AgentPlatformRunPO run = ReadRun();
  EXPECT_EQ(run.PlatformSessionID, "ap-session-2");
  EXPECT_EQ(run.PlatformStreamKey, "stream-2");
  EXPECT_EQ(run.PlatformStatus, "");
  AgentPlatformConversationPO conv;
  ZELNOR_ASSERT_OK(db_.Model<AgentPlatformConversationPO>()
                       .Where("id = ?", "conversation-1")
                       .First(ctx_, &conv));
  EXPECT_EQ(conv.LastRunID, "run-1");
  EXPECT_EQ(conv.LastPlatformSessionID, "ap-session-2");
  // A finished resume is no claim and no error, so a worker with a stale id from an earlier
  // listing simply moves on.
  EXPECT_FALSE(worker.Claim("native-pause-r1").value());  // finished
  EXPECT_TRUE(worker.List()->empty());
}

// With the task already running there is no status to change, so completion moves the run to the
// child session and leaves the task's revision and updated_at alone.
TEST_F(ResumeOutboxTest, CompletionOfARunningTaskLeavesTheTaskRow) {
  SetTask({{"status", std::string("running")}});
  AddResume();
  FakeDeliveryWorker worker = Worker();
  const AgentPlatformTaskPO before = ReadTask("task-1");
  Result<std::optional<NativeProtocolHandoff>> done = worker.Deliver(
      "native-pause-r1", PausedSnapshotFixture(), AcceptedResumeFixture(), ChildSnapshotFixture());
  ZELNOR_ASSERT_OK(done);
  ASSERT_TRUE(done->has_value() && (*done)->Run.has_value());
  const AgentPlatformTaskPO after = ReadTask("task-1");
  EXPECT_EQ(after.Revision, before.Revision);
  EXPECT_TRUE(after.UpdatedAt.Equal(before.UpdatedAt));
  EXPECT_EQ(ReadRun().PlatformSessionID, "ap-session-2");
}

// A cancel that arrives between the receipt and the completion makes the pause no longer current,
// so the child is not adopted. The child's status then decides: "awaiting_tool_results" and
// "committed" count as quiesced and close the resume, "running" asks for an interrupt.
TEST_F(ResumeOutboxTest, CompletionAfterTheUserCancelled) {
  struct Case {
    std::string child;
    bool interrupt;
  };
  for (const Case& c : std::vector<Case>{
           {"awaiting_tool_results", false}, {"committed", false}, {"running", true}}) {
    SCOPED_TRACE(c.child);
    // The cases use the same command id, so the row of the case before has to go before AddResume
    // runs again.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM agent_platform_task_commands"));
    // Clears the cancel left by the case before. With it still set, the claim would close the new
    // resume as "canceled_before_dispatch" and the completion would never be reached.
    SetTask({{"cancel_request_id", std::string()}, {"cancel_requested_at", nullptr}});
    AddResume();
    FakeDeliveryWorker worker = Worker();
    ASSERT_TRUE(worker.Claim("native-pause-r1").value());
    ASSERT_TRUE(worker.Prepare(PausedSnapshotFixture(), "d").value());
    ZELNOR_ASSERT_OK(worker.Receipt(202, AcceptedResumeFixture()));
    // The cancel has to come after the receipt: before the first post it would close the resume
    // without a child session to judge.
    SetTask(
        {{"cancel_request_id", std::string("cancel-1")}, {"cancel_requested_at", clock_.Now()}});
    const std::string before = Dump();
    Result<NativeProtocolHandoff> done = worker.Complete(ChildSnapshotFixture(c.child));
    ZELNOR_ASSERT_OK(done);
    EXPECT_FALSE(done->Run.has_value());
    EXPECT_EQ(done->InterruptChild, c.interrupt);
    if (c.interrupt) {
      // Nothing is written, so the command is still "processing" under this worker's claim after
      // the interrupt is asked for.
      EXPECT_EQ(Dump(), before);
    } else {
      EXPECT_EQ(Command().Status, "succeeded");
      EXPECT_EQ(Command().LastErrorCode, "child_quiesced");
    }
    // Whichever way the resume ends, the run stays on the session it had, because the child was
    // not adopted.
    EXPECT_EQ(ReadRun().PlatformSessionID, "ap-session-1");
  }
}

// Two workers hold the same resume one after the other. The row is "processing" for both, so the
// attempt number is what tells the current holder from the old one.
TEST_F(ResumeOutboxTest, ALeaseTakenOverFencesTheOldWorker) {
  AddResume();
  FakeDeliveryWorker first = Worker();
  ASSERT_TRUE(first.Claim("native-pause-r1").value());
  ASSERT_TRUE(first.Prepare(PausedSnapshotFixture(), "digest-1").value());
  ZELNOR_ASSERT_OK(first.Post());
  // Prepare saved updated_at at the same clock time as the claim, so the lease counts from there:
  // at 119 seconds the row is still held, at exactly 120 it may be taken.
  clock_.Advance(seconds(119));
  FakeDeliveryWorker second = Worker();
  EXPECT_FALSE(second.Claim("native-pause-r1").value());  // the lease still runs
  clock_.Advance(seconds(1));
  EXPECT_EQ(*second.List(), std::vector<std::string>{"native-pause-r1"});
  ASSERT_TRUE(second.Claim("native-pause-r1").value());
  EXPECT_EQ(second.claim()->Attempt, 2);
  EXPECT_EQ(second.claim()->Payload.Delivery.Certainty(), kDeliveryAcceptanceUnknown);
  // The receipt itself is valid, but the row now says attempt 2 and the first worker's claim says
  // 1, so it is refused. The second worker has to learn of the acceptance by posting the same body
  // again.
  Error old = ErrorOf(first.Receipt(202, AcceptedResumeFixture()));
  EXPECT_TRUE(old.Is(ErrConflict)) << old.Text();
  EXPECT_TRUE(ErrorOf(first.Retry()).Is(ErrConflict));
  // The new holder re-posts the same body.
  ASSERT_TRUE(second.Prepare(PausedSnapshotFixture(), "digest-1").value());
  ZELNOR_ASSERT_OK(second.Post());
  EXPECT_EQ(second.posted(), first.posted());
  // Posts are counted per resume, not per claim: one from each worker makes 2, so a takeover does
  // not start the limit of six anew.
  EXPECT_EQ(Payload().Delivery.PostCount, 2);
}

// The limit on claims of a resume that was never accepted: the 32nd succeeds and the next one
// fails the command instead of claiming it.
TEST_F(ResumeOutboxTest, TheThirtyThirdClaimNeedsAttentionAndCommitsIt) {
  AddResume();
  // Stands in for 31 earlier claims, so the next claim is number 32, the last one allowed
  // (kMaxResumeClaims).
  SetCommand({{"attempts", int64_t{31}}});
  FakeDeliveryWorker worker = Worker();
  ASSERT_TRUE(worker.Claim("native-pause-r1").value());  // the 32nd
  EXPECT_EQ(worker.claim()->Attempt, 32);
  // The 32nd claim's lease has to run out first, since a claim against a live lease returns
  // nothing and never gets to the limit.
  clock_.Advance(kResumeClaimLease);
  Error err = ErrorOf(worker.Claim("native-pause-r1"));
  EXPECT_TRUE(err.Is(ErrNativeProtocolDeliveryAttention)) << err.Text();
  // A second connection sees the committed state.
  Result<orm::Session> other = OpenSession();
  ZELNOR_ASSERT_OK(other);
  AgentPlatformTaskCommandPO seen;
  ZELNOR_ASSERT_OK(other->Model<AgentPlatformTaskCommandPO>()
                       .Where("command_id = ?", "native-pause-r1")
                       .First(ctx_, &seen));
  EXPECT_EQ(seen.Status, "failed");
  EXPECT_EQ(seen.LastErrorCode, "native_delivery_attention");
  // The refused claim is not counted: attempts stays at 32.
  EXPECT_EQ(seen.Attempts, 32);
  // The attention error is returned once. After that the row is failed without a receipt, which is
  // neither claimed nor listed.
  EXPECT_FALSE(worker.Claim("native-pause-r1").value());
  EXPECT_TRUE(worker.List()->empty());
  // Failing does not settle the resume: the task still counts as having an unsettled one, because
  // nobody knows how it ended.
  Result<bool> unsettled =
      nativeprotocol::NativeProtocolAPResumeUnsettledExcept(ctx_, db_, "task-1", "");
  EXPECT_TRUE(unsettled.value());
}

// The limit of 32 claims ends with the acceptance: an accepted resume still has to be completed,
// so it is claimed at attempt 40 like any other.
TEST_F(ResumeOutboxTest, AnAcceptedResumeIsClaimedAFortiethTime) {
  AddResume();
  FakeDeliveryWorker worker = Worker();
  ASSERT_TRUE(worker.Claim("native-pause-r1").value());
  ASSERT_TRUE(worker.Prepare(PausedSnapshotFixture(), "d").value());
  ZELNOR_ASSERT_OK(worker.Receipt(202, AcceptedResumeFixture()));
  // Flagged for attention with a receipt, as after a reconciliation.
  SetCommand({{"attempts", int64_t{39}},
              {"status", std::string("failed")},
              {"last_error_code", std::string("native_delivery_attention")}});
  // A failed row is due again here because it has a receipt; without one it would stay out of the
  // listing, as in the test before.
  EXPECT_EQ(*worker.List(), std::vector<std::string>{"native-pause-r1"});
  ASSERT_TRUE(worker.Claim("native-pause-r1").value());
  EXPECT_EQ(worker.claim()->Attempt, 40);
  // A claim leaves last_error_code as it was, so the reason for the flag stays readable while a
  // worker holds the resume.
  EXPECT_EQ(Command().LastErrorCode, "native_delivery_attention");
}

// Covers the two guards on repeated posts: the count of six and the digest that has to stay the
// same from the first post on.
TEST_F(ResumeOutboxTest, PostsAreGuarded) {
  AddResume();
  FakeDeliveryWorker worker = Worker();
  ASSERT_TRUE(worker.Claim("native-pause-r1").value());
  for (int i = 1; i <= 6; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(worker.Prepare(PausedSnapshotFixture(), "digest-1").value());
    EXPECT_EQ(Payload().Delivery.PostCount, i);
    // Six rounds of 10 seconds put the seventh call 60 seconds after the first post, far inside
    // the 15 minutes, so it can fail on the count alone.
    clock_.Advance(seconds(10));
    if (i == 3) {
      // Another body conflicts and does not count.
      EXPECT_TRUE(ErrorOf(worker.Prepare(PausedSnapshotFixture(), "digest-2")).Is(ErrConflict));
      // An empty digest is compared like any other and does not skip the check once "digest-1" is
      // stored.
      EXPECT_TRUE(ErrorOf(worker.Prepare(PausedSnapshotFixture(), "")).Is(ErrConflict));
      EXPECT_EQ(Payload().Delivery.PostCount, 3);
    }
  }
  const NativeProtocolResumePayload p = Payload();
  EXPECT_EQ(p.Delivery.WireDigest, "digest-1");
  // The time of the first post stays at the clock's start although five more posts followed and
  // the clock is 60 seconds on. The 15 minute window therefore does not slide.
  EXPECT_TRUE(p.Delivery.FirstPostAt->Equal(Time::FromUnix(1800000000, 0)));
  Error seventh = ErrorOf(worker.Prepare(PausedSnapshotFixture(), "digest-1"));
  EXPECT_TRUE(seventh.Is(ErrNativeProtocolDeliveryAttention)) << seventh.Text();
  EXPECT_EQ(Command().Status, "failed");
  EXPECT_EQ(Command().LastErrorCode, "native_acceptance_unknown");
  // The refused seventh post is not added, so the count keeps the number of posts that were let
  // through.
  EXPECT_EQ(Payload().Delivery.PostCount, 6);
}

TEST_F(ResumeOutboxTest, APostFifteenMinutesAfterTheFirstFailsTheResume) {
  AddResume();
  FakeDeliveryWorker worker = Worker();
  ASSERT_TRUE(worker.Claim("native-pause-r1").value());
  ASSERT_TRUE(worker.Prepare(PausedSnapshotFixture(), "digest-1").value());
  // 899 seconds is the last whole second of the 900 second window. The 120 second lease is long
  // over by now, but no other worker has claimed the row, so the fence still matches and the
  // worker may go on.
  clock_.Advance(seconds(899));
  ASSERT_TRUE(worker.Prepare(PausedSnapshotFixture(), "digest-1").value());
  clock_.Advance(seconds(1));
  EXPECT_TRUE(ErrorOf(worker.Prepare(PausedSnapshotFixture(), "digest-1"))
                  .Is(ErrNativeProtocolDeliveryAttention));
  EXPECT_EQ(Command().LastErrorCode, "native_acceptance_unknown");
  // Two posts are far below the limit of six, so it was the window that failed the resume.
  EXPECT_EQ(Payload().Delivery.PostCount, 2);
}

// Follows the shell values through the three ways in which posting ends: the receipt, the used up
// window and the close before a first post. While a re-post is possible the values must stay,
// since it has to send the same body; after that they must be gone from the row.
TEST_F(ResumeOutboxTest, TheShellEnvironmentIsKeptOnlyWhileThePostMayBeRepeated) {
  nativeprotocol::APResumeEnvironment env = Environment();
  (*env.ShellEnv)["API_TOKEN"] = "s3cret";
  // The variables' names stay; their values go once the request is never posted again.
  const std::map<std::string, std::string> kept = {{"API_TOKEN", "s3cret"}, {"LANG", "C"}};
  const std::map<std::string, std::string> emptied = {{"API_TOKEN", ""}, {"LANG", ""}};
  auto expectShellEnv = [&](const std::string& id, const std::map<std::string, std::string>& want) {
    const NativeProtocolResumePayload p = Payload(id);
    ASSERT_TRUE(p.Request.Environment.has_value());
    EXPECT_EQ(p.Request.Environment->ShellEnv, want);
    // Puts the bound shell values back into the copy, so the comparison covers the remaining
    // fields and shows that emptying touched nothing else.
    nativeprotocol::APResumeEnvironment rest = *p.Request.Environment;
    rest.ShellEnv = env.ShellEnv;
    EXPECT_EQ(rest, env);  // the rest of the environment as bound
    // Searches the raw stored text, not the decoded field, so a copy of the value anywhere else in
    // the payload would be found. The value must be present while it is kept and absent once it is
    // emptied.
    EXPECT_EQ(Command(id).PayloadJSON.text.find("s3cret") == std::string::npos,
              want.at("API_TOKEN").empty());
  };
  // An ASSERT inside a lambda leaves only the lambda, so the callers check HasFatalFailure()
  // before they go on. With post false the resume stays bound but never posted.
  auto bindAndPost = [&](FakeDeliveryWorker& w, const std::string& id, bool post) {
    ASSERT_TRUE(w.Claim(id).value());
    ZELNOR_ASSERT_OK(w.Bind(kSourceContext, kMetadata, env));
    if (post) ASSERT_TRUE(w.Prepare(PausedSnapshotFixture(), "digest-1").value());
  };

  // Posted, waiting for a retry, posted again: the same body each time. Accepted: no more posts.
  AddResume("native-pause-a");
  FakeDeliveryWorker a = Worker();
  bindAndPost(a, "native-pause-a", true);
  if (HasFatalFailure()) return;
  ZELNOR_ASSERT_OK(a.Post());
  expectShellEnv("native-pause-a", kept);
  ZELNOR_ASSERT_OK(a.Retry());
  expectShellEnv("native-pause-a", kept);
  clock_.Advance(seconds(2));
  ASSERT_TRUE(a.Claim("native-pause-a").value());
  ASSERT_TRUE(a.Prepare(PausedSnapshotFixture(), "digest-1").value());
  ZELNOR_ASSERT_OK(a.Post());
  ASSERT_EQ(a.posted().size(), 2u);
  EXPECT_EQ(a.posted()[0], a.posted()[1]);
  EXPECT_NE(a.posted()[1].find("s3cret"), std::string::npos);
  expectShellEnv("native-pause-a", kept);
  ZELNOR_ASSERT_OK(a.Receipt(202, AcceptedResumeFixture()));
  expectShellEnv("native-pause-a", emptied);
  // This worker's claim was handed out while the values were still stored. The retry saves the
  // payload again and must not bring them back from that claim.
  ZELNOR_ASSERT_OK(a.Retry());
  expectShellEnv("native-pause-a", emptied);

  // Posts used up.
  AddResume("native-pause-b");
  FakeDeliveryWorker b = Worker();
  bindAndPost(b, "native-pause-b", true);
  if (HasFatalFailure()) return;
  // Moves the clock to the exact end of the window, the first moment at which a re-post is
  // refused.
  clock_.Advance(kMaxResumePostWindow);
  EXPECT_TRUE(ErrorOf(b.Prepare(PausedSnapshotFixture(), "digest-1"))
                  .Is(ErrNativeProtocolDeliveryAttention));
  expectShellEnv("native-pause-b", emptied);

  // Bound, then closed before its first post.
  AddResume("native-pause-c");
  FakeDeliveryWorker c = Worker();
  bindAndPost(c, "native-pause-c", false);
  if (HasFatalFailure()) return;
  expectShellEnv("native-pause-c", kept);
  // The run is now on another session than the one to be resumed, so the pause is gone and the
  // first Prepare closes the resume instead of allowing the post.
  SetRun({{"platform_session_id", std::string("ap-session-9")}});
  EXPECT_FALSE(c.Prepare(PausedSnapshotFixture(), "digest-1").value());
  EXPECT_EQ(Command("native-pause-c").LastErrorCode, "canceled_before_dispatch");
  expectShellEnv("native-pause-c", emptied);
}

// Before the first post the snapshot has to show a confirmed pause of the resumed session. A bad
// snapshot is an error that leaves the resume open; a pause that is gone closes it without an
// error.
TEST_F(ResumeOutboxTest, TheFirstPostChecksTheSnapshot) {
  AddResume();
  FakeDeliveryWorker worker = Worker();
  ASSERT_TRUE(worker.Claim("native-pause-r1").value());
  EXPECT_TRUE(
      ErrorOf(worker.Prepare(RunningSnapshotFixture(), "d")).Is(ErrNativeProtocolSessionNotPaused));
  EXPECT_TRUE(ErrorOf(worker.Prepare("{", "d")).Is(ErrInvalid));
  // Neither refusal counted as a post, so the resume can still be closed as never dispatched.
  EXPECT_EQ(Payload().Delivery.Certainty(), kDeliveryNeverPosted);
  // A pause gone before the first post closes the resume.
  SetRun({{"platform_session_id", std::string("ap-session-9")}});
  EXPECT_FALSE(worker.Prepare(PausedSnapshotFixture(), "d").value());
  // A resume closed before dispatch ends as "succeeded", like a delivered one, so the error code
  // is what tells the two apart.
  EXPECT_EQ(Command().Status, "succeeded");
  EXPECT_EQ(Command().LastErrorCode, "canceled_before_dispatch");
}

TEST_F(ResumeOutboxTest, AResumeOfACancelledTaskClosesBeforeDispatchEvenWhenNotDue) {
  AddResume();
  // Not due for another 60 seconds, so a claim that looked at the due time first would return
  // without closing the resume. The close has to come before that check.
  SetCommand({{"next_attempt_at", clock_.Now().Add(seconds(60))},
              {"last_error_code", std::string("native_delivery_retry")},
              {"attempts", int64_t{1}}});
  SetTask({{"cancel_requested_at", clock_.Now()}});
  FakeDeliveryWorker worker = Worker();
  EXPECT_FALSE(worker.Claim("native-pause-r1").value());
  const AgentPlatformTaskCommandPO cmd = Command();
  EXPECT_EQ(cmd.Status, "succeeded");
  EXPECT_EQ(cmd.LastErrorCode, "canceled_before_dispatch");
  EXPECT_FALSE(cmd.NextAttemptAt.has_value());
  // Closing is not a claim, so attempts keeps its value of 1.
  EXPECT_EQ(cmd.Attempts, 1);
}

TEST_F(ResumeOutboxTest, RetryDelaysFollowTheTable) {
  // 2^min(attempts, 6) seconds: attempt 5 gives 32, attempt 6 gives 64, and later ones stay at 64.
  const std::vector<int64_t> plain = {2, 4, 8, 16, 32, 64, 64, 64, 64, 64};
  // 2^min(attempts, 9) seconds held between 60 and 300: attempt 5 gives 32 and is raised to 60,
  // attempt 6 gives 64, attempt 8 gives 256, attempt 9 gives 512 and is cut to 300.
  const std::vector<int64_t> accepted = {60, 60, 60, 60, 60, 64, 128, 256, 300, 300};
  for (size_t i = 0; i < plain.size(); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(nativeProtocolResumeRetryDelay(int64_t(i + 1), false), seconds(plain[i]));
    EXPECT_EQ(nativeProtocolResumeRetryDelay(int64_t(i + 1), true), seconds(accepted[i]));
  }
  // Through the store: an accepted resume at its third attempt waits 60 seconds.
  AddResume();
  // The next claim becomes the third attempt, where the plain back-off would be 2^3 = 8 seconds,
  // so a wait of 60 shows that the acceptance was taken into account.
  SetCommand({{"attempts", int64_t{2}}});
  FakeDeliveryWorker worker = Worker();
  ASSERT_TRUE(worker.Claim("native-pause-r1").value());
  ASSERT_TRUE(worker.Prepare(PausedSnapshotFixture(), "d").value());
  ZELNOR_ASSERT_OK(worker.Receipt(202, AcceptedResumeFixture()));
  ZELNOR_ASSERT_OK(worker.Retry());
  EXPECT_TRUE(Command().NextAttemptAt->Equal(clock_.Now().Add(seconds(60))));
}

// A worker that lost an answer may repeat a step. Repeating the bind writes nothing, repeating the
// receipt renews the lease, and the same step with other content is a conflict.
TEST_F(ResumeOutboxTest, ReplaysChangeNothingButTheLease) {
  AddResume();
  FakeDeliveryWorker worker = Worker();
  ASSERT_TRUE(worker.Claim("native-pause-r1").value());
  // The context twice: metadata with 1e2 and -0 comes back from jsonb as 100 and 0.
  Result<NativeProtocolResumePayload> bound = worker.Bind(kSourceContext, kMetadata, Environment());
  ZELNOR_ASSERT_OK(bound);
  const std::string afterBind = Dump();
  // Without this step a bind that wrongly renewed updated_at would store the same time again and
  // the dumps would still be equal.
  clock_.Advance(seconds(5));
  Result<NativeProtocolResumePayload> again = worker.Bind(kSourceContext, kMetadata, Environment());
  ZELNOR_ASSERT_OK(again);
  EXPECT_EQ(Dump(), afterBind);
  nativeprotocol::APResumeEnvironment other = Environment();
  other.SandboxImage = "image:2";
  EXPECT_TRUE(ErrorOf(worker.Bind(kSourceContext, kMetadata, other)).Is(ErrConflict));
  // 101 against the stored 100 is another value, while 1e2 against 100 is the same one: the
  // metadata is compared by value, not by its text.
  EXPECT_TRUE(ErrorOf(worker.Bind(kSourceContext, R"({"trace":{"weight":101}})", Environment()))
                  .Is(ErrConflict));
  // The same receipt twice only renews updated_at.
  ASSERT_TRUE(worker.Prepare(PausedSnapshotFixture(), "d").value());
  ZELNOR_ASSERT_OK(worker.Receipt(202, AcceptedResumeFixture()));
  const AgentPlatformTaskCommandPO first = Command();
  clock_.Advance(seconds(30));
  ZELNOR_ASSERT_OK(worker.Receipt(202, AcceptedResumeFixture()));
  const AgentPlatformTaskCommandPO second = Command();
  EXPECT_EQ(second.PayloadJSON, first.PayloadJSON);
  EXPECT_EQ(second.Status, first.Status);
  EXPECT_TRUE(second.UpdatedAt.Equal(first.UpdatedAt.Add(seconds(30))));
  std::string otherSession = AcceptedResumeFixture();
  // "ap-session-2" is 12 characters long, so the receipt differs from the recorded one just in the
  // session id. The recorded child session must not be replaced by a later answer.
  otherSession.replace(otherSession.find("ap-session-2"), 12, "ap-session-3");
  EXPECT_TRUE(ErrorOf(worker.Receipt(202, otherSession)).Is(ErrConflict));
}

// Each malformed input is refused as ErrInvalid before a statement is sent, while well-formed
// input that does not fit the stored state is ErrConflict.
TEST_F(ResumeOutboxTest, BindingTheContextChecksItsInputFirst) {
  AddResume();
  FakeDeliveryWorker worker = Worker();
  ASSERT_TRUE(worker.Claim("native-pause-r1").value());
  nativeprotocol::APResumeEnvironment noMounts = Environment();
  // Present but empty, unlike the project ids below, which are missing altogether. Both make the
  // environment incomplete.
  noMounts.SandboxMounts = std::vector<nativeprotocol::SandboxMount>{};
  nativeprotocol::APResumeEnvironment noProjects = Environment();
  noProjects.ProjectIDs.reset();
  struct Case {
    std::string name;
    std::string source;
    std::string metadata;
    std::optional<nativeprotocol::APResumeEnvironment> env;
  };
  const std::vector<Case> cases = {
      {"array metadata", std::string(kSourceContext), "[1]", Environment()},
      {"not JSON", std::string(kSourceContext), "{", Environment()},
      {"no source", "", std::string(kMetadata), Environment()},
      {"no environment", std::string(kSourceContext), std::string(kMetadata), std::nullopt},
      {"no mounts", std::string(kSourceContext), std::string(kMetadata), noMounts},
      {"no project ids", std::string(kSourceContext), std::string(kMetadata), noProjects},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    EXPECT_TRUE(ErrorOf(worker.Bind(c.source, c.metadata, c.env)).Is(ErrInvalid));
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  // Another continuation context than the run's is a conflict.
  EXPECT_TRUE(
      ErrorOf(worker.Bind(R"({"source":{"n":101}})", kMetadata, Environment())).Is(ErrConflict));
  // After the first post the context can no longer be bound.
  ASSERT_TRUE(worker.Prepare(PausedSnapshotFixture(), "d").value());
  // The failed calls stored no context, and the resume was posted without one. Binding it now
  // would change a request whose digest is already kept for the re-posts.
  EXPECT_TRUE(ErrorOf(worker.Bind(kSourceContext, kMetadata, Environment())).Is(ErrConflict));
}

// The claims queue on the row locks. The first one through sets the row to "processing", and the
// other 15 then find a live lease, which is no claim and no error.
TEST_F(ResumeOutboxTest, SixteenWorkersClaimOneDueIdOnce) {
  AddResume();
  std::atomic<int> claims{0};
  std::atomic<int> failures{0};
  testsupport::RunAtOnce(16, [&](int) {
    // Each thread opens its own session, because transactions on one shared connection could not
    // compete for the row locks.
    Result<orm::Session> s = OpenSession();
    if (!s) {
      ++failures;
      return;
    }
    Result<std::optional<NativeProtocolResumeClaim>> got = ClaimNativeProtocolResume(
        Database(*s, false), ctx_, "native-pause-r1", Route(), clock_.Now());
    // The threads only count, and the checks run after they are done. A lock error or a deadlock
    // would show up as a failure here, apart from the expected empty results.
    if (!got) {
      ++failures;
    } else if (got->has_value()) {
      ++claims;
    }
  });
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(claims.load(), 1);
  EXPECT_EQ(Command().Attempts, 1);
}

TEST_F(ResumeOutboxTest, ListingLimitsAndRoute) {
  for (int i = 0; i < 40; ++i) AddResume("native-pause-" + std::to_string(100 + i));
  FakeDeliveryWorker worker = Worker();
  // A limit outside 1 to 32 is replaced by 32, not moved to the nearer end: 0 and -1 also give 32
  // of the 40 rows.
  for (int64_t limit : {0, -1, 33, 100}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(worker.List(limit)->size(), 32u);
  }
  EXPECT_EQ(worker.List(5)->size(), 5u);
  EXPECT_EQ(worker.List(32, {"task-1"})->size(), 32u);
  statements_.Clear();
  // A list of blank ids matches nothing. Treating it as no filter would hand out the resumes of
  // all tasks to a caller that asked for none.
  EXPECT_TRUE(worker.List(32, {"  ", ""})->empty());
  EXPECT_TRUE(worker.List(32, {"task-2"})->empty());
  nativeprotocol::NativeProtocolRoute route = Route();
  // A route with an empty part is a caller's mistake and is refused, whereas the well-formed route
  // of another tenant below simply matches no rows.
  route.BackendLane.clear();
  statements_.Clear();
  EXPECT_TRUE(ErrorOf(ListNativeProtocolResumeCommands(store_, ctx_, route, clock_.Now(), 5, {}))
                  .Is(ErrConflict));
  EXPECT_TRUE(ErrorOf(ListNativeProtocolResumeCommands(store_, ctx_, Route(), Time(), 5, {}))
                  .Is(ErrConflict));
  EXPECT_EQ(statements_.Sent(), 0u);
  route = Route();
  route.APTenantID = "tenant-2";
  EXPECT_TRUE(ListNativeProtocolResumeCommands(store_, ctx_, route, clock_.Now(), 5, {})->empty());
}

// The zero time is refused ahead of all other checks, whatever state the resume is in, and leaves
// the rows untouched.
TEST_F(ResumeOutboxTest, TheZeroTimeIsRefusedBeforeAnyStatement) {
  // r1 claimed and posted once; r2 due and unclaimed.
  AddResume();
  AddResume("native-pause-r2");
  FakeDeliveryWorker worker = Worker();
  ASSERT_TRUE(worker.Claim("native-pause-r1").value());
  ASSERT_TRUE(worker.Prepare(PausedSnapshotFixture(), "digest-1").value());
  // The calls below go to the store directly, so they need a copy of the claim that the worker
  // holds.
  const NativeProtocolResumeClaim claim = *worker.claim();
  const Time zero;
  struct Case {
    const char* name;
    // The operations return different result types; ErrorOf reduces them to an Error, so one table
    // can hold them all.
    std::function<Error()> call;
  };
  const std::vector<Case> cases = {
      {"claim of a due resume",
       [&] {
         return ErrorOf(ClaimNativeProtocolResume(store_, ctx_, "native-pause-r2", Route(), zero));
       }},
      {"claim of a held resume",
       [&] {
         // At a real time this claim would come back empty because of the live lease. With the
         // zero time it has to be an error all the same.
         return ErrorOf(ClaimNativeProtocolResume(store_, ctx_, "native-pause-r1", Route(), zero));
       }},
      {"post",
       [&] {
         return ErrorOf(
             PrepareNativeProtocolResumePost(store_, ctx_, claim, PausedSnapshotFixture(), zero));
       }},
      {"post with a digest",
       [&] {
         return ErrorOf(PrepareNativeProtocolResumePostWithWireDigest(
             store_, ctx_, claim, PausedSnapshotFixture(), zero, "digest-1"));
       }},
      {"receipt",
       [&] {
         return ErrorOf(RecordNativeProtocolResumeReceipt(store_, ctx_, claim, 202,
                                                          AcceptedResumeFixture(), zero));
       }},
      {"completion",
       [&] {
         return ErrorOf(
             CompleteNativeProtocolResume(store_, ctx_, claim, ChildSnapshotFixture(), zero));
       }},
      {"retry", [&] { return ErrorOf(RetryNativeProtocolResume(store_, ctx_, claim, zero)); }},
  };
  const std::string before = Dump();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    Error err = c.call();
    EXPECT_TRUE(err.Is(ErrConflict)) << (err ? err.Text() : "no error");
    EXPECT_EQ(statements_.Sent(), 0u);
    EXPECT_EQ(Dump(), before);
  }
  // The same worker goes on at the real time.
  ZELNOR_ASSERT_OK(worker.Receipt(202, AcceptedResumeFixture()));
}

// The lock compares the payload's binding with the run, the stored binding row and the caller's
// route, so a change to one of them alone is a conflict.
TEST_F(ResumeOutboxTest, TheLockRefusesAResumeThatNoLongerMatches) {
  AddResume();
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"other preset on the run",
       [&] {
         SetRun({{"platform_preset_id", std::string("p-2")}});
       }},
      {"other stored binding",
       [&] {
         // Here the payload and the run still agree with each other, so it is the stored binding
         // row that gives the difference away.
         nativeprotocol::NativeProtocolBinding b = Binding();
         b.APPresetID = "p-3";
         ZELNOR_ASSERT_OK(
             db_.Exec(ctx_, "UPDATE agent_platform_native_protocol_bindings SET payload_json = ?",
                      orm::Json(*json::Marshal(b))));
       }},
      {"impossible delivery",
       [&] {
         NativeProtocolResumePayload p = ResumePayload("native-pause-r1");
         // A post count of 1 without the other values the first post saves, such as its time, is a
         // state that no order of steps produces.
         p.Delivery.PostCount = 1;
         SetCommand({{"payload_json", orm::Json(*EncodeNativeProtocolResumePayload(p))}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The change is made inside a transaction that the ROLLBACK below undoes, so the next case and
    // the checks after the loop start from the matching rows again.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "BEGIN"));
    c.change();
    Error err =
        ErrorOf(ClaimNativeProtocolResume(store_, ctx_, "native-pause-r1", Route(), clock_.Now()));
    EXPECT_TRUE(err.Is(ErrConflict)) << err.Text();
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "ROLLBACK"));
  }
  nativeprotocol::NativeProtocolRoute other = Route();
  other.APBaseURL = "https://other.example.test";
  EXPECT_TRUE(
      ErrorOf(ClaimNativeProtocolResume(store_, ctx_, "native-pause-r1", other, clock_.Now()))
          .Is(ErrConflict));
  // An unknown id keeps the ORM's record-not-found error and is not turned into a conflict, so
  // callers can tell a missing resume from a mismatched one.
  EXPECT_TRUE(
      ErrorOf(ClaimNativeProtocolResume(store_, ctx_, "native-pause-none", Route(), clock_.Now()))
          .Is(orm::ErrRecordNotFound));
}

// The request has gone out, but its receipt could not be saved, so the store cannot know whether
// the runtime accepted it. The next holder settles this by posting the same body with the same
// digest.
TEST_F(ResumeOutboxTest, AFailedReceiptLeavesAcceptanceUnknownForARepost) {
  AddResume();
  FakeDeliveryWorker first = Worker();
  ASSERT_TRUE(first.Claim("native-pause-r1").value());
  ASSERT_TRUE(first.Prepare(PausedSnapshotFixture(), "digest-1").value());
  ZELNOR_ASSERT_OK(first.Post());
  // The connection is lost on the receipt's first statement.
  statements_.FailAt(2, Errorf("server closed the connection unexpectedly"));
  EXPECT_FALSE(first.Receipt(202, AcceptedResumeFixture()).has_value());
  // The failed transaction left nothing behind: the row is as Prepare saved it, claimed and with
  // one post of unknown outcome.
  EXPECT_EQ(Command().Status, "processing");
  EXPECT_EQ(Payload().Delivery.Certainty(), kDeliveryAcceptanceUnknown);
  // The first worker never put the resume back, so the next one has to wait until the lease is
  // over.
  clock_.Advance(kResumeClaimLease);
  FakeDeliveryWorker next = Worker();
  ASSERT_TRUE(next.Claim("native-pause-r1").value());
  ASSERT_TRUE(next.Prepare(PausedSnapshotFixture(), "digest-1").value());
  ZELNOR_ASSERT_OK(next.Post());
  EXPECT_EQ(next.posted(), first.posted());
}

TEST_F(ResumeOutboxTest, BlankIdsSendNothing) {
  // The third id has a leading space in front of a usable id. It is refused as it stands and not
  // trimmed into a match.
  for (const char* id : {"", "  ", " native-pause-r1"}) {
    SCOPED_TRACE(id);
    statements_.Clear();
    EXPECT_TRUE(ErrorOf(ClaimNativeProtocolResume(store_, ctx_, id, Route(), clock_.Now()))
                    .Is(orm::ErrRecordNotFound));
    // Built by hand, since a claim for such an id is never handed out. ReadNativeExportStop has to
    // check the id itself.
    NativeProtocolResumeClaim claim;
    claim.CommandID = id;
    claim.Payload = ResumePayload("native-pause-r1");
    EXPECT_TRUE(ErrorOf(ReadNativeExportStop(store_, ctx_, claim)).Is(orm::ErrRecordNotFound));
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

TEST_F(ResumeOutboxTest, DoneContextsSendNothing) {
  AddResume();
  // No claim was made, so this one matches no held row. That does not matter here, because a done
  // context has to stop the call before the row is read.
  NativeProtocolResumeClaim claim;
  claim.CommandID = "native-pause-r1";
  claim.Attempt = 1;
  claim.Payload = ResumePayload("native-pause-r1");
  const Time now = clock_.Now();
  testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"List",
           [&](const Context& c) {
             return ErrorOf(ListNativeProtocolResumeCommands(store_, c, Route(), now, 5, {}));
           }},
          {"Claim",
           [&](const Context& c) {
             return ErrorOf(ClaimNativeProtocolResume(store_, c, "native-pause-r1", Route(), now));
           }},
          {"Bind",
           [&](const Context& c) {
             return ErrorOf(BindNativeProtocolResumeContext(store_, c, claim, kSourceContext,
                                                            kMetadata, Environment()));
           }},
          {"Prepare",
           [&](const Context& c) {
             return ErrorOf(
                 PrepareNativeProtocolResumePost(store_, c, claim, PausedSnapshotFixture(), now));
           }},
          {"Receipt",
           [&](const Context& c) {
             return ErrorOf(RecordNativeProtocolResumeReceipt(store_, c, claim, 202,
                                                              AcceptedResumeFixture(), now));
           }},
          {"Complete",
           [&](const Context& c) {
             return ErrorOf(
                 CompleteNativeProtocolResume(store_, c, claim, ChildSnapshotFixture(), now));
           }},
          {"Retry",
           [&](const Context& c) {
             return ErrorOf(RetryNativeProtocolResume(store_, c, claim, now));
           }},
          {"ReadNativeExportStop",
           [&](const Context& c) { return ErrorOf(ReadNativeExportStop(store_, c, claim)); }},
      });
}

}  // namespace
}  // namespace zelnor::database
