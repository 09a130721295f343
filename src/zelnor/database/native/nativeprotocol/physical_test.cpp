/*
 * Tests session classification and the stream cursors that depend on it against a database holding
 * one seeded running task, run-1 on ap-session-1 in conversation-1. The fixture adds helpers that
 * seed earlier finished tasks and their pauses, and reads rows back to see what was stored.
 * Recorded statements show that refused input never reaches the database. Table tests walk the
 * order of the classification rules, and the last tests cover finished contexts and faults in the
 * middle of an acknowledgement.
 */
#include "zelnor/database/native/nativeprotocol/physical.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/atomicity_sweep.h"
#include "tests/support/done_context.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/nativeprotocol/cursor_ack.h"
#include "zelnor/database/native/nativeprotocol/session_testing.h"
#include "zelnor/nativeprotocol/errors.h"

namespace zelnor::database {
namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::ErrInvalid;
using testsupport::ErrorOf;
using testsupport::NewRunningTask;
using testsupport::NewTaskRun;

// Conversation and Run read their row anew at each call, so a check after an acknowledgement sees
// the stored state. SeedFinishedTask builds a task that meets every condition of the historical
// pause search, and a test then breaks one condition at a time.
class PhysicalSessionTest : public testsupport::SessionOpsTest {
 protected:
  AgentPlatformConversationPO Conversation() {
    AgentPlatformConversationPO c;
    ZELNOR_EXPECT_OK(
        db_.Model<AgentPlatformConversationPO>().Where("id = ?", "conversation-1").First(ctx_, &c));
    return c;
  }
  AgentPlatformRunPO Run(const std::string& id = "run-1") {
    AgentPlatformRunPO r;
    ZELNOR_EXPECT_OK(db_.Model<AgentPlatformRunPO>().Where("run_id = ?", id).First(ctx_, &r));
    return r;
  }
  void Exec(const std::string& sql) { ZELNOR_ASSERT_OK(db_.Exec(ctx_, sql)) << sql; }

  // Copies exactly the six binding fields that the historical check compares with the start
  // contract, so a task started with its own binding passes that comparison. The contract is
  // filled by position and depends on the order of its members.
  static std::string StartContext(const nativeprotocol::NativeProtocolBinding& b) {
    nativeprotocol::NativeProtocolStartContract c{b.Protocol,   b.BackendLane, b.APBaseURL,
                                                  b.APTenantID, b.APPresetID,  b.AllowedTools};
    return R"({"native_protocol_start":)" + *json::Marshal(c) + "}";
  }

  // A finished native task (task id, its run "run-" + id, last on runtime session "ap-last-" +
  // id) of the same thread, user and runtime conversation, bound with binding (the task's own ids
  // set here) and started with start (its binding when empty).
  nativeprotocol::NativeProtocolBinding SeedFinishedTask(const std::string& id,
                                                         nativeprotocol::NativeProtocolBinding b,
                                                         std::string start = "") {
    // The caller usually passes the current task's binding, so its ids are replaced; otherwise the
    // payload would disagree with the rows it is joined to and the task would never qualify.
    b.TaskID = id;
    b.RunID = "run-" + id;
    if (start.empty()) start = StartContext(b);
    AgentPlatformTaskPO task = NewRunningTask(id);
    // Thread, conversation and user must equal those of the current binding, because the
    // historical query filters on all of them.
    task.ThreadID = "th-task-1";
    task.ConversationID = "conversation-1";
    task.UserID = 42;
    task.Status = "completed";
    task.FinishedAt = clock_.Now();
    // The query accepts a task only if its root run and its current run are both the joined run.
    task.RootRunID = task.CurrentRunID;
    task.RootMessageID = "message-" + id;
    Status st = db_.Create(ctx_, &task);
    ZELNOR_EXPECT_OK(st);
    AgentPlatformRunPO run = NewTaskRun(task, "completed");
    run.FinishedAt = clock_.Now();
    // Has to match the preset inside the binding, which is compared with this column.
    run.PlatformPresetID = "preset-1";
    run.PlatformConversationID = "ap-conversation-1";
    // Deliberately not the session that tests pause on. If it were, the check for other runs on
    // the session would answer first and the historical pause search would go untested.
    run.PlatformSessionID = "ap-last-" + id;
    run.LastPlatformSSEID = "7-3";
    run.ContinuationContextJSON = orm::Json(start);
    st = db_.Create(ctx_, &run);
    ZELNOR_EXPECT_OK(st);
    AgentPlatformNativeProtocolBindingPO bound{id, orm::Json(*json::Marshal(b)), clock_.Now()};
    ZELNOR_EXPECT_OK(db_.Create(ctx_, &bound));
    // The returned binding carries the new ids, so PauseIn can be given this result directly and
    // records the pause for the seeded task rather than for task-1.
    return b;
  }
  // A confirmed pause of session in the binding's fact scope.
  void PauseIn(const nativeprotocol::NativeProtocolBinding& b, const std::string& session) {
    Status st = nativeprotocol::NewStore(db_).ConfirmPause(
        ctx_, b.Scope(), {"ap-conversation-1", session}, {{"c0", "call"}});
    ZELNOR_ASSERT_OK(st);
  }

