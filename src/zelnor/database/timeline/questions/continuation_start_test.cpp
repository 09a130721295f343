/*
 * Runs the two steps that start a dispatched run against a test database. The prepare step locks
 * the rows and stores a dispatch marker in the command's LastErrorCode; the persist step accepts
 * the start only under that same marker and attempt, then writes the platform identity and marks
 * the run running. A run whose context carries a native protocol start contract also gets its task
 * bound in the same transaction. The fixture seeds one task, run and command and records the
 * statements sent, and tests compare a text dump of the tables before and after a call to show
 * that a refusal wrote nothing.
 */
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/context.h"
#include "zelnor/common/plombilling/plombilling.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/nativeprotocol/records.h"
#include "zelnor/database/timeline/questions/continuations.h"
#include "zelnor/database/timeline/questions/questions_testing.h"
#include "zelnor/database/timeline/tasks/json.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

namespace plom = common::plombilling;

// The native protocol start contract of the task's first run, as stored in its context.
constexpr std::string_view kStartContractJSON =
    R"({"allowed_tools":{"ask_user_question":"approval"},"ap_base_url":"https://ap.example.test",)"
    R"("ap_preset_id":"preset-1","ap_tenant_id":"tenant-1",)"
    R"("backend_lane":"environment=prod;runtime_queue=tob-native","protocol":"native-members-v1"})";

// Two snapshots made here differ only in the owner. That is enough for an accepted context
// carrying "owner-2" to be refused against a stored "owner-1".
std::string startSnapshotJSON(const std::string& owner) {
  plom::Snapshot s;
  s.Version = 1;
  s.KeyID = "key-1";
  s.UserID = 42;
  s.GlobalUID = "g-42";
  s.ProjectID = "project-1";
  s.WorkspaceID = "ws-1";
  s.OwnerID = owner;
  s.ProductScope = "PLOM";
  s.UsageScope = "GENERAL";
  Result<std::string> encoded = plom::Encode(s);
  ZELNOR_EXPECT_OK(encoded);
  // A fatal assertion cannot be used in a function that returns a value. A failed encoding is
  // recorded as a test failure and an empty string goes back to the caller.
  return encoded ? *encoded : std::string();
}

// Task task-1 running on its continuation run run-2 ("created", a child of run-1 that asked),
// whose start command cmd-2 a worker claimed twice ("processing", attempts 2). The run's stored
// context carries a billing snapshot. Native-protocol cases turn the run into the task's root
// run with a start contract and the command into "start_initial".
class ContinuationStartTest : public testsupport::QuestionStoreTest {
 protected:
  using TaskEdit = std::function<void(AgentPlatformTaskPO&)>;
  using RunEdit = std::function<void(AgentPlatformRunPO&)>;
  using CommandEdit = std::function<void(AgentPlatformTaskCommandPO&)>;

