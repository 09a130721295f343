/*
 * Checks the workflow side of user retries against seeded rows, from the single reads up to the
 * two mappings and the target resolver. Apart from one plain test of names and states, the tests
 * share a fixture that adds the workflow tables to the inherited retry source and wraps the calls
 * with its binding, route and invocation. Rows seeded in a test stay for its later steps, so the
 * order matters: the not-found cases come before the workflow is seeded. Where the number of sent
 * statements is checked, the recorder is cleared just before the call.
 */
#include "zelnor/database/native/nativeprotocol/retry_workflow.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/nativedelivery/workflow_run_tables.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/native/nativeprotocol/preparation_testing.h"
#include "zelnor/database/native/nativeprotocol/retry_workflow_internal.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/store.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::ErrInvalid;
using testsupport::ErrorOf;

TEST(RetryWorkflowNamesTest, NodeRunsAndTerminalStates) {
  EXPECT_EQ(NativeMemberNodeRunID("exec-1"), "nr_exec-1");
  for (const char* s : {"completed", "completed_with_failures", "failed", "skipped", "canceled"}) {
    EXPECT_TRUE(isTerminalNativeWorkflowStatus(s)) << s;
  }
  // The empty string and the capitalized "Completed" pin down that the match is exact.
  for (const char* s : {"running", "queued", "pending", "", "Completed"}) {
    EXPECT_FALSE(isTerminalNativeWorkflowStatus(s)) << s;
  }
}

// Fixture on top of RetrySourceTest, which brings the source request, its members and the helpers
// that seed and admit retries.
class RetryWorkflowTest : public testsupport::RetrySourceTest {
 protected:
  void SetUp() override {
    RetrySourceTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the tables are created.
    if (IsSkipped() || HasFatalFailure()) return;
    testsupport::CreateWorkflowRunTables(db_, ctx_);
    // Drops the statements that created the tables, so tests count only their own.
    statements_.Clear();
  }
  // The execution id the admission of ref carries.
  std::string ExecutionOf(const nativeprotocol::MemberRef& ref) {
    Result<nativeprotocol::Admission> a =
        nativeprotocol::NewStore(db_).ReadAdmission(ctx_, Binding().Scope(), ref);
    ZELNOR_EXPECT_OK(a);
    // Fatal assertions need a void function, so a failed read is recorded and an empty id
    // returned.
    return a ? a->ExecutionID : "";
  }
  // The workflow of an execution: node run of node in workflow run wr-1 of task-1 and run-1.
  void SeedWorkflow(const std::string& executionID, const std::string& node,
                    const std::string& nodeStatus = "running",
                    const std::string& runStatus = "running") {
    // The run id is fixed, so a second call in one test would seed wr-1 again.
    testsupport::SeedWorkflowRun(db_, ctx_, "wr-1", "task-1", "run-1", runStatus);
    // The id is built by the same function the mapping uses, so the lookup finds this row.
    testsupport::SeedNodeRun(db_, ctx_, NativeMemberNodeRunID(executionID), "wr-1", node,
                             nodeStatus);
    statements_.Clear();
  }
  // User, project and thread come from Binding(), while task, run and node come from the receipt;
  // the cases change the receipt side.
  Status Map(NativeProtocolRetryReceipt& receipt) {
    return nativeRetryWorkflowMapping(ctx_, db_, Binding(), receipt);
  }
  // Passes no binding, since the terminal mapping reads it by the receipt's task id.
  Status MapTerminal(NativeProtocolRetryReceipt& receipt) {
    return nativeTerminalRetryWorkflowMapping(ctx_, db_, receipt);
  }
  Result<std::optional<NativeProtocolRetryTarget>> Target(const std::string& canvas,
                                                          const std::vector<std::string>& nodes) {
    // Takes store_ and not a session, because the resolver opens the routed transaction itself.
    return ResolveNativeProtocolRetryTarget(store_, ctx_, Route(), Call(), canvas, nodes);
  }
  // Puts the credential where the resolver looks for it, in the client run id of the run.
  void CarryRetry(const std::string& credential) { SetRun({{"client_run_id", credential}}); }
};

