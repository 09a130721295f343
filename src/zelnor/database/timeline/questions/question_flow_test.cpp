/*
 * Drives an agent question through its life against a PostgreSQL database: a run opens the
 * question, that run is settled, and a user's answer hands the task to a continuation run. The
 * order matters, because settling needs the open question and answering needs the settled run;
 * tests that start at the answer get there with Seed and OpenAndSettle. Inputs are built from a
 * QuestionFlow and then edited, so a test can vary one field of an otherwise accepted request.
 * Replays, refusals and failures are checked by comparing Dump taken before and after the call,
 * and where a refusal must come before any SQL, by the statement count in statements_.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/timeline/questions/continuations.h"
#include "zelnor/database/timeline/questions/questions.h"
#include "zelnor/database/timeline/questions/questions_internal.h"
#include "zelnor/database/timeline/questions/questions_testing.h"
#include "zelnor/database/timeline/tasks/json.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::QuestionFlow;

// TEST_F uses its first argument both as the fixture class and as the suite name, so the shared
// fixture needs an unqualified name in this namespace. The class adds nothing of its own.
class QuestionFlowTest : public testsupport::QuestionFlowTest {};

// Flattens each event into one space-separated string, so a single comparison checks sequence,
// type, source, run and activity together with the order of the events. An empty ActivityID leaves
// the separator at the end, which is why the expected task.updated strings finish with a space.
std::vector<std::string> flowSources(const std::vector<AgentPlatformActivityEventPO>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    out.push_back(std::to_string(e.TaskEventSeq) + " " + e.EventType + " " + e.SourceEngine + " " +
                  e.SourceEventID + " " + e.RunID + " " + e.ActivityID);
  }
  return out;
}

// Walks one question through all three steps and repeats each one straight after it succeeds. The
// numbers carry over from step to step: the task stands at revision 3 after the open and 4 after
// the answer, and events run from 5 to 8 and then 9 to 10. A new event in an early step shifts
// every later expectation.
TEST_F(QuestionFlowTest, OpenSettleAnswerAndTheirReplays) {
  // The literal ids in the expectations, such as task-1, run-1-1 and run-1-2, belong to the flow
  // with this suffix. Changing the suffix means changing those literals too.
  const QuestionFlow f{"1"};
  Seed(f, /*reasoning=*/2);
  const OpenAgentPlatformQuestionInput openIn = OpenInput(f);
  const Time openAt = openIn.OccurredAt;

  // Open: two reasoning activities sealed, then the question's activity and the task: 4 events.
  Result<OpenAgentPlatformQuestionResult> opened = Open(openIn);
  ZELNOR_ASSERT_OK(opened);
  EXPECT_FALSE(opened->Ignored);
  EXPECT_EQ(flowSources(opened->Events),
            (std::vector<std::string>{
                "5 activity.snapshot agent_platform ap-event-1:reasoning:reasoning-1-1 run-1-1 "
                "reasoning-1-1",
                "6 activity.snapshot agent_platform ap-event-1:reasoning:reasoning-1-2 run-1-1 "
                "reasoning-1-2",
                "7 activity.snapshot agent_platform ap-event-1:activity run-1-1 act-q-1",
                "8 task.updated agent_platform ap-event-1:task run-1-1 "}));
  // The reasoning activities existed before the open, so sealing them takes them to revision 2,
  // while the question's activity is created here at revision 1.
  EXPECT_EQ(opened->Events[0].ActivityRevision, 2);
  EXPECT_EQ(opened->Events[2].ActivityRevision, 1);
  // A task event belongs to no activity, so its activity revision is unset rather than zero.
  EXPECT_FALSE(opened->Events[3].ActivityRevision.has_value());
  EXPECT_EQ(opened->Events[3].SafePayloadJSON.text,
            R"({"task":"task-1","status":"waiting_user","revision":3})");
  AgentPlatformTaskPO task = Task(f);
  EXPECT_EQ(task.Status, "waiting_user");
  EXPECT_EQ(task.ActiveQuestionID, "q-1");
  EXPECT_EQ(task.Revision, 3);
  // Despite its name, NextEventSeq holds the last number handed out: it stood at 4, four events
  // took 5 to 8, and it now equals LastEventSeq. NextActivitySeq works the same way, with 3 being
  // the number the question's own activity received.
  EXPECT_EQ(task.NextEventSeq, 8);
  EXPECT_EQ(task.LastEventSeq, 8);
  EXPECT_EQ(task.NextActivitySeq, 3);
  std::vector<AgentPlatformActivityPO> activities = All<AgentPlatformActivityPO>("activity_seq");
  ASSERT_EQ(activities.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(activities[i].Status, "succeeded");
    EXPECT_EQ(activities[i].Revision, 2);
    // Both the end and the sealing time come from the request's OccurredAt, not from the clock at
    // the moment of writing.
    EXPECT_EQ(activities[i].EndedAt, openAt);
    EXPECT_EQ(activities[i].ContentSealedAt, openAt);
  }
  const AgentPlatformActivityPO& qa = activities[2];
  EXPECT_EQ(qa.Kind, "waiting_user");
  EXPECT_EQ(qa.SourceType, "main_question");
  // The source id joins the asking run and the question id, while the tool call that raised the
  // question is kept apart in UpstreamSourceID.
  EXPECT_EQ(qa.SourceID, "run-1-1:q-1");
  EXPECT_EQ(qa.UpstreamSourceID, "tool-1");
  EXPECT_EQ(qa.ActivitySeq, 3);
  EXPECT_TRUE(AgentPlatformJSONSemanticallyEqual(qa.DisplayPayloadJSON.text,
                                                 R"({"question":"q-1","status":"awaiting_user"})"));
  Result<std::optional<AgentPlatformQuestionPO>> q =
      GetAgentPlatformQuestionByID(store_, ctx_, "q-1");
  // There are two layers to check before dereferencing: the Result fails when the lookup fails,
  // and the optional inside it is empty when there is no such question.
  ASSERT_TRUE(q.has_value() && q->has_value());
  EXPECT_EQ((*q)->Status, "awaiting_user");
  EXPECT_EQ((*q)->Revision, 1);
  EXPECT_EQ((*q)->QuestionMessageID, "qmsg-1");
  EXPECT_EQ((*q)->CreatedAt, openAt);

  // Open again: ignored, the stored question and activity, nothing written.
  std::string before = Dump();
  Result<OpenAgentPlatformQuestionResult> again = Open(openIn);
  ZELNOR_ASSERT_OK(again);
  EXPECT_TRUE(again->Ignored);
  ASSERT_TRUE(again->Question && again->Activity);
  EXPECT_EQ(again->Question->QuestionID, "q-1");
  EXPECT_EQ(again->Activity->ActivityID, "act-q-1");
  EXPECT_TRUE(again->Events.empty());
  // The returned events being empty would not show a stray update to a counter or revision;
  // comparing the dumps does.
  EXPECT_EQ(Dump(), before);

  // Settle, then twice more: the same cursor and payload, then empty ones.
  SettleAgentPlatformQuestionAskingRunInput settle = SettleInput(f);
  Result<AgentPlatformRunPO> settled = SettleAgentPlatformQuestionAskingRun(store_, ctx_, settle);
  ZELNOR_ASSERT_OK(settled);
  EXPECT_EQ(settled->Status, "completed");
  EXPECT_EQ(settled->LastPlatformSSEID, "sse-1");
  EXPECT_EQ(settled->FinishedAt, settle.OccurredAt);
  before = Dump();
  // The JSON is spelled with extra spaces, so the payload has to be compared by its content. A
  // real difference, such as another reason, is refused in
  // SettleRefusesOtherCursorsPayloadsAndStates.
  settle.RunTerminalPayloadJSON = R"({ "tool_call_id": "tool-1", "reason": "question" })";
  settled = SettleAgentPlatformQuestionAskingRun(store_, ctx_, settle);
  ZELNOR_ASSERT_OK(settled);
  // A blank cursor and an empty payload count as not supplied: the call succeeds and keeps the
  // stored sse-1. Only a non-blank value that differs is a conflict.
  settle.PlatformSSEID = "  ";
  settle.RunTerminalPayloadJSON.clear();
  settled = SettleAgentPlatformQuestionAskingRun(store_, ctx_, settle);
  ZELNOR_ASSERT_OK(settled);
  EXPECT_EQ(settled->LastPlatformSSEID, "sse-1");
  EXPECT_EQ(Dump(), before);
  EXPECT_EQ(EventCount(f), 4);  // the seeded counters stood at 4 with no rows

  // Answer: two events, the task runs on the continuation.
  AnswerAgentPlatformQuestionInput answerIn = AnswerInput(f, "answer-1");
  AgentPlatformMessagePO message;
  message.MessageID = "msg-answer-1";
  message.ConversationID = f.conversation();
  message.RunID = f.askingRun();
  message.ProjectID = "project-1";
  message.ThreadID = f.thread();
  message.Role = "user";
  message.ContentText = "blue";
  answerIn.UserMessage = message;
  Result<AnswerAgentPlatformQuestionResult> answered = Answer(answerIn);
  ZELNOR_ASSERT_OK(answered);
  EXPECT_FALSE(answered->Idempotent);
  // The two events name different runs on purpose. The activity still belongs to run-1-1, which
  // asked, while the task event names run-1-2, because the task has already moved to its
  // continuation.
  EXPECT_EQ(flowSources(answered->Events),
            (std::vector<std::string>{
                "9 activity.snapshot gateway question_answer:answer-1:activity run-1-1 act-q-1",
                "10 task.updated gateway question_answer:answer-1:task run-1-2 "}));
  EXPECT_EQ(answered->Events[0].ActivityRevision, 2);
  task = Task(f);
  EXPECT_EQ(task.Status, "running");
  // Clearing the active question goes with the return to running; the task no longer waits on q-1.
  EXPECT_EQ(task.ActiveQuestionID, "");
  EXPECT_EQ(task.CurrentRunID, "run-1-2");
  EXPECT_EQ(task.Revision, 4);
  EXPECT_EQ(task.NextEventSeq, 10);
  q = GetAgentPlatformQuestionByID(store_, ctx_, "q-1");
  ASSERT_TRUE(q.has_value() && q->has_value());
  EXPECT_EQ((*q)->Status, "answered");
  EXPECT_EQ((*q)->Revision, 2);
  EXPECT_EQ((*q)->AnswerRunID, "run-1-2");
  EXPECT_EQ((*q)->AnsweredBy, 42);
  EXPECT_EQ((*q)->AnsweredAt, answerIn.OccurredAt);
  activities = All<AgentPlatformActivityPO>("activity_seq");
  EXPECT_EQ(activities[2].Status, "succeeded");
  EXPECT_EQ(activities[2].Revision, 2);
  EXPECT_EQ(activities[2].EndedAt, answerIn.OccurredAt);
  std::vector<AgentPlatformTaskCommandPO> commands = All<AgentPlatformTaskCommandPO>("command_id");
  // The answer only queues the continuation. Its single command stays pending until a worker
  // claims it, which the next test imitates.
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].Status, "pending");
  EXPECT_EQ(All<AgentPlatformMessagePO>("message_id").size(), 1u);

  // Answer again: Idempotent, the stored run and command, nothing written.
  before = Dump();
  // Spaces are added around and inside the JSON, but the hash is untouched and the value is still
  // blue, so this is a replay. With red in its place the answer is a conflict, as
  // AReplayThatDiffersIsAnAnswerConflict shows.
  answerIn.AnswerPayloadJSON = R"( {"choice": "blue"} )";
  Result<AnswerAgentPlatformQuestionResult> replay = Answer(answerIn);
  ZELNOR_ASSERT_OK(replay);
  EXPECT_TRUE(replay->Idempotent);
  EXPECT_TRUE(replay->Events.empty());
  EXPECT_EQ(replay->Run.RunID, "run-1-2");
  EXPECT_EQ(replay->Command.CommandID, "cmd-1-2");
  EXPECT_EQ(replay->Task.Revision, 4);
  EXPECT_EQ(Dump(), before);
}

