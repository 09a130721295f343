// Concurrent numbering and activation of one shot scope, one connection per caller. Every locked
// operation takes the scope lock first and row locks only after it, so none of them waits on rows
// another holds; these tests show unique numbers, at most one active row and no deadlock.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/publishing/storyboards/shot_versions.h"

namespace zelnor::database {
namespace {

// Also the highest number expected from an empty scope, where 32 creations must give 1 to 32. Half
// of them, those with an even index, ask for the active mark.
constexpr int kNumberers = 32;

class ShotVersionRaceTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A fatal failure in the base set-up returns from that function alone, so without this check
    // the lines below would go on with a session that may not exist.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = Database(db_, false);
    Status st = EnsureShotResourceVersionsTable(&store_);
    ZELNOR_ASSERT_OK(st);
  }

  // Gives each caller a session whose pool holds a single connection. A failed open is recorded
  // and left out, so the result can be shorter than n; callers check its size before they index
  // it.
  std::vector<Database> Connections(int n) {
    std::vector<Database> out;
    for (int i = 0; i < n; ++i) {
      orm::Options options;
      options.max_open = 1;
      Result<orm::Session> s = OpenSession(options);
      ZELNOR_EXPECT_OK(s);
      if (s) out.emplace_back(*s, false);
    }
    return out;
  }

  // Starts n threads that wait at a latch, so the calls to fn begin together once the last has
  // arrived. fn runs concurrently and must guard what it shares; the joins keep start and fn alive
  // for as long as the threads use them.
  static void RunAll(int n, const std::function<void(int)>& fn) {
    std::latch start(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        fn(i);
      });
    }
    for (std::thread& t : threads) t.join();
  }

  std::vector<ShotResourceVersionPO> Scope() {
    Result<std::vector<ShotResourceVersionPO>> rows =
        GetShotResourceVersionsByType(store_, ctx_, "p", "shot", "image");
    ZELNOR_EXPECT_OK(rows);
    return rows.value_or(std::vector<ShotResourceVersionPO>{});
  }

  // Leaves ID and VersionNumber for the store to fill in; an even i asks for the active mark.
  static ShotResourceVersionPO Next(int i) {
    ShotResourceVersionPO v;
    v.ProjectID = "p";
    v.ShotName = "shot";
    v.ResourceID = "res-" + std::to_string(i);
    v.ResourceType = "image";
    v.IsActive = i % 2 == 0;
    return v;
  }

  const Context ctx_ = Context::Background();
  Database store_;
};

TEST_F(ShotVersionRaceTest, ThirtyTwoCreatorsNumberOneToThirtyTwo) {
  std::vector<Database> dbs = Connections(kNumberers);
  ASSERT_EQ(dbs.size(), static_cast<size_t>(kNumberers));
  std::mutex mu;
  std::vector<int64_t> markedCommitOrder;  // numbers of the marked creations, in commit order
  std::atomic<int> failures{0};
  RunAll(kNumberers, [&](int i) {
    ShotResourceVersionPO v = Next(i);
    Status st = CreateNextShotResourceVersion(dbs[i], ctx_, &v);
    if (!st.ok()) {
      ++failures;
      return;
    }
    // The number is taken under the scope lock, so number order is commit order.
    std::lock_guard<std::mutex> lock(mu);
    if (v.IsActive) markedCommitOrder.push_back(v.VersionNumber);
  });
  EXPECT_EQ(failures.load(), 0);
  std::set<int64_t> numbers;
  std::vector<int64_t> active;
  for (const ShotResourceVersionPO& r : Scope()) {
    numbers.insert(r.VersionNumber);
    if (r.IsActive) active.push_back(r.VersionNumber);
  }
  // 32 distinct whole numbers with 1 as the lowest and 32 as the highest leave no gap.
  EXPECT_EQ(numbers.size(), static_cast<size_t>(kNumberers));
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), kNumberers);
  ASSERT_EQ(active.size(), 1u);
  int64_t lastMarked = 0;
  // Threads push after their call has returned, in whatever order they reach the mutex, so the
  // last marked creation is the largest number, not the last element.
  for (int64_t n : markedCommitOrder) lastMarked = std::max(lastMarked, n);
  EXPECT_EQ(active[0], lastMarked);
}

TEST_F(ShotVersionRaceTest, MixedWithCompletionsAndActivationsNeverTwoActive) {
  // A few versions to complete and activate.
  std::vector<std::string> pending;
  for (int i = 0; i < 8; ++i) {
    ShotResourceVersionPO v = Next(100 + i);
    v.IsActive = false;
    ZELNOR_ASSERT_OK(CreateNextShotResourceVersion(store_, ctx_, &v));
    pending.push_back(v.ID);
  }
  // Indexes 32 to 47: the even ones complete pending[0] to pending[7], the odd ones activate
  // number 1 + i % 8, so 33 picks 2 and 39 picks 8. All these numbers exist from the seeding.
  constexpr int kOthers = 16;
  std::vector<Database> dbs = Connections(kNumberers + kOthers);
  ASSERT_EQ(dbs.size(), static_cast<size_t>(kNumberers + kOthers));
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  std::atomic<int> twoActive{0};
  // One COUNT sees one snapshot, so a result above 1 means that two active rows were committed at
  // the same time.
  std::thread watcher([&] {
    Result<orm::Session> s = OpenSession();
    if (!s) return;
    while (!stop.load()) {
      int64_t count = 0;
      Result<bool> read =
          s->Model<ShotResourceVersionPO>()
              .Where("project_id = ? AND shot_name = ? AND resource_type = ? AND is_active = ?",
                     "p", "shot", "image", true)
              .Select("COUNT(*)")
              .ScanRow(ctx_, &count);
      if (read && count > 1) ++twoActive;
    }
  });
  RunAll(kNumberers + kOthers, [&](int i) {
    const Database& db = dbs[i];
    Status st;
    if (i < kNumberers) {
      ShotResourceVersionPO v = Next(i);
      st = CreateNextShotResourceVersion(db, ctx_, &v);
    } else if (i % 2 == 0) {
      st = CompleteShotResourceVersionGenerateAndActivate(db, ctx_, pending[(i - kNumberers) / 2],
                                                          "done-" + std::to_string(i), "done", "");
    } else {
      st = SetActiveShotResourceVersion(db, ctx_, "p", "shot", "image", 1 + i % 8);
    }
    if (!st.ok()) {
      ADD_FAILURE() << i << ": " << st.error().Text();
      ++failures;
    }
  });
  // Set after the callers are joined, so the watcher polls for the whole run; it must be joined
  // before the locals it refers to go away.
  stop = true;
  watcher.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(twoActive.load(), 0);
  std::set<int64_t> numbers;
  int active = 0;
  for (const ShotResourceVersionPO& r : Scope()) {
    numbers.insert(r.VersionNumber);
    active += r.IsActive;
  }
  // 8 seeded and 32 created versions end at 40; completions and activations take no number of
  // their own.
  EXPECT_EQ(numbers.size(), static_cast<size_t>(kNumberers + 8));
  EXPECT_EQ(*numbers.rbegin(), kNumberers + 8);
  EXPECT_LE(active, 1);
}

}  // namespace
}  // namespace zelnor::database
