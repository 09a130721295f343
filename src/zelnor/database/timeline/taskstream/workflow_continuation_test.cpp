/*
 * Runs CreateAgentPlatformWorkflowResultContinuation against a database and compares the result,
 * the stored rows and, where order matters, the SQL that was sent. A test first lays down a task
 * with a completed source run, lets Input build matching caller rows, spoils or changes what the
 * case is about, and then calls Create. Setup and checks go through db_, the call itself through
 * store_, and the statement log has to be cleared after setup wherever its content is asserted.
 * Refused calls are checked against a task snapshot taken just before the call, so that snapshot
 * must come after every setup change. The last test races several threads on one input to show
 * that one continuation results.
 */
#include "zelnor/database/timeline/taskstream/workflow_continuation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/generation/records.h"
#include "zelnor/database/timeline/tasks/json.h"
#include "zelnor/database/timeline/taskstream/stream_testing.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

using testsupport::TaskStreamTest;

// Fixture with builders for the stored state and for the caller's rows. Both sides agree on their
// field values, so a test that changes one field knows which condition produced the outcome.
class WorkflowContinuationTest : public TaskStreamTest {
 protected:
  void SetUp() override {
    TaskStreamTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function. Without this
    // check the lines below would go on with a database that may not have been opened.
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = db_.AutoMigrate<AgentPlatformGenerationApprovalBatchPO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    // Drops the statements of the table setup, so that tests start with an empty log.
    statements_.Clear();
  }

  // A running task whose run "run-<id>" completed after opening a generation approval batch with a
  // timeline activity; the task still waits on that run.
  void SourceRun(const std::string& id, bool withBatch = true) {
    AddTask(id);
    // Skill, preset and approval flag repeat what Input puts into the continuation run. A
    // continuation that differs from its source run in one of them is refused, so change both
    // places together.
    SetRun("run-" + id, {{"status", std::string("completed")},
                         {"finished_at", clock_.StoredNow()},
                         {"skill_id", std::string("skill-1")},
                         {"platform_preset_id", std::string("preset-1")},
                         {"runtime_generation_approval", true}});
    if (withBatch) AddBatch(id, "run-" + id, "act-batch-" + id);
  }
  // Stores one approved batch opened by the given run. An empty activity is allowed here on
  // purpose: such a batch does not entitle the run to a continuation, and one case depends on
  // that.
  void AddBatch(const std::string& task, const std::string& run, const std::string& activity) {
    AgentPlatformGenerationApprovalBatchPO batch;
    // The counter keeps batch ids distinct even when one task gets several batches: the first
    // batch for t1 in a test is "batch-t1-1", a second would be "batch-t1-2".
    batch.BatchID = "batch-" + task + "-" + std::to_string(++batches_);
    batch.TaskID = task;
    batch.ActivityID = activity;
    batch.AgentRunID = run;
    batch.Kind = "run_nodes";
    batch.Status = "approved";
    batch.Revision = 1;
    batch.MemberCount = 1;
    Status st = db_.Create(ctx_, &batch);
    ZELNOR_ASSERT_OK(st);
  }
  // The rows a caller builds for the result `hash` of the task's source run.
  CreateAgentPlatformWorkflowResultContinuationInput Input(const std::string& task,
                                                           const std::string& hash = "h1") {
    // Ids are derived from task and hash, so equal arguments give an exact replay. For "t1" and
    // "h1" the run is cont-t1-h1, the command cmd-t1-h1 and the key workflow_result:run-t1:h1. The
    // limits are wide: any final answer numbered above 0 counts, and three continuation runs are
    // allowed.
    CreateAgentPlatformWorkflowResultContinuationInput in;
    in.TaskID = task;
    in.SourceRunID = "run-" + task;
    in.ResultHash = hash;
    in.FinalAssistantAfterActivitySeq = 0;
    in.MaxWorkflowResultRuns = 3;
    AgentPlatformRunPO& run = in.ContinuationRun;
    run.RunID = "cont-" + task + "-" + hash;
    run.TaskID = task;
    // Parent, project, thread and conversation have to agree with the task and its source run, or
    // the ownership check refuses the row.
    run.ParentRunID = in.SourceRunID;
    run.RunReason = "workflow_result";
    run.ProjectID = "p1";
    run.ThreadID = "th-" + task;
    run.ConversationID = "conv-" + task;
    run.Status = "created";
    run.InputVisibility = "internal";
    run.RunScope = "main";
    run.ClientRunID = "client-cont-" + task + "-" + hash;
    run.RequestID = "req-" + hash;
    run.SkillID = "skill-1";
    run.PlatformPresetID = "preset-1";
    run.RuntimeGenerationApproval = true;
    // The spelling 2.50, like 1.0 in the command payload below, is deliberate: the replay
    // comparison tells 1 from 1.0, so a store that rewrote numbers would turn a true replay into a
    // conflict.
    run.ContinuationContextJSON = orm::Json(R"({"workflow_result":{"hash":")" + hash +
                                            R"(","outputs":[1,2.50]},"kind":"wf"})");
    AgentPlatformTaskCommandPO& cmd = in.ContinuationCommand;
    cmd.CommandID = "cmd-" + task + "-" + hash;
    cmd.TaskID = task;
    cmd.CommandType = "start_workflow_result_continuation";
    // The call checks this key against the source run and result hash of the input, so a test that
    // changes either of those must change the key as well.
    cmd.IdempotencyKey = "workflow_result:" + in.SourceRunID + ":" + hash;
    cmd.PayloadJSON = orm::Json(R"({"run_id":")" + run.RunID + R"(","weight":1.0})");
    cmd.Status = "pending";
    in.OccurredAt = clock_.StoredNow();
    return in;
  }
  // Returns a builder that records each task it is given before rendering a small payload. It
  // captures the fixture, and all builders made here share one list.
  AgentPlatformTaskBuilder TaskBuilder() {
    return [this](const AgentPlatformTaskPO& t) -> Result<std::string> {
      // The concurrency test runs builders on several threads at once, and an unguarded push_back
      // would be a data race.
      std::lock_guard<std::mutex> lock(mu_);
      built_.push_back(t);
      return Sprintf(R"({"task":"%s","revision":%d})", t.TaskID, t.Revision);
    };
  }
  Result<CreateAgentPlatformWorkflowResultContinuationResult> Create(
      CreateAgentPlatformWorkflowResultContinuationInput in) {
    return CreateAgentPlatformWorkflowResultContinuation(store_, ctx_, std::move(in),
                                                         TaskBuilder());
  }
  int64_t CountRuns(const std::string& task) {
    Result<int64_t> n = db_.Model<AgentPlatformRunPO>().Where("task_id = ?", task).Count(ctx_);
    ZELNOR_EXPECT_OK(n);
    // A failed query is reported without ending the test, and -1 then cannot equal any real row
    // count.
    return n.value_or(-1);
  }
  int64_t CountCommands(const std::string& task) {
    Result<int64_t> n =
        db_.Model<AgentPlatformTaskCommandPO>().Where("task_id = ?", task).Count(ctx_);
    ZELNOR_EXPECT_OK(n);
    return n.value_or(-1);
  }
  // Nothing of a continuation was written for the task (its one source run only).
  void ExpectNothingWritten(const std::string& task, const AgentPlatformTaskPO& before) {
    // Exactly one run is expected, so this helper suits only tasks whose sole run is the source
    // run. The test of the chain limit stores further runs and therefore counts for itself.
    EXPECT_EQ(CountRuns(task), 1);
    EXPECT_EQ(CountCommands(task), 0);
    EXPECT_TRUE(Events(task).empty());
    const AgentPlatformTaskPO after = ReadTask(task);
    // The snapshot may already hold a case's own changes, such as another current run, so the
    // comparison is with that state and not with fixed values.
    EXPECT_EQ(after.CurrentRunID, before.CurrentRunID);
    EXPECT_EQ(after.Revision, before.Revision);
    EXPECT_EQ(after.NextEventSeq, before.NextEventSeq);
  }

  int batches_ = 0;
  std::mutex mu_;
  // Tasks as the builders received them, in call order; guarded by mu_ while calls run in
  // parallel.
  std::vector<AgentPlatformTaskPO> built_;
};

