/*
 * Covers the shared slot tables, SlotTable's taking and waiting, LIKE escaping and the gallery
 * label maps of state.h. The waiting tests drive both ways out of Take's loop: a slot given back
 * and a context that has ended. Threads are joined before their results are read.
 */
#include "zelnor/database/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zelnor::database {
namespace {

TEST(SlotTableTest, PackageTablesHaveTheirSizes) {
  EXPECT_EQ(adAgentScheduleCreateLocks().size(), 64u);
  EXPECT_EQ(localUploadLocks().size(), 256u);
  // Both calls must reach one object, since callers can exclude each other only through the same
  // slots.
  EXPECT_EQ(&adAgentScheduleCreateLocks(), &adAgentScheduleCreateLocks());
}

TEST(SlotTableTest, TakeAndGive) {
  SlotTable slots(4);
  const Context ctx = Context::Background();
  ASSERT_TRUE(slots.Take(ctx, 0).ok());
  // Other slots are independent.
  ASSERT_TRUE(slots.Take(ctx, 1).ok());
  ASSERT_TRUE(slots.Take(ctx, 3).ok());
  slots.Give(0);
  ASSERT_TRUE(slots.Take(ctx, 0).ok());
  slots.Give(0);
  slots.Give(1);
  slots.Give(3);
}

TEST(SlotTableTest, IndexOutOfRangeFails) {
  SlotTable slots(2);
  EXPECT_FALSE(slots.Take(Context::Background(), 2).ok());
  slots.Give(2);  // ignored
}

TEST(SlotTableTest, AWaiterGetsTheSlotOnlyAfterItIsGivenBack) {
  SlotTable slots(2);
  const Context ctx = Context::Background();
  ASSERT_TRUE(slots.Take(ctx, 1).ok());
  std::atomic<bool> given{false};
  std::atomic<bool> taken_before_give{false};
  Status waiter_status;
  std::thread waiter([&] {
    waiter_status = slots.Take(ctx, 1);
    if (!given.load()) taken_before_give = true;
  });
  // The flag goes up before the slot is freed, so a waiter that returns properly cannot find it
  // still false.
  given = true;
  slots.Give(1);
  waiter.join();
  EXPECT_TRUE(waiter_status.ok());
  EXPECT_FALSE(taken_before_give.load());
  slots.Give(1);
}

TEST(SlotTableTest, CancellingTheContextStopsTheWait) {
  SlotTable slots(1);
  ASSERT_TRUE(slots.Take(Context::Background(), 0).ok());
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status waiter_status;
  std::thread waiter([&, c = ctx] { waiter_status = slots.Take(c, 0); });
  // If Take is already waiting, this runs the callback it registered, which wakes it to see the
  // context's error. If Take comes later, its loop finds the error before it waits.
  cancel();
  waiter.join();
  ASSERT_FALSE(waiter_status.ok());
  EXPECT_TRUE(waiter_status.error().Is(context::Canceled));

  // The slot is still held by its first holder: a done context cannot take it.
  Status again = slots.Take(ctx, 0);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(context::Canceled));
  slots.Give(0);
  EXPECT_TRUE(slots.Take(Context::Background(), 0).ok());
  slots.Give(0);
}

TEST(SlotTableTest, DeadlineStopsTheWait) {
  SlotTable slots(1);
  ASSERT_TRUE(slots.Take(Context::Background(), 0).ok());
  // Due at once, so Take's timed wait cannot last and the loop leaves by the context's error.
  auto [ctx, cancel] = WithDeadline(Context::Background(), Context::Clock::now());
  Status st = slots.Take(ctx, 0);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(context::DeadlineExceeded));
  slots.Give(0);
}

TEST(SlotTableTest, ManyWaitersEachGetTheSlotOnce) {
  SlotTable slots(1);
  const Context ctx = Context::Background();
  // Counts the threads between Take and Give over 8 times 50, or 400, takes; two counted holders
  // at once would lift the maximum to 2.
  std::atomic<int> holders{0};
  std::atomic<int> max_holders{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 50; ++n) {
        ASSERT_TRUE(slots.Take(ctx, 0).ok());
        int now = ++holders;
        int seen = max_holders.load();
        while (now > seen && !max_holders.compare_exchange_weak(seen, now)) {
        }
        // Must come before Give, or the next holder's increment could include this thread and
        // report a false overlap.
        --holders;
        slots.Give(0);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(max_holders.load(), 1);
}

TEST(LikeEscaperTest, EscapesBackslashPercentAndUnderscoreOnce) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The literals double each backslash. The input 50%_off\now has three special characters, so it
  // grows from 11 characters to 14. In the last case no byte of the Chinese text equals one of the
  // three, so only the underscore changes.
  const Case cases[] = {
      {"", ""},           {"plain words", "plain words"}, {"100%", "100\\%"},
      {"a_b", "a\\_b"},   {"c:\\dir", "c:\\\\dir"},       {"50%_off\\now", "50\\%\\_off\\\\now"},
      {"\\%", "\\\\\\%"}, {"%%__", "\\%\\%\\_\\_"},       {"营销_广告", "营销\\_广告"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(templateSearchLikeEscaper.Replace(c.in), c.want) << c.in;
  }
}

TEST(GalleryStateTest, PublicLabels) {
  const auto& labels = galleryPublicLabels();
  // With eight entries and eight distinct keys checked below, an added or missing label fails.
  ASSERT_EQ(labels.size(), 8u);
  using Labels = std::array<std::string, 2>;
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(labels.at("marketing_ads"), (Labels{"Marketing Ads", "营销广告"}));
  EXPECT_EQ(labels.at("cinematic_story"), (Labels{"Cinematic Story", "横屏剧情"}));
  EXPECT_EQ(labels.at("drama_story"), (Labels{"Micro Drama", "微短剧"}));
  EXPECT_EQ(labels.at("ugc_shorts"), (Labels{"UGC Shorts", "电商社媒"}));
  EXPECT_EQ(labels.at("explainer_avatar"), (Labels{"Explainer Avatar", "解说与数字人"}));
  EXPECT_EQ(labels.at("website"), (Labels{"Design Website Elements", "网页设计素材"}));
  EXPECT_EQ(labels.at("video"), (Labels{"Video", "视频"}));
  EXPECT_EQ(labels.at("image"), (Labels{"Image", "图片"}));
  EXPECT_TRUE(tvSearchAliases().empty());
}

}  // namespace
}  // namespace zelnor::database
