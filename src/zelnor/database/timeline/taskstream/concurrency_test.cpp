// 32 connections stream into one task at once: single frames on runs of their own and checkpoints
// on the task's current run.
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
#include "zelnor/database/timeline/taskstream/stream_testing.h"

namespace zelnor::database {
namespace {

using testsupport::TaskStreamTest;

// Odd threads send single frames on runs of their own and even threads send checkpoints on the
// shared current run, all into one task. Which bursts win is left to chance, so the test checks
// what must hold in any order: numbers without gaps, at most one open burst, and equal cursors on
// run and conversation.
TEST_F(TaskStreamTest, ConcurrentFramesAndCheckpointsNumberWithoutGaps) {
  constexpr int kThreads = 32;
  constexpr int kBursts = 4;
  const AgentPlatformRunPO current = AddTask("t1");
  // Copies the current run and changes only its two ids, which gives 16 extra runs, run-1 to
  // run-31, on the same task and conversation.
  for (int i = 1; i < kThreads; i += 2) {
    AgentPlatformRunPO run = current;
    run.RunID = "run-" + std::to_string(i);
    run.ClientRunID = "client-" + std::to_string(i);
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &run));
  }
  const AgentPlatformTaskPO before = ReadTask("t1");
  // The workers' calls share this deadline, so a wait that runs past it can show up as an
  // unexpected error below.
  auto [ctx, cancel] = WithTimeout(ctx_, std::chrono::seconds(120));

  std::atomic<uint64_t> nextMajor{100};
  std::mutex mu;
  std::vector<std::string> unexpected;
  std::atomic<int> applied{0};
  // Runs on the worker threads, so the list is guarded by the mutex. A burst that is no longer
  // open is an expected outcome here and is not recorded.
  auto check = [&](const Error& err, const std::string& what) {
    if (err.Is(ErrAgentPlatformTextBurstNotOpen)) return;  // another start sealed the burst
    std::lock_guard<std::mutex> lock(mu);
    unexpected.push_back(what + ": " + err.Text());
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The other
    // locals are captured by reference, which holds because the threads are joined before the test
    // returns.
    threads.emplace_back([&, t] {
      for (int b = 0; b < kBursts; ++b) {
        const std::string burst = "b" + std::to_string(t) + "-" + std::to_string(b);
        ApplyAgentPlatformAssistantTextInput in;
        in.TaskID = "t1";
        in.MessageID = "m-" + burst;
        in.TextBurstID = burst;
        in.PlatformMessageID = "p-" + burst;
        if (t % 2 == 1) {
          // Single frames on the thread's own run.
          in.RunID = "run-" + std::to_string(t);
          const std::vector<std::string> phases = {"start", "content", "content", "end"};
          for (size_t f = 0; f < phases.size(); ++f) {
            in.Phase = phases[f];
            // The id is fixed by burst and position, such as b1-0:3 for the end of thread 1's
            // first burst, so sending the same input again repeats the same frame.
            in.SourceEventID = burst + ":" + std::to_string(f);
            in.Text = "x";
            Result<ApplyAgentPlatformAssistantTextResult> r = ApplyAgentPlatformAssistantText(
                store_, ctx, in, builders_.Snapshot(), builders_.Delta());
            if (!r) {
              check(r.error(), in.SourceEventID);
            } else if (!r->Ignored) {
              ++applied;
            }
          }
          // The same frame again changes nothing.
          Result<ApplyAgentPlatformAssistantTextResult> again = ApplyAgentPlatformAssistantText(
              store_, ctx, in, builders_.Snapshot(), builders_.Delta());
          if (!again) {
            check(again.error(), in.SourceEventID + " again");
          } else if (!again->Ignored && in.Phase == "end") {
            // An end that failed the first time (no open burst) may not apply now either.
            std::lock_guard<std::mutex> lock(mu);
            unexpected.push_back(in.SourceEventID + " applied twice");
          }
          continue;
        }
        // Checkpoints on the current run: a start, a content batch, an end, each on later
        // cursors than this thread used before (other threads may have gone further).
        in.RunID = current.RunID;
        // Gives each checkpoint burst a major of its own, from 100 to 163 for 16 threads with 4
        // bursts. Taking a number and sending it are separate steps, so a burst with 100 may
        // arrive after one with 101.
        const uint64_t major = nextMajor.fetch_add(1);
        const std::string m = std::to_string(major);
        struct Step {
          std::string phase;
          std::vector<AgentPlatformContentFrame> frames;
        };
        const std::vector<Step> steps = {
            {"start", {{m + "-0", "s"}}},
            {"content", {{m + "-1", "a"}, {m + "-2", "b"}, {m + "-3", "c"}}},
            {"end", {{m + "-4", ""}}},
        };
        for (const Step& step : steps) {
          in.Phase = step.phase;
          in.PlatformSSEID = step.frames.back().Cursor;
          in.Text = "";
          Result<ApplyAgentPlatformAssistantTextCheckpointResult> r =
              ApplyAgentPlatformAssistantTextCheckpoint(store_, ctx, current, in, step.frames,
                                                        builders_.Snapshot(), builders_.Delta());
          if (!r) {
            check(r.error(), burst + " " + step.phase);
          } else if (r->Applied && !r->Applied->Ignored) {
            ++applied;
          }
        }
      }
    });
  }
  // All workers must have ended before the list is read, since it is read here without the mutex.
  for (std::thread& th : threads) th.join();
  for (const std::string& u : unexpected) ADD_FAILURE() << u;
  EXPECT_GT(applied.load(), 0);

  const AgentPlatformTaskPO after = ReadTask("t1");
  EXPECT_EQ(after.Status, before.Status);
  // Streaming text moves the task's counters but leaves its status and revision alone.
  EXPECT_EQ(after.Revision, before.Revision);
  const std::vector<AgentPlatformActivityEventPO> events = Events("t1");
  ASSERT_FALSE(events.empty());
  for (size_t i = 0; i < events.size(); ++i) {
    // The first event must have number 1 and the next 2, so a duplicate or a skipped number fails
    // at the index where it occurs. The task's counter then equals the last number given out.
    ASSERT_EQ(events[i].TaskEventSeq, static_cast<int64_t>(i + 1));
  }
  EXPECT_EQ(after.NextEventSeq, static_cast<int64_t>(events.size()));
  EXPECT_EQ(after.LastEventSeq, after.NextEventSeq);
  const std::vector<AgentPlatformActivityPO> activities = Activities("t1");
  ASSERT_FALSE(activities.empty());
  int open = 0;
  for (size_t i = 0; i < activities.size(); ++i) {
    ASSERT_EQ(activities[i].ActivitySeq, static_cast<int64_t>(i + 1));
    if (activities[i].Status == "running" && !activities[i].ContentSealedAt) ++open;
  }
  EXPECT_EQ(after.NextActivitySeq, static_cast<int64_t>(activities.size()));
  // A start seals the burst that was open before it, so whatever the order, no more than one
  // activity can still be running and unsealed.
  EXPECT_LE(open, 1);
  // Every burst that was started has its message; the conversation followed the run's cursor.
  EXPECT_EQ(Messages("th-t1").size(), activities.size());
  const std::string cursor = ReadRun(current.RunID).LastPlatformSSEID;
  EXPECT_FALSE(cursor.empty());
  EXPECT_EQ(ReadConversation(current.ConversationID).LastPlatformSSEID, cursor);
}

}  // namespace
}  // namespace zelnor::database
