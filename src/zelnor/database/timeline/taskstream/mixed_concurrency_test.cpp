// 32 connections stream every kind of frame into one task at once: assistant text frames and
// checkpoints, semantic phases, reasoning chunks, status signals and steers, tool frames. Each
// connection takes the kinds in turn, starting at a kind of its own, and replays some frames.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/timeline/taskstream/assistant_text.h"
#include "zelnor/database/timeline/taskstream/reasoning.h"
#include "zelnor/database/timeline/taskstream/semantic.h"
#include "zelnor/database/timeline/taskstream/stream_testing.h"
#include "zelnor/database/timeline/taskstream/tool_calls.h"

namespace zelnor::database {
namespace {

using testsupport::TaskStreamTest;

// Order matters only through the array below: a connection picks its kind by index, so the
// enumerators themselves are never used as numbers.
enum class MixedFrameKind { kTextFrames, kTextCheckpoint, kSemantic, kReasoning, kToolFrames };
constexpr MixedFrameKind kMixedFrameKinds[] = {
    MixedFrameKind::kTextFrames, MixedFrameKind::kTextCheckpoint, MixedFrameKind::kSemantic,
    MixedFrameKind::kReasoning, MixedFrameKind::kToolFrames};
// Five kinds. It is both the modulus that picks a kind and the length of one round, so a kind
// added to the array joins the rotation without changing the loop.
constexpr int kMixedKindCount = sizeof(kMixedFrameKinds) / sizeof(kMixedFrameKinds[0]);

// Correctness is checked by bookkeeping. Each call's reported outcome is tallied while the
// connections run, and after the join the stored rows must agree with the tallies: as many events
// as were reported, sequence numbers without holes, and no replay counted twice.
TEST_F(TaskStreamTest, ConcurrentMixedFramesNumberWithoutGapsOrDeadlocks) {
  constexpr int kThreads = 32;
  constexpr int kRounds = 2;  // every kind this many times per connection
  // The extra parentheses keep the comma between the two template arguments from splitting the
  // macro's argument. Both record types are queried again at the end of the test.
  ZELNOR_ASSERT_OK(
      (db_.AutoMigrate<AgentPlatformToolCallStatePO, AgentPlatformToolCallFramePO>(ctx_)));
  const AgentPlatformRunPO current = AddTask("t1");
  // This has to exist before the connections start: a reasoning chunk or status signal for a task
  // without a reasoning activity returns record-not-found, which the workers report as a failure.
  AddActivity("t1", "first-t1", "reasoning");
  // Single text frames and status signals go to a run of the connection's own.
  for (int t = 0; t < kThreads; ++t) {
    // Everything but the two ids is copied from the shared run, so these runs belong to the same
    // task and still compete for its event and activity numbers.
    AgentPlatformRunPO run = current;
    run.RunID = "run-" + std::to_string(t);
    run.ClientRunID = "client-" + std::to_string(t);
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &run));
  }
  // Read before any worker starts, so the status and revision compared at the end show the effect
  // of the frames alone.
  const AgentPlatformTaskPO before = ReadTask("t1");
  // A deadlock the server does not break shows as this deadline.
  auto [ctx, cancel] = WithTimeout(ctx_, std::chrono::seconds(120));

