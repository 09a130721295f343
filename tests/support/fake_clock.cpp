/*
 * Keeps one settable time in shared state behind a mutex, so the FakeClock, its copies and the
 * clocks made by AsClock read the same value.
 */
#include "tests/support/fake_clock.h"

namespace zelnor::testsupport {

FakeClock::FakeClock() : FakeClock(Time::Date(2024, 1, 2, 3, 4, 5, 123456789, 0)) {}

FakeClock::FakeClock(Time start) : state_(std::make_shared<State>()) { state_->now = start; }

Time FakeClock::Now() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->now;
}

Time FakeClock::StoredNow() const { return Now().Truncate(std::chrono::microseconds(1)); }

void FakeClock::Set(Time t) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->now = t;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->now = state_->now.Add(d);
}

Clock FakeClock::AsClock() const {
  // Captures the shared state instead of this, so that the function keeps that state alive by
  // itself.
  return [state = state_] {
    std::lock_guard<std::mutex> lock(state->mu);
    return state->now;
  };
}

}  // namespace zelnor::testsupport
