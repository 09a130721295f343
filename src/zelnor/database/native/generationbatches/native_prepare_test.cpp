// Preparing native generation batches, on PostgreSQL: validation, guards, replay, prepare
// fallbacks, rejection fences and admission.

#include "zelnor/database/native/generationbatches/native_prepare.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/generation/native_batches.h"
#include "zelnor/database/native/generationbatches/native_batches_testing.h"
#include "zelnor/database/native/generationbatches/run_context.h"

namespace zelnor::database {
namespace {

using testsupport::NativePrepareRequest;
using testsupport::NewPrepareRequest;

// Tests share one pattern: seed a task with its run, shape a request, call the preparation, then
// check the returned mutation or error together with the stored rows. Decided batches and prepare
// fallbacks are written straight to the tables, so a test can reach a state without running the
// operations that normally lead to it. Where nothing may be written, Dump() is taken just before
// the call and compared after it. Tests that loop over cases on stored rows truncate the tables
// and add the task again for each case, because a case leaves its changes behind.
class NativePrepareTest : public testsupport::NativeGenerationBatchTest {
 protected:
  // The input holds the batch by value but the members by pointer. Trimming and numbering
  // therefore show up in r's members even though r is const here, while r.Batch keeps what the
  // test put in it.
  Result<AgentPlatformNativeGenerationMutation> Prepare(const NativePrepareRequest& r) {
    return PrepareAgentPlatformNativeGenerationBatch(store_, ctx_, r.Input());
  }

  // A decided batch of the task (updated at the clock's now + offset seconds) with one member per
  // (node, status).
  void AddDecidedBatch(const std::string& taskID, const std::string& batchID,
                       const std::string& status,
                       const std::vector<std::pair<std::string, std::string>>& members,
                       int offset) {
    // The empty node list is enough because only the batch row is used; the members are built
    // below. Nothing here touches the task, so the task does not hold this batch and stays open
    // for a new one.
    NativePrepareRequest r = NewPrepareRequest(taskID, batchID, {});
    r.Batch.Status = status;
    r.Batch.Revision = 2;
    r.Batch.MemberCount = static_cast<int32_t>(members.size());
    r.Batch.CreatedAt = clock_.StoredNow();
    // The offset orders decided batches in time. In the task-wide fence case "old" is at +1 second
    // and "newer" at +2, and the fence is expected to name "newer".
    r.Batch.UpdatedAt = clock_.StoredNow().Add(std::chrono::seconds(offset));
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &r.Batch));
    for (size_t i = 0; i < members.size(); ++i) {
      AgentPlatformNativeGenerationMemberPO m;
      // Ids are built from the batch id and position, so batch "a1" with two members gets "a1-m0"
      // and "a1-m1", and two seeded batches do not collide.
      m.MemberID = batchID + "-m" + std::to_string(i);
      m.BatchID = batchID;
      m.OrderIndex = static_cast<int32_t>(i);
      m.NodeID = members[i].first;
      m.NodeInterface = "media.generate.video";
      m.SpecJSON = orm::Json("{}");
      // The hash follows the node, for example "hash-n2", so seeded members on different nodes do
      // not share settings unless a test overwrites the hash.
      m.SpecHash = "hash-" + members[i].first;
      m.Status = members[i].second;
      m.Revision = 2;
      ZELNOR_ASSERT_OK(db_.Create(ctx_, &m));
    }
  }

  // Gives the task's run a prepare fallback of node n2 that expires at the given time.
  void SetFallback(Time expiresAt, const std::string& workflowRun) {
    // The receipt names n2 twice, as its own node and as the map key. A request must include n2 to
    // meet this fallback.
    AgentPlatformPrepareFallback receipt;
    receipt.NodeID = "n2";
    receipt.CanvasID = "c1";
    receipt.ToolCallID = "call-1";
    receipt.ExpiresAt = expiresAt;
    receipt.WorkflowRunID = workflowRun;
    AgentPlatformPrepareFallbackReceipts receipts{{"n2", receipt}};
    Result<std::string> text = json::Marshal(receipts);
    ZELNOR_ASSERT_OK(text);
    // There is no WHERE clause, so the run must already exist and be the only one: with no run the
    // update changes nothing and raises no error. It also replaces the run's whole continuation
    // context, not just the fallback entry.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                              "UPDATE agent_platform_runs SET continuation_context_json = "
                              "jsonb_build_object('generation_prepare_fallback_v1', ?::jsonb)",
                              *text));
  }
};