TEST_F(WorkflowContinuationTest, ANewContinuationMovesTheTaskOnWithOneEvent) {
  SourceRun("t1");
  const AgentPlatformTaskPO before = ReadTask("t1");
  // Read separately from the OccurredAt that Input takes. The later comparison with CreatedAt
  // relies on the fixture's clock giving the same time for both.
  const Time at = clock_.StoredNow();
  // Setup wrote to the same tables, and its inserts would otherwise appear in the order checked at
  // the end.
  statements_.Clear();
  Result<CreateAgentPlatformWorkflowResultContinuationResult> r = Create(Input("t1"));
  ZELNOR_ASSERT_OK(r);
  EXPECT_FALSE(r->Idempotent || r->HasPostApprovalFinal || r->DepthExhausted);
  // A fatal assertion, because the next lines dereference both optionals.
  ASSERT_TRUE(r->Run && r->Command);
  EXPECT_EQ(r->Run->RunID, "cont-t1-h1");
  EXPECT_EQ(r->Command->CommandID, "cmd-t1-h1");

  const AgentPlatformRunPO run = ReadRun("cont-t1-h1");
  EXPECT_EQ(run.Status, "created");
  EXPECT_EQ(run.ParentRunID, "run-t1");
  EXPECT_EQ(run.RunReason, "workflow_result");
  EXPECT_EQ(run.ClientRunID, "client-cont-t1-h1");
  // Compared by meaning, since the stored JSON text may differ in key order or spacing from what
  // was handed in.
  EXPECT_TRUE(AgentPlatformJSONSemanticallyEqual(
      run.ContinuationContextJSON.text, Input("t1").ContinuationRun.ContinuationContextJSON.text))
      << run.ContinuationContextJSON.text;
  AgentPlatformTaskCommandPO cmd;
  ZELNOR_ASSERT_OK(db_.Model<AgentPlatformTaskCommandPO>()
                       .Where("command_id = ?", std::string("cmd-t1-h1"))
                       .First(ctx_, &cmd));
  EXPECT_EQ(cmd.Status, "pending");
  EXPECT_EQ(cmd.IdempotencyKey, "workflow_result:run-t1:h1");
  EXPECT_EQ(cmd.CommandType, "start_workflow_result_continuation");

  const AgentPlatformTaskPO task = ReadTask("t1");
  EXPECT_EQ(task.Status, "running");
  EXPECT_EQ(task.CurrentRunID, "cont-t1-h1");
  EXPECT_EQ(task.Revision, before.Revision + 1);
  // Despite its name, NextEventSeq ends up holding the number just given out. Starting from 0, the
  // event gets 1 and both NextEventSeq and LastEventSeq become 1.
  EXPECT_EQ(task.NextEventSeq, before.NextEventSeq + 1);
  EXPECT_EQ(task.LastEventSeq, task.NextEventSeq);
  EXPECT_EQ(r->Task.CurrentRunID, "cont-t1-h1");
  EXPECT_EQ(r->Task.Revision, task.Revision);

  // The builder saw the task as it was about to be written.
  ASSERT_EQ(built_.size(), 1u);
  // The payload is built after the current run, revision and event number were advanced. A builder
  // called earlier would describe the task's old state to readers of the event.
  EXPECT_EQ(built_[0].CurrentRunID, "cont-t1-h1");
  EXPECT_EQ(built_[0].Revision, before.Revision + 1);
  EXPECT_EQ(built_[0].NextEventSeq, before.NextEventSeq + 1);

  ASSERT_EQ(r->Events.size(), 1u);
  const std::vector<AgentPlatformActivityEventPO> events = Events("t1");
  ASSERT_EQ(events.size(), 1u);
  // The returned event and the stored one go through the same checks, so neither can drift from
  // the other.
  for (const AgentPlatformActivityEventPO& ev : {r->Events[0], events[0]}) {
    EXPECT_EQ(ev.EventType, "task.updated");
    EXPECT_EQ(ev.RunID, "cont-t1-h1");
    // The event concerns the task as a whole, so it names no activity and has no activity
    // revision.
    EXPECT_EQ(ev.ActivityID, "");
    EXPECT_FALSE(ev.ActivityRevision.has_value());
    EXPECT_EQ(ev.TaskEventSeq, before.NextEventSeq + 1);
    EXPECT_EQ(ev.PayloadProtocol, "tob.task.v1");
    EXPECT_EQ(ev.SourceEngine, "gateway");
    // This is the command's idempotency key with ":task" appended, which ties the event to the
    // same result.
    EXPECT_EQ(ev.SourceEventID, "workflow_result:run-t1:h1:task");
    EXPECT_EQ(ev.CreatedAt, at);
    // Only the prefix is checked, because the rest of the id is not derived from the input.
    EXPECT_EQ(ev.EventID.substr(0, 4), "evt_");
  }

  // Locks task, source run, then the command; inserts run, then command, then saves the task and
  // inserts the event.
  std::vector<std::string> order;
  // Reduces the log to locks and writes on four tables. The plain reads made by the assertions
  // above match neither branch and add nothing.
  for (const std::string& sql : statements_.Sql()) {
    for (const char* table : {"agent_platform_tasks", "agent_platform_runs",
                              "agent_platform_task_commands", "agent_platform_activity_events"}) {
      // Searching with both quotes matches a whole identifier, not a longer name that contains it.
      if (sql.find(std::string("\"") + table + "\"") == std::string::npos) continue;
      // Records that a locking query was sent, not that it found a row. The command lock is listed
      // even though no command exists yet for this key.
      if (sql.find("FOR UPDATE") != std::string::npos) {
        order.push_back(std::string("lock ") + table);
      } else if (sql.rfind("INSERT", 0) == 0 || sql.rfind("UPDATE", 0) == 0) {
        // INSERT and UPDATE both have six letters, so substr(0, 6) yields the verb, as in "INSERT
        // agent_platform_runs".
        order.push_back(sql.substr(0, 6) + " " + table);
      }
      // One entry per statement: the search ends at the first listed table the statement names.
      break;
    }
  }
  // Equality of the whole list also catches an extra lock or write on these tables. Callers that
  // take locks in one common order cannot deadlock on them, so new code touching these rows should
  // keep to this order.
  const std::vector<std::string> want = {"lock agent_platform_tasks",
                                         "lock agent_platform_runs",
                                         "lock agent_platform_task_commands",
                                         "INSERT agent_platform_runs",
                                         "INSERT agent_platform_task_commands",
                                         "UPDATE agent_platform_tasks",
                                         "INSERT agent_platform_activity_events"};
  EXPECT_EQ(order, want);
}

