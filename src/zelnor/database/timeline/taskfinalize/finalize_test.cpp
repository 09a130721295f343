/*
 * Runs the task finalisation against a seeded PostgreSQL database and checks its result, the
 * stored rows and the numbered events. The fixture seeds one running task; a test adds activities
 * and commands to it, calls Finalize, and reads the rows back through db_. Refusals and injected
 * faults are judged by comparing Dump() from before and after the call. Table tests call Reset
 * between rows, and the statement counter has to be cleared after seeding so that it counts the
 * call under test alone.
 */
#include "zelnor/database/timeline/taskfinalize/finalize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/atomicity_sweep.h"
#include "tests/support/deletion_faults.h"
#include "tests/support/done_context.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/timeline/questions/questions_testing.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::ErrorOf;

// One shared error value, so that a test can recognise with Is the very fault it injected after it
// has passed through the finalisation.
const Error& FinalizeInjected() {
  static const Error e = Errorf("injected finalisation fault");
  return e;
}

// task-1 of thread-1 running on run-1-1 (session ap-session-1) with the running reasoning
// activity reasoning-1-1 (seq 1); activities added by the tests follow it.
class FinalizeTest : public testsupport::QuestionFlowTest {
 protected:
  void SetUp() override {
    QuestionFlowTest::SetUp();
    // The base set-up may skip or fail, and a return from it does not stop this method, so seeding
    // has to be guarded. The Clear below drops the seed's statements from the count.
    if (IsSkipped() || HasFatalFailure()) return;
    Seed(flow_);
    statements_.Clear();
  }

  // An activity of the run with the next number.
  AgentPlatformActivityPO& Add(const std::string& id, const std::string& kind,
                               const std::string& status, const std::string& purpose = "",
                               const std::string& content = "") {
    AgentPlatformActivityPO a;
    a.ActivityID = id;
    a.TaskID = flow_.task();
    a.RunID = flow_.askingRun();
    a.Kind = kind;
    a.Status = status;
    // The seeded reasoning activity holds number 1, so the first added activity gets 2, the next
    // 3. The boundaries in OutcomeTable count on this.
    a.ActivitySeq = ++seq_;
    a.Revision = 1;
    a.SourceType = kind;
    a.SourceID = id;
    a.TextPurpose = purpose;
    a.ContentText = content;
    // The final message takes its id from MessageID, and its idempotency key from the run and
    // TextBurstID, so an answer added as "a" becomes message "msg-a".
    if (kind == "assistant_text") {
      a.MessageID = "msg-" + id;
      a.TextBurstID = "burst-" + id;
      a.PlatformMessageID = "pm-" + id;
    }
    // A pause starts with a payload that does not contain "read_only", the text
    // IncompleteAndPreservedActivities looks for after the finalisation.
    a.DisplayPayloadJSON = orm::Json(kind == "native_pause" ? R"({"b":1})" : "{}");
    a.StartedAt = clock_.Now();
    ZELNOR_EXPECT_OK(db_.Create(ctx_, &a));
    // Keeps the task's counter level with the rows. Without it, a number the finalisation hands
    // out for a live copy could repeat one used here.
    ZELNOR_EXPECT_OK(db_.Model<AgentPlatformTaskPO>()
                         .Where("task_id = ?", flow_.task())
                         .UpdateColumn(ctx_, "next_activity_seq", seq_));
    // The reference points into added_, and a later Add may move the vector's storage, so use it
    // before adding again.
    added_.push_back(a);
    return added_.back();
  }

  template <class V>
  void SetTaskColumn(const std::string& column, const V& value) {
    // Puts the stored task straight into the state a test needs, without the functions that
    // normally lead there. A failed assertion returns from this helper alone, not from the calling
    // test.
    Result<int64_t> n = db_.Model<AgentPlatformTaskPO>()
                            .Where("task_id = ?", flow_.task())
                            .UpdateColumn(ctx_, column, value);
    ZELNOR_ASSERT_OK(n);
  }
  template <class V>
  void SetRunColumn(const std::string& column, const V& value) {
    Result<int64_t> n = db_.Model<AgentPlatformRunPO>()
                            .Where("run_id = ?", flow_.askingRun())
                            .UpdateColumn(ctx_, column, value);
    ZELNOR_ASSERT_OK(n);
  }

