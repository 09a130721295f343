// Claims of generation approvals: the batch rule, session approvals, the choice among rows of one
// node and settings, consuming once, and what a claim refuses (on PostgreSQL).

#include "zelnor/database/native/generationbatches/approval_claims.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/context.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/generationbatches/approval_batches_testing.h"
#include "zelnor/database/native/generationbatches/approval_decide.h"
#include "zelnor/database/native/generationbatches/approval_open.h"

namespace zelnor::database {
namespace {

using testsupport::NewDecision;
using testsupport::NewGroupRequest;
using Approval = AgentPlatformGenerationApprovalPO;

// The claim time carries 789 nanoseconds beyond whole microseconds, so a successful claim shows
// whether the time was normalised: 123'456'789 must come back as 123'456'000.
const Time kClaimAt = Time::Date(2026, 5, 6, 7, 8, 9, 123'456'789, 0);
const Time kClaimAtMicros = Time::Date(2026, 5, 6, 7, 8, 9, 123'456'000, 0);

// What a case claims: the member of a batch, or an authorisation on behalf of a run.
struct ClaimCall {
  bool authorization = false;
  std::string taskID = "t1";
  // Holds a batch id for a member claim and a run id for an authorisation; Claim passes it in the
  // same argument position for both.
  std::string batchOrRunID;
  std::string nodeID;
  std::string specHash;
};

class ApprovalClaimTest : public testsupport::ApprovalBatchTest {
 protected:
  Result<Approval> Claim(const ClaimCall& c, Time at = kClaimAt) {
    if (c.authorization) {
      return ClaimAgentPlatformGenerationAuthorization(store_, ctx_, c.taskID, c.batchOrRunID,
                                                       c.nodeID, c.specHash, at);
    }
    return ClaimAgentPlatformGenerationApprovalBatchMember(store_, ctx_, c.taskID, c.batchOrRunID,
                                                           c.nodeID, c.specHash, at);
  }

