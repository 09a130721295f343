/*
 * Exercises the three operations that write reasoning onto a task's timeline: text chunks for the
 * first reasoning activity, start and seal signals for status-only segments, and the steer that
 * closes running reasoning. A test arranges rows, calls an operation through a thin wrapper or
 * directly, then reads task, activities and events back from the store to compare them with the
 * result. The recorded SQL shows when a call opens a transaction, what it locks and whether it
 * sends anything. Order matters in the arrangements: signals open segments only once the first
 * reasoning is sealed, and a closed or batch-blocked task ignores chunks and signals, so status
 * changes come last.
 */
#include "zelnor/database/timeline/taskstream/reasoning.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/timeline/taskstream/stream_testing.h"
#include "zelnor/database/timeline/taskstream/workflow_continuation.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

using testsupport::TaskStreamTest;

// Wraps the three operations with the store, context, clock and payload builders of the base
// fixture, so a test names only the arguments it varies. Tests that need a failing or missing
// builder, another context or another handle bypass the wrappers and call the operations directly.
class ReasoningTest : public TaskStreamTest {
 protected:
  // The first reasoning activity of a task made by TaskWithReasoning.
  static std::string First(const std::string& task) { return "first-" + task; }
  // A running task whose first reasoning activity belongs to its run.
  void TaskWithReasoning(const std::string& id) {
    AddTask(id);
    AddActivity(id, First(id), "reasoning");
  }
  // Sends one chunk at the current clock time. Both builders are passed because the operation
  // picks between them: plain text gives a delta event, while a seal or an empty text gives a
  // snapshot.
  Result<ApplyAgentPlatformFirstReasoningResult> Chunk(const std::string& source,
                                                       const std::string& text, bool seal = false,
                                                       std::string run = "",
                                                       const std::string& task = "t1") {
    // An empty run means the task's own run, so task "t1" gives "run-t1". An empty run id
    // therefore cannot reach the operation through this wrapper.
    if (run.empty()) run = "run-" + task;
    return ApplyAgentPlatformFirstReasoning(store_, ctx_, task, run, source, text, seal,
                                            clock_.StoredNow(), builders_.Snapshot(),
                                            builders_.Delta());
  }
  // Sends one status signal. It takes a snapshot builder only, since a signal carries no text that
  // a delta could describe.
  Result<ApplyAgentPlatformReasoningStatusSignalResult> Signal(const std::string& source,
                                                               bool start, bool seal,
                                                               std::string run = "",
                                                               const std::string& task = "t1") {
    // Same default as in Chunk: task "t1" gives "run-t1".
    if (run.empty()) run = "run-" + task;
    return ApplyAgentPlatformReasoningStatusSignal(store_, ctx_, task, run, source, start, seal,
                                                   clock_.StoredNow(), builders_.Snapshot());
  }
  // Has no run parameter, because a steer closes running reasoning of the whole task, whichever
  // run it belongs to.
  Result<std::vector<AgentPlatformActivityEventPO>> Steer(const std::string& source,
                                                          const std::string& task = "t1") {
    return CloseRunningReasoningActivitiesForSteer(store_, ctx_, task, source, clock_.StoredNow(),
                                                   builders_.Snapshot());
  }
  // Finds one activity by scanning the task's list on each call, so callers compare what is stored
  // at that moment, not an object kept from earlier. A missing id records a failure but does not
  // stop the test: the caller goes on with a default-constructed activity, and its later
  // expectations may fail as a consequence.
  AgentPlatformActivityPO Activity(const std::string& taskID, const std::string& id) {
    for (const AgentPlatformActivityPO& a : Activities(taskID)) {
      if (a.ActivityID == id) return a;
    }
    ADD_FAILURE() << "no activity " << id;
    return {};
  }
};

