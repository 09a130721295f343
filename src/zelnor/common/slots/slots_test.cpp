/*
 * Exercises the slot count with a second thread that either releases a slot or cancels the context
 * while the main thread acquires.
 */
#include "zelnor/common/slots/slots.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/status_matchers.h"

namespace zelnor::common::slots {
namespace {

TEST(Slots, AcquireWaitsForARelease) {
  Slots slots(2);
  ZELNOR_ASSERT_OK(slots.Acquire(Context()));
  ASSERT_TRUE(slots.TryAcquire());
  EXPECT_FALSE(slots.TryAcquire());
  EXPECT_EQ(slots.InUse(), 2u);

  // Both slots are taken, so the Acquire below can succeed only through this release, whichever
  // thread runs first.
  std::thread releaser([&] { slots.Release(); });
  ZELNOR_EXPECT_OK(slots.Acquire(Context()));  // returns once the other thread gives one back
  releaser.join();
  EXPECT_EQ(slots.InUse(), 2u);
}

TEST(Slots, AcquireEndsWithTheContext) {
  Slots slots(1);
  ASSERT_TRUE(slots.TryAcquire());
  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([cancel = cancel] { cancel(); });
  Status st = slots.Acquire(ctx);
  canceller.join();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(context::Canceled));
  // The failed Acquire took nothing; the one slot counted is from TryAcquire.
  EXPECT_EQ(slots.InUse(), 1u);
  {
    slots.Release();
    ASSERT_TRUE(slots.TryAcquire());
    // The guard does not acquire: it adopts the slot just taken and gives it back at the end of
    // the block.
    SlotGuard guard(&slots);
  }
  EXPECT_EQ(slots.InUse(), 0u);
}

}  // namespace
}  // namespace zelnor::common::slots
