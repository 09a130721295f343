// Generation approval batches under faults, races and forced interleavings, and their ids against
// PostgreSQL's uuid-ossp (on PostgreSQL).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/generationbatches/approval_batches_testing.h"
#include "zelnor/database/native/generationbatches/approval_decide.h"
#include "zelnor/database/native/generationbatches/approval_decide_internal.h"
#include "zelnor/database/native/generationbatches/approval_open.h"
#include "zelnor/database/native/generationbatches/approval_open_internal.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

using testsupport::NewDecision;
using testsupport::NewGroupRequest;
using testsupport::NewNodeRequest;
using ApprovalMutation = AgentPlatformGenerationApprovalBatchMutationResult;

// Checks opening and deciding of approval batches against values computed by PostgreSQL, under
// injected failures and under concurrent callers. The fault cases dump the tables, make one step
// fail and require an equal dump afterwards, which shows that the whole transaction was rolled
// back. The race cases give each thread a store of its own and then compare the results with the
// rows and events left behind. RunAtOnce lets the threads meet in whatever order they come, while
// StatementPause holds one of them in place to force an order.
class ApprovalFaultTest : public testsupport::ApprovalBatchTest {
 protected:
  // Has uuid-ossp compute the version 5 UUID, a SHA-1 over the OID namespace and the name,
  // independently of the C++ code. After a failed query it returns an empty string, so the
  // comparison fails too, because only the prefix is left to compare with.
  std::string Oracle(const std::string& name) {
    auto rs = db_.Query(ctx_, "SELECT uuid_generate_v5(uuid_ns_oid(), ?)::text", name);
    ZELNOR_EXPECT_OK(rs);
    return rs ? rs->At(0, 0).text() : "";
  }
};

TEST_F(ApprovalFaultTest, IdsMatchUuidOssp) {
  // Oracle calls functions of this extension, so it has to exist before the first comparison.
  Exec("CREATE EXTENSION IF NOT EXISTS \"uuid-ossp\"");
  AddTask("t1");
  auto in = NewGroupRequest("t1", {"a", "b"});
  auto r = Open(in);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The identity is the task, workflow run, kind and group, followed by the node and hash of each
  // member in order. It is spelled out by hand so that a change of the format fails here rather
  // than silently giving new ids.
  const std::string identity = "t1:wf-1:run_group:g1:a:hash-a:b:hash-b";
  EXPECT_EQ(BuildGenerationApprovalBatchIdentity(in).Identity, identity);
  // The ids follow from the request alone: the batch hashes the bare identity, the activity puts a
  // label before it, and each member appends its node and hash. The same request therefore leads
  // to the same ids each time.
  EXPECT_EQ(r->Batch->BatchID, "approval_batch_" + Oracle(identity));
  EXPECT_EQ(r->Activity->ActivityID,
            "activity_" + Oracle("generation-approval-batch-activity:" + identity));
  EXPECT_EQ(r->Members[0].ApprovalID, "approval_" + Oracle(identity + ":a:hash-a"));
  EXPECT_EQ(r->Members[1].ApprovalID, "approval_" + Oracle(identity + ":b:hash-b"));
  // A later joiner is hashed from the finished batch id, prefix included, and not from the
  // identity text that the opening members use.
  EXPECT_EQ(generationApprovalJoiningMemberID(r->Batch->BatchID, "c", "hash-c"),
            "approval_" + Oracle(r->Batch->BatchID + ":c:hash-c"));
  // This id depends on task, node and hash but on no batch, and its label keeps it apart from the
  // ids of batch members.
  EXPECT_EQ(generationApprovalSessionApprovalID("t1", "a", "hash-a"),
            "approval_" + Oracle("session-generation-approval:t1:a:hash-a"));
  for (const std::string& id : {r->Batch->BatchID, r->Activity->ActivityID}) {
    EXPECT_EQ(id, ToLower(id));
  }
}

