/*
 * Exercises the three ways an open question can be cancelled: ending a task that waits for its
 * answer, clearing the question for a cancel request already recorded on the task, and queuing a
 * cancel command for a continuation that is under way. Tests bring the rows to a state with Seed,
 * Open, settle and Answer, in that order, patch them through db_ where a special state is wanted,
 * and then make the call on store_. Refusals are checked by comparing Dump() before and after the
 * call, and the statement count separates input errors, which send nothing, from state conflicts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/timeline/questions/cancel.h"
#include "zelnor/database/timeline/questions/continuations.h"
#include "zelnor/database/timeline/questions/questions_testing.h"
#include "zelnor/database/timeline/tasks/json.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::QuestionFlow;

// A whole second, so it can be compared exactly with the times read back from the rows.
const Time kCancelAt = Time::Date(2024, 1, 2, 3, 20, 0, 0, 0);

class QuestionCancelTest : public testsupport::QuestionFlowTest {
 protected:
  // Fixes the time and the three builders, so a test varies only the cancel id and the claims. A
  // null db means store_.
  Result<CancelWaitingAgentPlatformQuestionResult> CancelWaiting(
      const QuestionFlow& f, const std::string& cancelID,
      const std::vector<AgentPlatformTaskCommandClaim>& claims = {}, const Database* db = nullptr) {
    return CancelWaitingAgentPlatformQuestion(db ? *db : store_, ctx_, f.task(), f.askingRun(),
                                              cancelID, kCancelAt, ActivityBuilder(), TaskBuilder(),
                                              DisplayBuilder(), claims);
  }
  // No task id is passed: the task has to be found from the project and the thread. An empty
  // requestedRun names no particular run.
  Result<RequestAgentPlatformQuestionCancelResult> Request(const QuestionFlow& f,
                                                           const std::string& requestedRun,
                                                           const std::string& cancelID,
                                                           const Database* db = nullptr) {
    return RequestAgentPlatformQuestionCancel(db ? *db : store_, ctx_, "project-1", f.thread(), 42,
                                              requestedRun, cancelID, kCancelAt);
  }
  // A command of the task that a worker claimed (attempts 1).
  void ClaimedCommand(const QuestionFlow& f, const std::string& id) {
    // Inserted directly, since the tests need the command as a claim leaves it: "processing" at
    // attempt 1. The non-empty LastErrorCode lets a test see that settling the claim overwrites
    // it.
    AgentPlatformTaskCommandPO c;
    c.CommandID = id;
    c.TaskID = f.task();
    c.CommandType = "cancel_task";
    c.IdempotencyKey = "key-" + id;
    c.PayloadJSON = orm::Json("{}");
    c.Status = "processing";
    c.Attempts = 1;
    c.LastErrorCode = "marker";
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &c));
  }
};

// The asking run must be settled first; with the question merely opened, the same call is a state
// conflict. The claim passed in is settled by the cancel call itself, with no separate step for
// the command.
TEST_F(QuestionCancelTest, TheWaitingCancelEndsTheTaskWithTwoEventsAndSettlesItsClaim) {
  const QuestionFlow f{"1"};
  Seed(f);
  OpenAndSettle(f);
  ClaimedCommand(f, "cmd-cancel");
  // Taken after the setup, because the revision and event counter are checked as steps from here.
  const AgentPlatformTaskPO before = Task(f);
  Result<CancelWaitingAgentPlatformQuestionResult> canceled = CancelWaiting(
      f, "cancel-1",
      {{.CommandID = "cmd-cancel", .Attempt = 1, .FinalStatus = "succeeded", .ErrorCode = ""}});
  ZELNOR_ASSERT_OK(canceled);
  ASSERT_EQ(canceled->Events.size(), 2u);
  EXPECT_EQ(canceled->Events[0].EventType, "activity.snapshot");
  EXPECT_EQ(canceled->Events[0].SourceEventID, "question_cancel:cancel-1:activity");
  EXPECT_EQ(canceled->Events[0].SourceEngine, "gateway");
  EXPECT_EQ(canceled->Events[0].ActivityRevision, 2);
  EXPECT_EQ(canceled->Events[1].EventType, "task.updated");
  EXPECT_EQ(canceled->Events[1].SourceEventID, "question_cancel:cancel-1:task");
  EXPECT_EQ(canceled->Events[1].RunID, f.askingRun());
  // NextEventSeq holds the last number given out, not the next free one. If it was 4 before, the
  // two events bring it to 6: the task event, written last, carries 6 and the task row stores 6 as
  // well.
  EXPECT_EQ(canceled->Events[1].TaskEventSeq, before.NextEventSeq + 2);
  AgentPlatformTaskPO task = Task(f);
  EXPECT_EQ(task.Status, "canceled");
  // One step for the whole cancel, although it writes two events.
  EXPECT_EQ(task.Revision, before.Revision + 1);
  EXPECT_EQ(task.ActiveQuestionID, "");
  EXPECT_EQ(task.CancelRequestID, "cancel-1");
  EXPECT_EQ(task.CancelRequestedAt, kCancelAt);
  EXPECT_EQ(task.FinishedAt, kCancelAt);
  EXPECT_EQ(task.NextEventSeq, before.NextEventSeq + 2);
  EXPECT_EQ(canceled->Question.Status, "canceled");
  EXPECT_EQ(canceled->Question.Revision, 2);
  EXPECT_EQ(canceled->Question.CanceledAt, kCancelAt);
  EXPECT_EQ(canceled->Activity.Status, "canceled");
  // Compared by meaning, so the key order and spacing of the stored JSON do not matter.
  EXPECT_TRUE(AgentPlatformJSONSemanticallyEqual(canceled->Activity.DisplayPayloadJSON.text,
                                                 R"({"question":"q-1","status":"canceled"})"));
  std::vector<AgentPlatformTaskCommandPO> commands = All<AgentPlatformTaskCommandPO>("command_id");
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].Status, "succeeded");
  // The claim's empty ErrorCode has replaced the "marker" that the command was inserted with.
  EXPECT_EQ(commands[0].LastErrorCode, "");
}

TEST_F(QuestionCancelTest, WaitingCancelRefusals) {
  const QuestionFlow f{"1"};
  Seed(f);
  // Opened but not settled on purpose: the last case needs an asking run that has not settled, and
  // the other cases must be refused before that state is even looked at.
  ZELNOR_ASSERT_OK(Open(OpenInput(f)));
  ClaimedCommand(f, "cmd-cancel");
  using Claims = std::vector<AgentPlatformTaskCommandClaim>;
  // A non-empty text selects the input check and leaves want unused; an empty text means the call
  // reached the database and must fail with want.
  struct Case {
    const char* name;
    std::string task, run, cancel;
    Claims claims;
    std::string text;  // an input refusal (nothing sent)
    Error want;        // else this sentinel
  };
  // Valid on its own, so the case that passes it twice can fail only on the number of claims.
  const AgentPlatformTaskCommandClaim good{
      .CommandID = "cmd-cancel", .Attempt = 1, .FinalStatus = "failed", .ErrorCode = "canceled"};
  const std::vector<Case> cases = {
      {"blank cancel request id",
       f.task(),
       f.askingRun(),
       "",
       {},
       std::string(kCancelWaitingQuestionIdentityRequired),
       Error()},
      {"white-space cancel request id",
       f.task(),
       f.askingRun(),
       " \t",
       {},
       std::string(kCancelWaitingQuestionIdentityRequired),
       Error()},
      {"blank task",
       "",
       f.askingRun(),
       "cancel-1",
       {},
       std::string(kCancelWaitingQuestionIdentityRequired),
       Error()},
      {"blank run",
       f.task(),
       " ",
       "cancel-1",
       {},
       std::string(kCancelWaitingQuestionIdentityRequired),
       Error()},
      {"two claims",
       f.task(),
       f.askingRun(),
       "cancel-1",
       {good, good},
       std::string(kCancelWaitingQuestionOneClaim),
       Error()},
      {"claim at attempt 0",
       f.task(),
       f.askingRun(),
       "cancel-1",
       {{.CommandID = "cmd-cancel", .Attempt = 0, .FinalStatus = "failed"}},
       std::string(kCancelWaitingQuestionInvalidClaim),
       Error()},
      {"claim ending pending",
       f.task(),
       f.askingRun(),
       "cancel-1",
       {{.CommandID = "cmd-cancel", .Attempt = 1, .FinalStatus = "pending"}},
       std::string(kCancelWaitingQuestionInvalidClaim),
       Error()},
      {"claim without command",
       f.task(),
       f.askingRun(),
       "cancel-1",
       {{.CommandID = " ", .Attempt = 1, .FinalStatus = "failed"}},
       std::string(kCancelWaitingQuestionInvalidClaim),
       Error()},
      {"asking run not settled",
       f.task(),
       f.askingRun(),
       "cancel-1",
       {},
       "",
       ErrAgentPlatformQuestionStateConflict},
  };
  // One snapshot serves all the cases, since none of them may change a row.
  const std::string before = Dump();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case, so that the count below covers this call alone.
    statements_.Clear();
    Result<CancelWaitingAgentPlatformQuestionResult> canceled = CancelWaitingAgentPlatformQuestion(
        store_, ctx_, c.task, c.run, c.cancel, kCancelAt, ActivityBuilder(), TaskBuilder(),
        DisplayBuilder(), c.claims);
    ASSERT_FALSE(canceled.has_value());
    if (!c.text.empty()) {
      EXPECT_EQ(canceled.error().Text(), c.text);
      // Input is checked before any statement goes out, so bad arguments take no locks and open no
      // work on the database.
      EXPECT_EQ(statements_.Sent(), 0u);
    } else {
      EXPECT_TRUE(canceled.error().Is(c.want)) << canceled.error().Text();
    }
  }
  EXPECT_EQ(Dump(), before);

  // Settled, a claim whose attempt the command no longer has is a state conflict.
  ZELNOR_ASSERT_OK(SettleAgentPlatformQuestionAskingRun(store_, ctx_, SettleInput(f)));
  // Settling changed rows, so the earlier snapshot no longer applies. The claim names attempt 2
  // while the command is at attempt 1; the equal dumps show that the task and question are not
  // cancelled either when the claim cannot be settled.
  const std::string settled = Dump();
  Result<CancelWaitingAgentPlatformQuestionResult> stale = CancelWaiting(
      f, "cancel-1", {{.CommandID = "cmd-cancel", .Attempt = 2, .FinalStatus = "failed"}});
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(stale.error().Is(ErrAgentPlatformQuestionStateConflict));
  EXPECT_EQ(Dump(), settled);
}

TEST_F(QuestionCancelTest, TheNativeCancelClearsTheQuestionWithOneEventAndKeepsTheStatus) {
  const QuestionFlow f{"1"};
  Seed(f);
  ZELNOR_ASSERT_OK(Open(OpenInput(f)));
  // This cancel expects the request to be on the task already, unlike the waiting cancel, which
  // records it. The stored id has spaces around it, so a match with "native-1" shows that the
  // stored side is trimmed too.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "UPDATE agent_platform_tasks SET cancel_request_id = ' native-1 ', "
                            "cancel_requested_at = now()"));
  // The task id gets a leading space to show that it is trimmed. The time has nanoseconds and an
  // offset of 3600, to show what precision is kept.
  auto cancel = [&](const std::string& id) {
    return CancelAgentPlatformQuestionForNativeTaskCancel(
        store_, ctx_, " " + f.task(), f.askingRun(), id,
        Time::FromUnixNano(1704164645123456789).In(3600), ActivityBuilder(), DisplayBuilder());
  };
  // Refused while the run still runs, for another cancel request and for blank input.
  std::string before = Dump();
  Result<CancelWaitingAgentPlatformQuestionResult> r = cancel("native-1");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrAgentPlatformQuestionStateConflict));
  // With the run ended, its status no longer causes a refusal, so the next conflict can come only
  // from the differing cancel id. The snapshot is renewed because this update changed a row.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE agent_platform_runs SET status = 'failed'"));
  before = Dump();
  r = cancel("native-2");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrAgentPlatformQuestionStateConflict));
  statements_.Clear();
  r = cancel("  ");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), kNativeCancelQuestionInvalidInput);
  EXPECT_EQ(statements_.Sent(), 0u);
  EXPECT_EQ(Dump(), before);

  const AgentPlatformTaskPO was = Task(f);
  r = cancel(" native-1");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // Only the activity event is written; there is no "task.updated", because the task's status does
  // not change here.
  ASSERT_EQ(r->Events.size(), 1u);
  EXPECT_EQ(r->Events[0].SourceEventID, "native_question_cancel:native-1:activity");
  // The time is cut to microseconds, not rounded: ...123456789 ns becomes ...123456 µs, where
  // rounding would give ...123457.
  EXPECT_EQ(r->Events[0].CreatedAt, Time::FromUnixMicro(1704164645123456));
  AgentPlatformTaskPO task = Task(f);
  // The question is detached from the task and cancelled, but the task itself is not ended by this
  // call.
  EXPECT_EQ(task.Status, "waiting_user");
  EXPECT_EQ(task.ActiveQuestionID, "");
  EXPECT_EQ(task.Revision, was.Revision + 1);
  EXPECT_EQ(task.NextEventSeq, was.NextEventSeq + 1);
  EXPECT_EQ(r->Question.Status, "canceled");
  EXPECT_EQ(r->Question.CanceledAt, Time::FromUnixMicro(1704164645123456));
  EXPECT_EQ(r->Activity.Status, "canceled");
}

TEST_F(QuestionCancelTest, ARequestOnAWaitingTaskRecordsNothingAndReturnsTheOpenQuestion) {
  const QuestionFlow f{"1"};
  Seed(f);
  OpenAndSettle(f);
  const std::string before = Dump();
  // The question has not been answered, so there is no continuation to stop: the request hands
  // back the open question and leaves even the cancel id unrecorded.
  Result<RequestAgentPlatformQuestionCancelResult> r = Request(f, "", "cancel-1");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_TRUE(r->Question.has_value());
  EXPECT_EQ(r->Question->QuestionID, "q-1");
  EXPECT_FALSE(r->CancelCommand.has_value());
  EXPECT_FALSE(r->StartCommand.has_value());
  EXPECT_EQ(Dump(), before);
  // Without an active task: not found.
  Result<RequestAgentPlatformQuestionCancelResult> none =
      Request(QuestionFlow{"9"}, "", "cancel-1");
  // Flow "9" was never seeded, so its thread has no task.
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(orm::ErrRecordNotFound));
}

TEST_F(QuestionCancelTest, ARequestOnARunningContinuationQueuesOneCancelCommand) {
  const QuestionFlow f{"1"};
  Seed(f);
  OpenAndSettle(f);
  ZELNOR_ASSERT_OK(Answer(AnswerInput(f, "answer-1")));
  // Taken after the answer, which itself changes the task, so that the steps below count only the
  // cancel request.
  const AgentPlatformTaskPO was = Task(f);

  // Aimed at the asking run, the request reaches its continuation.
  Result<RequestAgentPlatformQuestionCancelResult> r = Request(f, f.askingRun(), "cancel-1");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Run.RunID, f.continuationRun());
  ASSERT_TRUE(r->StartCommand.has_value());
  EXPECT_EQ(r->StartCommand->CommandID, f.command());
  ASSERT_TRUE(r->CancelCommand.has_value());
  // The id is a fixed text because it is derived from the request rather than drawn at random; a
  // retry therefore arrives at the same command.
  EXPECT_EQ(r->CancelCommand->CommandID,
            "cmd_question_cancel_2200744a-e2e9-58ec-9f6a-b3b695c3ebba");
  EXPECT_EQ(r->CancelCommand->CommandType, "cancel_continuation");
  EXPECT_EQ(r->CancelCommand->IdempotencyKey, "question_cancel:cancel-1");
  // The payload names the continuation run, run-1-2, although the request was aimed at the asking
  // run. It is compared as exact text, so its key order and spacing matter.
  EXPECT_EQ(r->CancelCommand->PayloadJSON.text,
            R"({"client_cancel_id":"cancel-1","question_id":"q-1","run_id":"run-1-2",)"
            R"("schema_version":1,"task_id":"task-1"})");
  EXPECT_EQ(r->CancelCommand->Status, "pending");
  EXPECT_EQ(r->CancelCommand->CreatedAt, kCancelAt);
  AgentPlatformTaskPO task = Task(f);
  // The request is only recorded and queued; the task keeps running and gets no finishing status
  // here.
  EXPECT_EQ(task.Status, "running");
  EXPECT_EQ(task.CancelRequestID, "cancel-1");
  EXPECT_EQ(task.CancelRequestedAt, kCancelAt);
  EXPECT_EQ(task.Revision, was.Revision + 1);
  // The revision rises without an event, so watching the event sequence alone would miss this
  // change.
  EXPECT_EQ(task.NextEventSeq, was.NextEventSeq);

  // The same request again changes nothing and returns the stored command.
  const std::string before = Dump();
  // The replay names the other run of the pair, and both lead to the same continuation and
  // command.
  r = Request(f, f.continuationRun(), "cancel-1");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_TRUE(r->CancelCommand.has_value());
  EXPECT_EQ(r->CancelCommand->CommandID,
            "cmd_question_cancel_2200744a-e2e9-58ec-9f6a-b3b695c3ebba");
  EXPECT_EQ(Dump(), before);

  // Another id, another run, or a blank id: refused, nothing written.
  struct Case {
    const char* name;
    std::string run, id;
    Error want;
    std::string text;
  };
  // The task already holds "cancel-1", so a second id conflicts instead of replacing it.
  // "run-other" is neither the asking run nor its continuation, and is refused even with the right
  // id.
  const std::vector<Case> cases = {
      {"another cancel request id", "", "cancel-2", ErrAgentPlatformQuestionStateConflict, ""},
      {"another run", "run-other", "cancel-1", ErrAgentPlatformQuestionStateConflict, ""},
      {"blank id", "", "", Error(), std::string(kRequestQuestionCancelIDRequired)},
      {"white-space id", "", "  ", Error(), std::string(kRequestQuestionCancelIDRequired)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    Result<RequestAgentPlatformQuestionCancelResult> refused = Request(f, c.run, c.id);
    ASSERT_FALSE(refused.has_value());
    if (c.text.empty()) {
      EXPECT_TRUE(refused.error().Is(c.want)) << refused.error().Text();
    } else {
      EXPECT_EQ(refused.error().Text(), c.text);
      EXPECT_EQ(statements_.Sent(), 0u);
    }
  }
  EXPECT_EQ(Dump(), before);
}

// One request written with and without surrounding white space is one request: the id is trimmed
// before it is stored, compared, and made into the command's id, key and payload.
TEST_F(QuestionCancelTest, OneCancelRequestSpelledWithWhiteSpaceIsOneCommand) {
  const QuestionFlow f{"1"};
  Seed(f);
  OpenAndSettle(f);
  ZELNOR_ASSERT_OK(Answer(AnswerInput(f, "answer-1")));

  // The padded spelling goes first, so it is the one that gets stored; sending the plain form
  // first would not show that trimming happens before the write.
  Result<RequestAgentPlatformQuestionCancelResult> first = Request(f, "", " cancel-1 ");
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  ASSERT_TRUE(first->CancelCommand.has_value());
  EXPECT_EQ(first->CancelCommand->CommandID,
            "cmd_question_cancel_2200744a-e2e9-58ec-9f6a-b3b695c3ebba");
  EXPECT_EQ(first->CancelCommand->IdempotencyKey, "question_cancel:cancel-1");
  EXPECT_EQ(first->CancelCommand->PayloadJSON.text,
            R"({"client_cancel_id":"cancel-1","question_id":"q-1","run_id":"run-1-2",)"
            R"("schema_version":1,"task_id":"task-1"})");
  EXPECT_EQ(Task(f).CancelRequestID, "cancel-1");

  // The loop compares against the rows left by the first request, so a spelling that got past the
  // trimming would show up as a conflict or a changed dump.
  const std::string before = Dump();
  for (const char* again : {"cancel-1", "\tcancel-1\n", " cancel-1 "}) {
    Result<RequestAgentPlatformQuestionCancelResult> r = Request(f, "", again);
    ASSERT_TRUE(r.has_value()) << again << ": " << r.error().Text();
    ASSERT_TRUE(r->CancelCommand.has_value());
    EXPECT_EQ(r->CancelCommand->CommandID, first->CancelCommand->CommandID) << again;
  }
  EXPECT_EQ(Dump(), before);
  Result<int64_t> commands = db_.Model<AgentPlatformTaskCommandPO>()
                                 .Where("command_type = ?", std::string("cancel_continuation"))
                                 .Count(ctx_);
  ZELNOR_ASSERT_OK(commands);
  // Equal dumps prove only that the repeats added nothing; the count proves that the first request
  // wrote exactly one command.
  EXPECT_EQ(*commands, 1);
}

TEST_F(QuestionCancelTest, AStoredCancelCommandOfAnotherTaskIsAConflict) {
  const QuestionFlow f{"1"};
  Seed(f);
  OpenAndSettle(f);
  ZELNOR_ASSERT_OK(Answer(AnswerInput(f, "answer-1")));
  // This row has the type and idempotency key that the request for "cancel-1" would use, but
  // another task and command id. A lookup by key finds it, and it must not be returned as this
  // task's command.
  AgentPlatformTaskCommandPO other;
  other.CommandID = "cmd-other";
  other.TaskID = "task-other";
  other.CommandType = "cancel_continuation";
  other.IdempotencyKey = "question_cancel:cancel-1";
  other.PayloadJSON = orm::Json("{}");
  other.Status = "pending";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &other));
  // Includes the foreign command, which must also survive the refusal unchanged.
  const std::string before = Dump();
  Result<RequestAgentPlatformQuestionCancelResult> r = Request(f, "", "cancel-1");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrAgentPlatformQuestionStateConflict));
  // The cancel request recorded before the conflict is rolled back too.
  EXPECT_EQ(Dump(), before);
}

TEST_F(QuestionCancelTest, TheStartCommandIsFoundUnderTheTypesOfTheContinuation) {
  const QuestionFlow f{"1"};
  Seed(f);
  OpenAndSettle(f);
  ZELNOR_ASSERT_OK(Answer(AnswerInput(f, "answer-1")));
  // Make the continuation a managed ad-agent run: its own type comes first, then
  // "start_continuation".
  const std::string managed =
      R"({"execution_surface":"ad_agent","managed_tasks":{"protocol":"mcp-task.v1",)"
      R"("scope":"zelnor-ad-agent","runtime_scope":"rs-1"}})";
  // The jsonb || operator merges these members into the stored context and keeps the others, so
  // the run is still this question's continuation.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "UPDATE agent_platform_runs SET continuation_context_json = "
                            "continuation_context_json || ?::jsonb WHERE run_id = ?",
                            managed, f.continuationRun()));
  // Stored under the plain type, it is found second.
  Result<RequestAgentPlatformQuestionCancelResult> r = Request(f, "", "cancel-1");
  // This first request queues the cancel command; the later calls repeat the same id, so they are
  // accepted as replays and only the start command lookup differs.
  ZELNOR_ASSERT_OK(r);
  ASSERT_TRUE(r->StartCommand.has_value());
  EXPECT_EQ(r->StartCommand->CommandType, "start_continuation");
  // Stored under the ad question type, it is found under that type.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "UPDATE agent_platform_task_commands SET command_type = ? WHERE "
                            "command_id = ?",
                            AgentPlatformAdQuestionCommandType("rs-1"), f.command()));
  // The same row now has the type made from the hash of "rs-1", the runtime scope in the run's
  // context, so the first type looked up matches.
  r = Request(f, "", "cancel-1");
  ZELNOR_ASSERT_OK(r);
  ASSERT_TRUE(r->StartCommand.has_value());
  EXPECT_EQ(r->StartCommand->CommandType, AgentPlatformAdQuestionCommandType("rs-1"));
  // A plain continuation does not look under the ad question type.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "UPDATE agent_platform_runs SET continuation_context_json = "
                            "continuation_context_json - 'execution_surface' WHERE run_id = ?",
                            f.continuationRun()));
  r = Request(f, "", "cancel-1");
  ZELNOR_ASSERT_OK(r);
  // Without execution_surface the context is no longer a managed one, so only "start_continuation"
  // is looked up and the row stored under the ad question type is not seen. The request still
  // succeeds: a start command that is not found is no error.
  EXPECT_FALSE(r->StartCommand.has_value());
}

}  // namespace
}  // namespace zelnor::database
