// A fixture for the native generation batch operations: the timeline's tables with runs, messages,
// the approval mode rows and projects (the mode's owner rule reads them) and the host's tables
// (where the batches live); the rows of one prepared batch; seeds of a task whose run may prepare
// batches, preparation requests and payload builders that can be made to fail.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/conversations/agentschema/schema.h"
#include "zelnor/database/native/generation/records.h"
#include "zelnor/database/native/generationbatches/native_execution.h"
#include "zelnor/database/native/generationbatches/native_hitl.h"
#include "zelnor/database/native/generationbatches/native_prepare.h"
#include "zelnor/database/native/generationbatches/native_scope.h"
#include "zelnor/database/timeline/tasks/timeline_testing.h"
#include "zelnor/database/workspace/projects/records.h"

namespace zelnor::database::testsupport {

// Batch "batch-1" of run run-1 on task task-1 (project p, thread t, user 5): two members for
// group group-1, prepared at revision 1, approval "auto".
inline AgentPlatformNativeGenerationBatchPO NewPreparedBatch() {
  AgentPlatformNativeGenerationBatchPO b;
  b.BatchID = "batch-1";
  b.TaskID = "task-1";
  b.AgentRunID = "run-1";
  b.ProjectID = "p";
  b.ThreadID = "t";
  b.UserID = 5;
  b.TargetType = "group";
  b.TargetID = "group-1";
  b.Status = "prepared";
  b.Revision = 1;
  b.MemberCount = 2;
  b.ApprovalMode = "auto";
  b.PayloadHash = std::string(64, 'a');
  b.PreparedPayloadJSON = orm::Json("{}");
  return b;
}

// Member id of batch-1 at place order (node "node-<id>", a video generation), revision 1.
inline AgentPlatformNativeGenerationMemberPO NewBatchMember(const std::string& id, int order,
                                                            const std::string& status) {
  AgentPlatformNativeGenerationMemberPO m;
  m.MemberID = id;
  m.BatchID = "batch-1";
  m.OrderIndex = order;
  m.NodeID = "node-" + id;
  m.NodeInterface = "media.generate.video";
  m.SpecJSON = orm::Json("{}");
  m.SpecHash = std::string(64, 'b');
  m.Status = status;
  m.Revision = 1;
  return m;
}

// The tables a native batch operation may write, for DumpTables.
inline constexpr std::initializer_list<const char*> kNativeBatchTables = {
    "agent_platform_tasks",
    "agent_platform_runs",
    "agent_platform_activities",
    "agent_platform_activity_events",
    "agent_platform_messages",
    "agent_platform_task_commands",
    "agent_platform_native_generation_batches",
    "agent_platform_native_generation_members",
    "agent_platform_generation_approval_session_modes",
};

// A preparation request of the task's run "run-<task>" (conversation conv-<task>, session
// session-<task>, project p1, thread th-<task>, user 7) for group g1 on canvas c1, one member
// "<batch>-m<i>" per node (a video generation with settings {"node":"<node>"} and hash
// "hash-<node>"). Input() points into the request's own members.
struct NativePrepareRequest {
  AgentPlatformNativeGenerationBatchPO Batch;
  std::vector<std::unique_ptr<AgentPlatformNativeGenerationMemberPO>> Members;