// Feeds six chunks to one activity and carries the expected revision and event number along. An
// applied chunk raises both by one and an ignored chunk raises neither, so a wrong step also shows
// up in the steps after it.
TEST_F(ReasoningTest, FirstReasoningTakesChunksUntilSealed) {
  TaskWithReasoning("t1");
  const Time at = clock_.StoredNow();
  struct Step {
    std::string source, text;
    bool seal;
    std::string wantType;  // empty: ignored
    std::string wantText;
    // Counts the chunks that brought text, not the calls: c3 has no text and leaves it at 2, c4
    // brings "." and makes it 3.
    int64_t wantChunks;
  };
  const std::vector<Step> steps = {
      {"c1", "Let me", false, "activity.delta", "Let me", 1},
      {"c2", " think", false, "activity.delta", "Let me think", 2},
      // No text and no seal: still a new revision and a snapshot.
      {"c3", "", false, "activity.snapshot", "Let me think", 2},
      // Text and seal together: a snapshot with the text appended.
      {"c4", ".", true, "activity.snapshot", "Let me think.", 3},
      // After the seal nothing more is taken.
      {"c5", "late", false, "", "Let me think.", 3},
      {"c6", "", true, "", "Let me think.", 3},
  };
  // A newly added activity has revision 1, so the first applied chunk must store revision 2.
  int64_t revision = 1;
  // The task starts without events, so the first applied chunk gets event number 1.
  int64_t seq = 0;
  for (const Step& s : steps) {
    Result<ApplyAgentPlatformFirstReasoningResult> r = Chunk(s.source, s.text, s.seal);
    ZELNOR_ASSERT_OK(r) << s.source << ": " << r.error().Text();
    const AgentPlatformActivityPO stored = Activity("t1", First("t1"));
    EXPECT_EQ(stored.ContentText, s.wantText) << s.source;
    EXPECT_EQ(stored.LastSourceChunkSeq, s.wantChunks) << s.source;
    if (s.wantType.empty()) {
      // An ignored chunk returns no rows at all, and the stored revision stays where the last
      // applied chunk left it. The loop then continues without touching the two counters.
      EXPECT_TRUE(r->Ignored) << s.source;
      EXPECT_FALSE(r->Task || r->Activity || r->Event) << s.source;
      EXPECT_EQ(stored.Revision, revision) << s.source;
      continue;
    }
    // Moves the expectations on before comparing: c1 gives revision 2 and event 1, c4 gives
    // revision 5 and event 4.
    ++revision;
    ++seq;
    ASSERT_FALSE(r->Ignored) << s.source;
    // Must stop the test when a value is absent, because the checks below dereference all three.
    ASSERT_TRUE(r->Task && r->Activity && r->Event);
    EXPECT_EQ(stored.Revision, revision) << s.source;
    EXPECT_EQ(stored.Status, "running") << s.source;  // sealing ends the text, not the activity
    EXPECT_EQ(r->Activity->Revision, revision);
    // NextEventSeq holds the number given out last, despite its name: after the first event both
    // it and LastEventSeq are 1. The next writer adds one and then uses the result.
    EXPECT_EQ(r->Task->NextEventSeq, seq);
    EXPECT_EQ(r->Task->LastEventSeq, seq);
    const AgentPlatformActivityEventPO& ev = *r->Event;
    EXPECT_EQ(ev.EventType, s.wantType) << s.source;
    EXPECT_EQ(ev.TaskEventSeq, seq);
    EXPECT_EQ(ev.ActivityID, First("t1"));
    EXPECT_EQ(ev.RunID, "run-t1");
    EXPECT_EQ(ev.ActivityRevision, std::optional<int64_t>(revision));
    EXPECT_EQ(ev.SourceEngine, "agent_platform");
    EXPECT_EQ(ev.SourceEventID, s.source);
    EXPECT_EQ(ev.PayloadProtocol, "tob.activity.v1");
    // The clock is not advanced in this test, so one timestamp read at the start holds for each
    // event.
    EXPECT_EQ(ev.CreatedAt, at);
    // The second step tells the two readings apart: " think" is 6 bytes, while the text stored by
    // then, "Let me think", is 12.
    if (s.wantType == "activity.delta") {
      // The delta carries the chunk, not the whole text.
      EXPECT_NE(ev.SafePayloadJSON.text.find(
                    Sprintf(R"("appended_bytes":%d)", static_cast<int64_t>(s.text.size()))),
                std::string::npos)
          << ev.SafePayloadJSON.text;
    }
  }
  const AgentPlatformActivityPO sealed = Activity("t1", First("t1"));
  // The seal time comes from c4. The later c5 and c6 must not replace it, and EndedAt stays empty
  // because the activity is still running.
  EXPECT_EQ(sealed.ContentSealedAt, std::optional<Time>(at));
  EXPECT_FALSE(sealed.EndedAt.has_value());
  const AgentPlatformTaskPO task = ReadTask("t1");
  // Four of the six chunks were applied. NextActivitySeq stays 1 because chunks extend the
  // existing activity and do not add another.
  EXPECT_EQ(task.NextEventSeq, 4);
  EXPECT_EQ(task.NextActivitySeq, 1);
  EXPECT_EQ(task.Status, "running");
  EXPECT_EQ(task.Revision, 3);  // a frame never changes the task's own state
  EXPECT_EQ(task.UpdatedAt, at);
  EXPECT_EQ(Events("t1").size(), 4u);
}

// Gives each reason for ignoring a chunk its own task, then sends the same chunk to all of them
// and checks that nothing moved. Separate tasks keep one arrangement from hiding another.
TEST_F(ReasoningTest, FirstReasoningIgnoresWhatDoesNotApply) {
  using Arrange = std::function<void(ReasoningTest&, const std::string&)>;
  // One reason to ignore a chunk. The arrange step runs after the task and its first reasoning
  // exist; otherRun makes the chunk name a second run of that task.
  struct Case {
    std::string name;
    Arrange arrange;
    bool otherRun = false;
  };
  // Builds an arrange step that sets the task's status and batch ids. The inner lambda copies the
  // three strings, since it runs long after this call and its parameters are gone.
  auto status = [this](std::string st, std::string batch = "", std::string native = "") -> Arrange {
    return [=, this](ReasoningTest&, const std::string& task) {
      // Sets all three columns together, so the closed statuses are tested with both batch ids
      // empty and each waiting case has just one batch pending.
      SetTask(task, {{"status", st},
                     {"active_approval_batch_id", batch},
                     {"active_native_hitl_batch_id", native}});
    };
  };
  const std::vector<Case> cases = {
      {"replayed source event",
       [this](ReasoningTest&, const std::string& task) {
         // Uses the source id "new", the same one the chunk under test carries. The texts differ
         // ("x", then "more"), so the replay must be recognised by the id and not by the content.
         ZELNOR_ASSERT_OK(Chunk("new", "x", false, "", task));
       }},
      {"another run's first reasoning", [](ReasoningTest&, const std::string&) {}, true},
      {"sealed",
       [this](ReasoningTest&, const std::string& task) {
         // The source id "seal" differs from "new", so the chunk under test is turned away by the
         // seal and not as a replay.
         ZELNOR_ASSERT_OK(Chunk("seal", "", true, "", task));
       }},
      {"completed", status("completed")},
      {"failed", status("failed")},
      {"canceled", status("canceled")},
      {"approval batch pending", status("waiting_user", "batch-1")},
      {"native batch pending", status("waiting_user", "", "native-1")},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string task = "t" + std::to_string(++n);
    TaskWithReasoning(task);
    // Copies the task's run under new ids, so the chunk names a run that really exists. What does
    // not match is the run that owns the first reasoning activity.
    if (c.otherRun) {
      AgentPlatformRunPO other = ReadRun("run-" + task);
      other.RunID = "other-" + task;
      other.ClientRunID = "client-other-" + task;
      ZELNOR_ASSERT_OK(db_.Create(ctx_, &other));
    }
    c.arrange(*this, task);
    // Read after the arrange step, because some arrangements write events and revisions
    // themselves: in the replay case one event is already there and must remain the only one.
    const AgentPlatformTaskPO before = ReadTask(task);
    const AgentPlatformActivityPO first = Activity(task, First(task));
    const size_t events = Events(task).size();
    Result<ApplyAgentPlatformFirstReasoningResult> r =
        Chunk("new", "more", false, c.otherRun ? "other-" + task : "", task);
    ZELNOR_ASSERT_OK(r);
    // Being ignored is a success, not an error, so the call returns OK with the flag set. The
    // stored event counter, revision, text and event count must all equal the values read before.
    EXPECT_TRUE(r->Ignored);
    EXPECT_EQ(ReadTask(task).NextEventSeq, before.NextEventSeq);
    EXPECT_EQ(Activity(task, First(task)).Revision, first.Revision);
    EXPECT_EQ(Activity(task, First(task)).ContentText, first.ContentText);
    EXPECT_EQ(Events(task).size(), events);
  }
  // A question open on the task is no reason to drop reasoning.
  TaskWithReasoning("tq");
  // Same status as in the two batch cases above, yet this chunk is taken. So waiting_user alone
  // does not block reasoning; a pending approval or native batch does.
  SetTask("tq", {{"status", "waiting_user"}, {"active_question_id", "q1"}});
  Result<ApplyAgentPlatformFirstReasoningResult> r = Chunk("q", "x", false, "", "tq");
  ZELNOR_ASSERT_OK(r);
  EXPECT_FALSE(r->Ignored);
}