  // A command of the task claimed by the caller: "processing" after one attempt.
  void Claim(const std::string& id) {
    // The stored attempt is 1, so an input has to name CommandAttempt 1 to count as the claimant;
    // 2 is refused as a changed claimant.
    AgentPlatformTaskCommandPO cmd = testsupport::NewTaskCommand(id, flow_.task(), "processing", 1);
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &cmd));
  }

  // The baseline matches the seeded run and session. Any desired status other than "completed"
  // gets the run status "failed" and the run_failed texts, so a test of a cancel has to set
  // RunStatus itself.
  FinalizeConversationTaskRunInput Input(const std::string& desired = "completed") const {
    FinalizeConversationTaskRunInput in;
    in.TaskID = flow_.task();
    in.RunID = flow_.askingRun();
    in.ObservedPlatformSessionID = "ap-session-" + flow_.n;
    in.SourceEventID = "ap-end-1";
    in.PlatformSSEID = "20-0";
    in.RunStatus = desired == "completed" ? "completed" : "failed";
    in.DesiredTaskStatus = desired;
    if (desired != "completed") {
      in.SafeErrorCode = "run_failed";
      in.SafeErrorMessage = "The run failed.";
    }
    in.OccurredAt = Time::Date(2024, 1, 2, 4, 0, 0, 0, 0);
    return in;
  }

  Result<FinalizeConversationTaskRunResult> Finalize(const FinalizeConversationTaskRunInput& in,
                                                     const Database* db = nullptr) {
    // Without db the call goes through store_, whose statements are counted and can be made to
    // fail. The race and the killed backend pass a database of their own. A question display
    // builder is supplied here; tests that need none, or a wrong number, call the function
    // directly.
    return FinalizeAgentPlatformConversationTaskRun(db ? *db : store_, ctx_, in, ActivityBuilder(),
                                                    TaskBuilder(), {DisplayBuilder()});
  }

  // Reads the row afresh instead of using the copy in added_, which keeps the state from before
  // the finalisation. A missing row is recorded as a failure and yields a default record.
  AgentPlatformActivityPO Activity(const std::string& id) {
    AgentPlatformActivityPO a;
    ZELNOR_EXPECT_OK(
        db_.Model<AgentPlatformActivityPO>().Where("activity_id = ?", id).First(ctx_, &a));
    return a;
  }
  AgentPlatformTaskCommandPO Command(const std::string& id) {
    AgentPlatformTaskCommandPO c;
    ZELNOR_EXPECT_OK(
        db_.Model<AgentPlatformTaskCommandPO>().Where("command_id = ?", id).First(ctx_, &c));
    return c;
  }
  AgentPlatformRunPO Run() {
    AgentPlatformRunPO r;
    ZELNOR_EXPECT_OK(
        db_.Model<AgentPlatformRunPO>().Where("run_id = ?", flow_.askingRun()).First(ctx_, &r));
    return r;
  }

  // A running generation and answer, and the claimed cancel that keeps generations alive.
  void SeedPreservingCancel() {
    // The two running activities take different ways through the sweep: the generation is
    // preserved and gets a live copy, while the answer is closed as part of the cancel.
    Add("gen-1", "generation", "running");
    Add("a", "assistant_text", "running", "", "answer");
    Claim("cancel-1");
    // The fault tests count statements from 1, which has to be the first one of the finalisation
    // and not one of this seed.
    statements_.Clear();
  }
  FinalizeConversationTaskRunInput PreservingCancel() const {
    FinalizeConversationTaskRunInput in = Input("canceled");
    in.RunStatus = "canceled";
    // This flag together with the final status "succeeded" is what gives the claimed command the
    // type "cancel_task_preserved".
    in.PreserveRunningGenerationActivities = true;
    in.CommandID = "cancel-1";
    in.CommandAttempt = 1;
    in.CommandFinalStatus = "succeeded";
    return in;
  }

  // A fresh database seeded as at the start.
  void Reset() {
    // SetUp seeds the rows again but knows nothing of seq_ and added_, so both are put back here;
    // otherwise the next Add would go on from the old number while the database starts over.
    TearDown();
    SetUp();
    seq_ = 1;
    added_.clear();
  }

  // A fresh database seeded by seed, and the input of a completion changed by change.
  FinalizeConversationTaskRunInput Fresh(
      const std::function<void()>& seed,
      const std::function<void(FinalizeConversationTaskRunInput&)>& change) {
    // The seed has to come after the reset, which discards the rows. A fatal failure in here does
    // not end the calling test, so callers look at HasFatalFailure before going on.
    Reset();
    seed();
    FinalizeConversationTaskRunInput in = Input();
    change(in);
    return in;
  }

  // The "1" ends up in the ids of the seed: task-1, thread-1, ap-session-1.
  const testsupport::QuestionFlow flow_{"1"};
  // The number last given to an activity, not the next free one; it starts at 1 for the seeded
  // reasoning activity.
  int64_t seq_ = 1;
  // The activities as Add stored them. RefusalsLeaveEveryRowAsItWas changes the last copy and
  // saves it again.
  std::vector<AgentPlatformActivityPO> added_;
};

TEST_F(FinalizeTest, BadInputIsRefusedBeforeAnyStatement) {
  constexpr const char* kPrefix = "finalize agent platform task run: ";
  struct Case {
    const char* name;
    std::function<void(FinalizeConversationTaskRunInput&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"blank task", [](auto& in) { in.TaskID = "  "; },
       "task, run, source event and status are required"},
      {"blank run", [](auto& in) { in.RunID = ""; },
       "task, run, source event and status are required"},
      {"blank source", [](auto& in) { in.SourceEventID = " "; },
       "task, run, source event and status are required"},
      {"blank run status", [](auto& in) { in.RunStatus = ""; },
       "task, run, source event and status are required"},
      {"desired running", [](auto& in) { in.DesiredTaskStatus = "running"; },
       "desired task status must be terminal"},
      {"missing output on failure",
       [](auto& in) {
         in.DesiredTaskStatus = "failed";
         in.AllowMissingFinalOutput = true;
       },
       "missing final output is only allowed for completed tasks"},
      {"negative boundary", [](auto& in) { in.FinalAssistantAfterActivitySeq = -1; },
       "invalid final assistant activity boundary"},
      {"boundary without permission", [](auto& in) { in.FinalAssistantAfterActivitySeq = 3; },
       "invalid final assistant activity boundary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FinalizeConversationTaskRunInput in = Input();
    c.change(in);
    // Clearing right before the call makes Sent() count this call alone, so zero shows that the
    // refusal came before any statement.
    statements_.Clear();
    EXPECT_EQ(ErrorOf(Finalize(in)).Text(), kPrefix + c.want);
    EXPECT_EQ(statements_.Sent(), 0u);
  }
  statements_.Clear();
  // A null activity builder is refused as a missing payload builder. The empty list of question
  // builders is not what fails, as that list matters once an open question is found.
  EXPECT_EQ(ErrorOf(FinalizeAgentPlatformConversationTaskRun(store_, ctx_, Input(), nullptr,
                                                             TaskBuilder(), {}))
                .Text(),
            std::string(kPrefix) + "payload builders are required");
  EXPECT_EQ(statements_.Sent(), 0u);
  // The input is valid here, so the ended context alone has to keep the call from sending
  // anything.
  testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_, {{"FinalizeAgentPlatformConversationTaskRun", [&](const Context& c) {
                             return ErrorOf(FinalizeAgentPlatformConversationTaskRun(
                                 store_, c, Input(), ActivityBuilder(), TaskBuilder()));
                           }}});
}

