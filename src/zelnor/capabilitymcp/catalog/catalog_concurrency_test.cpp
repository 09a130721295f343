/*
 * Builds one catalogue on the main thread, then has several threads rebuild it in repeated rounds
 * and compares each build's raw definitions, order included, with that first list. The workers
 * only record what they got; the assertions run on the main thread after the joins.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/capabilitymcp/catalog/catalog.h"

namespace zelnor::capabilitymcp {
namespace {

// Calls share nothing: eight threads building the catalogue at once all get the same list.
TEST(DefaultPublicToolsConcurrency, EightThreadsGetTheSameCatalogue) {
  auto reference = DefaultPublicTools();
  ZELNOR_ASSERT_OK(reference);
  std::vector<std::string> want;
  for (const mcp::Tool& t : *reference) want.push_back(t.raw);

  constexpr int kThreads = 8;
  constexpr int kRounds = 3;
  std::vector<std::vector<std::string>> got(kThreads * kRounds);
  std::vector<std::string> errors(kThreads * kRounds);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round) {
        auto tools = DefaultPublicTools();
        // Each build has a slot to itself, so the threads write without a lock: thread 2 in round
        // 1 takes 2 * 3 + 1 = 7, out of 0 to 23.
        int slot = i * kRounds + round;
        if (!tools) {
          errors[slot] = tools.error().Text();
          continue;
        }
        for (const mcp::Tool& t : *tools) got[slot].push_back(t.raw);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t slot = 0; slot < got.size(); ++slot) {
    EXPECT_EQ(errors[slot], "") << slot;
    EXPECT_EQ(got[slot], want) << slot;
  }
}

}  // namespace
}  // namespace zelnor::capabilitymcp