// The client retries its answer after the continuation run has started. The start replaced the
// run's continuation context with the one the runtime accepted (one member more); the retry still
// carries the context the answer stored, and is a replay.
TEST_F(QuestionFlowTest, AnIdenticalAnswerRetriedAfterTheContinuationStartedIsAReplay) {
  // The test needs the run's stored context to differ from the one in the client's request before
  // the retry. It therefore goes through the real dispatch and start calls instead of overwriting
  // the context column.
  const QuestionFlow f{"1"};
  Seed(f);
  OpenAndSettle(f);
  const AnswerAgentPlatformQuestionInput in = AnswerInput(f, "answer-1");
  ZELNOR_ASSERT_OK(Answer(in));
  // A worker claims the start command, prepares its dispatch and persists the accepted start.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "UPDATE agent_platform_task_commands SET status = 'processing', "
                            "attempts = 1 WHERE command_id = ?",
                            f.command()));
  const Time at = Time::Date(2024, 1, 2, 3, 13, 0, 0, 0);
  Result<bool> ready = PrepareAgentPlatformContinuationDispatch(
      store_, ctx_, f.task(), f.continuationRun(), f.command(), 1, "dispatch-1", at);
  ASSERT_TRUE(ready.has_value() && *ready);
  std::string accepted = ChildContext(f, "answer-1");
  // Removes the closing brace and appends one more member, then closes the object again: {"a":1}
  // would become {"a":1,"runtime_accepted":{...}}. This works only while ChildContext returns a
  // non-empty object with nothing after its last brace.
  accepted.pop_back();
  accepted += R"(,"runtime_accepted":{"session":"ap-session-2"}})";
  Result<bool> cancelAfterStart = PersistAgentPlatformContinuationStart(
      store_, ctx_, f.task(), f.continuationRun(), f.command(), 1, "dispatch-1", "ap-conv-1",
      "ap-session-2", "stream-2", accepted, at);
  ZELNOR_ASSERT_OK(cancelAfterStart);
  ASSERT_FALSE(*cancelAfterStart);
  AgentPlatformRunPO started;
  ZELNOR_ASSERT_OK(db_.Model<AgentPlatformRunPO>()
                       .Where("run_id = ?", f.continuationRun())
                       .First(ctx_, &started));
  ASSERT_EQ(started.Status, "running");
  // Confirms the premise of the test. From here on, comparing a retry with the run's current
  // context would give the wrong verdict.
  ASSERT_TRUE(AgentPlatformJSONSemanticallyEqual(started.ContinuationContextJSON.text, accepted));

  const std::string before = Dump();
  Result<AnswerAgentPlatformQuestionResult> replay = Answer(in);
  ZELNOR_ASSERT_OK(replay);
  EXPECT_TRUE(replay->Idempotent);
  EXPECT_TRUE(replay->Events.empty());
  EXPECT_EQ(replay->Run.RunID, f.continuationRun());
  EXPECT_EQ(replay->Run.Status, "running");
  EXPECT_EQ(replay->Command.CommandID, f.command());
  EXPECT_EQ(Dump(), before);

  // A retry whose run carries another context than the answer stored is still a conflict, even
  // the context the run holds now.
  for (const std::string& context : {accepted, std::string(R"({"x":1})")}) {
    AnswerAgentPlatformQuestionInput changed = in;
    changed.ContinuationRun.ContinuationContextJSON = orm::Json(context);
    Result<AnswerAgentPlatformQuestionResult> refused = Answer(changed);
    ASSERT_FALSE(refused.has_value()) << context;
    EXPECT_TRUE(refused.error().Is(ErrAgentPlatformQuestionAnswerConflict))
        << refused.error().Text();
  }
  EXPECT_EQ(Dump(), before);
}