  // A further running run of the task.
  void AddRun(const std::string& taskID, const std::string& runID) {
    // This task row is built in memory only to shape the run and is not stored. The stored task
    // keeps its current run, so a case that wants "run-2" to be current also updates the task by
    // SQL.
    AgentPlatformTaskPO task = testsupport::NewRunningTask(taskID);
    task.CurrentRunID = runID;
    AgentPlatformRunPO run = testsupport::NewTaskRun(task, "running");
    // Each added run gets a client run id of its own, for example "client-run-2", derived from the
    // run id.
    run.ClientRunID = "client-" + runID;
    Status st = db_.Create(ctx_, &run);
    ZELNOR_EXPECT_OK(st);
  }
  // Task t1 waiting on a batch of the nodes.
  AgentPlatformGenerationApprovalBatchMutationResult OpenWaiting(
      const std::vector<std::string>& nodes) {
    AddTask("t1");
    auto r = Open(NewGroupRequest("t1", nodes));
    ZELNOR_EXPECT_OK(r);
    return r.value_or(AgentPlatformGenerationApprovalBatchMutationResult());
  }
  // The same after a "member" decision approving the first node.
  std::string PartlyApproved(const std::vector<std::string>& nodes) {
    auto o = OpenWaiting(nodes);
    // A "member" decision takes exactly one reference, so only Members[0] is passed; the other
    // nodes stay pending and the batch stays open.
    auto d = Decide(NewDecision("t1", o.Batch->BatchID, "d-member", "member", 1, {o.Members[0]}));
    ZELNOR_EXPECT_OK(d);
    return o.Batch->BatchID;
  }
  // The same after an "all" decision: the batch is approved and the task runs.
  std::string FullyApproved(const std::vector<std::string>& nodes) {
    auto o = OpenWaiting(nodes);
    // An "all" decision must name every pending member in the batch's order, which for a fresh
    // batch is the whole member list.
    auto d = Decide(NewDecision("t1", o.Batch->BatchID, "d-all", "all", 1, o.Members));
    ZELNOR_EXPECT_OK(d);
    return o.Batch->BatchID;
  }
  // Task t1 with session approvals of the nodes (mode "auto"), task status set to `status`.
  void SessionApproved(const std::vector<std::string>& nodes, const std::string& status) {
    AddTask("t1");
    auto in = NewGroupRequest("t1", nodes);
    in.FallbackMode = "auto";
    auto r = Open(in);
    ZELNOR_EXPECT_OK(r);
    // The status is written straight to the table after the approvals exist, so a case can pair
    // them with a status such as "completed" without playing through the steps that lead there.
    Exec("UPDATE agent_platform_tasks SET status = '" + status + "' WHERE task_id = 't1'");
  }
};

// Each case arranges its own rows, claims once and then follows one of two paths: a refusal must
// carry the exact error and leave the tables alone, a success must return the consumed row.
TEST_F(ApprovalClaimTest, ClaimsFollowTheBatchRuleAndTheTask) {
  struct Case {
    const char* name;
    std::function<ClaimCall(ApprovalClaimTest&)> arrange;
    // Points at one of the shared error values, which the loop compares by identity and by text.
    const Error* want;                 // nullptr: claimed
    const char* approvalID = nullptr;  // the row a success must return, when fixed
  };
  const Case cases[] = {
      {"member approved while the others wait",
       [this](ApprovalClaimTest&) {
         auto& t = *this;
         return ClaimCall{false, "t1", t.PartlyApproved({"a", "b", "c"}), "a", "hash-a"};
       },
       nullptr},
      {"pending member of the waiting batch",
       [this](ApprovalClaimTest&) {
         auto& t = *this;
         // The batch rule holds here, since the task waits on this partially approved batch. The
         // refusal comes from the status of member b alone.
         return ClaimCall{false, "t1", t.PartlyApproved({"a", "b"}), "b", "hash-b"};
       },
       &ErrAgentPlatformGenerationApprovalNotReady},
      {"authorisation of a member approved while the others wait",
       [this](ApprovalClaimTest&) {
         auto& t = *this;
         // The batch id is not needed: an authorisation finds the batch through the approval row
         // it picks.
         t.PartlyApproved({"a", "b"});
         return ClaimCall{true, "t1", "run-t1", "a", "hash-a"};
       },
       nullptr},
      {"member after full approval",
       [this](ApprovalClaimTest&) {
         auto& t = *this;
         // Node b is claimed to show that an "all" decision approved more than the first member.
         return ClaimCall{false, "t1", t.FullyApproved({"a", "b"}), "b", "hash-b"};
       },
       nullptr},
      {"authorisation after full approval",
       [this](ApprovalClaimTest&) {
         auto& t = *this;
         t.FullyApproved({"a", "b"});
         return ClaimCall{true, "t1", "run-t1", "a", "hash-a"};
       },
       nullptr},
      {"member after the task moved to a new current run",
       [this](ApprovalClaimTest&) {
         auto& t = *this;
         std::string batch = t.FullyApproved({"a"});
         // No run row is added for "run-2", because a member claim compares only the task's
         // current run id with the batch's run and never reads the run table.
         t.Exec("UPDATE agent_platform_tasks SET current_run_id = 'run-2'");
         return ClaimCall{false, "t1", batch, "a", "hash-a"};
       },
       &ErrAgentPlatformGenerationApprovalNotReady},
      {"authorisation for the task's new current run: approvals are the task's",
       [this](ApprovalClaimTest&) {
         auto& t = *this;
         t.FullyApproved({"a"});
         // The run row must exist here, unlike in the member case above, because an authorisation
         // reads and locks the run before anything else is judged.
         t.AddRun("t1", "run-2");
         t.Exec("UPDATE agent_platform_tasks SET current_run_id = 'run-2'");
         return ClaimCall{true, "t1", "run-2", "a", "hash-a"};
       },
       nullptr},
      {"authorisation for a run that is no longer current",
       [this](ApprovalClaimTest&) {
         auto& t = *this;
         t.FullyApproved({"a"});
         t.AddRun("t1", "run-2");
         t.Exec("UPDATE agent_platform_tasks SET current_run_id = 'run-2'");
         // "run-t1" still exists and belongs to t1, so the lookup succeeds and the refusal comes
         // from the comparison with the current run: not ready, rather than not found.
         return ClaimCall{true, "t1", "run-t1", "a", "hash-a"};
       },
       &ErrAgentPlatformGenerationApprovalNotReady},
      {"cancel request",
       [this](ApprovalClaimTest&) {
         auto& t = *this;
         std::string batch = t.FullyApproved({"a"});
         t.Exec(
             "UPDATE agent_platform_tasks SET cancel_request_id = 'c1', cancel_requested_at = "
             "now()");
         // Batch, member and run would all allow this claim; the cancel time on the task is the
         // only thing that refuses it.
         return ClaimCall{false, "t1", batch, "a", "hash-a"};
       },
       &ErrAgentPlatformGenerationApprovalNotReady},
      {"cancel request on an authorisation",
       [this](ApprovalClaimTest&) {
         auto& t = *this;
         t.SessionApproved({"a"}, "running");
         t.Exec(
             "UPDATE agent_platform_tasks SET cancel_request_id = 'c1', cancel_requested_at = "
             "now()");
         return ClaimCall{true, "t1", "run-t1", "a", "hash-a"};
       },
       &ErrAgentPlatformGenerationApprovalNotReady},
      {"approved row chosen over an older pending one",
       [this](ApprovalClaimTest&) {
         auto& t = *this;
         // Leaves the member of node a pending, so two rows match the same task, node and hash
         // once the session approval below is added.
         t.OpenWaiting({"a"});
         // A session approval of the same node and settings, younger than the pending member.
         Approval session = t.Approvals("t1").at(0);
         session.ApprovalID = "approval_z";
         // Without a batch id the claim takes the session branch, so the waiting batch has no say
         // in the outcome.
         session.BatchID.clear();
         session.BatchOrderIndex = 0;
         session.Status = "approved";
         session.AuthorizationSource = "session";
         // One second younger than the pending member, so ordering by created_at alone would
         // choose the wrong row and the case would fail with not ready.
         session.CreatedAt = session.CreatedAt.Add(std::chrono::seconds(1));
         Status st = t.db_.Create(t.ctx_, &session);
         ZELNOR_EXPECT_OK(st);
         return ClaimCall{true, "t1", "run-t1", "a", "hash-a"};
       },
       nullptr, "approval_z"},
      {"session approval while running",
       [this](ApprovalClaimTest&) {
         auto& t = *this;
         t.SessionApproved({"a"}, "running");
         return ClaimCall{true, "t1", "run-t1", "a", "hash-a"};
       },
       nullptr},
      {"session approval while waiting for the user",
       [this](ApprovalClaimTest&) {
         auto& t = *this;
         t.SessionApproved({"a"}, "waiting_user");
         return ClaimCall{true, "t1", "run-t1", "a", "hash-a"};
       },
       nullptr},
      {"session approval of a completed task",
       [this](ApprovalClaimTest&) {
         auto& t = *this;
         t.SessionApproved({"a"}, "completed");
         return ClaimCall{true, "t1", "run-t1", "a", "hash-a"};
       },
       &ErrAgentPlatformGenerationApprovalNotReady},
      {"a run of another task",
       [this](ApprovalClaimTest&) {
         auto& t = *this;
         t.SessionApproved({"a"}, "running");
         t.AddTask("t2");
         // The run is named together with task t1 while it belongs to t2, so the lookup by both
         // ids finds nothing.
         return ClaimCall{true, "t1", "run-t2", "a", "hash-a"};
       },
       &ErrAgentPlatformGenerationApprovalNotFound},
      {"a batch of another task",
       [this](ApprovalClaimTest&) {
         auto& t = *this;
         std::string batch = t.FullyApproved({"a"});
         t.AddTask("t2");
         // The reverse mix: the batch belongs to t1, the claim names t2, and the batch lookup by
         // both ids comes back empty.
         return ClaimCall{false, "t2", batch, "a", "hash-a"};
       },
       &ErrAgentPlatformGenerationApprovalNotFound},
      {"another settings hash",
       [this](ApprovalClaimTest&) {
         auto& t = *this;
         return ClaimCall{false, "t1", t.FullyApproved({"a"}), "a", "hash-other"};
       },
       &ErrAgentPlatformGenerationApprovalNotFound},
      {"a missing task",
       [](ApprovalClaimTest&) {
         return ClaimCall{true, "t9", "run-t9", "a", "hash-a"};
       },
       &ErrAgentPlatformGenerationApprovalNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse the same ids, such as t1 and run-t1, so each must start from empty tables.
    ResetTables();
    const ClaimCall call = c.arrange(*this);
    // Taken after the arrangement, so it holds the case's own rows and any difference later is due
    // to the claim.
    const std::string before = DumpTables(testsupport::kApprovalTables);
    Result<Approval> r = Claim(call);
    if (c.want != nullptr) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Is(*c.want)) << r.error().Text();
      // Is would also accept an error that wraps the wanted one; equal text shows that nothing was
      // added to it.
      EXPECT_EQ(r.error().Text(), c.want->Text());
      EXPECT_EQ(DumpTables(testsupport::kApprovalTables), before);
      continue;
    }
    ZELNOR_ASSERT_OK(r);
    EXPECT_EQ(r->NodeID, call.nodeID);
    EXPECT_EQ(r->Status, "approved");
    ASSERT_TRUE(r->ConsumedAt.has_value());
    EXPECT_EQ(*r->ConsumedAt, kClaimAtMicros);
    if (c.approvalID != nullptr) {
      EXPECT_EQ(r->ApprovalID, c.approvalID);
    }
    // Only consumed_at and updated_at of that row changed.
    std::vector<Approval> rows = Approvals("t1");
    for (const Approval& row : rows) {
      if (row.ApprovalID == r->ApprovalID) {
        EXPECT_EQ(row.ConsumedAt, r->ConsumedAt);
      } else {
        // Guards against a claim that stamps every member of a batch. With nodes a, b and c,
        // claiming a must leave b and c unconsumed.
        EXPECT_FALSE(row.ConsumedAt.has_value()) << row.ApprovalID;
      }
    }
  }
}

// One approval is claimed by the member path and then again three times, through both paths and
// with padded ids; each repeat must return the first claim's row.
TEST_F(ApprovalClaimTest, SecondClaimKeepsTheFirstTimeAndWritesNothing) {
  std::string batch = FullyApproved({"a", "b"});
  const std::vector<ClaimCall> calls = {{false, "t1", batch, "a", "hash-a"},
                                        {true, "t1", "run-t1", "a", "hash-a"},
                                        {true, " t1 ", " run-t1", "a ", " hash-a"}};
  auto first = Claim(calls[0]);
  ZELNOR_ASSERT_OK(first);
  const std::string before = DumpTables(testsupport::kApprovalTables);
  for (const ClaimCall& c : calls) {
    statements_.Clear();
    // A later time is passed so that a claim that stamped again would show up as a changed
    // ConsumedAt or UpdatedAt.
    auto again = Claim(c, kClaimAt.Add(std::chrono::seconds(30)));
    ZELNOR_ASSERT_OK(again);
    EXPECT_EQ(again->ApprovalID, first->ApprovalID);
    EXPECT_EQ(again->ConsumedAt, first->ConsumedAt);
    EXPECT_EQ(again->UpdatedAt, first->UpdatedAt);
    // Comparing tables alone would miss an UPDATE that writes the same values back, so the sent
    // statements are checked as well.
    for (const std::string& sql : statements_.Sql()) {
      EXPECT_FALSE(sql.starts_with("UPDATE") || sql.starts_with("INSERT")) << sql;
    }
  }
  EXPECT_EQ(DumpTables(testsupport::kApprovalTables), before);
}

// Records the locking statements of each claim and compares their tables with the documented
// order. The two orders differ in where batch and approval stand, because an authorisation learns
// its batch from the approval.
TEST_F(ApprovalClaimTest, ClaimsTakeTheirLocksInOrder) {
  std::string batch = FullyApproved({"a"});
  struct Case {
    ClaimCall call;
    std::vector<std::string> tables;  // the tables locked, in order
  };
  const Case cases[] = {
      {{false, "t1", batch, "a", "hash-a"},
       {"agent_platform_tasks", "agent_platform_generation_approval_session_modes",
        "agent_platform_generation_approval_batches", "agent_platform_generation_approvals"}},
      {{true, "t1", "run-t1", "a", "hash-a"},
       {"agent_platform_tasks", "agent_platform_runs",
        "agent_platform_generation_approval_session_modes", "agent_platform_generation_approvals",
        "agent_platform_generation_approval_batches"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call.authorization ? "authorisation" : "member");
    statements_.Clear();
    // Both cases claim the same approval, so the second finds it consumed. That does not disturb
    // the check, since all locks are taken before the consumed time is looked at.
    ZELNOR_ASSERT_OK(Claim(c.call));
    std::vector<std::string> locked;
    for (const std::string& sql : statements_.Sql()) {
      if (sql.find("FOR UPDATE") == std::string::npos) continue;
      for (const std::string& table : c.tables) {
        // Tables are appended in the order the statements were sent, so a table locked twice would
        // appear twice and fail the comparison. A locked table outside the case's list is not
        // recorded.
        if (sql.find("FROM \"" + table + "\"") != std::string::npos) locked.push_back(table);
      }
    }
    EXPECT_EQ(locked, c.tables);
  }
}

TEST_F(ApprovalClaimTest, BlankIdsAreNotFoundWithoutAStatement) {
  // None of these rows is created. They need not exist, because a blank id must end the claim
  // before any lookup.
  const ClaimCall good[] = {{false, "t1", "b1", "a", "hash-a"},
                            {true, "t1", "run-t1", "a", "hash-a"}};
  for (const ClaimCall& base : good) {
    for (int field = 0; field < 4; ++field) {
      for (const char* blank : {"", "  "}) {
        SCOPED_TRACE(std::to_string(field) + (base.authorization ? " authorisation" : " member") +
                     " [" + blank + "]");
        ClaimCall c = base;
        // Lets the loop blank one id at a time by its index: field 2 is the node id in both kinds
        // of claim. Two claims, four fields and two blanks make sixteen combinations.
        std::string* ids[] = {&c.taskID, &c.batchOrRunID, &c.nodeID, &c.specHash};
        *ids[field] = blank;
        statements_.Clear();
        auto r = Claim(c);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().Is(ErrAgentPlatformGenerationApprovalNotFound));
        EXPECT_EQ(statements_.Sent(), 0u);
      }
    }
  }
}

}  // namespace
}  // namespace zelnor::database