  // The invocation's session is ap-session-1, so only that id can be classified as "current".
  Result<NativeProtocolPhysicalRole> Classify(
      const std::string& observed, const std::vector<NativeProtocolSessionLookup>& lookups = {}) {
    return ClassifyNativeProtocolPhysical(store_, ctx_, Route(), Invocation(), observed, lookups);
  }
  // Goes through the control acknowledgement, which takes no observed session and so involves no
  // classification. The session is a parameter so that the concurrent test can give each call its
  // own connection.
  Result<std::string> Ack(const std::string& cursor, const orm::Session& db) {
    return AcknowledgeNativeProtocolControl(Database(db, false), ctx_, Route(), Invocation(),
                                            cursor);
  }
};

// The steps build on each other: the run goes from 5-0 to 6-1, and the refused 7-0 at the end
// leaves it there.
TEST_F(PhysicalSessionTest, CursorsMoveOnlyForward) {
  Result<std::string> c = Ack("5-0", db_);
  ZELNOR_ASSERT_OK(c);
  EXPECT_EQ(*c, "5-0");
  EXPECT_EQ(Run().LastPlatformSSEID, "5-0");
  EXPECT_EQ(Conversation().LastPlatformSSEID, "5-0");

  // An older cursor returns the stored one and writes nothing.
  statements_.Clear();
  // The first number decides and the second only breaks ties, so 4-99 is older than 5-0.
  c = Ack("4-99", db_);
  ZELNOR_ASSERT_OK(c);
  EXPECT_EQ(*c, "5-0");
  for (const std::string& sql : statements_.Sql()) EXPECT_FALSE(sql.starts_with("UPDATE")) << sql;

  // A conversation ahead of the run keeps its own cursor.
  Exec("UPDATE agent_platform_conversations SET last_platform_sse_id = '9-0'");
  // 6-1 lies ahead of the run's 5-0 but behind the conversation's 9-0, so the two rows are judged
  // separately and only the run moves.
  c = Ack("6-1", db_);
  ZELNOR_ASSERT_OK(c);
  EXPECT_EQ(*c, "6-1");
  EXPECT_EQ(Conversation().LastPlatformSSEID, "9-0");

  // A conversation of another runtime conversation is a conflict; nothing moves.
  Exec("UPDATE agent_platform_conversations SET platform_conversation_id = 'ap-conversation-9'");
  // 7-0 would be an advance for the run, so its unchanged 6-1 shows that a refusal by the
  // conversation holds back the run's cursor too.
  EXPECT_TRUE(ErrorOf(Ack("7-0", db_)).Is(ErrConflict));
  EXPECT_EQ(Run().LastPlatformSSEID, "6-1");
}

TEST_F(PhysicalSessionTest, MalformedCursorsAreRefusedUnsent) {
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit number can hold. The last entry
  // shows that a leading space is refused and not trimmed.
  for (const std::string& cursor :
       {std::string(""), std::string("12"), std::string("a-1"), std::string("1-2-3"),
        std::string("-1"), std::string("18446744073709551616-0"), std::string(" 1-0")}) {
    SCOPED_TRACE(cursor);
    statements_.Clear();
    EXPECT_TRUE(ErrorOf(Ack(cursor, db_)).Is(ErrInvalid));
    // The session id is valid here, so the refusal can come only from the cursor.
    EXPECT_TRUE(ErrorOf(AcknowledgeNativeProtocolPhysical(store_, ctx_, Route(), Invocation(),
                                                          "ap-session-1", cursor))
                    .Is(ErrInvalid));
    EXPECT_TRUE(statements_.Sql().empty());
  }
}

TEST_F(PhysicalSessionTest, BlankOrMalformedSessionIdsAreRefusedUnsent) {
  // 513 bytes is one over the limit. The id with a trailing space would be the invocation's own
  // session if ids were trimmed, yet it is refused.
  for (const std::string& observed :
       {std::string(""), std::string("  "), std::string("ap-session-1 "), std::string(513, 's')}) {
    SCOPED_TRACE(observed);
    statements_.Clear();
    EXPECT_TRUE(ErrorOf(Classify(observed)).Is(ErrInvalid));
    // The cursor is well formed, so only the session id can cause the error.
    EXPECT_TRUE(ErrorOf(AcknowledgeNativeProtocolPhysical(store_, ctx_, Route(), Invocation(),
                                                          observed, "1-0"))
                    .Is(ErrInvalid));
    EXPECT_TRUE(statements_.Sql().empty());
  }
  // The fork check treats blank ids differently: it answers false without an error, and also
  // without a statement, whether the conversation or the session is blank.
  for (const auto& [conversation, observed] :
       std::vector<std::pair<std::string, std::string>>{{"conversation-1", " "}, {" ", "ap-x"}}) {
    statements_.Clear();
    Result<bool> fork = IsAgentPlatformConversationForkBootstrapSession(
        store_, ctx_, conversation, "p1", "th-task-1", "ap-conversation-1", observed);
    ZELNOR_ASSERT_OK(fork);
    EXPECT_FALSE(*fork);
    EXPECT_TRUE(statements_.Sql().empty());
  }
}

TEST_F(PhysicalSessionTest, EightConcurrentAcknowledgementsEndOnTheLatest) {
  // The calls send 10-0, 11-1 and so on up to 17-7. They may take the locks in any order, and one
  // that comes after a later cursor still succeeds, since it just gets the stored one back. So no
  // call may fail, and 17-7 must remain.
  std::vector<Error> errors = OnConnections(8, [&](const Database& db, int i) {
    return ErrorOf(Ack(std::to_string(10 + i) + "-" + std::to_string(i), db.DB));
  });
  for (const Error& e : errors) EXPECT_FALSE(e) << e.Text();
  EXPECT_EQ(Run().LastPlatformSSEID, "17-7");
  EXPECT_EQ(Conversation().LastPlatformSSEID, "17-7");
}

// A new task's first run may take over the cursor that the conversation's previous run left
// behind. The cases change either the new task and run or the stored history, and check when the
// cursor is taken over, when it is empty and when the call is a conflict.
TEST_F(PhysicalSessionTest, InitialCursorOfANewFirstRun) {
  // task-1 finished on ap-session-1 with the stream at 7-3; the conversation remembers it.
  Exec("UPDATE agent_platform_tasks SET status = 'completed', finished_at = now()");
  Exec(
      "UPDATE agent_platform_runs SET status = 'completed', finished_at = now(), "
      "last_platform_sse_id = '7-3'");
  // Links the conversation to run-1 and its session; the cases below break this link in turn and
  // then expect an empty cursor.
  Exec(
      "UPDATE agent_platform_conversations SET last_run_id = 'run-1', "
      "last_platform_session_id = 'ap-session-1'");
  // The new task and run are built in memory only and handed to the call; neither is inserted, so
  // no case needs to remove them.
  AgentPlatformTaskPO task = NewRunningTask("task-2");
  task.ThreadID = "th-task-1";
  task.ConversationID = "conversation-1";
  task.UserID = 42;
  task.RootRunID = task.CurrentRunID;
  task.RootMessageID = "message-2";
  nativeprotocol::NativeProtocolBinding b = Binding();
  b.TaskID = "task-2";
  b.RunID = "run-task-2";
  AgentPlatformRunPO run = NewTaskRun(task, "created");
  run.PlatformPresetID = "preset-1";
  run.PlatformConversationID = "ap-conversation-1";
  run.ContinuationContextJSON = orm::Json(StartContext(b));

  // The edit function changes the new task, run and runtime conversation id, while state changes
  // stored rows; a null one changes nothing. When err is set the call must fail with it, otherwise
  // it must return want.
  struct Case {
    std::string name;
    std::function<void(AgentPlatformTaskPO&, AgentPlatformRunPO&, std::string&)> edit;
    std::function<void()> state;
    std::string want;
    Error err;
  };
  // A new task or run that has already progressed, or a preset that contradicts the start
  // contract, is a conflict. A missing contract or runtime conversation, or a history that does
  // not fit, only means there is no cursor to take over: an empty string and no error.
  const std::vector<Case> cases = {
      {"after the earlier task", nullptr, nullptr, "7-3", Error()},
      {"no start contract",
       [](auto&, auto& r, auto&) { r.ContinuationContextJSON = orm::Json("{}"); }, nullptr, "",
       Error()},
      {"no runtime conversation",
       [](auto&, auto& r, auto& ap) {
         // The id is cleared in both places, because the call receives it as an argument as well
         // as in the run.
         r.PlatformConversationID = "";
         ap = "";
       },
       nullptr, "", Error()},
      {"a task that is not fresh", [](auto& t, auto&, auto&) { t.Status = "waiting_user"; },
       nullptr, "", ErrConflict},
      {"a run that already streamed", [](auto&, auto& r, auto&) { r.LastPlatformSSEID = "1-0"; },
       nullptr, "", ErrConflict},
      {"another preset than the start's",
       [](auto&, auto& r, auto&) { r.PlatformPresetID = "preset-2"; }, nullptr, "", ErrConflict},
      {"the conversation's last run is this one", nullptr,
       [&] { Exec("UPDATE agent_platform_conversations SET last_run_id = 'run-task-2'"); }, "",
       Error()},
      {"the earlier run is not finished", nullptr,
       [&] { Exec("UPDATE agent_platform_runs SET finished_at = NULL WHERE run_id = 'run-1'"); },
       "", Error()},
      {"the earlier run's session is not the conversation's", nullptr,
       [&] { Exec("UPDATE agent_platform_conversations SET last_platform_session_id = 'ap-x'"); },
       "", Error()},
      {"the earlier binding of another tenant", nullptr,
       [&] {
         // Changes only the tenant inside the stored binding, so the earlier task no longer
         // belongs to the same history and its cursor is not used.
         Exec(
             "UPDATE agent_platform_native_protocol_bindings SET payload_json = "
             "jsonb_set(payload_json, '{ap_tenant_id}', '\"tenant-2\"') WHERE task_id = 'task-1'");
       },
       "", Error()},
      {"a malformed earlier cursor", nullptr,
       [&] {
         // A broken cursor in the history does not stop the new run from starting; it counts as
         // having none.
         Exec("UPDATE agent_platform_runs SET last_platform_sse_id = 'x' WHERE run_id = 'run-1'");
       },
       "", Error()},
      {"no earlier run", nullptr,
       [&] { Exec("UPDATE agent_platform_conversations SET last_run_id = 'run-9'"); }, "", Error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs between BEGIN and ROLLBACK, so its changes to the stored rows are gone before
    // the next one starts from the same history.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "BEGIN"));
    if (c.state) c.state();
    // The edit works on copies, since task and run are shared by all cases.
    AgentPlatformTaskPO t = task;
    AgentPlatformRunPO r = run;
    std::string ap = "ap-conversation-1";
    if (c.edit) c.edit(t, r, ap);
    // The context is read from the edited copy, so a case that replaces the run's context also
    // changes this argument.
    Result<std::string> got =
        NativeProtocolInitialCursor(store_, ctx_, t, r, r.ContinuationContextJSON.text, ap);
    if (c.err) {
      EXPECT_TRUE(ErrorOf(got).Is(c.err)) << (got ? *got : got.error().Text());
    } else {
      ZELNOR_ASSERT_OK(got);
      EXPECT_EQ(*got, c.want);
    }
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "ROLLBACK"));
  }
}

