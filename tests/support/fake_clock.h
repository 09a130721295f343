// A clock that tests set and advance by hand.
#pragma once

#include <memory>
#include <mutex>

#include "zelnor/base/time.h"

namespace zelnor::testsupport {

class FakeClock {
 public:
  // Starts at 2024-01-02T03:04:05Z.
  FakeClock();
  explicit FakeClock(Time start);

  Time Now() const;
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
