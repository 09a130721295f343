/*
 * Runs content checkpoints against PostgreSQL and judges them by three things: the returned
 * result, the rows read back afterwards, and the statements recorded on the way. The tests start
 * from a task whose run has an open text burst at cursor 1-0, then send frames on later cursors,
 * either through the assistant text checkpoint or straight to the layer below it. The statement
 * record is shared state, so a test clears it just before the call it wants to measure. Stale,
 * closed or lagging streams are made by changing task, run or conversation rows directly between
 * two calls.
 */
#include "zelnor/database/timeline/taskstream/checkpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/timeline/taskstream/assistant_text.h"
#include "zelnor/database/timeline/taskstream/stream_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::TaskStreamTest;

// Keeps the given order and checks nothing, so a case can build a batch that runs backwards,
// repeats a cursor or holds text that is no cursor.
std::vector<AgentPlatformContentFrame> checkpointFrames(
    std::initializer_list<std::pair<const char*, const char*>> frames) {
  std::vector<AgentPlatformContentFrame> out;
  for (const auto& [cursor, text] : frames) out.push_back({cursor, text});
  return out;
}

// The helpers build on one another: Content makes its input with Input and sends it through
// Checkpoint, and TaskWithBurst does the same for the start frame. The fixed ids in Input tie them
// together, because content reaches the burst only when it names the message and burst that the
// start opened.
class ContentCheckpointTest : public TaskStreamTest {
 protected:
  // Opens a burst on the task's run at cursor 1-0.
  AgentPlatformRunPO TaskWithBurst(const std::string& id) {
    AgentPlatformRunPO run = AddTask(id);
    ApplyAgentPlatformAssistantTextInput start = Input(run, "start", "1-0");
    start.Text = "";
    // No frame list is given here, so the start travels in the input alone. The run still ends up
    // at 1-0, the input's own cursor, which later tests use as the position before their batch.
    Result<ApplyAgentPlatformAssistantTextCheckpointResult> r = Checkpoint(run, start, {});
    ZELNOR_EXPECT_OK(r);
    // Read again after the start, so the caller gets the row with its cursor at 1-0 and not the
    // one AddTask returned.
    return ReadRun(run.RunID);
  }
  ApplyAgentPlatformAssistantTextInput Input(const AgentPlatformRunPO& run, std::string phase,
                                             std::string cursor) {
    ApplyAgentPlatformAssistantTextInput in;
    in.TaskID = run.TaskID;
    in.RunID = run.RunID;
    in.PlatformSSEID = std::move(cursor);
    in.MessageID = "m1";
    in.TextBurstID = "b1";
    in.PlatformMessageID = "p1";
    in.Phase = std::move(phase);
    in.OccurredAt = clock_.Now();
    return in;
  }
  // Uses the fixture's store unless a test passes a database of its own, as the one that loses its
  // connection does.
  Result<ApplyAgentPlatformAssistantTextCheckpointResult> Checkpoint(
      const AgentPlatformRunPO& run, ApplyAgentPlatformAssistantTextInput in,
      std::vector<AgentPlatformContentFrame> frames, const Database* db = nullptr) {
    return ApplyAgentPlatformAssistantTextCheckpoint(db ? *db : store_, ctx_, run, std::move(in),
                                                     std::move(frames), builders_.Snapshot(),
                                                     builders_.Delta());
  }
  // Needs at least one frame, because the input takes its cursor from the last one. Any other
  // cursor in the input would be refused as an envelope mismatch.
  Result<ApplyAgentPlatformAssistantTextCheckpointResult> Content(
      const AgentPlatformRunPO& run, std::vector<AgentPlatformContentFrame> frames) {
    // The cursor has to be copied out before the next line moves the frames away.
    ApplyAgentPlatformAssistantTextInput in = Input(run, "content", frames.back().Cursor);
    return Checkpoint(run, in, std::move(frames));
  }
};