// Covers the rules in the order in which they are tried, then the lookups, then malformed ids. A
// case that expects a conflict differs from the qualifying earlier task in a single respect, so it
// shows which condition ruled it out.
TEST_F(PhysicalSessionTest, ClassificationTable) {
  nativeprotocol::PreparedRequest p = Prepare("op-1", 1);
  testsupport::SessionLookupDouble knows;
  // ap-current is given the one role of the three that a lookup may not assign.
  knows.roles = {{"ap-known", "historical"}, {"ap-current", "current"}, {"ap-edge", "boundary"}};
  testsupport::SessionLookupDouble empty;
  testsupport::SessionLookupDouble failing;
  // An error the classification does not itself produce, so finding it in the result shows that
  // lookup errors pass through unchanged.
  failing.fail = ErrNativeProtocolNotSelected;
  struct Case {
    std::string name;
    std::string observed;
    std::function<void()> state;
    std::vector<NativeProtocolSessionLookup> lookups;
    std::string want;
    Error err;
  };
  // The first three cases observe the same session while its state grows: "current" at first,
  // "boundary" once it is paused, and "historical" once the metadata also names it as the fork's
  // source.
  const std::vector<Case> cases = {
      {"the invocation's own session", "ap-session-1", nullptr, {}, "current", Error()},
      {"its own session once paused",
       "ap-session-1",
       [&] { PauseOn({ApprovalCall("a1", p.Request.ID)}); },
       {},
       "boundary",
       Error()},
      {"the fork bootstrap session, also its own",
       "ap-session-1",
       [&] {
         PauseOn({ApprovalCall("a1", p.Request.ID)});
         // The stored id is padded on purpose, since the comparison trims it. The metadata stays
         // in place for the later cases, which is harmless because none of them expects an answer
         // for this id.
         Exec(
             "UPDATE agent_platform_conversations SET metadata_json = "
             "'{\"fork_bootstrap_session_id\":\" ap-session-1 \"}'");
       },
       {},
       "historical",
       Error()},
      {"a session of another run",
       "ap-old",
       [&] {
         // Only the run is inserted, not its task. The historical pause query joins tasks and
         // could not find it, so the answer must come from the count of other runs.
         AgentPlatformTaskPO t = NewRunningTask("task-9");
         t.ThreadID = "th-task-1";
         t.ConversationID = "conversation-1";
         AgentPlatformRunPO r = NewTaskRun(t, "completed");
         r.PlatformConversationID = "ap-conversation-1";
         r.PlatformSessionID = "ap-old";
         ZELNOR_ASSERT_OK(db_.Create(ctx_, &r));
       },
       {},
       "historical",
       Error()},
      {"a paused session of an earlier native task",
       "ap-session-a",
       [&] { PauseIn(SeedFinishedTask("task-a", Binding()), "ap-session-a"); },
       {},
       "historical",
       Error()},
      {"the same with another tenant",
       "ap-session-b",
       [&] {
         // The start contract is derived from this same binding and agrees with it, so what rules
         // the task out is the difference from the current tenant.
         nativeprotocol::NativeProtocolBinding b = Binding();
         b.APTenantID = "tenant-2";
         PauseIn(SeedFinishedTask("task-b", b), "ap-session-b");
       },
       {},
       "",
       ErrConflict},
      {"the same on a lane without shared history",
       "ap-session-c",
       [&] {
         // As with the tenant, binding and start agree with each other; only the lane differs from
         // the current one.
         nativeprotocol::NativeProtocolBinding b = Binding();
         b.BackendLane = "environment=dev;runtime_queue=tob-native";
         PauseIn(SeedFinishedTask("task-c", b), "ap-session-c");
       },
       {},
       "",
       ErrConflict},
      {"the same with a binding its start does not carry",
       "ap-session-d",
       [&] {
         // Here the binding equals the current one and the start lacks a tool, so only the
         // comparison between binding and start contract can rule the task out.
         nativeprotocol::NativeProtocolBinding start = Binding();
         start.AllowedTools.erase("plain_tool");
         PauseIn(SeedFinishedTask("task-d", Binding(), StartContext(start)), "ap-session-d");
       },
       {},
       "",
       ErrConflict},
      {"an unfinished earlier task",
       "ap-session-e",
       [&] {
         // The status stays "completed", which shows that a missing finish time is enough to
         // exclude the task.
         PauseIn(SeedFinishedTask("task-e", Binding()), "ap-session-e");
         Exec("UPDATE agent_platform_tasks SET finished_at = NULL WHERE task_id = 'task-e'");
       },
       {},
       "",
       ErrConflict},
      {"an unknown session without lookups", "ap-unknown", nullptr, {}, "", ErrConflict},
      {"a lookup that knows it",
       "ap-known",
       nullptr,
       {empty.Lookup(), nullptr, knows.Lookup()},
       "historical",
       Error()},
      {"a lookup that says boundary", "ap-edge", nullptr, {knows.Lookup()}, "boundary", Error()},
      {"a lookup that says current",
       "ap-current",
       nullptr,
       {knows.Lookup(), knows.Lookup()},
       "",
       ErrConflict},
      {"a failing lookup",
       "ap-unknown",
       nullptr,
       {failing.Lookup()},
       "",
       ErrNativeProtocolNotSelected},
      {"a padded id", "ap-session-1 ", nullptr, {}, "", ErrInvalid},
      {"a 513-byte id", std::string(513, 's'), nullptr, {}, "", ErrInvalid},
  };
  // The states build on each other: each case after the first three observes a session of its own.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.state) c.state();
    Result<NativeProtocolPhysicalRole> got = Classify(c.observed, c.lookups);
    if (c.err) {
      EXPECT_TRUE(ErrorOf(got).Is(c.err)) << (got ? *got : got.error().Text());
    } else {
      ZELNOR_ASSERT_OK(got);
      EXPECT_EQ(*got, c.want);
    }
  }
  // ap-current appears once although its case lists the same lookup twice: the first answer ends
  // the search even when its role is refused. The order is that of the cases.
  EXPECT_EQ(knows.asked, (std::vector<std::string>{"ap-known", "ap-edge", "ap-current"}));
}

