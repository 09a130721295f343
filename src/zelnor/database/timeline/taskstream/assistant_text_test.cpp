/*
 * Drives assistant text bursts through their start, content and end frames and checks the rows
 * that result: the activity, the message, the numbered events and the task's counters. The fixture
 * builds each frame and applies it with shared payload builders, and the tests then read the
 * tables back as well as the returned result. A content or end frame needs an open burst, so those
 * tests seed a task and a start frame first. Other cases cover replays, refused input, failing
 * builders, the order of statements and faults in the middle of a write.
 */
#include "zelnor/database/timeline/taskstream/assistant_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/timeline/tasks/json.h"
#include "zelnor/database/timeline/taskstream/assistant_text_internal.h"
#include "zelnor/database/timeline/taskstream/stream_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::TaskStreamTest;

// Adds two helpers to the shared stream fixture so that a test spells out only what matters to it.
// The ids in a frame are derived from the task and the burst, which lets assertions write them
// literally: task t1 with the default burst gives run-t1, m-b1 and p-b1.
class AssistantTextTest : public TaskStreamTest {
 protected:
  // The source argument is what tells a new frame from a replay, so a test that wants a frame to
  // be applied must pass one not yet used in that task.
  ApplyAgentPlatformAssistantTextInput Frame(const std::string& taskID, std::string phase,
                                             std::string source, std::string text = "",
                                             std::string burst = "b1") {
    ApplyAgentPlatformAssistantTextInput in;
    in.TaskID = taskID;
    in.RunID = "run-" + taskID;
    in.SourceEventID = std::move(source);
    // The stream id is the same in each frame, and later frames of a burst are still applied, so
    // it plays no part in spotting replays here.
    in.PlatformSSEID = "1-0";
    in.MessageID = "m-" + burst;
    in.TextBurstID = burst;
    in.PlatformMessageID = "p-" + burst;
    in.Phase = std::move(phase);
    in.Text = std::move(text);
    // Tests read the same clock into a local and compare stored timestamps with it for exact
    // equality.
    in.OccurredAt = clock_.StoredNow();
    return in;
  }
  // Takes the frame by value, so a test can pass a named frame and still use it afterwards. Errors
  // come back in the Result and nothing is asserted here, which lets the failure tests share the
  // helper.
  Result<ApplyAgentPlatformAssistantTextResult> Apply(ApplyAgentPlatformAssistantTextInput in) {
    return ApplyAgentPlatformAssistantText(store_, ctx_, std::move(in), builders_.Snapshot(),
                                           builders_.Delta());
  }
};