// With no reasoning activity to seal, only the question's activity and the task produce events.
// The counter goes from 4 to 6, and the question's activity takes sequence number 1 instead of 3.
TEST_F(QuestionFlowTest, OpenWithoutReasoningWritesTwoEvents) {
  const QuestionFlow f{"1"};
  Seed(f, /*reasoning=*/0);
  Result<OpenAgentPlatformQuestionResult> opened = Open(OpenInput(f));
  ZELNOR_ASSERT_OK(opened);
  EXPECT_EQ(opened->Events.size(), 2u);
  EXPECT_EQ(Task(f).NextEventSeq, 6);
  EXPECT_EQ(opened->Activity->ActivitySeq, 1);
}

// An open that arrives too late, or for a timeline of another version, is a successful no-op and
// not an error. The result still carries the task and the run, so the caller can see the state
// that caused it, but no question.
TEST_F(QuestionFlowTest, OpenIsIgnoredForStaleRunsFinishedTasksAndOtherTimelines) {
  const QuestionFlow f{"1"};
  struct Case {
    const char* name;
    const char* sql;
  };
  const Case cases[] = {
      {"run no longer current", "UPDATE agent_platform_tasks SET current_run_id = 'run-other'"},
      {"completed task", "UPDATE agent_platform_tasks SET status = 'completed'"},
      {"canceled task", "UPDATE agent_platform_tasks SET status = 'canceled'"},
      {"experience version 1", "UPDATE agent_platform_tasks SET experience_version = 1"},
      {"activity schema 2", "UPDATE agent_platform_tasks SET activity_schema_version = 2"},
  };
  Seed(f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back the four columns the cases touch, so that each case differs from an open that
    // would be accepted in one column only. The updates need no WHERE because a single flow is
    // seeded.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                              "UPDATE agent_platform_tasks SET current_run_id = 'run-1-1', "
                              "status = 'running', experience_version = 2, "
                              "activity_schema_version = 1"));
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, c.sql));
    // Taken after the case's own update, so the comparison covers the open alone.
    const std::string before = Dump();
    Result<OpenAgentPlatformQuestionResult> opened = Open(OpenInput(f));
    ZELNOR_ASSERT_OK(opened);
    EXPECT_TRUE(opened->Ignored);
    EXPECT_FALSE(opened->Question.has_value());
    EXPECT_EQ(opened->Task.TaskID, "task-1");
    EXPECT_EQ(opened->Run.RunID, "run-1-1");
    EXPECT_EQ(Dump(), before);
  }
}

