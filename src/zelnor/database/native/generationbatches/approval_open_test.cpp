// Opening a generation approval batch: validation, session modes, authorised members, replays and
// refusals (on PostgreSQL).

#include "zelnor/database/native/generationbatches/approval_open.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/done_context.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/context.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/generation/session_mode.h"
#include "zelnor/database/native/generationbatches/approval_batches_testing.h"
#include "zelnor/database/native/generationbatches/approval_open_internal.h"
#include "zelnor/database/native/generationbatches/native_batches_testing.h"
#include "zelnor/database/native/generationbatches/native_hitl.h"
#include "zelnor/database/native/generationbatches/native_prepare.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using Input = OpenAgentPlatformGenerationApprovalBatchInput;
using testsupport::NewApprovalMember;
using testsupport::NewGroupRequest;
using testsupport::NewNodeRequest;

// "é" is two bytes and one code point.
std::string openMultiByte(size_t runes) {
  // A string of n code points is 2n bytes here, so the bounds tests tell the two ways of counting
  // apart: 128 code points are 256 bytes and must pass a limit of 128, which a check on bytes
  // would refuse.
  std::string s;
  for (size_t i = 0; i < runes; ++i) s += "\xc3\xa9";
  return s;
}

// Adds the two starting states that let a request pass or stop before a batch opens: an approval
// that already exists, written straight to the table, and a native barrier, set up through the
// real preparation call. Both helpers need the task to have been added first when the test goes on
// to open a batch.
class ApprovalOpenTest : public testsupport::ApprovalBatchTest {
 protected:
  // An approved session approval of (task, node, hash) with the member's interface and settings.
  void AddApproved(const std::string& taskID, const std::string& node, const std::string& spec,
                   const std::string& iface = "media.generate.image") {
    // To count as authorisation the row must agree with the requested member in task, node,
    // settings hash, interface and settings. Passing another spec or interface while the hash
    // stays "hash-" + node gives a row that is found and then contradicts the request.
    AgentPlatformGenerationApprovalPO row;
    // The id is built from the node alone, so a test can recognise the row in AuthorizedMembers,
    // for instance "approval_pre_a" for node a.
    row.ApprovalID = "approval_pre_" + node;
    row.TaskID = taskID;
    row.AgentRunID = "run-" + taskID;
    row.WorkflowRunID = "wf-0";
    row.NodeRunID = "nr-0";
    row.NodeID = node;
    row.NodeInterface = iface;
    row.AuthorizationSource = "session";
    row.SpecSchemaVersion = 2;
    row.SpecJSON = orm::Json(spec);
    row.SpecHash = "hash-" + node;
    row.Status = "approved";
    row.Revision = 1;
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &row));
  }

  // A native generation batch "nb9" of nodes n1 and n2 prepared in mode ask on the task's run: the
  // task's native barrier names it.
  void PrepareNative(const std::string& taskID) {
    // Gives the run its conversation and session ids before the preparation, conv-t1 and
    // session-t1 for task t1. The task id is spliced into the SQL text, so pass plain ids like
    // those used here.
    Exec("UPDATE agent_platform_runs SET platform_conversation_id = 'conv-" + taskID +
         "', platform_session_id = 'session-" + taskID + "' WHERE task_id = '" + taskID + "'");
    auto prepared = PrepareAgentPlatformNativeGenerationBatch(
        store_, ctx_, testsupport::NewPrepareRequest(taskID, "nb9", {"n1", "n2"}, "ask").Input());
    ZELNOR_ASSERT_OK(prepared);
    // The barrier tests mean nothing unless the task really names nb9, so that is checked here.
    // ASSERT_EQ returns from this helper only: a failure is recorded, but the calling test runs
    // on.
    ASSERT_EQ(ReadTask(taskID).ActiveNativeHITLBatchID, "nb9");
  }
};