// Follows one burst from start to end: "He" from the start plus "llo" from the content frame gives
// "Hello", and the end frame's own text is dropped because the burst already has some. Three
// accepted frames make three revisions and three events, but one activity and one message.
TEST_F(AssistantTextTest, ABurstFillsOneActivityAndOneMessage) {
  AddTask("t1");
  const Time at = clock_.StoredNow();
  Result<ApplyAgentPlatformAssistantTextResult> start = Apply(Frame("t1", "start", "e1", "He"));
  ZELNOR_ASSERT_OK(start);
  EXPECT_FALSE(start->Ignored);
  // The id is computed from the task and the burst, so a test can name an activity without reading
  // it first. The same pair gives the same id again, and another burst gives a different one.
  const std::string id = agentPlatformAssistantTextActivityID("t1", "b1");
  EXPECT_EQ(start->Activity.ActivityID, id);
  EXPECT_EQ(id.substr(0, 9), "activity_");
  EXPECT_EQ(id.size(), 9u + 36u);
  EXPECT_EQ(id, agentPlatformAssistantTextActivityID("t1", "b1"));
  EXPECT_NE(id, agentPlatformAssistantTextActivityID("t1", "b2"));
  ASSERT_EQ(start->Events.size(), 1u);
  EXPECT_EQ(start->Events[0].EventType, "activity.snapshot");
  EXPECT_EQ(start->Events[0].SourceEngine, "agent_platform");
  // NextEventSeq holds the number last handed out, not the next free one: it is 1 after the first
  // event, and at the end of the burst it equals LastEventSeq.
  EXPECT_EQ(start->Task.NextEventSeq, 1);
  EXPECT_EQ(start->Task.UpdatedAt, at);

  ZELNOR_ASSERT_OK(Apply(Frame("t1", "content", "e2", "llo")));
  Result<ApplyAgentPlatformAssistantTextResult> end = Apply(Frame("t1", "end", "e3", "ignored"));
  ZELNOR_ASSERT_OK(end);

  std::vector<AgentPlatformActivityPO> activities = Activities("t1");
  ASSERT_EQ(activities.size(), 1u);
  const AgentPlatformActivityPO& a = activities[0];
  EXPECT_EQ(a.Kind, "assistant_text");
  EXPECT_EQ(a.Status, "succeeded");
  EXPECT_EQ(a.ActivitySeq, 1);
  // One revision for each frame: 1 at the start, 2 after the content, 3 at the end.
  EXPECT_EQ(a.Revision, 3);
  EXPECT_EQ(a.SourceType, "assistant_text");
  EXPECT_EQ(a.SourceID, "burst:b1");
  // This stays the source event that opened the burst; e2 and e3 do not replace it.
  EXPECT_EQ(a.UpstreamSourceID, "e1");
  EXPECT_EQ(a.ContentText, "Hello");
  // One content frame gives chunk number 1, so neither the opening text nor the end frame adds to
  // the count.
  EXPECT_EQ(a.LastSourceChunkSeq, 1);
  EXPECT_EQ(a.TextPurpose, "undetermined");
  EXPECT_EQ(a.PlatformMessageID, "p-b1");
  // The end frame both seals the content and ends the activity. The value read before the first
  // frame still matches because the test clock does not advance between frames.
  EXPECT_EQ(a.ContentSealedAt, std::optional<Time>(at));
  EXPECT_EQ(a.EndedAt, std::optional<Time>(at));

  std::vector<AgentPlatformMessagePO> messages = Messages("th-t1");
  ASSERT_EQ(messages.size(), 1u);
  const AgentPlatformMessagePO& m = messages[0];
  EXPECT_EQ(m.MessageID, "m-b1");
  EXPECT_EQ(m.PlatformMessageID, "m-b1");  // the local id; the runtime's travels in the JSON
  EXPECT_EQ(m.ConversationID, "conv-t1");
  EXPECT_EQ(m.Role, "assistant");
  EXPECT_EQ(m.Status, "completed");
  EXPECT_EQ(m.Visibility, "visible");
  EXPECT_EQ(m.ContentText, "Hello");
  // The key joins run and burst rather than a source event, so it is the same whichever frame of
  // the burst is being applied.
  EXPECT_EQ(m.IdempotencyKey, "run-t1:assistant_burst:b1");
  EXPECT_EQ(m.PlatformSSEID, "1-0");
  // Compared as JSON values and not as text, so key order and spacing in the stored column do not
  // matter.
  EXPECT_TRUE(AgentPlatformJSONSemanticallyEqual(
      m.AGUIMessageJSON.text,
      R"({"content":"Hello","id":"m-b1","platformMessageId":"p-b1","role":"assistant"})"))
      << m.AGUIMessageJSON.text;

  std::vector<AgentPlatformActivityEventPO> events = Events("t1");
  ASSERT_EQ(events.size(), 3u);
  const std::vector<std::string> types = {"activity.snapshot", "activity.delta",
                                          "activity.snapshot"};
  // Event number and activity revision both run 1, 2, 3 because this task has a single activity
  // and each frame writes one event. With several activities the event number would run ahead of
  // the revisions.
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].TaskEventSeq, static_cast<int64_t>(i + 1));
    EXPECT_EQ(events[i].EventType, types[i]);
    EXPECT_EQ(events[i].ActivityRevision, std::optional<int64_t>(static_cast<int64_t>(i + 1)));
    EXPECT_EQ(events[i].PayloadProtocol, "tob.activity.v1");
    EXPECT_EQ(events[i].RunID, "run-t1");
    EXPECT_EQ(events[i].ActivityID, id);
    EXPECT_EQ(events[i].EventID.substr(0, 4), "evt_");
    // Applying a frame stores its event without marking it as published.
    EXPECT_FALSE(events[i].PublishedAt.has_value());
  }
  // The delta carries the appended text only.
  EXPECT_NE(events[1].SafePayloadJSON.text.find(R"("appended_bytes": 3)"), std::string::npos)
      << events[1].SafePayloadJSON.text;

  AgentPlatformTaskPO task = ReadTask("t1");
  EXPECT_EQ(task.NextEventSeq, 3);
  EXPECT_EQ(task.LastEventSeq, 3);
  // The start took the only activity number, and the two later frames went on with that activity.
  EXPECT_EQ(task.NextActivitySeq, 1);
  EXPECT_EQ(task.Status, "running");
  EXPECT_EQ(task.Revision, 3);
  EXPECT_EQ(task.UpdatedAt, at);
}