TEST_F(NativePrepareTest, PreparesTheBatchAndHoldsTheTask) {
  AddNativeTask("t1");
  NativePrepareRequest r = NewPrepareRequest("t1", "b1", {"n1", "n2", "n3"});
  // The padding checks that the id is trimmed before it is stored, returned and copied to the
  // members, all of which are expected to carry "b1".
  r.Batch.BatchID = "  b1 ";
  r.Members[1]->NodeLabel = "  padded ";
  auto out = Prepare(r);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_FALSE(out->Idempotent);
  ASSERT_TRUE(out->Batch.has_value());
  EXPECT_EQ(out->Batch->BatchID, "b1");
  EXPECT_EQ(out->Batch->Status, "prepared");
  EXPECT_EQ(out->Batch->Revision, 1);
  EXPECT_EQ(out->Batch->MemberCount, 3);
  ASSERT_EQ(out->Members.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(out->Members[i].OrderIndex, i);
    EXPECT_EQ(out->Members[i].Status, "pending");
    EXPECT_EQ(out->Members[i].BatchID, "b1");
  }
  // The caller's own records are normalised in place.
  EXPECT_EQ(r.Members[1]->NodeLabel, "padded");
  EXPECT_EQ(r.Members[2]->OrderIndex, 2);
  EXPECT_EQ(r.Members[2]->BatchID, "b1");
  AgentPlatformTaskPO task = ReadTask("t1");
  EXPECT_EQ(task.ActiveNativeHITLBatchID, "b1");
  // Holding the batch moves the task's revision but not its event sequence, and the activity table
  // stays empty: a prepared batch has not been shown to the user yet.
  EXPECT_EQ(task.Revision, 2);
  EXPECT_EQ(task.NextEventSeq, 0);
  EXPECT_EQ(Rows("agent_platform_native_generation_members"), 3);
  EXPECT_EQ(Rows("agent_platform_activity_events"), 0);
  auto read = GetAgentPlatformNativeGenerationBatch(store_, ctx_, "b1");
  ZELNOR_ASSERT_OK(read);
  // PostgreSQL keeps timestamps to the microsecond, so finer digits of the clock have to be cut
  // before an exact comparison.
  EXPECT_EQ(read->Batch.CreatedAt, clock_.StoredNow().UTC().Truncate(std::chrono::microseconds(1)));
}