  // Fills three rows that are ready for dispatch, lets the edits overwrite fields, then inserts
  // them. An edit that is left out is an empty std::function, which tests false and is skipped.
  // The ids are fixed, so a test that seeds again deletes the three tables first.
  void Seed(const TaskEdit& task = {}, const RunEdit& run = {}, const CommandEdit& command = {}) {
    AgentPlatformTaskPO t;
    t.TaskID = "task-1";
    t.ProjectID = "project-1";
    t.ThreadID = "thread-1";
    t.ConversationID = "conversation-1";
    t.UserID = 42;
    t.ExperienceVersion = 2;
    t.ActivitySchemaVersion = 1;
    t.Status = "running";
    t.Revision = 3;
    t.RootRunID = "run-1";
    t.RootMessageID = "message-1";
    // A run can be dispatched only while it is the task's current run. This must name the seeded
    // run, and SeedNative changes it along with the run id.
    t.CurrentRunID = "run-2";
    t.StartedAt = clock_.StoredNow();
    if (task) task(t);
    AgentPlatformRunPO r;
    r.RunID = "run-2";
    r.TaskID = "task-1";
    r.ConversationID = "conversation-1";
    r.ProjectID = "project-1";
    r.ThreadID = "thread-1";
    r.ParentRunID = "run-1";
    r.RunReason = "question_answer";
    r.SourceQuestionID = "q-1";
    r.InputVisibility = "internal";
    r.RunScope = "main";
    r.ClientRunID = "client-2";
    r.PlatformPresetID = "preset-1";
    r.SkillID = "skill-1";
    r.Status = "created";
    r.ContinuationContextJSON =
        orm::Json(R"({"platform_conversation_id":"ap-conversation-1","question_id":"q-1",)"
                  R"("plom_billing_snapshot":)" +
                  startSnapshotJSON("owner-1") + "}");
    if (run) run(r);
    AgentPlatformTaskCommandPO c;
    c.CommandID = "cmd-2";
    c.TaskID = "task-1";
    c.CommandType = "start_continuation";
    c.IdempotencyKey = "question_answer:answer-1";
    c.PayloadJSON = orm::Json(R"({"run_id":"run-2"})");
    c.Status = "processing";
    // The default attempt of the Prepare and Persist helpers is this same 2. Changing one without
    // the other would turn every default call into a stale one.
    c.Attempts = 2;
    if (command) command(c);
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &t));
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &r));
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &c));
    // Forgets the inserts, so that statement counts and positions in a test start with the first
    // call after seeding.
    statements_.Clear();
  }

  // The task's first run with a start contract, started by a "start_initial" command.
  void SeedNative(const TaskEdit& task = {}, const RunEdit& run = {}) {
    // Builds on Seed and applies its own changes before the caller's edits, so a test can still
    // override them. The command cannot be edited from outside.
    Seed(
        [&](AgentPlatformTaskPO& t) {
          // The first run becomes the current one, as the run row below is renamed to run-1.
          t.CurrentRunID = "run-1";
          if (task) task(t);
        },
        [&](AgentPlatformRunPO& r) {
          r.RunID = "run-1";
          r.ParentRunID.clear();
          r.RunReason = "initial";
          r.RunScope = "task";
          r.ContinuationContextJSON = orm::Json(NativeContext());
          if (run) run(r);
        },
        [](AgentPlatformTaskCommandPO& c) {
          c.CommandID = "cmd-1";
          c.CommandType = "start_initial";
        });
  }
  // The same text serves as the stored context and as the accepted one. A native start needs the
  // contract on both sides, and this keeps the two identical.
  static std::string NativeContext() {
    return R"({"native_protocol_start":)" + std::string(kStartContractJSON) + "}";
  }

  // Every row of the tables these operations touch, as text.
  std::string State() {
    // Comparing this text before and after a call reveals inserts and deletes as well as updates.
    // It also covers the event and binding tables, which Seed does not fill.
    return DumpTables({"agent_platform_tasks", "agent_platform_runs",
                       "agent_platform_task_commands", "agent_platform_activity_events",
                       "agent_platform_native_protocol_bindings"});
  }

  // A failed lookup is recorded and a default row is returned, so the caller's own expectations
  // then fail too.
  AgentPlatformRunPO Run(const std::string& id = "run-2") {
    AgentPlatformRunPO run;
    Status st = db_.Model<AgentPlatformRunPO>().Where("run_id = ?", id).First(ctx_, &run);
    ZELNOR_EXPECT_OK(st);
    return run;
  }
  AgentPlatformTaskCommandPO Command(const std::string& id = "cmd-2") {
    AgentPlatformTaskCommandPO command;
    Status st =
        db_.Model<AgentPlatformTaskCommandPO>().Where("command_id = ?", id).First(ctx_, &command);
    ZELNOR_EXPECT_OK(st);
    return command;
  }
  // A fatal assertion leaves only this helper. The calling test goes on with the tables as they
  // are.
  void Exec(const std::string& sql) {
    Result<int64_t> n = db_.Exec(ctx_, sql);
    ZELNOR_ASSERT_OK(n);
  }

  // The marker comes first here because tests vary it most; the ids follow in the order run,
  // command, task. The call underneath takes task, run, command, so arguments must not be copied
  // across by position.
  Result<bool> Prepare(const std::string& marker, int64_t attempt = 2,
                       const std::string& run = "run-2", const std::string& command = "cmd-2",
                       const std::string& task = "task-1") {
    return PrepareAgentPlatformContinuationDispatch(store_, ctx_, task, run, command, attempt,
                                                    marker, Later());
  }
  // The boolean is not a sign of success. An accepted start has a value; true in it says that the
  // task is to be stopped after the start, false that it may carry on.
  Result<bool> Persist(const std::string& marker, const std::string& conversation = "ap-conv-2",
                       const std::string& session = "ap-session-2",
                       const std::string& accepted = R"({"platform_conversation_id":"ap-conv-2"})",
                       int64_t attempt = 2, const std::string& run = "run-2",
                       const std::string& command = "cmd-2", const std::string& task = "task-1") {
    return PersistAgentPlatformContinuationStart(store_, ctx_, task, run, command, attempt, marker,
                                                 conversation, session, "stream-2", accepted,
                                                 Later());
  }
  // A time after the rows were written, so that a write shows.
  Time Later() const { return clock_.StoredNow().Add(std::chrono::minutes(5)); }

  // Counts statements whose text begins with UPDATE. A SELECT that ends in FOR UPDATE is not
  // counted, so row locks do not look like writes.
  size_t Updates() {
    size_t n = 0;
    for (const std::string& sql : statements_.Sql()) n += sql.starts_with("UPDATE") ? 1 : 0;
    return n;
  }
};

TEST_F(ContinuationStartTest, PrepareStoresTheMarkerWhenTheDispatchIsReady) {
  Seed();
  Result<bool> ready = Prepare("dispatch-1");
  ZELNOR_ASSERT_OK(ready);
  EXPECT_TRUE(*ready);
  AgentPlatformTaskCommandPO command = Command();
  // The marker sits in the error code column while the command is being processed. Persist later
  // compares its own marker with this value.
  EXPECT_EQ(command.LastErrorCode, "dispatch-1");
  EXPECT_EQ(command.UpdatedAt, Later());
  EXPECT_EQ(command.Status, "processing");
  // Preparing does not claim the command again: status and attempts stay as the worker left them.
  EXPECT_EQ(command.Attempts, 2);
  EXPECT_EQ(Run().Status, "created");
  // Task, run and command are locked in this order.
  std::vector<std::string> sql = statements_.Sql();
  // The locks are at positions 1 to 3, after the first recorded statement. The size is asserted
  // first because indexing past the end of a vector is undefined. A fixed lock order matters
  // because transactions taking the same rows in different orders can deadlock.
  ASSERT_GE(sql.size(), 4u);
  EXPECT_NE(sql[1].find("agent_platform_tasks"), std::string::npos) << sql[1];
  EXPECT_NE(sql[2].find("agent_platform_runs"), std::string::npos) << sql[2];
  EXPECT_NE(sql[3].find("agent_platform_task_commands"), std::string::npos) << sql[3];
  for (size_t i = 1; i <= 3; ++i) {
    EXPECT_NE(sql[i].find("FOR UPDATE"), std::string::npos);
  }
}