// One question is opened first and stays open, since several refusals depend on a stored question.
// The blank-field cases must fail on the input alone, the tool-call cases reuse the stored tool
// call with one detail changed, and the last ones reach the pending question or a missing row.
TEST_F(QuestionFlowTest, OpenRefusals) {
  const QuestionFlow f{"1"};
  Seed(f);
  ZELNOR_ASSERT_OK(Open(OpenInput(f)));
  struct Case {
    const char* name;
    void (*edit)(OpenAgentPlatformQuestionInput&);
    Error want;  // sentinel, or empty for a text
    std::string text;
  };
  const Case cases[] = {
      {"blank task", [](OpenAgentPlatformQuestionInput& in) { in.TaskID = " "; }, Error(),
       std::string(kOpenQuestionIdentityRequired)},
      {"blank source event", [](OpenAgentPlatformQuestionInput& in) { in.SourceEventID = ""; },
       Error(), std::string(kOpenQuestionIdentityRequired)},
      {"blank hash", [](OpenAgentPlatformQuestionInput& in) { in.QuestionPayloadHash = "\t"; },
       Error(), std::string(kOpenQuestionIdentityRequired)},
      {"no payload", [](OpenAgentPlatformQuestionInput& in) { in.QuestionPayloadJSON.clear(); },
       Error(), std::string(kOpenQuestionIdentityRequired)},
      {"tool call with another question id",
       [](OpenAgentPlatformQuestionInput& in) { in.QuestionID = "q-other"; },
       ErrAgentPlatformQuestionSourceConflict, ""},
      {"tool call with another activity",
       [](OpenAgentPlatformQuestionInput& in) { in.ActivityID = "act-other"; },
       ErrAgentPlatformQuestionSourceConflict, ""},
      {"tool call with another hash",
       [](OpenAgentPlatformQuestionInput& in) { in.QuestionPayloadHash = "qhash-2"; },
       ErrAgentPlatformQuestionSourceConflict, ""},
      {"second question while waiting",
       [](OpenAgentPlatformQuestionInput& in) {
         // All three ids have to change together. If the tool call stayed the same, the new
         // question id would be reported as a source conflict and the check for a pending question
         // would not be exercised.
         in.ToolCallID = "tool-2";
         in.QuestionID = "q-2";
         in.ActivityID = "act-q-2";
       },
       ErrAgentPlatformQuestionAlreadyPending, ""},
      {"missing task", [](OpenAgentPlatformQuestionInput& in) { in.TaskID = "task-none"; },
       orm::ErrRecordNotFound, ""},
      {"missing run", [](OpenAgentPlatformQuestionInput& in) { in.RunID = "run-none"; },
       orm::ErrRecordNotFound, ""},
  };
  const std::string before = Dump();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenAgentPlatformQuestionInput in = OpenInput(f);
    c.edit(in);
    // Cleared just before the call, so that the count below covers this open and not the setup or
    // the previous case.
    statements_.Clear();
    Result<OpenAgentPlatformQuestionResult> opened = Open(in);
    ASSERT_FALSE(opened.has_value());
    if (c.text.empty()) {
      EXPECT_TRUE(opened.error().Is(c.want)) << opened.error().Text();
    } else {
      EXPECT_EQ(opened.error().Text(), c.text);
      // Refusing on identity alone must happen before any SQL is sent; an unchanged dump would not
      // reveal a needless read.
      EXPECT_EQ(statements_.Sent(), 0u);
    }
  }
  // The request itself is one that would be ignored as a replay, since q-1 is already open. A null
  // builder is refused all the same, so the builders are checked before the stored question can
  // decide the outcome.
  Result<OpenAgentPlatformQuestionResult> noBuilder = OpenAgentPlatformQuestion(
      store_, ctx_, OpenInput(f), ActivityBuilder(), nullptr, DisplayBuilder());
  ASSERT_FALSE(noBuilder.has_value());
  EXPECT_EQ(noBuilder.error().Text(), kOpenQuestionBuildersRequired);
  EXPECT_EQ(Dump(), before);
}