// Covers two ways to find nothing: a task with activities but none of kind reasoning, and a task
// id that does not exist. Both operations report them with the same error, unlike a steer, which
// treats a missing task as nothing to do.
TEST_F(ReasoningTest, MissingTaskOrReasoningIsNotFound) {
  AddTask("t1");  // no reasoning activity
  AddActivity("t1", "a1", "assistant_text");
  Result<ApplyAgentPlatformFirstReasoningResult> first = Chunk("c1", "x");
  // Stops before error() is read, which is only meaningful on a failed result.
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().Is(orm::ErrRecordNotFound)) << first.error().Text();
  Result<ApplyAgentPlatformReasoningStatusSignalResult> signal = Signal("s1", true, false);
  ASSERT_FALSE(signal.has_value());
  EXPECT_TRUE(signal.error().Is(orm::ErrRecordNotFound)) << signal.error().Text();
  // Names the run outright; with the default, the wrapper would have made up "run-nope".
  first = Chunk("c1", "x", false, "run-t1", "nope");
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().Is(orm::ErrRecordNotFound)) << first.error().Text();
  signal = Signal("s1", true, false, "run-t1", "nope");
  ASSERT_FALSE(signal.has_value());
  EXPECT_TRUE(signal.error().Is(orm::ErrRecordNotFound)) << signal.error().Text();
  // The failed calls on the existing task must not have left an event behind.
  EXPECT_TRUE(Events("t1").empty());
}

TEST_F(ReasoningTest, AnEmptySourceEventIDIsNotProbed) {
  TaskWithReasoning("t1");
  Result<ApplyAgentPlatformFirstReasoningResult> r = Chunk("", "a");
  ZELNOR_ASSERT_OK(r);
  EXPECT_EQ(r->Event->SourceEventID, "");
  // Without a replay key a second chunk meets the first event's key and fails whole.
  statements_.Clear();
  // The chunk passes the checks on the activity and fails only when its event is inserted. By then
  // the activity row has been updated in the same transaction, so the checks below depend on the
  // rollback.
  r = Chunk("", "b");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsUniqueConstraintViolation(r.error())) << r.error().Text();
  EXPECT_EQ(statements_.Sql().front(), "BEGIN");  // no probe before the transaction
  // Text "ab" or an event counter of 2 here would mean that part of the failed call was kept.
  EXPECT_EQ(Activity("t1", First("t1")).ContentText, "a");
  EXPECT_EQ(ReadTask("t1").NextEventSeq, 1);
}

