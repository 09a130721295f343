#include "zelnor/base/context.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace zelnor {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  Context ctx = Context::Background();
  EXPECT_TRUE(ctx.Err().IsNil());
  EXPECT_FALSE(ctx.Deadline().has_value());
  EXPECT_FALSE(ctx.Remaining().has_value());
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);

  cancel_child();
  EXPECT_TRUE(parent.Err().IsNil());
  EXPECT_TRUE(child.Err().Is(context::Canceled));
  EXPECT_EQ(grandchild.Err().Text(), "context canceled");

  // A child of a done context is done at once.
  auto [late, cancel_late] = WithCancel(child);
  EXPECT_TRUE(late.Err().Is(context::Canceled));

  cancel_parent();
  cancel_parent();  // later calls do nothing
  EXPECT_TRUE(parent.Err().Is(context::Canceled));
}

TEST(Context, DeadlineExceeded) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), Context::Clock::now() - 1ms);
  EXPECT_TRUE(ctx.Err().Is(context::DeadlineExceeded));
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  EXPECT_EQ(*ctx.Remaining(), Context::Clock::duration::zero());

  // A child cannot extend its parent's deadline.
  auto [parent, c1] = WithTimeout(Context::Background(), 1s);
  auto [child, c2] = WithTimeout(parent, 1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  // A cancel after the deadline keeps the first error.
  cancel();
  EXPECT_TRUE(ctx.Err().Is(context::DeadlineExceeded));
}

TEST(Context, CancelCause) {
  const Error cause = Error::New("shutting down");
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel.Cancel(cause);
  EXPECT_TRUE(ctx.Err().Is(cause));
}

struct Workspace {
  std::string id;
};

const ContextKey<Workspace> kWorkspaceKey;
const ContextKey<Workspace> kOtherKey;
const ContextKey<std::string> kNameKey;

TEST(Context, ValuesUnderPrivateKeys) {
  Context base = Context::Background();
  EXPECT_EQ(base.Value(kWorkspaceKey), nullptr);

  Context with = WithValue(base, kWorkspaceKey, Workspace{"w1"});
  Context shadow = WithValue(with, kWorkspaceKey, Workspace{"w2"});
  Context named = WithValue(shadow, kNameKey, std::string("n"));
  auto [cancelable, cancel] = WithCancel(named);

  ASSERT_NE(cancelable.Value(kWorkspaceKey), nullptr);
  EXPECT_EQ(cancelable.Value(kWorkspaceKey)->id, "w2");
  EXPECT_EQ(with.Value(kWorkspaceKey)->id, "w1");
  EXPECT_EQ(*cancelable.Value(kNameKey), "n");
  EXPECT_EQ(cancelable.Value(kOtherKey), nullptr);
  // Values do not affect cancellation.
  cancel();
  EXPECT_TRUE(named.Err().IsNil());
  EXPECT_EQ(cancelable.Value(kWorkspaceKey)->id, "w2");
}

TEST(Context, WithoutCancelKeepsValuesAndIsNeverDone) {
  auto [parent, cancel] = WithTimeout(WithValue(Context::Background(), kNameKey, std::string("n")),
                                      std::chrono::hours(1));
  Context detached = WithoutCancel(parent);
  auto [child, cancel_child] = WithCancel(detached);
  EXPECT_FALSE(detached.Deadline().has_value());
  cancel();
  EXPECT_EQ(parent.Err(), context::Canceled);
  EXPECT_TRUE(detached.Err().IsNil());
  EXPECT_TRUE(child.Err().IsNil());
  ASSERT_NE(detached.Value(kNameKey), nullptr);
  EXPECT_EQ(*detached.Value(kNameKey), "n");
  // Its own children are cancelled as usual.
  cancel_child();
  EXPECT_EQ(child.Err(), context::Canceled);
  EXPECT_TRUE(detached.Err().IsNil());
}

TEST(Context, OnDoneRunsOnceAndCanBeReleased) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int runs = 0, released_runs = 0;
  auto reg = ctx.OnDone([&] { ++runs; });
  {
    auto released = ctx.OnDone([&] { ++released_runs; });
  }
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(released_runs, 0);
  // Registering on a done context runs at once.
  int late = 0;
  auto reg2 = ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(5ms);
    c();
  });
  Error err = ctx.WaitUntil(Context::Clock::now() + 1h);
  t.join();
  EXPECT_TRUE(err.Is(context::Canceled));
}

TEST(Context, WaitForPredicate) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  std::thread t([&] {
    std::lock_guard<std::mutex> g(m);
    ready = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(m);
  EXPECT_TRUE(ctx.WaitFor(lock, cv, [&] { return ready; }));
  lock.unlock();
  t.join();

  // A time-out without the predicate returns false and leaves the context live.
  std::unique_lock<std::mutex> lock2(m);
  EXPECT_FALSE(ctx.WaitFor(
      lock2, cv, [] { return false; }, Context::Clock::now() + 1ms));
  EXPECT_TRUE(ctx.Err().IsNil());
}

// WaitFor returns true only with the predicate holding under the caller's lock: it lets the lock go
// to release its registration, and another thread that takes the lock in that moment (a rival
// waiter taking the same slot) must not leave it returning on a predicate that no longer holds.
TEST(Context, WaitForReturnsWithThePredicateStillHolding) {
  const Context ctx = Context::Background();
  for (int round = 0; round < 300; ++round) {
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    bool seen = false;
    std::thread rival([&] {
      {
        std::lock_guard<std::mutex> g(m);
        ready = true;
        cv.notify_all();
      }
      // Take the condition away once the waiter has seen it, then give it back.
      for (bool stolen = false; !stolen;) {
        std::lock_guard<std::mutex> g(m);
        if (seen && ready) {
          ready = false;
          stolen = true;
        }
      }
      std::this_thread::sleep_for(100us);
      std::lock_guard<std::mutex> g(m);
      ready = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    const bool got = ctx.WaitFor(lock, cv, [&] {
      if (ready) seen = true;
      return ready;
    });
    const bool held = ready;
    lock.unlock();
    rival.join();
    ASSERT_TRUE(got);
    ASSERT_TRUE(held) << "round " << round
                      << ": WaitFor returned on a predicate that no longer held";
  }
}

TEST(Context, WaitOnAContextThatIsAlreadyDone) {
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(cancelled.Sleep(1h).Is(context::Canceled));

  // The deadline has passed but nobody has asked yet: the wait notices it without deadlocking.
  auto [expired, c2] = WithDeadline(Context::Background(), Context::Clock::now() - 1ms);
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(m);
  EXPECT_FALSE(expired.WaitFor(lock, cv, [] { return false; }));
  EXPECT_TRUE(lock.owns_lock());
  EXPECT_TRUE(expired.Err().Is(context::DeadlineExceeded));
}

TEST(Context, SignalCancelsTheNotifyContext) {
  auto [ctx, stop] = NotifyOnSignals(Context::Background());
  EXPECT_TRUE(ctx.Err().IsNil());
  kill(getpid(), SIGHUP);
  Error err = ctx.WaitUntil(Context::Clock::now() + 10s);
  EXPECT_TRUE(err.Is(context::Canceled));
  stop();
}

}  // namespace
}  // namespace zelnor
