// Fixtures of the session operations' tests (decisions, answers, execution, authorisation,
// cursors, physical sessions): the paused-session fixture whose run carries the start contract of
// its binding, so that invocations of ap-session-1 (and of its resumed child ap-session-2) are
// routed to task-1.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/nativedelivery/native_session_doubles.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/native/generation/records.h"
#include "zelnor/database/native/nativeprotocol/decisions.h"
#include "zelnor/database/native/nativeprotocol/execution.h"
#include "zelnor/database/native/nativeprotocol/invocation.h"
#include "zelnor/database/native/nativeprotocol/pause_testing.h"
#include "zelnor/nativeprotocol/canonical.h"
#include "zelnor/nativeprotocol/start_contract.h"

namespace zelnor::database::testsupport {

class SessionOpsTest : public PauseTest {
 protected:
  void SetUp() override {
    PauseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Status started = WriteNativeStartContract(db_, ctx_, Binding());
    ZELNOR_ASSERT_OK(started);
    // The thread's approval mode and, for its owner rule, the projects the host keeps.
    Status st = db_.AutoMigrate<AgentPlatformGenerationApprovalSessionModePO,
                                AgentPlatformGenerationApprovalSessionModeCommandPO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    ZELNOR_ASSERT_OK(
        db_.Exec(ctx_, "CREATE TABLE projects (project_id text PRIMARY KEY, user_id bigint)"));
    statements_.Clear();
  }

 public:
  static nativeprotocol::NativeProtocolRoute Route() { return Binding().Route(); }
  // The call of the task's runtime session (ap-session-1 unless given).
  static NativeProtocolInvocation Invocation(const std::string& session = "ap-session-1") {
    return NativeTaskInvocation(session);
  }
  // The call of the resumed child ap-session-2, with its snapshot.
  static NativeProtocolInvocation ChildInvocation() {
    NativeProtocolInvocation inv = Invocation("ap-session-2");
    inv.ObservedChildSnapshot = ChildSnapshotFixture();
    return inv;
  }

 protected:
  // Ingests the paused snapshot of ap-session-1 waiting on calls.
  void PauseOn(const std::vector<std::string>& calls) {
    Result<NativeProtocolAdvance> adv = Ingest(Facts(Snapshot(calls)));
    ZELNOR_ASSERT_OK(adv);
    ASSERT_TRUE(adv->PauseConfirmed);
  }

  static NativeProtocolDecisionSubmission Submission(const nativeprotocol::PreparedRequest& p,
                                                     const std::vector<bool>& approved,
                                                     const std::string& call = "a1") {
    NativeProtocolDecisionSubmission s;
    s.ToolCallID = call;
    s.RequestID = p.Request.ID;
    for (size_t i = 0; i < approved.size() && i < p.Refs.size(); ++i) {
      s.Decisions.push_back({p.Refs[i].MemberID, approved[i]});
    }
    return s;
  }
  Result<NativeProtocolDecisionReceipt> Submit(const NativeProtocolDecisionSubmission& s,
                                               const NativeProtocolInvocation& inv = Invocation()) {
    return SubmitNativeProtocolDecisions(store_, ctx_, Route(), inv, s);
  }

  // Runs fn at once on n connections of their own; the errors by connection.
  std::vector<Error> OnConnections(int n, const std::function<Error(const Database&, int)>& fn) {
    std::vector<Error> errors(n);
    RunAtOnce(n, [&](int i) {
      Result<orm::Session> s = OpenSession();
      errors[i] = s ? fn(Database(*s, false), i) : s.error();
    });
    return errors;
  }

  // Everything the session operations may write, for "nothing written" comparisons.
  std::string DumpAll() {
    return Dump() + DumpTables({"agent_platform_conversations", "agent_native_core_admissions",
                                "agent_platform_generation_approval_session_modes",
                                "agent_platform_generation_approval_session_mode_commands"});
  }
};

}  // namespace zelnor::database::testsupport
