// State of the data-access layer set up once, before any operation runs: the in-process slot tables
// (used on SQLite in place of advisory locks), the escaper of LIKE patterns, and the gallery
// tables.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

// 64 slots for the creation of ad agent schedules on SQLite.
SlotTable& adAgentScheduleCreateLocks();
// 256 slots for local upload materialisation on SQLite.
SlotTable& localUploadLocks();

// Escapes a keyword for a LIKE pattern with the default escape character: "\" becomes "\\", "%"
// becomes "\%", "_" becomes "\_"; each input character is replaced once, left to right.
struct LikeEscaper {
  std::string Replace(std::string_view s) const;
};
inline constexpr LikeEscaper templateSearchLikeEscaper{};

// TV tab key -> extra search words. Empty.
const std::map<std::string, std::vector<std::string>>& tvSearchAliases();

// Gallery category key -> its two display labels, English first and Chinese second.
const std::map<std::string, std::array<std::string, 2>>& galleryPublicLabels();

}  // namespace zelnor::database