// The run is still the task's current run but has already failed. That is a conflict the caller
// must see, unlike a run that is no longer current, for which the open is quietly ignored.
TEST_F(QuestionFlowTest, OpenRefusesAnAskingRunThatEnded) {
  const QuestionFlow f{"1"};
  Seed(f);
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE agent_platform_runs SET status = 'failed'"));
  const std::string before = Dump();
  Result<OpenAgentPlatformQuestionResult> opened = Open(OpenInput(f));
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().Is(ErrAgentPlatformQuestionStateConflict));
  EXPECT_EQ(opened.error().Text(),
            "agent platform question state conflict: asking run has status failed");
  EXPECT_EQ(Dump(), before);
}

TEST_F(QuestionFlowTest, SettleRefusesOtherCursorsPayloadsAndStates) {
  const QuestionFlow f{"1"};
  Seed(f);
  // Before the question is open the task does not wait on it.
  Result<AgentPlatformRunPO> early =
      SettleAgentPlatformQuestionAskingRun(store_, ctx_, SettleInput(f));
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(early.error().Is(orm::ErrRecordNotFound)) << early.error().Text();
  OpenAndSettle(f);
  const std::string before = Dump();
  // The input is rebuilt for every refusal below, so only the field edited last can be the cause.
  // The cursor here is non-blank and differs from the stored sse-1, which makes it a conflict
  // where a blank one would be accepted.
  SettleAgentPlatformQuestionAskingRunInput in = SettleInput(f);
  in.PlatformSSEID = "sse-other";
  Result<AgentPlatformRunPO> settled = SettleAgentPlatformQuestionAskingRun(store_, ctx_, in);
  ASSERT_FALSE(settled.has_value());
  EXPECT_EQ(settled.error().Text(),
            "agent platform question state conflict: asking run terminal cursor differs");
  in = SettleInput(f);
  in.RunTerminalPayloadJSON = R"({"reason":"other"})";
  settled = SettleAgentPlatformQuestionAskingRun(store_, ctx_, in);
  ASSERT_FALSE(settled.has_value());
  EXPECT_EQ(settled.error().Text(),
            "agent platform question state conflict: asking run terminal payload differs");
  in = SettleInput(f);
  in.QuestionID = "";
  statements_.Clear();
  settled = SettleAgentPlatformQuestionAskingRun(store_, ctx_, in);
  ASSERT_FALSE(settled.has_value());
  EXPECT_EQ(settled.error().Text(), kSettleQuestionIdentityRequired);
  EXPECT_EQ(statements_.Sent(), 0u);
  EXPECT_EQ(Dump(), before);
}

