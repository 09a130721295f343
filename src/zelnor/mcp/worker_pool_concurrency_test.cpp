// Submitters on several threads racing the pool's close: every accepted request runs exactly once,
// no refused one runs, and Close returns with every worker joined.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "zelnor/mcp/transport.h"
#include "zelnor/mcp/worker_pool.h"

namespace zelnor::mcp {
namespace {

TEST(WorkerPoolConcurrencyTest, SubmittersRacingTheCloseLoseNothing) {
  constexpr int kSubmitters = 8;
  constexpr int kEach = 2000;
  for (int round = 0; round < 4; ++round) {
    WorkerPool pool({.max_workers = 4, .max_queued = 8});
    std::vector<std::atomic<int>> runs(kSubmitters * kEach);
    std::vector<std::vector<char>> accepted(kSubmitters, std::vector<char>(kEach, 0));
    std::atomic<int> submitted{0};
    std::vector<std::thread> submitters;
    for (int s = 0; s < kSubmitters; ++s) {
      submitters.emplace_back([&, s] {
        for (int i = 0; i < kEach; ++i) {
          const int slot = s * kEach + i;
          Status st = pool.Submit(Context::Background(), [&runs, slot] { ++runs[slot]; });
          if (st.ok()) {
            accepted[s][i] = 1;
          } else {
            EXPECT_TRUE(st.error().Is(ErrClosed));
          }
          ++submitted;
        }
      });
    }
    // Close part-way through (at a different point each round).
    while (submitted.load() < (round + 1) * kSubmitters * kEach / 5) std::this_thread::yield();
    pool.Close();
    for (std::thread& t : submitters) t.join();
    EXPECT_EQ(pool.workers(), 0u);
    for (int s = 0; s < kSubmitters; ++s) {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_EQ(runs[s * kEach + i].load(), accepted[s][i] ? 1 : 0) << s << " " << i;
      }
    }
  }
}

}  // namespace
}  // namespace zelnor::mcp