  PrepareAgentPlatformNativeGenerationBatchInput Input() const {
    PrepareAgentPlatformNativeGenerationBatchInput in;
    in.Batch = Batch;
    for (const auto& m : Members) in.Members.push_back(m.get());
    return in;
  }
};

inline NativePrepareRequest NewPrepareRequest(const std::string& taskID, const std::string& batchID,
                                              const std::vector<std::string>& nodes,
                                              const std::string& mode = "ask") {
  NativePrepareRequest r;
  AgentPlatformNativeGenerationBatchPO& b = r.Batch;
  b.BatchID = batchID;
  b.TaskID = taskID;
  b.AgentRunID = "run-" + taskID;
  b.ProjectID = "p1";
  b.ThreadID = "th-" + taskID;
  b.UserID = 7;
  b.PlatformConversationID = "conv-" + taskID;
  b.PlatformSessionID = "session-" + taskID;
  b.StagedExecutionID = "staged-" + batchID;
  b.CanvasID = "c1";
  b.TargetType = "group";
  b.TargetID = "g1";
  b.TargetLabel = "Group one";
  b.ApprovalMode = mode;
  b.PayloadHash = "payload-" + batchID;
  b.PreparedPayloadJSON = orm::Json("{\"batch\":\"" + batchID + "\"}");
  for (size_t i = 0; i < nodes.size(); ++i) {
    auto m = std::make_unique<AgentPlatformNativeGenerationMemberPO>();
    m->MemberID = batchID + "-m" + std::to_string(i);
    m->NodeID = nodes[i];
    m->NodeInterface = "media.generate.video";
    m->NodeLabel = "Label " + nodes[i];
    m->SpecJSON = orm::Json("{\"node\":\"" + nodes[i] + "\"}");
    m->SpecHash = "hash-" + nodes[i];
    r.Members.push_back(std::move(m));
  }
  return r;
}

// Builders whose payloads name what they were handed; the one named by failing fails with
// "injected <name>".
inline NativeGenerationPayloadBuilders NewNativeBuilders(const std::string& failing = "") {
  NativeGenerationPayloadBuilders b;
  b.BuildActivity = [failing](const AgentPlatformTaskPO& task,
                              const AgentPlatformActivityPO& a) -> Result<std::string> {
    if (failing == "activity") return Fail(Errorf("injected activity"));
    return "{\"activity\":\"" + a.ActivityID + "\",\"revision\":" + std::to_string(a.Revision) +
           ",\"status\":\"" + a.Status + "\",\"task_revision\":" + std::to_string(task.Revision) +
           "}";
  };
  b.BuildTask = [failing](const AgentPlatformTaskPO& task) -> Result<std::string> {
    if (failing == "task") return Fail(Errorf("injected task"));
    return "{\"status\":\"" + task.Status + "\",\"task\":\"" + task.TaskID +
           "\",\"revision\":" + std::to_string(task.Revision) + "}";
  };
  b.BuildDisplay = [failing](const AgentPlatformNativeGenerationBatchPO& batch,
                             const std::vector<AgentPlatformNativeGenerationMemberPO>& members)
      -> Result<std::string> {
    if (failing == "display") return Fail(Errorf("injected display"));
    return "{\"batch\":\"" + batch.BatchID + "\",\"members\":" + std::to_string(members.size()) +
           ",\"revision\":" + std::to_string(batch.Revision) + ",\"status\":\"" + batch.Status +
           "\"}";
  };
  return b;
}

// The inputs of each step of a batch of the task "<task>" as the road tests drive it: authorize
// tool call "auth-<batch>", authorization "authz-<batch>", execute tool call "exec-<batch>",
// workflow client run "client-wf-<batch>".
inline ActivateAgentPlatformNativeGenerationHITLInput NewActivation(const std::string& task,
                                                                    const std::string& batch) {
  ActivateAgentPlatformNativeGenerationHITLInput in;
  in.BatchID = batch;
  in.TaskID = task;
  in.AgentRunID = "run-" + task;
  in.PlatformConversationID = "conv-" + task;
  in.PlatformSessionID = "session-" + task;
  in.ToolCallID = "auth-" + batch;
  return in;
}

inline ResolveAgentPlatformNativeGenerationHITLInput NewResolution(
    const std::string& task, const std::string& batch,
    std::vector<DecideAgentPlatformNativeGenerationMember> decisions) {
  ResolveAgentPlatformNativeGenerationHITLInput in;
  in.BatchID = batch;
  in.PlatformConversationID = "conv-" + task;
  in.PlatformSessionID = "session-" + task;
  in.ToolCallID = "auth-" + batch;
  in.AuthorizationID = "authz-" + batch;
  in.AuthorizationHash = "authz-hash-" + batch;
  in.ResolutionSource = "approve";
  in.Decisions = std::move(decisions);
  return in;
}

inline BeginAgentPlatformNativeGenerationExecutionInput NewBegin(const std::string& task,
                                                                 const std::string& batch,
                                                                 const std::string& authorization) {
  BeginAgentPlatformNativeGenerationExecutionInput in;
  in.BatchID = batch;
  in.PlatformConversationID = "conv-" + task;
  in.PlatformSessionID = "session-" + task;
  in.ToolCallID = "exec-" + batch;
  in.AuthorizationID = authorization;
  in.WorkflowClientRunID = "client-wf-" + batch;
  return in;
}

// The tables of the native batch operations on the session fixture Base (PostgresSessionTest, or
// NativeDialectSessionTest of either dialect): the timeline with runs, messages, the approval mode
// rows and projects (the mode's owner rule reads them) and the host's tables; on SQLite the
// agent-table set-up makes the batch tables and their partial unique indexes, as in production.
template <class Base>
using NativeGenerationTablesOn =
    TimelineTablesOn<Base, AgentPlatformRunPO, AgentPlatformMessagePO,
                     AgentPlatformGenerationApprovalSessionModePO,
                     AgentPlatformGenerationApprovalSessionModeCommandPO, ProjectPO>;

// Seeds and drivers of native generation batches on those tables.
template <class Base>
class NativeGenerationBatchFixture : public NativeGenerationTablesOn<Base> {
 protected:
  using Tables = NativeGenerationTablesOn<Base>;
  using Tables::clock_;
  using Tables::ctx_;
  using Tables::db_;
  using Tables::DumpTables;
  using Tables::store_;

