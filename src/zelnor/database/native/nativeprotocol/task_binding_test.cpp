/*
 * Runs the task binding against a PostgreSQL session and checks both the returned errors and the
 * statements sent. The fixture stores one task and one run that agree with a matching contract and
 * binding; a test then changes a single value, binds, and looks at the error, the row count or the
 * stored row. Tests that loop over changed rows write the fixture's own records back between
 * cases, so those records must stay unmodified. Further tests cover injected faults, ended
 * contexts, 32 concurrent binders and the caller's own transaction.
 */
#include "zelnor/database/native/nativeprotocol/task_binding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/database.h"
#include "tests/support/hosttables/host_tables_testing.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/json/canonical.h"
#include "zelnor/database/native/nativeprotocol/records.h"
#include "zelnor/database/records_testing.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::ErrInvalid;
using nativeprotocol::NativeProtocolBinding;
using nativeprotocol::NativeProtocolStartContract;

// Contract() and Binding() both take the lane from here, so the binding built from an accepted
// start can equal the expected one.
constexpr std::string_view kTaskBindingLane = "environment=prod;runtime_queue=tob-native";

TEST(NativeProtocolRecordsTest, Declared) {
  testsupport::ExpectRecordsDeclared<AgentPlatformNativeProtocolBindingPO,
                                     AgentPlatformNativeProtocolDiagnosticPO>();
}

// A live native task with its running root run, and the binding that matches them.
class TaskBindingTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns from that function alone, so without
    // this check the code below would go on without a usable session.
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = db_.AutoMigrate<AgentPlatformTaskPO, AgentPlatformRunPO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    st = testsupport::CreateHostTables(ctx_, db_);
    ZELNOR_ASSERT_OK(st);
    // The native generation batches the host provides, as far as these tests write them (a no-op
    // where the host's full table is already there).
    Result<int64_t> made = db_.Exec(
        ctx_,
        "CREATE TABLE IF NOT EXISTS agent_platform_native_generation_batches (batch_id text "
        "PRIMARY KEY, task_id text NOT NULL, agent_run_id text, project_id text, thread_id text, "
        "user_id bigint, platform_conversation_id text, platform_session_id text, "
        "staged_execution_id text, canvas_id text, target_type text, target_id text, status "
        "text, member_count bigint, approval_mode text, payload_hash text, prepared_payload_json "
        "jsonb)");
    ZELNOR_ASSERT_OK(made);
    db_handle_ = Database(db_, false);
    // The task and run are inserted from the fixture's members, and later tests pass the same
    // members to Save to undo their updates.
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &task_));
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &run_));
    // Dropping the setup statements makes a test's own BEGIN the first one recorded, which the
    // exact statement list and the Sent() counts rely on.
    statements_.Clear();
  }

  // The ids, owner, version and status here must agree with Run() and Binding(). A value changed
  // in one place alone makes the lock step answer ErrConflict in tests that expect success.
  static AgentPlatformTaskPO Task() {
    AgentPlatformTaskPO t;
    t.TaskID = "task-1";
    t.ProjectID = "project-1";
    t.ThreadID = "thread-1";
    t.ConversationID = "conversation-1";
    t.UserID = 42;
    t.ExperienceVersion = 2;
    t.ActivitySchemaVersion = 1;
    t.Status = "running";
    t.RootRunID = "run-1";
    t.RootMessageID = "message-1";
    t.CurrentRunID = "run-1";
    t.GenerationApprovalPolicy = "inherit";
    return t;
  }
  // The preset and runtime conversation are compared with the binding, so they repeat its values.
  // The session id is not part of the binding, which lets a test tell a row read from the database
  // from one put together out of the binding.
  static AgentPlatformRunPO Run() {
    AgentPlatformRunPO r;
    r.RunID = "run-1";
    r.TaskID = "task-1";
    r.ConversationID = "conversation-1";
    r.ProjectID = "project-1";
    r.ThreadID = "thread-1";
    r.RunReason = "initial";
    r.RunScope = "task";
    r.ClientRunID = "client-1";
    r.PlatformPresetID = "preset-1";
    r.PlatformConversationID = "ap-conversation-1";
    r.PlatformSessionID = "ap-session-1";
    r.Status = "running";
    return r;
  }
  // Together with Task(), Run() and "ap-conversation-1" this contract must produce exactly
  // Binding(). The values are given by position, so swapping two of the strings would still
  // compile and show up only as a failing comparison.
  static NativeProtocolStartContract Contract() {
    return NativeProtocolStartContract{
        "native-members-v1",
        std::string(kTaskBindingLane),
        "https://ap.example.test",
        "tenant-1",
        "preset-1",
        {{"workflow_prepare_generation_batch", "call"}, {"ask_user_question", "approval"}}};
  }
  // Written out field by field instead of being derived from the task and run, so it serves as an
  // independent expected value for BindNativeProtocolAcceptedStart. The tools alone are taken from
  // Contract().
  static NativeProtocolBinding Binding() {
    NativeProtocolBinding b;
    b.TaskID = "task-1";
    b.RunID = "run-1";
    b.ProjectID = "project-1";
    b.ThreadID = "thread-1";
    b.ConversationID = "conversation-1";
    b.UserID = 42;
    b.Protocol = "native-members-v1";
    b.BackendLane = std::string(kTaskBindingLane);
    b.APBaseURL = "https://ap.example.test";
    b.APTenantID = "tenant-1";
    b.APConversationID = "ap-conversation-1";
    b.APPresetID = "preset-1";
    b.AllowedTools = Contract().AllowedTools;
    return b;
  }

  int64_t Bindings() {
    // No count gives -1, so a value left unset by a failed scan is not mistaken for an empty
    // table.
    int64_t n = -1;
    Result<bool> got =
        db_.ScanRow(ctx_, &n, "SELECT count(*) FROM agent_platform_native_protocol_bindings");
    ZELNOR_EXPECT_OK(got);
    return n;
  }
  AgentPlatformNativeProtocolBindingPO Stored() {
    AgentPlatformNativeProtocolBindingPO row;
    Status st = db_.Model<AgentPlatformNativeProtocolBindingPO>()
                    .Where("task_id = ?", "task-1")
                    .First(ctx_, &row);
    // A fatal assertion needs a void function, so a failed read is recorded here and an unfilled
    // row is returned; the caller's own checks then fail as well.
    ZELNOR_EXPECT_OK(st);
    return row;
  }
  // Changes the stored row and leaves task_ as it was, which is what lets Save(&task_) restore it.
  // The assertion returns from this helper alone, so a test goes on after a failed update.
  void UpdateTask(const orm::ColumnMap& set) {
    Result<int64_t> n =
        db_.Model<AgentPlatformTaskPO>().Where("task_id = ?", "task-1").Updates(ctx_, set);
    ZELNOR_ASSERT_OK(n);
  }
  void UpdateRun(const orm::ColumnMap& set) {
    Result<int64_t> n =
        db_.Model<AgentPlatformRunPO>().Where("run_id = ?", "run-1").Updates(ctx_, set);
    ZELNOR_ASSERT_OK(n);
  }

  const Context ctx_ = Context::Background();
  Database db_handle_;
  AgentPlatformTaskPO task_ = Task();
  AgentPlatformRunPO run_ = Run();
};