TEST_F(PhysicalSessionTest, ForkBootstrapSessions) {
  struct Case {
    std::string name, metadata, observed, conversation;
    bool want;
    Error err;
  };
  // The number 7 is observed as "7" to show that the member is not converted to text. The case
  // with the missing conversation uses a matching session id, so only the row lookup can make it
  // false.
  const std::vector<Case> cases = {
      {"the bootstrap session", R"({"fork_bootstrap_session_id":"ap-fork"})", "ap-fork",
       "conversation-1", true, Error()},
      {"trimmed on both sides", R"({"fork_bootstrap_session_id":" ap-fork"})", "ap-fork ",
       "conversation-1", true, Error()},
      {"another session", R"({"fork_bootstrap_session_id":"ap-fork"})", "ap-other",
       "conversation-1", false, Error()},
      {"a blank id", R"({"fork_bootstrap_session_id":"ap-fork"})", "  ", "conversation-1", false,
       Error()},
      {"no bootstrap member", R"({"platform_preset_id":"preset-1"})", "ap-fork", "conversation-1",
       false, Error()},
      {"a member that is not a string", R"({"fork_bootstrap_session_id":7})", "7", "conversation-1",
       false, Error()},
      {"a blank bootstrap member", R"({"fork_bootstrap_session_id":"  "})", "ap-fork",
       "conversation-1", false, Error()},
      {"no such conversation", R"({"fork_bootstrap_session_id":"ap-fork"})", "ap-fork",
       "conversation-9", false, Error()},
      {"metadata that is not an object", R"([1])", "ap-fork", "conversation-1", false, ErrInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the metadata of conversation-1, so the cases do not depend on each
    // other.
    ZELNOR_ASSERT_OK(db_.Model<AgentPlatformConversationPO>()
                         .Where("id = ?", "conversation-1")
                         .UpdateColumns(ctx_, {{"metadata_json", orm::Json(c.metadata)}}));
    // Project, thread and runtime conversation are those of the seeded row. All of them are part
    // of the filter, and a wrong one would turn every expected true into false.
    Result<bool> got = IsAgentPlatformConversationForkBootstrapSession(
        store_, ctx_, c.conversation, "p1", "th-task-1", "ap-conversation-1", c.observed);
    if (c.err) {
      EXPECT_TRUE(ErrorOf(got).Is(c.err));
    } else {
      ZELNOR_ASSERT_OK(got);
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The role must be settled before the cursor moves, whether a lookup settles it or nothing does.
TEST_F(PhysicalSessionTest, PhysicalAcknowledgementClassifiesFirst) {
  testsupport::SessionLookupDouble knows;
  knows.roles = {{"ap-known", "historical"}};
  Result<std::string> c = AcknowledgeNativeProtocolPhysical(store_, ctx_, Route(), Invocation(),
                                                            "ap-known", "3-0", {knows.Lookup()});
  ZELNOR_ASSERT_OK(c);
  EXPECT_EQ(*c, "3-0");
  // An unknown session moves nothing.
  EXPECT_TRUE(ErrorOf(AcknowledgeNativeProtocolPhysical(store_, ctx_, Route(), Invocation(),
                                                        "ap-unknown", "4-0"))
                  .Is(ErrConflict));
  // 4-0 is ahead of the stored 3-0 and would have been accepted, so the unchanged cursors show
  // that the failed classification stopped it.
  EXPECT_EQ(Run().LastPlatformSSEID, "3-0");
  EXPECT_EQ(Conversation().LastPlatformSSEID, "3-0");
}

// The run's cursor is a position in its runtime conversation's stream, whichever session an entry
// came from: a historical session's entry acknowledges its position, and the current session's
// older entry after it moves nothing back.
TEST_F(PhysicalSessionTest, AHistoricalSessionsEntryAcknowledgesItsStreamPosition) {
  testsupport::SessionLookupDouble knows;
  knows.roles = {{"ap-known", "historical"}};
  ZELNOR_ASSERT_OK(Ack("9-0", db_));
  // The positions compare as numbers: as text "10-0" would sort before "9-0" and the cursor would
  // not move.
  Result<std::string> c = AcknowledgeNativeProtocolPhysical(store_, ctx_, Route(), Invocation(),
                                                            "ap-known", "10-0", {knows.Lookup()});
  ZELNOR_ASSERT_OK(c);
  EXPECT_EQ(*c, "10-0");
  // 9-5 is newer than the 9-0 this test began with but older than 10-0, so the call succeeds and
  // returns the stored cursor.
  c = AcknowledgeNativeProtocolPhysical(store_, ctx_, Route(), Invocation(), "ap-session-1", "9-5",
                                        {knows.Lookup()});
  ZELNOR_ASSERT_OK(c);
  EXPECT_EQ(*c, "10-0");
  EXPECT_EQ(Run().LastPlatformSSEID, "10-0");
  EXPECT_EQ(Conversation().LastPlatformSSEID, "10-0");
}

// Each call has well-formed arguments, so nothing but the finished context keeps it from sending a
// statement.
TEST_F(PhysicalSessionTest, DoneContextsSendNothing) {
  AgentPlatformTaskPO task = NewRunningTask("task-1");
  testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"AcknowledgeNativeProtocolControl",
           [&](const Context& c) {
             return ErrorOf(
                 AcknowledgeNativeProtocolControl(store_, c, Route(), Invocation(), "1-0"));
           }},
          {"AcknowledgeNativeProtocolPhysical",
           [&](const Context& c) {
             return ErrorOf(AcknowledgeNativeProtocolPhysical(store_, c, Route(), Invocation(),
                                                              "ap-session-1", "1-0"));
           }},
          {"ClassifyNativeProtocolPhysical",
           [&](const Context& c) {
             return ErrorOf(
                 ClassifyNativeProtocolPhysical(store_, c, Route(), Invocation(), "ap-x"));
           }},
          {"IsAgentPlatformConversationForkBootstrapSession",
           [&](const Context& c) {
             return ErrorOf(IsAgentPlatformConversationForkBootstrapSession(
                 store_, c, "conversation-1", "p1", "th-task-1", "ap-conversation-1", "ap-x"));
           }},
      });
}

// A cursor acknowledgement moves the run's cursor and the conversation's under the routing locks
// and the conversation row's, in one transaction: a fault at any statement, or a backend ended
// before it, moves neither.
TEST_F(PhysicalSessionTest, AtomicitySweep) {
  // The setup seeds the task again for each row, so a run of the operation does not start from a
  // cursor that an earlier one has moved. The operation uses the session it is given, which lets
  // the sweep place faults among its statements.
  const std::vector<testsupport::SweepRow> rows = {
      {
          .operation = "AcknowledgeNativeProtocolControl",
          .tables = SweptTables(),
          .setup = [&](const Context&) { return ReseedTask(true); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return testsupport::SweepStatus(AcknowledgeNativeProtocolControl(
                Database(s, false), ctx, Route(), Invocation(), "5-0"));
          },
      },
      {
          .operation = "AcknowledgeNativeProtocolPhysical",
          .tables = SweptTables(),
          .setup = [&](const Context&) { return ReseedTask(true); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The lookup double is created inside the operation, so its list of asked ids starts
            // empty each time it runs.
            testsupport::SessionLookupDouble knows;
            knows.roles = {{"ap-known", "historical"}};
            return testsupport::SweepStatus(
                AcknowledgeNativeProtocolPhysical(Database(s, false), ctx, Route(), Invocation(),
                                                  "ap-known", "3-0", {knows.Lookup()}));
          },
      },
  };
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("nativeprotocol cursors", rows);
}

}  // namespace
}  // namespace zelnor::database
