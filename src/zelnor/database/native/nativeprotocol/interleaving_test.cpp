// The lock order of the delivery and of routing (task, run, then the command), forced in both
// orders with a pausing observer, and a backend ended after the post guard.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/at_once.h"
#include "tests/support/deletion_faults.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/native/nativeprotocol/delivery_testing.h"
#include "zelnor/database/native/nativeprotocol/invocation.h"
#include "zelnor/nativeprotocol/canonical.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/start_contract.h"

namespace zelnor::database {
namespace {

using nativeprotocol::ErrConflict;
using testsupport::AcceptedResumeFixture;
using testsupport::ChildSnapshotFixture;
using testsupport::ErrorOf;
using testsupport::NthStatement;
using testsupport::PausedSnapshotFixture;
using testsupport::StatementPause;

// Brings each case to the same point: the resume is claimed, prepared and answered with a 202
// receipt, but not completed. The run is therefore still on the parent session, and a completion
// and a routed call can compete for the same task and run rows.
class DeliveryInterleavingTest : public testsupport::DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // tested here before its database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    UseStartContract();
    AddResume();
    testsupport::FakeDeliveryWorker worker = Worker();
    ASSERT_TRUE(worker.Claim("native-pause-r1").value());
    ASSERT_TRUE(worker.Prepare(PausedSnapshotFixture(), "d").value());
    ZELNOR_ASSERT_OK(worker.Receipt(202, AcceptedResumeFixture()));
    // Kept as a copy because the worker is local to SetUp; the cases complete the resume directly
    // with this claim.
    claim_ = *worker.claim();
  }
  // Opens a separate session, so that its row locks really block the other thread's session, with
  // the pause placed in front of the usual statement observer.
  Result<Database> Paused(StatementPause& pause) {
    orm::Options options;
    options.clock = clock_.AsClock();
    options.observer = pause.Observer(statements_.Observer());
    Result<orm::Session> s = OpenSession(options);
    if (!s) return Fail(s.error());
    return Database(*s, false);
  }
  // Without this wait the pause could be released before the second thread had asked for its lock,
  // and the case would pass without any contention.
  bool WaitForLockWaiter() { return testsupport::WaitForLockWaiters(db_, ctx_); }
  NativeProtocolResumeClaim claim_;
};

// When the completion wins, the run has moved to the child session by the time the call gets the
// task lock. The call still names the old session, so it is refused.
TEST_F(DeliveryInterleavingTest, CompletionFirstThenARoutedCall) {
  // The completion holds task and run and waits before locking its command.
  StatementPause atCommandLock(NthStatement(R"(SELECT "agent_platform_task_commands")", 2));
  Result<Database> completer = Paused(atCommandLock);
  ZELNOR_ASSERT_OK(completer);
  // Each thread writes only its own variable and the test reads both after the joins, so they need
  // no further synchronisation.
  Error completed, routed;
  std::thread a([&] {
    completed = ErrorOf(CompleteNativeProtocolResume(*completer, ctx_, claim_,
                                                     ChildSnapshotFixture(), clock_.Now()));
  });
  // The second thread may start only now, with the first one holding its locks; otherwise either
  // could take the task first.
  ASSERT_TRUE(atCommandLock.WaitReached());
  std::thread b([&] {
    Result<orm::Session> s = OpenSession();
    routed = s ? ErrorOf(ResolveNativeProtocolInvocation(Database(*s, false), ctx_, Route(),
                                                         Invocation()))
               : s.error();
  });
  ASSERT_TRUE(WaitForLockWaiter());  // the call queues behind the task lock
  atCommandLock.Release();
  a.join();
  b.join();
  EXPECT_TRUE(completed.IsNil()) << completed.Text();
  // The call waited for the task and then found the run on the child session.
  EXPECT_TRUE(routed.Is(ErrConflict)) << (routed.IsNil() ? "no error" : routed.Text());
  EXPECT_EQ(Command().Status, "succeeded");
}