TEST_F(TaskBindingTest, BindsOnceUnderTheTaskAndRunLocks) {
  // The insert takes its time from the session clock, so a fixed clock allows an exact check of
  // created_at further down.
  clock_.Set(Time::FromUnix(1800000000, 0));
  ZELNOR_ASSERT_OK(BindNativeProtocolTask(db_handle_, ctx_, Binding()));
  // The whole list is compared to pin the order: task lock, run lock, the binding read without FOR
  // UPDATE, the batch count, then the insert. A statement added or moved in the bind path must be
  // changed here and in the test that injects a fault at position 6.
  EXPECT_EQ(
      statements_.Sql(),
      (std::vector<std::string>{
          "BEGIN",
          R"(SELECT "agent_platform_tasks".* FROM "agent_platform_tasks" WHERE (task_id = $1) )"
          R"(ORDER BY "agent_platform_tasks"."task_id" LIMIT 1 FOR UPDATE)",
          R"(SELECT "agent_platform_runs".* FROM "agent_platform_runs" WHERE (run_id = $1 AND )"
          R"(task_id = $2) ORDER BY "agent_platform_runs"."run_id" LIMIT 1 FOR UPDATE)",
          R"(SELECT "agent_platform_native_protocol_bindings".* FROM )"
          R"("agent_platform_native_protocol_bindings" WHERE (task_id = $1) ORDER BY )"
          R"("agent_platform_native_protocol_bindings"."task_id" LIMIT 1)",
          "SELECT count(*) FROM agent_platform_native_generation_batches WHERE (task_id = $1)",
          R"(INSERT INTO "agent_platform_native_protocol_bindings" ("task_id","payload_json",)"
          R"("created_at") VALUES ($1,$2,$3))",
          "COMMIT"}));

  const AgentPlatformNativeProtocolBindingPO row = Stored();
  EXPECT_EQ(row.TaskID, "task-1");
  EXPECT_TRUE(row.CreatedAt.Equal(Time::FromUnix(1800000000, 0))) << row.CreatedAt.UnixNano();
  // Both sides are canonicalized because jsonb does not keep the spacing or key order of the text
  // that was written, so a plain string comparison would fail on equal documents.
  EXPECT_EQ(*json::Canonicalize(row.PayloadJSON.text),
            *json::Canonicalize(*json::Marshal(Binding())));
}

