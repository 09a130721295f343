// The cancellation of a user retry's workflow before its launch, decided by the retry's receipt
// (with its live workflow laid over it) and the one retry head of the task's lane.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/done_context.h"
#include "tests/support/nativedelivery/workflow_run_tables.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/conversations/adagent/retry_heads.h"
#include "zelnor/database/native/nativeprotocol/delivery_testing.h"
#include "zelnor/database/native/nativeprotocol/preparation_testing.h"
#include "zelnor/database/native/nativeprotocol/retry_workflow.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/store.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;

constexpr int64_t kCancelUser = 42;  // the fixture binding's user
constexpr const char* kCancelRun = "wr-1";

// One shared error object, so the failure test can ask whether the very error it injected came
// back.
const Error& CancelInjected() {
  static const Error e = Errorf("injected cancellation fault");
  return e;
}

// A terminal retry of the source's first member run by task-1, approved and admitted, executed by
// node run "nr_<execution>" in workflow run wr-1, and the ad agent's head of it in the binding's
// lane.
class AdRetryCancellationTest : public testsupport::RetrySourceTest {
 protected:
  // A skip or fatal failure in the base SetUp returns from that function alone, so it is checked
  // here before the database is touched. Clearing the statement log last keeps the seeding out of
  // what the tests inspect.
  void SetUp() override {
    RetrySourceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    testsupport::CreateWorkflowRunTables(db_, ctx_);
    retry_ = SeedRetry(source_, members_, "op-source", 0, std::string(kNativeRetryRouteTerminal));
    statements_.Clear();
  }

  // The retry's decision and admission, then its workflow run and node run.
  void LaunchRetry() {
    // A fatal assertion inside the helper ends the helper and not its caller, hence the check
    // before going on.
    ApproveAndAdmit(retry_.Receipt.RequestID, retry_.Receipt.Ref);
    if (HasFatalFailure()) return;
    Result<nativeprotocol::Admission> a =
        nativeprotocol::NewStore(db_).ReadAdmission(ctx_, Binding().Scope(), retry_.Receipt.Ref);
    ZELNOR_ASSERT_OK(a);
    testsupport::SeedWorkflowRun(db_, ctx_, kCancelRun, "task-1", "run-1", "running");
    // The node run's id is computed from the admission's execution id, which is why the admission
    // is read back first. This row ties the retry to wr-1; without it the authorisation ends in a
    // not-found error.
    testsupport::SeedNodeRun(db_, ctx_, NativeMemberNodeRunID(a->ExecutionID), kCancelRun,
                             retry_.Receipt.NodeID, "pending");
    statements_.Clear();
  }

  // The head's payload as the host writes it for the retry.
  AdGenerationRetryHeadPayload Payload() const {
    // Every value here agrees with the binding and the receipt, so the payload authorises as it
    // stands. The refusal cases each start from it and spoil one thing.
    AdGenerationRetryHeadPayload p;
    p.RuntimeScope = Binding().BackendLane;
    p.UserID = kCancelUser;
    p.CancelID = "cancel-1";
    p.Receipt = retry_.Receipt;
    p.View = {retry_.Receipt.UserOperationID, "task-1"};
    return p;
  }

  // Takes the payload as text and not as a struct, so that a test can also store one that does not
  // decode.
  void SeedHead(const std::string& id, const std::string& payload) {
    AgentPlatformTaskCommandPO head = testsupport::NewTaskCommand(id, "task-1", "pending", 0);
    head.CommandType = std::string(kAdGenerationRetryCommandType);
    head.PayloadJSON = orm::Json(payload);
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &head));
  }

  // Runs the check in a transaction of its own, so the locks it takes end with this call. The
  // refusal travels out as the transaction's status.
  Status Authorize(const nativeprotocol::NativeProtocolBinding& binding,
                   const std::string& workflowRun, int64_t user, const std::string& credential) {
    return db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      return AdGenerationRetryCancellationAuthorized(ctx_, tx, binding, workflowRun, user,
                                                     credential);
    });
  }
  Status Authorize() { return Authorize(Binding(), kCancelRun, kCancelUser, retry_.Credential); }

  // The retry's credential is also the command id of its receipt, so this changes the receipt and
  // leaves the heads alone.
  void SetReceiptStatus(const std::string& status) {
    Result<int64_t> n = db_.Model<AgentPlatformTaskCommandPO>()
                            .Where("command_id = ?", retry_.Credential)
                            .UpdateColumn(ctx_, "status", status);
    ZELNOR_ASSERT_OK(n);
  }

  SeededRetry retry_;
};