// Not ready is an ordinary answer here, not an error: the result holds a value and that value is
// false.
TEST_F(ContinuationStartTest, PrepareAnswersNotReadyAndWritesNothing) {
  struct Case {
    const char* name;
    TaskEdit task;
    RunEdit run;
    CommandEdit command;
    int64_t attempt = 2;
  };
  // Attempts 1 and 3 are both refused against the stored 2, so the match is exact and not a lower
  // bound. With a cancel request and dispatch-0 stored, dispatch-1 is refused as well; a stored
  // marker helps only the dispatch it names.
  const std::vector<Case> cases = {
      {"stale attempt", {}, {}, {}, 1},
      {"attempt ahead", {}, {}, {}, 3},
      {"run already running", {}, [](AgentPlatformRunPO& r) { r.Status = "running"; }, {}},
      {"run completed", {}, [](AgentPlatformRunPO& r) { r.Status = "completed"; }, {}},
      {"task waiting", [](AgentPlatformTaskPO& t) { t.Status = "waiting_user"; }, {}, {}},
      {"task canceled", [](AgentPlatformTaskPO& t) { t.Status = "canceled"; }, {}, {}},
      {"task on another run", [](AgentPlatformTaskPO& t) { t.CurrentRunID = "run-1"; }, {}, {}},
      {"cancel requested",
       [](AgentPlatformTaskPO& t) { t.CancelRequestedAt = Time::FromUnix(1, 0); },
       {},
       {}},
      {"cancel requested after another dispatch",
       [](AgentPlatformTaskPO& t) { t.CancelRequestedAt = Time::FromUnix(1, 0); },
       {},
       [](AgentPlatformTaskCommandPO& c) { c.LastErrorCode = "dispatch-0"; }},
      {"command pending", {}, {}, [](AgentPlatformTaskCommandPO& c) { c.Status = "pending"; }},
      {"command settled", {}, {}, [](AgentPlatformTaskCommandPO& c) { c.Status = "succeeded"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Seed inserts the same ids for each case, so the earlier rows have to go first.
    Exec("DELETE FROM agent_platform_tasks");
    Exec("DELETE FROM agent_platform_runs");
    Exec("DELETE FROM agent_platform_task_commands");
    Seed(c.task, c.run, c.command);
    const std::string before = State();
    Result<bool> ready = Prepare("dispatch-1", c.attempt);
    ZELNOR_ASSERT_OK(ready);
    EXPECT_FALSE(*ready);
    // The dump alone would miss an update that writes back equal values, so the statements are
    // counted too.
    EXPECT_EQ(Updates(), 0u);
    EXPECT_EQ(State(), before);
  }
}

TEST_F(ContinuationStartTest, ACancelRequestBlocksEveryDispatchButTheOnePrepared) {
  Seed();
  ASSERT_TRUE(Prepare("dispatch-1").value_or(false));
  Exec("UPDATE agent_platform_tasks SET cancel_requested_at = now()");
  // Repeating the call with the stored marker is still answered ready after the cancel request. A
  // worker that lost the first answer can therefore ask again.
  Result<bool> again = Prepare("dispatch-1");
  ZELNOR_ASSERT_OK(again);
  EXPECT_TRUE(*again);
  Result<bool> other = Prepare("dispatch-2");
  ZELNOR_ASSERT_OK(other);
  EXPECT_FALSE(*other);
  // The refused dispatch-2 must not replace the marker, or the persist below would no longer match
  // its own dispatch.
  EXPECT_EQ(Command().LastErrorCode, "dispatch-1");
  // The dispatch prepared before the request may still be persisted; the task is then to stop.
  Result<bool> cancelAfterStart = Persist("dispatch-1");
  ZELNOR_ASSERT_OK(cancelAfterStart);
  // The run is started and the cancel request is reported through the true value, leaving the stop
  // to the caller.
  EXPECT_TRUE(*cancelAfterStart);
  EXPECT_EQ(Run().Status, "running");
}

TEST_F(ContinuationStartTest, MissingRowsAreNotFoundAndNothingIsWritten) {
  Seed();
  // A second task with a run and a command of its own, which task-1's calls must not reach.
  AgentPlatformTaskPO other;
  // These rows are complete enough to be found by run or command id alone. Only a lookup that also
  // filters by task fails to reach them.
  other.TaskID = "task-9";
  other.Status = "running";
  other.CurrentRunID = "run-9";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &other));
  AgentPlatformRunPO otherRun;
  otherRun.RunID = "run-9";
  otherRun.TaskID = "task-9";
  otherRun.Status = "created";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &otherRun));
  AgentPlatformTaskCommandPO otherCommand = Command();
  otherCommand.CommandID = "cmd-9";
  otherCommand.TaskID = "task-9";
  otherCommand.IdempotencyKey = "question_answer:answer-9";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &otherCommand));
  // The dispatch is prepared with the right ids first. The persist calls below then have a
  // matching marker and attempt, and can fail only because a row is not found.
  ASSERT_TRUE(Prepare("dispatch-1").value_or(false));
  const std::string before = State();

  struct Case {
    const char* name;
    std::string task, run, command;
  };
  // Each case spoils one id and keeps the other two valid, so the lookups are tested separately.
  // An empty id is reported like an unknown one.
  const std::vector<Case> cases = {
      {"no task id", "", "run-2", "cmd-2"},
      {"unknown task", "task-0", "run-2", "cmd-2"},
      {"no run id", "task-1", "", "cmd-2"},
      {"run of another task", "task-1", "run-9", "cmd-2"},
      {"no command id", "task-1", "run-2", ""},
      {"command of another task", "task-1", "run-2", "cmd-9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The marker is the one already stored, so a successful lookup would answer ready instead of
    // failing.
    Result<bool> ready = Prepare("dispatch-1", 2, c.run, c.command, c.task);
    ASSERT_FALSE(ready.has_value());
    EXPECT_TRUE(ready.error().Is(orm::ErrRecordNotFound)) << ready.error().Text();
    Result<bool> persisted =
        Persist("dispatch-1", "ap-conv-2", "ap-session-2",
                R"({"platform_conversation_id":"ap-conv-2"})", 2, c.run, c.command, c.task);
    ASSERT_FALSE(persisted.has_value());
    EXPECT_TRUE(persisted.error().Is(orm::ErrRecordNotFound)) << persisted.error().Text();
    EXPECT_EQ(State(), before);
  }
}