TEST_F(ContentCheckpointTest, BatchRulesAreCheckedBeforeAnyStatement) {
  AgentPlatformRunPO run = TaskWithBurst("t1");
  std::vector<AgentPlatformContentFrame> many;
  // Gives 2-1 to 2-129, one frame more than a batch may hold. The copy below stops at 2-128 and so
  // sits exactly on the limit.
  for (int i = 1; i <= 129; ++i) many.push_back({"2-" + std::to_string(i), "x"});
  std::vector<AgentPlatformContentFrame> most(many.begin(), many.begin() + 128);
  struct Case {
    std::string name;
    std::vector<AgentPlatformContentFrame> frames;
    bool boundary;
    std::string want;  // empty: accepted
  };
  // The accepted cases run on one stored run and move its cursor, so their cursors must rise down
  // the table: 2-128, 4-0, 6-0, 11-2, 12-0. A new accepted case needs a cursor beyond those before
  // it, or its frames would be skipped and the callback count would be 0. For bytes, 16384 + 16385
  // = 32769 is one over the limit, 16384 + 16384 = 32768 just fits, and a single frame of 100000
  // passes because the limit applies from two frames on.
  const std::vector<Case> cases = {
      {"129 frames", many, false, "invalid content checkpoint"},
      {"128 frames", most, false, ""},
      {"none", {}, false, "invalid content checkpoint"},
      {"boundary of two", checkpointFrames({{"3-1", "a"}, {"3-2", "b"}}), true,
       "invalid content checkpoint"},
      {"boundary of one", checkpointFrames({{"4-0", "a"}}), true, ""},
      {"5-1 5-2 6-0", checkpointFrames({{"5-1", "a"}, {"5-2", "b"}, {"6-0", "c"}}), false, ""},
      {"5-2 5-1", checkpointFrames({{"7-2", "a"}, {"7-1", "b"}}), false,
       "invalid content checkpoint cursor order"},
      {"5-1 5-1", checkpointFrames({{"8-1", "a"}, {"8-1", "b"}}), false,
       "invalid content checkpoint cursor order"},
      {"not a cursor", checkpointFrames({{"9", "a"}}), false,
       "invalid content checkpoint cursor order"},
      {"16384 + 16385 bytes",
       {{"10-1", std::string(16384, 'a')}, {"10-2", std::string(16385, 'b')}},
       false,
       "content checkpoint exceeds byte limit"},
      {"16384 + 16384 bytes",
       {{"11-1", std::string(16384, 'a')}, {"11-2", std::string(16384, 'b')}},
       false,
       ""},
      {"one frame of 100000 bytes", {{"12-0", std::string(100000, 'c')}}, false, ""},
  };
  for (const Case& c : cases) {
    statements_.Clear();
    agentPlatformContentCheckpoint cp{.Run = run,
                                      .EventType = "TEXT_MESSAGE_CONTENT",
                                      .Frames = c.frames,
                                      .Boundary = c.boundary,
                                      .OccurredAt = {}};
    int calls = 0;
    Result<std::string> got = WithAgentPlatformContentCheckpoint(
        store_, ctx_, cp,
        [&](const Database&, const AgentPlatformRunPO&,
            const std::vector<AgentPlatformContentFrame>& pending) -> Status {
          // The callback writes nothing, so an accepted case shows that the cursor moves on the
          // callback's success alone, whatever it did with the frames.
          ++calls;
          EXPECT_EQ(pending.size(), c.frames.size()) << c.name;
          return Ok();
        });
    if (c.want.empty()) {
      ZELNOR_ASSERT_OK(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.frames.back().Cursor) << c.name;
      EXPECT_EQ(calls, 1) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Text(), c.want) << c.name;
      // Zero statements means that not even a BEGIN went out, so the refusal came before the
      // transaction was opened.
      EXPECT_EQ(statements_.Sent(), 0u) << c.name;
    }
  }
  // The run's own fields and the event type must be there.
  for (auto change : std::vector<std::function<void(agentPlatformContentCheckpoint&)>>{
           [](auto& cp) { cp.Run.TaskID.clear(); }, [](auto& cp) { cp.Run.RunID.clear(); },
           [](auto& cp) { cp.EventType.clear(); }}) {
    agentPlatformContentCheckpoint cp{.Run = run,
                                      .EventType = "TEXT_MESSAGE_CONTENT",
                                      .Frames = checkpointFrames({{"99-0", "a"}}),
                                      .Boundary = false,
                                      .OccurredAt = {}};
    // One field is blanked per pass while the frame stays valid, so the blank field is the only
    // possible reason for the refusal.
    change(cp);
    statements_.Clear();
    Result<std::string> got = WithAgentPlatformContentCheckpoint(
        store_, ctx_, cp,
        [](const Database&, const AgentPlatformRunPO&, const auto&) { return Ok(); });
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "invalid content checkpoint");
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