// Status-only segments, step by step: what each signal does and how segments are numbered.
TEST_F(ReasoningTest, StatusSignalsOpenAndSealNumberedSegments) {
  TaskWithReasoning("t1");
  // A second run of the same task, needed to show that an open segment belongs to a run while the
  // segment number is counted over the task.
  AgentPlatformRunPO other = ReadRun("run-t1");
  other.RunID = "run-2";
  other.ClientRunID = "client-2";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &other));
  const Time at = clock_.StoredNow();
  struct Step {
    std::string source;
    bool start, seal;
    std::string run = "run-t1";
    // Expected: empty segment id means ignored.
    std::string segment = {};
    bool sealed = false;
    // Also tells the loop which kind of step this is: 1 means the signal created the segment, even
    // one sealed at birth as in s7; 2 means it sealed a segment opened earlier.
    int64_t revision = 1;
    // Runs before the task is read for comparison, so the events and activities it adds do not
    // count as effects of the signal.
    std::function<void(ReasoningTest&)> before = {};
  };
  // A segment's number is the task's reasoning activities so far plus one. At s7 there are two,
  // the first reasoning and segment-2, so it becomes segment-3 although text-1 was added in
  // between. The final step reuses s9 as a seal on run-t1 while segment-4 is still open there; if
  // the replay were missed, that segment would be sealed and the step would not be ignored.
  const std::vector<Step> steps = {
      // The first reasoning still takes text: signals wait.
      {"s1", true, false},
      {"s2", true, true},
      // Seal the first reasoning; a seal without an open segment changes nothing.
      {"s3", false, true, "run-t1", "", false, 1,
       [this](ReasoningTest&) { ZELNOR_ASSERT_OK(Chunk("first-seal", "done", true)); }},
      // One reasoning activity so far: the first segment is number 2.
      {"s4", true, false, "run-t1", "segment-2", false, 1},
      // A start while the segment is open changes nothing; a seal seals it (still running).
      {"s5", true, false},
      {"s6", false, true, "run-t1", "segment-2", true, 2},
      // Other activities between do not count; start and seal together make a sealed segment.
      {"s7", true, true, "run-t1", "segment-3", true, 1,
       [this](ReasoningTest&) { AddActivity("t1", "text-1", "assistant_text"); }},
      // Open segments are per run; the count is the task's.
      {"s8", true, false, "run-t1", "segment-4", false, 1},
      {"s9", true, false, "run-2", "segment-5", false, 1},
      // With an open segment, start and seal together only seal it.
      {"s10", true, true, "run-2", "segment-5", true, 2},
      {"s11", false, false},
      // A replayed signal changes nothing.
      {"s9", false, true, "run-t1"},
  };
  std::vector<std::string> segmentIDs;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.source);
    if (s.before) s.before(*this);
    // Baseline for this step alone; the checks below compare counter differences, so the table
    // needs no absolute event or activity numbers.
    const AgentPlatformTaskPO task = ReadTask("t1");
    Result<ApplyAgentPlatformReasoningStatusSignalResult> r =
        Signal(s.source, s.start, s.seal, s.run);
    ZELNOR_ASSERT_OK(r);
    const AgentPlatformTaskPO after = ReadTask("t1");
    // An ignored signal returns neither row and uses up no event number and no activity number.
    if (s.segment.empty()) {
      EXPECT_TRUE(r->Ignored);
      EXPECT_FALSE(r->Activity || r->Event);
      EXPECT_EQ(after.NextEventSeq, task.NextEventSeq);
      EXPECT_EQ(after.NextActivitySeq, task.NextActivitySeq);
      continue;
    }
    ASSERT_FALSE(r->Ignored);
    ASSERT_TRUE(r->Activity && r->Event);
    // Reads the row back by the returned id, so the checks cover what was stored and not just what
    // the call handed out.
    const AgentPlatformActivityPO seg = Activity("t1", r->Activity->ActivityID);
    EXPECT_EQ(seg.SegmentID, s.segment);
    EXPECT_EQ(seg.Revision, s.revision);
    EXPECT_EQ(seg.ContentSealedAt.has_value(), s.sealed);
    EXPECT_EQ(seg.Status, "running");
    EXPECT_EQ(seg.RunID, s.run);
    // An applied signal writes exactly one event, whether it opens a segment, seals one or does
    // both.
    EXPECT_EQ(after.NextEventSeq, task.NextEventSeq + 1);
    EXPECT_EQ(r->Event->TaskEventSeq, after.NextEventSeq);
    EXPECT_EQ(r->Event->EventType, "activity.snapshot");
    EXPECT_EQ(r->Event->SourceEngine, "agent_platform");
    EXPECT_EQ(r->Event->SourceEventID, s.source);
    EXPECT_EQ(r->Event->ActivityRevision, std::optional<int64_t>(s.revision));
    if (s.revision == 1) {
      // A new segment: numbered on the task, with the signal's identity.
      segmentIDs.push_back(seg.ActivityID);
      // As with events, the counter is raised first and its new value becomes the activity's
      // number. This number counts activities of every kind, so it runs ahead of the segment
      // number: segment-3 is the task's fourth activity.
      EXPECT_EQ(after.NextActivitySeq, task.NextActivitySeq + 1);
      EXPECT_EQ(seg.ActivitySeq, after.NextActivitySeq);
      // Checks the shape of the generated id, not its value: the 9 characters of "activity_" and
      // 36 more, 45 in all.
      EXPECT_EQ(seg.ActivityID.substr(0, 9), "activity_");
      EXPECT_EQ(seg.ActivityID.size(), 9u + 36u);
      EXPECT_EQ(seg.Kind, "reasoning");
      EXPECT_EQ(seg.SourceType, "reasoning_status");
      // The signal's id is kept in two forms: for s4 the source id is "segment:s4" and the
      // upstream id is plain "s4".
      EXPECT_EQ(seg.SourceID, "segment:" + s.source);
      EXPECT_EQ(seg.UpstreamSourceID, s.source);
      EXPECT_EQ(seg.Presentation, "status_only");
      // A status-only segment shows that reasoning takes place without holding any of it, so text,
      // purpose and message id stay empty.
      EXPECT_EQ(seg.ContentText, "");
      EXPECT_EQ(seg.TextPurpose, "");
      EXPECT_EQ(seg.MessageID, "");
      EXPECT_EQ(seg.StartedAt, at);
      EXPECT_FALSE(seg.EndedAt.has_value());
    } else {
      // Sealing changes an existing row and must not take a new activity number.
      EXPECT_EQ(after.NextActivitySeq, task.NextActivitySeq);
    }
  }
  // Opened by s4, s7, s8 and s9; the seals in s6 and s10 add none.
  EXPECT_EQ(segmentIDs.size(), 4u);
  const AgentPlatformTaskPO task = ReadTask("t1");
  EXPECT_EQ(task.Revision, 3);
  EXPECT_EQ(task.Status, "running");
}

// Uses a start signal that would open a segment on a running task, so the task's status or pending
// batch is the only thing left to stop it.
TEST_F(ReasoningTest, StatusSignalsOnClosedOrWaitingTasksAreIgnored) {
  struct Case {
    std::string status, approvalBatch, nativeBatch;
  };
  const std::vector<Case> cases = {{"completed", "", ""},
                                   {"failed", "", ""},
                                   {"canceled", "", ""},
                                   {"waiting_user", "batch-1", ""},
                                   {"waiting_user", "", "native-1"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + c.approvalBatch + c.nativeBatch);
    const std::string task = "t" + std::to_string(++n);
    TaskWithReasoning(task);
    // Seals the first reasoning, since otherwise the signal would be ignored for that reason
    // alone. This has to come before SetTask: on a closed or blocked task the sealing chunk would
    // itself be ignored.
    ZELNOR_ASSERT_OK(Chunk("seal", "", true, "", task));
    SetTask(task, {{"status", c.status},
                   {"active_approval_batch_id", c.approvalBatch},
                   {"active_native_hitl_batch_id", c.nativeBatch}});
    Result<ApplyAgentPlatformReasoningStatusSignalResult> r = Signal("s", true, false, "", task);
    ZELNOR_ASSERT_OK(r);
    EXPECT_TRUE(r->Ignored);
    // Only the first reasoning exists, and the only event is the one from the sealing chunk.
    EXPECT_EQ(Activities(task).size(), 1u);
    EXPECT_EQ(ReadTask(task).NextEventSeq, 1);
  }
}

