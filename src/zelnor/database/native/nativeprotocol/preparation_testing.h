// Fixtures of the prepare and user-retry tests: the paused-session task (pause_testing.h) whose run
// carries its start contract, so that invocations of ap-session-1 route to it; the project row the
// approval mode's owner rule reads and the thread's mode table; members, requests and the stored
// receipts of user retries.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/nativedelivery/prepare_host_doubles.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/context.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/native/generation/records.h"
#include "zelnor/database/native/generation/session_mode.h"
#include "zelnor/database/native/nativeprotocol/active_retry.h"
#include "zelnor/database/native/nativeprotocol/delivery_testing.h"
#include "zelnor/database/native/nativeprotocol/pause_testing.h"
#include "zelnor/database/native/nativeprotocol/preparation.h"
#include "zelnor/database/native/nativeprotocol/retry_request.h"
#include "zelnor/database/native/nativeprotocol/retry_workflow.h"
#include "zelnor/nativeprotocol/canonical.h"
#include "zelnor/nativeprotocol/prepared.h"
#include "zelnor/nativeprotocol/start_contract.h"
#include "zelnor/nativeprotocol/store.h"

namespace zelnor::database::testsupport {

class PrepareTest : public PauseTest {
 protected:
  void SetUp() override {
    PauseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = db_.AutoMigrate<AgentPlatformGenerationApprovalSessionModePO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    // The owner rule of the approval mode reads the project's owner.
    Result<int64_t> made = db_.Exec(
        ctx_, "CREATE TABLE projects (project_id text PRIMARY KEY, user_id bigint NOT NULL)");
    ZELNOR_ASSERT_OK(made);
    made = db_.Exec(ctx_, "INSERT INTO projects (project_id, user_id) VALUES ('p1', 42)");
    ZELNOR_ASSERT_OK(made);
    st = WriteNativeStartContract(db_, ctx_, Binding());
    ZELNOR_ASSERT_OK(st);
    statements_.Clear();
  }

 public:
  static nativeprotocol::NativeProtocolRoute Route() { return Binding().Route(); }

  // A prepare call of the task's runtime session ap-session-1 (no call id: not idempotent).
  static NativeProtocolInvocation Call(const std::string& callID = "",
                                       const std::string& session = "ap-session-1") {
    NativeProtocolInvocation inv = NativeTaskInvocation(session);
    inv.PrepareCallID = callID;
    return inv;
  }

  // One member of node <node> of the interface, slot "out", seed as its execution.
  static nativeprotocol::PreparedMember Member(const std::string& node,
                                               const std::string& nodeInterface, int seed = 1) {
    nativeprotocol::PreparedMember m;
    m.LogicalHandle = "h-" + node;
    m.OutputSlot = "out";
    m.NodeID = node;
    m.NodeLabel = "Node " + node;
    m.NodeInterface = nodeInterface;
    m.Execution.bytes = R"({"seed":)" + std::to_string(seed) + "}";
    return m;
  }
  // A video member (needs the user in "ask") and a text member (does not).
  static std::vector<nativeprotocol::PreparedMember> VideoAndText() {
    return {Member("n-video", "media.generate.video"), Member("n-text", "text.generate")};
  }
  static constexpr const char* kCanvasOptions = R"({"canvas_id":"canvas-1"})";

  // The thread's approval mode row, as the mode command writes it.
  void SetMode(const std::string& mode) {
    Result<AgentPlatformGenerationApprovalSessionModePO> row = UpsertGenerationApprovalSessionMode(
        store_, ctx_, "p1", "th-task-1", 42, 42, mode, "client-" + mode, "", clock_.Now());
    ZELNOR_ASSERT_OK(row);
    statements_.Clear();
  }

