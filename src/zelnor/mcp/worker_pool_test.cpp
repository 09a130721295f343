#include "zelnor/mcp/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/mcp/mcp_testing.h"
#include "zelnor/mcp/transport.h"

namespace zelnor::mcp {
namespace {

using testsupport::Event;

// Waits (bounded) until every started worker waits for work.
bool SettlesIdle(const WorkerPool& pool) {
  for (int i = 0; i < 30000; ++i) {
    if (pool.idle() == pool.workers()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(WorkerPoolTest, OneWorkerStartsWorkInTheOrderSubmitted) {
  std::vector<int> order;
  std::mutex mu;
  WorkerPool pool({.max_workers = 1, .max_queued = 64});
  for (int i = 0; i < 50; ++i) {
    ZELNOR_ASSERT_OK(pool.Submit(Context::Background(), [&, i] {
      std::lock_guard<std::mutex> lock(mu);
      order.push_back(i);
    }));
  }
  pool.Close();
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(pool.workers(), 0u);  // joined
}

TEST(WorkerPoolTest, AnIdleWorkerTakesTheNextRequest) {
  WorkerPool pool({.max_workers = 64, .max_queued = 64});
  for (int i = 0; i < 100; ++i) {
    Event done;
    ZELNOR_ASSERT_OK(pool.Submit(Context::Background(), [&] { done.Signal(); }));
    ASSERT_TRUE(done.Wait());
    ASSERT_TRUE(SettlesIdle(pool));
  }
  EXPECT_EQ(pool.workers(), 1u);
}

TEST(WorkerPoolTest, BusyWorkersStartMoreUpToTheLimit) {
  WorkerPool pool({.max_workers = 3, .max_queued = 8});
  Event gate;
  std::atomic<int> running{0};
  for (int i = 0; i < 5; ++i) {
    ZELNOR_ASSERT_OK(pool.Submit(Context::Background(), [&] {
      ++running;
      gate.Wait();
    }));
  }
  EXPECT_EQ(pool.workers(), 3u);
  gate.Signal();
  pool.Close();
  EXPECT_EQ(running.load(), 5);
}

TEST(WorkerPoolTest, AFullQueueHoldsTheSubmitterBack) {
  WorkerPool pool({.max_workers = 1, .max_queued = 1});
  Event gate;
  std::vector<char> ran;
  std::mutex mu;
  auto record = [&](char c) {
    std::lock_guard<std::mutex> lock(mu);
    ran.push_back(c);
  };
  ZELNOR_ASSERT_OK(pool.Submit(Context::Background(), [&] {
    gate.Wait();
    record('a');
  }));
  ZELNOR_ASSERT_OK(pool.Submit(Context::Background(), [&] { record('b'); }));

  // The queue is full: a submission with a context that ends while it waits is refused, unrun.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> returned{false};
  Status refused;
  std::thread waiter([&, ctx = ctx] {
    refused = pool.Submit(ctx, [&] { record('x'); });
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());
  cancel();
  waiter.join();
  EXPECT_TRUE(refused.error().Is(context::Canceled));

  // A patient submitter gets in once the first request is done.
  Status accepted;
  std::thread submitter(
      [&] { accepted = pool.Submit(Context::Background(), [&] { record('c'); }); });
  gate.Signal();
  submitter.join();
  ZELNOR_EXPECT_OK(accepted);
  pool.Close();
  EXPECT_EQ(std::string(ran.begin(), ran.end()), "abc");
}

TEST(WorkerPoolTest, CloseRunsWhatIsQueuedAndRefusesTheRest) {
  WorkerPool pool({.max_workers = 1, .max_queued = 1});
  Event gate;
  std::atomic<int> ran{0};
  ZELNOR_ASSERT_OK(pool.Submit(Context::Background(), [&] {
    gate.Wait();
    ++ran;
  }));
  ZELNOR_ASSERT_OK(pool.Submit(Context::Background(), [&] { ++ran; }));
  Status waiting;
  std::thread submitter([&] { waiting = pool.Submit(Context::Background(), [&] { ran += 100; }); });
  std::thread closer([&] { pool.Close(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  gate.Signal();
  closer.join();
  submitter.join();
  EXPECT_EQ(ran.load() % 100, 2);  // both accepted requests ran
  if (!waiting.ok()) {
    EXPECT_TRUE(waiting.error().Is(ErrClosed));
    EXPECT_EQ(ran.load(), 2);
  }
  EXPECT_TRUE(pool.Submit(Context::Background(), [&] { ran += 1000; }).error().Is(ErrClosed));
  EXPECT_LT(ran.load(), 1000);
  pool.Close();  // again: nothing to do
}

}  // namespace
}  // namespace zelnor::mcp