TEST_F(ContinuationStartTest, PersistStartsTheRunKeepingItsBillingSnapshot) {
  Seed();
  ASSERT_TRUE(Prepare("dispatch-1").value_or(false));
  // The accepted context brings no billing snapshot. The one already stored on the run has to be
  // carried over into the context that replaces it.
  Result<bool> cancelAfterStart = Persist("dispatch-1", "ap-conv-2", "ap-session-2",
                                          R"({"platform_conversation_id":"ap-conv-2","step":2})");
  ZELNOR_ASSERT_OK(cancelAfterStart);
  EXPECT_FALSE(*cancelAfterStart);

  AgentPlatformRunPO run = Run();
  EXPECT_EQ(run.Status, "running");
  EXPECT_EQ(run.PlatformConversationID, "ap-conv-2");
  EXPECT_EQ(run.PlatformSessionID, "ap-session-2");
  EXPECT_EQ(run.PlatformStreamKey, "stream-2");
  EXPECT_EQ(run.PlatformStatus, "");
  EXPECT_EQ(run.UpdatedAt, Later());
  Result<std::string> snapshot = plom::ReadJSON(run.ContinuationContextJSON.text);
  ZELNOR_ASSERT_OK(snapshot);
  // The snapshot is compared by JSON value, because encoding it again may change the text without
  // changing its meaning.
  EXPECT_TRUE(AgentPlatformJSONSemanticallyEqual(*snapshot, startSnapshotJSON("owner-1")))
      << *snapshot;
  // "step" occurs only in the accepted context, so finding it proves that the new context was
  // stored and not just the old one kept.
  EXPECT_NE(run.ContinuationContextJSON.text.find("\"step\""), std::string::npos);
  // Settling the command is the worker's business.
  AgentPlatformTaskCommandPO command = Command();
  EXPECT_EQ(command.Status, "processing");
  // The marker stays after the start. Clearing it would turn the replay below into a state
  // conflict.
  EXPECT_EQ(command.LastErrorCode, "dispatch-1");

  // A replay with the same identity writes nothing to the run, whatever else it carries.
  const std::string before = State();
  statements_.Clear();
  // Called directly because the helper fixes the stream key and the time. The conversation,
  // session, marker and attempt are repeated, while the stream, the step (3 instead of 2) and the
  // time differ; none of these may reach the run.
  cancelAfterStart = PersistAgentPlatformContinuationStart(
      store_, ctx_, "task-1", "run-2", "cmd-2", 2, "dispatch-1", "ap-conv-2", "ap-session-2",
      "stream-other", R"({"platform_conversation_id":"ap-conv-2","step":3})",
      Later().Add(std::chrono::hours(1)));
  ZELNOR_ASSERT_OK(cancelAfterStart);
  EXPECT_FALSE(*cancelAfterStart);
  EXPECT_EQ(Updates(), 0u);
  EXPECT_EQ(State(), before);
}