TEST_F(ContentCheckpointTest, AssistantCheckpointInputIsRefusedBeforeAnyStatement) {
  AgentPlatformRunPO run = TaskWithBurst("t1");
  struct Case {
    std::string name;
    std::function<void(ApplyAgentPlatformAssistantTextInput&)> change;
    std::vector<AgentPlatformContentFrame> frames;
    std::string want;
  };
  // Each case breaks one rule of an otherwise valid content input at 3-0. The envelope case leaves
  // that cursor alone while its frames end at 2-1. The two boundary cases set the input's cursor
  // to 2-1 to get past that comparison, so what refuses them is the rule that a start or an end
  // has exactly one frame.
  const std::vector<Case> cases = {
      {"task", [](auto& in) { in.TaskID = "t2"; }, {}, "invalid assistant text checkpoint"},
      {"run untrimmed", [](auto& in) { in.RunID += " "; }, {}, "invalid assistant text checkpoint"},
      {"phase",
       [](auto& in) { in.Phase = "delta"; },
       {},
       "invalid assistant text checkpoint phase"},
      {"envelope", [](auto&) {}, checkpointFrames({{"2-0", "a"}, {"2-1", "b"}}),
       "assistant text checkpoint envelope cursor mismatch"},
      {"start of two",
       [](auto& in) {
         in.Phase = "start";
         in.PlatformSSEID = "2-1";
       },
       checkpointFrames({{"2-0", "a"}, {"2-1", "b"}}), "invalid content checkpoint"},
      {"end of two",
       [](auto& in) {
         in.Phase = "end";
         in.PlatformSSEID = "2-1";
       },
       checkpointFrames({{"2-0", "a"}, {"2-1", "b"}}), "invalid content checkpoint"},
  };
  for (const Case& c : cases) {
    ApplyAgentPlatformAssistantTextInput in = Input(run, "content", "3-0");
    c.change(in);
    statements_.Clear();
    Result<ApplyAgentPlatformAssistantTextCheckpointResult> r = Checkpoint(run, in, c.frames);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
    EXPECT_EQ(statements_.Sent(), 0u) << c.name;
  }
  statements_.Clear();
  // Here the input is valid and the delta builder is the empty one, which is refused before any
  // statement as well.
  Result<ApplyAgentPlatformAssistantTextCheckpointResult> r =
      ApplyAgentPlatformAssistantTextCheckpoint(store_, ctx_, run, Input(run, "content", "3-0"), {},
                                                builders_.Snapshot(), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "invalid assistant text checkpoint");
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST_F(ContentCheckpointTest, PendingFramesBecomeOneFrameAndTheCursorsMove) {
  AgentPlatformRunPO run = TaskWithBurst("t1");
  const size_t eventsBefore = Events("t1").size();
  statements_.Clear();
  Result<ApplyAgentPlatformAssistantTextCheckpointResult> r =
      Content(run, checkpointFrames({{"2-0", "a"}, {"2-1", "b"}, {"3-0", "c"}}));
  // Copied at once, so the checks on the first and last statement see the checkpoint's own and
  // nothing that a later read might add.
  const std::vector<std::string> sent = statements_.Sql();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Cursor, "3-0");
  ASSERT_TRUE(r->Applied.has_value());
  EXPECT_FALSE(r->Applied->Ignored);
  EXPECT_EQ(r->Applied->Activity.ContentText, "abc");
  ASSERT_EQ(r->Applied->Events.size(), 1u);
  // The merged event carries the receipt of the last frame, 3-0. Frames 2-0 and 2-1 leave no
  // receipt of their own, so once merged only the run's cursor can tell that they were applied.
  EXPECT_EQ(r->Applied->Events[0].SourceEventID, "run-t1:3-0:TEXT_MESSAGE_CONTENT");
  EXPECT_EQ(r->Applied->Events[0].EventType, "activity.delta");
  EXPECT_EQ(Events("t1").size(), eventsBefore + 1);
  EXPECT_EQ(ReadRun("run-t1").LastPlatformSSEID, "3-0");
  EXPECT_EQ(ReadConversation("conv-t1").LastPlatformSSEID, "3-0");
  // The callback's writes joined the checkpoint's transaction: no savepoint, one commit; the
  // receipts were read in one statement.
  int inReads = 0;
  for (const std::string& sql : sent) {
    EXPECT_EQ(sql.find("SAVEPOINT"), std::string::npos) << sql;
    if (sql.find("source_event_id = ANY") != std::string::npos) ++inReads;
  }
  EXPECT_EQ(inReads, 1);
  EXPECT_EQ(sent.front(), "BEGIN");
  EXPECT_EQ(sent.back(), "COMMIT");

  // Frames partly behind the cursor: only the new ones are applied.
  r = Content(run, checkpointFrames({{"2-1", "B"}, {"3-0", "C"}, {"3-1", "d"}}));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Cursor, "3-1");
  EXPECT_EQ(r->Applied->Activity.ContentText, "abcd");

  // A conversation already further on keeps its cursor.
  Result<int64_t> n = db_.Model<AgentPlatformConversationPO>()
                          .Where("id = ?", std::string("conv-t1"))
                          .Updates(ctx_, orm::ColumnMap{{"last_platform_sse_id", "9-0"}});
  ZELNOR_ASSERT_OK(n);
  r = Content(run, checkpointFrames({{"4-0", "e"}}));
  ZELNOR_ASSERT_OK(r);
  EXPECT_EQ(ReadRun("run-t1").LastPlatformSSEID, "4-0");
  EXPECT_EQ(ReadConversation("conv-t1").LastPlatformSSEID, "9-0");
}

