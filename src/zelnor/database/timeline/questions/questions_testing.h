// A fixture for the question stores: a fresh PostgreSQL database with the task timeline tables,
// runs, messages, questions (with their unique indexes) and the host's tables, and a handle on it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/timeline/questions/questions.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/database/timeline/tasks/timeline.h"
#include "zelnor/database/timeline/tasks/timeline_testing.h"

namespace zelnor::database::testsupport {

// The base class provides the database, the clock and the statement recorder for the listed record
// types; this class adds the question indexes, without which duplicate open questions or reused
// answer ids would be accepted.
class QuestionStoreTest : public TimelineTablesTest<AgentPlatformRunPO, AgentPlatformMessagePO,
                                                    AgentPlatformQuestionPO> {
 protected:
  void SetUp() override {
    TimelineTablesTest::SetUp();
    // A fatal failure or a skip in the base SetUp only returns from that function, so it is tested
    // here before the database handle is used.
    if (IsSkipped() || HasFatalFailure()) return;
    for (std::string_view statement : kAgentPlatformQuestionIndexStatements) {
      Result<int64_t> n = db_.Exec(ctx_, statement);
      ZELNOR_ASSERT_OK(n);
    }
    // Drops the set-up's own statements, so that a test counting statements starts from zero.
    statements_.Clear();
  }

  // Reads the whole table, sorted by the given column so that positions are stable between runs. A
  // failed read marks the test as failed but still returns, so the caller may see an empty list.
  template <class R>
  std::vector<R> All(std::string_view order) {
    std::vector<R> rows;
    Status st = db_.Model<R>().Order(std::string(order)).Find(ctx_, &rows);
    ZELNOR_EXPECT_OK(st);
    return rows;
  }
};

// One question's flow on its own task: task-<n> of thread-<n> (user 42) runs its asking run
// run-<n>-1; the run asks q-<n> (activity act-q-<n>, tool call tool-<n>); the answer brings the
// continuation run-<n>-2 with its start command cmd-<n>-2.
struct QuestionFlow {
  // Each id below is built from this text, so flows with different values can share one database:
  // "1" gives run-1-1 and run-1-2, "2" gives run-2-1 and run-2-2.
  std::string n;
  std::string task() const { return "task-" + n; }
  std::string thread() const { return "thread-" + n; }
  std::string conversation() const { return "conversation-" + n; }
  std::string askingRun() const { return "run-" + n + "-1"; }
  std::string continuationRun() const { return "run-" + n + "-2"; }
  std::string command() const { return "cmd-" + n + "-2"; }
  std::string question() const { return "q-" + n; }
  std::string activity() const { return "act-q-" + n; }
  std::string toolCall() const { return "tool-" + n; }
};

// The question store over whole flows: seeding, the caller's builders and inputs, and a dump of
// every table to show that nothing was written.
class QuestionFlowTest : public QuestionStoreTest {
 protected:
  // The task (running on its asking run, event counters at 4, revision 2) and the asking run
  // ("running"), with `reasoning` running reasoning activities numbered from 1.
  void Seed(const QuestionFlow& f, int reasoning = 1) {
    // A failed insert ends Seed early but not the test that called it; a caller that cannot go on
    // without the rows has to look at HasFailure() itself.
    AgentPlatformTaskPO t;
    t.TaskID = f.task();
    t.ProjectID = "project-1";
    t.ThreadID = f.thread();
    t.ConversationID = f.conversation();
    t.UserID = 42;
    t.ExperienceVersion = 2;
    t.ActivitySchemaVersion = 1;
    t.ProjectionMode = "native";
    t.Status = "running";
    t.Revision = 2;
    t.RootRunID = f.askingRun();
    t.RootMessageID = "message-" + f.n;
    t.CurrentRunID = f.askingRun();
    // Equals the highest activity_seq inserted below: 1 by default, 0 when no reasoning activity
    // is asked for.
    t.NextActivitySeq = reasoning;
    // The counters stand at 4 although no event rows are inserted, so EventCount() is 0 after
    // seeding while the task already has an event position.
    t.NextEventSeq = 4;
    t.LastEventSeq = 4;
    t.StartedAt = clock_.Now();
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &t));
    AgentPlatformRunPO r;
    r.RunID = f.askingRun();
    r.TaskID = f.task();
    r.ConversationID = f.conversation();
    r.ProjectID = "project-1";
    r.ThreadID = f.thread();
    r.RunReason = "initial";
    r.InputVisibility = "visible";
    r.RunScope = "main";
    r.ClientRunID = "client-run-" + f.n;
    r.SkillID = "skill-1";
    r.PlatformPresetID = "preset-1";
    r.PlatformConversationID = "ap-conv-" + f.n;
    r.PlatformSessionID = "ap-session-" + f.n;
    r.Status = "running";
    // The continuation's context is made from this same document, so the asking run and its
    // continuation agree on every field they share.
    r.ContinuationContextJSON = orm::Json(ParentContext(f));
    Status st = db_.Create(ctx_, &r);
    ZELNOR_ASSERT_OK(st);
    // The loop index is both the id's suffix and the activity_seq, so reasoning-1-1 comes before
    // reasoning-1-2 in the order in which the store locks them.
    for (int i = 1; i <= reasoning; ++i) {
      AgentPlatformActivityPO a;
      a.ActivityID = "reasoning-" + f.n + "-" + std::to_string(i);
      a.TaskID = f.task();
      a.RunID = f.askingRun();
      a.Kind = "reasoning";
      a.Status = "running";
      a.ActivitySeq = i;
      a.Revision = 1;
      a.SourceType = "reasoning";
      a.SourceID = a.ActivityID;
      a.StartedAt = clock_.Now();
      st = db_.Create(ctx_, &a);
      ZELNOR_ASSERT_OK(st);
    }
  }

  // The values repeat what Seed writes into the task and run columns and must be changed together
  // with them. The JSON is joined by hand without escaping, so the flow's n must not hold quotes
  // or backslashes.
  std::string ParentContext(const QuestionFlow& f) const {
    return R"({"project_id":"project-1","thread_id":")" + f.thread() + R"(","task_id":")" +
           f.task() + R"(","conversation_id":")" + f.conversation() +
           R"(","platform_preset_id":"preset-1","skill_id":"skill-1","platform_conversation_id":")" +
           "ap-conv-" + f.n + R"(","locale":"en"})";
  }
  // The parent's fields followed by the four that tie the continuation to its question, asking
  // run, own run and client answer.
  std::string ChildContext(const QuestionFlow& f, const std::string& clientAnswer) const {
    std::string parent = ParentContext(f);
    // Removes the closing brace so that more members can follow; this works only while
    // ParentContext() ends in exactly one brace with nothing after it.
    parent.pop_back();
    return parent + R"(,"question_id":")" + f.question() + R"(","asked_run_id":")" + f.askingRun() +
           R"(","continuation_run_id":")" + f.continuationRun() + R"(","client_answer_id":")" +
           clientAnswer + R"("})";
  }

  // The times of the open, settle and answer inputs are fixed one minute apart (03:10, 03:11,
  // 03:12), so a stored time shows which step wrote it. The message id has a space on either side,
  // so it differs from its trimmed form.
  OpenAgentPlatformQuestionInput OpenInput(const QuestionFlow& f) const {
    return OpenAgentPlatformQuestionInput{
        .TaskID = f.task(),
        .RunID = f.askingRun(),
        .SourceEventID = "ap-event-" + f.n,
        .QuestionID = f.question(),
        .ActivityID = f.activity(),
        .ToolCallID = f.toolCall(),
        .QuestionMessageID = " qmsg-" + f.n + " ",
        .QuestionPayloadJSON = R"({"question":"Which colour?","options":["red","blue"]})",
        .QuestionPayloadHash = "qhash-" + f.n,
        .OccurredAt = Time::Date(2024, 1, 2, 3, 10, 0, 0, 0)};
  }

  // Names the same run and question as OpenInput(), so it is meant to follow an open of the same
  // flow.
  SettleAgentPlatformQuestionAskingRunInput SettleInput(const QuestionFlow& f) const {
    return SettleAgentPlatformQuestionAskingRunInput{
        .TaskID = f.task(),
        .RunID = f.askingRun(),
        .QuestionID = f.question(),
        .PlatformSSEID = "sse-" + f.n,
        .RunTerminalPayloadJSON =
            R"({"reason":"question","tool_call_id":")" + f.toolCall() + R"("})",
        .OccurredAt = Time::Date(2024, 1, 2, 3, 11, 0, 0, 0)};
  }

  // A complete answer that matches Seed and OpenInput. The client answer id also goes into the
  // payload hash, the run's context, the idempotency key and the command payload, so a test that
  // wants a consistent second answer should call this again with another id; changing the one
  // field leaves the others on the old id.
  AnswerAgentPlatformQuestionInput AnswerInput(const QuestionFlow& f,
                                               const std::string& clientAnswer) const {
    AnswerAgentPlatformQuestionInput in;
    in.TaskID = f.task();
    in.QuestionID = f.question();
    in.AskedRunID = f.askingRun();
    in.ClientAnswerID = clientAnswer;
    in.AnswerPayloadJSON = R"({"choice":"blue"})";
    in.AnswerPayloadHash = "ahash-" + clientAnswer;
    // The user id Seed gives the task, as the answer has to come from the task's owner.
    in.AnsweredBy = 42;
    in.OccurredAt = Time::Date(2024, 1, 2, 3, 12, 0, 0, 0);
    // A reference into the input being returned, so the assignments fill the run in place; the
    // command below is handled the same way.
    AgentPlatformRunPO& r = in.ContinuationRun;
    r.RunID = f.continuationRun();
    r.TaskID = f.task();
    r.ConversationID = f.conversation();
    r.ProjectID = "project-1";
    r.ThreadID = f.thread();
    r.ParentRunID = f.askingRun();
    r.SourceQuestionID = f.question();
    r.RunReason = "question_answer";
    r.InputVisibility = "internal";
    r.RunScope = "main";
    r.ClientRunID = "client-run-" + f.n + "-2";
    r.SkillID = "skill-1";
    r.PlatformPresetID = "preset-1";
    // The platform conversation and session columns are left empty; the asking run's conversation
    // id travels only inside the context.
    r.Status = "created";
    r.ContinuationContextJSON = orm::Json(ChildContext(f, clientAnswer));
    AgentPlatformTaskCommandPO& c = in.ContinuationCommand;
    c.CommandID = f.command();
    c.TaskID = f.task();
    c.CommandType = "start_continuation";
    // Derived from the client answer alone: "a1" gives "question_answer:a1", so two answers with
    // the same client id meet on the same key, even across questions.
    c.IdempotencyKey = "question_answer:" + clientAnswer;
    c.Status = "pending";
    // The context is embedded as an object, not as a string, and comes from the same call as the
    // run's column, so the two agree.
    c.PayloadJSON = orm::Json(R"({"task_id":")" + f.task() + R"(","question_id":")" + f.question() +
                              R"(","asked_run_id":")" + f.askingRun() + R"(","run_id":")" +
                              f.continuationRun() + R"(","client_answer_id":")" + clientAnswer +
                              R"(","continuation_context":)" + ChildContext(f, clientAnswer) + "}");
    return in;
  }

  // The caller's builders: small documents naming what they were built from.
  AgentPlatformActivitySnapshotBuilder ActivityBuilder() const {
    return
        [](const AgentPlatformTaskPO& t, const AgentPlatformActivityPO& a) -> Result<std::string> {
          // Revision and task status are included so that a stored event shows the state of the
          // rows at the moment the store called the builder.
          return R"({"activity":")" + a.ActivityID + R"(","revision":)" +
                 std::to_string(a.Revision) + R"(,"task_status":")" + t.Status + R"("})";
        };
  }
  AgentPlatformTaskBuilder TaskBuilder() const {
    return [](const AgentPlatformTaskPO& t) -> Result<std::string> {
      // For the task as seeded in flow "1" this gives task-1, "running" and revision 2.
      return R"({"task":")" + t.TaskID + R"(","status":")" + t.Status + R"(","revision":)" +
             std::to_string(t.Revision) + "}";
    };
  }
  AgentPlatformQuestionDisplayBuilder DisplayBuilder() const {
    return [](const AgentPlatformQuestionPO& q) -> Result<std::string> {
      // The status in the text tells a display built while the question was open from one built
      // after the answer.
      return R"({"question":")" + q.QuestionID + R"(","status":")" + q.Status + R"("})";
    };
  }

  // Without a handle the fixture's own store is used; a test may pass another one. The input is
  // taken by const reference and copied for the store, so the same object can be sent twice to try
  // a replay.
  Result<OpenAgentPlatformQuestionResult> Open(const OpenAgentPlatformQuestionInput& in,
                                               const Database* db = nullptr) {
    return OpenAgentPlatformQuestion(db ? *db : store_, ctx_, in, ActivityBuilder(), TaskBuilder(),
                                     DisplayBuilder());
  }
  // Follows the same rules as Open(). The run and command inside the input are copied as well, so
  // what the store fills in comes back only in the result.
  Result<AnswerAgentPlatformQuestionResult> Answer(const AnswerAgentPlatformQuestionInput& in,
                                                   const Database* db = nullptr) {
    return AnswerAgentPlatformQuestion(db ? *db : store_, ctx_, in, ActivityBuilder(),
                                       TaskBuilder(), DisplayBuilder());
  }
  // Open and settle the flow's question.
  void OpenAndSettle(const QuestionFlow& f) {
    // Both steps are needed before Answer(), which refuses a question whose asking run is not
    // settled. If the open fails, the settle is not tried.
    Result<OpenAgentPlatformQuestionResult> opened = Open(OpenInput(f));
    ZELNOR_ASSERT_OK(opened);
    Result<AgentPlatformRunPO> settled =
        SettleAgentPlatformQuestionAskingRun(store_, ctx_, SettleInput(f));
    ZELNOR_ASSERT_OK(settled);
  }

  AgentPlatformTaskPO Task(const QuestionFlow& f) { return ReadTask(f.task()); }
  int64_t EventCount(const QuestionFlow& f) {
    Result<int64_t> n =
        db_.Model<AgentPlatformActivityEventPO>().Where("task_id = ?", f.task()).Count(ctx_);
    ZELNOR_EXPECT_OK(n);
    // A failed count gives -1, which no real count can equal, so a comparison fails too instead of
    // passing by chance.
    return n ? *n : -1;
  }

  // Every row of the tables the question stores write, as JSON lines: equal dumps mean that
  // nothing was written.
  std::string Dump() {
    // A table missing from this list is invisible to the comparison, so a table the stores begin
    // to write has to be added here.
    return DumpTables({"agent_platform_tasks", "agent_platform_runs", "agent_platform_questions",
                       "agent_platform_activities", "agent_platform_activity_events",
                       "agent_platform_task_commands", "agent_platform_messages"});
  }
};

}  // namespace zelnor::database::testsupport
