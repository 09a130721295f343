/*
 * Exercises the export stop from its enqueue to the finalisation check against the test database.
 * The cases cover replay and conflict on the fixed command id, a foreign payload under that id,
 * and a claimed stop that is read and recognised while posting is refused. Most negative checks
 * change one value of an accepted input, so a failure points at a single condition.
 */
#include "zelnor/database/native/nativeprotocol/export_stop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/native/nativeprotocol/delivery_testing.h"
#include "zelnor/nativeprotocol/errors.h"

namespace zelnor::database {
namespace {

using nativeprotocol::ErrConflict;
using testsupport::ErrorOf;

// Adds an enqueue in its own transaction to the delivery fixture, plus the paused session the stop
// answers, which matches the fixture's binding and run.
class ExportStopTest : public testsupport::DeliveryTest {
 protected:
  Result<std::string> Enqueue(const nativeprotocol::NativeProtocolBinding& b,
                              const nativeprotocol::Session& paused) {
    Result<std::string> id;
    Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      // The callback returns Ok even when the enqueue fails: its error travels out through id, so
      // the expectation on st covers the transaction alone and conflict tests can inspect the
      // error themselves.
      id = EnqueueNativeExportStop(ctx_, tx, b, paused);
      return Ok();
    });
    ZELNOR_EXPECT_OK(st);
    return id;
  }
  static nativeprotocol::Session Paused() { return {"ap-conversation-1", "ap-session-1"}; }
};

TEST_F(ExportStopTest, WrittenTwiceIsOneRow) {
  Result<std::string> first = Enqueue(Binding(), Paused());
  ZELNOR_ASSERT_OK(first);
  EXPECT_EQ(*first, "native-export-stop-task-1");
  const std::string after = Dump();
  // Moves the clock so that a replay which rewrote the timestamps would show up as a difference
  // between the dumps.
  clock_.Advance(std::chrono::seconds(3));
  ZELNOR_ASSERT_OK(Enqueue(Binding(), Paused()));
  EXPECT_EQ(Dump(), after);
  EXPECT_EQ(Rows("agent_platform_task_commands"), 1);
  const AgentPlatformTaskCommandPO cmd = Command("native-export-stop-task-1");
  EXPECT_EQ(cmd.Status, "pending");
  EXPECT_EQ(cmd.Attempts, 0);
  const NativeProtocolResumePayload p = Payload("native-export-stop-task-1");
  EXPECT_EQ(p.StopReason, "video_export_failed");
  EXPECT_EQ(p.Delivery.Certainty(), kDeliveryNeverPosted);
  EXPECT_EQ(p.Request.Resume.ResumeFrom, "ap-session-1");
  EXPECT_FALSE(p.Request.Environment.has_value());
  EXPECT_TRUE(p.Request.Resume.ToolResults.empty());
  // Another session of the same task is a conflict.
  EXPECT_TRUE(ErrorOf(Enqueue(Binding(), {"ap-conversation-1", "ap-session-7"})).Is(ErrConflict));
  Result<bool> requested = NativeExportStopRequested(ctx_, db_, "task-1");
  EXPECT_TRUE(requested.value());
  EXPECT_FALSE(NativeExportStopRequested(ctx_, db_, "task-2").value());
  // Clears the log so the count below belongs to the blank id alone and proves that no statement
  // was sent for it.
  statements_.Clear();
  EXPECT_FALSE(NativeExportStopRequested(ctx_, db_, " ").value());
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST_F(ExportStopTest, ARowOfAnotherShapeIsAConflict) {
  NativeProtocolResumePayload p = ResumePayload("native-export-stop-task-1");
  // Id, type and task fit; the reason alone is wrong. The answer must be an error, not a plain
  // false.
  p.StopReason = "other";
  AddResume("native-export-stop-task-1", p);
  Result<bool> requested = NativeExportStopRequested(ctx_, db_, "task-1");
  ASSERT_FALSE(requested.has_value());
  EXPECT_TRUE(requested.error().Is(ErrConflict));
}

TEST_F(ExportStopTest, TheClaimedStopIsReadAndRecognised) {
  ZELNOR_ASSERT_OK(Enqueue(Binding(), Paused()));
  testsupport::FakeDeliveryWorker worker = Worker();
  ASSERT_TRUE(worker.Claim("native-export-stop-task-1").value());
  // An export stop is never posted.
  EXPECT_TRUE(ErrorOf(worker.Prepare(testsupport::PausedSnapshotFixture(), "d")).Is(ErrConflict));
  Result<AgentPlatformRunPO> run = ReadNativeExportStop(store_, ctx_, *worker.claim());
  ZELNOR_ASSERT_OK(run);
  EXPECT_EQ(run->RunID, "run-1");
  NativeProtocolResumeClaim stale = *worker.claim();
  // The row was claimed once, so attempt 2 stands for a claim that does not hold it.
  stale.Attempt = 2;
  EXPECT_TRUE(ErrorOf(ReadNativeExportStop(store_, ctx_, stale)).Is(ErrConflict));

  FinalizeConversationTaskRunInput in;
  in.DesiredTaskStatus = "failed";
  // The padding is deliberate: the run status is trimmed before it is compared, so this input must
  // still be accepted.
  in.RunStatus = " failed ";
  in.SafeErrorCode = "video_export_failed";
  in.CommandFinalStatus = "succeeded";
  const AgentPlatformTaskCommandPO cmd = Command("native-export-stop-task-1");
  const AgentPlatformTaskPO task = ReadTask("task-1");
  EXPECT_TRUE(NativeExportStopClaim(&cmd, task, *run, in));
  EXPECT_FALSE(NativeExportStopClaim(nullptr, task, *run, in));
  FinalizeConversationTaskRunInput failedCommand = in;
  failedCommand.CommandFinalStatus = "failed";
  EXPECT_FALSE(NativeExportStopClaim(&cmd, task, *run, failedCommand));
  AgentPlatformRunPO moved = *run;
  // Simulates a run that went on to another session after the stop was written; its payload still
  // names ap-session-1.
  moved.PlatformSessionID = "ap-session-2";
  EXPECT_FALSE(NativeExportStopClaim(&cmd, task, moved, in));
  AgentPlatformTaskCommandPO garbled = cmd;
  // Truncated JSON has to give false, since the check has no way to report an error.
  garbled.PayloadJSON = orm::Json("[");
  EXPECT_FALSE(NativeExportStopClaim(&garbled, task, *run, in));
  // A resume of the same task is not posted while the stop is requested.
  AddResume();
  testsupport::FakeDeliveryWorker other = Worker();
  // The claim itself succeeds. The refusal comes at Prepare, the step before a post, while the
  // stop is still unfinished.
  ASSERT_TRUE(other.Claim("native-pause-r1").value());
  EXPECT_TRUE(ErrorOf(other.Prepare(testsupport::PausedSnapshotFixture(), "d")).Is(ErrConflict));
}

}  // namespace
}  // namespace zelnor::database