TEST_F(TaskBindingTest, TheSameBindingTwiceIsAReplayAlthoughJsonbReRendersIt) {
  ZELNOR_ASSERT_OK(BindNativeProtocolTask(db_handle_, ctx_, Binding()));
  const AgentPlatformNativeProtocolBindingPO first = Stored();
  // The server hands the document back in its own layout, not the bytes that were written.
  ASSERT_NE(first.PayloadJSON.text, *json::Marshal(Binding()));
  // The clock moves on so that a replay that rewrote the row would leave a created_at five minutes
  // later than the first.
  clock_.Advance(std::chrono::minutes(5));
  for (int i = 0; i < 2; ++i) {
    Status again = BindNativeProtocolTask(db_handle_, ctx_, Binding());
    ZELNOR_EXPECT_OK(again);
  }
  EXPECT_EQ(Bindings(), 1);
  EXPECT_TRUE(Stored().CreatedAt.Equal(first.CreatedAt));
  EXPECT_EQ(Stored().PayloadJSON, first.PayloadJSON);
}

TEST_F(TaskBindingTest, AnotherBindingOfABoundTaskIsAConflict) {
  ZELNOR_ASSERT_OK(BindNativeProtocolTask(db_handle_, ctx_, Binding()));
  const AgentPlatformNativeProtocolBindingPO before = Stored();
  using Edit = std::function<void(NativeProtocolBinding&)>;
  // The first five edits touch values that neither the task nor the run comparison looks at, so
  // those bindings pass the lock step and are refused by the comparison with the stored JSON.
  const std::vector<std::pair<std::string, Edit>> cases = {
      {"other lane",
       [](NativeProtocolBinding& b) {
         b.BackendLane = "environment=prod;runtime_queue=tob-native-a";
       }},
      {"other base URL",
       [](NativeProtocolBinding& b) { b.APBaseURL = "https://ap2.example.test"; }},
      {"other tenant", [](NativeProtocolBinding& b) { b.APTenantID = "tenant-2"; }},
      {"a tool less", [](NativeProtocolBinding& b) { b.AllowedTools.erase("ask_user_question"); }},
      {"other call kind",
       [](NativeProtocolBinding& b) { b.AllowedTools["ask_user_question"] = "call"; }},
      // The preset and the runtime conversation are checked against the run first.
      {"other preset", [](NativeProtocolBinding& b) { b.APPresetID = "preset-2"; }},
      {"other runtime conversation",
       [](NativeProtocolBinding& b) { b.APConversationID = "ap-conversation-2"; }},
  };
  // No reset is needed between cases: the rows are not edited and a refused bind writes nothing,
  // so each case meets the same stored binding.
  for (const auto& [name, edit] : cases) {
    SCOPED_TRACE(name);
    NativeProtocolBinding b = Binding();
    edit(b);
    Status st = BindNativeProtocolTask(db_handle_, ctx_, b);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(ErrConflict)) << st.error().Text();
  }
  EXPECT_EQ(Bindings(), 1);
  EXPECT_EQ(Stored().PayloadJSON, before.PayloadJSON);
}