// Each case spoils one thing in a valid group request of nodes a and b, then expects the same text
// from the public call and from the validator. No task is stored, so a request that slipped
// through would end in record-not-found instead of the expected text.
TEST_F(ApprovalOpenTest, ValidationRefusesBeforeAnyStatement) {
  struct Case {
    const char* name;
    std::function<void(Input&)> change;
    const char* want;  // after "open generation approval batch: "
  };
  // Cases follow the order of the checks, since the first failing check decides the text. Blank
  // values count as empty because trimming comes first; for the same reason the node id " a "
  // collides with a in the duplicate case.
  const Case cases[] = {
      {"blank task", [](Input& in) { in.TaskID = "  "; }, "invalid identity or member count"},
      {"blank run", [](Input& in) { in.AgentRunID = ""; }, "invalid identity or member count"},
      {"blank workflow run", [](Input& in) { in.WorkflowRunID = " "; },
       "invalid identity or member count"},
      {"blank canvas", [](Input& in) { in.CanvasID = ""; }, "invalid identity or member count"},
      {"unknown kind", [](Input& in) { in.Kind = "run_all"; }, "invalid identity or member count"},
      {"unknown fallback", [](Input& in) { in.FallbackMode = "never"; },
       "invalid identity or member count"},
      {"no members", [](Input& in) { in.Members.clear(); }, "invalid identity or member count"},
      {"33 members",
       [](Input& in) {
         // One member above the limit of 32. The ids n0 to n32 all differ, so the count is the
         // only thing wrong.
         in.Members.clear();
         for (int i = 0; i < 33; ++i)
           in.Members.push_back(NewApprovalMember("n" + std::to_string(i)));
       },
       "invalid identity or member count"},
      {"task id of 129", [](Input& in) { in.TaskID = openMultiByte(129); },
       "identity exceeds bounds"},
      {"group id of 129", [](Input& in) { in.GroupID = openMultiByte(129); },
       "identity exceeds bounds"},
      {"group label of 257", [](Input& in) { in.GroupLabel = openMultiByte(257); },
       "identity exceeds bounds"},
      {"run_nodes with two members",
       [](Input& in) {
         // The group fields are emptied so that the two members are the only breach of the
         // run_nodes rule; the next case does the reverse, with one member and a stray group
         // label.
         in.Kind = "run_nodes";
         in.GroupID.clear();
         in.GroupLabel.clear();
       },
       "run_nodes opens one member and forbids group identity"},
      {"run_nodes with a group label",
       [](Input& in) {
         in = NewNodeRequest("t1", "a");
         in.GroupLabel = "x";
       },
       "run_nodes opens one member and forbids group identity"},
      {"run_group without group", [](Input& in) { in.GroupID = " "; },
       "run_group requires group_id"},
      {"schema version 1", [](Input& in) { in.Members[1].SpecSchemaVersion = 1; },
       "invalid member"},
      {"settings not JSON", [](Input& in) { in.Members[0].SpecJSON = "{prompt"; },
       "invalid member"},
      {"empty settings", [](Input& in) { in.Members[0].SpecJSON = ""; }, "invalid member"},
      {"blank settings hash", [](Input& in) { in.Members[0].SpecHash = "  "; }, "invalid member"},
      {"node id of 129", [](Input& in) { in.Members[0].NodeID = openMultiByte(129); },
       "invalid member"},
      {"label of 257", [](Input& in) { in.Members[0].NodeLabel = openMultiByte(257); },
       "invalid member"},
      {"duplicate node id", [](Input& in) { in.Members[1].NodeID = " a "; }, "duplicate node_id"},
      {"auto member invalid",
       [](Input& in) {
         // The auto member is held to the same member rules as the others, even though it matters
         // only in mode "auto"; here its node run id alone is missing.
         in.AutoMember = NewApprovalMember("z");
         in.AutoMember->NodeRunID = "";
       },
       "invalid member"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Input in = NewGroupRequest("t1", {"a", "b"});
    c.change(in);
    // Cleared per case, so the count below covers the one call to Open and proves that it was
    // refused before the transaction sent anything.
    statements_.Clear();
    auto r = Open(in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), std::string("open generation approval batch: ") + c.want);
    EXPECT_EQ(statements_.Sent(), 0u);
    // The validator trims in place and may leave the request partly changed on failure, so this
    // direct call comes last and the next case builds a fresh request.
    Status st = validateGenerationApprovalBatchOpenInput(&in);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), std::string("open generation approval batch: ") + c.want);
  }
  EXPECT_EQ(validateGenerationApprovalBatchOpenInput(nullptr).error().Text(),
            "open generation approval batch: input is required");
  // The request itself is valid and the activity builder is given; a null task builder alone is
  // enough for the refusal, since the operation would have to call it inside the transaction.
  auto noBuilder = OpenAgentPlatformGenerationApprovalBatch(store_, ctx_, NewNodeRequest("t1", "a"),
                                                            ActivityBuilder(), nullptr);
  ASSERT_FALSE(noBuilder.has_value());
  EXPECT_EQ(noBuilder.error().Text(),
            "open generation approval batch: payload builders are required");
}