TEST_F(NativePrepareTest, RefusesBadRequestsBeforeAnyStatement) {
  struct Case {
    std::string name;
    std::function<void(NativePrepareRequest&, PrepareAgentPlatformNativeGenerationBatchInput&)>
        change;
    std::string text;
  };
  const std::string invalid = "prepare native generation batch: invalid input";
  const std::vector<Case> cases = {
      {"33 members",
       [](NativePrepareRequest& r, auto&) {
         // n0 to n32 are distinct, so the refusal can only be about the count and not about a
         // duplicate node.
         std::vector<std::string> nodes;
         for (int i = 0; i < 33; ++i) nodes.push_back("n" + std::to_string(i));
         r = NewPrepareRequest("t1", "b1", nodes);
       },
       invalid},
      {"no members", [](NativePrepareRequest& r, auto&) { r.Members.clear(); }, invalid},
      {"user 0", [](NativePrepareRequest& r, auto&) { r.Batch.UserID = 0; }, invalid},
      {"target type", [](NativePrepareRequest& r, auto&) { r.Batch.TargetType = "set"; }, invalid},
      {"mode", [](NativePrepareRequest& r, auto&) { r.Batch.ApprovalMode = "manual"; }, invalid},
      {"blank batch", [](NativePrepareRequest& r, auto&) { r.Batch.BatchID = "  "; }, invalid},
      {"blank task", [](NativePrepareRequest& r, auto&) { r.Batch.TaskID = ""; }, invalid},
      {"blank session", [](NativePrepareRequest& r, auto&) { r.Batch.PlatformSessionID = " "; },
       invalid},
      {"no payload",
       [](NativePrepareRequest& r, auto&) { r.Batch.PreparedPayloadJSON = orm::Json(""); },
       invalid},
      {"nil member", [](NativePrepareRequest&, auto&) {},
       "prepare native generation batch: nil member"},
      {"member without hash", [](NativePrepareRequest& r, auto&) { r.Members[0]->SpecHash = "  "; },
       "prepare native generation batch: invalid member"},
      {"member without settings",
       [](NativePrepareRequest& r, auto&) { r.Members[1]->SpecJSON = orm::Json(""); },
       "prepare native generation batch: invalid member"},
      {"duplicate node", [](NativePrepareRequest& r, auto&) { r.Members[1]->NodeID = " n1 "; },
       "prepare native generation batch: duplicate node"},
      {"node target with two members",
       [](NativePrepareRequest& r, auto&) {
         // The target n1 is among the members, yet the request is refused because n2 is there too:
         // a node target takes a single member.
         r.Batch.TargetType = "node";
         r.Batch.TargetID = "n1";
       },
       "prepare native generation batch: node target mismatch"},
      {"node target on another node",
       [](NativePrepareRequest& r, auto&) {
         // Here the count is right and the node is wrong: the one member is n2 while the target is
         // n1.
         r = NewPrepareRequest("t1", "b1", {"n2"});
         r.Batch.TargetType = "node";
         r.Batch.TargetID = "n1";
       },
       "prepare native generation batch: node target mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own valid request for n1 and n2, then spoils it. The second member's node
    // " n1 " counts as a duplicate only once it is trimmed, so this case also fixes the order of
    // trimming and comparing.
    NativePrepareRequest r = NewPrepareRequest("t1", "b1", {"n1", "n2"});
    PrepareAgentPlatformNativeGenerationBatchInput in;
    c.change(r, in);
    PrepareAgentPlatformNativeGenerationBatchInput real = r.Input();
    // The null goes into the built input, because the request itself holds the member records. The
    // case is picked by its name, so renaming it in the table without changing this line would
    // leave the request valid.
    if (c.name == "nil member") real.Members[1] = nullptr;
    // Cleared right before the call so that the zero below counts this call alone. No task is
    // seeded in this test, so a request that got past validation would send statements and fail
    // here.
    statements_.Clear();
    auto out = PrepareAgentPlatformNativeGenerationBatch(store_, ctx_, real);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Text(), c.text);
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

TEST_F(NativePrepareTest, RefusesTasksAndRunsThatDisagree) {
  struct Case {
    std::string name;
    std::string sql;  // applied to task "t1" / run "run-t1" before the call
    const Error* sentinel;
  };
  // Each statement breaks one link between task, run and request. The updates and deletes need no
  // WHERE clause because the tables hold just t1 and its run.
  const std::vector<Case> cases = {
      {"no task", "DELETE FROM agent_platform_tasks", &ErrAgentPlatformNativeGenerationNotFound},
      {"no run", "DELETE FROM agent_platform_runs", &ErrAgentPlatformNativeGenerationNotFound},
      {"experience 1", "UPDATE agent_platform_tasks SET experience_version = 1",
       &ErrAgentPlatformNativeGenerationConflict},
      {"run of another task", "UPDATE agent_platform_runs SET task_id = 'other'",
       &ErrAgentPlatformNativeGenerationConflict},
      {"run on another thread", "UPDATE agent_platform_runs SET thread_id = 'other'",
       &ErrAgentPlatformNativeGenerationConflict},
      {"task of another user", "UPDATE agent_platform_tasks SET user_id = 8",
       &ErrAgentPlatformNativeGenerationConflict},
      {"run in another conversation",
       "UPDATE agent_platform_runs SET platform_conversation_id = 'other'",
       &ErrAgentPlatformNativeGenerationConflict},
      {"run in another session", "UPDATE agent_platform_runs SET platform_session_id = 'other'",
       &ErrAgentPlatformNativeGenerationConflict},
      {"native protocol run",
       "UPDATE agent_platform_runs SET continuation_context_json = "
       "'{\"native_protocol_start\":{\"protocol\":\"native-members-v1\"}}'",
       &ErrNativeProtocolLegacyExecution},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("TRUNCATE agent_platform_tasks, agent_platform_runs");
    AddNativeTask("t1");
    Exec(c.sql);
    // Taken after the case's own SQL, so the comparison covers only what the refused call might
    // have written.
    const std::string before = Dump();
    auto out = Prepare(NewPrepareRequest("t1", "b1", {"n1"}));
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().Is(*c.sentinel)) << out.error().Text();
    EXPECT_EQ(Dump(), before);
  }
}

TEST_F(NativePrepareTest, ReplaysTheSameRequestAndRefusesOtherContent) {
  AddNativeTask("t1");
  ZELNOR_ASSERT_OK(Prepare(NewPrepareRequest("t1", "b1", {"n1", "n2"})));
  const std::string before = Dump();
  // The repeated request lists other members: they are not compared.
  auto again = Prepare(NewPrepareRequest("t1", "b1", {"n7"}));
  ZELNOR_ASSERT_OK(again);
  EXPECT_TRUE(again->Idempotent);
  // Two members and n2 come from the first request; the repeated one listed n7 alone. The replay
  // answers what is stored and not what was sent.
  ASSERT_EQ(again->Members.size(), 2u);
  EXPECT_EQ(again->Members[1].NodeID, "n2");
  EXPECT_EQ(Dump(), before);
  NativePrepareRequest other = NewPrepareRequest("t1", "b1", {"n1", "n2"});
  other.Batch.PayloadHash = "another";
  auto refused = Prepare(other);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrAgentPlatformNativeGenerationConflict));
  // The task already holds b1, so a check of the task's state would have produced a
  // NativeGenerationTaskConflict. Its absence shows that the stored batch is compared first, and
  // that callers cannot count on this detail for each conflict.
  EXPECT_FALSE(refused.error().As<NativeGenerationTaskConflict>());
  EXPECT_EQ(Dump(), before);
}