  // Workers only collect messages under this mutex. The main thread turns them into test failures
  // after the join, so one bad outcome does not stop the other connections from adding load.
  std::mutex mu;
  std::vector<std::string> unexpected;
  auto fail = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(mu);
    unexpected.push_back(what);
  };
  // Only the text frames and checkpoints go through this filter. The other kinds report any error
  // as a failure, because no neighbour's progress should make them return one.
  auto textError = [&](const Error& err, const std::string& what) {
    if (err.Is(ErrAgentPlatformTextBurstNotOpen)) return;  // another activity sealed the burst
    fail(what + ": " + err.Text());
  };
  // Gives each checkpoint sequence a cursor prefix of its own. With 32 connections and 2 rounds it
  // hands out 100 to 163, so the prefixes are distinct and all have three digits.
  std::atomic<uint64_t> nextMajor{100};
  std::atomic<int> events{0};      // events the calls report
  std::atomic<int> textChunks{0};  // chunks applied to the first reasoning
  std::atomic<int> duplicates{0};  // tool frames answered as duplicates
  const std::vector<std::string> semanticKinds = {"skill", "generation", "canvas_operation"};

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The connection number is captured by value because the loop variable changes. Everything
    // else is captured by reference and stays alive because the threads are joined before the test
    // body ends.
    threads.emplace_back([&, t] {
      const Time at = clock_.Now();
      const std::string ownRun = "run-" + std::to_string(t);
      // Ten steps per connection, two full turns through the five kinds.
      for (int step = 0; step < kRounds * kMixedKindCount; ++step) {
        // Connection 3 at step 7 gets "3-7". No other step builds the same id, so a source event
        // id is repeated only where a case below replays it on purpose.
        const std::string id = std::to_string(t) + "-" + std::to_string(step);
        // Connection 3 starts at index 3, reasoning, and reaches text frames at step 2, since (3 +
        // 2) % 5 is 0. Neighbouring connections therefore tend to send different kinds at the same
        // moment.
        switch (kMixedFrameKinds[(t + step) % kMixedKindCount]) {
          case MixedFrameKind::kTextFrames: {
            ApplyAgentPlatformAssistantTextInput in;
            in.TaskID = "t1";
            in.RunID = ownRun;
            in.MessageID = "m-" + id;
            in.TextBurstID = "b-" + id;
            in.PlatformMessageID = "p-" + id;
            in.Text = "x";
            const std::vector<std::string> phases = {"start", "content", "end"};
            // The input lives outside this loop, so afterwards it still holds the "end" phase and
            // its source event id, for example "text-3-2:2". The replay below depends on that.
            for (size_t f = 0; f < phases.size(); ++f) {
              in.Phase = phases[f];
              in.SourceEventID = "text-" + id + ":" + std::to_string(f);
              Result<ApplyAgentPlatformAssistantTextResult> r = ApplyAgentPlatformAssistantText(
                  store_, ctx, in, builders_.Snapshot(), builders_.Delta());
              if (!r) {
                textError(r.error(), in.SourceEventID);
              } else {
                events += static_cast<int>(r->Events.size());
              }
            }
            // The end again changes nothing.
            Result<ApplyAgentPlatformAssistantTextResult> again = ApplyAgentPlatformAssistantText(
                store_, ctx, in, builders_.Snapshot(), builders_.Delta());
            // Two answers are accepted here: the burst is no longer open, or the call succeeds and
            // says Ignored. A success without Ignored would mean the same end was applied a second
            // time.
            if (!again) {
              textError(again.error(), in.SourceEventID + " again");
            } else if (!again->Ignored) {
              fail(in.SourceEventID + " applied twice");
            }
            break;
          }
          case MixedFrameKind::kTextCheckpoint: {
            ApplyAgentPlatformAssistantTextInput in;
            in.TaskID = "t1";
            in.RunID = current.RunID;
            in.MessageID = "m-" + id;
            in.TextBurstID = "b-" + id;
            in.PlatformMessageID = "p-" + id;
            // Taken once per sequence, so its three checkpoints share a prefix and their cursors
            // rise from "-0" to "-3".
            const std::string m = std::to_string(nextMajor.fetch_add(1));
            struct Step {
              std::string phase;
              std::vector<AgentPlatformContentFrame> frames;
            };
            // The middle checkpoint carries two frames, so one call has to apply a batch. With
            // prefix 100 the frames run 100-0, then 100-1 and 100-2, then 100-3.
            const std::vector<Step> steps = {
                {"start", {{m + "-0", "s"}}},
                {"content", {{m + "-1", "a"}, {m + "-2", "b"}}},
                {"end", {{m + "-3", ""}}},
            };
            for (const Step& s : steps) {
              in.Phase = s.phase;
              // The checkpoint is labelled with the cursor of its last frame: "100-2" for the
              // content step, not "100-1".
              in.PlatformSSEID = s.frames.back().Cursor;
              Result<ApplyAgentPlatformAssistantTextCheckpointResult> r =
                  ApplyAgentPlatformAssistantTextCheckpoint(
                      store_, ctx, current, in, s.frames, builders_.Snapshot(), builders_.Delta());
              if (!r) {
                textError(r.error(), id + " checkpoint " + s.phase);
              } else if (r->Applied) {
                // A successful result without Applied adds nothing to the tally, so the total
                // holds only events that a call said it wrote.
                events += static_cast<int>(r->Applied->Events.size());
              }
            }
            // The last checkpoint again applies nothing.
            Result<ApplyAgentPlatformAssistantTextCheckpointResult> again =
                ApplyAgentPlatformAssistantTextCheckpoint(store_, ctx, current, in,
                                                          steps.back().frames, builders_.Snapshot(),
                                                          builders_.Delta());
            if (!again) {
              textError(again.error(), id + " checkpoint again");
            } else if (again->Applied && !again->Applied->Ignored) {
              fail(id + " checkpoint applied twice");
            }
            break;
          }
          case MixedFrameKind::kSemantic: {
            ApplyAgentPlatformSemanticActivityInput in;
            in.TaskID = "t1";
            in.RunID = current.RunID;
            in.SourceEngine = "agent_platform";
            // The kind index uses modulus 3 while the frame kind uses 5, so the semantic kinds
            // vary over the test. Connection 2 at step 0 gets index 2, "canvas_operation", and the
            // source type "canvas_operation_call".
            in.Kind = semanticKinds[(t + step) % semanticKinds.size()];
            in.SourceType = in.Kind + "_call";
            // One source id per step, shared by its start and complete. That is why the final
            // count expects one semantic activity for each semantic step.
            in.SourceID = current.RunID + ":" + id;
            in.DisplayPayloadJSON = R"({"object":")" + id + R"("})";
            struct Step {
              const char* phase;
              const char* suffix;
              bool ignored;
            };
            // Each phase is sent twice with the same suffix, hence the same source event id. The
            // first send must apply and the second must be ignored, even with other connections
            // writing in between.
            for (const Step& s : {Step{"start", "s", false}, Step{"start", "s", true},
                                  Step{"complete", "c", false}, Step{"complete", "c", true}}) {
              in.Phase = s.phase;
              in.Status = in.Phase == "start" ? "running" : "succeeded";
              in.SourceEventID = "semantic-" + id + ":" + s.suffix;
              Result<ApplyAgentPlatformSemanticActivityResult> r =
                  ApplyAgentPlatformSemanticActivity(store_, ctx, in, builders_.Snapshot());
              if (!r) {
                fail(in.SourceEventID + ": " + r.error().Text());
              } else if (r->Ignored != s.ignored) {
                fail(in.SourceEventID + ": unexpected outcome");
              } else {
                events += static_cast<int>(r->Events.size());
              }
            }
            break;
          }
          case MixedFrameKind::kReasoning: {
            // A chunk of the first reasoning (connection 0 seals it), then again.
            const std::string chunk = "chunk-" + id;
            // Connection 0 reaches reasoning at steps 3 and 8. Once the content is sealed, by this
            // call or by a steer, later chunks are ignored, which is why an ignored first send is
            // not a failure.
            const bool seal = t == 0;
            Result<ApplyAgentPlatformFirstReasoningResult> r =
                ApplyAgentPlatformFirstReasoning(store_, ctx, "t1", current.RunID, chunk, "x", seal,
                                                 at, builders_.Snapshot(), builders_.Delta());
            if (!r) {
              fail(chunk + ": " + r.error().Text());
            } else if (!r->Ignored) {
              ++events;
              ++textChunks;
            }
            // This must be ignored whatever the first send did. An applied chunk is now a known
            // source event id, and a chunk refused because the content was sealed meets the same
            // seal again.
            r = ApplyAgentPlatformFirstReasoning(store_, ctx, "t1", current.RunID, chunk, "x", seal,
                                                 at, builders_.Snapshot(), builders_.Delta());
            if (!r || !r->Ignored) fail(chunk + " applied twice");
            // A status-only segment on the own run: start, start again, seal.
            struct Signal {
              const char* suffix;
              bool start;
              bool replay;
            };
            // A start that another connection's state made a no-op (the first reasoning still
            // taking text) may apply on its replay; one that applied must not apply again.
            bool startApplied = false;
            for (const Signal& s : {Signal{"start", true, false}, Signal{"start", true, true},
                                    Signal{"seal", false, false}}) {
              // An ignored seal is not reported either: the start may have been a no-op, or a
              // steer from another connection may already have sealed the segment.
              const std::string source = "signal-" + id + ":" + s.suffix;
              Result<ApplyAgentPlatformReasoningStatusSignalResult> sig =
                  ApplyAgentPlatformReasoningStatusSignal(store_, ctx, "t1", ownRun, source,
                                                          s.start, !s.start, at,
                                                          builders_.Snapshot());
              if (!sig) {
                fail(source + ": " + sig.error().Text());
              } else if (s.replay && startApplied && !sig->Ignored) {
                fail(source + " applied twice");
              } else if (!sig->Ignored) {
                ++events;
                if (s.start) startApplied = true;
              }
            }
            // Every fourth connection steers as well.
            if (t % 4 == 3) {
              // Connections 3, 7 and so on up to 31 steer, eight in all and twice each. A steer
              // closes running reasoning of any run, so it interferes with the segments the other
              // connections have just opened.
              const std::string source = "steer-" + id;
              Result<std::vector<AgentPlatformActivityEventPO>> closed =
                  CloseRunningReasoningActivitiesForSteer(store_, ctx, "t1", source, at,
                                                          builders_.Snapshot());
              if (!closed) {
                fail(source + ": " + closed.error().Text());
              } else {
                // One event per closed activity. Zero is normal when another steer came first.
                events += static_cast<int>(closed->size());
              }
            }
            break;
          }
          case MixedFrameKind::kToolFrames: {
            const std::vector<std::string> types = {"TOOL_CALL_START", "TOOL_CALL_ARGS",
                                                    "TOOL_CALL_ARGS", "TOOL_CALL_END",
                                                    "TOOL_CALL_RESULT"};
            // The bound is inclusive on purpose: five types give six sends. At f = 5 the index
            // falls back to 1, which rebuilds the source event id of the first TOOL_CALL_ARGS.
            for (size_t f = 0; f <= types.size(); ++f) {
              const size_t i = f == types.size() ? 1 : f;  // the last replays the first fragment
              ApplyAgentPlatformToolCallFrameInput in;
              in.TaskID = "t1";
              in.RunID = current.RunID;
              in.ToolCallID = "call-" + id;
              in.SourceEventID = "tool-" + id + ":" + std::to_string(i);
              in.EventType = types[i];
              // Even connections use "view" and odd ones "search", because the check on the stored
              // states expects accumulated arguments for "view" only.
              in.ToolName = t % 2 == 0 ? "view" : "search";
              in.Delta = "x";
              Result<ApplyAgentPlatformToolCallFrameResult> r =
                  ApplyAgentPlatformToolCallFrame(store_, ctx, in);
              if (!r) {
                fail(in.SourceEventID + ": " + r.error().Text());
              } else if (r->Ignored || r->Duplicate != (f == types.size())) {
                fail(in.SourceEventID + ": unexpected outcome");
              } else if (r->Duplicate) {
                ++duplicates;
              }
            }
            break;
          }
        }
      }
    });
  }
  // After the join no worker can touch the tallies or the message list, so the list is read below
  // without the mutex.
  for (std::thread& th : threads) th.join();
  for (const std::string& u : unexpected) ADD_FAILURE() << u;
  // 32 connections times 2 rounds is 64. This is the expected number of semantic activities, of
  // tool calls and of duplicate answers.
  constexpr int kPerKind = kThreads * kRounds;
  EXPECT_EQ(duplicates.load(), kPerKind);

  // The task itself never changes through a frame.
  const AgentPlatformTaskPO after = ReadTask("t1");
  EXPECT_EQ(after.Status, before.Status);
  EXPECT_EQ(after.Revision, before.Revision);

  const std::vector<AgentPlatformActivityEventPO> stored = Events("t1");
  ASSERT_FALSE(stored.empty());
  // Fails if a call reported an event that was not stored, or if a row was stored that no call
  // reported.
  EXPECT_EQ(stored.size(), static_cast<size_t>(events.load()));
  // Checks positions, not just uniqueness: row 0 must hold 1, row 1 must hold 2. It stops at the
  // first mismatch, since one gap would make each later row fail too.
  for (size_t i = 0; i < stored.size(); ++i) {
    ASSERT_EQ(stored[i].TaskEventSeq, static_cast<int64_t>(i + 1));
  }
  // The counter holds the last number given out, not the next free one: after 3 events it is 3,
  // the same as LastEventSeq.
  EXPECT_EQ(after.NextEventSeq, static_cast<int64_t>(stored.size()));
  EXPECT_EQ(after.LastEventSeq, after.NextEventSeq);

  const std::vector<AgentPlatformActivityPO> activities = Activities("t1");
  for (size_t i = 0; i < activities.size(); ++i) {
    ASSERT_EQ(activities[i].ActivitySeq, static_cast<int64_t>(i + 1));
  }
  // The count includes "first-t1", which was added before the workers started and holds number 1.
  EXPECT_EQ(after.NextActivitySeq, static_cast<int64_t>(activities.size()));
  int semantic = 0;
  for (const AgentPlatformActivityPO& a : activities) {
    if (a.Kind == "skill" || a.Kind == "generation" || a.Kind == "canvas_operation") {
      ++semantic;
      EXPECT_EQ(a.Status, "succeeded") << a.ActivityID;
    }
  }
  // Fewer than 64 would mean a lost activity, and more would mean that a replayed start or a
  // complete created a second one.
  EXPECT_EQ(semantic, kPerKind);
  // Every applied chunk is in the first reasoning's text, once; it ends sealed.
  const AgentPlatformActivityPO& first = activities.front();
  EXPECT_EQ(first.ActivityID, "first-t1");
  EXPECT_TRUE(first.ContentSealedAt.has_value());
  // The chunks are all "x", so this checks how many arrived and not their order: 12 applied chunks
  // must leave exactly 12 characters.
  EXPECT_EQ(first.ContentText, std::string(static_cast<size_t>(textChunks.load()), 'x'));

  std::vector<AgentPlatformToolCallStatePO> states;
  ZELNOR_ASSERT_OK(db_.Model<AgentPlatformToolCallStatePO>().Find(ctx_, &states));
  ASSERT_EQ(states.size(), static_cast<size_t>(kPerKind));
  for (const AgentPlatformToolCallStatePO& s : states) {
    EXPECT_EQ(s.Status, "completed") << s.ToolCallID;
    EXPECT_EQ(s.ArgsAccumulator, s.ToolName == "view" ? "xxx" : "") << s.ToolCallID;
  }
  Result<int64_t> receipts = db_.Model<AgentPlatformToolCallFramePO>().Count(ctx_);
  ZELNOR_ASSERT_OK(receipts);
  // 64 calls with 5 distinct frames each give 320 receipts. The sixth send of each call, the
  // duplicate, must not leave one.
  EXPECT_EQ(*receipts, kPerKind * 5);
}

}  // namespace
}  // namespace zelnor::database
