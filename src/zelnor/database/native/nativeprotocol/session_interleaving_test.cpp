// The lock order of decisions, answers and cursor acknowledgements (task, run, then the session's
// fact row, the approval mode row or the conversation row), forced in both orders against another
// writer of the same task with a pausing observer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/at_once.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/native/nativeprotocol/cursor_ack.h"
#include "zelnor/database/native/nativeprotocol/session_testing.h"
#include "zelnor/nativeprotocol/resume_delivery.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;
using testsupport::NthStatement;
using testsupport::StatementPause;

class SessionInterleavingTest : public testsupport::SessionOpsTest {
 protected:
  void SetUp() override {
    SessionOpsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    request_ = Prepare("op-1", 2);
    snapshot_ = Snapshot({ApprovalCall("a1", request_.Request.ID), PlainCall("c1")});
    PauseOn({ApprovalCall("a1", request_.Request.ID), PlainCall("c1")});
  }
  Result<Database> PausedAt(StatementPause& pause) {
    orm::Options options;
    options.observer = pause.Observer();
    Result<orm::Session> s = OpenSession(options);
    if (!s) return Fail(s.error());
    return Database(*s, false);
  }
  bool WaitForQueuedWriter() { return testsupport::WaitForLockWaiters(db_, ctx_); }
  Error SessionWideGrant(const Database& db) {
    NativeProtocolDecisionSubmission s = Submission(request_, {true, true});
    s.AllowScope = "session";
    return ErrorOf(SubmitNativeProtocolDecisions(db, ctx_, Route(), Invocation(), s));
  }
  Error IngestResult(const Database& db) {
    NativeProtocolFacts f = Facts(snapshot_);
    BindPlain(f, "c1", request_.Request.ID);
    f.Feedback = {PlainResult("c1", request_.Request.ID)};
    return ErrorOf(ApplyNativeProtocolFacts(db, ctx_, Binding(), f));
  }
  Error OpenAndRun(const std::function<Error(const Database&)>& fn) {
    Result<orm::Session> s = OpenSession();
    if (!s) return s.error();
    return fn(Database(*s, false));
  }
  void ExpectOneResume() {
    EXPECT_EQ(Rows("agent_native_core_decisions"), 2);
    EXPECT_EQ(Commands(std::string(nativeprotocol::kResumeCommandType)).size(), 1u);
    std::vector<AgentPlatformActivityEventPO> events = Events("task-1");
    for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].TaskEventSeq, int64_t(i + 1));
  }

  nativeprotocol::PreparedRequest request_;
  std::string snapshot_;
};

TEST_F(SessionInterleavingTest, AGrantHoldingTheModeRowFirstThenAnIngest) {
  // The grant holds task, run and the session's facts and waits before locking the mode row.
  StatementPause atModeLock(NthStatement("SELECT user_id FROM projects", 1));
  Result<Database> granter = PausedAt(atModeLock);
  ZELNOR_ASSERT_OK(granter);
  Error granted, ingested;
  std::thread a([&] { granted = SessionWideGrant(*granter); });
  ASSERT_TRUE(atModeLock.WaitReached());
  std::thread b(
      [&] { ingested = OpenAndRun([&](const Database& db) { return IngestResult(db); }); });
  ASSERT_TRUE(WaitForQueuedWriter());  // the ingest queues behind the task lock
  atModeLock.Release();
  a.join();
  b.join();
  EXPECT_FALSE(granted) << granted.Text();
  EXPECT_FALSE(ingested) << ingested.Text();
  ExpectOneResume();
}

TEST_F(SessionInterleavingTest, AnIngestHoldingTheTaskFirstThenAGrant) {
  // The ingest holds the task and waits before locking the run.
  StatementPause atRunLock(NthStatement(R"(SELECT "agent_platform_runs".*)", 1));
  Result<Database> ingester = PausedAt(atRunLock);
  ZELNOR_ASSERT_OK(ingester);
  Error granted, ingested;
  std::thread a([&] { ingested = IngestResult(*ingester); });
  ASSERT_TRUE(atRunLock.WaitReached());
  std::thread b(
      [&] { granted = OpenAndRun([&](const Database& db) { return SessionWideGrant(db); }); });
  ASSERT_TRUE(WaitForQueuedWriter());  // the grant queues behind the task lock
  atRunLock.Release();
  a.join();
  b.join();
  EXPECT_FALSE(granted) << granted.Text();
  EXPECT_FALSE(ingested) << ingested.Text();
  ExpectOneResume();
}

TEST_F(SessionInterleavingTest, AnAcknowledgementHoldingTheRunThenAnother) {
  // The first acknowledgement holds task and run and waits before locking the conversation.
  StatementPause atConversationLock(NthStatement(R"(SELECT "agent_platform_conversations")", 1));
  Result<Database> first = PausedAt(atConversationLock);
  ZELNOR_ASSERT_OK(first);
  Error early, late;
  std::thread a([&] {
    early = ErrorOf(AcknowledgeNativeProtocolControl(*first, ctx_, Route(), Invocation(), "9-0"));
  });
  ASSERT_TRUE(atConversationLock.WaitReached());
  std::thread b([&] {
    late = OpenAndRun([&](const Database& db) {
      return ErrorOf(AcknowledgeNativeProtocolControl(db, ctx_, Route(), Invocation(), "4-0"));
    });
  });
  ASSERT_TRUE(WaitForQueuedWriter());
  atConversationLock.Release();
  a.join();
  b.join();
  EXPECT_FALSE(early) << early.Text();
  EXPECT_FALSE(late) << late.Text();
  AgentPlatformConversationPO c;
  ZELNOR_ASSERT_OK(
      db_.Model<AgentPlatformConversationPO>().Where("id = ?", "conversation-1").First(ctx_, &c));
  EXPECT_EQ(c.LastPlatformSSEID, "9-0");
}

}  // namespace
}  // namespace zelnor::database