  // A request of the members registered in the task's fact scope (approving the listed refs).
  nativeprotocol::PreparedRequest Register(
      const std::string& operation, const std::vector<nativeprotocol::PreparedMember>& members,
      const std::string& options = kCanvasOptions, bool approveAll = true) {
    Result<nativeprotocol::PreparedRequest> p =
        nativeprotocol::NewPreparedRequest(Binding().Scope(), operation, members, options);
    ZELNOR_EXPECT_OK(p);
    if (!p) return {};
    Status st = nativeprotocol::NewStore(db_).RegisterPolicyApprovedRequest(
        ctx_, Binding().Scope(), p->Request,
        approveAll ? p->Refs : std::vector<nativeprotocol::MemberRef>{},
        [](orm::Session&) -> Status { return Ok(); });
    ZELNOR_EXPECT_OK(st);
    return *p;
  }

  // The user's request to retry member i of source.
  static NativeProtocolRetryRequest RetryOf(const nativeprotocol::PreparedRequest& source, size_t i,
                                            const std::string& userOperation = "op-1") {
    return {"p1",
            "th-task-1",
            "task-1",
            source.Request.ID,
            source.Refs[i].MemberID,
            source.Refs[i].AttemptID,
            userOperation};
  }

  struct SeededRetry {
    std::string Credential;
    nativeprotocol::PreparedMember Member;  // the retry's member, with its retry attempt
    nativeprotocol::PreparedRequest Request;
    NativeProtocolRetryReceipt Receipt;
  };
  // Registers the one-member request of a retry of the member source.Refs[i] (source was
  // registered from members under operation) run by task-1 and run-1, and stores its receipt
  // command (and the pending row of an active retry, in "ask"), as the registration of a retry
  // leaves them.
  SeededRetry SeedRetry(const nativeprotocol::PreparedRequest& source,
                        const std::vector<nativeprotocol::PreparedMember>& members,
                        const std::string& operation, size_t i, const std::string& route,
                        const std::string& userOperation = "op-1") {
    SeededRetry out;
    out.Credential = NativeProtocolRetryCredential("task-1", 42, userOperation);
    std::optional<nativeprotocol::PreparedMemberResult> m;
    for (const nativeprotocol::PreparedMember& candidate : members) {
      Result<nativeprotocol::PreparedMemberResult> r =
          nativeprotocol::PrepareMember(Binding().Scope(), operation, candidate);
      ZELNOR_EXPECT_OK(r);
      if (r && r->Ref == source.Refs[i]) m = *r;
    }
    EXPECT_TRUE(m.has_value());
    if (!m) return out;
    out.Member = m->Member;
    out.Member.RetryAttempt = nativeprotocol::PreparedRetryAttempt{out.Credential, m->Ref, {}};
    out.Request = Register(operation, {out.Member}, kCanvasOptions, false);
    NativeProtocolRetryReceipt& r = out.Receipt;
    r.Protocol = "native-members-v1";
    r.OperationCredential = out.Credential;
    r.UserOperationID = userOperation;
    r.TaskID = "task-1";
    r.RunID = "run-1";
    r.OperationID = operation;
    r.RequestID = out.Request.Request.ID;
    r.Ref = out.Request.Refs.front();
    r.RetryOf = {"task-1", source.Request.ID, m->Ref};
    r.Route = route;
    r.Status = "pending";
    r.ApprovalMode = "ask";
    r.NodeID = out.Member.NodeID;
    r.NodeLabel = out.Member.NodeLabel;
    if (route == kNativeRetryRouteActive) {
      // An active retry waits for the user in its pending row.
      Result<NativeProtocolActiveRetry> pending =
          CreateNativeProtocolActiveRetry(store_, ctx_, Binding(), r, "ask");
      ZELNOR_EXPECT_OK(pending);
    }
    nativeProtocolRetryOperation op;
    op.Actor = 42;
    op.Request = {
        "p1",         "th-task-1", "task-1", source.Request.ID, m->Ref.MemberID, m->Ref.AttemptID,
        userOperation};
    op.Receipt = r;
    AgentPlatformTaskCommandPO cmd;
    cmd.CommandID = out.Credential;
    cmd.TaskID = "task-1";
    cmd.CommandType = std::string(kNativeRetryCommandType);
    cmd.IdempotencyKey = out.Credential;
    cmd.PayloadJSON = orm::Json(*json::Marshal(op));
    cmd.Status = "succeeded";
    cmd.CreatedAt = clock_.Now();
    cmd.UpdatedAt = clock_.Now();
    Status st = db_.Create(ctx_, &cmd);
    ZELNOR_EXPECT_OK(st);
    statements_.Clear();
    return out;
  }

