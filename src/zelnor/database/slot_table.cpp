#include "zelnor/database/slot_table.h"

#include <optional>

namespace zelnor::database {

SlotTable::SlotTable(size_t size) : size_(size), slots_(std::make_unique<Slot[]>(size)) {}

Status SlotTable::Take(const Context& ctx, size_t index) {
  if (index >= size_) return Errorf("slot %d out of range (table of %d)", index, size_);
  Slot& slot = slots_[index];
  // Registered before the slot's lock is taken: the callback runs at once when the context is
  // already done, and it takes that lock itself. Destroyed after the lock is released.
  Context::Registration wake = ctx.OnDone([&slot] {
    std::lock_guard<std::mutex> lock(slot.mu);
    slot.cv.notify_all();
  });
  const std::optional<Context::Clock::time_point> deadline = ctx.Deadline();
  std::unique_lock<std::mutex> lock(slot.mu);
  while (slot.held) {
    if (Error err = ctx.Err(); !err.IsNil()) return err;
    if (deadline) {
      slot.cv.wait_until(lock, *deadline);
    } else {
      slot.cv.wait(lock);
    }
  }
  slot.held = true;
  return Ok();
}

void SlotTable::Give(size_t index) {
  if (index >= size_) return;
  Slot& slot = slots_[index];
  {
    std::lock_guard<std::mutex> lock(slot.mu);
    slot.held = false;
  }
  // Every waiter wakes: one whose context has just ended leaves without taking the slot.
  slot.cv.notify_all();
}

}  // namespace zelnor::database