  void SetUp() override {
    Tables::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    if (db_.Dialect() == orm::kSqlite) {
      Status st = EnsureAgentPlatformTables(store_);
      ZELNOR_ASSERT_OK(st);
    }
    this->statements_.Clear();
  }

  // A running task `id` (project p1, thread th-<id>, user 7, experience 2, policy "inherit") whose
  // event and activity counters stand at events / activities, with its running run "run-<id>" on
  // conversation conv-<id> and session session-<id>.
  AgentPlatformTaskPO AddNativeTask(const std::string& id, int64_t events = 0,
                                    int64_t activities = 0) {
    AgentPlatformTaskPO task = NewRunningTask(id);
    task.GenerationApprovalPolicy = "inherit";
    task.NextEventSeq = events;
    task.LastEventSeq = events;
    task.NextActivitySeq = activities;
    task.StartedAt = clock_.Now();
    Status st = db_.Create(ctx_, &task);
    ZELNOR_EXPECT_OK(st);
    AgentPlatformRunPO run = NewTaskRun(task, "running");
    run.PlatformConversationID = "conv-" + id;
    run.PlatformSessionID = "session-" + id;
    st = db_.Create(ctx_, &run);
    ZELNOR_EXPECT_OK(st);
    return task;
  }

  // Runs sql on the test's own session.
  void Exec(const std::string& sql) {
    auto r = db_.Exec(ctx_, sql);
    ZELNOR_ASSERT_OK(r) << sql << ": " << r.error().Text();
  }