// Text in an end frame is a fallback for a burst that has none. An empty start followed by "late"
// gives "late", while "kept" followed by "late" stays "kept", and an empty end frame erases
// nothing.
TEST_F(AssistantTextTest, EndFrameTextOnlyFillsAnEmptyBurst) {
  struct Case {
    std::string startText, endText, want;
  };
  const std::vector<Case> cases = {
      {"", "late", "late"}, {"kept", "late", "kept"}, {"", "", ""}, {"kept", "", "kept"}};
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own task, since a second start of an open burst fails. It also lets the
    // source ids s and e be used again without counting as replays.
    const std::string task = "t" + std::to_string(++n);
    AddTask(task);
    ZELNOR_ASSERT_OK(Apply(Frame(task, "start", "s", c.startText)));
    Result<ApplyAgentPlatformAssistantTextResult> end = Apply(Frame(task, "end", "e", c.endText));
    ZELNOR_ASSERT_OK(end);
    EXPECT_EQ(end->Activity.ContentText, c.want) << c.startText << "/" << c.endText;
    // The message must end with the same text as the activity, so the fallback has to reach both
    // rows.
    EXPECT_EQ(Messages("th-" + task)[0].ContentText, c.want);
  }
}

// A frame is dropped without an error when its source event was applied before or when the task's
// state does not take text. Ignored is then set and the task and activity in the result stay
// empty, so callers must look at it before they read the rest.
TEST_F(AssistantTextTest, ReplaysAndClosedTasksChangeNothing) {
  AddTask("t1");
  ZELNOR_ASSERT_OK(Apply(Frame("t1", "start", "e1", "a")));
  ZELNOR_ASSERT_OK(Apply(Frame("t1", "content", "e2", "b")));
  const AgentPlatformTaskPO before = ReadTask("t1");
  const std::vector<AgentPlatformActivityPO> activitiesBefore = Activities("t1");

  // The same frames again, one of them after the burst has moved on.
  for (const char* phase : {"start", "content"}) {
    // The replay carries different text to show that the source event id, not the content, marks a
    // frame as seen. If the text were applied, the stored content would no longer be "ab".
    Result<ApplyAgentPlatformAssistantTextResult> again =
        Apply(Frame("t1", phase, std::string(phase) == "start" ? "e1" : "e2", "zzz"));
    ZELNOR_ASSERT_OK(again);
    EXPECT_TRUE(again->Ignored);
    EXPECT_TRUE(again->Events.empty());
    EXPECT_TRUE(again->Task.TaskID.empty());
    EXPECT_TRUE(again->Activity.ActivityID.empty());
  }
  EXPECT_EQ(ReadTask("t1").NextEventSeq, before.NextEventSeq);
  EXPECT_EQ(Activities("t1")[0].ContentText, activitiesBefore[0].ContentText);

  // Final tasks and a task waiting on a generation approval batch drop frames.
  struct Case {
    std::string status, approvalBatch, nativeBatch;
  };
  // A task in waiting_user drops frames when either batch column is filled, so each column is
  // tried by itself with the other left empty.
  const std::vector<Case> cases = {{"completed", "", ""},
                                   {"failed", "", ""},
                                   {"canceled", "", ""},
                                   {"waiting_user", "batch-1", ""},
                                   {"waiting_user", "", "native-1"}};
  for (const Case& c : cases) {
    // All three columns are written in each round, so a batch id from one case does not carry over
    // into the next.
    SetTask("t1", {{"status", c.status},
                   {"active_approval_batch_id", c.approvalBatch},
                   {"active_native_hitl_batch_id", c.nativeBatch}});
    // No frame with the source id "new" has been applied, so Ignored can only come from the task's
    // state here.
    Result<ApplyAgentPlatformAssistantTextResult> r = Apply(Frame("t1", "content", "new", "x"));
    ZELNOR_ASSERT_OK(r);
    EXPECT_TRUE(r->Ignored) << c.status;
  }
  // The two events are those of the first start and content frames; the replays and the dropped
  // frames added none.
  EXPECT_EQ(Events("t1").size(), 2u);
  // Waiting on a question is no reason to drop text.
  SetTask("t1", {{"status", "waiting_user"},
                 {"active_approval_batch_id", ""},
                 {"active_native_hitl_batch_id", ""},
                 {"active_question_id", "q1"}});
  // The source id that was dropped in the loop is accepted now. A dropped frame leaves no event
  // behind, so it can be sent again once the task takes text.
  Result<ApplyAgentPlatformAssistantTextResult> r = Apply(Frame("t1", "content", "new", "x"));
  ZELNOR_ASSERT_OK(r);
  EXPECT_FALSE(r->Ignored);
}