TEST_F(ApprovalFaultTest, DecisionHashMatchesPostgresSha256) {
  DecideAgentPlatformGenerationApprovalBatchInput in =
      NewDecision("t<1>", "b&1", "d1", "all", 3, {});
  in.Approvals = {{"a>1", "h<1"}, {"a2", "h&2"}};
  Result<std::string> hash = validateGenerationApprovalBatchDecisionInput(&in);
  ZELNOR_ASSERT_OK(hash);
  const std::string bytes =
      R"({"TaskID":"t\u003c1\u003e","BatchID":"b\u00261","Scope":"all","AllowScope":"",)"
      R"("ExpectedBatchRevision":3,"Approvals":[{"approval_id":"a\u003e1","spec_hash":"h\u003c1"},)"
      R"({"approval_id":"a2","spec_hash":"h\u00262"}]})";
  // PostgreSQL's sha256 takes bytes, hence convert_to; encode then gives the lower-case hex text
  // that is compared.
  auto rs = db_.Query(ctx_, "SELECT encode(sha256(convert_to(?, 'UTF8')), 'hex')", bytes);
  ZELNOR_ASSERT_OK(rs);
  EXPECT_EQ(*hash, rs->At(0, 0).text());
}

TEST_F(ApprovalFaultTest, OpenFaultsLeaveNothingChanged) {
  struct Case {
    const char* name;
    bool failActivity;
    bool failTask;
  };
  const Case cases[] = {{"activity builder", true, false}, {"task builder", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetTables();
    AddTask("t1");
    // Taken after AddTask, so a difference at the end can only come from the open.
    const std::string before = DumpTables(testsupport::kApprovalTables);
    AgentPlatformActivitySnapshotBuilder activity = ActivityBuilder();
    AgentPlatformTaskBuilder task = TaskBuilder();
    if (c.failActivity) {
      activity = [](const AgentPlatformTaskPO&,
                    const AgentPlatformActivityPO&) -> Result<std::string> {
        return Fail(Errorf("activity payload refused"));
      };
    }
    if (c.failTask) {
      task = [](const AgentPlatformTaskPO&) -> Result<std::string> {
        return Fail(Errorf("task payload refused"));
      };
    }
    auto r = OpenAgentPlatformGenerationApprovalBatch(store_, ctx_, NewGroupRequest("t1", {"a"}),
                                                      activity, task);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(),
              c.failActivity ? "activity payload refused" : "task payload refused");
    // The default mode row made in the same transaction is gone too.
    EXPECT_EQ(DumpTables(testsupport::kApprovalTables), before);
  }
  // The join's builder and display payload.
  ResetTables();
  AddTask("t1");
  // This request opens the batch that the next one, for node "b", would join, so the refused
  // builder below is reached on the join path.
  ZELNOR_ASSERT_OK(Open(NewNodeRequest("t1", "a")));
  const std::string before = DumpTables(testsupport::kApprovalTables);
  auto refused = OpenAgentPlatformGenerationApprovalBatch(
      store_, ctx_, NewNodeRequest("t1", "b"),
      [](const AgentPlatformTaskPO&, const AgentPlatformActivityPO&) -> Result<std::string> {
        return Fail(Errorf("activity payload refused"));
      },
      TaskBuilder());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(DumpTables(testsupport::kApprovalTables), before);
  // Index 4 does not fit a batch that would have two members after the join, so building the
  // display payload fails.
  Exec("UPDATE agent_platform_generation_approvals SET batch_order_index = 4");
  // The UPDATE changed the tables itself, so the join is compared with a new dump and not with the
  // earlier one.
  const std::string skewed = DumpTables(testsupport::kApprovalTables);
  auto display = Open(NewNodeRequest("t1", "b"));
  ASSERT_FALSE(display.has_value());
  EXPECT_EQ(display.error().Text(), "build generation approval batch display: invalid member");
  EXPECT_EQ(DumpTables(testsupport::kApprovalTables), skewed);
}