// Puts four activities on one task: sealed reasoning, running text, an open segment of another run
// and reasoning that has already ended. The steer must close the first and third, in that order,
// and leave the other two alone.
TEST_F(ReasoningTest, ASteerClosesRunningReasoningInActivityOrder) {
  TaskWithReasoning("t1");  // seq 1, run-t1
  ZELNOR_ASSERT_OK(Chunk("seal", "thought", true));
  // Kept for comparison after the steer, which runs at a later clock time and must not overwrite
  // it.
  const std::optional<Time> firstSealed = Activity("t1", First("t1")).ContentSealedAt;
  AgentPlatformRunPO other = ReadRun("run-t1");
  other.RunID = "run-2";
  other.ClientRunID = "client-2";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &other));
  AddActivity("t1", "text-1", "assistant_text");  // seq 2: not reasoning, stays running
  Result<ApplyAgentPlatformReasoningStatusSignalResult> seg = Signal("s1", true, false, "run-2");
  ASSERT_TRUE(seg.has_value() && !seg->Ignored);  // seq 3, another run, open
  AddActivity("t1", "r-done", "reasoning");       // seq 4, closed below by hand
  // Set only now, because a pending approval batch would have made the signal above ignored.
  SetTask("t1", {{"active_approval_batch_id", "batch-1"}, {"status", "waiting_user"}});
  // Writes the status column alone, so the revision stays 1. The check on r-done at the end relies
  // on this: a steer that touched the row would raise it.
  ZELNOR_ASSERT_OK(db_.Model<AgentPlatformActivityPO>()
                       .Where("activity_id = ?", std::string("r-done"))
                       .Updates(ctx_, orm::ColumnMap{{"status", std::string("succeeded")}}));
  // Separates the steer's time from the earlier ones, so that a seal time kept and a seal time
  // written anew can be told apart.
  clock_.Advance(std::chrono::seconds(5));
  const Time at = clock_.StoredNow();
  // Two events exist by now, from the sealing chunk and the segment, so the steer's events get
  // numbers 3 and 4.
  const int64_t seqBefore = ReadTask("t1").NextEventSeq;

  // A pending approval does not hold a steer back.
  Result<std::vector<AgentPlatformActivityEventPO>> events = Steer("steer-1");
  ZELNOR_ASSERT_OK(events);
  ASSERT_EQ(events->size(), 2u);
  // Ordered by activity number, 1 and then 3, which is the order the steer's events must follow.
  const std::vector<std::string> ids = {First("t1"), seg->Activity->ActivityID};
  const std::vector<std::string> runs = {"run-t1", "run-2"};
  for (size_t i = 0; i < ids.size(); ++i) {
    const AgentPlatformActivityEventPO& ev = (*events)[i];
    EXPECT_EQ(ev.ActivityID, ids[i]);
    EXPECT_EQ(ev.RunID, runs[i]);
    EXPECT_EQ(ev.TaskEventSeq, seqBefore + static_cast<int64_t>(i) + 1);
    EXPECT_EQ(ev.EventType, "activity.snapshot");
    EXPECT_EQ(ev.SourceEngine, "gateway_queue");
    // One steer writes several events, so the activity id is built into the source id to keep them
    // distinct: "steer-1:close:first-t1" for the first.
    EXPECT_EQ(ev.SourceEventID, "steer-1:close:" + ids[i]);
    // The first reasoning was at revision 2 after its seal and moves to 3; the segment was at 1
    // and moves to 2.
    EXPECT_EQ(ev.ActivityRevision, std::optional<int64_t>(i == 0 ? 3 : 2));
    EXPECT_EQ(ev.CreatedAt, at);
    const AgentPlatformActivityPO a = Activity("t1", ids[i]);
    EXPECT_EQ(a.Status, "succeeded");
    EXPECT_EQ(a.EndedAt, std::optional<Time>(at));
    EXPECT_TRUE(a.ContentSealedAt.has_value());
  }
  EXPECT_EQ(Activity("t1", First("t1")).ContentSealedAt, firstSealed);  // an earlier seal stays
  // The segment was still open, so the steer seals it and ends it at the same moment.
  EXPECT_EQ(Activity("t1", seg->Activity->ActivityID).ContentSealedAt, std::optional<Time>(at));
  EXPECT_EQ(Activity("t1", "text-1").Status, "running");
  EXPECT_EQ(Activity("t1", "r-done").Revision, 1);
  EXPECT_EQ(Events("t1").size(), static_cast<size_t>(seqBefore + 2));
  const AgentPlatformTaskPO task = ReadTask("t1");
  EXPECT_EQ(task.NextEventSeq, seqBefore + 2);
  EXPECT_EQ(task.UpdatedAt, at);
  // Closing the reasoning does not answer the pending approval, so the task goes on waiting.
  EXPECT_EQ(task.Status, "waiting_user");

  // Nothing running any more: a second steer writes nothing.
  statements_.Clear();
  events = Steer("steer-2");
  ZELNOR_ASSERT_OK(events);
  EXPECT_TRUE(events->empty());
  // Locking reads are still allowed here, so only writes are looked for.
  for (const std::string& sql : statements_.Sql()) {
    EXPECT_EQ(sql.find("INSERT"), std::string::npos) << sql;
    // The quote after UPDATE matters: it matches a write such as UPDATE "table" but not the FOR
    // UPDATE of a locking SELECT.
    EXPECT_EQ(sql.find("UPDATE \""), std::string::npos) << sql;
  }
  EXPECT_EQ(ReadTask("t1").NextEventSeq, seqBefore + 2);
}

// Collects the steers that succeed with an empty list: finished task, missing task, blank ids and
// no builder. A steer has nothing to report in these cases, so none of them is an error.
TEST_F(ReasoningTest, SteersThatCloseNothing) {
  TaskWithReasoning("t1");
  // Finished tasks and tasks that are not there: no events, no error.
  for (const char* status : {"completed", "failed", "canceled"}) {
    // The first reasoning is left running, so the task's status is the only reason for closing
    // nothing.
    SetTask("t1", {{"status", std::string(status)}});
    Result<std::vector<AgentPlatformActivityEventPO>> r = Steer("steer");
    ZELNOR_ASSERT_OK(r) << status << ": " << r.error().Text();
    EXPECT_TRUE(r->empty()) << status;
    EXPECT_EQ(Activity("t1", First("t1")).Status, "running") << status;
  }
  // Chunks and signals answer a missing task with a not-found error; a steer answers with an empty
  // list.
  Result<std::vector<AgentPlatformActivityEventPO>> r = Steer("steer", "nope");
  ZELNOR_ASSERT_OK(r);
  EXPECT_TRUE(r->empty());

  // Blank ids or no builder: no transaction at all.
  struct Case {
    std::string task, source;
    bool builder;
  };
  // Whitespace counts as blank, for the task id and for the source id. The last case has good ids
  // and lacks only the builder.
  const std::vector<Case> cases = {
      {" ", "steer", true}, {"t1", "\t", true}, {"", "", true}, {"t1", "steer", false}};
  // The loop above left the task canceled. Running again, it has reasoning that could be closed,
  // so an empty result must come from the arguments.
  SetTask("t1", {{"status", std::string("running")}});
  for (const Case& c : cases) {
    statements_.Clear();
    // Called directly because the Steer wrapper passes a builder each time.
    r = CloseRunningReasoningActivitiesForSteer(
        store_, ctx_, c.task, c.source, clock_.StoredNow(),
        c.builder ? builders_.Snapshot() : AgentPlatformActivitySnapshotBuilder{});
    ZELNOR_ASSERT_OK(r);
    EXPECT_TRUE(r->empty());
    // Stronger than an empty result: not even BEGIN was sent.
    EXPECT_EQ(statements_.Sent(), 0u) << "'" << c.task << "' '" << c.source << "'";
  }
  EXPECT_TRUE(Events("t1").empty());
}