// A start first closes the text and reasoning still running in the task, in ascending activity
// number, and then writes its own snapshot. Each closing is an event too, so this one frame yields
// four: the old burst, r1, r2 and the new burst.
TEST_F(AssistantTextTest, AStartClosesOpenNarrationInActivityOrder) {
  AgentPlatformRunPO run = AddTask("t1");
  // An earlier run of the task holds the open burst; two reasoning activities run around it.
  AgentPlatformRunPO earlier = run;
  // The copy keeps the task, thread and conversation of run-t1; both ids are changed so that it
  // can be stored as a second run.
  earlier.RunID = "run-early";
  earlier.ClientRunID = "client-early";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &earlier));
  ApplyAgentPlatformAssistantTextInput first = Frame("t1", "start", "e1", "old", "b0");
  first.RunID = "run-early";
  ZELNOR_ASSERT_OK(Apply(first));
  AddActivity("t1", "r1", "reasoning");
  AddActivity("t1", "r2", "reasoning");
  // Read after the seeding, so the numbers expected below do not depend on how many events the
  // seed wrote.
  const int64_t eventsBefore = ReadTask("t1").NextEventSeq;

  Result<ApplyAgentPlatformAssistantTextResult> start = Apply(Frame("t1", "start", "e2", "new"));
  ZELNOR_ASSERT_OK(start);
  const std::string oldBurst = agentPlatformAssistantTextActivityID("t1", "b0");
  ASSERT_EQ(start->Events.size(), 4u);
  // A closing event's source id joins the starting frame's id, the word close and the closed
  // activity's id, which keeps the four ids distinct. The plain id e2 belongs to the new burst's
  // own event, which comes last.
  const std::vector<std::string> sources = {"e2:close:" + oldBurst, "e2:close:r1", "e2:close:r2",
                                            "e2"};
  for (size_t i = 0; i < sources.size(); ++i) {
    EXPECT_EQ(start->Events[i].SourceEventID, sources[i]);
    EXPECT_EQ(start->Events[i].TaskEventSeq, eventsBefore + static_cast<int64_t>(i) + 1);
    EXPECT_EQ(start->Events[i].EventType, "activity.snapshot");
  }
  // The closing event is filed under the run that owned the old burst, although a frame of run-t1
  // caused it.
  EXPECT_EQ(start->Events[0].RunID, "run-early");
  EXPECT_EQ(start->Events[3].RunID, "run-t1");
  for (const AgentPlatformActivityPO& a : Activities("t1")) {
    if (a.ActivityID == start->Activity.ActivityID) {
      EXPECT_EQ(a.Status, "running");
      // The old burst and the two reasoning activities hold numbers 1 to 3.
      EXPECT_EQ(a.ActivitySeq, 4);
      continue;
    }
    EXPECT_EQ(a.Status, "succeeded") << a.ActivityID;
    EXPECT_EQ(a.Revision, 2) << a.ActivityID;
    EXPECT_TRUE(a.ContentSealedAt.has_value());
    EXPECT_TRUE(a.EndedAt.has_value());
  }
  // Closing the old burst completes its message as well, while the new burst's message, m-b1, is
  // left running.
  for (const AgentPlatformMessagePO& m : Messages("th-t1")) {
    EXPECT_EQ(m.Status, m.MessageID == "m-b0" ? "completed" : "running");
  }
}