TEST_F(WorkflowContinuationTest, ReplaysAreRecognisedByTheIdempotencyKey) {
  SourceRun("t1");
  ZELNOR_ASSERT_OK(Create(Input("t1")));
  // The task moved on since; a replay does not look at it.
  SetTask("t1",
          {{"status", std::string("waiting_user")}, {"active_question_id", std::string("q1")}});
  // Waiting on a question, the task would refuse a new continuation, so a success below can only
  // come from the replay path. The snapshot serves the last two checks.
  const AgentPlatformTaskPO moved = ReadTask("t1");

  using Change = std::function<void(CreateAgentPlatformWorkflowResultContinuationInput&)>;
  // One change to the input of the first call, and whether the call still counts as the same
  // request.
  struct Case {
    std::string name;
    Change change;
    bool idempotent;
  };
  // The key stays the same in every case, so the stored command is always found and the outcome
  // depends on the comparison. Key order and spacing do not matter, but the number 1 differs from
  // the stored 1.0.
  const std::vector<Case> cases = {
      {"the same rows", [](auto&) {}, true},
      {"payload in another key order and spacing",
       [](auto& in) {
         in.ContinuationCommand.PayloadJSON =
             orm::Json(R"({ "weight" : 1.0, "run_id" : "cont-t1-h1" })");
       },
       true},
      {"context in another key order",
       [](auto& in) {
         in.ContinuationRun.ContinuationContextJSON =
             orm::Json(R"({"kind":"wf","workflow_result":{"outputs":[1,2.50],"hash":"h1"}})");
       },
       true},
      {"rows the replay does not compare",
       [](auto& in) {
         // A new continuation with a "running" run is refused as an ownership error. Here it
         // passes, which shows that the replay is settled before those checks.
         in.ContinuationRun.Status = "running";
         in.ContinuationCommand.Status = "failed";
       },
       true},
      {"another payload number",
       [](auto& in) {
         in.ContinuationCommand.PayloadJSON = orm::Json(R"({"run_id":"cont-t1-h1","weight":1})");
       },
       false},
      {"another context",
       [](auto& in) { in.ContinuationRun.ContinuationContextJSON = orm::Json(R"({"kind":"wf"})"); },
       false},
      {"another client run id", [](auto& in) { in.ContinuationRun.ClientRunID = "other"; }, false},
      {"another request id", [](auto& in) { in.ContinuationRun.RequestID = "other"; }, false},
      {"another command id", [](auto& in) { in.ContinuationCommand.CommandID = "cmd-other"; },
       false},
      {"another command type",
       [](auto& in) { in.ContinuationCommand.CommandType = "start_continuation"; }, false},
      {"another continuation run", [](auto& in) { in.ContinuationRun.RunID = "cont-missing"; },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreateAgentPlatformWorkflowResultContinuationInput in = Input("t1");
    c.change(in);
    Result<CreateAgentPlatformWorkflowResultContinuationResult> r = Create(in);
    if (c.idempotent) {
      ZELNOR_ASSERT_OK(r);
      EXPECT_TRUE(r->Idempotent);
      EXPECT_TRUE(r->Events.empty());
      ASSERT_TRUE(r->Run && r->Command);
      EXPECT_EQ(r->Run->RunID, "cont-t1-h1");
      // The stored "created" comes back, even in the case that handed in "running".
      EXPECT_EQ(r->Run->Status, "created");  // the stored row
      EXPECT_EQ(r->Command->CommandID, "cmd-t1-h1");
      EXPECT_EQ(r->Command->Status, "pending");
      EXPECT_EQ(r->Task.Status, "waiting_user");
    } else if (c.name == "another continuation run") {
      ASSERT_FALSE(r.has_value());
      // This case ends in record-not-found and not in the conflict: the command is found by its
      // key, but no run is stored under the id the input names.
      EXPECT_TRUE(r.error().Is(orm::ErrRecordNotFound)) << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Is(ErrAgentPlatformWorkflowResultContinuationConflict))
          << r.error().Text();
      EXPECT_EQ(r.error().Text(),
                "create workflow result continuation: agent platform workflow result "
                "continuation conflict");
    }
  }
  // The source run and the first continuation. None of the cases, replay or refusal, added a row.
  EXPECT_EQ(CountRuns("t1"), 2);
  EXPECT_EQ(CountCommands("t1"), 1);
  EXPECT_EQ(Events("t1").size(), 1u);
  const AgentPlatformTaskPO after = ReadTask("t1");
  EXPECT_EQ(after.Revision, moved.Revision);
  EXPECT_EQ(after.NextEventSeq, moved.NextEventSeq);
}