// The cases share one database and their order matters. Those with an empty setup run while the
// asking run is still unsettled, and the settled state from the first later setup stays for the
// rest. A case that needs an unsettled run has to stand before them.
TEST_F(QuestionFlowTest, AnswerRefusals) {
  const QuestionFlow f{"1"};
  Seed(f);
  ZELNOR_ASSERT_OK(Open(OpenInput(f)));
  using Edit = std::function<void(AnswerAgentPlatformQuestionInput&)>;
  struct Case {
    const char* name;
    std::string setup;  // SQL run before the answer
    Edit edit;
    Error want;
    std::string text;  // exact text when set
  };
  // Settles the run directly in the table instead of through SettleAgentPlatformQuestionAskingRun,
  // so it can be run again for each case that lists it and be joined with further SQL.
  const std::string settleSQL =
      "UPDATE agent_platform_runs SET status = 'completed', last_platform_sse_id = 'sse-1', "
      "terminal_payload_json = '{}', finished_at = now() WHERE run_id = 'run-1-1'";
  const std::vector<Case> cases = {
      {"blank client answer", "", [](auto& in) { in.ClientAnswerID = " "; }, Error(),
       std::string(kAnswerQuestionIdentityRequired)},
      {"blank continuation run", "", [](auto& in) { in.ContinuationRun.RunID = ""; }, Error(),
       std::string(kAnswerQuestionIdentityRequired)},
      {"blank command", "", [](auto& in) { in.ContinuationCommand.CommandID = ""; }, Error(),
       std::string(kAnswerQuestionIdentityRequired)},
      {"no answered-by", "", [](auto& in) { in.AnsweredBy = 0; }, Error(),
       std::string(kAnswerQuestionIdentityRequired)},
      {"answer not JSON", "", [](auto& in) { in.AnswerPayloadJSON = "{blue"; }, Error(),
       std::string(kAnswerQuestionPayloadsInvalid)},
      {"command payload not JSON", "",
       [](auto& in) { in.ContinuationCommand.PayloadJSON = orm::Json("[1,"); }, Error(),
       std::string(kAnswerQuestionPayloadsInvalid)},
      {"asking run not settled", "", [](auto&) {}, ErrAgentPlatformQuestionStateConflict, ""},
      {"another user", settleSQL, [](auto& in) { in.AnsweredBy = 43; },
       ErrAgentPlatformQuestionStateConflict, ""},
      {"after a cancel request",
       settleSQL + "; UPDATE agent_platform_tasks SET cancel_request_id = 'cancel-1'", [](auto&) {},
       ErrAgentPlatformQuestionStateConflict, ""},
      {"after a cancel request without its id",
       settleSQL + "; UPDATE agent_platform_tasks SET cancel_requested_at = now()", [](auto&) {},
       ErrAgentPlatformQuestionStateConflict, ""},
      {"continuation of another task", settleSQL,
       [](auto& in) { in.ContinuationRun.ProjectID = "project-2"; }, Error(),
       std::string(kQuestionContinuationRunOwnershipInvalid)},
      {"command of another type", settleSQL,
       [](auto& in) { in.ContinuationCommand.CommandType = "start_initial"; }, Error(),
       std::string(kQuestionContinuationCommandOwnershipInvalid)},
      {"user message of another thread", settleSQL,
       [&](auto& in) {
         // The conversation, asking run, project and role are the ones the accepted message in the
         // first test uses. The thread is what sets this message apart, so the refusal comes from
         // it.
         AgentPlatformMessagePO m;
         m.MessageID = "msg-x";
         m.ConversationID = f.conversation();
         m.RunID = f.askingRun();
         m.ProjectID = "project-1";
         m.ThreadID = "thread-other";
         m.Role = "user";
         in.UserMessage = m;
       },
       ErrAgentPlatformQuestionStateConflict, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.setup.empty()) {
      ZELNOR_ASSERT_OK(db_.ExecScript(ctx_, c.setup));
    }
    AnswerAgentPlatformQuestionInput in = AnswerInput(f, "answer-1");
    c.edit(in);
    // Taken after the setup, whose changes are meant to stay; only the refused answer must leave
    // no trace.
    const std::string before = Dump();
    statements_.Clear();
    Result<AnswerAgentPlatformQuestionResult> answered = Answer(in);
    ASSERT_FALSE(answered.has_value());
    if (c.text.empty()) {
      EXPECT_TRUE(answered.error().Is(c.want)) << answered.error().Text();
    } else {
      EXPECT_EQ(answered.error().Text(), c.text);
    }
    EXPECT_EQ(Dump(), before);
    // Undoes both cancel markers, either of which is enough to refuse an answer. Left in place,
    // they would still be there for the ownership cases that follow, which expect a different
    // error.
    ZELNOR_ASSERT_OK(db_.ExecScript(ctx_,
                                    "UPDATE agent_platform_tasks SET cancel_request_id = '', "
                                    "cancel_requested_at = NULL"));
  }
  // Input refusals send nothing.
  AnswerAgentPlatformQuestionInput in = AnswerInput(f, "answer-1");
  in.AnswerPayloadHash = "";
  statements_.Clear();
  ASSERT_FALSE(Answer(in).has_value());
  EXPECT_EQ(statements_.Sent(), 0u);
}