TEST_F(AdRetryCancellationTest, TheOneMatchingHeadOfTheLaneAuthorises) {
  LaunchRetry();
  SeedHead("head-1", *json::Marshal(Payload()));
  Status st = Authorize();
  ZELNOR_ASSERT_OK(st);
  // The heads are locked, at most two of them read; the credential is bound.
  bool locked = false;
  // The three fragments must occur in one statement, since a lock and a limit found in separate
  // statements would prove nothing. Two rows are enough to tell a single head from several without
  // reading the rest.
  for (const std::string& sql : statements_.Sql()) {
    if (sql.find("ad_generation_retry") != std::string::npos) {
      ADD_FAILURE() << "command type in the statement text: " << sql;
    }
    locked = locked || (sql.find("FOR UPDATE") != std::string::npos &&
                        sql.find("'receipt'->>'operation_credential'") != std::string::npos &&
                        sql.find("LIMIT 2") != std::string::npos);
  }
  EXPECT_TRUE(locked);
}

// Each case departs in one respect from a setup that would authorise, so the refusal can be put
// down to that condition. The closing check shows that the unspoiled setup does authorise.
TEST_F(AdRetryCancellationTest, EveryUnmetConditionRefuses) {
  LaunchRetry();
  const std::string credential = retry_.Credential;
  // The defaults describe the accepted call, and a case overrides just what it tests: {"another
  // workflow run", same, "wr-2"} keeps the user, credential, binding and receipt status.
  struct Case {
    const char* name;
    std::function<void(AdGenerationRetryHeadPayload&)> change;
    std::string workflowRun = kCancelRun;
    int64_t user = kCancelUser;
    std::string credential;  // empty: the retry's
    std::function<void(nativeprotocol::NativeProtocolBinding&)> rebind = [](auto&) {};
    bool secondHead = false;
    std::string receiptStatus = "succeeded";
    std::string rawPayload;  // instead of the changed payload when set
    const Error* want = &nativeprotocol::ErrConflict;
  };
  auto same = [](AdGenerationRetryHeadPayload&) {};
  std::vector<Case> cases;
  cases.push_back({"two heads of the lane name the credential", same});
  // The second head is a valid copy of the first, so neither is at fault; the refusal comes from
  // there being two.
  cases.back().secondHead = true;
  cases.push_back({"empty cancel id", [](auto& p) { p.CancelID = ""; }});
  cases.push_back({"another runtime scope", [](auto& p) { p.RuntimeScope = "lane-other"; }});
  cases.push_back({"another user id", [](auto& p) { p.UserID = 43; }});
  cases.push_back({"another credential in the head's receipt",
                   [](auto& p) { p.Receipt.OperationCredential = "native_retry_other"; }});
  cases.push_back(
      {"another task in the head's receipt", [](auto& p) { p.Receipt.TaskID = "task-2"; }});
  cases.push_back(
      {"another run in the head's receipt", [](auto& p) { p.Receipt.RunID = "run-2"; }});
  // Appending to the seeded value makes it differ whatever the fixture chose.
  cases.push_back({"another member", [](auto& p) { p.Receipt.Ref.MemberID += "x"; }});
  cases.push_back({"another attempt", [](auto& p) { p.Receipt.Ref.AttemptID += "x"; }});
  cases.push_back({"another config hash", [](auto& p) { p.Receipt.Ref.ConfigHash += "x"; }});
  cases.push_back(
      {"another user operation in the view", [](auto& p) { p.View.UserOperationID = "op-2"; }});
  cases.push_back(
      {"another execution task in the view", [](auto& p) { p.View.ExecutionTaskID = "task-2"; }});
  cases.push_back({"a payload that does not decode", same});
  // The user id is a quoted string where the record holds an integer, which breaks decoding. The
  // real credential stays in place because the head is looked up by it; otherwise the case would
  // test a head that is not found.
  cases.back().rawPayload = R"({"runtime_scope":")" + Binding().BackendLane +
                            R"(","user_id":"42","receipt":{"operation_credential":")" + credential +
                            R"("}})";
  cases.push_back({"another workflow run", same, "wr-2"});
  cases.push_back({"a blank workflow run", same, " "});
  cases.push_back({"another user", same, kCancelRun, 43});
  cases.push_back({"a blank credential", same, kCancelRun, kCancelUser, " "});
  cases.push_back({"the retry of another task", same});
  // The change is made to the binding the caller passes, while the stored rows still belong to
  // task-1.
  cases.back().rebind = [](auto& b) { b.TaskID = "task-2"; };
  cases.push_back({"the retry of another run", same});
  cases.back().rebind = [](auto& b) { b.RunID = "run-2"; };
  // A receipt in another state is treated as absent, so these two cases expect not-found where the
  // others expect a conflict.
  for (const char* status : {"failed", "pending"}) {
    cases.push_back({"a receipt command not succeeded", same});
    cases.back().receiptStatus = status;
    cases.back().want = &orm::ErrRecordNotFound;
  }
  // The counter runs on across the cases and the second heads, so no two heads share a command id.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.receiptStatus);
    // A head left from the previous case would count as a second one and cause a refusal for the
    // wrong reason. The filter on the command type spares the receipt, which lives in the same
    // table.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                              "DELETE FROM agent_platform_task_commands WHERE command_type = ?",
                              std::string(kAdGenerationRetryCommandType)));
    AdGenerationRetryHeadPayload payload = Payload();
    c.change(payload);
    SeedHead("head-" + std::to_string(n++),
             c.rawPayload.empty() ? *json::Marshal(payload) : c.rawPayload);
    if (c.secondHead) SeedHead("head-" + std::to_string(n++), *json::Marshal(Payload()));
    SetReceiptStatus(c.receiptStatus);
    nativeprotocol::NativeProtocolBinding binding = Binding();
    c.rebind(binding);
    // Taken after the case's own writes, so a difference later can come from the authorisation
    // alone.
    const std::string before = DumpTables({"agent_platform_task_commands"});
    statements_.Clear();
    Status st =
        Authorize(binding, c.workflowRun, c.user, c.credential.empty() ? credential : c.credential);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(*c.want)) << st.error().Text();
    EXPECT_EQ(DumpTables({"agent_platform_task_commands"}), before);
    // The last two cases leave the receipt failed or pending, and the closing check needs it
    // succeeded.
    SetReceiptStatus("succeeded");
  }
  // The same heads and receipt with every member in place authorise.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM agent_platform_task_commands WHERE command_type = ?",
                            std::string(kAdGenerationRetryCommandType)));
  SeedHead("head-ok", *json::Marshal(Payload()));
  Status ok = Authorize();
  ZELNOR_EXPECT_OK(ok);
}

