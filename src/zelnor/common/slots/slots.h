// A fixed number of slots for work that may run only so many at a time (a buffered channel used as
// a semaphore). Acquiring waits for a free slot or for the context to end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"

namespace zelnor::common::slots {

class Slots {
 public:
  explicit Slots(size_t capacity) : capacity_(capacity) {}
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  size_t Capacity() const { return capacity_; }
  // Slots taken now.
  size_t InUse() const;

  // Takes a slot, waiting while all are taken; fails with the context's error when it ends first.
  Status Acquire(const Context& ctx);
  // Takes a slot only when one is free now.
  bool TryAcquire();
  // Gives a slot back.
  void Release();

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t used_ = 0;
};

// Holds one slot for its lifetime.
class SlotGuard {
 public:
  explicit SlotGuard(Slots* slots) : slots_(slots) {}
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  ~SlotGuard() {
    if (slots_ != nullptr) slots_->Release();
  }

 private:
  Slots* slots_;
};

}  // namespace zelnor::common::slots