  // An activity of the task's run "run-<task>" at seq (source "stream", revision 3).
  void AddActivity(const std::string& taskID, const std::string& id, const std::string& kind,
                   const std::string& status, int64_t seq, const std::string& purpose = "",
                   const std::string& messageID = "") {
    AgentPlatformActivityPO a;
    a.ActivityID = id;
    a.TaskID = taskID;
    a.RunID = "run-" + taskID;
    a.Kind = kind;
    a.Status = status;
    a.ActivitySeq = seq;
    a.Revision = 3;
    a.SourceType = "stream";
    a.SourceID = id;
    a.MessageID = messageID;
    a.PlatformMessageID = "pm-" + id;
    a.ContentText = "text of " + id;
    a.TextPurpose = purpose;
    a.DisplayPayloadJSON = orm::Json("{}");
    a.StartedAt = clock_.Now();
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &a));
  }

  // A streaming assistant message of the task's run.
  void AddMessage(const std::string& taskID, const std::string& id) {
    AgentPlatformMessagePO m;
    m.MessageID = id;
    m.RunID = "run-" + taskID;
    m.ProjectID = "p1";
    m.ThreadID = "th-" + taskID;
    m.Role = "assistant";
    m.Status = "streaming";
    m.AGUIMessageJSON = orm::Json("{}");
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &m));
  }

  // The OID-namespace UUIDv5 of name, computed by PostgreSQL's uuid-ossp.
  std::string PostgresUUIDv5(const std::string& name) {
    Exec("CREATE EXTENSION IF NOT EXISTS \"uuid-ossp\"");
    auto rs = db_.Query(ctx_, "SELECT uuid_generate_v5(uuid_ns_oid(), ?)::text", name);
    ZELNOR_EXPECT_OK(rs);
    return rs ? rs->At(0, 0).text() : "";
  }

  // The OID-namespace UUIDv5 of name from an implementation other than ours: PostgreSQL's
  // uuid-ossp, or on SQLite the values of Python's uuid module
  // (python3 -c 'import uuid; print(uuid.uuid5(uuid.NAMESPACE_OID, "b1:exec-b1"))').
  std::string OracleUUIDv5(const std::string& name) {
    if (db_.Dialect() == orm::kPostgres) return PostgresUUIDv5(name);
    static const std::map<std::string, std::string> kPythonUUIDv5 = {
        {"native-generation-hitl:b1", "aabff309-8b01-5789-b01d-9e73281b80da"},
        {"b1:exec-b1", "5cafc671-90e5-5a78-8e2c-631798864082"},
    };
    auto it = kPythonUUIDv5.find(name);
    EXPECT_NE(it, kPythonUUIDv5.end()) << "no oracle value of " << name;
    return it == kPythonUUIDv5.end() ? "" : it->second;
  }

  std::string Dump() { return DumpTables(kNativeBatchTables); }

  // Drives batch "<batch>" of the task (nodes n1 to n<members>) to stage: "prepared",
  // "pending" (activated; mode ask), "approved" (all but the last member approved),
  // "executing", "bound" (workflow run "wf-<batch>") or "completed". In mode auto the
  // stages after "prepared" skip the approval.
  void DriveTo(const std::string& task, const std::string& batch, const std::string& stage,
               const std::string& mode = "ask", int members = 3) {
    const NativeGenerationPayloadBuilders builders = NewNativeBuilders();
    std::vector<std::string> nodes;
    for (int i = 1; i <= members; ++i) nodes.push_back("n" + std::to_string(i));
    auto prepared = PrepareAgentPlatformNativeGenerationBatch(
        store_, ctx_, NewPrepareRequest(task, batch, nodes, mode).Input());
    ZELNOR_ASSERT_OK(prepared);
    if (stage == "prepared") return;
    if (mode == "ask") {
      auto activated = ActivateAgentPlatformNativeGenerationHITL(
          store_, ctx_, NewActivation(task, batch), builders);
      ZELNOR_ASSERT_OK(activated);
      if (stage == "pending") return;
      std::vector<DecideAgentPlatformNativeGenerationMember> decisions;
      for (int i = 0; i < members; ++i) {
        decisions.push_back({batch + "-m" + std::to_string(i),
                             i + 1 < members || members == 1 ? "approve" : "reject"});
      }
      auto resolved = ResolveAgentPlatformNativeGenerationHITL(
          store_, ctx_, NewResolution(task, batch, decisions), builders);
      ZELNOR_ASSERT_OK(resolved);
      if (stage == "approved") return;
    }
    auto begun = BeginAgentPlatformNativeGenerationExecution(
        store_, ctx_, NewBegin(task, batch, mode == "ask" ? "authz-" + batch : ""));
    ZELNOR_ASSERT_OK(begun);
    if (stage == "executing") return;
    auto bound = BindAgentPlatformNativeGenerationWorkflowRun(store_, ctx_, batch, "exec-" + batch,
                                                              "wf-" + batch, Time());
    ZELNOR_ASSERT_OK(bound);
    if (stage == "bound") return;
    SettleAgentPlatformNativeGenerationWorkflowInput settle;
    settle.BatchID = batch;
    settle.WorkflowRunID = "wf-" + batch;
    settle.Status = "completed";
    auto settled = SettleAgentPlatformNativeGenerationWorkflow(store_, ctx_, settle);
    ZELNOR_ASSERT_OK(settled);
  }

  // Asks to cancel the task: cancel request "cr-1", the run ended "canceled", command "cmd-1"
  // processing at attempt 1.
  void RequestCancel(const std::string& task) {
    Result<int64_t> n =
        db_.template Model<AgentPlatformTaskPO>()
            .Where("task_id = ?", task)
            .UpdateColumns(ctx_, orm::ColumnMap{{"cancel_request_id", "cr-1"},
                                                {"cancel_requested_at", clock_.Now()}});
    ZELNOR_ASSERT_OK(n);
    Exec("UPDATE agent_platform_runs SET status = 'canceled' WHERE task_id = '" + task + "'");
    AgentPlatformTaskCommandPO cmd = NewTaskCommand("cmd-1", task, "processing", 1);
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &cmd));
  }
};