// Calls the function directly on db_ and not through Authorize, whose transaction would send a
// BEGIN and spoil the count of zero statements.
TEST_F(AdRetryCancellationTest, BlankInputsAreRefusedUnsent) {
  LaunchRetry();
  SeedHead("head-1", *json::Marshal(Payload()));
  struct Case {
    const char* name;
    std::string workflowRun;
    int64_t user;
    std::string credential;
  };
  // User 7 is not blank, but it differs from the binding's user 42, which can be seen without a
  // query.
  const std::vector<Case> cases = {
      {"empty workflow run", "", kCancelUser, retry_.Credential},
      {"blank workflow run", "  ", kCancelUser, retry_.Credential},
      {"empty credential", kCancelRun, kCancelUser, ""},
      {"blank credential", kCancelRun, kCancelUser, "  "},
      {"another user", kCancelRun, 7, retry_.Credential},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    Status st = AdGenerationRetryCancellationAuthorized(ctx_, db_, Binding(), c.workflowRun, c.user,
                                                        c.credential);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(nativeprotocol::ErrConflict)) << st.error().Text();
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

// Follows a retry through two early stages that fail differently: before admission there is no
// workflow to cancel, a conflict; after admission a node run is expected and its absence is a
// not-found error.
TEST_F(AdRetryCancellationTest, ARetryNotLaunchedYetHasNoWorkflowToCancel) {
  // Neither admitted nor executed: the overlay finds no workflow run for the retry.
  SeedHead("head-1", *json::Marshal(Payload()));
  Status st = Authorize();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(nativeprotocol::ErrConflict)) << st.error().Text();
  // Admitted, but its node run not there yet: the read's not-found error.
  ApproveAndAdmit(retry_.Receipt.RequestID, retry_.Receipt.Ref);
  EXPECT_TRUE(ErrorOf(Authorize()).Is(orm::ErrRecordNotFound));
}