// Each edit changes one detail of an answer already accepted under the same client answer id. The
// start_initial edit gets an ownership error in AnswerRefusals, where the question is open, but an
// answer conflict here: once a question is answered, the comparison with the stored answer
// decides.
TEST_F(QuestionFlowTest, AReplayThatDiffersIsAnAnswerConflict) {
  const QuestionFlow f{"1"};
  Seed(f);
  OpenAndSettle(f);
  ZELNOR_ASSERT_OK(Answer(AnswerInput(f, "answer-1")));
  using Edit = std::function<void(AnswerAgentPlatformQuestionInput&)>;
  const std::vector<std::pair<const char*, Edit>> cases = {
      {"answer payload", [](auto& in) { in.AnswerPayloadJSON = R"({"choice":"red"})"; }},
      {"answer hash", [](auto& in) { in.AnswerPayloadHash = "ahash-x"; }},
      {"continuation run id", [](auto& in) { in.ContinuationRun.RunID = "run-1-3"; }},
      {"client run id", [](auto& in) { in.ContinuationRun.ClientRunID = "client-x"; }},
      {"generation approval",
       [](auto& in) { in.ContinuationRun.RuntimeGenerationApproval = true; }},
      {"run context",
       [](auto& in) {
         in.ContinuationRun.ContinuationContextJSON = orm::Json(R"({"locale":"fr"})");
       }},
      {"command id", [](auto& in) { in.ContinuationCommand.CommandID = "cmd-x"; }},
      {"command type", [](auto& in) { in.ContinuationCommand.CommandType = "start_initial"; }},
      {"command payload",
       [](auto& in) { in.ContinuationCommand.PayloadJSON = orm::Json(R"({"a":1})"); }},
  };
  const std::string before = Dump();
  for (const auto& [name, edit] : cases) {
    SCOPED_TRACE(name);
    AnswerAgentPlatformQuestionInput in = AnswerInput(f, "answer-1");
    edit(in);
    Result<AnswerAgentPlatformQuestionResult> answered = Answer(in);
    ASSERT_FALSE(answered.has_value());
    EXPECT_TRUE(answered.error().Is(ErrAgentPlatformQuestionAnswerConflict))
        << answered.error().Text();
  }
  // Another client answer id on the answered question is a conflict too.
  Result<AnswerAgentPlatformQuestionResult> other = Answer(AnswerInput(f, "answer-2"));
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().Is(ErrAgentPlatformQuestionAnswerConflict));
  EXPECT_EQ(Dump(), before);
}

// A client answer id is unique across questions, not just within one. The second flow is settled
// and ready for its own answer, so the reused id is the only reason to refuse it, and its question
// has to remain unanswered.
TEST_F(QuestionFlowTest, AClientAnswerIDAnswersOneQuestion) {
  const QuestionFlow a{"1"};
  const QuestionFlow b{"2"};
  Seed(a);
  Seed(b);
  OpenAndSettle(a);
  OpenAndSettle(b);
  ZELNOR_ASSERT_OK(Answer(AnswerInput(a, "answer-1")));
  const std::string before = Dump();
  Result<AnswerAgentPlatformQuestionResult> reused = Answer(AnswerInput(b, "answer-1"));
  ASSERT_FALSE(reused.has_value());
  EXPECT_TRUE(reused.error().Is(ErrAgentPlatformQuestionAnswerConflict)) << reused.error().Text();
  EXPECT_EQ(Dump(), before);
}

// A failing builder must abort the whole answer and hand its own error to the caller, so that the
// cause is not hidden behind a general one.
TEST_F(QuestionFlowTest, ABuilderErrorLeavesEverythingAsItWas) {
  const QuestionFlow f{"1"};
  Seed(f);
  OpenAndSettle(f);
  const std::string before = Dump();
  const Error injected = Errorf("task payload builder failed");
  // The task builder runs after the continuation run and command were checked and the question,
  // activity and task changed in memory.
  Result<AnswerAgentPlatformQuestionResult> answered = AnswerAgentPlatformQuestion(
      store_, ctx_, AnswerInput(f, "answer-1"), ActivityBuilder(),
      [&](const AgentPlatformTaskPO&) -> Result<std::string> { return Fail(injected); },
      DisplayBuilder());
  ASSERT_FALSE(answered.has_value());
  EXPECT_TRUE(answered.error().Is(injected));
  EXPECT_EQ(Dump(), before);
}