TEST_F(FinalizeTest, ACompletionWritesTheFinalAnswerAndNumbersItsEvents) {
  Add("progress-1", "assistant_text", "succeeded", "progress", "looking");
  // Still running and without a purpose: the sweep first closes it as succeeded, and then it can
  // be picked as the final answer. The spaces around the text have to survive into the message.
  Add("answer-1", "assistant_text", "running", "", "  The answer.  ");
  Result<FinalizeConversationTaskRunResult> r = Finalize(Input());
  ZELNOR_ASSERT_OK(r);
  EXPECT_FALSE(r->AlreadyApplied);
  EXPECT_EQ(r->Task.Status, "completed");
  EXPECT_EQ(r->Task.FinalMessageID, "msg-answer-1");
  EXPECT_EQ(r->Task.ErrorCode, "");
  EXPECT_EQ(r->Task.Revision, 3);
  EXPECT_EQ(r->Run.Status, "completed");
  EXPECT_EQ(r->Run.LastPlatformSSEID, "20-0");

  const AgentPlatformActivityPO answer = Activity("answer-1");
  // Closing the activity and marking it final is one write: the revision goes from 1 to 2, not to
  // 3.
  EXPECT_EQ(answer.Status, "succeeded");
  EXPECT_EQ(answer.TextPurpose, "final");
  EXPECT_EQ(answer.Revision, 2);
  EXPECT_TRUE(answer.ContentSealedAt.has_value());
  EXPECT_EQ(Activity("progress-1").Revision, 1);  // unchanged: already progress and done
  EXPECT_EQ(Activity("reasoning-1-1").Status, "succeeded");

  AgentPlatformMessagePO m;
  ZELNOR_ASSERT_OK(
      db_.Model<AgentPlatformMessagePO>().Where("message_id = ?", "msg-answer-1").First(ctx_, &m));
  EXPECT_EQ(m.Role, "assistant");
  EXPECT_EQ(m.RunID, flow_.askingRun());
  EXPECT_EQ(m.ThreadID, flow_.thread());
  EXPECT_EQ(m.ConversationID, flow_.conversation());
  EXPECT_EQ(m.ContentText, "  The answer.  ");
  EXPECT_EQ(m.Status, "completed");
  EXPECT_EQ(m.Visibility, "visible");
  // The message carries its own id here, not the activity's "pm-answer-1".
  EXPECT_EQ(m.PlatformMessageID, "msg-answer-1");
  EXPECT_EQ(m.IdempotencyKey, flow_.askingRun() + ":assistant_burst:burst-answer-1");
  EXPECT_NE(m.AGUIMessageJSON.text.find(R"("platformMessageId")"), std::string::npos);

  // Snapshots in activity order, then the task; numbers follow the task's 4.
  const std::vector<AgentPlatformActivityEventPO> events = Events(flow_.task());
  ASSERT_EQ(events.size(), 3u);
  ASSERT_EQ(r->Events.size(), 3u);
  // Each source id is built from the input's SourceEventID, "ap-end-1", plus what the event is
  // about. progress-1 did not change, so it has no snapshot and no event.
  const std::vector<std::string> sources = {"ap-end-1:activity:reasoning-1-1",
                                            "ap-end-1:activity:answer-1", "ap-end-1:task"};
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].TaskEventSeq, static_cast<int64_t>(5 + i));
    EXPECT_EQ(events[i].SourceEventID, sources[i]);
    EXPECT_EQ(events[i].SourceEngine, "gateway");
  }
  EXPECT_EQ(events[2].EventType, "task.updated");
  // Three events after number 4 take 5, 6 and 7, and the task stores the last number used.
  EXPECT_EQ(ReadTask(flow_.task()).LastEventSeq, 7);
}