// These cases must come back as errors and not as ignored frames: no open burst, a second start of
// the same burst, an unknown task and an unknown run.
TEST_F(AssistantTextTest, FramesWithoutAnOpenBurstAndSecondStartsFail) {
  AddTask("t1");
  for (const char* phase : {"content", "end"}) {
    // The phase doubles as the source id, which keeps the two frames distinct. The task is open
    // and nothing was applied before, so the missing burst is what fails them.
    Result<ApplyAgentPlatformAssistantTextResult> r = Apply(Frame("t1", phase, phase, "x"));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrAgentPlatformTextBurstNotOpen)) << r.error().Text();
  }

  // A second start of the open burst under another source event id fails whole.
  ZELNOR_ASSERT_OK(Apply(Frame("t1", "start", "e1", "a")));
  const std::vector<AgentPlatformActivityEventPO> events = Events("t1");
  // The new source id gets past the replay check, and the start then runs into a unique
  // constraint. As a start also closes open narration, the checks below make sure that b1 is still
  // running and unsealed, so no part of the failed frame remains.
  Result<ApplyAgentPlatformAssistantTextResult> again = Apply(Frame("t1", "start", "e1-bis", "b"));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(IsUniqueConstraintViolation(again.error())) << again.error().Text();
  std::vector<AgentPlatformActivityPO> activities = Activities("t1");
  ASSERT_EQ(activities.size(), 1u);
  EXPECT_EQ(activities[0].Status, "running");
  EXPECT_FALSE(activities[0].ContentSealedAt.has_value());
  EXPECT_EQ(Events("t1").size(), events.size());
  EXPECT_EQ(ReadTask("t1").NextActivitySeq, 1);

  // Missing task and run.
  Result<ApplyAgentPlatformAssistantTextResult> r = Apply(Frame("nope", "start", "x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(orm::ErrRecordNotFound)) << r.error().Text();
  // The task and its open burst exist here; only the run does not.
  ApplyAgentPlatformAssistantTextInput otherRun = Frame("t1", "content", "y");
  otherRun.RunID = "run-other";
  r = Apply(otherRun);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(orm::ErrRecordNotFound)) << r.error().Text();
}

// A failing payload builder takes the whole frame down with it. Its error is still recognisable
// through Is, and the activity, message, events and counters keep the values they had before.
TEST_F(AssistantTextTest, ABuilderErrorLeavesNothing) {
  AddTask("t1");
  ZELNOR_ASSERT_OK(Apply(Frame("t1", "start", "e1", "a")));
  const AgentPlatformTaskPO task = ReadTask("t1");
  const Error boom = Errorf("builder broke");
  for (const char* phase : {"start", "content", "end"}) {
    int calls = 0;
    // The content and end frames name burst b2, which is never stored, yet they reach a builder:
    // they work on the run's open burst, b1, whatever burst they name.
    Result<ApplyAgentPlatformAssistantTextResult> r = ApplyAgentPlatformAssistantText(
        store_, ctx_, Frame("t1", phase, std::string("x-") + phase, "b", "b2"),
        [&](const AgentPlatformTaskPO& t, const AgentPlatformActivityPO&) -> Result<std::string> {
          ++calls;
          // With NextEventSeq at 1 after the seeded start, the builder sees 2, while the row read
          // back after the loop still says 1.
          EXPECT_EQ(t.NextEventSeq, task.NextEventSeq + calls);  // numbered before the call
          return Fail(boom);
        },
        [&](const AgentPlatformActivityPO&, const std::string&) -> Result<std::string> {
          // A content frame comes here instead of to the snapshot builder, because its event is a
          // delta. Both builders share one counter, so the check below holds for either path.
          ++calls;
          return Fail(boom);
        });
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(boom)) << phase;
    // The start for b2 has two snapshots to build, one to close b1 and one for itself, so a count
    // of one shows that the first failure stops the rest.
    EXPECT_EQ(calls, 1) << phase;
  }
  const AgentPlatformTaskPO after = ReadTask("t1");
  EXPECT_EQ(after.NextEventSeq, task.NextEventSeq);
  EXPECT_EQ(after.NextActivitySeq, task.NextActivitySeq);
  std::vector<AgentPlatformActivityPO> activities = Activities("t1");
  ASSERT_EQ(activities.size(), 1u);
  EXPECT_EQ(activities[0].Revision, 1);
  EXPECT_EQ(activities[0].ContentText, "a");
  // A start that had gone through would have left a second message, m-b2.
  EXPECT_EQ(Messages("th-t1").size(), 1u);
}