// The accepting side of the limits: 128 code points for ids and 256 for labels are still allowed,
// one more is refused in the test above.
TEST_F(ApprovalOpenTest, ValidationBoundsAndTrimming) {
  Input in = NewGroupRequest("  t1 ", {"a", "b"});
  // With its two spaces the id is 130 code points long and fits only because trimming happens
  // before measuring. The node id below does the same with a space and a tab.
  in.TaskID = " " + openMultiByte(128) + " ";
  in.GroupLabel = openMultiByte(256);
  in.Members[0].NodeLabel = openMultiByte(256);
  in.Members[0].NodeID = " " + openMultiByte(128) + "\t";
  in.AutoMember = NewApprovalMember("b");  // may repeat a member's node id
  ZELNOR_ASSERT_OK(validateGenerationApprovalBatchOpenInput(&in));
  EXPECT_EQ(in.TaskID, openMultiByte(128));
  EXPECT_EQ(in.Members[0].NodeID, openMultiByte(128));
}

// The task is looked up before the run. The first call finds no task; the second has the task but
// names a run that is not stored, so both steps are seen to return the ORM's error rather than the
// conflict.
TEST_F(ApprovalOpenTest, MissingTaskOrRunIsNotFound) {
  auto noTask = Open(NewNodeRequest("t1", "a"));
  ASSERT_FALSE(noTask.has_value());
  EXPECT_TRUE(noTask.error().Is(orm::ErrRecordNotFound));
  AddTask("t1");
  Input in = NewNodeRequest("t1", "a");
  in.AgentRunID = "run-missing";
  auto noRun = Open(in);
  ASSERT_FALSE(noRun.has_value());
  EXPECT_TRUE(noRun.error().Is(orm::ErrRecordNotFound));
}

TEST_F(ApprovalOpenTest, ConflictingTaskStates) {
  struct Case {
    const char* name;
    const char* sql;
  };
  // One contradiction per case between the stored state and the request. Being "waiting_user" is
  // not what refuses the question case by itself, since a task that waits on an approval batch can
  // accept a join; here the wait belongs to a question.
  const Case cases[] = {
      {"run of another thread", "UPDATE agent_platform_runs SET thread_id = 'th-x'"},
      {"task without user", "UPDATE agent_platform_tasks SET user_id = 0"},
      {"waiting on a question",
       "UPDATE agent_platform_tasks SET status = 'waiting_user', active_question_id = 'q1'"},
      {"cancel requested", "UPDATE agent_platform_tasks SET cancel_request_id = 'c1'"},
      {"another current run", "UPDATE agent_platform_tasks SET current_run_id = 'run-2'"},
      {"finished", "UPDATE agent_platform_tasks SET status = 'completed'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The statements in the cases have no WHERE clause and change whole tables, so each case
    // starts from empty tables with a single task and run.
    ResetTables();
    AddTask("t1");
    Exec(c.sql);
    auto r = Open(NewGroupRequest("t1", {"a"}));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrAgentPlatformGenerationApprovalConflict)) << r.error().Text();
    EXPECT_EQ(Rows("agent_platform_generation_approval_session_modes"), 0);  // rolled back
  }
}