TEST_F(TaskBindingTest, InvalidBindingsAreRefusedWithoutAStatement) {
  using Edit = std::function<void(NativeProtocolBinding&)>;
  const std::vector<std::pair<std::string, Edit>> cases = {
      // Base URLs.
      {"URL with a slash",
       [](NativeProtocolBinding& b) { b.APBaseURL = "https://ap.example.test/"; }},
      {"URL with a path",
       [](NativeProtocolBinding& b) { b.APBaseURL = "https://ap.example.test/v1"; }},
      {"URL with user info",
       [](NativeProtocolBinding& b) { b.APBaseURL = "https://u:p@ap.example.test"; }},
      {"URL with a query",
       [](NativeProtocolBinding& b) { b.APBaseURL = "https://ap.example.test?a"; }},
      {"URL with a fragment",
       [](NativeProtocolBinding& b) { b.APBaseURL = "https://ap.example.test#a"; }},
      {"URL of another scheme",
       [](NativeProtocolBinding& b) { b.APBaseURL = "ftp://ap.example.test"; }},
      {"URL without a host", [](NativeProtocolBinding& b) { b.APBaseURL = "https://"; }},
      // Tools.
      {"no tools", [](NativeProtocolBinding& b) { b.AllowedTools.clear(); }},
      {"empty tool name", [](NativeProtocolBinding& b) { b.AllowedTools[""] = "call"; }},
      {"padded tool name", [](NativeProtocolBinding& b) { b.AllowedTools["tool "] = "call"; }},
      {"call kind in capitals",
       [](NativeProtocolBinding& b) { b.AllowedTools["ask_user_question"] = "Approval"; }},
      {"empty call kind",
       [](NativeProtocolBinding& b) { b.AllowedTools["ask_user_question"] = ""; }},
      // Lanes.
      {"empty lane", [](NativeProtocolBinding& b) { b.BackendLane.clear(); }},
      {"padded lane",
       [](NativeProtocolBinding& b) { b.BackendLane = std::string(kTaskBindingLane) + " "; }},
      {"lane of white space", [](NativeProtocolBinding& b) { b.BackendLane = "\t"; }},
      // The rest of the record.
      {"other protocol", [](NativeProtocolBinding& b) { b.Protocol = "native-members-v2"; }},
      {"no user", [](NativeProtocolBinding& b) { b.UserID = 0; }},
      {"empty task", [](NativeProtocolBinding& b) { b.TaskID.clear(); }},
      {"padded preset", [](NativeProtocolBinding& b) { b.APPresetID = " preset-1"; }},
  };
  for (const auto& [name, edit] : cases) {
    SCOPED_TRACE(name);
    NativeProtocolBinding b = Binding();
    edit(b);
    // Cleared for each case so that the zero below speaks for this call alone. Zero also rules out
    // BEGIN, which holds because the validity check comes before the transaction is opened.
    statements_.Clear();
    Status st = BindNativeProtocolTask(db_handle_, ctx_, b);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(ErrInvalid));
    // The exact text shows that the error is returned as it is, without the name of the field that
    // failed.
    EXPECT_EQ(st.error().Text(), "invalid native protocol fact");
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  EXPECT_EQ(Bindings(), 0);
}

// Blank ids from callers: a binding that names its task, run, project, thread or conversations by
// a blank id binds nothing and sends nothing; the task lock by a blank task or run locks no row.
TEST_F(TaskBindingTest, BlankIdsBindAndLockNothing) {
  using Field = std::string NativeProtocolBinding::*;
  const std::vector<std::pair<std::string, Field>> fields = {
      {"task", &NativeProtocolBinding::TaskID},
      {"run", &NativeProtocolBinding::RunID},
      {"project", &NativeProtocolBinding::ProjectID},
      {"thread", &NativeProtocolBinding::ThreadID},
      {"conversation", &NativeProtocolBinding::ConversationID},
      {"tenant", &NativeProtocolBinding::APTenantID},
      {"runtime conversation", &NativeProtocolBinding::APConversationID},
      {"preset", &NativeProtocolBinding::APPresetID},
  };
  // The blank of two spaces stands beside the empty string because a test for emptiness alone
  // would let it through.
  for (const std::string id : {"", "  "}) {
    for (const auto& [name, field] : fields) {
      SCOPED_TRACE(name + " [" + id + "]");
      NativeProtocolBinding b = Binding();
      b.*field = id;
      statements_.Clear();
      Status st = BindNativeProtocolTask(db_handle_, ctx_, b);
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(st.error().Is(ErrInvalid)) << st.error().Text();
      EXPECT_EQ(statements_.Sent(), 0u);
      // Task and run ids are the two values the lock queries search by. With another id blank the
      // rows would still be found: a blank project would give ErrConflict, and a blank tenant
      // would not be noticed, since the lock step does not compare it.
      if (field != &NativeProtocolBinding::TaskID && field != &NativeProtocolBinding::RunID) {
        continue;
      }
      // LockNativeProtocolTask does not call valid(), so a blank id does reach the database here
      // and comes back as a row that is not there.
      Status locked = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
        Result<AgentPlatformRunPO> run = LockNativeProtocolTask(ctx_, tx, b);
        if (!run) return Fail(run.error());
        return Ok();
      });
      ASSERT_FALSE(locked.ok());
      EXPECT_TRUE(locked.error().Is(orm::ErrRecordNotFound)) << locked.error().Text();
    }
  }
  EXPECT_EQ(Bindings(), 0);
}