TEST_F(NativePrepareTest, LivePrepareFallbacksHoldTheirNodes) {
  struct Case {
    std::string name;
    std::string workflowRun;
    int expiresInSeconds;  // from the clock's now
    bool refused;
  };
  // A workflow run keeps the node held even 60 seconds after expiry. Without one the expiry alone
  // decides: 60 seconds ahead refuses, 60 seconds past lets the batch through.
  const std::vector<Case> cases = {
      {"bound to a workflow run, after expiry", "wf-9", -60, true},
      {"before expiry", "", 60, true},
      {"after expiry", "", -60, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec(
        "TRUNCATE agent_platform_tasks, agent_platform_runs, "
        "agent_platform_native_generation_batches, agent_platform_native_generation_members");
    AddNativeTask("t1");
    SetFallback(clock_.StoredNow().Add(std::chrono::seconds(c.expiresInSeconds)), c.workflowRun);
    auto out = Prepare(NewPrepareRequest("t1", "b1", {"n1", "n2"}));
    EXPECT_EQ(!out.has_value(), c.refused);
    if (!out.has_value()) {
      EXPECT_TRUE(out.error().Is(ErrAgentPlatformNativeGenerationConflict));
      EXPECT_EQ(Rows("agent_platform_native_generation_batches"), 0);
    }
  }
}

// One fallback on the session's clock: it holds its node until its expiry passes, then frees it.
TEST_F(NativePrepareTest, AFallbackHoldsItsNodeUntilItExpires) {
  AddNativeTask("t1");
  SetFallback(clock_.StoredNow().Add(std::chrono::seconds(30)), "");
  const std::string before = Dump();
  auto held = Prepare(NewPrepareRequest("t1", "b1", {"n1", "n2"}));
  ASSERT_FALSE(held.has_value());
  EXPECT_TRUE(held.error().Is(ErrAgentPlatformNativeGenerationConflict)) << held.error().Text();
  EXPECT_EQ(Dump(), before);
  // Moves the clock exactly to the expiry, not past it. The node is free at that instant, so a
  // fallback holds only while the time is before ExpiresAt.
  clock_.Advance(std::chrono::seconds(30));
  auto atExpiry = Prepare(NewPrepareRequest("t1", "b1", {"n1", "n2"}));
  ZELNOR_ASSERT_OK(atExpiry);
  EXPECT_FALSE(atExpiry->Idempotent);
  EXPECT_EQ(atExpiry->Batch->BatchID, "b1");
}

TEST_F(NativePrepareTest, RejectedWorkFencesLaterRequests) {
  struct Case {
    std::string name;
    std::function<void()> seed;
    std::vector<std::string> nodes;
    std::string fenceBatch;
    std::vector<std::string> fenced;
    bool taskWide;
  };
  const std::vector<Case> cases = {
      {"any rejected batch fences the whole task",
       [&] {
         // The rejected nodes are n1 and n5 and the request asks for n8 and n9. Both are fenced
         // although neither was rejected, because the batch as a whole was.
         AddDecidedBatch("t1", "old", "rejected", {{"n1", "rejected"}}, 1);
         AddDecidedBatch("t1", "newer", "rejected", {{"n5", "rejected"}}, 2);
       },
       {"n8", "n9"},
       "newer",
       {"n8", "n9"},
       true},
      {"a rejected member fences its node",
       [&] {
         // The batch was approved and only its member n2 was rejected, so the fence covers n2 and
         // leaves n3 out. One fenced node is still enough to stop the whole request.
         AddDecidedBatch("t1", "a1", "approved", {{"n1", "approved"}, {"n2", "rejected"}}, 1);
       },
       {"n3", "n2"},
       "a1",
       {"n2"},
       false},
      {"and a node never approved with the same interface and settings",
       [&] {
         // n2 was rejected with hash "same", and the request sends n6 and n1 with that hash. n6 is
         // fenced by its settings; n1 is spared because it was approved in this task before.
         AddDecidedBatch("t1", "a1", "completed", {{"n1", "approved"}, {"n2", "rejected"}}, 1);
         Exec(
             "UPDATE agent_platform_native_generation_members SET spec_hash = 'same' "
             "WHERE node_id = 'n2'");
       },
       {"n6", "n1"},
       "a1",
       {"n6"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec(
        "TRUNCATE agent_platform_tasks, agent_platform_runs, "
        "agent_platform_native_generation_batches, agent_platform_native_generation_members");
    AddNativeTask("t1");
    c.seed();
    NativePrepareRequest r = NewPrepareRequest("t1", "b1", c.nodes);
    // Changes the last case alone, since the other two do not request n6 or n1. The hash has to
    // equal the one its seed gives n2.
    for (auto& m : r.Members) {
      if (m->NodeID == "n6" || m->NodeID == "n1") m->SpecHash = "same";
    }
    const std::string before = Dump();
    auto out = Prepare(r);
    ZELNOR_ASSERT_OK(out);
    EXPECT_TRUE(out->Idempotent);
    // A fence is a successful result without a batch, so a caller must check Batch before reading
    // it and look at the fence fields instead.
    EXPECT_FALSE(out->Batch.has_value());
    EXPECT_EQ(out->RejectionFenceBatchID, c.fenceBatch);
    EXPECT_EQ(out->RejectionFenceNodeIDs, c.fenced);
    EXPECT_EQ(out->RejectionFenceTaskWide, c.taskWide);
    EXPECT_EQ(Dump(), before);
  }
}

TEST_F(NativePrepareTest, ATaskNotOpenForABatchNamesItsState) {
  struct Case {
    std::string name;
    std::string sql;
    std::function<void(const NativeGenerationTaskConflict&)> check;
  };
  // Each case closes the task in one way and checks the matching field. The id "b0" has no batch
  // row behind it: the task's own column is enough to refuse.
  const std::vector<Case> cases = {
      {"open question", "UPDATE agent_platform_tasks SET active_question_id = 'q1'",
       [](const NativeGenerationTaskConflict& c) { EXPECT_EQ(c.ActiveQuestionID, "q1"); }},
      {"cancel requested", "UPDATE agent_platform_tasks SET cancel_requested_at = now()",
       [](const NativeGenerationTaskConflict& c) { EXPECT_TRUE(c.CancelRequested); }},
      {"waiting", "UPDATE agent_platform_tasks SET status = 'waiting_user'",
       [](const NativeGenerationTaskConflict& c) { EXPECT_EQ(c.TaskStatus, "waiting_user"); }},
      {"another open batch", "UPDATE agent_platform_tasks SET active_native_hitl_batch_id = 'b0'",
       [](const NativeGenerationTaskConflict& c) { EXPECT_EQ(c.ActiveNativeHITLBatchID, "b0"); }},
      {"another current run", "UPDATE agent_platform_tasks SET current_run_id = 'run-x'",
       [](const NativeGenerationTaskConflict& c) { EXPECT_EQ(c.CurrentRunID, "run-x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("TRUNCATE agent_platform_tasks, agent_platform_runs");
    AddNativeTask("t1");
    Exec(c.sql);
    const std::string before = Dump();
    auto out = Prepare(NewPrepareRequest("t1", "b1", {"n1"}));
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().Is(ErrAgentPlatformNativeGenerationConflict));
    EXPECT_EQ(out.error().Text(), "native generation batch conflict");
    // The same error matches the general conflict and carries the task's state. As() gives null
    // when that detail is absent, so the assertion must come before the fields are read.
    const NativeGenerationTaskConflict* conflict = out.error().As<NativeGenerationTaskConflict>();
    ASSERT_NE(conflict, nullptr);
    EXPECT_EQ(conflict->TaskID, "t1");
    c.check(*conflict);
    EXPECT_EQ(Dump(), before);
  }
}

}  // namespace
}  // namespace zelnor::database