// No task is added here, so an operation that looked at the store first would fail with not-found.
// Getting the builder message instead shows that the arguments are checked earlier. A steer
// without a builder behaves differently and returns an empty list.
TEST_F(ReasoningTest, MissingBuildersAreRefusedBeforeAnyStatement) {
  struct Case {
    std::string name;
    // The operations return different result types; each lambda reduces its own to a plain Status
    // so one loop can check them all.
    std::function<Status()> call;
    std::string want;
  };
  // The two chunk cases differ in seal, so each leaves out the builder its own event would use: a
  // delta without the seal, a snapshot with it.
  const std::vector<Case> cases = {
      {"first reasoning without delta builder",
       [&]() -> Status {
         Result<ApplyAgentPlatformFirstReasoningResult> r =
             ApplyAgentPlatformFirstReasoning(store_, ctx_, "t1", "run-t1", "e", "x", false,
                                              clock_.StoredNow(), builders_.Snapshot(), {});
         if (!r) return Fail(r.error());
         return Ok();
       },
       "apply agent platform first reasoning: payload builders are required"},
      {"first reasoning without snapshot builder",
       [&]() -> Status {
         Result<ApplyAgentPlatformFirstReasoningResult> r =
             ApplyAgentPlatformFirstReasoning(store_, ctx_, "t1", "run-t1", "e", "x", true,
                                              clock_.StoredNow(), {}, builders_.Delta());
         if (!r) return Fail(r.error());
         return Ok();
       },
       "apply agent platform first reasoning: payload builders are required"},
      {"status signal without builder",
       [&]() -> Status {
         Result<ApplyAgentPlatformReasoningStatusSignalResult> r =
             ApplyAgentPlatformReasoningStatusSignal(store_, ctx_, "t1", "run-t1", "e", true, false,
                                                     clock_.StoredNow(), {});
         if (!r) return Fail(r.error());
         return Ok();
       },
       "apply agent platform reasoning status signal: payload builder is required"},
  };
  for (const Case& c : cases) {
    statements_.Clear();
    Status st = c.call();
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().Text(), c.want) << c.name;
    EXPECT_EQ(statements_.Sent(), 0u) << c.name;
  }
}

// A builder fails after its event was numbered: the call leaves no event, no activity change and
// no counter moved, for each of the three operations.
TEST_F(ReasoningTest, ABuilderErrorAfterNumberingLeavesNothing) {
  // Together with the chunk below this sets the baseline: revision 2, text "a", one event, still
  // unsealed. The lambda expectUnchanged spells out those values.
  TaskWithReasoning("t1");
  ZELNOR_ASSERT_OK(Chunk("c0", "a"));
  // The same error object is compared with Is afterwards, which shows that the builder's own error
  // reaches the caller.
  const Error boom = Errorf("payload builder broke");
  const AgentPlatformTaskPO task = ReadTask("t1");
  int calls = 0;
  // Serves both the sealing chunk and the steer. One event exists, so the task passed in must
  // already show event number 2, though that number is given back when the call fails.
  AgentPlatformActivitySnapshotBuilder failingSnapshot =
      [&](const AgentPlatformTaskPO& t, const AgentPlatformActivityPO&) -> Result<std::string> {
    ++calls;
    EXPECT_EQ(t.NextEventSeq, task.NextEventSeq + 1);  // numbered before the call
    return Fail(boom);
  };
  // The activity passed in already carries the new revision: 2 is stored, so the builder sees 3.
  AgentPlatformActivityDeltaBuilder failingDelta = [&](const AgentPlatformActivityPO& a,
                                                       const std::string&) -> Result<std::string> {
    ++calls;
    EXPECT_EQ(a.Revision, 3);
    return Fail(boom);
  };
  auto expectUnchanged = [&](const std::string& what) {
    const AgentPlatformTaskPO after = ReadTask("t1");
    EXPECT_EQ(after.NextEventSeq, task.NextEventSeq) << what;
    EXPECT_EQ(after.NextActivitySeq, task.NextActivitySeq) << what;
    EXPECT_EQ(Events("t1").size(), 1u) << what;
    const std::vector<AgentPlatformActivityPO> activities = Activities("t1");
    // Stops only this lambda, not the whole test, but keeps the index below within bounds.
    ASSERT_EQ(activities.size(), 1u) << what;
    EXPECT_EQ(activities[0].Revision, 2) << what;
    EXPECT_EQ(activities[0].ContentText, "a") << what;
    EXPECT_FALSE(activities[0].ContentSealedAt.has_value()) << what;
    EXPECT_EQ(activities[0].Status, "running") << what;
  };

  // Without the seal the delta builder is called, with it the snapshot builder. One call in total
  // shows that the other builder was not tried as well.
  for (bool seal : {false, true}) {
    calls = 0;
    Result<ApplyAgentPlatformFirstReasoningResult> r =
        ApplyAgentPlatformFirstReasoning(store_, ctx_, "t1", "run-t1", "c1", "b", seal,
                                         clock_.StoredNow(), failingSnapshot, failingDelta);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(boom)) << r.error().Text();
    EXPECT_EQ(calls, 1);
    expectUnchanged(seal ? "chunk and seal" : "chunk");
  }

  calls = 0;
  Result<std::vector<AgentPlatformActivityEventPO>> steer = CloseRunningReasoningActivitiesForSteer(
      store_, ctx_, "t1", "steer", clock_.StoredNow(), failingSnapshot);
  ASSERT_FALSE(steer.has_value());
  EXPECT_TRUE(steer.error().Is(boom)) << steer.error().Text();
  expectUnchanged("steer");

  // The segment's builder: seal the first reasoning on a connection of its own first.
  ZELNOR_ASSERT_OK(Chunk("seal", "", true));
  const AgentPlatformTaskPO sealed = ReadTask("t1");
  Result<ApplyAgentPlatformReasoningStatusSignalResult> signal =
      ApplyAgentPlatformReasoningStatusSignal(
          store_, ctx_, "t1", "run-t1", "s1", true, false, clock_.StoredNow(),
          [&](const AgentPlatformTaskPO& t,
              const AgentPlatformActivityPO& a) -> Result<std::string> {
            // The builder sees the segment already numbered: the task's activity counter is one
            // higher, and the new activity carries that value.
            EXPECT_EQ(t.NextActivitySeq, sealed.NextActivitySeq + 1);
            EXPECT_EQ(a.ActivitySeq, t.NextActivitySeq);
            return Fail(boom);
          });
  ASSERT_FALSE(signal.has_value());
  EXPECT_TRUE(signal.error().Is(boom)) << signal.error().Text();
  // The segment that was numbered for the builder must not be stored, and both counters return to
  // the values read after the seal.
  EXPECT_EQ(Activities("t1").size(), 1u);
  EXPECT_EQ(ReadTask("t1").NextActivitySeq, sealed.NextActivitySeq);
  EXPECT_EQ(ReadTask("t1").NextEventSeq, sealed.NextEventSeq);
}

