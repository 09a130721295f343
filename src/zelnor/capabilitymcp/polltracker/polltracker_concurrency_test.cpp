// Many threads on one tracker: counts stay exact on a shared key and the table never outgrows its
// bound while 32 threads fill it. Built with ThreadSanitizer by scripts/test.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "zelnor/capabilitymcp/polltracker/polltracker.h"
#include "zelnor/capabilitymcp/polltracker/polltracker_internal.h"

namespace zelnor::capabilitymcp {
namespace {

constexpr int kPollThreads = 32;

TEST(PollTrackerConcurrencyTest, SharedKeyCountsEveryRead) {
  pollStateTracker tracker;
  const Time now = Time::FromUnix(1'700'000'000, 0);
  constexpr int kReads = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kPollThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kReads; ++i) tracker.observe("task:1:ws:app:shared", "f", now);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(tracker.observe("task:1:ws:app:shared", "f", now), kPollThreads * kReads + 1);
}

TEST(PollTrackerConcurrencyTest, ThirtyTwoThreadsFillingTheTableKeepItBounded) {
  pollStateTracker tracker;
  const Time start = Time::FromUnix(1'700'000'000, 0);
  constexpr int kKeysPerThread = 256;  // 8,192 keys in all: eight tables' worth
  std::atomic<size_t> largest{0};
  std::atomic<int> bad_counts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kPollThreads; ++t) {
    threads.emplace_back([&, t] {
      const capabilityauth::Principal caller;
      for (int i = 0; i < kKeysPerThread; ++i) {
        const Time now = start.Add(std::chrono::milliseconds(i));
        capabilitytasks::Task task;
        task.TaskID = "t" + std::to_string(t) + "-" + std::to_string(i);
        task.Status = "running";
        task.PollAfterSeconds = 2;
        // Three reads of a key of its own; any of them may be evicted by the other threads, so
        // the count is 1 to 3 and the delay follows it.
        for (int read = 0; read < 3; ++read) {
          capabilitytasks::Task got = tracker.applyTaskPollThrottling(caller, task, now);
          if (got.PollAfterSeconds != 2 && got.PollAfterSeconds != 4 && got.PollAfterSeconds != 8) {
            bad_counts++;
          }
        }
        if (i % 16 == 0) tracker.forget(pollTrackerKey(caller, kPollKindTask, task.TaskID));
        size_t seen = tracker.size();
        size_t prev = largest.load();
        while (seen > prev && !largest.compare_exchange_weak(prev, seen)) {
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad_counts.load(), 0);
  EXPECT_LE(largest.load(), kPollTrackerCapacity);
  EXPECT_LE(tracker.size(), kPollTrackerCapacity);
  EXPECT_GT(tracker.size(), kPollTrackerCapacity / 2);
}

TEST(PollTrackerConcurrencyTest, DefaultTrackerFromManyThreads) {
  const Time now = Time::FromUnix(1'700'000'000, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kPollThreads; ++t) {
    threads.emplace_back([&, t] {
      capabilitygeneration::View view;
      view.GenerationID = "concurrent-" + std::to_string(t);
      view.PollAfterSeconds = 1;
      for (int i = 0; i < 50; ++i) {
        DefaultPollTracker().applyGenerationPollThrottling(capabilityauth::Principal(), view, now);
      }
      view.PollAfterSeconds = 0;
      DefaultPollTracker().applyGenerationPollThrottling(capabilityauth::Principal(), view, now);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(DefaultPollTracker().size(), 0u);
}

}  // namespace
}  // namespace zelnor::capabilitymcp