TEST_F(ApprovalFaultTest, DecideFaultsLeaveNothingChanged) {
  // Each call starts over with a batch of two pending members at revision 1, the revision that
  // grant names as expected.
  auto fresh = [&]() -> ApprovalMutation {
    ResetTables();
    AddTask("t1");
    auto r = Open(NewGroupRequest("t1", {"a", "b"}));
    ZELNOR_EXPECT_OK(r);
    return r.value_or(ApprovalMutation());
  };
  auto grant = [](const ApprovalMutation& o) {
    DecideAgentPlatformGenerationApprovalBatchInput in =
        NewDecision("t1", o.Batch->BatchID, "d-all", "all", 1, o.Members);
    // Session scope is what makes the decision write the thread's mode row, the statement that the
    // last case makes fail.
    in.AllowScope = "session";
    return in;
  };
  // Where the grant writes the mode row, in a decision that succeeds.
  ApprovalMutation opened = fresh();
  // Forgets the statements of the setup, so that positions are counted from the first statement of
  // the decision.
  statements_.Clear();
  ZELNOR_ASSERT_OK(Decide(grant(opened)));
  size_t modeWrite = 0;
  std::vector<std::string> sql = statements_.Sql();
  for (size_t i = 0; i < sql.size(); ++i) {
    // Only statements that begin with UPDATE or INSERT count. A SELECT ... FOR UPDATE on the same
    // table takes a lock but writes nothing, and is passed over.
    if ((sql[i].starts_with("UPDATE") || sql[i].starts_with("INSERT")) &&
        sql[i].find("agent_platform_generation_approval_session_modes") != std::string::npos) {
      // Positions count from 1, which leaves 0 free to mean "not found": a write at index 6 of the
      // list is statement 7.
      modeWrite = i + 1;
      break;
    }
  }
  // Without a mode write the last case would have no statement to fail, so the test stops here.
  ASSERT_GT(modeWrite, 0u);

  struct Case {
    const char* name;
    std::function<void(ApprovalFaultTest&)> arrange;
    // A null builder stands for the fixture's working one, so a case names only the builder that
    // it breaks.
    AgentPlatformActivitySnapshotBuilder activity;
    AgentPlatformTaskBuilder task;
    const char* want;
  };
  const Case cases[] = {
      {"activity builder", nullptr,
       [](const AgentPlatformTaskPO&, const AgentPlatformActivityPO&) -> Result<std::string> {
         return Fail(Errorf("activity payload refused"));
       },
       nullptr, "activity payload refused"},
      {"task builder", nullptr, nullptr,
       [](const AgentPlatformTaskPO&) -> Result<std::string> {
         return Fail(Errorf("task payload refused"));
       },
       "task payload refused"},
      {"display payload",
       [](ApprovalFaultTest& t) {
         t.Exec(
             "UPDATE agent_platform_generation_approvals SET batch_order_index = 5 WHERE "
             "batch_order_index = 1");
       },
       nullptr, nullptr, "build generation approval batch display: invalid member"},
      {"session mode write",
       [&](ApprovalFaultTest&) { statements_.FailAt(modeWrite, Errorf("mode write lost")); },
       nullptr, nullptr, "mode write lost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApprovalMutation o = fresh();
    std::string before = DumpTables(testsupport::kApprovalTables);
    // Must come after fresh and before arrange: the count then starts where it did when modeWrite
    // was measured, and the fault is set against that count.
    statements_.Clear();
    if (c.arrange) c.arrange(*this);
    // Only this case changes rows in arrange, so only here does the dump have to be taken again to
    // be the state the decision starts from.
    if (c.task == nullptr && c.activity == nullptr && std::string(c.name) == "display payload") {
      before = DumpTables(testsupport::kApprovalTables);
    }
    auto r = DecideAgentPlatformGenerationApprovalBatch(store_, ctx_, grant(o),
                                                        c.activity ? c.activity : ActivityBuilder(),
                                                        c.task ? c.task : TaskBuilder());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
    statements_.Clear();
    EXPECT_EQ(DumpTables(testsupport::kApprovalTables), before);
  }
}

TEST_F(ApprovalFaultTest, IdenticalOpensEndOnOneBatch) {
  AddTask("t1");
  constexpr int kN = 8;
  std::vector<Database> stores;
  for (int i = 0; i < kN; ++i) stores.push_back(OwnStore());
  // Each slot starts as an error, so a thread that never ran is noticed. The vector keeps its size
  // and each thread writes only its own slot, so no lock is needed.
  std::vector<Result<ApprovalMutation>> results(kN, Fail(Errorf("not run")));
  testsupport::RunAtOnce(kN, [&](int i) {
    results[i] = OpenAgentPlatformGenerationApprovalBatch(
        stores[i], ctx_, NewGroupRequest("t1", {"a", "b", "c"}), ActivityBuilder(), TaskBuilder());
  });
  int fresh = 0;
  for (const auto& r : results) {
    ZELNOR_ASSERT_OK(r);
    ASSERT_TRUE(r->Batch.has_value());
    EXPECT_EQ(r->Batch->BatchID, results[0]->Batch->BatchID);
    // One caller creates the batch and the other seven are answered with the same batch, marked
    // idempotent.
    if (!r->Idempotent) ++fresh;
  }
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(Rows("agent_platform_generation_approval_batches"), 1);
  EXPECT_EQ(Rows("agent_platform_generation_approvals"), 3);
  // A single open writes two events, so repeated opens that wrote again would show up here as a
  // higher count.
  EXPECT_EQ(Events("t1").size(), 2u);
}

TEST_F(ApprovalFaultTest, RunNodesRequestsJoinUntilFull) {
  AddTask("t1");
  // Two more than the 32 members a batch takes, so two requests must be turned away with the full
  // batch as their BlockingBatch.
  const int kN = 34;
  std::vector<Database> stores;
  for (int i = 0; i < kN; ++i) stores.push_back(OwnStore());
  std::vector<Result<ApprovalMutation>> results(kN, Fail(Errorf("not run")));
  testsupport::RunAtOnce(kN, [&](int i) {
    results[i] = OpenAgentPlatformGenerationApprovalBatch(
        stores[i], ctx_, NewNodeRequest("t1", "n" + std::to_string(i)), ActivityBuilder(),
        TaskBuilder());
  });
  int blocked = 0;
  for (const auto& r : results) {
    ZELNOR_ASSERT_OK(r);
    if (r->BlockingBatch.has_value()) ++blocked;
  }
  EXPECT_EQ(blocked, kN - 32);
  EXPECT_EQ(Rows("agent_platform_generation_approval_batches"), 1);
  EXPECT_EQ(Rows("agent_platform_generation_approvals"), 32);
  std::vector<AgentPlatformActivityEventPO> events = Events("t1");
  // The opening request writes two events and each of the 31 joins writes one, 33 in all, numbered
  // from 1 without a hole.
  ASSERT_EQ(events.size(), 2u + 31u);
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].TaskEventSeq, int64_t(i + 1));
  auto batch = GetActiveAgentPlatformGenerationApprovalBatch(store_, ctx_, "t1");
  // Two levels are checked: the read itself succeeded, and it found an open batch.
  ASSERT_TRUE(batch.has_value() && batch->has_value());
  EXPECT_EQ((*batch)->MemberCount, 32);
  // The batch opens at revision 1 and each of the 31 joins raises it by one.
  EXPECT_EQ((*batch)->Revision, 32);
}