TEST_F(TaskBindingTest, TaskAndRunThatNoLongerMatchTheBindingAreConflicts) {
  const Time now = Time::FromUnix(1800000000, 0);
  struct Case {
    std::string name;
    orm::ColumnMap task;
    orm::ColumnMap run;
  };
  // Each case changes one column of one row, so a comparison dropped from either agreement check
  // makes its case fail. The two cancel columns have separate cases because either of them alone
  // must be enough. "waiting_user" is missing from the list because the lock step accepts it.
  const std::vector<Case> cases = {
      {"first experience", {{"experience_version", int16_t{1}}}, {}},
      {"other owner", {{"user_id", int64_t{43}}}, {}},
      {"other project", {{"project_id", "project-2"}}, {}},
      {"other thread", {{"thread_id", "thread-2"}}, {}},
      {"other conversation", {{"conversation_id", "conversation-2"}}, {}},
      {"other current run", {{"current_run_id", "run-2"}}, {}},
      {"cancel requested", {{"cancel_requested_at", now}}, {}},
      {"cancel request id", {{"cancel_request_id", "cancel-1"}}, {}},
      {"finished task", {{"finished_at", now}}, {}},
      {"completed task", {{"status", "completed"}}, {}},
      {"failed task", {{"status", "failed"}}, {}},
      {"run of another project", {}, {{"project_id", "project-2"}}},
      {"run of another thread", {}, {{"thread_id", "thread-2"}}},
      {"run of another conversation", {}, {{"conversation_id", "conversation-2"}}},
      {"run on another runtime conversation", {}, {{"platform_conversation_id", "ap-2"}}},
      {"run with another preset", {}, {{"platform_preset_id", "preset-2"}}},
      {"run not started", {}, {{"status", "created"}}},
      {"run completed", {}, {{"status", "completed"}}},
      {"finished run", {}, {{"finished_at", now}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty map means that side of the case stays as it is, so no update is sent for it.
    if (!c.task.items().empty()) UpdateTask(c.task);
    if (!c.run.items().empty()) UpdateRun(c.run);
    // The rows are restored after this call; a change left over from one case would make the later
    // ones conflict for the wrong reason.
    Status st = BindNativeProtocolTask(db_handle_, ctx_, Binding());
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(ErrConflict)) << st.error().Text();
    // Put the rows back as they were.
    ZELNOR_ASSERT_OK(db_.Save(ctx_, &task_));
    ZELNOR_ASSERT_OK(db_.Save(ctx_, &run_));
  }
  EXPECT_EQ(Bindings(), 0);
  // Once the rows agree again the binding goes through.
  ZELNOR_EXPECT_OK(BindNativeProtocolTask(db_handle_, ctx_, Binding()));
}

TEST_F(TaskBindingTest, MissingTaskOrRunIsNotFound) {
  // The two bindings fail at different locks. "task-2" finds no task row, while "run-2" locks
  // task-1 first and then finds no run; the result is not-found and not ErrConflict because the
  // current run is compared after both reads.
  NativeProtocolBinding otherTask = Binding();
  otherTask.TaskID = "task-2";
  NativeProtocolBinding otherRun = Binding();
  otherRun.RunID = "run-2";
  for (const NativeProtocolBinding& b : {otherTask, otherRun}) {
    Status st = BindNativeProtocolTask(db_handle_, ctx_, b);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(orm::ErrRecordNotFound)) << st.error().Text();
  }
  EXPECT_EQ(Bindings(), 0);
}