TEST_F(ContinuationStartTest, PersistOutsideThePreparedDispatchIsAStateConflict) {
  struct Case {
    const char* name;
    // Applied between the two steps, as if another worker had changed the command in the meantime.
    CommandEdit command;  // after the prepare
    std::string marker = "dispatch-1";
    int64_t attempt = 2;
    bool prepare = true;
  };
  // "claimed again" raises the stored attempts to 3 while the caller still says 2, so the worker
  // that lost its claim cannot start the run even though its marker still matches.
  const std::vector<Case> cases = {
      {"never prepared", {}, "dispatch-1", 2, false},
      {"another marker", {}, "dispatch-2"},
      {"stale attempt", {}, "dispatch-1", 1},
      {"claimed again", [](AgentPlatformTaskCommandPO& c) { c.Attempts = 3; }},
      {"command settled", [](AgentPlatformTaskCommandPO& c) { c.Status = "failed"; }},
      {"command back to pending", [](AgentPlatformTaskCommandPO& c) { c.Status = "pending"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM agent_platform_tasks");
    Exec("DELETE FROM agent_platform_runs");
    Exec("DELETE FROM agent_platform_task_commands");
    Seed();
    if (c.prepare) {
      ASSERT_TRUE(Prepare("dispatch-1").value_or(false));
    }
    if (c.command) {
      AgentPlatformTaskCommandPO command = Command();
      c.command(command);
      // Only status and attempts are written back. A case that edits another field of the command
      // would need its column added here.
      Result<int64_t> n = db_.Model<AgentPlatformTaskCommandPO>()
                              .Where("command_id = ?", "cmd-2")
                              .UpdateColumns(ctx_, orm::ColumnMap{{"status", command.Status},
                                                                  {"attempts", command.Attempts}});
      ZELNOR_ASSERT_OK(n);
    }
    const std::string before = State();
    Result<bool> persisted = Persist(c.marker, "ap-conv-2", "ap-session-2",
                                     R"({"platform_conversation_id":"ap-conv-2"})", c.attempt);
    ASSERT_FALSE(persisted.has_value());
    // Prepare answers false for a stale attempt, but persist returns an error: by then the
    // platform has accepted a start that the rows no longer allow.
    EXPECT_TRUE(persisted.error().Is(ErrAgentPlatformQuestionStateConflict))
        << persisted.error().Text();
    EXPECT_EQ(State(), before);
  }
}

TEST_F(ContinuationStartTest, PersistRefusesWrongStatesAndInputsWithNothingWritten) {
  struct Case {
    const char* name;
    bool native = false;
    RunEdit run;    // applied to the stored run after the prepare
    TaskEdit task;  // likewise to the task
    std::string conversation = "ap-conv-2";
    std::string session = "ap-session-2";
    std::string accepted = R"({"platform_conversation_id":"ap-conv-2"})";
    // An unset Error tests false, and the case is then judged by its text. A case gives one or the
    // other.
    Error sentinel;            // the error's identity, or
    std::string text;          // its text
    CommandEdit command = {};  // at seeding
  };
  const Error conflict = ErrAgentPlatformQuestionStateConflict;
  const std::string nativeAccepted = NativeContext();
  // Storing {"a":1} takes the billing snapshot off the run, which brings later checks into reach.
  // An empty accepted context and one of two spaces are refused differently: the first by a plain
  // message, the second as nativeprotocol::ErrInvalid. Broken JSON is an invalid snapshot whether
  // or not the run has one stored.
  const std::vector<Case> cases = {
      {"run finished meanwhile",
       false,
       [](AgentPlatformRunPO& r) { r.Status = "failed"; },
       {},
       "ap-conv-2",
       "ap-session-2",
       R"({})",
       conflict},
      {"run running on another session",
       false,
       [](AgentPlatformRunPO& r) {
         // The run already runs on ap-conv-2 but with ap-session-1. A replay must match both
         // conversation and session, so this start with ap-session-2 is a conflict.
         r.Status = "running";
         r.PlatformConversationID = "ap-conv-2";
         r.PlatformSessionID = "ap-session-1";
       },
       {},
       "ap-conv-2",
       "ap-session-2",
       R"({})",
       conflict},
      {"task moved to another run",
       false,
       {},
       [](AgentPlatformTaskPO& t) { t.CurrentRunID = "run-1"; },
       "ap-conv-2",
       "ap-session-2",
       R"({})",
       conflict},
      {"blank runtime conversation",
       false,
       {},
       {},
       " ",
       "ap-session-2",
       R"({})",
       Error(),
       "persist continuation start: complete platform identity is required"},
      {"blank runtime session",
       false,
       {},
       {},
       "ap-conv-2",
       "\t",
       R"({})",
       Error(),
       "persist continuation start: complete platform identity is required"},
      {"no accepted context",
       false,
       [](AgentPlatformRunPO& r) { r.ContinuationContextJSON = orm::Json(R"({"a":1})"); },
       {},
       "ap-conv-2",
       "ap-session-2",
       "",
       Error(),
       "persist continuation start: accepted continuation context is required"},
      {"accepted context of white space",
       false,
       [](AgentPlatformRunPO& r) { r.ContinuationContextJSON = orm::Json(R"({"a":1})"); },
       {},
       "ap-conv-2",
       "ap-session-2",
       "  ",
       nativeprotocol::ErrInvalid},
      {"accepted context not JSON",
       false,
       {},
       {},
       "ap-conv-2",
       "ap-session-2",
       "{\"a\":",
       plom::ErrInvalidSnapshot},
      {"accepted context not JSON, no snapshot",
       false,
       [](AgentPlatformRunPO& r) { r.ContinuationContextJSON = orm::Json(R"({"a":1})"); },
       {},
       "ap-conv-2",
       "ap-session-2",
       "{\"a\":",
       plom::ErrInvalidSnapshot},
      {"accepted context with another billing contract",
       false,
       {},
       {},
       "ap-conv-2",
       "ap-session-2",
       R"({"plom_billing_snapshot":)" + startSnapshotJSON("owner-2") + "}",
       plom::ErrInvalidSnapshot},
      {"start contract on a continuation command",
       false,
       [](AgentPlatformRunPO& r) { r.ContinuationContextJSON = orm::Json(NativeContext()); },
       {},
       "ap-conv-2",
       "ap-session-2",
       nativeAccepted,
       conflict},
      {"start contract accepted but never frozen",
       false,
       [](AgentPlatformRunPO& r) { r.ContinuationContextJSON = orm::Json(R"({"a":1})"); },
       {},
       "ap-conv-2",
       "ap-session-2",
       nativeAccepted,
       nativeprotocol::ErrConflict},
      {"start contract frozen but not accepted",
       true,
       {},
       {},
       "ap-conv-2",
       "ap-session-2",
       R"({"a":1})",
       nativeprotocol::ErrConflict},
      {"start contract with a cursor on another runtime conversation",
       true,
       [](AgentPlatformRunPO& r) {
         // Cursor sse-7 belongs to ap-conv-1, while the start reports ap-conv-2. For a run with a
         // start contract this is refused; without a contract, a cursor of another conversation is
         // cleared and the start goes on.
         r.PlatformConversationID = "ap-conv-1";
         r.LastPlatformSSEID = "sse-7";
       },
       {},
       "ap-conv-2",
       "ap-session-2",
       nativeAccepted,
       conflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM agent_platform_tasks");
    Exec("DELETE FROM agent_platform_runs");
    Exec("DELETE FROM agent_platform_task_commands");
    if (c.native) {
      // For native cases the run's edit goes in with the seed, before the prepare, so it must
      // leave the run in a state that can still be prepared.
      SeedNative({}, c.run);
    } else {
      Seed();
    }
    const std::string run = c.native ? "run-1" : "run-2";
    const std::string command = c.native ? "cmd-1" : "cmd-2";
    // The prepare has to succeed, or persist would refuse for want of a marker and hide the rule
    // under test.
    ASSERT_TRUE(Prepare("dispatch-1", 2, run, command).value_or(false));
    if (c.task) {
      AgentPlatformTaskPO task;
      ZELNOR_ASSERT_OK(
          db_.Model<AgentPlatformTaskPO>().Where("task_id = ?", "task-1").First(ctx_, &task));
      c.task(task);
      // The whole row is read, edited and saved, so the marker on the command and the other task
      // fields stay as the prepare left them.
      ZELNOR_ASSERT_OK(db_.Save(ctx_, &task));
    }
    if (c.run && !c.native) {
      // Edits that a prepare would refuse are made after it.
      AgentPlatformRunPO stored = Run(run);
      c.run(stored);
      ZELNOR_ASSERT_OK(db_.Save(ctx_, &stored));
    }
    const std::string before = State();
    Result<bool> persisted =
        Persist("dispatch-1", c.conversation, c.session, c.accepted, 2, run, command);
    ASSERT_FALSE(persisted.has_value());
    if (c.sentinel) {
      EXPECT_TRUE(persisted.error().Is(c.sentinel)) << persisted.error().Text();
    } else {
      EXPECT_EQ(persisted.error().Text(), c.text);
    }
    // Compared with a dump taken after the edits, so only writes of the refused call could show.
    EXPECT_EQ(State(), before);
  }
}

TEST_F(ContinuationStartTest, AStoredCursorOfAnotherRuntimeConversationIsCleared) {
  struct Case {
    const char* name;
    std::string storedContext;
    std::string conversation;
    std::string wantCursor;
  };
  // The run's own conversation column is empty in these rows, so the stored context decides. With
  // ap-conv-1 stored and ap-conv-2 started, the cursor becomes empty; with ap-conv-2 on both sides
  // sse-7 survives; a context that names no conversation cannot vouch for the cursor, which is
  // cleared.
  const std::vector<Case> cases = {
      {"another runtime conversation", R"({"platform_conversation_id":"ap-conv-1"})", "ap-conv-2",
       ""},
      {"the same runtime conversation", R"({"platform_conversation_id":"ap-conv-2"})", "ap-conv-2",
       "sse-7"},
      {"a context without one", R"({"a":1})", "ap-conv-2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM agent_platform_tasks");
    Exec("DELETE FROM agent_platform_runs");
    Exec("DELETE FROM agent_platform_task_commands");
    Seed({}, [&](AgentPlatformRunPO& r) {
      r.ContinuationContextJSON = orm::Json(c.storedContext);
      r.LastPlatformSSEID = "sse-7";
    });
    ASSERT_TRUE(Prepare("dispatch-1").value_or(false));
    // The accepted context {"b":2} names no conversation either, so the new one is taken from the
    // argument.
    Result<bool> persisted = Persist("dispatch-1", c.conversation, "ap-session-2", R"({"b":2})");
    ZELNOR_ASSERT_OK(persisted);
    AgentPlatformRunPO run = Run();
    EXPECT_EQ(run.Status, "running");
    EXPECT_EQ(run.LastPlatformSSEID, c.wantCursor);
  }
}

TEST_F(ContinuationStartTest, AcceptedStartOfANativeRunBindsTheTaskAndBindsAgainOnReplay) {
  SeedNative();
  ASSERT_TRUE(Prepare("dispatch-1", 2, "run-1", "cmd-1").value_or(false));
  Result<bool> persisted =
      Persist("dispatch-1", "ap-conv-2", "ap-session-2", NativeContext(), 2, "run-1", "cmd-1");
  ZELNOR_ASSERT_OK(persisted);
  EXPECT_FALSE(*persisted);
  EXPECT_EQ(Run("run-1").Status, "running");
  std::vector<AgentPlatformNativeProtocolBindingPO> bindings =
      All<AgentPlatformNativeProtocolBindingPO>("task_id");
  // One row per task is expected, written in the same call that started the run.
  ASSERT_EQ(bindings.size(), 1u);
  EXPECT_NE(bindings[0].PayloadJSON.text.find("ap-conv-2"), std::string::npos);

  const std::string before = State();
  statements_.Clear();
  persisted =
      Persist("dispatch-1", "ap-conv-2", "ap-session-2", NativeContext(), 2, "run-1", "cmd-1");
  ZELNOR_ASSERT_OK(persisted);
  EXPECT_FALSE(*persisted);
  EXPECT_EQ(Updates(), 0u);
  EXPECT_EQ(State(), before);
  // The replay sends no UPDATE, yet some statement must still touch the binding table. The
  // unchanged dump shows that binding again neither adds a row nor alters the first one.
  bool boundAgain = false;
  for (const std::string& sql : statements_.Sql()) {
    boundAgain |= sql.find("agent_platform_native_protocol_bindings") != std::string::npos;
  }
  EXPECT_TRUE(boundAgain);
}

TEST_F(ContinuationStartTest, ConcurrentPersistsOfOneDispatchStartTheRunOnce) {
  SeedNative();
  ASSERT_TRUE(Prepare("dispatch-1", 2, "run-1", "cmd-1").value_or(false));
  constexpr int kWorkers = 8;
  orm::Options options;
  // With one connection per worker, the transactions can really overlap and meet at the row locks.
  // A smaller pool would make some of them queue for a connection instead.
  options.max_open = kWorkers;
  Result<orm::Session> pool = OpenSession(options);
  ZELNOR_ASSERT_OK(pool);
  const Database shared(*pool, false);
  // The deadline bounds the wait for locks, so a deadlock ends in an error instead of a test that
  // never finishes.
  auto [ctx, cancel] = WithTimeout(ctx_, std::chrono::seconds(120));
  // Holds the threads until all eight have arrived, which makes the calls start as close together
  // as possible.
  std::latch start(kWorkers);
  // Sized before the threads start, so each one writes its own element and no lock is needed. The
  // elements are read only after the joins.
  std::vector<Result<bool>> results(kWorkers, false);
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each worker brings its own stream key. A worker that arrives after the winner must treat
      // its call as a replay although the key differs, and must not write it.
      results[i] = PersistAgentPlatformContinuationStart(
          shared, ctx, "task-1", "run-1", "cmd-1", 2, "dispatch-1", "ap-conv-2", "ap-session-2",
          "stream-" + std::to_string(i), NativeContext(), Later());
    });
  }
  for (std::thread& t : workers) t.join();
  for (int i = 0; i < kWorkers; ++i) {
    ZELNOR_ASSERT_OK(results[i]) << i << ": " << results[i].error().Text();
    EXPECT_FALSE(*results[i]);
  }
  // The prepare's update went to the command table, so it does not disturb this count although the
  // statements were not cleared. Exactly one of the eight calls may update the run; the others
  // lock the row, find it running and return.
  size_t runUpdates = 0;
  for (const std::string& sql : statements_.Sql()) {
    runUpdates += sql.starts_with("UPDATE \"agent_platform_runs\"") ? 1 : 0;
  }
  EXPECT_EQ(runUpdates, 1u);
  EXPECT_EQ(Run("run-1").Status, "running");
  EXPECT_EQ(All<AgentPlatformNativeProtocolBindingPO>("task_id").size(), 1u);
}