TEST_F(WorkflowContinuationTest, ATaskThatMovedOnOrASourceRunNotEntitledConflicts) {
  // Column changes for the task and for its source run, whether an approval batch exists, and the
  // activity that batch names.
  struct Case {
    std::string name;
    orm::ColumnMap task;
    orm::ColumnMap run;
    bool batch = true;
    std::string batchActivity = "act";
    std::string sourceReason = "initial";
  };
  // Each case breaks one condition of an otherwise valid setup. A completed source run still needs
  // finished_at, and a conversation id of a single space counts as absent.
  const std::vector<Case> cases = {
      {"task waiting", {{"status", std::string("waiting_user")}}, {}},
      {"task completed", {{"status", std::string("completed")}}, {}},
      {"another current run", {{"current_run_id", std::string("run-other")}}, {}},
      {"cancel intent", {{"cancel_requested_at", Time::FromUnix(1, 0)}}, {}},
      {"open question", {{"active_question_id", std::string("q1")}}, {}},
      {"open approval", {{"active_approval_id", std::string("a1")}}, {}},
      {"open approval batch", {{"active_approval_batch_id", std::string("b1")}}, {}},
      {"source run running", {}, {{"status", std::string("running")}}},
      {"source run not finished", {}, {{"finished_at", nullptr}}},
      {"source run without runtime conversation",
       {},
       {{"platform_conversation_id", std::string(" ")}}},
      {"no approval batch", {}, {}, false},
      {"only a batch without activity", {}, {}, true, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string task = "t" + std::to_string(++n);
    // Made without a batch, so that the case alone decides whether one exists and which activity
    // it has.
    SourceRun(task, false);
    if (c.batch) AddBatch(task, "run-" + task, c.batchActivity);
    if (!c.task.empty()) SetTask(task, c.task);
    if (!c.run.empty()) SetRun("run-" + task, c.run);
    const AgentPlatformTaskPO before = ReadTask(task);
    Result<CreateAgentPlatformWorkflowResultContinuationResult> r = Create(Input(task));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrAgentPlatformWorkflowResultContinuationConflict))
        << r.error().Text();
    ExpectNothingWritten(task, before);
  }

  // A continuation continuing needs no batch of its own.
  SourceRun("tc", false);
  // The reason alone entitles this run, as it has no batch. It also counts towards the limit, but
  // one such run is below the three that Input allows.
  SetRun("run-tc", {{"run_reason", std::string("workflow_result")}});
  Result<CreateAgentPlatformWorkflowResultContinuationResult> r = Create(Input("tc"));
  ZELNOR_ASSERT_OK(r);
  EXPECT_FALSE(r->Idempotent || r->HasPostApprovalFinal || r->DepthExhausted);
  EXPECT_EQ(ReadTask("tc").CurrentRunID, "cont-tc-h1");
}