// Called on a handle bound to a caller's transaction (as the reasoning checkpoint does), each
// operation is a savepoint: its failure rolls back only itself.
TEST_F(ReasoningTest, InsideACallersTransactionEachCallIsASavepoint) {
  TaskWithReasoning("t1");
  const Error boom = Errorf("payload builder broke");
  statements_.Clear();
  Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    // A handle on the caller's session, so the three calls below share the outer transaction and
    // do not open their own.
    Database in(tx, false);
    Result<ApplyAgentPlatformFirstReasoningResult> ok = ApplyAgentPlatformFirstReasoning(
        in, ctx_, "t1", "run-t1", "c1", "a", false, clock_.StoredNow(), builders_.Snapshot(),
        builders_.Delta());
    // Returning a failure here would undo the whole outer transaction, so only unexpected errors
    // are passed on.
    if (!ok) return Fail(ok.error());
    // The failure of this call is checked but not returned, so the outer transaction goes on and
    // can still commit the calls around it.
    Result<ApplyAgentPlatformFirstReasoningResult> bad = ApplyAgentPlatformFirstReasoning(
        in, ctx_, "t1", "run-t1", "c2", "b", false, clock_.StoredNow(), builders_.Snapshot(),
        [&](const AgentPlatformActivityPO&, const std::string&) -> Result<std::string> {
          return Fail(boom);
        });
    EXPECT_FALSE(bad.has_value());
    // Runs after the rolled-back call on the same transaction. It would fail or append to the
    // wrong text if the rollback had gone too far or not far enough.
    Result<ApplyAgentPlatformFirstReasoningResult> after = ApplyAgentPlatformFirstReasoning(
        in, ctx_, "t1", "run-t1", "c3", "c", true, clock_.StoredNow(), builders_.Snapshot(),
        builders_.Delta());
    if (!after) return Fail(after.error());
    return Ok();
  });
  ZELNOR_ASSERT_OK(st);
  int savepoints = 0;
  int rollbacks = 0;
  // Both searches match only at the start of the statement, so "ROLLBACK TO SAVEPOINT" is not
  // counted as a new savepoint as well.
  for (const std::string& sql : statements_.Sql()) {
    if (sql.rfind("SAVEPOINT", 0) == 0) ++savepoints;
    if (sql.rfind("ROLLBACK TO SAVEPOINT", 0) == 0) ++rollbacks;
  }
  EXPECT_EQ(savepoints, 3);
  EXPECT_EQ(rollbacks, 1);
  // The text "b" from the failed call is gone, while "a" from before it and "c" from after it are
  // kept.
  EXPECT_EQ(Activity("t1", First("t1")).ContentText, "ac");
  const std::vector<AgentPlatformActivityEventPO> events = Events("t1");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].SourceEventID, "c1");
  EXPECT_EQ(events[1].SourceEventID, "c3");
  // The failed call had taken event number 2; its rollback released it, so c3 gets 2 and the
  // sequence has no gap.
  EXPECT_EQ(events[1].TaskEventSeq, 2);
}

