// Server-side pacing of repeated progress reads. When one caller reads the same running generation
// or task again and the read's fingerprint has not changed, the read's poll_after_seconds is raised
// step by step up to a ceiling, and a repeated generation read also drops the prompt, output name
// and resolved parameters the caller already has. Nothing else in the result changes.
//
//   View view = gateway.Get(ctx, principal, request);           // a successful read
//   view = DefaultPollTracker().applyGenerationPollThrottling(principal, std::move(view), now);
//
// The state is one in-memory table per process (DefaultPollTracker), bounded to 1024 entries and
// never persisted; a restart empties it. The time of each read is passed in, so tests pin it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zelnor/base/time.h"
#include "zelnor/capability/capabilityauth/service.h"
#include "zelnor/capability/capabilitygeneration/records.h"
#include "zelnor/capability/taskrecords/records.h"

namespace zelnor::capabilitymcp {

// The table holds at most this many entries.
inline constexpr size_t kPollTrackerCapacity = 1024;
// An entry whose last read lies more than this before the current read is stale: the next read
// starts a new run, and a full table drops it.
inline constexpr Duration kPollStateStaleAfter = std::chrono::minutes(15);
// The largest delay a repeated read is raised to, in seconds.
inline constexpr int64_t kGenerationPollCeilingSeconds = 6;
inline constexpr int64_t kTaskPollCeilingSeconds = 30;

// The kinds of target a key names.
inline constexpr std::string_view kPollKindGeneration = "generation";
inline constexpr std::string_view kPollKindTask = "task";

struct pollStateEntry {
  std::string fingerprint;  // the summary of the last read
  int unchanged = 0;        // consecutive reads with this fingerprint (at least 1)
  Time updatedAt;           // the time of the last read
};

// The read count per caller and target. Safe for concurrent use: one mutex guards the table.
class pollStateTracker {
 public:
  pollStateTracker() = default;
  pollStateTracker(const pollStateTracker&) = delete;
  pollStateTracker& operator=(const pollStateTracker&) = delete;

  // Records one read of `key` at `now` and returns how many consecutive reads of the key had this
  // fingerprint, this one included. A changed fingerprint, or a pause of more than 15 minutes,
  // starts again at 1. When the table is full, every stale entry is dropped first, and if it is
  // still full one arbitrary entry goes (possibly the key being read).
  int observe(std::string_view key, std::string_view fingerprint, Time now);
  // Drops the key's entry; a missing entry is no error.
  void forget(std::string_view key);

  // Paces a successful generation read of `principal`: a read with no delay, or one that carries
  // an approval, is returned unchanged and restarts the key's count; from the second unchanged
  // read on, resolved, prompt and output_name are cleared and poll_after_seconds is raised
  // (ceiling 6 seconds).
  capabilitygeneration::View applyGenerationPollThrottling(
      const capabilityauth::Principal& principal, capabilitygeneration::View view, Time now);
  // Paces a successful task progress read: a read with no delay, or with pending actions, is
  // returned unchanged and restarts the count; from the second unchanged read on only
  // poll_after_seconds is raised (ceiling 30 seconds).
  capabilitytasks::Task applyTaskPollThrottling(const capabilityauth::Principal& principal,
                                                capabilitytasks::Task task, Time now);

  // The number of entries held.
  size_t size() const;

 private:
  mutable std::mutex mu;
  std::unordered_map<std::string, pollStateEntry> entries;
};

// The tracker of the process, created empty on first use.
pollStateTracker& DefaultPollTracker();

}  // namespace zelnor::capabilitymcp
