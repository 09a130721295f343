// Concurrent writers, one connection each. The resource list edits lock one storyboard row each
// (the only row lock they take), so there is no lock order to keep; these tests show that
// concurrent edits lose nothing, that the compare-and-set lets one writer win, and that two scope
// backfills converge.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/publishing/storyboards/documents.h"
#include "zelnor/database/publishing/storyboards/records.h"
#include "zelnor/database/publishing/storyboards/schema.h"

namespace zelnor::database {
namespace {

// Sizes the connections, the threads and the start latch alike. The latch opens only after this
// many arrivals, so starting fewer threads than it counts would leave them all waiting.
constexpr int kWriters = 16;

class StoryboardRaceTest : public testsupport::PostgresSessionTest {
 protected:
  // A return from the base SetUp does not end this one, so a skipped or failed base is checked
  // before db_ is used.
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = db_.AutoMigrate<StoryboardPO, StoryboardTrackPO, ResourceVersionPO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    // Each writer gets its own session limited to one connection, so the writers contend inside
    // the database and not for a shared pool.
    for (int i = 0; i < kWriters; ++i) {
      orm::Options options;
      options.max_open = 1;
      Result<orm::Session> s = OpenSession(options);
      ZELNOR_ASSERT_OK(s);
      writers_.emplace_back(*s, false);
    }
    // The row that the list and compare-and-set tests edit. Its revision starts at 0, and the
    // revisions they expect count from there.
    StoryboardPO sb;
    sb.ID = "sb";
    sb.ProjectID = "p";
    sb.ThreadID = "t";
    ZELNOR_ASSERT_OK(CreateStoryboard(Database(db_, false), ctx_, &sb));
  }

  // Runs fn(i) on every writer at once.
  void RunWriters(const std::function<void(int)>& fn) {
    // Every thread blocks here until the last one has arrived, which makes the calls overlap
    // instead of running in the order the threads were started.
    std::latch start(kWriters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        fn(i);
      });
    }
    // Joining before the return keeps fn and the latch, both captured by reference, alive for as
    // long as a thread can use them.
    for (std::thread& t : threads) t.join();
  }

  // A failed read is recorded without stopping the test, and the caller then compares against an
  // empty record.
  StoryboardPO Read() {
    Result<StoryboardPO> got = GetStoryboard(Database(db_, false), ctx_, "sb");
    ZELNOR_EXPECT_OK(got);
    return got.value_or(StoryboardPO{});
  }

  const Context ctx_ = Context::Background();
  std::vector<Database> writers_;
};

