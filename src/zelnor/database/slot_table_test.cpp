/*
 * Checks SlotTable from one thread and from several: exclusive holding, index bounds, handover to
 * a waiter, and waits ended by a cancelled or expired context. Each test builds its own table, so
 * a slot left held cannot affect the next test. Waiters' results are plain variables, read only
 * after join.
 */
#include "zelnor/database/slot_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/status_matchers.h"

namespace zelnor::database {
namespace {

TEST(SlotTableTest, TakeAndGive) {
  SlotTable slots(4);
  const Context ctx = Context::Background();
  ZELNOR_ASSERT_OK(slots.Take(ctx, 0));
  // Other slots are independent.
  ZELNOR_ASSERT_OK(slots.Take(ctx, 1));
  ZELNOR_ASSERT_OK(slots.Take(ctx, 3));
  slots.Give(0);
  ZELNOR_ASSERT_OK(slots.Take(ctx, 0));
  slots.Give(0);
  slots.Give(1);
  slots.Give(3);
}

TEST(SlotTableTest, IndexOutOfRangeFails) {
  SlotTable slots(2);
  // With two slots, 0 and 1 are valid, so 2 is the first index refused.
  EXPECT_FALSE(slots.Take(Context::Background(), 2).ok());
  slots.Give(2);  // ignored
}

TEST(SlotTableTest, AWaiterGetsTheSlotOnlyAfterItIsGivenBack) {
  SlotTable slots(2);
  const Context ctx = Context::Background();
  ZELNOR_ASSERT_OK(slots.Take(ctx, 1));
  std::atomic<bool> given{false};
  std::atomic<bool> taken_before_give{false};
  Status waiter_status;
  std::thread waiter([&] {
    waiter_status = slots.Take(ctx, 1);
    if (!given.load()) taken_before_give = true;
  });
  // Set before Give: the waiter can return as soon as the slot is free, and with the order
  // reversed it might still read false after a correct handover.
  given = true;
  slots.Give(1);
  waiter.join();
  ZELNOR_EXPECT_OK(waiter_status);
  EXPECT_FALSE(taken_before_give.load());
  slots.Give(1);
}

TEST(SlotTableTest, CancellingTheContextStopsTheWait) {
  SlotTable slots(1);
  ZELNOR_ASSERT_OK(slots.Take(Context::Background(), 0));
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status waiter_status;
  std::thread waiter([&, c = ctx] { waiter_status = slots.Take(c, 0); });
  // The cancel may land before or during the wait; the slot is held either way, so Take can end
  // only with Canceled.
  cancel();
  waiter.join();
  ASSERT_FALSE(waiter_status.ok());
  EXPECT_TRUE(waiter_status.error().Is(context::Canceled));

  // The slot is still held by its first holder: a done context cannot take it.
  Status again = slots.Take(ctx, 0);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(context::Canceled));
  slots.Give(0);
  // Succeeds only if neither failed Take marked the slot as held.
  ZELNOR_EXPECT_OK(slots.Take(Context::Background(), 0));
  slots.Give(0);
}

TEST(SlotTableTest, DeadlineStopsTheWait) {
  SlotTable slots(1);
  ZELNOR_ASSERT_OK(slots.Take(Context::Background(), 0));
  // The deadline is already reached when Take is called, so the wait has no time to run.
  auto [ctx, cancel] = WithDeadline(Context::Background(), Context::Clock::now());
  Status st = slots.Take(ctx, 0);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(context::DeadlineExceeded));
  slots.Give(0);
}

TEST(SlotTableTest, DeadlinePassingDuringTheWaitStopsIt) {
  SlotTable slots(1);
  ZELNOR_ASSERT_OK(slots.Take(Context::Background(), 0));
  auto [ctx, cancel] =
      WithDeadline(Context::Background(), Context::Clock::now() + std::chrono::milliseconds(20));
  Status st = slots.Take(ctx, 0);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(context::DeadlineExceeded));
  slots.Give(0);
  ZELNOR_EXPECT_OK(slots.Take(Context::Background(), 0));
  slots.Give(0);
}

TEST(SlotTableTest, ManyWaitersEachGetTheSlotOnce) {
  SlotTable slots(1);
  const Context ctx = Context::Background();
  std::atomic<int> holders{0};
  std::atomic<int> max_holders{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 50; ++n) {
        ZELNOR_ASSERT_OK(slots.Take(ctx, 0));
        int now = ++holders;
        int seen = max_holders.load();
        // Raises the maximum to now; a failed exchange reloads seen, so the loop ends once another
        // thread has stored as much.
        while (now > seen && !max_holders.compare_exchange_weak(seen, now)) {
        }
        // Counted out before Give; otherwise the next holder could raise the count to 2 while this
        // thread is still included.
        --holders;
        slots.Give(0);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(max_holders.load(), 1);
}

}  // namespace
}  // namespace zelnor::database