TEST_F(RetryWorkflowTest, TheRunStoreReadsByTheirColumns) {
  testsupport::SeedWorkflowRun(db_, ctx_, "wr-1", "task-1", "run-1", "completed");
  testsupport::SeedNodeRun(db_, ctx_, "nr_e1", "wr-1", "n-video", "failed");
  testsupport::SeedJob(db_, ctx_, "j1", "nr_e1", "completed");
  testsupport::SeedJob(db_, ctx_, "j2", "nr_e1", "canceled");
  testsupport::SeedJob(db_, ctx_, "j3", "nr_e1", "running");
  SeedStartCommand("start-1", "succeeded");

  Result<NativeRetryNodeRun> node = readNativeRetryNodeRun(ctx_, db_, "nr_e1");
  ZELNOR_ASSERT_OK(node);
  EXPECT_EQ(node->WorkflowRunID, "wr-1");
  EXPECT_EQ(node->Status, "failed");
  // No node run has this id, so the empty result must come back as the not-found error.
  EXPECT_TRUE(ErrorOf(readNativeRetryNodeRun(ctx_, db_, "nr_e9")).Is(orm::ErrRecordNotFound));

  EXPECT_EQ(readNativeRetryWorkflowRunStatus(ctx_, db_, "wr-1", "task-1").value_or(""),
            "completed");
  // The run exists, but its source is task-1, so asking for task-2 must not reveal its status.
  EXPECT_TRUE(ErrorOf(readNativeRetryWorkflowRunStatus(ctx_, db_, "wr-1", "task-2"))
                  .Is(orm::ErrRecordNotFound));

  // Of the three jobs, j1 and j2 are settled, which leaves j3. The fallback of -1 keeps a failed
  // read apart from a real count.
  EXPECT_EQ(countUnsettledNativeRetryJobs(ctx_, db_, "nr_e1").value_or(-1), 1);
  // A count has no not-found case: an unknown node run simply gives 0.
  EXPECT_EQ(countUnsettledNativeRetryJobs(ctx_, db_, "nr_e9").value_or(-1), 0);

  Result<AgentPlatformTaskCommandPO> read =
      readNativeMemberWorkflowStart(ctx_, db_, "start-1", "task-1");
  ZELNOR_ASSERT_OK(read);
  EXPECT_EQ(read->Status, "succeeded");
  // The command id is right and the task is not, which must read as not found.
  EXPECT_TRUE(ErrorOf(readNativeMemberWorkflowStart(ctx_, db_, "start-1", "task-2"))
                  .Is(orm::ErrRecordNotFound));
}