TEST_F(WorkflowContinuationTest, AFinalAnswerAfterTheApprovalMakesTheContinuationNeedless) {
  // One assistant text and whether it should stop the continuation.
  struct Case {
    std::string name;
    int64_t seq;  // the answer's activity_seq (after an approval at 2)
    std::string status, purpose, text;
    bool final;
  };
  // The first case meets every condition, and each other case fails exactly one. The bound is
  // strict: with a threshold of 2, number 3 counts and number 2 does not.
  const std::vector<Case> cases = {
      {"final after the approval", 3, "succeeded", "final", "done", true},
      {"final at the approval's number", 2, "succeeded", "final", "done", false},
      {"progress text", 3, "succeeded", "progress", "done", false},
      {"still streaming", 3, "running", "final", "done", false},
      {"empty final", 3, "succeeded", "final", "", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string task = "t" + std::to_string(++n);
    SourceRun(task);
    AgentPlatformActivityPO a;
    a.ActivityID = "answer-" + task;
    a.TaskID = task;
    a.RunID = "run-" + task;
    a.Kind = "assistant_text";
    a.Status = c.status;
    a.ActivitySeq = c.seq;
    a.Revision = 1;
    a.SourceType = "assistant_text";
    a.SourceID = a.ActivityID;
    a.TextPurpose = c.purpose;
    a.ContentText = c.text;
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &a));
    const AgentPlatformTaskPO before = ReadTask(task);
    CreateAgentPlatformWorkflowResultContinuationInput in = Input(task);
    // Replaces the 0 from Input, under which the answer numbered 2 would count as well.
    in.FinalAssistantAfterActivitySeq = 2;
    Result<CreateAgentPlatformWorkflowResultContinuationResult> r = Create(in);
    // Finding a final answer is a success with a flag, not an error, so callers have to look at
    // the flag before they use Run or Command.
    ZELNOR_ASSERT_OK(r);
    EXPECT_EQ(r->HasPostApprovalFinal, c.final);
    if (c.final) {
      EXPECT_EQ(r->Task.TaskID, task);
      EXPECT_FALSE(r->Run || r->Command);
      EXPECT_TRUE(r->Events.empty());
      ExpectNothingWritten(task, before);
    } else {
      // An answer that does not qualify leaves the continuation to go ahead as usual.
      EXPECT_EQ(ReadTask(task).CurrentRunID, "cont-" + task + "-h1");
    }
  }
}