TEST_F(TaskBindingTest, FirstBindingNeedsATaskThatWaitsOnNothing) {
  // All five rows pass the lock step, which looks at none of the active ids and accepts
  // "waiting_user". The refusal therefore comes from the first-binding check, and the last four
  // cases keep the status "running" so that the id is the sole reason.
  const std::vector<std::pair<std::string, orm::ColumnMap>> cases = {
      {"waiting for the user", {{"status", "waiting_user"}}},
      {"active question", {{"active_question_id", "q-1"}}},
      {"active approval", {{"active_approval_id", "a-1"}}},
      {"active approval batch", {{"active_approval_batch_id", "ab-1"}}},
      {"active native batch", {{"active_native_hitl_batch_id", "nb-1"}}},
  };
  for (const auto& [name, set] : cases) {
    SCOPED_TRACE(name);
    UpdateTask(set);
    Status st = BindNativeProtocolTask(db_handle_, ctx_, Binding());
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(ErrConflict)) << st.error().Text();
    // The full record is written back so that the next case, and the batch check after the loop,
    // start from a task that could be bound.
    ZELNOR_ASSERT_OK(db_.Save(ctx_, &task_));
  }
  EXPECT_EQ(Bindings(), 0);

  // A task that went through native generation batches stays off the protocol.
  Result<int64_t> batch = db_.Exec(
      ctx_,
      "INSERT INTO agent_platform_native_generation_batches (batch_id, task_id, agent_run_id, "
      "project_id, thread_id, user_id, platform_conversation_id, platform_session_id, "
      "staged_execution_id, canvas_id, target_type, target_id, status, member_count, "
      "approval_mode, payload_hash, prepared_payload_json) VALUES ('nb-1', 'task-1', 'run-1', "
      "'project-1', 'thread-1', 42, 'ap-conversation-1', 'ap-session-1', 'se-1', 'canvas-1', "
      "'node', 'node-1', 'completed', 1, 'ask', ?, '{}')",
      std::string(64, 'a'));
  ZELNOR_ASSERT_OK(batch);
  // The task row itself is bindable again, so the batch is what refuses the call. Its status is
  // 'completed', which shows that past batches count too.
  Status st = BindNativeProtocolTask(db_handle_, ctx_, Binding());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrConflict)) << st.error().Text();
  EXPECT_EQ(Bindings(), 0);
}

TEST_F(TaskBindingTest, AReplayWhileTheTaskWaitsFindsTheStoredBinding) {
  ZELNOR_ASSERT_OK(BindNativeProtocolTask(db_handle_, ctx_, Binding()));
  // This state would refuse a first binding twice over, by status and by active batch. The replay
  // passes because the stored row is looked up before those checks.
  UpdateTask({{"status", "waiting_user"}, {"active_native_hitl_batch_id", "nb-1"}});
  Status st = BindNativeProtocolTask(db_handle_, ctx_, Binding());
  ZELNOR_EXPECT_OK(st);
  EXPECT_EQ(Bindings(), 1);
}

TEST_F(TaskBindingTest, AFailedInsertLeavesNothing) {
  // BEGIN, the two locks, the binding read, the batch count, then the insert.
  statements_.FailAt(6, Errorf("injected insert fault"));
  Status st = BindNativeProtocolTask(db_handle_, ctx_, Binding());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "injected insert fault");
  // Confirms that position 6 really was the insert. If the bind path gains or loses a statement,
  // the fault lands elsewhere and this check names the statement it hit.
  for (const testsupport::StatementRecorder::Statement& s : statements_.Statements()) {
    if (s.refused) {
      EXPECT_TRUE(s.sql.starts_with("INSERT INTO")) << s.sql;
    }
  }
  EXPECT_EQ(Bindings(), 0);
  // The same session can bind afterwards, so the failed attempt left neither an open transaction
  // nor a lock in the way.
  ZELNOR_EXPECT_OK(BindNativeProtocolTask(db_handle_, ctx_, Binding()));
}

