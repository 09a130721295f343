// A clock that tests set and advance by hand.
#pragma once

#include <memory>
#include <mutex>

#include "zelnor/base/time.h"

namespace zelnor::testsupport {

class FakeClock {
 public:
  // Starts at 2024-01-02T03:04:05.123456789Z: the nanoseconds a stored time drops (a column keeps
  // microseconds) are there from the first reading, so a store that compares a time it was given
  // with one it stored without cutting it to the stored precision fails every test that replays.
  FakeClock();
  explicit FakeClock(Time start);

  Time Now() const;
  // Now as a store keeps it: cut to whole microseconds (the precision of a timestamp column).
  Time StoredNow() const;
  void Set(Time t);
  void Advance(Duration d);
  // A Clock reading this fake clock (it stays valid after the FakeClock is gone, frozen at its last
  // time).
  Clock AsClock() const;

 private:
  struct State {
    std::mutex mu;
    Time now;
  };
  std::shared_ptr<State> state_;
};

}  // namespace zelnor::testsupport
