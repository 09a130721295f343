// Activation and resolution of a native generation batch's human approval, on PostgreSQL.

#include "zelnor/database/native/generationbatches/native_hitl.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/generation/session_mode.h"
#include "zelnor/database/native/generationbatches/native_batches_testing.h"
#include "zelnor/database/native/generationbatches/native_execution.h"

namespace zelnor::database {
namespace {

using testsupport::NewActivation;
using testsupport::NewNativeBuilders;
using testsupport::NewResolution;
using Decisions = std::vector<DecideAgentPlatformNativeGenerationMember>;

// Wraps both operations so that a test varies only the input; the store and context come from the
// fixture and the payload builders are made anew for each call. The table-driven tests run their
// cases against one database, and Reset keeps those cases apart.
class NativeHITLTest : public testsupport::NativeGenerationBatchTest {
 protected:
  // The cases of a table reuse task t1 and batch b1, so the rows of the previous case have to be
  // gone before AddNativeTask and DriveTo build the next one. A table that a case writes and that
  // is not listed here would carry its state into the following case.
  void Reset() {
    Exec(
        "TRUNCATE agent_platform_tasks, agent_platform_runs, agent_platform_activities, "
        "agent_platform_activity_events, agent_platform_native_generation_batches, "
        "agent_platform_native_generation_members, "
        "agent_platform_generation_approval_session_modes, "
        "agent_platform_generation_approval_session_mode_commands");
  }
  Result<AgentPlatformNativeGenerationMutation> Activate(
      const ActivateAgentPlatformNativeGenerationHITLInput& in) {
    return ActivateAgentPlatformNativeGenerationHITL(store_, ctx_, in, NewNativeBuilders());
  }
  Result<AgentPlatformNativeGenerationMutation> Resolve(
      const ResolveAgentPlatformNativeGenerationHITLInput& in) {
    return ResolveAgentPlatformNativeGenerationHITL(store_, ctx_, in, NewNativeBuilders());
  }
};

// Each case prepares batch b1 in the given mode, optionally changes a stored row by SQL, then
// activates. A refused case has to be a conflict that leaves the dumped rows alone; an accepted
// one is checked by the source keys of its events, in order.
TEST_F(NativeHITLTest, ActivationCases) {
  struct Case {
    std::string name;
    std::string mode;
    std::function<void(ActivateAgentPlatformNativeGenerationHITLInput&)> change;
    std::string sql;  // before the call
    bool ok;
    std::vector<std::string> sources;  // of the events when ok
  };
  // The padded " src-7 " shows that the caller's key is trimmed and replaces only the activity
  // event's key, while the task's event keeps its derived one. The first two newer-session cases
  // run the same UPDATE and differ in AllowRunSessionAdvance alone, so the flag decides between
  // conflict and success.
  const std::vector<Case> cases = {
      {"no narration: two events",
       "ask",
       [](auto&) {},
       "",
       true,
       {"native_generation_hitl_requested:b1:auth-b1", "native_generation_hitl_waiting:b1"}},
      {"the caller's source key",
       "ask",
       [](auto& in) { in.SourceEventID = " src-7 "; },
       "",
       true,
       {"src-7", "native_generation_hitl_waiting:b1"}},
      {"mode auto", "auto", [](auto&) {}, "", false, {}},
      {"run in a newer session",
       "ask",
       [](auto&) {},
       "UPDATE agent_platform_runs SET platform_session_id = 'session-new'",
       false,
       {}},
      {"run in a newer session, allowed",
       "ask",
       [](auto& in) { in.AllowRunSessionAdvance = true; },
       "UPDATE agent_platform_runs SET platform_session_id = 'session-new'",
       true,
       {"native_generation_hitl_requested:b1:auth-b1", "native_generation_hitl_waiting:b1"}},
      {"batch in another session even when allowed",
       "ask",
       [](auto& in) {
         // The run and the request agree on session-new here. The UPDATE leaves the batch row in
         // the session it was prepared in, so the batch is what refuses the call: the flag loosens
         // the run's check, not the batch's.
         in.AllowRunSessionAdvance = true;
         in.PlatformSessionID = "session-new";
       },
       "UPDATE agent_platform_runs SET platform_session_id = 'session-new'",
       false,
       {}},
      {"open question",
       "ask",
       [](auto&) {},
       "UPDATE agent_platform_tasks SET active_question_id = 'q1'",
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    AddNativeTask("t1");
    DriveTo("t1", "b1", "prepared", c.mode);
    if (!c.sql.empty()) Exec(c.sql);
    ActivateAgentPlatformNativeGenerationHITLInput in = NewActivation("t1", "b1");
    c.change(in);
    // Taken after the case's own SQL, so a difference from the later dump can only come from
    // Activate.
    const std::string before = Dump();
    auto out = Activate(in);
    if (!c.ok) {
      ASSERT_FALSE(out.has_value());
      EXPECT_TRUE(out.error().Is(ErrAgentPlatformNativeGenerationConflict)) << out.error().Text();
      EXPECT_EQ(Dump(), before);
      continue;
    }
    ZELNOR_ASSERT_OK(out);
    ASSERT_EQ(out->Events.size(), c.sources.size());
    for (size_t i = 0; i < c.sources.size(); ++i) {
      EXPECT_EQ(out->Events[i].SourceEventID, c.sources[i]);
      // Preparing a batch writes no event, so activation numbers the task's first ones: the
      // approval activity's is 1 and the task's is 2.
      EXPECT_EQ(out->Events[i].TaskEventSeq, static_cast<int64_t>(i + 1));
    }
  }
}

TEST_F(NativeHITLTest, ASecondActivationWithAnotherToolCallConflicts) {
  AddNativeTask("t1");
  DriveTo("t1", "b1", "pending");
  ActivateAgentPlatformNativeGenerationHITLInput in = NewActivation("t1", "b1");
  // Batch, task and session stay those of the first activation, so the tool call is the only thing
  // that keeps this from being a replay.
  in.ToolCallID = "auth-other";
  const std::string before = Dump();
  auto out = Activate(in);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(ErrAgentPlatformNativeGenerationConflict));
  EXPECT_EQ(Dump(), before);
}

// Resolves a pending batch of three members and checks the batch, members, activity and task
// together. Each accepted case is then resolved twice more, once unchanged and once with another
// hash.
TEST_F(NativeHITLTest, ResolutionDecisions) {
  struct Case {
    std::string name;
    std::string source;
    Decisions decisions;
    std::string batch;  // status after, "" for the conflict
    std::vector<std::string> members;
    std::string activity;
    // The task's ActiveNativeHITLBatchID afterwards. An approved batch keeps the task, so
    // prepareAdmit goes on refusing a new batch; a rejected one frees it.
    std::string barrier;
  };
  // One approval among three is enough to approve the batch. The repeated member and the stranger
  // both send three decisions for three members, so a check that only counted them would let them
  // through: the first leaves b1-m1 undecided, the second b1-m2.
  const std::vector<Case> cases = {
      {"one approval among three decided",
       "approve",
       {{"b1-m0", "reject"}, {"b1-m1", "approve"}, {"b1-m2", "reject"}},
       "approved",
       {"rejected", "approved", "rejected"},
       "succeeded",
       "b1"},
      {"deny with no list",
       "deny",
       {},
       "rejected",
       {"rejected", "rejected", "rejected"},
       "canceled",
       ""},
      {"deny with a list", "deny", {{"b1-m0", "reject"}}, "", {}, "", ""},
      {"approve with no list", "approve", {}, "", {}, "", ""},
      {"partial cover", "approve", {{"b1-m0", "approve"}, {"b1-m1", "approve"}}, "", {}, "", ""},
      {"the word approved",
       "approve",
       {{"b1-m0", "approved"}, {"b1-m1", "approve"}, {"b1-m2", "approve"}},
       "",
       {},
       "",
       ""},
      {"a repeated member",
       "approve",
       {{"b1-m0", "approve"}, {" b1-m0", "reject"}, {"b1-m2", "approve"}},
       "",
       {},
       "",
       ""},
      {"a stranger",
       "approve",
       {{"b1-m0", "approve"}, {"b1-m1", "approve"}, {"b9-m2", "approve"}},
       "",
       {},
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    AddNativeTask("t1");
    DriveTo("t1", "b1", "pending");
    ResolveAgentPlatformNativeGenerationHITLInput in = NewResolution("t1", "b1", c.decisions);
    in.ResolutionSource = c.source;
    const std::string before = Dump();
    auto out = Resolve(in);
    if (c.batch.empty()) {
      ASSERT_FALSE(out.has_value());
      EXPECT_TRUE(out.error().Is(ErrAgentPlatformNativeGenerationConflict)) << out.error().Text();
      EXPECT_EQ(Dump(), before);
      continue;
    }
    ZELNOR_ASSERT_OK(out);
    EXPECT_EQ(out->Batch->Status, c.batch);
    // Members are compared by position, so this also relies on their coming back in request order:
    // m0, m1, m2.
    for (size_t i = 0; i < c.members.size(); ++i) EXPECT_EQ(out->Members[i].Status, c.members[i]);
    EXPECT_EQ(out->Activity->Status, c.activity);
    EXPECT_EQ(out->Task.ActiveNativeHITLBatchID, c.barrier);
    // Activation had put the task in "waiting_user"; both an approval and a denial let it run
    // again.
    EXPECT_EQ(out->Task.Status, "running");
    // The same authorization again replays; another one conflicts.
    const std::string after = Dump();
    auto again = Resolve(in);
    ZELNOR_ASSERT_OK(again);
    EXPECT_TRUE(again->Idempotent);
    // The authorization id stays the same, which shows that the id alone does not make a replay.
    in.AuthorizationHash = "other";
    EXPECT_FALSE(Resolve(in).has_value());
    // The dump was taken before both repeated calls, so one comparison covers the replay and the
    // refusal.
    EXPECT_EQ(Dump(), after);
  }
}

// A session-wide allowance comes with an approval only: a resolution that approves no member
// resolves as without it and leaves the thread's mode row as it was, absent or "ask".
TEST_F(NativeHITLTest, SessionScopeGrantsAutoOnlyWithAnApproval) {
  struct Case {
    std::string name;
    std::string source;
    Decisions decisions;
    bool askRow;   // the thread's row says "ask" before the resolution
    bool granted;  // the row says "auto" afterwards, from this authorization
  };
  // The cases pair each kind of outcome with and without a stored "ask" row. With source "approve"
  // and every member rejected, the batch ends like a denial, so the grant has to follow the
  // decisions and not the source.
  const std::vector<Case> cases = {
      {"deny", "deny", {}, false, false},
      {"deny, thread asks", "deny", {}, true, false},
      {"every member rejected",
       "approve",
       {{"b1-m0", "reject"}, {"b1-m1", "reject"}},
       false,
       false},
      {"every member rejected, thread asks",
       "approve",
       {{"b1-m0", "reject"}, {"b1-m1", "reject"}},
       true,
       false},
      {"one member approved", "approve", {{"b1-m0", "reject"}, {"b1-m1", "approve"}}, false, true},
      {"one member approved, thread asks",
       "approve",
       {{"b1-m0", "approve"}, {"b1-m1", "reject"}},
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    AddNativeTask("t1");
    // Two members instead of the three the other tests get, matching the two decisions in the
    // lists above; a list that does not cover the members exactly would be a conflict.
    DriveTo("t1", "b1", "pending", "ask", 2);
    if (c.askRow) {
      SetAgentPlatformGenerationApprovalSessionModeInput set;
      set.ProjectID = "p1";
      set.ThreadID = "th-t1";
      // Differs from the client mode id that a grant writes, so the check further down can tell a
      // row written by the resolution from this one.
      set.ClientModeID = "cm-1";
      set.Mode = "ask";
      set.OwnerUserID = 7;
      set.ActorUserID = 7;
      ZELNOR_ASSERT_OK(SetAgentPlatformGenerationApprovalSessionMode(store_, ctx_, set));
    }
    // Taken once the optional "ask" row exists. An ungranted case can then use one comparison for
    // both starts: no row stays no row, and an "ask" row stays unchanged.
    const std::string modesBefore =
        DumpTables({"agent_platform_generation_approval_session_modes"});
    ResolveAgentPlatformNativeGenerationHITLInput in = NewResolution("t1", "b1", c.decisions);
    in.ResolutionSource = c.source;
    in.AllowScope = "session";
    auto out = Resolve(in);
    ZELNOR_ASSERT_OK(out);
    EXPECT_EQ(out->Batch->Status, c.granted ? "approved" : "rejected");
    EXPECT_EQ(out->Activity->Status, c.granted ? "succeeded" : "canceled");
    EXPECT_EQ(out->Task.ActiveNativeHITLBatchID, c.granted ? "b1" : "");
    EXPECT_EQ(out->Task.Status, "running");
    // The grant adds no event of its own: there are two, granted or not.
    EXPECT_EQ(out->Events.size(), 2u);
    std::vector<AgentPlatformGenerationApprovalSessionModePO> modes;
    ZELNOR_ASSERT_OK(db_.Model<AgentPlatformGenerationApprovalSessionModePO>().Find(ctx_, &modes));
    if (!c.granted) {
      EXPECT_EQ(DumpTables({"agent_platform_generation_approval_session_modes"}), modesBefore);
    } else {
      // A single row even when the thread already had one, so the grant replaces the "ask" row and
      // does not add a second beside it.
      ASSERT_EQ(modes.size(), 1u);
      EXPECT_EQ(modes[0].Mode, "auto");
      // The id is "native-hitl:" followed by authz-b1, which ties the mode to this authorization;
      // a row left from the setup would still say cm-1.
      EXPECT_EQ(modes[0].ClientModeID, "native-hitl:authz-b1");
      EXPECT_EQ(modes[0].SourceBatchID, "b1");
    }
    // The same resolution again replays and writes nothing.
    const std::string after = Dump();
    auto again = Resolve(in);
    ZELNOR_ASSERT_OK(again);
    EXPECT_TRUE(again->Idempotent);
    EXPECT_EQ(Dump(), after);
  }
}

// A decided batch replays only until its execution begins. The decisions cover all three members,
// so the refusal comes from the batch's state and not from an incomplete list.
TEST_F(NativeHITLTest, ResolvingAgainAfterExecutionBeganConflicts) {
  AddNativeTask("t1");
  DriveTo("t1", "b1", "executing");
  auto out = Resolve(
      NewResolution("t1", "b1", {{"b1-m0", "approve"}, {"b1-m1", "approve"}, {"b1-m2", "reject"}}));
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(ErrAgentPlatformNativeGenerationConflict));
}

}  // namespace
}  // namespace zelnor::database
