// 32 connections stream reasoning into one task at once: chunks of the first reasoning (one of
// them seals it), status signals on runs of their own and steers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/timeline/taskstream/reasoning.h"
#include "zelnor/database/timeline/taskstream/stream_testing.h"

namespace zelnor::database {
namespace {

using testsupport::TaskStreamTest;

// The thread number fixes the role: 0 to 15 send text, 16 to 27 send signals, and the remaining
// four, 28 to 31, steer. All of them write to one task, so its event and activity numbers are
// contended throughout.
TEST_F(TaskStreamTest, ConcurrentReasoningNumbersWithoutGaps) {
  constexpr int kThreads = 32;
  constexpr int kChunkers = 16;    // threads 0..15 stream chunks on the task's run
  constexpr int kSignallers = 12;  // threads 16..27 signal on runs of their own
  constexpr int kSteps = 6;
  const AgentPlatformRunPO current = AddTask("t1");
  AddActivity("t1", "first-t1", "reasoning");
  // Only the signalling threads need runs of their own. The text threads must use the task's run,
  // since a chunk from another run is ignored.
  for (int t = kChunkers; t < kChunkers + kSignallers; ++t) {
    AgentPlatformRunPO run = current;
    run.RunID = "run-" + std::to_string(t);
    run.ClientRunID = "client-" + std::to_string(t);
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &run));
  }
  const AgentPlatformTaskPO before = ReadTask("t1");
  auto [ctx, cancel] = WithTimeout(ctx_, std::chrono::seconds(120));

  std::mutex mu;
  std::vector<std::string> unexpected;
  auto fail = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(mu);
    unexpected.push_back(what);
  };
  std::atomic<int> events{0};      // events the calls report
  std::atomic<int> textChunks{0};  // applied chunks that carried text
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const Time at = clock_.Now();
      for (int k = 0; k < kSteps; ++k) {
        const std::string id = std::to_string(t) + "-" + std::to_string(k);
        if (t < kChunkers) {
          // Thread 0 seals the first reasoning half way; later chunks are ignored.
          const bool seal = t == 0 && k == kSteps / 2;
          const std::string source = "chunk-" + id;
          Result<ApplyAgentPlatformFirstReasoningResult> r =
              ApplyAgentPlatformFirstReasoning(store_, ctx, "t1", current.RunID, source, "x", seal,
                                               at, builders_.Snapshot(), builders_.Delta());
          if (!r) {
            fail(source + ": " + r.error().Text());
            // The replay check is skipped after an error: a call that failed may have stored
            // nothing, and then a second send could rightly apply.
            continue;
          }
          if (!r->Ignored) {
            ++events;
            // The sealing chunk counts as well, because its text is appended before the seal is
            // set.
            ++textChunks;
          }
          // The same chunk again changes nothing.
          r = ApplyAgentPlatformFirstReasoning(store_, ctx, "t1", current.RunID, source, "x", seal,
                                               at, builders_.Snapshot(), builders_.Delta());
          if (!r || !r->Ignored) fail(source + " applied twice");
        } else if (t < kChunkers + kSignallers) {
          const std::string run = "run-" + std::to_string(t);
          // A start does nothing while the first reasoning is open, and the seal after it then
          // finds no segment. Both come back Ignored, so only errors are reported here.
          for (const char* step : {"start", "seal"}) {
            const std::string source = std::string(step) + "-" + id;
            const bool start = std::string(step) == "start";
            Result<ApplyAgentPlatformReasoningStatusSignalResult> r =
                ApplyAgentPlatformReasoningStatusSignal(store_, ctx, "t1", run, source, start,
                                                        !start, at, builders_.Snapshot());
            if (!r) {
              fail(source + ": " + r.error().Text());
            } else if (!r->Ignored) {
              ++events;
            }
          }
        } else {
          const std::string source = "steer-" + id;
          Result<std::vector<AgentPlatformActivityEventPO>> r =
              CloseRunningReasoningActivitiesForSteer(store_, ctx, "t1", source, at,
                                                      builders_.Snapshot());
          if (!r) {
            fail(source + ": " + r.error().Text());
          } else {
            // A steer reports one event per activity it closed, so it can add several at once or
            // none.
            events += static_cast<int>(r->size());
          }
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (const std::string& u : unexpected) ADD_FAILURE() << u;

  const AgentPlatformTaskPO after = ReadTask("t1");
  EXPECT_EQ(after.Status, before.Status);
  EXPECT_EQ(after.Revision, before.Revision);
  const std::vector<AgentPlatformActivityEventPO> stored = Events("t1");
  ASSERT_FALSE(stored.empty());
  // The tally comes from the callers and the rows from the database, so a lost write and an
  // unreported one both show up here.
  EXPECT_EQ(stored.size(), static_cast<size_t>(events.load()));
  for (size_t i = 0; i < stored.size(); ++i) {
    ASSERT_EQ(stored[i].TaskEventSeq, static_cast<int64_t>(i + 1));
  }
  EXPECT_EQ(after.NextEventSeq, static_cast<int64_t>(stored.size()));
  EXPECT_EQ(after.LastEventSeq, after.NextEventSeq);

  const std::vector<AgentPlatformActivityPO> activities = Activities("t1");
  EXPECT_EQ(after.NextActivitySeq, static_cast<int64_t>(activities.size()));
  // Gets an entry only for a run that still has an unsealed segment, so an empty map is a valid
  // outcome.
  std::map<std::string, int> openSegments;
  int reasoning = 0;
  for (size_t i = 0; i < activities.size(); ++i) {
    const AgentPlatformActivityPO& a = activities[i];
    ASSERT_EQ(a.ActivitySeq, static_cast<int64_t>(i + 1));
    ASSERT_EQ(a.Kind, "reasoning");
    // Counted before the presentation check so that the first reasoning takes number 1. The
    // activity in second place must then be "segment-2".
    ++reasoning;
    if (a.Presentation != "status_only") continue;
    // Numbered by the reasoning activities before it.
    EXPECT_EQ(a.SegmentID, "segment-" + std::to_string(reasoning)) << a.ActivityID;
    if (!a.ContentSealedAt) ++openSegments[a.RunID];
  }
  for (const auto& [run, open] : openSegments) {
    // A start is ignored while its run has an open segment, so two open ones would mean that two
    // starts were both applied.
    EXPECT_LE(open, 1) << run;
  }
  // Every applied chunk is in the first reasoning's text, once.
  const AgentPlatformActivityPO& first = activities.front();
  EXPECT_EQ(first.ActivityID, "first-t1");
  EXPECT_TRUE(first.ContentSealedAt.has_value());
  // The counter rises by one for each applied chunk with text, so a lost or doubled append shows
  // here as well as in the text length.
  EXPECT_EQ(first.LastSourceChunkSeq, textChunks.load());
  EXPECT_EQ(first.ContentText, std::string(static_cast<size_t>(textChunks.load()), 'x'));
}

}  // namespace
}  // namespace zelnor::database