TEST_F(StoryboardRaceTest, ListEditsLoseNothingAndCountEveryBump) {
  std::atomic<int> failures{0};
  RunWriters([&](int i) {
    const Database& db = writers_[i];
    const std::string w = "w" + std::to_string(i) + "-";
    for (int k = 0; k < 4; ++k) {
      if (!AddResourceIDToStoryboard(db, ctx_, "sb", w + std::to_string(k)).ok()) ++failures;
    }
    // Only x and y are new, since 0 was added by the loop above, yet the whole batch counts as one
    // bump.
    const std::vector<std::string> more{w + "x", w + "y", w + "0"};
    if (!AddResourceIDsToStoryboard(db, ctx_, "sb", more).ok()) ++failures;
    const std::vector<std::string> gone{w + "1", w + "y"};
    if (!RemoveResourceIDsFromStoryboard(db, ctx_, "sb", gone).ok()) ++failures;
    if (!AddResourceIDToStoryboard(db, ctx_, "sb", w + "0").ok()) ++failures;  // present: no bump
  });
  EXPECT_EQ(failures.load(), 0);
  StoryboardPO sb = Read();
  std::vector<std::string> list = sb.ResourceIDList.items.value_or(std::vector<std::string>{});
  // The writers interleave differently on each run, so only the set of ids can be compared, not
  // their order.
  std::sort(list.begin(), list.end());
  std::vector<std::string> want;
  for (int i = 0; i < kWriters; ++i) {
    const std::string w = "w" + std::to_string(i) + "-";
    // Of 0 to 3, x and y, the removal took 1 and y. Four ids per writer remain, 64 in all.
    for (const char* k : {"0", "2", "3", "x"}) want.push_back(w + k);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(list, want);
  // With 16 writers this is 96. A lost update would leave it lower, and a bump for the id already
  // present would raise it.
  EXPECT_EQ(sb.DocumentRevision, kWriters * 6);  // 4 adds, 1 batch, 1 removal each
}

TEST_F(StoryboardRaceTest, OneCompareAndSetWins) {
  // Three touches take the revision from 0 to 3, the value every writer below passes as the one it
  // expects.
  for (int i = 0; i < 3; ++i) {
    ZELNOR_ASSERT_OK(TouchStoryboard(Database(db_, false), ctx_, "sb", clock_.Now()));
  }
  std::atomic<int> applied{0};
  std::atomic<int> failures{0};
  RunWriters([&](int i) {
    StoryboardDocumentUpdate update;
    update.Duration = i;
    update.Title = "writer " + std::to_string(i);
    update.UpdatedAt = clock_.Now();
    Result<bool> r = UpdateStoryboardDocument(writers_[i], ctx_, "sb", update, 3);
    // Losing the race is a successful call that yields false, so errors and lost races are counted
    // apart.
    if (!r) {
      ++failures;
    } else if (*r) {
      ++applied;
    }
  });
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(applied.load(), 1);
  StoryboardPO sb = Read();
  EXPECT_EQ(sb.DocumentRevision, 4);
  // Title and duration both come from the same writer number, so a row mixing two writers' updates
  // would fail here.
  EXPECT_EQ(sb.Title, "writer " + std::to_string(static_cast<int>(sb.Duration)));
}

TEST_F(StoryboardRaceTest, TwoBackfillsEndEqual) {
  std::vector<ResourceVersionPO> rows;
  // Each of the 300 clips gets versions 1 and 2: v5 and v305 both belong to c5. StoryboardID stays
  // unset, which is what the backfill has to fill.
  for (int i = 0; i < 600; ++i) {
    ResourceVersionPO v;
    v.ID = "v" + std::to_string(i);
    v.ClipID = "c" + std::to_string(i % 300);
    v.ResourceID = "r";
    v.ResourceType = "video";
    v.VersionNumber = 1 + i / 300;
    rows.push_back(v);
  }
  ZELNOR_ASSERT_OK(db_.CreateInBatches(ctx_, &rows, 300));
  // Track t holds clips 10t to 10t+9 and belongs to storyboard t % 3, so track 4 places c40 to c49
  // on sb-1.
  for (int t = 0; t < 30; ++t) {
    StoryboardTrackPO track;
    track.ID = "t" + std::to_string(t);
    track.StoryboardID = "sb-" + std::to_string(t % 3);
    track.Type = "video";
    std::string clips = "[";
    for (int c = t * 10; c < t * 10 + 10; ++c) {
      clips +=
          (clips.size() > 1 ? "," : "") + std::string(R"({"id":"c)") + std::to_string(c) + "\"}";
    }
    if (t == 29) clips += R"(,{"id":"c0"})";  // c0 is held by sb-0 and sb-2
    track.ClipInfo = orm::Json(clips + "]");
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &track));
  }
  std::latch start(2);
  Status results[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes only its own slot, and the slots are read after the joins, so no lock
      // is needed.
      results[i] = EnsureResourceVersionStoryboardScope(&writers_[i], ctx_);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const Status& st : results) ZELNOR_EXPECT_OK(st);
  std::vector<ResourceVersionPO> got;
  ZELNOR_ASSERT_OK(db_.Model<ResourceVersionPO>().Find(ctx_, &got));
  ASSERT_EQ(got.size(), 600u);
  for (const ResourceVersionPO& v : got) {
    const int clip = std::stoi(v.ClipID.substr(1));
    // Two storyboards hold c0, so neither can be chosen and both its versions must stay without
    // one.
    if (clip == 0) {
      EXPECT_FALSE(v.StoryboardID.has_value()) << v.ID;
    } else {
      // Clip 45 lies on track 4, and 4 % 3 gives sb-1. A version left unscoped reads as an empty
      // string and fails the comparison.
      EXPECT_EQ(v.StoryboardID.value_or(""), "sb-" + std::to_string((clip / 10) % 3)) << v.ID;
    }
  }
}

}  // namespace
}  // namespace zelnor::database