TEST_F(AdRetryCancellationTest, AFailureAtAnyStatementIsReturnedAndChangesNothing) {
  LaunchRetry();
  SeedHead("head-1", *json::Marshal(Payload()));
  const std::string before =
      DumpTables({"agent_platform_task_commands", "workflow_runs", "workflow_node_runs"});
  statements_.Clear();
  // A successful run first counts the statements, so the loop below also covers statements added
  // later.
  ZELNOR_ASSERT_OK(Authorize());
  // BEGIN and COMMIT are statements of the transaction too.
  const size_t total = statements_.Sent();
  // BEGIN and COMMIT make two, so a total above 4 means that at least three statements ran between
  // them.
  ASSERT_GT(total, 4u);
  for (size_t k = 1; k <= total; ++k) {
    SCOPED_TRACE("statement " + std::to_string(k));
    // Clearing comes before arming the fault so that k counts from this run's first statement.
    // With a total of 6, the runs fail BEGIN at k = 1 through COMMIT at k = 6.
    statements_.Clear();
    statements_.FailAt(k, CancelInjected());
    Status st = Authorize();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(CancelInjected())) << st.error().Text();
    EXPECT_EQ(DumpTables({"agent_platform_task_commands", "workflow_runs", "workflow_node_runs"}),
              before);
  }
  // Nothing stays locked: a worker claims the head at once.
  Result<AgentPlatformTaskCommandPO> head =
      ReadAdGenerationRetryHead(store_, ctx_, Binding().BackendLane, "head-1", false);
  ZELNOR_ASSERT_OK(head);
  // The claim depends on the attempts count read just above, and a lock left by a failed run would
  // hold it up.
  EXPECT_EQ(ClaimAdGenerationRetryHead(store_, ctx_, Binding().BackendLane, &*head, clock_.Now()),
            true);
}

TEST_F(AdRetryCancellationTest, TheHeadStaysLockedUntilTheCallersTransactionEnds) {
  LaunchRetry();
  SeedHead("head-1", *json::Marshal(Payload()));
  // Read before the transaction starts, so the claimer has its copy of the head without needing a
  // query inside the locked stretch.
  Result<AgentPlatformTaskCommandPO> read =
      ReadAdGenerationRetryHead(store_, ctx_, Binding().BackendLane, "head-1", false);
  ZELNOR_ASSERT_OK(read);
  // The claimer and the watcher need connections of their own: the first will block on the lock,
  // and the second must still be able to query while it does.
  Result<orm::Session> worker = OpenSession();
  Result<orm::Session> watcher = OpenSession();
  ASSERT_TRUE(worker.has_value() && watcher.has_value());
  std::atomic<bool> claimed{false};
  // Declared outside the transaction so that it can be joined after the commit. Joining inside
  // would deadlock, as the claim waits for the very transaction that would be waiting for it.
  std::thread claimer;
  Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    Status auth = AdGenerationRetryCancellationAuthorized(ctx_, tx, Binding(), kCancelRun,
                                                          kCancelUser, retry_.Credential);
    if (!auth) return auth;
    claimer = std::thread([&] {
      AgentPlatformTaskCommandPO mine = *read;
      Result<bool> got = ClaimAdGenerationRetryHead(Database(*worker, false), ctx_,
                                                    Binding().BackendLane, &mine, clock_.Now());
      EXPECT_EQ(got, true);
      claimed = true;
    });
    // Seeing a lock waiter first gives the next check its weight: claimed could otherwise be false
    // just because the thread had not reached its UPDATE.
    const bool waited = testsupport::WaitForLockWaiters(*watcher, ctx_);
    // A fatal assertion returns void and would not compile in a lambda that returns Status.
    // Carrying on also lets the commit release the claimer.
    EXPECT_TRUE(waited);
    EXPECT_FALSE(claimed.load());
    return Ok();
  });
  // The thread was not started if the authorisation failed, and joining it then would throw.
  if (claimer.joinable()) claimer.join();
  ZELNOR_ASSERT_OK(st);
  EXPECT_TRUE(claimed.load());
}

TEST_F(AdRetryCancellationTest, DoneContextsSendNothing) {
  testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"AdGenerationRetryCancellationAuthorized",
           [&](const Context& c) {
             return ErrorOf(AdGenerationRetryCancellationAuthorized(
                 c, db_, Binding(), kCancelRun, kCancelUser, retry_.Credential));
           }},
      });
}

}  // namespace
}  // namespace zelnor::database