TEST_F(ApprovalFaultTest, OneDecisionSentManyTimesAppliesOnce) {
  AddTask("t1");
  auto opened = Open(NewGroupRequest("t1", {"a", "b"}));
  ZELNOR_ASSERT_OK(opened);
  constexpr int kN = 8;
  std::vector<Database> stores;
  for (int i = 0; i < kN; ++i) stores.push_back(OwnStore());
  // All threads send the same decision id with the same content, as a client does when it repeats
  // a request.
  auto in = NewDecision("t1", opened->Batch->BatchID, "d-once", "all", 1, opened->Members);
  std::vector<Result<ApprovalMutation>> results(kN, Fail(Errorf("not run")));
  testsupport::RunAtOnce(kN, [&](int i) {
    results[i] = DecideAgentPlatformGenerationApprovalBatch(stores[i], ctx_, in, ActivityBuilder(),
                                                            TaskBuilder());
  });
  int applied = 0;
  for (const auto& r : results) {
    ZELNOR_ASSERT_OK(r);
    // Repeats also report the revision that the decision produced, 1 + 1 = 2, and not a conflict
    // with the revision they name.
    EXPECT_EQ(r->AppliedRevision, 2);
    if (!r->Idempotent) ++applied;
  }
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(Rows("agent_platform_generation_approval_batch_decisions"), 1);
  // Two events from the open and two from the one decision that was applied.
  EXPECT_EQ(Events("t1").size(), 4u);
}