// Each row seeds activities, asks for an outcome and states the one that must be stored. Together
// the rows show that a completion can turn into a failure, and that the purpose of each text is
// settled by the outcome actually reached.
TEST_F(FinalizeTest, OutcomeTable) {
  struct Case {
    const char* name;
    std::function<void()> seed;
    std::function<void(FinalizeConversationTaskRunInput&)> change;
    std::string status, code, finalMessage;
    std::vector<std::pair<std::string, std::string>> purposes;  // activity, purpose
  };
  auto none = [](auto&) {};
  const std::vector<Case> cases = {
      {"an undetermined answer is eligible",
       [this] {
         // The activities get the numbers 2 and 3, and a boundary of 0 excludes neither. The later
         // one is marked progress already, so the undetermined one before it becomes the final
         // answer.
         Add("a", "assistant_text", "succeeded", "undetermined", "x");
         Add("b", "assistant_text", "succeeded", "progress", "y");
       },
       [](auto& in) { in.FinalAssistantAfterActivitySeq = 0; },
       "completed",
       "",
       "msg-a",
       {{"a", "final"}, {"b", "progress"}}},
      {"only progress and blank text",
       [this] {
         // Neither text can be the answer: one is progress, the other is blank after trimming. The
         // requested completion therefore becomes a failure, and the unmarked text is settled as
         // progress.
         Add("a", "assistant_text", "succeeded", "progress", "x");
         Add("b", "assistant_text", "succeeded", "", "  ");
       },
       none,
       "failed",
       "missing_final_output",
       "",
       {{"a", "progress"}, {"b", "progress"}}},
      {"missing output allowed",
       [this] { Add("a", "assistant_text", "succeeded", "progress", "x"); },
       [](auto& in) { in.AllowMissingFinalOutput = true; },
       "completed",
       "",
       "",
       {{"a", "progress"}}},
      {"the boundary's own activity is not eligible",
       [this] { Add("a", "assistant_text", "succeeded", "", "x"); },
       [](auto& in) {
         // The text has number 2 and an answer needs a number above the boundary, so 2 is not
         // enough. As a missing answer is permitted, the task still completes, without a message.
         in.AllowMissingFinalOutput = true;
         in.FinalAssistantAfterActivitySeq = 2;
       },
       "completed",
       "",
       "",
       {{"a", "progress"}}},
      {"after the boundary",
       [this] {
         // The numbers are 2, 3 and 4 with a boundary of 2: the first is not past it, the second
         // is past it but failed, so the third is the answer.
         Add("a", "assistant_text", "succeeded", "", "x");
         Add("b", "assistant_text", "failed", "", "y");
         Add("c", "assistant_text", "succeeded", "", "z");
       },
       [](auto& in) {
         in.AllowMissingFinalOutput = true;
         in.FinalAssistantAfterActivitySeq = 2;
       },
       "completed",
       "",
       "msg-c",
       {{"a", "progress"}, {"b", "progress"}, {"c", "final"}}},
      {"a running generation makes it incomplete",
       [this] {
         // The text alone would be a valid answer, but the generation is still running when the
         // call comes, so the completion becomes a failure and the text falls back to progress.
         Add("g", "generation", "running");
         Add("a", "assistant_text", "succeeded", "", "x");
       },
       none,
       "failed",
       "incomplete_activity_state",
       "",
       {{"a", "progress"}}},
      {"failure keeps the input's error",
       [this] { Add("a", "assistant_text", "running", "", "x"); },
       [](auto& in) {
         // The text is closed by the sweep and has content, yet a task that ends as failed gets no
         // final answer, and the code stays the one given.
         in.DesiredTaskStatus = "failed";
         in.RunStatus = "failed";
         in.SafeErrorCode = "run_failed";
       },
       "failed",
       "run_failed",
       "",
       {{"a", "progress"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FinalizeConversationTaskRunInput in = Fresh(c.seed, c.change);
    // A fatal failure inside Fresh returns to this loop, so it has to be caught before the
    // finalisation runs on a half-made seed.
    if (HasFatalFailure()) return;
    Result<FinalizeConversationTaskRunResult> r = Finalize(in);
    ZELNOR_ASSERT_OK(r);
    EXPECT_EQ(r->Task.Status, c.status);
    EXPECT_EQ(r->Task.ErrorCode, c.code);
    EXPECT_EQ(r->Task.FinalMessageID, c.finalMessage);
    EXPECT_EQ(ReadTask(flow_.task()).Status, c.status);
    for (const auto& [id, purpose] : c.purposes) {
      EXPECT_EQ(Activity(id).TextPurpose, purpose) << id;
    }
    // The database is fresh for each row, so the one message, if any, is the one this finalisation
    // wrote.
    EXPECT_EQ(Rows("agent_platform_messages"), c.finalMessage.empty() ? 0 : 1);
  }
}

TEST_F(FinalizeTest, IncompleteAndPreservedActivities) {
  // There is no assistant text here, so the completion also lacks an answer. The error text
  // expected below is the one for the unfinished activity, which shows that this reason comes
  // before the missing answer.
  Add("gen-1", "generation", "running");
  Add("pause-1", "native_pause", "running");
  {
    Result<FinalizeConversationTaskRunResult> r = Finalize(Input());
    ZELNOR_ASSERT_OK(r);
    EXPECT_EQ(r->Task.SafeErrorMessage,
              "The task stopped before an activity completed. Please try again.");
    const AgentPlatformActivityPO gen = Activity("gen-1");
    EXPECT_EQ(gen.Status, "failed");
    EXPECT_EQ(gen.SafeErrorCode, "incomplete_activity_state");
    EXPECT_EQ(gen.SafeErrorMessage, "The activity stopped before completion.");
    const AgentPlatformActivityPO pause = Activity("pause-1");
    // A running pause is closed as succeeded with a read-only payload, unlike the generation,
    // which is closed as failed.
    EXPECT_EQ(pause.Status, "succeeded");
    EXPECT_NE(pause.DisplayPayloadJSON.text.find("read_only"), std::string::npos);
    // The outcome cannot be replayed: nothing runs any more, so the outcome differs.
    Error again = ErrorOf(Finalize(Input()));
    // The stored code is incomplete_activity_state. A second call finds the generation closed and
    // would arrive at missing_final_output instead, so it is a conflict and not a replay.
    EXPECT_TRUE(again.Is(ErrAgentPlatformFinalizeConflict));
    EXPECT_EQ(again.Text(),
              "agent platform task finalization conflicts with stored outcome: task terminal "
              "outcome differs");
  }
}

TEST_F(FinalizeTest, ACancelKeepsRunningGenerationsAliveAsLiveCopies) {
  Add("gen-1", "generation", "running");
  Add("gen-2", "generation", "succeeded");
  Add("text-1", "assistant_text", "running", "", "partial");
  Claim("cancel-1");
  FinalizeConversationTaskRunInput in = Input("canceled");
  // Input gives the run status "failed" for a desired status other than "completed", so the
  // canceled run has to be stated.
  in.RunStatus = "canceled";
  in.SafeErrorCode = "canceled_by_user";
  in.PreserveRunningGenerationActivities = true;
  // The input check leaves the spaces around CommandID alone, yet the call has to find and settle
  // cancel-1.
  in.CommandID = " cancel-1 ";
  in.CommandAttempt = 1;
  in.CommandFinalStatus = "succeeded";
  in.CommandErrorCode = "";
  Result<FinalizeConversationTaskRunResult> r = Finalize(in);
  ZELNOR_ASSERT_OK(r);
  EXPECT_EQ(r->Task.Status, "canceled");
  const AgentPlatformActivityPO gen = Activity("gen-1");
  // The stored row of the preserved generation ends as canceled; what lives on is the copy in the
  // event. Its code says so in place of the input's "canceled_by_user", while the message is still
  // the input's.
  EXPECT_EQ(gen.Status, "canceled");
  EXPECT_EQ(gen.SafeErrorCode, "preserving_in_flight_generation");
  EXPECT_EQ(gen.SafeErrorMessage, "The run failed.");
  // Finished before the cancel, so it is not written again and gets neither a snapshot nor a live
  // copy.
  EXPECT_EQ(Activity("gen-2").Revision, 1);
  EXPECT_EQ(Activity("text-1").SafeErrorCode, "canceled_by_user");
  EXPECT_EQ(Rows("agent_platform_activities"), 4);  // no row for the live copy
  const std::vector<AgentPlatformActivityEventPO> events = Events(flow_.task());
  ASSERT_EQ(events.size(), 5u);  // reasoning, gen-1, text-1, task, live copy
  EXPECT_EQ(events[3].EventType, "task.updated");
  // The live copy comes after task.updated, under its own id and source id. It counts as a new
  // activity, hence revision 1 although gen-1 itself has moved on.
  EXPECT_EQ(events[4].ActivityID, "gen-1_live");
  EXPECT_EQ(events[4].SourceEventID, "ap-end-1:preserve_live:gen-1");
  EXPECT_EQ(events[4].ActivityRevision, 1);
  EXPECT_NE(events[4].SafePayloadJSON.text.find("gen-1_live"), std::string::npos)
      << events[4].SafePayloadJSON.text;
  // The task stood at 4 events and five were added, so the last one has number 9.
  EXPECT_EQ(events[4].TaskEventSeq, 9);
  // Three added activities brought the counter to 4. The live copy takes 5 even though no row is
  // stored for it, so a later activity cannot get the same number.
  EXPECT_EQ(ReadTask(flow_.task()).NextActivitySeq, 5);
  const AgentPlatformTaskCommandPO cmd = Command("cancel-1");
  EXPECT_EQ(cmd.Status, "succeeded");
  EXPECT_EQ(cmd.CommandType, "cancel_task_preserved");
  // A settled command must not stay due for another attempt.
  EXPECT_FALSE(cmd.NextAttemptAt.has_value());
}

// Each row leads to a different refusal inside the transaction and compares the full error text.
// The dump from before the call has to match the one after it, so a refusal that comes late must
// undo whatever was written before it.
TEST_F(FinalizeTest, RefusalsLeaveEveryRowAsItWas) {
  struct Case {
    const char* name;
    std::function<void()> seed;
    std::function<void(FinalizeConversationTaskRunInput&)> change;
    std::string want;  // the detail after the conflict's text
    // A second error that the refusal must match besides the conflict itself; null when there is
    // none to check.
    const Error* also = nullptr;
  };
  auto none = [](auto&) {};
  auto nothing = [] {};
  const std::vector<Case> cases = {
      {"not the current run", [this] { SetTaskColumn("current_run_id", std::string("run-x")); },
       none, "run run-1-1 is not current task run run-x"},
      {"superseded session", nothing,
       [](auto& in) { in.ObservedPlatformSessionID = "ap-session-old"; },
       "terminal observation belongs to a superseded AP session"},
      {"cancel wins",
       [this] { SetTaskColumn("cancel_requested_at", Time::Date(2024, 1, 2, 3, 0, 0, 0, 0)); },
       none, "agent platform task cancellation intent wins terminal race",
       &ErrAgentPlatformTaskCancelWins},
      {"claimant changed", [this] { Claim("cmd-1"); },
       [](auto& in) {
         in.CommandID = "cmd-1";
         // Claim stored attempt 1, so attempt 2 belongs to another claimant.
         in.CommandAttempt = 2;
         in.CommandFinalStatus = "succeeded";
       },
       "continuation command claimant changed"},
      {"claimed command final status", [this] { Claim("cmd-1"); },
       [](auto& in) {
         // The id and the attempt are right here; "done" is not an accepted final status, and the
         // refusal has the same text as a changed claimant.
         in.CommandID = "cmd-1";
         in.CommandAttempt = 1;
         in.CommandFinalStatus = "done";
       },
       "continuation command claimant changed"},
      {"related command status", [this] { Claim("cmd-2"); },
       [](auto& in) {
         // No claimed command is named, so this shows that the related command's status is checked
         // on its own: "processing" is not an end.
         in.RelatedCommandID = "cmd-2";
         in.RelatedCommandStatus = "processing";
       },
       "invalid related command terminal status"},
      {"legacy approval", [this] { SetTaskColumn("active_approval_id", std::string("ap-1")); },
       none, "legacy active generation approval is unsupported"},
      {"run status differs", [this] { SetRunColumn("status", std::string("failed")); }, none,
       "run status is failed, requested completed"},
      {"run cursor differs",
       [this] {
         // The run already has the requested status, so the comparison goes on to the cursor:
         // stored 19-0 against the input's 20-0.
         SetRunColumn("status", std::string("completed"));
         SetRunColumn("last_platform_sse_id", std::string("19-0"));
       },
       none, "run terminal cursor differs"},
      {"run payload differs",
       [this] {
         // Status and cursor have to equal the input's, or the call would be refused for one of
         // them before the payloads are compared.
         SetRunColumn("status", std::string("completed"));
         SetRunColumn("last_platform_sse_id", std::string("20-0"));
         SetRunColumn("terminal_payload_json", orm::Json(R"({"a":1})"));
       },
       [](auto& in) { in.RunTerminalPayloadJSON = R"({"a":2})"; }, "run terminal payload differs"},
      {"invalid purpose", [this] { Add("a", "assistant_text", "succeeded", "weird", "x"); }, none,
       "invalid assistant purpose \"weird\""},
      {"stored final not eligible",
       [this] { Add("a", "assistant_text", "succeeded", "final", "x"); },
       [](auto& in) {
         // A failed task has no eligible final answer, so an activity already stored as final
         // contradicts the outcome.
         in.DesiredTaskStatus = "failed";
         in.RunStatus = "failed";
       },
       "stored final activity differs from eligible final"},
      {"final answer without message id",
       [this] {
         Add("a", "assistant_text", "succeeded", "", "x");
         // Add gives each assistant text a message id, so the row is saved again with a blank one.
         // A single space counts as no id.
         added_.back().MessageID = " ";
         ZELNOR_ASSERT_OK(db_.Save(ctx_, &added_.back()));
       },
       none, "final activity has no message id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FinalizeConversationTaskRunInput in = Fresh(c.seed, c.change);
    if (HasFatalFailure()) return;
    // Taken after the seed and the column changes, so the comparison covers the finalisation
    // alone.
    const std::string before = Dump();
    Error err = ErrorOf(Finalize(in));
    EXPECT_TRUE(err.Is(ErrAgentPlatformFinalizeConflict)) << err.Text();
    if (c.also != nullptr) {
      EXPECT_TRUE(err.Is(*c.also));
    }
    EXPECT_EQ(err.Text(),
              "agent platform task finalization conflicts with stored outcome: " + c.want);
    EXPECT_EQ(Dump(), before);
  }
}

TEST_F(FinalizeTest, AnExistingFinalMessageMustBeTheRunsAssistantMessage) {
  struct Case {
    const char* name;
    std::function<void(AgentPlatformMessagePO&)> change;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"the run's assistant message", [](auto&) {}, true},
      {"a user message", [](auto& m) { m.Role = "user"; }, false},
      {"another run", [](auto& m) { m.RunID = "run-x"; }, false},
      {"another project", [](auto& m) { m.ProjectID = "project-x"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    if (HasFatalFailure()) return;
    Add("a", "assistant_text", "succeeded", "", "fresh text");
    // The row is there before the call under the id the answer will use. Its stale text, hidden
    // visibility and streaming status make it visible whether the finalisation overwrites it.
    AgentPlatformMessagePO m;
    m.MessageID = "msg-a";
    m.ConversationID = flow_.conversation();
    m.RunID = flow_.askingRun();
    m.ProjectID = "project-1";
    m.ThreadID = flow_.thread();
    m.Role = "assistant";
    m.ContentText = "stale";
    m.Visibility = "hidden";
    m.Status = "streaming";
    m.AGUIMessageJSON = orm::Json("{}");
    // Applied last, so that each refused row differs from the accepted message in a single field
    // of ownership.
    c.change(m);
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &m));
    const std::string before = Dump();
    Result<FinalizeConversationTaskRunResult> r = Finalize(Input());
    if (c.ok) {
      ZELNOR_ASSERT_OK(r);
      AgentPlatformMessagePO stored;
      ZELNOR_ASSERT_OK(db_.Model<AgentPlatformMessagePO>()
                           .Where("message_id = ?", "msg-a")
                           .First(ctx_, &stored));
      EXPECT_EQ(stored.ContentText, "fresh text");
      EXPECT_EQ(stored.Visibility, "visible");
      EXPECT_EQ(stored.Status, "completed");
    } else {
      EXPECT_EQ(ErrorOf(r).Text(),
                "agent platform task finalization conflicts with stored outcome: final message "
                "ownership mismatch");
      EXPECT_EQ(Dump(), before);
    }
  }
}

TEST_F(FinalizeTest, AnOpenQuestionIsClosedWithItsActivity) {
  OpenAndSettle(flow_);
  Claim("cmd-q");
  FinalizeConversationTaskRunInput in = Input("canceled");
  in.RunStatus = "completed";  // as the settled asking run stores it
  // The run is terminal already, and an empty cursor leaves the stored one in place instead of
  // being compared with it.
  in.PlatformSSEID = "";
  in.CommandID = "cmd-q";
  in.CommandAttempt = 1;
  in.CommandFinalStatus = "failed";
  in.CommandErrorCode = "question_canceled";

  // A completion, a missing display builder: refused, nothing written.
  const std::string before = Dump();
  // Differs from the valid input in the desired status alone, so the open question is what causes
  // the refusal.
  FinalizeConversationTaskRunInput completed = in;
  completed.DesiredTaskStatus = "completed";
  EXPECT_EQ(ErrorOf(Finalize(completed)).Text(),
            "agent platform task finalization conflicts with stored outcome: completed run has an "
            "active question");
  // No builder, one empty builder and two builders all miss the rule of exactly one non-empty
  // builder and get the same error.
  for (const std::vector<AgentPlatformQuestionDisplayBuilder>& builders :
       {std::vector<AgentPlatformQuestionDisplayBuilder>{},
        std::vector<AgentPlatformQuestionDisplayBuilder>{nullptr},
        std::vector<AgentPlatformQuestionDisplayBuilder>{DisplayBuilder(), DisplayBuilder()}}) {
    EXPECT_EQ(ErrorOf(FinalizeAgentPlatformConversationTaskRun(store_, ctx_, in, ActivityBuilder(),
                                                               TaskBuilder(), builders))
                  .Text(),
              "finalize agent platform task run: question display builder is required");
  }
  EXPECT_EQ(Dump(), before);

  Result<FinalizeConversationTaskRunResult> r = Finalize(in);
  ZELNOR_ASSERT_OK(r);
  EXPECT_EQ(r->Task.Status, "canceled");
  // The task has to let go of the question in the same transaction that closes it, or an ended
  // task would still point at it.
  EXPECT_EQ(r->Task.ActiveQuestionID, "");
  AgentPlatformQuestionPO q;
  ZELNOR_ASSERT_OK(db_.Model<AgentPlatformQuestionPO>()
                       .Where("question_id = ?", flow_.question())
                       .First(ctx_, &q));
  EXPECT_EQ(q.Status, "canceled");
  EXPECT_TRUE(q.CanceledAt.has_value());
  const AgentPlatformActivityPO a = Activity(flow_.activity());
  EXPECT_EQ(a.Status, "canceled");
  EXPECT_EQ(a.DisplayPayloadJSON.text.find("canceled") != std::string::npos, true)
      << a.DisplayPayloadJSON.text;
  // The input carries the code run_failed, yet the question's activity has none: it is closed
  // together with its question and not as interrupted work.
  EXPECT_EQ(a.SafeErrorCode, "");
  const AgentPlatformTaskCommandPO cmd = Command("cmd-q");
  // The command ends as "failed" although the task ends as canceled: its status and error code
  // come from the input, not from the outcome. As it did not succeed, it also keeps its type.
  EXPECT_EQ(cmd.Status, "failed");
  EXPECT_EQ(cmd.LastErrorCode, "question_canceled");
  EXPECT_EQ(cmd.CommandType, "cancel_task");
}

TEST_F(FinalizeTest, ARepeatedCallReplaysAndSettlesOnlyItsCommands) {
  Add("a", "assistant_text", "succeeded", "", "done");
  Result<FinalizeConversationTaskRunResult> first = Finalize(Input());
  ZELNOR_ASSERT_OK(first);
  const std::string after = Dump();
  // The same input again, with no command named, leaves the replay nothing to settle, so the dump
  // has to be identical.
  Result<FinalizeConversationTaskRunResult> again = Finalize(Input());
  ZELNOR_ASSERT_OK(again);
  EXPECT_TRUE(again->AlreadyApplied);
  EXPECT_TRUE(again->Events.empty());
  EXPECT_EQ(again->Task.Status, "completed");
  EXPECT_EQ(Dump(), after);

  // The claimant of a still-processing command replays and settles it (and the related one),
  // without the preserved type.
  Claim("cmd-late");
  Claim("cmd-related");
  FinalizeConversationTaskRunInput late = Input();
  late.CommandID = "cmd-late";
  late.CommandAttempt = 1;
  late.CommandFinalStatus = "succeeded";
  // Set to show that a replay ignores it: the command succeeds below but stays "cancel_task".
  late.PreserveRunningGenerationActivities = true;
  late.RelatedCommandID = "cmd-related";
  late.RelatedCommandStatus = "failed";
  late.CommandErrorCode = "late";
  Result<FinalizeConversationTaskRunResult> replay = Finalize(late);
  ZELNOR_ASSERT_OK(replay);
  EXPECT_TRUE(replay->AlreadyApplied);
  EXPECT_EQ(Command("cmd-late").Status, "succeeded");
  EXPECT_EQ(Command("cmd-late").CommandType, "cancel_task");
  EXPECT_EQ(Command("cmd-related").Status, "failed");
  EXPECT_EQ(Command("cmd-related").LastErrorCode, "late");
  // The replay settled two commands without adding an event.
  EXPECT_EQ(Events(flow_.task()).size(), first->Events.size());
  // Naming the command settled already: the claimant changed.
  EXPECT_EQ(ErrorOf(Finalize(late)).Text(),
            "agent platform task finalization conflicts with stored outcome: continuation command "
            "claimant changed");
}

TEST_F(FinalizeTest, AnAlreadyTerminalRunKeepsWhatTheInputLeavesEmpty) {
  Add("a", "assistant_text", "succeeded", "", "done");
  // The run has ended but its task has not, so this is a first finalisation that meets a terminal
  // run, not a replay.
  SetRunColumn("status", std::string("completed"));
  // Differs from the input's payload in key order, in 1e2 against 100 and in -0 against 0. By
  // value the two are equal, while a byte comparison would refuse them.
  SetRunColumn("terminal_payload_json", orm::Json(R"({"b":{"y":1,"x":-0},"a":1e2})"));
  SetRunColumn("error_code", std::string("kept_code"));
  SetRunColumn("error_message", std::string("kept message"));
  FinalizeConversationTaskRunInput in = Input();
  in.PlatformSSEID = "";
  in.RunTerminalPayloadJSON = R"({"a":100,"b":{"x":0,"y":1}})";  // the same value
  Result<FinalizeConversationTaskRunResult> r = Finalize(in);
  ZELNOR_ASSERT_OK(r);
  const AgentPlatformRunPO run = Run();
  // The input names no run error, so the stored code and message stay instead of being emptied.
  EXPECT_EQ(run.ErrorCode, "kept_code");
  EXPECT_EQ(run.ErrorMessage, "kept message");
  EXPECT_NE(run.TerminalPayloadJSON.text.find("100"), std::string::npos);
}

// The run's cursor only moves forward: a terminal cursor older than the one the run has
// acknowledged keeps the acknowledged one, and the call replays as the same terminal; a malformed
// cursor is refused before any statement.
TEST_F(FinalizeTest, TheTerminalCursorOnlyMovesTheRunForward) {
  struct Case {
    const char* name;
    const char* acknowledged;
    const char* terminal;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"an older terminal", "10-0", "9-0", "10-0"},
      {"the same value in other digits", "10-0", "10-00", "10-0"},
      {"a later terminal", "10-0", "10-1", "10-1"},
      {"nothing acknowledged", "", "9-0", "9-0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    if (HasFatalFailure()) return;
    Add("a", "assistant_text", "succeeded", "", "done");
    // Stands for the position the run has acknowledged before its terminal arrives.
    SetRunColumn("last_platform_sse_id", std::string(c.acknowledged));
    FinalizeConversationTaskRunInput in = Input();
    in.PlatformSSEID = c.terminal;
    Result<FinalizeConversationTaskRunResult> r = Finalize(in);
    ZELNOR_ASSERT_OK(r);
    // "10-00" parses to the same position as "10-0", so it is not later and the stored spelling
    // stays. 10-1 is later in its second part and replaces 10-0.
    EXPECT_EQ(r->Run.LastPlatformSSEID, c.want);
    EXPECT_EQ(Run().LastPlatformSSEID, c.want);
    // With the older terminal, the repeated call brings 9-0 while the run holds 10-0. That still
    // has to count as the same outcome, or a retry of a successful call would be a conflict.
    Result<FinalizeConversationTaskRunResult> again = Finalize(in);
    ZELNOR_ASSERT_OK(again);
    EXPECT_TRUE(again->AlreadyApplied);
    // A cursor past the stored one is another terminal.
    in.PlatformSSEID = "11-0";
    EXPECT_EQ(ErrorOf(Finalize(in)).Text(),
              "agent platform task finalization conflicts with stored outcome: run terminal cursor "
              "differs");
  }
  // The list covers a missing separator, a third part, a minus sign, letters, and
  // 18446744073709551616, which is 2^64 and so one more than an unsigned 64-bit number can hold.
  for (const char* bad : {"sse-end", "9", "9-0-1", "-1-0", "9-x", "18446744073709551616-0"}) {
    SCOPED_TRACE(bad);
    FinalizeConversationTaskRunInput in = Input();
    in.PlatformSSEID = bad;
    statements_.Clear();
    Error err = ErrorOf(Finalize(in));
    EXPECT_TRUE(err.Is(nativeprotocol::ErrInvalid)) << err.Text();
    EXPECT_EQ(err.Text(), std::string("finalize agent platform task run: invalid native protocol "
                                      "fact: stream cursor \"") +
                              bad + "\"");
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

TEST_F(FinalizeTest, AFailureAtAnyStatementOrBuilderChangesNothing) {
  auto seed = [this] { SeedPreservingCancel(); };
  seed();
  const FinalizeConversationTaskRunInput in = PreservingCancel();
  // A clean call first, to learn how many statements there are to fail. The seed cleared the
  // counter, so the number covers this call alone.
  Result<FinalizeConversationTaskRunResult> probe = Finalize(in);
  const size_t total = statements_.Sent();
  ZELNOR_ASSERT_OK(probe);
  // Guards the loop below: with a count near zero it would pass while testing next to nothing.
  ASSERT_GT(total, 10u);
  // Again from the same rows.
  Reset();
  ASSERT_FALSE(HasFatalFailure());
  seed();
  const std::string before = Dump();
  for (size_t k = 1; k <= total; ++k) {
    SCOPED_TRACE("statement " + std::to_string(k));
    // The counter starts over for each round, so that k means the k-th statement of this call.
    statements_.Clear();
    statements_.FailAt(k, FinalizeInjected());
    Error err = ErrorOf(Finalize(in));
    EXPECT_TRUE(err.Is(FinalizeInjected())) << err.Text();
    // This is also what lets the loop go on without a new seed: each round needs the rows exactly
    // as the round before found them.
    EXPECT_EQ(Dump(), before);
  }
  statements_.Clear();
  // A builder that fails late: the live copy's snapshot, the last one built.
  AgentPlatformActivitySnapshotBuilder failsLate =
      [base = ActivityBuilder()](const AgentPlatformTaskPO& t,
                                 const AgentPlatformActivityPO& a) -> Result<std::string> {
    // Other activities get a normal snapshot, so the call gets through the sweep before it fails
    // on the copy, and what it wrote by then has to be undone.
    if (a.ActivityID == "gen-1_live") return Fail(FinalizeInjected());
    return base(t, a);
  };
  EXPECT_TRUE(ErrorOf(FinalizeAgentPlatformConversationTaskRun(store_, ctx_, in, failsLate,
                                                               TaskBuilder(), {}))
                  .Is(FinalizeInjected()));
  EXPECT_EQ(Dump(), before);
  EXPECT_EQ(Command("cancel-1").Status, "processing");
  // After all those failures the same input still succeeds: the command is still processing at
  // attempt 1, so nothing was used up.
  ZELNOR_ASSERT_OK(Finalize(in));
}

TEST_F(FinalizeTest, TwoFinalisationsOfOneTaskSerialise) {
  Add("a", "assistant_text", "succeeded", "", "done");
  // Each thread writes its own element, so no lock is needed. A thread whose session does not open
  // leaves -1, which fails the comparison below.
  std::vector<int> outcome(2, -1);  // 0: applied, 1: replayed, 2: error
  testsupport::RunAtOnce(2, [&](int i) {
    // Each thread needs its own session: the two transactions have to meet at the task's row lock
    // in the database.
    Result<orm::Session> s = OpenSession();
    if (!s) return;
    const Database db(*s, false);
    Result<FinalizeConversationTaskRunResult> r = Finalize(Input(), &db);
    outcome[static_cast<size_t>(i)] = !r ? 2 : (r->AlreadyApplied ? 1 : 0);
  });
  // Either thread may win, so the results are put in order first: exactly one applied and one
  // replayed.
  std::sort(outcome.begin(), outcome.end());
  EXPECT_EQ(outcome, (std::vector<int>{0, 1}));
  // The events of a single finalisation: the snapshots of the reasoning activity and the answer,
  // then the task.
  EXPECT_EQ(Events(flow_.task()).size(), 3u);
}

TEST_F(FinalizeTest, ABackendEndedMidFinalisationChangesNothing) {
  auto seed = [this] { SeedPreservingCancel(); };
  const FinalizeConversationTaskRunInput in = PreservingCancel();
  seed();
  ZELNOR_ASSERT_OK(Finalize(in));
  const int total = static_cast<int>(statements_.Sent());
  // An early, a middle and the last statement stand for the whole range. Each round needs its own
  // database seed and its own connection, as the connection does not outlive the round.
  for (int k : {2, total / 2, total}) {
    SCOPED_TRACE("statement " + std::to_string(k));
    Reset();
    ASSERT_FALSE(HasFatalFailure());
    seed();
    const std::string before = Dump();
    // The session opened below carries this name and the killer is given the same one, which ties
    // the two together; k keeps the rounds apart.
    const std::string app = "finalize-kill-" + std::to_string(k);
    // Works through db_, a different connection from the one that is ended, so the rows can still
    // be read afterwards.
    testsupport::KillAtStatement kill(db_, app, k);
    orm::Options options;
    options.observer = kill.Observer();
    Result<orm::Session> s = orm::Open(
        ctx_, orm::kPostgres, testsupport::WithApplicationName(database_->dsn(), app), options);
    ZELNOR_ASSERT_OK(s);
    const Database killed(*s, false);
    Status st = kill.Run([&]() -> Status {
      Result<FinalizeConversationTaskRunResult> r = Finalize(in, &killed);
      return r ? Ok() : Status(Fail(r.error()));
    });
    // Without this check, a call that failed for some other reason before statement k would pass
    // as a killed one.
    EXPECT_TRUE(kill.reached());
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(Dump(), before);
    EXPECT_EQ(Command("cancel-1").Status, "processing");
  }
}

// The finalisation in the family's sweep: a fault at any statement, or a backend ended before it,
// leaves the task, its run, commands, question, activities, messages and events as they were, and
// the retry finishes as a clean call does.
TEST_F(FinalizeTest, AtomicitySweep) {
  const std::vector<std::string> tables = {
      "agent_platform_tasks",           "agent_platform_runs",
      "agent_platform_questions",       "agent_platform_activities",
      "agent_platform_activity_events", "agent_platform_task_commands",
      "agent_platform_messages"};
  auto seeded = [&](const std::function<void()>& more) {
    // Copies more, because the returned function runs after the argument is gone. It does not go
    // through Reset, so it puts seq_ and added_ back itself before it seeds.
    return [&, more](const Context&) -> Status {
      seq_ = 1;
      added_.clear();
      Seed(flow_);
      more();
      // The seeding helpers report through test assertions and not through a return value, so a
      // failure is turned into a status the sweep can see.
      return HasFailure() ? Status(Errorf("the seed failed")) : Ok();
    };
  };
  auto finalize = [&](const FinalizeConversationTaskRunInput& in) {
    // The input is copied for the same reason. The database is built on the session passed in and
    // not on store_, so that the sweep's faults reach this call.
    return [&, in](const Context& ctx, const orm::Session& s) -> Status {
      return testsupport::SweepStatus(FinalizeAgentPlatformConversationTaskRun(
          Database(s, false), ctx, in, ActivityBuilder(), TaskBuilder(), {DisplayBuilder()}));
    };
  };
  // The two rows write different things: the completion stores a final message, the preserving
  // cancel settles a command and adds a live copy's event. The event ids are listed as volatile,
  // as they may differ between two otherwise equal runs.
  const std::vector<testsupport::SweepRow> rows = {
      {
          .operation = "FinalizeAgentPlatformConversationTaskRun",
          .tables = tables,
          .setup = seeded([&] {
            Add("progress-1", "assistant_text", "succeeded", "progress", "looking");
            Add("answer-1", "assistant_text", "running", "", "  The answer.  ");
          }),
          .run = finalize(Input()),
          .volatile_columns = {"event_id"},
      },
      {
          .operation = "FinalizeAgentPlatformConversationTaskRun (preserving cancel)",
          .tables = tables,
          .setup = seeded([&] { SeedPreservingCancel(); }),
          .run = finalize(PreservingCancel()),
          .volatile_columns = {"event_id"},
      },
  };
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("timeline/taskfinalize", rows);
}

}  // namespace
}  // namespace zelnor::database