  void Admit(const nativeprotocol::MemberRef& ref) {
    Status st = WriteAdmissionFact(ctx_, db_, Binding().Scope(), ref);
    ZELNOR_ASSERT_OK(st);
    statements_.Clear();
  }

  void SetTask(const orm::ColumnMap& set) {
    Result<int64_t> n =
        db_.Model<AgentPlatformTaskPO>().Where("task_id = ?", "task-1").UpdateColumns(ctx_, set);
    ZELNOR_ASSERT_OK(n);
    statements_.Clear();
  }
  void SetRun(const orm::ColumnMap& set) {
    Result<int64_t> n =
        db_.Model<AgentPlatformRunPO>().Where("run_id = ?", "run-1").UpdateColumns(ctx_, set);
    ZELNOR_ASSERT_OK(n);
    statements_.Clear();
  }

  // Each operation, called with a cancelled context, fails without sending a statement.
  struct Unsent {
    const char* name;
    std::function<Error(const Context& cancelled)> run;
  };
  void ExpectUnsentWhenCancelled(const std::vector<Unsent>& cases) {
    auto [done, cancel] = WithCancel(ctx_);
    cancel();
    for (const Unsent& c : cases) {
      SCOPED_TRACE(c.name);
      statements_.Clear();
      EXPECT_TRUE(static_cast<bool>(c.run(done)));
      EXPECT_EQ(statements_.Sent(), 0u);
    }
  }

  // Every table a prepare or a retry read may write.
  std::string DumpAll() {
    return Dump() + DumpTables({"agent_native_core_member_configs", "agent_native_core_admissions",
                                "agent_platform_generation_approval_session_modes"});
  }
};

// The source of user retries: a request of a video and a text member registered (and approved)
// under "op-source", its first member (by handle: the text one) admitted.
class RetrySourceTest : public PrepareTest {
 protected:
  void SetUp() override {
    PrepareTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    members_ = VideoAndText();
    source_ = Register("op-source", members_);
    Admit(source_.Refs[0]);
  }

  // The workflow side's start command id of task-1 (created, or its status set).
  void SeedStartCommand(const std::string& id, const std::string& status) {
    AgentPlatformTaskCommandPO start;
    start.CommandID = id;
    start.TaskID = "task-1";
    start.CommandType = std::string(kNativeMemberWorkflowStartCommandType);
    start.IdempotencyKey = id;
    start.PayloadJSON = orm::Json("{}");
    start.Status = status;
    start.CreatedAt = clock_.Now();
    start.UpdatedAt = clock_.Now();
    ZELNOR_ASSERT_OK(db_.Save(ctx_, &start));
  }

  // An approved decision and the admission of the member, as the host's execution leaves them.
  void ApproveAndAdmit(const std::string& requestID, const nativeprotocol::MemberRef& ref) {
    Status st = nativeprotocol::NewStore(db_).SaveDecisions(
        ctx_, Binding().Scope(), requestID, {{ref, true}},
        [](orm::Session&) -> Status { return Ok(); });
    ZELNOR_ASSERT_OK(st);
    Admit(ref);
  }

  std::vector<nativeprotocol::PreparedMember> members_;
  nativeprotocol::PreparedRequest source_;
};

}  // namespace zelnor::database::testsupport