// A decision and a join of the same waiting batch, each order forced: the one that takes the task
// row first wins and the other queues behind it.
TEST_F(ApprovalFaultTest, DecisionAndJoinInterleaved) {
  for (bool decideFirst : {true, false}) {
    SCOPED_TRACE(decideFirst ? "decision first" : "join first");
    ResetTables();
    AddTask("t1");
    auto opened = Open(NewNodeRequest("t1", "a"));
    ZELNOR_ASSERT_OK(opened);
    auto decision = NewDecision("t1", opened->Batch->BatchID, "d1", "all", 1, opened->Members);
    // Stops the first operation at its second SELECT, by which time it holds the task row.
    testsupport::StatementPause afterTaskLock(testsupport::NthStatement("SELECT", 2));
    // Only this store carries the pause, chained before the fixture's own observer; the second
    // store runs unhindered until it meets the lock.
    Database first = OwnStore(afterTaskLock.Observer(statements_.Observer()));
    Database second = OwnStore();
    Result<ApprovalMutation> a = Fail(Errorf("not run"));
    Result<ApprovalMutation> b = Fail(Errorf("not run"));
    std::thread t([&] {
      a = decideFirst
              ? DecideAgentPlatformGenerationApprovalBatch(first, ctx_, decision, ActivityBuilder(),
                                                           TaskBuilder())
              : OpenAgentPlatformGenerationApprovalBatch(first, ctx_, NewNodeRequest("t1", "b"),
                                                         ActivityBuilder(), TaskBuilder());
    });
    // The second thread may start only after this point, or it could take the task row first and
    // reverse the order under test.
    ASSERT_TRUE(afterTaskLock.WaitReached());
    std::thread u([&] {
      b = decideFirst
              ? OpenAgentPlatformGenerationApprovalBatch(second, ctx_, NewNodeRequest("t1", "b"),
                                                         ActivityBuilder(), TaskBuilder())
              : DecideAgentPlatformGenerationApprovalBatch(second, ctx_, decision,
                                                           ActivityBuilder(), TaskBuilder());
    });
    // Waits until a session is blocked on a lock. Releasing earlier could let the first operation
    // finish before the second has queued.
    WaitForLockWaiter();
    afterTaskLock.Release();
    t.join();
    u.join();
    ZELNOR_ASSERT_OK(a);
    if (decideFirst) {
      // The batch was approved and the task resumed; the request opens a batch of its own.
      ASSERT_TRUE(b.has_value()) << b.error().Text();
      ASSERT_TRUE(b->Batch.has_value());
      EXPECT_NE(b->Batch->BatchID, opened->Batch->BatchID);
      EXPECT_EQ(ReadTask("t1").ActiveApprovalBatchID, b->Batch->BatchID);
    } else {
      // The join raised the revision the decision was made on.
      ASSERT_FALSE(b.has_value());
      EXPECT_TRUE(b.error().Is(ErrAgentPlatformGenerationApprovalConflict));
      EXPECT_EQ(a->Members.size(), 2u);
    }
    std::vector<AgentPlatformActivityEventPO> events = Events("t1");
    // Whichever operation wins, the task's events must stay numbered 1, 2, 3 and so on.
    for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].TaskEventSeq, int64_t(i + 1));
  }
}

}  // namespace
}  // namespace zelnor::database