TEST_F(WorkflowContinuationTest, TheChainOfContinuationsIsBounded) {
  struct Case {
    int64_t earlier;  // "workflow_result" runs the task already has
    int64_t max;
    bool exhausted;
  };
  // The call stops when earlier is at least max. With 1 and 2 one more run fits; with 2 and 2 none
  // does, and 3 against 2 shows that a task already past the limit is stopped too. The source run
  // has another reason and is not counted, or 0 and 1 would be exhausted.
  const std::vector<Case> cases = {
      {1, 1, true}, {0, 1, false}, {1, 2, false}, {2, 2, true}, {3, 2, true}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string task = "t" + std::to_string(++n);
    SCOPED_TRACE(task);
    SourceRun(task);
    for (int64_t i = 0; i < c.earlier; ++i) {
      // Copying the source run gives a row with valid values throughout; only the ids and the
      // reason, which is what the limit counts, are replaced.
      AgentPlatformRunPO earlier = ReadRun("run-" + task);
      earlier.RunID = "earlier-" + task + "-" + std::to_string(i);
      earlier.ClientRunID = earlier.RunID;
      earlier.RunReason = "workflow_result";
      ZELNOR_ASSERT_OK(db_.Create(ctx_, &earlier));
    }
    const AgentPlatformTaskPO before = ReadTask(task);
    CreateAgentPlatformWorkflowResultContinuationInput in = Input(task);
    in.MaxWorkflowResultRuns = c.max;
    Result<CreateAgentPlatformWorkflowResultContinuationResult> r = Create(in);
    ZELNOR_ASSERT_OK(r);
    EXPECT_EQ(r->DepthExhausted, c.exhausted);
    if (c.exhausted) {
      EXPECT_EQ(r->Task.TaskID, task);
      EXPECT_FALSE(r->Run || r->Command);
      // The source run plus the earlier ones, with nothing added. On success the count below is
      // one higher.
      EXPECT_EQ(CountRuns(task), 1 + c.earlier);
      EXPECT_EQ(CountCommands(task), 0);
      EXPECT_EQ(ReadTask(task).Revision, before.Revision);
    } else {
      EXPECT_EQ(CountRuns(task), 2 + c.earlier);
    }
  }
}