// The statements of each operation, in the order the timeline write routine fixes: none of them
// locks a run; the replay probe runs only where there is a replay key.
TEST_F(ReasoningTest, EachOperationFollowsTheWritePattern) {
  TaskWithReasoning("t1");
  // Reduces each recorded statement to its verb, one table name and marks for locking and
  // counting. The lists below then pin order and locks without depending on columns or parameters.
  auto shapes = [&]() {
    std::vector<std::string> got;
    for (const std::string& sql : statements_.Sql()) {
      // A statement without a space, such as BEGIN, is kept whole.
      std::string shape = sql.substr(0, sql.find(' '));
      for (const char* table : {"agent_platform_activity_events", "agent_platform_tasks",
                                "agent_platform_runs", "agent_platform_activities"}) {
        // The quotes make the whole table name match. The first table found in the list wins, so a
        // statement naming two of them shows only one.
        if (sql.find(std::string("\"") + table + "\"") != std::string::npos) {
          shape += std::string(" ") + table;
          break;
        }
      }
      if (sql.find("FOR UPDATE") != std::string::npos) shape += " FOR UPDATE";
      if (sql.find("count(") != std::string::npos || sql.find("COUNT(") != std::string::npos) {
        shape += " count";
      }
      got.push_back(shape);
    }
    return got;
  };
  statements_.Clear();
  ZELNOR_ASSERT_OK(Chunk("c1", "a"));
  // The events table is read before BEGIN and again once the task row is locked. The first read
  // can settle a replay without a transaction; the second, under the lock, can catch an event
  // committed after the first.
  EXPECT_EQ(shapes(), (std::vector<std::string>{
                          "SELECT agent_platform_activity_events",
                          "BEGIN",
                          "SELECT agent_platform_tasks FOR UPDATE",
                          "SELECT agent_platform_activity_events",
                          "SELECT agent_platform_activities FOR UPDATE",
                          "UPDATE agent_platform_activities",
                          "UPDATE agent_platform_tasks",
                          "INSERT agent_platform_activity_events",
                          "COMMIT",
                      }));
  // Seals the first reasoning so that the next signal opens a segment. Its own statements are
  // dropped by the Clear that follows.
  ZELNOR_ASSERT_OK(Chunk("c2", "", true));

  statements_.Clear();
  ZELNOR_ASSERT_OK(Signal("s1", true, false));
  // The count comes before the INSERT because the new segment's number is derived from it. Both
  // run while the task row is locked.
  EXPECT_EQ(shapes(), (std::vector<std::string>{
                          "SELECT agent_platform_activity_events",
                          "BEGIN",
                          "SELECT agent_platform_tasks FOR UPDATE",
                          "SELECT agent_platform_activity_events",
                          "SELECT agent_platform_activities",
                          "SELECT agent_platform_activities FOR UPDATE",
                          "SELECT agent_platform_activities count",
                          "INSERT agent_platform_activities",
                          "UPDATE agent_platform_tasks",
                          "INSERT agent_platform_activity_events",
                          "COMMIT",
                      }));

  statements_.Clear();
  Result<std::vector<AgentPlatformActivityEventPO>> steer = Steer("steer");
  ZELNOR_ASSERT_OK(steer);
  // The first reasoning and the segment s1 are both still running; the two activity updates
  // expected below follow from that.
  ASSERT_EQ(steer->size(), 2u);
  // The task row is updated once for both activities, and there is no read of the events table: a
  // steer has no replay probe.
  EXPECT_EQ(shapes(), (std::vector<std::string>{
                          "BEGIN",
                          "SELECT agent_platform_tasks FOR UPDATE",
                          "SELECT agent_platform_activities FOR UPDATE",
                          "UPDATE agent_platform_activities",
                          "UPDATE agent_platform_activities",
                          "UPDATE agent_platform_tasks",
                          "INSERT agent_platform_activity_events",  // both events at once
                          "COMMIT",
                      }));
}

// A cancelled or expired context sends nothing and returns the context's error (wrapped by the
// continuation, whose input is valid here).
TEST_F(ReasoningTest, WritesOnADoneContextSendNothing) {
  TaskWithReasoning("t1");
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  // The deadline already lies in the past, so the context has expired at once and the test need
  // not wait.
  auto [expired, unused] =
      WithDeadline(ctx_, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  CreateAgentPlatformWorkflowResultContinuationInput continuation;
  continuation.TaskID = "t1";
  continuation.SourceRunID = "run-t1";
  continuation.ResultHash = "h1";
  continuation.MaxWorkflowResultRuns = 1;
  continuation.ContinuationRun.RunID = "cont";
  continuation.ContinuationRun.ContinuationContextJSON = orm::Json("{}");
  continuation.ContinuationCommand.CommandID = "cmd";
  continuation.ContinuationCommand.PayloadJSON = orm::Json("{}");
  // Each operation takes the context as a parameter, so the loop below can run all four with both
  // contexts, eight calls in total.
  const std::vector<std::pair<const char*, std::function<Status(const Context&)>>> ops = {
      {"first reasoning",
       [&](const Context& c) -> Status {
         Result<ApplyAgentPlatformFirstReasoningResult> r = ApplyAgentPlatformFirstReasoning(
             store_, c, "t1", "run-t1", "e1", "x", false, clock_.StoredNow(), builders_.Snapshot(),
             builders_.Delta());
         if (!r) return Fail(r.error());
         return Ok();
       }},
      {"status signal",
       [&](const Context& c) -> Status {
         // The empty source id leaves nothing to probe for, unlike "e1" in the case above, so the
         // done context has to be noticed without that first read.
         Result<ApplyAgentPlatformReasoningStatusSignalResult> r =
             ApplyAgentPlatformReasoningStatusSignal(store_, c, "t1", "run-t1", "", true, false,
                                                     clock_.StoredNow(), builders_.Snapshot());
         if (!r) return Fail(r.error());
         return Ok();
       }},
      {"steer",
       [&](const Context& c) -> Status {
         Result<std::vector<AgentPlatformActivityEventPO>> r =
             CloseRunningReasoningActivitiesForSteer(store_, c, "t1", "steer", clock_.StoredNow(),
                                                     builders_.Snapshot());
         if (!r) return Fail(r.error());
         return Ok();
       }},
      {"continuation",
       [&](const Context& c) -> Status {
         Result<CreateAgentPlatformWorkflowResultContinuationResult> r =
             CreateAgentPlatformWorkflowResultContinuation(
                 store_, c, continuation,
                 [](const AgentPlatformTaskPO&) -> Result<std::string> { return "{}"; });
         if (!r) return Fail(r.error());
         return Ok();
       }},
  };
  for (const auto& [name, call] : ops) {
    for (const auto& [c, want] :
         {std::pair{cancelled, context::Canceled}, std::pair{expired, context::DeadlineExceeded}}) {
      SCOPED_TRACE(std::string(name) + ": " + want.Text());
      statements_.Clear();
      Status st = call(c);
      ASSERT_FALSE(st.ok());
      // Uses Is and not equality, so an error wrapped with more text still matches its cause.
      EXPECT_TRUE(st.error().Is(want)) << st.error().Text();
      EXPECT_EQ(statements_.Sent(), 0u);
    }
  }
  // Still the starting revision: none of the calls changed the activity.
  EXPECT_EQ(Activity("t1", First("t1")).Revision, 1);
}

}  // namespace
}  // namespace zelnor::database