// The native batch operations on PostgreSQL.
class NativeGenerationBatchTest : public NativeGenerationBatchFixture<PostgresSessionTest> {};

// A session of either dialect whose statements a StatementPause can stop on SQLite too: there the
// in-memory database is one connection that no second session can open, so the fixture's own
// session carries the pause (PausedOn), ahead of the statement recorder.
class NativeDialectSessionTest : public DialectSessionTest {
 protected:
  void SetUp() override {
    DialectSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure() || postgres()) return;
    orm::Options options;
    options.clock = clock_.AsClock();
    orm::StatementObserver recorder = statements_.Observer();
    options.observer.before = [this, next = recorder.before](
                                  const Context& ctx, const orm::StatementInfo& s) -> Status {
      std::function<Status(const Context&, const orm::StatementInfo&)> pause;
      {
        std::lock_guard lock(pauseMu_);
        pause = pause_;
      }
      if (pause) {
        if (Status st = pause(ctx, s); !st) return st;
      }
      return next ? next(ctx, s) : Ok();
    };
    options.observer.after = recorder.after;
    Result<orm::Session> s = orm::Open(Context::Background(), orm::kSqlite, ":memory:", options);
    ZELNOR_ASSERT_OK(s);
    db_ = std::move(*s);
  }

  // A pause that lives as long as the test, for PausedOn.
  StatementPause& NewPause(std::function<bool(std::string_view sql)> match) {
    pauses_.push_back(std::make_unique<StatementPause>(std::move(match)));
    return *pauses_.back();
  }

  // A store whose statements pass pause: a session of its own on PostgreSQL, the fixture's one
  // connection on SQLite (from now on, until another pause takes its place).
  Database PausedOn(StatementPause& pause) {
    if (postgres()) {
      orm::Options options;
      options.observer = pause.Observer();
      Result<orm::Session> s = OpenSession(options);
      ZELNOR_EXPECT_OK(s);
      return s ? Database(*s, false) : Database(db_, false);
    }
    std::lock_guard lock(pauseMu_);
    pause_ = pause.Observer().before;
    return Database(db_, false);
  }

 private:
  std::vector<std::unique_ptr<StatementPause>> pauses_;
  std::mutex pauseMu_;
  std::function<Status(const Context&, const orm::StatementInfo&)> pause_;
};

// The native batch operations on each dialect:
//   INSTANTIATE_TEST_SUITE_P(Dialects, MyTest, ::testing::Values("postgres", "sqlite"));
class NativeGenerationDialectTest : public NativeGenerationBatchFixture<NativeDialectSessionTest> {
 protected:
  // n store handles for racers: each on a connection pool of its own on PostgreSQL, all on the one
  // connection of SQLite's in-memory database (where transactions queue on it whole).
  std::vector<Database> Racers(int n) {
    std::vector<Database> out;
    for (int i = 0; i < n; ++i) {
      if (!postgres()) {
        out.push_back(store_);
        continue;
      }
      Result<orm::Session> s = OpenSession();
      ZELNOR_EXPECT_OK(s);
      if (s) out.emplace_back(*s, false);
    }
    return out;
  }

  // Empties the tables a native batch operation may write, and the mode commands.
  void ClearNativeTables() {
    for (const char* table : kNativeBatchTables) Exec(std::string("DELETE FROM ") + table);
    Exec("DELETE FROM agent_platform_generation_approval_session_mode_commands");
  }
};

}  // namespace zelnor::database::testsupport