// Each case spoils one thing in a valid start frame and expects the exact message. No task is
// seeded and no statement may be sent, so the checks have to come before the first probe and the
// transaction.
TEST_F(AssistantTextTest, BadInputIsRefusedBeforeAnyStatement) {
  struct Case {
    std::string name;
    std::function<void(ApplyAgentPlatformAssistantTextInput&)> change;
    // When set, the delta builder is left out and the snapshot builder is kept. Even a start,
    // whose events are snapshots, is refused without both.
    bool noBuilders = false;
    std::string want;
  };
  // Ids made only of spaces or a tab count as missing, like an empty string. The phase is matched
  // with its exact case, so "Start" is refused.
  const std::vector<Case> cases = {
      {"blank task", [](auto& in) { in.TaskID = "  "; }, false,
       "apply agent platform assistant text: task, run and source event are required"},
      {"no run", [](auto& in) { in.RunID = ""; }, false,
       "apply agent platform assistant text: task, run and source event are required"},
      {"no source", [](auto& in) { in.SourceEventID = "\t"; }, false,
       "apply agent platform assistant text: task, run and source event are required"},
      {"phase", [](auto& in) { in.Phase = "Start"; }, false,
       "apply agent platform assistant text: invalid phase"},
      {"start without message", [](auto& in) { in.MessageID = " "; }, false,
       "apply agent platform assistant text: start requires local message and burst ids"},
      {"start without burst", [](auto& in) { in.TextBurstID = ""; }, false,
       "apply agent platform assistant text: start requires local message and burst ids"},
      {"builders", [](auto&) {}, true,
       "apply agent platform assistant text: payload builders are required"},
  };
  for (const Case& c : cases) {
    ApplyAgentPlatformAssistantTextInput in = Frame("t1", "start", "e1", "x");
    c.change(in);
    statements_.Clear();
    Result<ApplyAgentPlatformAssistantTextResult> r =
        c.noBuilders ? ApplyAgentPlatformAssistantText(store_, ctx_, in, builders_.Snapshot(), {})
                     : Apply(in);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
    EXPECT_EQ(statements_.Sent(), 0u) << c.name;
  }
}

// The statements of a content frame, in the order the write pattern fixes: the probe, the task
// lock, the probe again, the run lock, the burst and then its message, the saves, the task's
// counters, the event.
TEST_F(AssistantTextTest, AContentFrameFollowsTheWritePattern) {
  AddTask("t1");
  ZELNOR_ASSERT_OK(Apply(Frame("t1", "start", "e1", "a")));
  // Drops what the seeding sent, so the log begins with the content frame.
  statements_.Clear();
  ZELNOR_ASSERT_OK(Apply(Frame("t1", "content", "e2", "b")));
  std::vector<std::string> got;
  for (const std::string& sql : statements_.Sql()) {
    // Reduces each statement to its verb, its table and whether it locks. BEGIN and COMMIT contain
    // no space, so find returns npos and substr keeps the whole word.
    std::string shape = sql.substr(0, sql.find(' '));
    // The surrounding quotes keep one table's name from matching inside a longer one. The first
    // match in this list wins, not the first table in the statement.
    for (const char* table :
         {"agent_platform_activity_events", "agent_platform_tasks", "agent_platform_runs",
          "agent_platform_activities", "agent_platform_messages"}) {
      if (sql.find(std::string("\"") + table + "\"") != std::string::npos) {
        shape += std::string(" ") + table;
        break;
      }
    }
    if (sql.find("FOR UPDATE") != std::string::npos) shape += " FOR UPDATE";
    got.push_back(shape);
  }
  // The probe before BEGIN runs without a lock; the second one, under the task lock, sees a copy
  // of the frame that was applied in between. Keeping one lock order, task before run before burst
  // before message, is what stops writers from deadlocking on each other.
  const std::vector<std::string> want = {
      "SELECT agent_platform_activity_events",
      "BEGIN",
      "SELECT agent_platform_tasks FOR UPDATE",
      "SELECT agent_platform_activity_events",
      "SELECT agent_platform_runs FOR UPDATE",
      "SELECT agent_platform_activities FOR UPDATE",
      "SELECT agent_platform_messages FOR UPDATE",
      "UPDATE agent_platform_activities",
      "UPDATE agent_platform_messages",
      "UPDATE agent_platform_tasks",
      "INSERT agent_platform_activity_events",
      "COMMIT",
  };
  // Comparing the whole list also fails on an extra statement, not just on a changed order.
  EXPECT_EQ(got, want);
}

