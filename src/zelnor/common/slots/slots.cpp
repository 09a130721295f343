/*
 * Counts the taken slots under a mutex; a condition variable wakes a waiting Acquire when Release
 * lowers the count.
 */
#include "zelnor/common/slots/slots.h"

namespace zelnor::common::slots {

size_t Slots::InUse() const {
  std::lock_guard<std::mutex> lock(mu_);
  return used_;
}

Status Slots::Acquire(const Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!ctx.WaitFor(lock, cv_, [this] { return used_ < capacity_; })) {
    if (Error err = ctx.Err(); err) return err;
    return context::Canceled;
  }
  ++used_;
  return Ok();
}

bool Slots::TryAcquire() {
  std::lock_guard<std::mutex> lock(mu_);
  if (used_ >= capacity_) return false;
  ++used_;
  return true;
}

void Slots::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A surplus release leaves the count at zero; the unsigned value would otherwise wrap round
    // and block later callers.
    if (used_ > 0) --used_;
  }
  cv_.notify_one();
}

}  // namespace zelnor::common::slots