TEST_F(TaskBindingTest, ADoneContextSendsNoStatement) {
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  // A deadline one millisecond in the past has already expired, so the test need not sleep.
  auto [expired, unused] =
      WithDeadline(ctx_, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  for (const auto& [c, want] :
       {std::pair{cancelled, context::Canceled}, std::pair{expired, context::DeadlineExceeded}}) {
    SCOPED_TRACE(want.Text());
    statements_.Clear();
    // The binding is valid and the rows match, so the context is the one thing that can stop the
    // call.
    Status st = BindNativeProtocolTask(db_handle_, c, Binding());
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(want)) << st.error().Text();
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  EXPECT_EQ(Bindings(), 0);
}

TEST_F(TaskBindingTest, ConcurrentBindersOfOneTaskLeaveOneRow) {
  constexpr int kBinders = 32;
  orm::Options options;
  // One connection per binder lets all 32 transactions be open at once and meet on the task row
  // lock; a smaller pool would make some of them wait for a connection instead.
  options.max_open = kBinders;
  Result<orm::Session> pool = OpenSession(options);
  ZELNOR_ASSERT_OK(pool);
  const Database shared(*pool, false);
  // The limit turns a deadlock or an endless wait for a lock into a failed status, so the joins
  // below can finish.
  auto [ctx, cancel] = WithTimeout(ctx_, std::chrono::seconds(120));
  // Each thread waits here until all 32 have arrived, which makes the binds overlap rather than
  // follow the order in which the threads were started.
  std::latch start(kBinders);
  std::vector<Status> results(kBinders);
  std::vector<std::thread> binders;
  for (int i = 0; i < kBinders; ++i) {
    binders.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes its own element of a vector sized beforehand, so no mutex is needed,
      // and the results are read after the joins.
      results[i] = BindNativeProtocolTask(shared, ctx, Binding());
    });
  }
  for (std::thread& t : binders) t.join();
  // Every binder must succeed: one inserts, and the other 31 get the task lock after it, find its
  // row and compare equal. Were the binding read before the lock, several could see no row and try
  // to insert.
  for (int i = 0; i < kBinders; ++i) {
    ZELNOR_EXPECT_OK(results[i]) << i << ": " << results[i].error().Text();
  }
  EXPECT_EQ(Bindings(), 1);
}

TEST_F(TaskBindingTest, LockReturnsTheLockedRun) {
  // Declared outside the lambda so that the run outlives the transaction, and filled with an empty
  // run as a starting value that the call replaces.
  Result<AgentPlatformRunPO> locked = Result<AgentPlatformRunPO>(AgentPlatformRunPO{});
  Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    locked = LockNativeProtocolTask(ctx_, tx, Binding());
    // The transaction ends well even if the lock failed; that failure stays in the outer result
    // and is asserted on its own below.
    return Ok();
  });
  ZELNOR_ASSERT_OK(st);
  ZELNOR_ASSERT_OK(locked);
  EXPECT_EQ(locked->RunID, "run-1");
  // The session id does not occur in the binding, so this value must have come from the stored
  // row.
  EXPECT_EQ(locked->PlatformSessionID, "ap-session-1");
  // A task that waits on the user is still live for the protocol.
  UpdateTask({{"status", "waiting_user"}});
  st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    Result<AgentPlatformRunPO> run = LockNativeProtocolTask(ctx_, tx, Binding());
    if (!run) return Fail(run.error());
    return Ok();
  });
  ZELNOR_EXPECT_OK(st);
}

TEST_F(TaskBindingTest, AcceptedStartWithoutAContractDoesNothing) {
  // The plain session can stand in for a transaction here because a missing contract returns
  // before either handle is used.
  Status st = BindNativeProtocolAcceptedStart(db_handle_, ctx_, db_, task_, run_, std::nullopt,
                                              "ap-conversation-1");
  ZELNOR_EXPECT_OK(st);
  EXPECT_EQ(statements_.Sent(), 0u);
  EXPECT_EQ(Bindings(), 0);
}

TEST_F(TaskBindingTest, AcceptedStartBindsInsideTheCallersTransaction) {
  // The rolled-back round has to come first. It leaves the table empty, so the committed round
  // makes a first binding too; in the other order the second round would be a replay of the
  // committed row and the count after rollback would be 1.
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    Result<orm::Session> tx = db_.Begin(ctx_);
    ZELNOR_ASSERT_OK(tx);
    Status st = BindNativeProtocolAcceptedStart(db_handle_, ctx_, *tx, task_, run_, Contract(),
                                                "ap-conversation-1");
    ZELNOR_ASSERT_OK(st);
    ZELNOR_ASSERT_OK((commit ? tx->Commit(ctx_) : tx->Rollback(ctx_)));
    // After the rollback the count is 0 although the bind itself succeeded, which shows that the
    // row belonged to the caller's transaction.
    EXPECT_EQ(Bindings(), commit ? 1 : 0);
  }
  Result<NativeProtocolBinding> stored = [&]() -> Result<NativeProtocolBinding> {
    NativeProtocolBinding b;
    if (Status st = json::Unmarshal(Stored().PayloadJSON.text, &b, json::kStrictExact); !st) {
      return Fail(st.error());
    }
    return b;
  }();
  ZELNOR_ASSERT_OK(stored);
  // Equality with the hand-written binding checks each copied field, including the runtime
  // conversation, which comes from the argument and not from the contract.
  EXPECT_EQ(*stored, Binding());
}

