// In-process slot tables: what the stores use on SQLite in place of PostgreSQL's advisory locks.
// Each table is a family's state, created once (e.g. localUploadLocks in uploads/).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"

namespace zelnor::database {

// A fixed table of one-place slots (binary semaphores). Take waits until the slot is free or the
// context ends; Give frees it for the next waiter. Callers pick a slot by a byte of a digest, so
// unrelated keys may share a slot and wait for each other.
class SlotTable {
 public:
  explicit SlotTable(size_t size);
  SlotTable(const SlotTable&) = delete;
  SlotTable& operator=(const SlotTable&) = delete;

  size_t size() const { return size_; }
  // Takes slot `index` (< size(), else an error): at once when free, else when it is given back.
  // Returns the context's error, holding nothing, when the context ends first.
  Status Take(const Context& ctx, size_t index);
  // Gives back slot `index`, which the caller holds.
  void Give(size_t index);

 private:
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
  };
  size_t size_;
  std::unique_ptr<Slot[]> slots_;
};

}  // namespace zelnor::database