TEST_F(ContinuationStartTest, AStoppedTaskStillMarksTheRunRunningWithoutBinding) {
  struct Case {
    const char* name;
    // An SQL assignment that is pasted into an UPDATE of the task.
    std::string set;
  };
  // A cancel request id counts as a request even when no request time is stored. The three
  // finished statuses lead to the same answer.
  const std::vector<Case> cases = {
      {"cancel requested", "cancel_requested_at = now()"},
      {"cancel request id only", "cancel_request_id = 'cancel-1'"},
      {"completed", "status = 'completed'"},
      {"failed", "status = 'failed'"},
      {"canceled", "status = 'canceled'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM agent_platform_tasks");
    Exec("DELETE FROM agent_platform_runs");
    Exec("DELETE FROM agent_platform_task_commands");
    SeedNative();
    ASSERT_TRUE(Prepare("dispatch-1", 2, "run-1", "cmd-1").value_or(false));
    // The task is stopped after the prepare, since a stopped task would not be prepared at all.
    Exec("UPDATE agent_platform_tasks SET " + c.set);
    Result<bool> persisted =
        Persist("dispatch-1", "ap-conv-2", "ap-session-2", NativeContext(), 2, "run-1", "cmd-1");
    ZELNOR_ASSERT_OK(persisted);
    // The platform has already accepted the start, so it is recorded on the run to keep the
    // identity needed for stopping it. The true value tells the caller to do so.
    EXPECT_TRUE(*persisted);
    AgentPlatformRunPO run = Run("run-1");
    EXPECT_EQ(run.Status, "running");
    EXPECT_EQ(run.PlatformConversationID, "ap-conv-2");
    // The context holds a valid start contract, so the stopped task is the only reason that no
    // binding is written.
    EXPECT_TRUE(All<AgentPlatformNativeProtocolBindingPO>("task_id").empty());
  }
}