// While a native generation batch holds the task, no approval batch opens beside it: a new batch is
// refused and rolls back the default mode row it made, a join is blocked. The native batch then
// goes on as if nothing had been asked.
TEST_F(ApprovalOpenTest, NativeBarrierKeepsApprovalBatchesAway) {
  struct Case {
    const char* name;
    Input request;
    const char* arrange;  // "mode ask": the thread's row says "ask"; "open a": see below
    bool blocked;         // BlockingBatch, else the conflict
  };
  const Case cases[] = {
      {"run_nodes, fallback ask", NewNodeRequest("t1", "a"), nullptr, false},
      {"run_group, fallback ask", NewGroupRequest("t1", {"a", "b"}), nullptr, false},
      {"thread row says ask", NewNodeRequest("t1", "a"), "mode ask", false},
      // A task stored waiting on an approval batch beside its barrier: another node of the same
      // run and canvas would join, and is blocked instead.
      {"join beside the barrier", NewNodeRequest("t1", "b"), "open a", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetTables();
    // The cases reuse the batch id nb9, so the native tables are emptied as well before it is
    // prepared again.
    Exec(
        "TRUNCATE agent_platform_native_generation_batches, "
        "agent_platform_native_generation_members");
    AddTask("t1");
    std::string waitingOn;
    if (c.arrange != nullptr && std::string(c.arrange) == "open a") {
      // The approval batch has to be opened before the barrier is set, because with the barrier in
      // place this call would be the conflict.
      auto first = Open(NewNodeRequest("t1", "a"));
      ZELNOR_ASSERT_OK(first);
      waitingOn = first->Batch->BatchID;
      Exec(
          "UPDATE agent_platform_runs SET platform_conversation_id = 'conv-t1', "
          "platform_session_id = 'session-t1'");
      // Only the task's column is set; no native batch row nb9 exists in this case. The blocked
      // outcome therefore follows from the id on the task, without a native batch behind it.
      Exec("UPDATE agent_platform_tasks SET active_native_hitl_batch_id = 'nb9'");
    } else {
      if (c.arrange != nullptr) {
        // With a stored "ask" row the refusal no longer depends on the fallback or on creating a
        // default row, so this case covers the barrier against a mode the thread already had.
        SetAgentPlatformGenerationApprovalSessionModeInput set;
        set.ProjectID = "p1";
        set.ThreadID = "th-t1";
        set.ClientModeID = "cm-1";
        set.Mode = "ask";
        set.OwnerUserID = 7;
        set.ActorUserID = 7;
        ZELNOR_ASSERT_OK(SetAgentPlatformGenerationApprovalSessionMode(store_, ctx_, set));
      }
      PrepareNative("t1");
    }
    const AgentPlatformTaskPO task = ReadTask("t1");
    // Taken after the whole arrangement, so a difference later can only come from the call to
    // Open. The task row is read at the same point for the status comparison.
    const std::string before = DumpTables(testsupport::kApprovalTables);
    auto r = Open(c.request);
    if (c.blocked) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      ASSERT_TRUE(r->BlockingBatch.has_value());
      // A blocked request is a successful result, not an error: it hands back the waiting batch as
      // BlockingBatch and leaves Batch empty, so callers must look at both.
      EXPECT_EQ(r->BlockingBatch->BatchID, waitingOn);
      EXPECT_FALSE(r->Batch.has_value());
      EXPECT_TRUE(r->Events.empty());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Is(ErrAgentPlatformGenerationApprovalConflict)) << r.error().Text();
    }
    EXPECT_EQ(DumpTables(testsupport::kApprovalTables), before);
    EXPECT_EQ(ReadTask("t1").Status, task.Status);
    EXPECT_EQ(ReadTask("t1").ActiveNativeHITLBatchID, "nb9");
    // The join case ends here: its nb9 is only an id on the task with no prepared batch, so there
    // is nothing to activate.
    if (c.blocked) continue;
    EXPECT_EQ(task.Status, "running");
    // Activation is the real proof that the refusal left no trace: the prepared batch can still
    // become pending and move the task from "running" to "waiting_user", with no approval batch
    // named on the task.
    auto activated = ActivateAgentPlatformNativeGenerationHITL(
        store_, ctx_, testsupport::NewActivation("t1", "nb9"), testsupport::NewNativeBuilders());
    ZELNOR_ASSERT_OK(activated);
    EXPECT_EQ(activated->Batch->Status, "pending");
    EXPECT_EQ(activated->Task.Status, "waiting_user");
    EXPECT_EQ(activated->Task.ActiveApprovalBatchID, "");
  }
}