// Cuts the victim's database connection in the middle of the answer's transaction, just before the
// command insert. PostgreSQL rolls back what the lost session had not committed, so no part of the
// answer may remain and the same client answer id must still be usable.
TEST_F(QuestionFlowTest, ATerminatedBackendDuringAnAnswerLeavesEverythingAsItWas) {
  const QuestionFlow f{"1"};
  Seed(f);
  OpenAndSettle(f);
  const std::string before = Dump();
  std::atomic<bool> killed{false};
  orm::Options options;
  options.observer.before = [&](const Context&, const orm::StatementInfo& s) -> Status {
    // The flag limits the kill to the first matching statement and is set before the query runs.
    // The match depends on the exact quoted table name in the generated SQL, so a change in
    // quoting would stop it from firing.
    if (!killed &&
        s.sql.find("INSERT INTO \"agent_platform_task_commands\"") != std::string::npos) {
      killed = true;
      // Sent over db_, a separate session, because the victim cannot end itself this way. Between
      // two statements the victim is idle in transaction, which is how the query finds it, and
      // pg_backend_pid() leaves out the session asking. The second argument waits up to 10000
      // milliseconds for the backend to exit, so it is gone before the insert is sent.
      Result<orm::ResultSet> rs = db_.Query(
          Context::Background(),
          "SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity WHERE datname = "
          "current_database() AND pid <> pg_backend_pid() AND state LIKE 'idle in transaction%'");
      ZELNOR_EXPECT_OK(rs);
      if (rs) {
        // Exactly one session may match; more would mean that some other open transaction was
        // ended as well.
        EXPECT_EQ(rs->size(), 1u);
      }
    }
    // Returning Ok lets the insert proceed, so the failure comes from the dead connection and not
    // from the observer.
    return Ok();
  };
  Result<orm::Session> other = OpenSession(options);
  ZELNOR_ASSERT_OK(other);
  Database victim(*other, false);
  Result<AnswerAgentPlatformQuestionResult> answered = Answer(AnswerInput(f, "answer-1"), &victim);
  // Without this check, an answer that failed for some other reason before the insert would pass
  // the test too.
  EXPECT_TRUE(killed);
  ASSERT_FALSE(answered.has_value());
  EXPECT_EQ(Dump(), before);
  // The same answer on a healthy connection goes through.
  Result<AnswerAgentPlatformQuestionResult> retried = Answer(AnswerInput(f, "answer-1"));
  ZELNOR_ASSERT_OK(retried);
  EXPECT_FALSE(retried->Idempotent);
}

TEST_F(QuestionFlowTest, StorageTimeIsUTCInWholeMicroseconds) {
  // The last three digits, 789, are dropped and not rounded: 1704164645123456789 nanoseconds
  // become 1704164645123456 microseconds, where rounding would give 457 at the end. The two-hour
  // offset must vanish without moving the instant.
  const Time pinned = Time::FromUnixNano(1704164645123456789).In(2 * 3600);
  clock_.Set(pinned);
  const Time want = Time::FromUnixMicro(1704164645123456);
  // A zero time means that none was given, so the clock is used. The later call passes a real
  // time, which wins over the pinned clock but gets the same cut to microseconds and the same zero
  // offset.
  Time got = agentPlatformQuestionStorageTime(store_, Time{});
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.Offset(), 0);
  got = agentPlatformQuestionStorageTime(store_,
                                         Time::FromUnixNano(1704164645987654321).In(-5 * 3600));
  EXPECT_EQ(got, Time::FromUnixMicro(1704164645987654));
  EXPECT_EQ(got.Offset(), 0);

  // An open at the zero time stamps the clock's time on every row and event.
  const QuestionFlow f{"1"};
  Seed(f);
  OpenAgentPlatformQuestionInput in = OpenInput(f);
  in.OccurredAt = Time{};
  Result<OpenAgentPlatformQuestionResult> opened = Open(in);
  ZELNOR_ASSERT_OK(opened);
  Result<std::optional<AgentPlatformQuestionPO>> q =
      GetAgentPlatformQuestionByID(store_, ctx_, "q-1");
  ASSERT_TRUE(q.has_value() && q->has_value());
  EXPECT_EQ((*q)->CreatedAt, want);
  for (const AgentPlatformActivityEventPO& e :
       All<AgentPlatformActivityEventPO>("task_event_seq")) {
    // The seeded counter stands at 4, so the first event written by the open is number 5.
    if (e.TaskEventSeq > 4) {
      EXPECT_EQ(e.CreatedAt, want) << e.SourceEventID;
    }
  }
}

}  // namespace
}  // namespace zelnor::database