TEST_F(TaskBindingTest, AcceptedStartOfARunThatIsNotTheTasksRootIsAConflict) {
  struct Case {
    std::string name;
    std::function<void(AgentPlatformTaskPO&, AgentPlatformRunPO&)> edit;
  };
  const std::vector<Case> cases = {
      {"other root run",
       [](AgentPlatformTaskPO& t, AgentPlatformRunPO&) { t.RootRunID = "run-0"; }},
      {"no root message",
       [](AgentPlatformTaskPO& t, AgentPlatformRunPO&) { t.RootMessageID.clear(); }},
      {"run of a workflow scope",
       [](AgentPlatformTaskPO&, AgentPlatformRunPO& r) { r.RunScope = "workflow"; }},
      {"run without a scope",
       [](AgentPlatformTaskPO&, AgentPlatformRunPO& r) { r.RunScope.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The edits go to copies, so the stored rows still agree with the binding. The refusal must
    // therefore come from the records passed in, and the zero statement count below confirms that
    // nothing was read.
    AgentPlatformTaskPO task = task_;
    AgentPlatformRunPO run = run_;
    c.edit(task, run);
    statements_.Clear();
    Status st = BindNativeProtocolAcceptedStart(db_handle_, ctx_, db_, task, run, Contract(),
                                                "ap-conversation-1");
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(ErrConflict)) << st.error().Text();
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  // A contract whose values break the binding rules is invalid.
  NativeProtocolStartContract bad = Contract();
  // The task and run still pass the root check, so the trailing slash travels into the built
  // binding and is caught by valid().
  bad.APBaseURL = "https://ap.example.test/";
  Status st =
      BindNativeProtocolAcceptedStart(db_handle_, ctx_, db_, task_, run_, bad, "ap-conversation-1");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrInvalid)) << st.error().Text();
  // So is an accepted start on a blank runtime conversation.
  st = BindNativeProtocolAcceptedStart(db_handle_, ctx_, db_, task_, run_, Contract(), " ");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrInvalid)) << st.error().Text();
  EXPECT_EQ(Bindings(), 0);
}

TEST_F(TaskBindingTest, DiagnosticsTableIndexesItsTask) {
  Result<std::vector<orm::IndexInfo>> got =
      db_.Indexes(ctx_, "agent_platform_native_protocol_diagnostics");
  ZELNOR_ASSERT_OK(got);
  bool taskIndex = false;
  for (const orm::IndexInfo& ix : *got) {
    // The primary key is left out, and an index over several columns does not count even if
    // task_id comes first in it.
    if (!ix.primary && ix.keys.size() == 1 && ix.keys[0].text == "task_id") taskIndex = true;
  }
  EXPECT_TRUE(taskIndex);
  Result<std::vector<orm::ColumnInfo>> cols =
      db_.Columns(ctx_, "agent_platform_native_protocol_bindings");
  ZELNOR_ASSERT_OK(cols);
  std::vector<std::string> names;
  for (const orm::ColumnInfo& c : *cols) {
    // Each column becomes one string of name, type and nullability, for example "task_id text not
    // null", so one comparison covers the column order and all three properties.
    names.push_back(c.name + " " + c.data_type + (c.nullable ? "" : " not null"));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"task_id text not null", "payload_json jsonb not null",
                                             "created_at timestamp with time zone not null"}));
}

// The binding is written under the task lock in one transaction: a fault at any statement, or a
// backend ended before it, leaves the task unbound.
TEST_F(TaskBindingTest, AtomicitySweep) {
  const std::vector<testsupport::SweepRow> rows = {{
      .operation = "BindNativeProtocolTask",
      .tables = {"agent_platform_tasks", "agent_platform_runs",
                 "agent_platform_native_protocol_bindings"},
      .setup = [&](const Context& ctx) -> Status {
        // Local copies are inserted because Create takes a pointer to the record; the fixture's
        // own members stay out of the sweep.
        AgentPlatformTaskPO task = Task();
        AgentPlatformRunPO run = Run();
        if (Status st = db_.Create(ctx, &task); !st) return Fail(st.error());
        return db_.Create(ctx, &run);
      },
      .run = [&](const Context& ctx, const orm::Session& s) -> Status {
        // The handle is built on the session the sweep passes in, so the bind's statements run
        // there and not on the fixture's own handle.
        return BindNativeProtocolTask(Database(s, false), ctx, Binding());
      },
  }};
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("nativeprotocol", rows);
}

}  // namespace
}  // namespace zelnor::database