TEST_F(ContentCheckpointTest, ReplaysMoveAtMostTheCursor) {
  AgentPlatformRunPO run = TaskWithBurst("t1");
  // Two checkpoints, so each frame has its receipt.
  ZELNOR_ASSERT_OK(Content(run, checkpointFrames({{"2-0", "a"}})));
  ZELNOR_ASSERT_OK(Content(run, checkpointFrames({{"3-0", "b"}})));
  const std::vector<AgentPlatformActivityEventPO> events = Events("t1");
  // Copies the number behind the pointer, so the comparisons below show whether a builder ran
  // during the replays.
  const int calls = *builders_.calls;

  // The same checkpoint again: the stored cursor, no callback, nothing written.
  statements_.Clear();
  Result<ApplyAgentPlatformAssistantTextCheckpointResult> again =
      Content(run, checkpointFrames({{"2-0", "a"}, {"3-0", "b"}}));
  ZELNOR_ASSERT_OK(again);
  EXPECT_EQ(again->Cursor, "3-0");
  EXPECT_FALSE(again->Applied.has_value());
  EXPECT_EQ(*builders_.calls, calls);
  // Looks at how a statement begins, because a row lock taken with SELECT ... FOR UPDATE also
  // contains the word UPDATE but writes no data.
  for (const std::string& sql : statements_.Sql()) {
    EXPECT_FALSE(sql.starts_with("UPDATE") || sql.starts_with("INSERT")) << sql;
  }

  // The run's cursor fell behind its events: the frames are recognised by their receipts, nothing
  // is applied, and the cursor moves on.
  SetRun("run-t1", {{"last_platform_sse_id", "1-0"}});
  again = Content(run, checkpointFrames({{"2-0", "a"}, {"3-0", "b"}}));
  ZELNOR_ASSERT_OK(again);
  EXPECT_EQ(again->Cursor, "3-0");
  EXPECT_FALSE(again->Applied.has_value());
  EXPECT_EQ(*builders_.calls, calls);
  EXPECT_EQ(Events("t1").size(), events.size());
  EXPECT_EQ(Activities("t1")[0].ContentText, "ab");
  EXPECT_EQ(ReadRun("run-t1").LastPlatformSSEID, "3-0");
}