TEST_F(ContinuationStartTest, AFailureAfterTheRunUpdateRollsEverythingBack) {
  // The binding step runs last: a task that cannot be bound undoes the run's start.
  SeedNative([](AgentPlatformTaskPO& t) { t.RootMessageID.clear(); });
  // The prepare does not look at the root message, so the fault first shows in the binding step.
  ASSERT_TRUE(Prepare("dispatch-1", 2, "run-1", "cmd-1").value_or(false));
  std::string before = State();
  statements_.Clear();
  Result<bool> persisted =
      Persist("dispatch-1", "ap-conv-2", "ap-session-2", NativeContext(), 2, "run-1", "cmd-1");
  ASSERT_FALSE(persisted.has_value());
  EXPECT_TRUE(persisted.error().Is(nativeprotocol::ErrConflict)) << persisted.error().Text();
  // One UPDATE was sent, so the run's start had reached the database before the failure. The equal
  // dump below then proves a rollback and not an early refusal.
  EXPECT_EQ(Updates(), 1u);
  EXPECT_EQ(State(), before);

  // A statement failing anywhere in the transaction, the binding's included, leaves the rows as
  // they were.
  Exec("DELETE FROM agent_platform_tasks");
  Exec("DELETE FROM agent_platform_runs");
  Exec("DELETE FROM agent_platform_task_commands");
  SeedNative();
  ASSERT_TRUE(Prepare("dispatch-1", 2, "run-1", "cmd-1").value_or(false));
  before = State();
  const Error injected = Errorf("injected");
  size_t failed = 0;
  // Fails the first statement, then the second, and so on, until a call gets through because `at`
  // lies beyond its last statement. Each failed round must leave the rows prepared, or the next
  // one could not start from the same state.
  for (size_t at = 1;; ++at) {
    SCOPED_TRACE(at);
    // Stops the loop if persist never succeeds, which would otherwise run for ever.
    ASSERT_LT(at, 30u);
    statements_.Clear();
    statements_.FailAt(at, injected);
    persisted =
        Persist("dispatch-1", "ap-conv-2", "ap-session-2", NativeContext(), 2, "run-1", "cmd-1");
    if (persisted.has_value()) {
      statements_.FailAt(0, Error());  // nothing left to fail
      break;
    }
    ++failed;
    // The injected error must keep its identity on the way out, so that callers can still
    // recognise the cause.
    EXPECT_TRUE(persisted.error().Is(injected)) << persisted.error().Text();
    EXPECT_EQ(State(), before);
  }
  EXPECT_GT(failed, 6u) << "the binding's statements come after the run's update";
  // This row comes from the final round, the one that succeeded. Bindings left over from failed
  // rounds would already have shown in the dumps.
  EXPECT_EQ(All<AgentPlatformNativeProtocolBindingPO>("task_id").size(), 1u);

  Exec("DELETE FROM agent_platform_tasks");
  Exec("DELETE FROM agent_platform_runs");
  Exec("DELETE FROM agent_platform_task_commands");
  Seed();
  before = State();
  // Statements are counted from 1 here: the three locks are the second to the fourth, which makes
  // the command's update the fifth. An added statement before it would shift this number.
  statements_.FailAt(5, injected);  // the command's update
  Result<bool> ready = Prepare("dispatch-1");
  ASSERT_FALSE(ready.has_value());
  EXPECT_TRUE(ready.error().Is(injected)) << ready.error().Text();
  EXPECT_EQ(State(), before);
}