// What opens no batch is not kept away by the barrier: members already authorised, and session
// approvals in mode auto, which change no task.
TEST_F(ApprovalOpenTest, NativeBarrierLeavesWhatOpensNoBatch) {
  struct Case {
    const char* name;
    bool authorised;
    const char* policy;
    size_t sessionApprovals;
  };
  // The two ways to finish without a batch. In the first the stored row covers node a and nothing
  // is created, hence 0 session approvals; in the second no row exists and policy "auto" creates
  // one.
  const Case cases[] = {
      {"every member authorised", true, "inherit", 0},
      {"policy auto", false, "auto", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetTables();
    Exec(
        "TRUNCATE agent_platform_native_generation_batches, "
        "agent_platform_native_generation_members");
    AddTask("t1");
    Exec(std::string("UPDATE agent_platform_tasks SET generation_approval_policy = '") + c.policy +
         "'");
    if (c.authorised) AddApproved("t1", "a", R"({"prompt":"a","seed":1})");
    PrepareNative("t1");
    // The approvals table is left out on purpose, because policy "auto" adds a session approval
    // there, and so is the mode table, where a default row may appear. The listed tables must stay
    // exactly as they were.
    const auto dump = [&] {
      return DumpTables({"agent_platform_tasks", "agent_platform_activities",
                         "agent_platform_activity_events",
                         "agent_platform_generation_approval_batches"});
    };
    const std::string before = dump();
    auto r = Open(NewNodeRequest("t1", "a"));
    ZELNOR_ASSERT_OK(r);
    EXPECT_FALSE(r->Batch.has_value());
    // One authorised member in both cases, by different routes: the row found in the table, or the
    // new session approval, which is reported in Members and appended here too.
    EXPECT_EQ(r->AuthorizedMembers.size(), 1u);
    EXPECT_EQ(r->Members.size(), c.sessionApprovals);
    EXPECT_EQ(dump(), before);
  }
}

TEST_F(ApprovalOpenTest, AllAuthorisedReturnsTheTaskOnly) {
  AddTask("t1");
  AddApproved("t1", "a", R"({"seed":1, "prompt":"a"})");
  AddApproved("t1", "b", R"({"prompt":"b","seed":1.0})");
  auto r = Open(NewGroupRequest("t1", {"a", "b"}));
  ZELNOR_ASSERT_OK(r);
  EXPECT_EQ(r->Task.TaskID, "t1");
  EXPECT_EQ(r->SessionMode, "ask");
  ASSERT_EQ(r->AuthorizedMembers.size(), 2u);
  EXPECT_EQ(r->AuthorizedMembers[0].ApprovalID, "approval_pre_a");
  EXPECT_EQ(r->AuthorizedMembers[1].ApprovalID, "approval_pre_b");
  EXPECT_FALSE(r->Batch.has_value());
  EXPECT_TRUE(r->Members.empty());
  EXPECT_TRUE(r->Events.empty());
  EXPECT_EQ(ReadTask("t1").Status, "running");
  EXPECT_EQ(Rows("agent_platform_generation_approval_session_modes"), 1);  // the default stays

  // An approved row with another interface or settings is a conflict.
  AddApproved("t1", "c", R"({"prompt":"c","seed":2})");
  // The earlier request opened no batch, so the task is still running and the conflict can come
  // only from the stored row: its hash matches node c, but its seed is 2 where the member says 1.
  auto spec = Open(NewGroupRequest("t1", {"c"}));
  ASSERT_FALSE(spec.has_value());
  EXPECT_TRUE(spec.error().Is(ErrAgentPlatformGenerationApprovalConflict));
  // The reverse of the case before: the settings agree and only the interface differs, so each of
  // the two comparisons is shown to refuse alone.
  AddApproved("t1", "d", R"({"prompt":"d","seed":1})", "media.generate.video");
  auto iface = Open(NewGroupRequest("t1", {"d"}));
  ASSERT_FALSE(iface.has_value());
  EXPECT_TRUE(iface.error().Is(ErrAgentPlatformGenerationApprovalConflict));
}

TEST_F(ApprovalOpenTest, AutoModeApprovesAtOnce) {
  struct Case {
    const char* name;
    const char* autoNode;  // nullptr: no auto member
    const char* autoHash;
    std::vector<std::string> want;  // node ids of the session approvals
  };
  // An auto member is dropped only if both node and settings hash equal those of a member. So b
  // with hash-b adds nothing and two approvals result, while b with hash-b2 is a third approval
  // beside the first b.
  const Case cases[] = {
      {"no auto member", nullptr, nullptr, {"a", "b"}},
      {"auto member equal to a member", "b", "hash-b", {"a", "b"}},
      {"auto member of other settings", "b", "hash-b2", {"a", "b", "b"}},
      {"auto member of another node", "z", "hash-z", {"a", "b", "z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetTables();
    AddTask("t1");
    Exec("UPDATE agent_platform_tasks SET generation_approval_policy = 'auto'");
    Input in = NewGroupRequest("t1", {"a", "b"});
    if (c.autoNode != nullptr) {
      in.AutoMember = NewApprovalMember(c.autoNode);
      // Only the hash is replaced and the settings text stays, so the outcome of the b cases turns
      // on the hash alone.
      in.AutoMember->SpecHash = c.autoHash;
    }
    const std::string before = DumpTables({"agent_platform_tasks", "agent_platform_activities"});
    auto r = Open(in);
    ZELNOR_ASSERT_OK(r);
    EXPECT_EQ(r->SessionMode, "auto");
    ASSERT_EQ(r->Members.size(), c.want.size());
    ASSERT_EQ(r->AuthorizedMembers.size(), c.want.size());
    // The order is part of the expectation: members as requested, the auto member last. Session
    // approvals belong to no batch, which is why the batch id is empty and the order index 0 for
    // all of them.
    for (size_t i = 0; i < c.want.size(); ++i) {
      const auto& m = r->Members[i];
      EXPECT_EQ(m.NodeID, c.want[i]);
      EXPECT_EQ(m.Status, "approved");
      EXPECT_EQ(m.AuthorizationSource, "session");
      EXPECT_EQ(m.BatchID, "");
      EXPECT_EQ(m.BatchOrderIndex, 0);
      EXPECT_TRUE(m.DecidedAt.has_value());
      // The id is derived from task, node and settings hash, so the two approvals of node b get
      // different ids through hash-b and hash-b2.
      EXPECT_EQ(m.ApprovalID, generationApprovalSessionApprovalID("t1", m.NodeID, m.SpecHash));
    }
    EXPECT_EQ(Rows("agent_platform_generation_approvals"), static_cast<int64_t>(c.want.size()));
    EXPECT_FALSE(r->Batch.has_value());
    EXPECT_TRUE(r->Events.empty());
    EXPECT_EQ(DumpTables({"agent_platform_tasks", "agent_platform_activities"}), before);
  }
}

TEST_F(ApprovalOpenTest, ModeRowTouchedOnlyWhenThePolicyDoesNotDecide) {
  struct Case {
    const char* name;
    int experience;
    const char* policy;
    bool touched;
    const char* mode;
  };
  // Policy "auto" decides by itself only for experience 2. With experience 1 the same policy is
  // passed over, the thread gets its default row and the request's fallback "ask" applies.
  const Case cases[] = {
      {"experience 2, policy auto", 2, "auto", false, "auto"},
      {"experience 1, policy auto", 1, "auto", true, "ask"},
      {"experience 2, policy inherit", 2, "inherit", true, "ask"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetTables();
    AddTask("t1");
    Exec("UPDATE agent_platform_tasks SET experience_version = " + std::to_string(c.experience) +
         ", generation_approval_policy = '" + c.policy + "'");
    // Cleared after the setup, so that Touched looks at the statements of Open alone.
    statements_.Clear();
    auto r = Open(NewGroupRequest("t1", {"a"}));
    ZELNOR_ASSERT_OK(r);
    EXPECT_EQ(r->SessionMode, c.mode);
    // Two checks for one rule: the statements show whether the mode table was used at all, the row
    // count shows whether a default row was left. An untouched table means its row is not locked
    // either.
    EXPECT_EQ(Touched("agent_platform_generation_approval_session_modes"), c.touched);
    EXPECT_EQ(Rows("agent_platform_generation_approval_session_modes"), c.touched ? 1 : 0);
  }
  // A thread whose row says "auto" keeps it: the fallback only makes a missing row.
  ResetTables();
  AddTask("t2");
  SetAgentPlatformGenerationApprovalSessionModeInput set;
  set.ProjectID = "p1";
  set.ThreadID = "th-t2";
  set.ClientModeID = "cm-1";
  set.Mode = "auto";
  set.OwnerUserID = 7;
  set.ActorUserID = 7;
  ZELNOR_ASSERT_OK(SetAgentPlatformGenerationApprovalSessionMode(store_, ctx_, set));
  // The request is of the same form as in the loop, where the fallback gave "ask"; the stored row
  // wins over it, and the member becomes a session approval.
  auto r = Open(NewGroupRequest("t2", {"a"}));
  ZELNOR_ASSERT_OK(r);
  EXPECT_EQ(r->SessionMode, "auto");
  EXPECT_EQ(r->Members.size(), 1u);
}

// The batch must not hold node z: the user would otherwise be asked about a run that was only
// meant to be approved along with the others. AuthorizedMembers stays empty because a is still
// undecided.
TEST_F(ApprovalOpenTest, AskModeIgnoresTheAutoMember) {
  AddTask("t1");
  Input in = NewGroupRequest("t1", {"a"});
  in.AutoMember = NewApprovalMember("z");
  auto r = Open(in);
  ZELNOR_ASSERT_OK(r);
  ASSERT_EQ(r->Members.size(), 1u);
  EXPECT_EQ(r->Batch->MemberCount, 1);
  EXPECT_EQ(r->Members[0].NodeID, "a");
  EXPECT_TRUE(r->AuthorizedMembers.empty());
}

TEST_F(ApprovalOpenTest, NarrationSealedAndNumberedFirst) {
  // Both counters start at 2 to match the two narration activities inserted next. The new events
  // are therefore numbered from 3, and the approval activity takes activity_seq 3.
  AddTask("t1", 2, 2);
  // The revisions 1 and 5 differ so that the sealing is seen to raise each row's own revision, to
  // 2 and 6. The reasoning row has no message id and needs no message; the text row points at m1.
  Exec(
      "INSERT INTO agent_platform_activities (activity_id, task_id, run_id, kind, status, "
      "activity_seq, revision, source_type, source_id, message_id, platform_message_id, "
      "content_text, display_payload_json, started_at, created_at, updated_at) VALUES "
      "('a-r', 't1', 'run-t1', 'reasoning', 'running', 1, 1, 's', 'a-r', '', '', 'think', '{}', "
      "now(), now(), now()), "
      "('a-t', 't1', 'run-t1', 'assistant_text', 'running', 2, 5, 's', 'a-t', 'm1', 'pm1', "
      "'hello', '{}', now(), now(), now())");
  // The message starts as "streaming" and without content, so the "hello" read at the end must
  // have come from the activity when it was sealed.
  Exec(
      "INSERT INTO agent_platform_messages (message_id, run_id, project_id, thread_id, role, "
      "status, agui_message_json, created_at, updated_at) VALUES ('m1', 'run-t1', 'p1', "
      "'th-t1', 'assistant', 'streaming', '{}', now(), now())");
  calls_.clear();
  auto r = Open(NewGroupRequest("t1", {"a"}));
  ZELNOR_ASSERT_OK(r);
  const std::string batchID = r->Batch->BatchID;
  ASSERT_EQ(r->Events.size(), 4u);
  // Events are numbered without gaps from the stored counter: 3 and 4 for the sealed narration in
  // activity order, 5 and 6 after them. A reader of the timeline thus sees the narration end
  // before the approval appears.
  EXPECT_EQ(r->Events[0].TaskEventSeq, 3);
  EXPECT_EQ(r->Events[0].ActivityID, "a-r");
  EXPECT_EQ(r->Events[0].ActivityRevision, 2);
  EXPECT_EQ(r->Events[0].SourceEventID, "generation_approval_batch_barrier:" + batchID + ":a-r");
  EXPECT_EQ(r->Events[1].ActivityID, "a-t");
  EXPECT_EQ(r->Events[1].ActivityRevision, 6);
  EXPECT_EQ(r->Events[2].ActivityID, r->Activity->ActivityID);
  EXPECT_EQ(r->Events[3].TaskEventSeq, 6);
  EXPECT_EQ(r->Activity->ActivitySeq, 3);
  // Builders in their order: the approval activity, the task, then the sealed activities.
  EXPECT_EQ(calls_,
            (std::vector<std::string>{"activity:" + r->Activity->ActivityID, "task:waiting_user",
                                      "activity:a-r", "activity:a-t"}));
  // Collects the rows into one string in activity order, which checks states and positions
  // together: both narration rows are closed and the approval activity, still running, comes last.
  auto rows = db_.Query(ctx_,
                        "SELECT string_agg(activity_id || '=' || status, ',' ORDER BY "
                        "activity_seq) FROM agent_platform_activities");
  ZELNOR_ASSERT_OK(rows);
  EXPECT_EQ(rows->At(0, 0).text(),
            "a-r=succeeded,a-t=succeeded," + r->Activity->ActivityID + "=running");
  auto msg = db_.Query(ctx_, "SELECT status, content_text FROM agent_platform_messages");
  ZELNOR_ASSERT_OK(msg);
  EXPECT_EQ(msg->At(0, 0).text(), "completed");
  EXPECT_EQ(msg->At(0, 1).text(), "hello");
}

// The running text activity names message m-gone, which has no row. Sealing it fails after the
// opening has begun, so the checks at the end show that the task, the batch and the default mode
// row are rolled back together.
TEST_F(ApprovalOpenTest, MissingCanonicalMessageFailsTheOpen) {
  AddTask("t1");
  Exec(
      "INSERT INTO agent_platform_activities (activity_id, task_id, run_id, kind, status, "
      "activity_seq, revision, source_type, source_id, message_id, display_payload_json, "
      "started_at, created_at, updated_at) VALUES ('a-t', 't1', 'run-t1', 'assistant_text', "
      "'running', 1, 1, 's', 'a-t', 'm-gone', '{}', now(), now(), now())");
  auto r = Open(NewGroupRequest("t1", {"a"}));
  ASSERT_FALSE(r.has_value());
  // The ORM's error is wrapped with context rather than replaced, so callers can still test for it
  // with Is.
  EXPECT_EQ(r.error().Text(),
            "open generation approval batch: canonical assistant message missing: record not "
            "found");
  EXPECT_TRUE(r.error().Is(orm::ErrRecordNotFound));
  EXPECT_EQ(ReadTask("t1").Status, "running");
  EXPECT_EQ(Rows("agent_platform_generation_approval_batches"), 0);
  EXPECT_EQ(Rows("agent_platform_generation_approval_session_modes"), 0);
}

TEST_F(ApprovalOpenTest, ReplayComparesSpecsExactly) {
  struct Case {
    const char* name;
    const char* first;
    const char* again;
    bool replay;
  };
  // 9007199254740992 is 2^53, and 9007199254740993 rounds to the same double, so comparing as
  // doubles would wrongly accept the third pair as a replay. 1e2 and 100 are one number in two
  // spellings and must match.
  const Case cases[] = {
      {"same text", R"({"seed":1})", R"({"seed":1})", true},
      {"1e2 and 100", R"({"seed":1e2,"p":"x"})", R"({"p":"x", "seed":100})", true},
      {"differ above 2^53", R"({"seed":9007199254740993})", R"({"seed":9007199254740992})", false},
      {"one settings value changed", R"({"seed":1})", R"({"seed":2})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetTables();
    AddTask("t1");
    Input in = NewGroupRequest("t1", {"a", "b"});
    // Only the settings text changes between the two calls. The hash stays, and with it the batch
    // identity, so the second call finds the first batch and the comparison of the settings alone
    // decides between replay and conflict.
    in.Members[1].SpecJSON = c.first;
    auto first = Open(in);
    ZELNOR_ASSERT_OK(first);
    const std::string before = DumpTables(testsupport::kApprovalTables);
    in.Members[1].SpecJSON = c.again;
    auto again = Open(in);
    if (c.replay) {
      ZELNOR_ASSERT_OK(again);
      EXPECT_TRUE(again->Idempotent);
      EXPECT_EQ(again->Batch->BatchID, first->Batch->BatchID);
      EXPECT_EQ(again->Members.size(), 2u);
      EXPECT_TRUE(again->Activity.has_value());
      EXPECT_TRUE(again->Events.empty());
    } else {
      ASSERT_FALSE(again.has_value());
      EXPECT_TRUE(again.error().Is(ErrAgentPlatformGenerationApprovalConflict));
    }
    // Holds for both outcomes: a replay writes nothing, and neither does a conflict.
    EXPECT_EQ(DumpTables(testsupport::kApprovalTables), before);
  }
}

TEST_F(ApprovalOpenTest, DoneContextsSendNothing) {
  AddTask("t1");
  DecideAgentPlatformGenerationApprovalBatchInput d =
      testsupport::NewDecision("t1", "b1", "d1", "member", 1, {});
  // The decision names one approval so that it is not empty; the ids b1 and a1 need not exist,
  // since a done context has to stop the call before anything is read.
  d.Approvals.push_back({"a1", "h1"});
  testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"Open",
           [&](const Context& c) {
             return testsupport::ErrorOf(OpenAgentPlatformGenerationApprovalBatch(
                 store_, c, NewNodeRequest("t1", "a"), ActivityBuilder(), TaskBuilder()));
           }},
          {"Decide",
           [&](const Context& c) {
             return testsupport::ErrorOf(DecideAgentPlatformGenerationApprovalBatch(
                 store_, c, d, ActivityBuilder(), TaskBuilder()));
           }},
          {"GetByID",
           [&](const Context& c) {
             return testsupport::ErrorOf(
                 GetAgentPlatformGenerationApprovalBatchByID(store_, c, "b1"));
           }},
          {"GetActive",
           [&](const Context& c) {
             return testsupport::ErrorOf(
                 GetActiveAgentPlatformGenerationApprovalBatch(store_, c, "t1"));
           }},
      });
}

// A blank id is answered as "no batch", not as an error. The result has two layers, an OK Result
// that holds an empty optional, and zero statements show that the answer is given without asking
// the database.
TEST_F(ApprovalOpenTest, BlankIdsReadNothing) {
  for (const char* id : {"", "  ", "\t"}) {
    SCOPED_TRACE(std::string("id \"") + id + "\"");
    statements_.Clear();
    auto byID = GetAgentPlatformGenerationApprovalBatchByID(store_, ctx_, id);
    ZELNOR_ASSERT_OK(byID);
    EXPECT_FALSE(byID->has_value());
    auto active = GetActiveAgentPlatformGenerationApprovalBatch(store_, ctx_, id);
    ZELNOR_ASSERT_OK(active);
    EXPECT_FALSE(active->has_value());
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

}  // namespace
}  // namespace zelnor::database