TEST_F(ContentCheckpointTest, StaleOrClosedStreamsAreRefused) {
  struct Case {
    std::string name;
    orm::ColumnMap task, run;
    bool notWritable;
  };
  // The first four cases change what the batch is matched against and give the plain conflict. The
  // other five leave the match intact but close the task or the run, which adds the second error.
  const std::vector<Case> cases = {
      {"not the current run", {{"current_run_id", "run-other"}}, {}, false},
      {"experience version 1", {{"experience_version", 1}}, {}, false},
      {"run moved thread", {}, {{"thread_id", "th-other"}}, false},
      {"new runtime session", {}, {{"platform_session_id", "aps-2"}}, false},
      {"task completed", {{"status", "completed"}}, {}, true},
      {"task cancelling", {{"cancel_request_id", "c1"}}, {}, true},
      {"task finished", {{"finished_at", Time::Now()}}, {}, true},
      {"run canceling", {}, {{"status", "canceling"}}, true},
      {"run finished", {}, {{"finished_at", Time::Now()}}, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "t" + std::to_string(++n);
    // The run is read before the rows change, so the call below works with a caller's outdated
    // copy. That is what makes the moved thread and the new session a mismatch. A task per case
    // keeps one change from affecting the next.
    AgentPlatformRunPO run = TaskWithBurst(id);
    if (!c.task.empty()) SetTask(id, c.task);
    if (!c.run.empty()) SetRun(run.RunID, c.run);
    const size_t events = Events(id).size();
    Result<ApplyAgentPlatformAssistantTextCheckpointResult> r =
        Content(run, checkpointFrames({{"5-0", "x"}}));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().Is(ErrAgentPlatformFinalizeConflict)) << c.name;
    EXPECT_EQ(r.error().Is(ErrAgentPlatformSnapshotNotWritable), c.notWritable) << c.name;
    if (c.notWritable) {
      // The two errors are joined by a colon, with the conflict first. Both can also be found with
      // Is, as checked above.
      EXPECT_EQ(r.error().Text(), std::string(ErrAgentPlatformFinalizeConflict.Text()) + ": " +
                                      std::string(ErrAgentPlatformSnapshotNotWritable.Text()));
    }
    EXPECT_EQ(Events(id).size(), events) << c.name;
    EXPECT_EQ(ReadRun(run.RunID).LastPlatformSSEID, "1-0") << c.name;
  }

  // A conversation of another runtime conversation is found only after the callback: its writes
  // roll back with it.
  AgentPlatformRunPO run = TaskWithBurst("tc");
  Result<int64_t> changed = db_.Model<AgentPlatformConversationPO>()
                                .Where("id = ?", std::string("conv-tc"))
                                .Updates(ctx_, orm::ColumnMap{{"platform_conversation_id", "x"}});
  ZELNOR_ASSERT_OK(changed);
  const size_t events = Events("tc").size();
  Result<ApplyAgentPlatformAssistantTextCheckpointResult> r =
      Content(run, checkpointFrames({{"5-0", "x"}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrAgentPlatformFinalizeConflict)) << r.error().Text();
  // An unchanged event count and an empty text show that the delta written by the callback was
  // undone together with the failed checkpoint.
  EXPECT_EQ(Events("tc").size(), events);
  EXPECT_EQ(Activities("tc")[0].ContentText, "");
}

TEST_F(ContentCheckpointTest, AnIgnoredFrameStillMovesTheCursor) {
  AgentPlatformRunPO run = TaskWithBurst("t1");
  // A task waiting for an approval still accepts the checkpoint, but the text is dropped. Since
  // the cursor moves to 2-0 all the same, sending that frame again finds nothing pending.
  SetTask("t1", {{"status", "waiting_user"}, {"active_approval_batch_id", "batch-1"}});
  Result<ApplyAgentPlatformAssistantTextCheckpointResult> r =
      Content(run, checkpointFrames({{"2-0", "dropped"}}));
  ZELNOR_ASSERT_OK(r);
  ASSERT_TRUE(r->Applied.has_value());
  EXPECT_TRUE(r->Applied->Ignored);
  EXPECT_EQ(r->Cursor, "2-0");
  EXPECT_EQ(ReadRun("run-t1").LastPlatformSSEID, "2-0");
  EXPECT_EQ(Activities("t1")[0].ContentText, "");
}

TEST_F(ContentCheckpointTest, ATerminatedBackendLeavesEverythingAsItWas) {
  AgentPlatformRunPO run = TaskWithBurst("t1");
  const std::vector<AgentPlatformActivityEventPO> events = Events("t1");
  const AgentPlatformActivityPO activity = Activities("t1")[0];
  // A second pool whose observer ends the checkpoint's backend just before the events are
  // inserted, from a third connection.
  std::atomic<bool> killed{false};
  orm::Options options;
  options.clock = clock_.AsClock();
  options.observer.before = [&](const Context&, const orm::StatementInfo& s) -> Status {
    if (!killed &&
        s.sql.find("INSERT INTO \"agent_platform_activity_events\"") != std::string::npos) {
      // Set before the backend is ended, so the hook acts once and the second attempt at the end
      // of the test can insert undisturbed.
      killed = true;
      // The hook runs before the INSERT is sent, so the checkpoint's backend is idle inside its
      // open transaction and matches the state filter. The second argument lets PostgreSQL wait up
      // to 10000 ms for the backend to be gone, so the INSERT meets a closed connection and not
      // one that is still closing.
      Result<orm::ResultSet> rs = db_.Query(
          Context::Background(),
          "SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity WHERE datname = "
          "current_database() AND pid <> pg_backend_pid() AND state LIKE 'idle in transaction%'");
      ZELNOR_EXPECT_OK(rs);
    }
    return Ok();
  };
  Result<orm::Session> other = OpenSession(options);
  ZELNOR_ASSERT_OK(other);
  Database victim(*other, false);
  Result<ApplyAgentPlatformAssistantTextCheckpointResult> r =
      Checkpoint(run, Input(run, "content", "2-0"), checkpointFrames({{"2-0", "x"}}), &victim);
  EXPECT_TRUE(killed);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(Events("t1").size(), events.size());
  const AgentPlatformActivityPO after = Activities("t1")[0];
  EXPECT_EQ(after.Revision, activity.Revision);
  EXPECT_EQ(after.ContentText, activity.ContentText);
  EXPECT_EQ(ReadRun("run-t1").LastPlatformSSEID, "1-0");
  EXPECT_EQ(ReadConversation("conv-t1").LastPlatformSSEID, "1-0");
  // The event counter equals the number of stored events, so the failed attempt used up no number
  // and leaves no gap.
  EXPECT_EQ(ReadTask("t1").NextEventSeq, static_cast<int64_t>(events.size()));

  // The pool recovers and the frame goes through.
  r = Checkpoint(run, Input(run, "content", "2-0"), checkpointFrames({{"2-0", "x"}}), &victim);
  ZELNOR_ASSERT_OK(r);
  EXPECT_EQ(r->Applied->Activity.ContentText, "x");
}

TEST_F(ContentCheckpointTest, ABuilderErrorInsideACheckpointMovesNoCursor) {
  AgentPlatformRunPO run = TaskWithBurst("t1");
  const Error boom = Errorf("delta builder broke");
  Result<ApplyAgentPlatformAssistantTextCheckpointResult> r =
      ApplyAgentPlatformAssistantTextCheckpoint(
          store_, ctx_, run, Input(run, "content", "2-0"), checkpointFrames({{"2-0", "x"}}),
          builders_.Snapshot(),
          [&](const AgentPlatformActivityPO&, const std::string&) -> Result<std::string> {
            // The error comes from inside the callback's write, and the test finds the same error
            // in the result, with the cursor still at 1-0 and only the start event counted.
            return Fail(boom);
          });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(boom));
  EXPECT_EQ(ReadRun("run-t1").LastPlatformSSEID, "1-0");
  EXPECT_EQ(Activities("t1")[0].ContentText, "");
  EXPECT_EQ(ReadTask("t1").NextEventSeq, 1);
}

