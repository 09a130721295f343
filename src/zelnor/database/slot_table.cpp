#include "zelnor/database/slot_table.h"

namespace zelnor::database {

SlotTable::SlotTable(size_t size) : size_(size), slots_(std::make_unique<Slot[]>(size)) {}

Status SlotTable::Take(const Context& ctx, size_t index) {
  if (index >= size_) return Errorf("slot %d out of range (table of %d)", index, size_);
  Slot& slot = slots_[index];
  std::unique_lock<std::mutex> lock(slot.mu);
  // WaitFor never asks the context for its state under the slot's lock: a deadline noticed there
  // would run the context's callbacks, WaitFor's own among them, which take that lock.
  if (!ctx.WaitFor(lock, slot.cv, [&slot] { return !slot.held; })) {
    lock.unlock();
    Error err = ctx.Err();
    return err.IsNil() ? context::DeadlineExceeded : err;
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