// The reverse order lets both succeed: the call is checked while the run is still on its session,
// and the completion cannot move the run until the call's transaction ends.
TEST_F(DeliveryInterleavingTest, ARoutedCallFirstThenCompletion) {
  // The call holds the task and waits before locking the run.
  StatementPause atRunLock(NthStatement(R"(SELECT "agent_platform_runs".*)", 1));
  // The pattern matches the select of whole run rows, so the earlier unlocked lookup of the task
  // id does not count as the first statement.
  Result<Database> router = Paused(atRunLock);
  ZELNOR_ASSERT_OK(router);
  Error completed, routed;
  std::thread a([&] {
    routed = ErrorOf(ResolveNativeProtocolInvocation(*router, ctx_, Route(), Invocation()));
  });
  ASSERT_TRUE(atRunLock.WaitReached());
  std::thread b([&] {
    Result<orm::Session> s = OpenSession();
    completed = s ? ErrorOf(CompleteNativeProtocolResume(Database(*s, false), ctx_, claim_,
                                                         ChildSnapshotFixture(), clock_.Now()))
                  : s.error();
  });
  ASSERT_TRUE(WaitForLockWaiter());  // the completion queues behind the task lock
  atRunLock.Release();
  a.join();
  b.join();
  EXPECT_TRUE(routed.IsNil()) << routed.Text();
  EXPECT_TRUE(completed.IsNil()) << completed.Text();
  EXPECT_EQ(ReadRun().PlatformSessionID, "ap-session-2");
}

// Uses the plain delivery fixture, since its case must stop between the post and the receipt.
class PostGuardFaultTest : public testsupport::DeliveryTest {};

TEST_F(PostGuardFaultTest, ABackendEndedAfterThePostGuardLeavesAcceptanceUnknown) {
  AddResume();
  testsupport::FakeDeliveryWorker first = Worker();
  ASSERT_TRUE(first.Claim("native-pause-r1").value());
  ASSERT_TRUE(first.Prepare(PausedSnapshotFixture(), "digest-1").value());
  ZELNOR_ASSERT_OK(first.Post());
  // The worker's connection dies on the receipt's first statement.
  const std::string app = "s6-receipt";
  // The application name ties the fault to the one session opened under it below, so db_ stays
  // usable for the assertions.
  testsupport::KillAtStatement kill(db_, app, 1);
  orm::Options options;
  options.clock = clock_.AsClock();
  options.observer = kill.Observer();
  Result<orm::Session> s = orm::Open(
      ctx_, orm::kPostgres, testsupport::WithApplicationName(database_->dsn(), app), options);
  ZELNOR_ASSERT_OK(s);
  Status st = kill.Run([&]() -> Status {
    Result<NativeProtocolResumePayload> r = RecordNativeProtocolResumeReceipt(
        Database(*s, false), ctx_, *first.claim(), 202, AcceptedResumeFixture(), clock_.Now());
    return r.has_value() ? Ok() : Status(Fail(r.error()));
  });
  // Shows that the planned fault was hit; a failure for another reason would otherwise look the
  // same.
  EXPECT_TRUE(kill.reached());
  EXPECT_FALSE(st.ok());
  // Nothing of the receipt was stored, so the command stays with its first claim although the post
  // is already counted.
  EXPECT_EQ(Command().Status, "processing");
  EXPECT_EQ(Payload().Delivery.Certainty(), kDeliveryAcceptanceUnknown);
  // The next claim may post the same body again.
  clock_.Advance(kResumeClaimLease);
  // The clock has moved by a whole lease, so the first claim no longer keeps another worker away.
  testsupport::FakeDeliveryWorker next = Worker();
  ASSERT_TRUE(next.Claim("native-pause-r1").value());
  ASSERT_TRUE(next.Prepare(PausedSnapshotFixture(), "digest-1").value());
  ZELNOR_ASSERT_OK(next.Post());
  // One post by each worker gives a count of 2, and both sent the same body.
  EXPECT_EQ(next.posted(), first.posted());
  EXPECT_EQ(Payload().Delivery.PostCount, 2);
}

}  // namespace
}  // namespace zelnor::database