TEST_F(ContentCheckpointTest, UnappliedFramesAreFoundInOneRead) {
  AgentPlatformRunPO run = TaskWithBurst("t1");
  ZELNOR_ASSERT_OK(Content(run, checkpointFrames({{"2-0", "a"}})));
  statements_.Clear();
  // The lookup goes by receipts and ignores the run's cursor: 1-5 lies behind the stored 2-0 and
  // is still returned, because no event records it. Dropping frames behind the cursor is the
  // checkpoint's task.
  Result<std::vector<AgentPlatformContentFrame>> left = UnappliedAgentPlatformContentFrames(
      store_, ctx_, run, "TEXT_MESSAGE_CONTENT",
      checkpointFrames({{"1-5", "x"}, {"2-0", "a"}, {"2-5", "y"}}));
  ZELNOR_ASSERT_OK(left);
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[0].Cursor, "1-5");
  EXPECT_EQ((*left)[1].Cursor, "2-5");
  EXPECT_EQ(statements_.Sent(), 1u);
  // Another event type has receipts of its own.
  left = UnappliedAgentPlatformContentFrames(store_, ctx_, run, "TEXT_MESSAGE_END",
                                             checkpointFrames({{"2-0", "a"}}));
  ZELNOR_ASSERT_OK(left);
  EXPECT_EQ(left->size(), 1u);
}

}  // namespace
}  // namespace zelnor::database