TEST_F(ContinuationStartTest, AnEndedContextSendsNothing) {
  Seed();
  auto [done, cancel] = WithCancel(ctx_);
  // The context is ended before either call, so neither may begin its work.
  cancel();
  statements_.Clear();
  Result<bool> ready = PrepareAgentPlatformContinuationDispatch(store_, done, "task-1", "run-2",
                                                                "cmd-2", 2, "dispatch-1", Later());
  ASSERT_FALSE(ready.has_value());
  EXPECT_TRUE(ready.error().Is(context::Canceled)) << ready.error().Text();
  // No dispatch was prepared, so looking at the rows would give a state conflict. Getting Canceled
  // instead shows that the context is consulted first.
  Result<bool> persisted = PersistAgentPlatformContinuationStart(
      store_, done, "task-1", "run-2", "cmd-2", 2, "dispatch-1", "ap-conv-2", "ap-session-2",
      "stream-2", "{}", Later());
  ASSERT_FALSE(persisted.has_value());
  EXPECT_TRUE(persisted.error().Is(context::Canceled)) << persisted.error().Text();
  // Covers both calls: nothing was sent, not even a statement to open a transaction.
  EXPECT_EQ(statements_.Sent(), 0u);
}

}  // namespace
}  // namespace zelnor::database