TEST(CanonicalAssistantMessageTest, FourSortedMembers) {
  struct Case {
    std::string id, platform, content, want;
  };
  // Members come in name order, and an empty value is written out rather than left out. In the
  // third case the quote, the newline and the angle brackets are escaped while the check mark
  // stays as raw UTF-8. Its bytes stand in an ordinary literal between two raw ones, because raw
  // literals do not process \x escapes.
  const std::vector<Case> cases = {
      {"m1", "p1", "hi",
       R"({"content":"hi","id":"m1","platformMessageId":"p1","role":"assistant"})"},
      {"m1", "", "", R"({"content":"","id":"m1","platformMessageId":"","role":"assistant"})"},
      {"m\"1", "p1", "a<b>\n\xe2\x9c\x93",
       R"({"content":"a\u003cb\u003e\n)"
       "\xe2\x9c\x93"
       R"(","id":"m\"1","platformMessageId":"p1","role":"assistant"})"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = MarshalCanonicalAssistantMessage(c.id, c.platform, c.content);
    ZELNOR_ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }
}

// Each phase of a burst locks the task, writes the activity, the message, the task's counters and
// its events: a fault at any statement, or a backend ended before it, leaves the timeline as it
// was.
TEST_F(AssistantTextTest, AtomicitySweep) {
  // The list is wider than what a content frame writes: the statements checked above never touch
  // the conversations table.
  const std::vector<std::string> tables = {
      "agent_platform_tasks",      "agent_platform_runs",     "agent_platform_conversations",
      "agent_platform_activities", "agent_platform_messages", "agent_platform_activity_events"};
  // A start needs a task without an open burst, so nothing more is seeded for it.
  auto task = [&](const Context&) -> Status {
    AddTask("t1");
    return Ok();
  };
  // Content and end frames need an open burst. The seed's own error is returned, so a broken setup
  // is reported as such.
  auto started = [&](const Context&) -> Status {
    AddTask("t1");
    return testsupport::SweepStatus(Apply(Frame("t1", "start", "e1", "He")));
  };
  // Builds the run callback for one phase. The inner lambda copies the three pointers because the
  // parameters are gone by the time it runs; they point to string literals, which live on. The
  // call goes through a Database made from the given session instead of store_, so its statements
  // run on that session.
  auto frame = [&](const char* phase, const char* source, const char* text) {
    return [=, this](const Context& ctx, const orm::Session& s) {
      return testsupport::SweepStatus(
          ApplyAgentPlatformAssistantText(Database(s, false), ctx, Frame("t1", phase, source, text),
                                          builders_.Snapshot(), builders_.Delta()));
    };
  };
  const std::vector<testsupport::SweepRow> rows = {
      {
          .operation = "ApplyAgentPlatformAssistantText (start)",
          .tables = tables,
          .setup = task,
          .run = frame("start", "e1", "He"),
          .volatile_columns = {"event_id"},
      },
      {
          .operation = "ApplyAgentPlatformAssistantText (content)",
          .tables = tables,
          .setup = started,
          .run = frame("content", "e2", "llo"),
          .volatile_columns = {"event_id"},
      },
      {
          .operation = "ApplyAgentPlatformAssistantText (end)",
          .tables = tables,
          .setup = started,
          .run = frame("end", "e3", ""),
          .volatile_columns = {"event_id"},
      },
  };
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock()).Expect("taskstream", rows);
}

}  // namespace
}  // namespace zelnor::database