TEST_F(WorkflowContinuationTest, RowsThatDoNotFitAreRefused) {
  using Change = std::function<void(CreateAgentPlatformWorkflowResultContinuationInput&)>;
  // One spoilt field and the full error text it should give.
  struct Case {
    std::string name;
    Change change;
    std::string want;
  };
  const std::string runErr = "create workflow result continuation: child Run ownership is invalid";
  const std::string cmdErr = "create workflow result continuation: command ownership is invalid";
  // The task and source run would allow a continuation, so each refusal comes from the caller's
  // rows. In the key case, the thirteenth, the call expects workflow_result:run-t13:h1 and is
  // given a key that names another run and hash.
  const std::vector<Case> cases = {
      {"run running", [](auto& in) { in.ContinuationRun.Status = "running"; }, runErr},
      {"run of another task", [](auto& in) { in.ContinuationRun.TaskID = "tx"; }, runErr},
      {"run of another parent", [](auto& in) { in.ContinuationRun.ParentRunID = "r0"; }, runErr},
      {"run reason", [](auto& in) { in.ContinuationRun.RunReason = "question_answer"; }, runErr},
      {"run project", [](auto& in) { in.ContinuationRun.ProjectID = "p2"; }, runErr},
      {"run thread", [](auto& in) { in.ContinuationRun.ThreadID = "th-x"; }, runErr},
      {"run conversation", [](auto& in) { in.ContinuationRun.ConversationID = "c"; }, runErr},
      {"run visible", [](auto& in) { in.ContinuationRun.InputVisibility = "visible"; }, runErr},
      {"run scope", [](auto& in) { in.ContinuationRun.RunScope = "task"; }, runErr},
      {"run skill", [](auto& in) { in.ContinuationRun.SkillID = "skill-2"; }, runErr},
      {"run preset", [](auto& in) { in.ContinuationRun.PlatformPresetID = "preset-2"; }, runErr},
      {"run approval flag", [](auto& in) { in.ContinuationRun.RuntimeGenerationApproval = false; },
       runErr},
      {"key of another result hash",
       [](auto& in) { in.ContinuationCommand.IdempotencyKey = "workflow_result:run-t:h2"; },
       cmdErr},
      {"command of another task", [](auto& in) { in.ContinuationCommand.TaskID = "tx"; }, cmdErr},
      {"command type", [](auto& in) { in.ContinuationCommand.CommandType = "start_continuation"; },
       cmdErr},
      {"command processing", [](auto& in) { in.ContinuationCommand.Status = "processing"; },
       cmdErr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string task = "t" + std::to_string(++n);
    SourceRun(task);
    const AgentPlatformTaskPO before = ReadTask(task);
    CreateAgentPlatformWorkflowResultContinuationInput in = Input(task);
    c.change(in);
    Result<CreateAgentPlatformWorkflowResultContinuationResult> r = Create(in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
    // Even a refusal caused only by the command must not leave the run behind.
    ExpectNothingWritten(task, before);
  }
}

TEST_F(WorkflowContinuationTest, BadInputIsRefusedBeforeAnyStatement) {
  using Change = std::function<void(CreateAgentPlatformWorkflowResultContinuationInput&)>;
  // A change to the input, whether the builder is left out, and the expected error text.
  struct Case {
    std::string name;
    Change change;
    bool noBuilder = false;
    std::string want;
  };
  const std::string identity =
      "create workflow result continuation: complete identity and payload builder are required";
  const std::string payload = "create workflow result continuation: invalid persisted payload";
  // Whitespace alone counts as blank in an identity. A limit below 1 is reported as an identity
  // error, while a negative activity number is reported as a payload error.
  const std::vector<Case> cases = {
      {"blank task", [](auto& in) { in.TaskID = " "; }, false, identity},
      {"no source run", [](auto& in) { in.SourceRunID = ""; }, false, identity},
      {"blank result hash", [](auto& in) { in.ResultHash = "\n"; }, false, identity},
      {"blank run id", [](auto& in) { in.ContinuationRun.RunID = " \t"; }, false, identity},
      {"no command id", [](auto& in) { in.ContinuationCommand.CommandID = ""; }, false, identity},
      {"no runs allowed", [](auto& in) { in.MaxWorkflowResultRuns = 0; }, false, identity},
      {"negative limit", [](auto& in) { in.MaxWorkflowResultRuns = -1; }, false, identity},
      {"no builder", [](auto&) {}, true, identity},
      {"identity before payload",
       [](auto& in) {
         // Both checks would fail here, and the identity error is the one reported.
         in.TaskID = "";
         in.FinalAssistantAfterActivitySeq = -1;
       },
       false, identity},
      {"activity seq -1", [](auto& in) { in.FinalAssistantAfterActivitySeq = -1; }, false, payload},
      {"empty context",
       [](auto& in) { in.ContinuationRun.ContinuationContextJSON = orm::Json(""); }, false,
       payload},
      {"broken context",
       [](auto& in) { in.ContinuationRun.ContinuationContextJSON = orm::Json(R"({"a":)"); }, false,
       payload},
      {"empty payload", [](auto& in) { in.ContinuationCommand.PayloadJSON = orm::Json(""); }, false,
       payload},
      {"payload with trailing data",
       [](auto& in) { in.ContinuationCommand.PayloadJSON = orm::Json(R"({"a":1} {})"); }, false,
       payload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No task is stored yet. A call that reached the database would end in record-not-found, so
    // the exact error text also shows that validation came first.
    CreateAgentPlatformWorkflowResultContinuationInput in = Input("t1");
    c.change(in);
    statements_.Clear();
    // The nullptr turns into an empty builder, which the call has to notice before it opens a
    // transaction, not when it needs the payload.
    Result<CreateAgentPlatformWorkflowResultContinuationResult> r =
        CreateAgentPlatformWorkflowResultContinuation(store_, ctx_, in,
                                                      c.noBuilder ? nullptr : TaskBuilder());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_EQ(statements_.Sent(), 0u);
  }

  // Padded identities are trimmed, and the trimmed ids are the ones written.
  SourceRun("t1");
  CreateAgentPlatformWorkflowResultContinuationInput in = Input("t1");
  // Only the ids get padding. The key, the parent run id and the command's task id keep their
  // plain form, so the ownership checks pass only if they compare with the trimmed values.
  in.TaskID = " t1 ";
  in.SourceRunID = "run-t1\t";
  in.ResultHash = " h1";
  in.ContinuationRun.RunID = " cont-t1-h1 ";
  in.ContinuationCommand.CommandID = "cmd-t1-h1 ";
  Result<CreateAgentPlatformWorkflowResultContinuationResult> r = Create(in);
  ZELNOR_ASSERT_OK(r);
  EXPECT_EQ(ReadTask("t1").CurrentRunID, "cont-t1-h1");
  EXPECT_EQ(CountCommands("t1"), 1);
}

TEST_F(WorkflowContinuationTest, FailuresInsideTheTransactionAreWrappedAndLeaveNothing) {
  SourceRun("t1");
  const AgentPlatformTaskPO before = ReadTask("t1");
  // Kept as a named value so that Is can recognise this very error beneath the added prefix.
  const Error boom = Errorf("task payload builder broke");
  Result<CreateAgentPlatformWorkflowResultContinuationResult> r =
      CreateAgentPlatformWorkflowResultContinuation(
          store_, ctx_, Input("t1"), [&](const AgentPlatformTaskPO& t) -> Result<std::string> {
            EXPECT_EQ(t.NextEventSeq, before.NextEventSeq + 1);  // numbered before the call
            return Fail(boom);
          });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(boom));
  EXPECT_EQ(r.error().Text(), "create workflow result continuation: task payload builder broke");
  ExpectNothingWritten("t1", before);

  // The event insert fails after the run, the command and the task were written.
  const Error refused = Errorf("injected insert failure");
  // A second session whose hook can refuse a statement before it runs. The hook refers to the
  // local error declared above, so that error has to outlive the session.
  orm::Options options;
  options.clock = clock_.AsClock();
  options.observer.before = [&](const Context&, const orm::StatementInfo& st) -> Status {
    // The event insert is the last write of the sequence, so failing here leaves the most to roll
    // back: two inserted rows and a changed task.
    if (st.sql.find("INSERT INTO \"agent_platform_activity_events\"") != std::string::npos) {
      return refused;
    }
    return Ok();
  };
  Result<orm::Session> failing = OpenSession(options);
  ZELNOR_ASSERT_OK(failing);
  r = CreateAgentPlatformWorkflowResultContinuation(Database(*failing, false), ctx_, Input("t1"),
                                                    TaskBuilder());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(refused)) << r.error().Text();
  EXPECT_EQ(r.error().Text(), "create workflow result continuation: injected insert failure");
  // The check reads through the fixture's own session, so it sees what was committed and not what
  // the failing session had pending.
  ExpectNothingWritten("t1", before);

  // Missing task or source run: the ORM's record-not-found, wrapped.
  CreateAgentPlatformWorkflowResultContinuationInput missing = Input("t1");
  // The caller's rows still name t1, yet the error is record-not-found: the task is loaded before
  // the rows are compared with it.
  missing.TaskID = "nope";
  r = Create(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(orm::ErrRecordNotFound)) << r.error().Text();
  // Finding the text at position 0 means it is a prefix. The rest is the ORM's own wording and is
  // left open.
  EXPECT_EQ(r.error().Text().rfind("create workflow result continuation: ", 0), 0u);
  missing = Input("t1");
  missing.SourceRunID = "run-nope";
  r = Create(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(orm::ErrRecordNotFound)) << r.error().Text();
}

// Two (or more) callers hand in the same workflow result at once: one continuation is made, every
// other call is Idempotent.
TEST_F(WorkflowContinuationTest, ConcurrentIdenticalContinuationsHaveOneWinner) {
  // Threads that call at once, and how often the race is repeated, each time with a new task.
  struct Case {
    int callers;
    int rounds;
  };
  // Bounds the calls, so that a lock that is never released shows up as an error and not as a
  // hanging test.
  auto [ctx, cancel] = WithTimeout(ctx_, std::chrono::seconds(120));
  int task = 0;
  // Eight rounds with two callers, then two rounds with eight: ten tasks, t1 to t10.
  for (const Case& c : {Case{2, 8}, Case{8, 2}}) {
    for (int round = 0; round < c.rounds; ++round) {
      const std::string id = "t" + std::to_string(++task);
      SCOPED_TRACE(id);
      SourceRun(id);
      const AgentPlatformTaskPO before = ReadTask(id);
      // Holds every thread until the last one has arrived, so that the calls overlap and do not
      // simply follow each other as threads start.
      std::latch ready(c.callers);
      std::atomic<int> created{0};
      std::atomic<int> idempotent{0};
      std::mutex mu;
      std::vector<std::string> errors;
      std::vector<std::thread> threads;
      for (int i = 0; i < c.callers; ++i) {
        // The lambda captures locals of this round by reference, which holds because all threads
        // are joined before the round ends.
        threads.emplace_back([&] {
          CreateAgentPlatformWorkflowResultContinuationInput in = Input(id);
          // The input is built before the wait, so only the call itself takes part in the race.
          ready.arrive_and_wait();
          Result<CreateAgentPlatformWorkflowResultContinuationResult> r =
              CreateAgentPlatformWorkflowResultContinuation(store_, ctx, std::move(in),
                                                            TaskBuilder());
          if (!r) {
            std::lock_guard<std::mutex> lock(mu);
            // Errors are collected here and reported by the main thread after the join.
            errors.push_back(r.error().Text());
          } else if (r->Idempotent) {
            ++idempotent;
          } else {
            ++created;
          }
        });
      }
      for (std::thread& t : threads) t.join();
      for (const std::string& e : errors) ADD_FAILURE() << e;
      // Callers queue on the task lock, which comes first. The winner commits its command before
      // the next caller can look for the key, so with eight callers one creates and seven find a
      // replay.
      EXPECT_EQ(created.load(), 1);
      EXPECT_EQ(idempotent.load(), c.callers - 1);
      EXPECT_EQ(CountRuns(id), 2);
      EXPECT_EQ(CountCommands(id), 1);
      EXPECT_EQ(Events(id).size(), 1u);
      const AgentPlatformTaskPO after = ReadTask(id);
      // One step in all, not one per caller: a replay leaves revision and event number alone.
      EXPECT_EQ(after.Revision, before.Revision + 1);
      EXPECT_EQ(after.NextEventSeq, before.NextEventSeq + 1);
    }
  }
}

}  // namespace
}  // namespace zelnor::database
