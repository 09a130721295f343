// Compilations on many threads at once share only the built-in catalogue and the mention pattern,
// both read-only once built: each thread's plan bytes equal the serial ones.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "zelnor/workflow/compile_testing.h"
#include "zelnor/workflow/compiler.h"

namespace zelnor::workflow {
namespace {

TEST(CompileConcurrencyTest, EightThreadsGiveTheSerialBytes) {
  // The end-to-end fixtures and generated graphs: different drafts on different threads.
  std::vector<GraphDraft> drafts;
  for (const std::string& name : testsupport::CompileFixtureNames()) {
    auto draft = testsupport::DraftFromJSON(
        testsupport::CompileReadFile(testsupport::CompileFixtureDir() / (name + ".draft.json")));
    ASSERT_TRUE(draft) << name;
    drafts.push_back(std::move(*draft));
  }
  for (uint64_t seed = 1; seed <= 10; ++seed) {
    drafts.push_back(testsupport::RandomCompileDraft(seed, 40 + seed * 7, 2.0, false));
  }
  const CompileOption option{"wf-concurrent", 3};
  // The serial bytes come first, on this thread, before the catalogue is shared.
  std::vector<std::string> serial;
  for (const GraphDraft& draft : drafts) {
    auto got = CompileGraphDraft(&draft, &option);
    ASSERT_TRUE(got) << got.error().Text();
    serial.push_back(EncodeCompiledPlan(got->Plan).value() + " " + got->Checksum);
  }

  constexpr int kThreads = 8;
  constexpr int kRounds = 4;
  std::vector<std::vector<std::string>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (size_t i = 0; i < drafts.size(); ++i) {
          const GraphDraft& draft = drafts[(i + static_cast<size_t>(t)) % drafts.size()];
          auto got = CompileGraphDraft(&draft, &option);
          seen[t].push_back(got ? EncodeCompiledPlan(got->Plan).value() + " " + got->Checksum
                                : got.error().Text());
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), drafts.size() * kRounds);
    for (size_t k = 0; k < seen[t].size(); ++k) {
      const size_t i = k % drafts.size();
      EXPECT_EQ(seen[t][k], serial[(i + static_cast<size_t>(t)) % drafts.size()]) << t << " " << k;
    }
  }
}

}  // namespace
}  // namespace zelnor::workflow
