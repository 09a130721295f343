// Readers racing publications of the catalogue snapshot: a reader sees either a whole snapshot or
// none, never a half-built one, and a published snapshot always comes with its last-good copies.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "zelnor/capability/videomodels/videomodels.h"
#include "zelnor/capability/videomodels/videomodels_internal.h"

namespace zelnor::videomodels {
namespace {

// Runs first: the first readers after Init race the one build of the built-in snapshot.
TEST(SnapshotPublication, FirstReadersShareOneBuild) {
  Init();
  constexpr int kReaders = 8;
  std::vector<std::shared_ptr<const ResolvedSnapshot>> got(kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&got, i] {
      if (i % 2 == 0) {
        auto sections = lastGoodSectionState();
        ASSERT_NE(sections, nullptr);
        EXPECT_EQ(sections->Catalog.size(), 41u);
      }
      got[i] = Snapshot();
    });
  }
  for (auto& r : readers) r.join();
  ASSERT_NE(got[0], nullptr);
  EXPECT_EQ(got[0]->Catalog.size(), 41u);
  EXPECT_EQ(got[0]->Source, "static");
  for (const auto& s : got) EXPECT_EQ(s, got[0]);
  EXPECT_EQ(lastGood(), got[0]);
}

TEST(SnapshotPublication, ReadersRacingPublications) {
  // Two complete snapshots that differ in source and catalogue size.
  const auto built = std::make_shared<const ResolvedSnapshot>(buildStaticSnapshot());
  ResolvedSnapshot smaller = *built;
  smaller.Source = "explicit";
  smaller.Catalog.resize(10);
  const auto other = std::make_shared<const ResolvedSnapshot>(std::move(smaller));

  constexpr int kReaders = 8;
  constexpr int kPublications = 40;
  std::atomic<bool> done{false};
  std::atomic<int> seen{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      while (!done.load(std::memory_order_acquire)) {
        auto s = Snapshot();
        if (s == nullptr) continue;
        // A snapshot is whole: its source says which one it is.
        if (s->Source == "static") {
          EXPECT_EQ(s->Catalog.size(), 41u);
        } else {
          EXPECT_EQ(s->Source, "explicit");
          EXPECT_EQ(s->Catalog.size(), 10u);
        }
        EXPECT_EQ(s->ExecutionProfiles.size(), 38u);
        EXPECT_EQ(s->CatalogByDisplay.count(catalogKey("video", "wan-3")), 1u);
        // Whoever sees a snapshot sees the fall-backs, set before it.
        auto good = lastGood();
        auto sections = lastGoodSectionState();
        EXPECT_NE(good, nullptr);
        ASSERT_NE(sections, nullptr);
        EXPECT_EQ(sections->AccessRules.size(), 64u);
        seen.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::thread publisher([&] {
    for (int i = 0; i <= kPublications; ++i) publishSnapshot(i % 2 == 0 ? built : other);
    done.store(true, std::memory_order_release);
  });
  publisher.join();
  for (auto& r : readers) r.join();
  EXPECT_GT(seen.load(), 0);
  EXPECT_EQ(Snapshot(), built);
  EXPECT_EQ(lastGood(), built);
  EXPECT_EQ(Snapshot()->Catalog.size(), 41u);
}

}  // namespace
}  // namespace zelnor::videomodels