TEST_F(RetryWorkflowTest, TheMappingFollowsTheAdmittedExecution) {
  // The source member is already admitted by the fixture, so its execution id can be read at once.
  const std::string exec = ExecutionOf(source_.Refs[0]);
  NativeProtocolRetryReceipt admitted;
  admitted.TaskID = "task-1";
  admitted.RunID = "run-1";
  admitted.NodeID = "n-video";
  admitted.Admission = "admitted";
  admitted.ExecutionID = exec;

  // Nothing to map: the old fields are cleared.
  NativeProtocolRetryReceipt stale = admitted;
  // The execution id stays set, so it is the missing admission alone that makes the mapping stop
  // early.
  stale.Admission = "";
  stale.NodeRunID = "nr_old";
  stale.WorkflowRunID = "wr-old";
  stale.WorkflowRunIDs = {"wr-old"};
  statements_.Clear();
  ZELNOR_ASSERT_OK(Map(stale));
  EXPECT_EQ(stale.NodeRunID, "");
  EXPECT_EQ(stale.WorkflowRunID, "");
  EXPECT_TRUE(stale.WorkflowRunIDs.empty());
  // The early return comes before the query.
  EXPECT_EQ(statements_.Sent(), 0u);

  // No node run yet: the read's not-found error.
  NativeProtocolRetryReceipt missing = admitted;
  // The receipt says admitted, so the mapping does query, and the node run is not seeded until the
  // next step.
  EXPECT_TRUE(ErrorOf(Map(missing)).Is(orm::ErrRecordNotFound));

  SeedWorkflow(exec, "n-video");
  NativeProtocolRetryReceipt mapped = admitted;
  Status st = Map(mapped);
  ZELNOR_ASSERT_OK(st);
  EXPECT_EQ(mapped.NodeRunID, "nr_" + exec);
  EXPECT_EQ(mapped.WorkflowRunID, "wr-1");
  EXPECT_EQ(mapped.WorkflowRunIDs, std::vector<std::string>{"wr-1"});

  struct Case {
    const char* name;
    std::function<void(NativeProtocolRetryReceipt&)> change;
    // An empty Error means that the mapping is expected to succeed.
    Error want;
  };
  // A wrong node is a conflict because the row is found first and then compared. A wrong run or
  // task is part of the WHERE clause, so there the row is not found at all.
  const std::vector<Case> cases = {
      {"another node", [](auto& r) { r.NodeID = "n-text"; }, ErrConflict},
      {"no node named", [](auto& r) { r.NodeID = ""; }, Error()},
      {"another agent run", [](auto& r) { r.RunID = "run-2"; }, orm::ErrRecordNotFound},
      {"another task", [](auto& r) { r.TaskID = "task-2"; }, orm::ErrRecordNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeProtocolRetryReceipt r = admitted;
    c.change(r);
    Status got = Map(r);
    if (c.want) {
      EXPECT_TRUE(ErrorOf(got).Is(c.want)) << ErrorOf(got).Text();
    } else {
      ZELNOR_EXPECT_OK(got);
      EXPECT_EQ(r.WorkflowRunID, "wr-1");
    }
  }
  // A workflow run of another thread of the user is not the retry's.
  testsupport::SeedWorkflowRun(db_, ctx_, "wr-2", "task-1", "run-1", "running", "th-other");
  // An execution id of its own gives this row its own node run id. Task, run and node all fit, so
  // only the thread can exclude it.
  testsupport::SeedNodeRun(db_, ctx_, "nr_" + exec + "-x", "wr-2", "n-video", "running");
  NativeProtocolRetryReceipt other = admitted;
  other.ExecutionID = exec + "-x";
  EXPECT_TRUE(ErrorOf(Map(other)).Is(orm::ErrRecordNotFound));
}

TEST_F(RetryWorkflowTest, ATerminalReceiptGainsItsAdmissionAndWorkflowOnceThere) {
  const SeededRetry retry =
      SeedRetry(source_, members_, "op-source", 0, std::string(kNativeRetryRouteTerminal));
  // The retry's task not bound yet: nothing laid over.
  NativeProtocolRetryReceipt unbound = retry.Receipt;
  unbound.TaskID = "task-9";
  // A missing binding counts as waiting, so the call succeeds and leaves the receipt as it was.
  ZELNOR_ASSERT_OK(MapTerminal(unbound));
  EXPECT_EQ(unbound.Admission, "");
  EXPECT_EQ(unbound.WorkflowRunID, "");

  // Bound but not admitted: nothing either.
  NativeProtocolRetryReceipt waiting = retry.Receipt;
  Status st = MapTerminal(waiting);
  ZELNOR_ASSERT_OK(st);
  EXPECT_EQ(waiting.Admission, "");
  EXPECT_EQ(waiting.ExecutionID, "");

  // Admitted: the admission, and the workflow once its node run exists.
  ApproveAndAdmit(retry.Receipt.RequestID, retry.Receipt.Ref);
  const std::string exec = ExecutionOf(retry.Receipt.Ref);
  NativeProtocolRetryReceipt noRun = retry.Receipt;
  // The admission now exists, so unlike the two waiting states above, a missing node run is an
  // error.
  EXPECT_TRUE(ErrorOf(MapTerminal(noRun)).Is(orm::ErrRecordNotFound));
  // Seeded with the receipt's own node, since the mapping refuses a row of another one.
  SeedWorkflow(exec, retry.Receipt.NodeID);
  NativeProtocolRetryReceipt full = retry.Receipt;
  st = MapTerminal(full);
  ZELNOR_ASSERT_OK(st);
  EXPECT_EQ(full.Admission, "admitted");
  EXPECT_EQ(full.ExecutionID, exec);
  EXPECT_EQ(full.NodeRunID, "nr_" + exec);
  EXPECT_EQ(full.WorkflowRunIDs, std::vector<std::string>{"wr-1"});
  const std::string json = json::Marshal(full).value_or("");
  // Checks only that the filled fields appear under these keys, not their values, which are
  // compared above.
  for (const char* key : {"\"admission\"", "\"execution_id\"", "\"node_run_id\"",
                          "\"workflow_run_id\"", "\"workflow_run_ids\""}) {
    EXPECT_NE(json.find(key), std::string::npos) << key;
  }

  struct Case {
    const char* name;
    std::function<void(NativeProtocolRetryReceipt&)> change;
  };
  // Here another run is a conflict, not a missing row as in the plain mapping, because the receipt
  // is compared with the binding before the workflow is queried.
  const std::vector<Case> cases = {
      {"another run", [](auto& r) { r.RunID = "run-2"; }},
      {"another protocol", [](auto& r) { r.Protocol = "native-other"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeProtocolRetryReceipt r = retry.Receipt;
    c.change(r);
    EXPECT_TRUE(ErrorOf(MapTerminal(r)).Is(ErrConflict));
  }
  // A source task of another thread does not fit the binding.
  SetTask({{"thread_id", "th-other"}});
  NativeProtocolRetryReceipt moved = retry.Receipt;
  // The admission and the workflow still exist, but the source task is checked before either is
  // read.
  EXPECT_TRUE(ErrorOf(MapTerminal(moved)).Is(ErrConflict));
}

TEST_F(RetryWorkflowTest, TheTargetOfARetryRun) {
  const SeededRetry terminal =
      SeedRetry(source_, members_, "op-source", 0, std::string(kNativeRetryRouteTerminal), "op-t");
  // Uses another member and operation id, so both retries can exist side by side in one test.
  const SeededRetry active =
      SeedRetry(source_, members_, "op-source", 1, std::string(kNativeRetryRouteActive), "op-a");

  // An ordinary run carries no retry.
  Result<std::optional<NativeProtocolRetryTarget>> none = Target("canvas-1", {"n-video"});
  ZELNOR_ASSERT_OK(none);
  // Success with an empty optional, not an error, is how a run without a retry is reported.
  EXPECT_FALSE(none->has_value());

  CarryRetry(terminal.Credential);
  Result<std::optional<NativeProtocolRetryTarget>> got =
      Target("canvas-1", {terminal.Member.NodeID});
  ZELNOR_ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Binding, Binding());
  // The resolver rebuilds the request from the stored snapshot, so this compares the rebuilt one
  // with the one first prepared.
  EXPECT_EQ((*got)->Prepared.Request, terminal.Request.Request);
  // Nothing in this test approves the retry, so there are no decisions to read.
  EXPECT_TRUE((*got)->Prepared.Decisions.empty());
  ASSERT_EQ((*got)->Snapshot.Members.size(), 1u);
  EXPECT_EQ((*got)->Snapshot.Members.front().NodeID, terminal.Member.NodeID);

  struct Case {
    const char* name;
    std::string canvas;
    std::vector<std::string> nodes;
    Error want;
    // True where the input is refused before the transaction opens, so no statement may be sent.
    bool unsent;
  };
  // Two nodes are refused even though the right one is among them, and so is an empty list: the
  // target must be exactly the one retried node.
  const std::vector<Case> cases = {
      {"another canvas", "canvas-2", {terminal.Member.NodeID}, ErrConflict, false},
      {"another node", "canvas-1", {"n-other"}, ErrConflict, false},
      {"two nodes", "canvas-1", {terminal.Member.NodeID, "n-other"}, ErrConflict, false},
      {"no node", "canvas-1", {}, ErrConflict, false},
      {"blank canvas", "  ", {terminal.Member.NodeID}, ErrInvalid, true},
      {"blank node", "canvas-1", {""}, ErrInvalid, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    Error err = ErrorOf(Target(c.canvas, c.nodes));
    EXPECT_TRUE(err.Is(c.want)) << (err ? err.Text() : "no error");
    if (c.unsent) {
      EXPECT_EQ(statements_.Sent(), 0u);
    }
  }

  // A run that carries an active retry is refused.
  CarryRetry(active.Credential);
  // The node is the one this retry was made for; the refusal comes from its route, which is
  // checked before the prepared request is read.
  EXPECT_TRUE(ErrorOf(Target("canvas-1", {active.Member.NodeID})).Is(ErrConflict));
}

TEST_F(RetryWorkflowTest, ACancelledContextSendsNoStatement) {
  const SeededRetry retry =
      SeedRetry(source_, members_, "op-source", 0, std::string(kNativeRetryRouteTerminal));
  NativeProtocolRetryReceipt admitted = retry.Receipt;
  // Set by hand so that the mapping passes its early return and gets as far as the query. No row
  // for "e1" is needed, since nothing may be sent.
  admitted.Admission = "admitted";
  admitted.ExecutionID = "e1";
  ExpectUnsentWhenCancelled({
      {"target",
       [&](const Context& done) {
         return ErrorOf(ResolveNativeProtocolRetryTarget(store_, done, Route(), Call(), "canvas-1",
                                                         {"n-video"}));
       }},
      {"mapping",
       [&](const Context& done) {
         // Each call works on a copy, because the mapping changes the receipt it is given.
         NativeProtocolRetryReceipt r = admitted;
         return ErrorOf(nativeRetryWorkflowMapping(done, db_, Binding(), r));
       }},
      {"terminal mapping",
       [&](const Context& done) {
         // This receipt needs no admission, since the first thing the terminal mapping does is
         // read the binding.
         NativeProtocolRetryReceipt r = retry.Receipt;
         return ErrorOf(nativeTerminalRetryWorkflowMapping(done, db_, r));
       }},
      {"node run",
       [&](const Context& done) { return ErrorOf(readNativeRetryNodeRun(done, db_, "nr_e1")); }},
      {"jobs",
       [&](const Context& done) {
         return ErrorOf(countUnsettledNativeRetryJobs(done, db_, "nr_e1"));
       }},
  });
}

}  // namespace
}  // namespace zelnor::database
