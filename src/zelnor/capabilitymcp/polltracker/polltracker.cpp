/*
 * Counts how often a caller has read the same unchanged generation or task and stretches the
 * suggested polling delay to match. Each throttling method builds a key from caller and target,
 * reduces the result to a fingerprint and passes both to observe, whose count decides the new
 * delay. Observe, forget and size lock the mutex themselves, so code already holding it must not
 * call them.
 */
#include "zelnor/capabilitymcp/polltracker/polltracker.h"

#include <fmt/format.h>

#include <utility>

#include "zelnor/capabilitymcp/polltracker/polltracker_internal.h"

namespace zelnor::capabilitymcp {
namespace {

// The fields of a generation read whose change restarts the count: the statuses, the run, how
// many outputs there are and the reason. Output contents, the approval, the prompt and the
// resolved parameters are left out.
std::string generationPollFingerprint(const capabilitygeneration::View& view) {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}", view.Status, view.ExecutionStatus, view.DeliveryStatus,
                     view.CanvasStatus, view.WorkflowRunID, view.Outputs.size(), view.Reason);
}

// Other task fields may change without restarting the count.
std::string taskPollFingerprint(const capabilitytasks::Task& task) {
  return fmt::format("{}|{}|{}", task.Status, task.RetryStart, task.ActionURL);
}

bool pollEntryStale(const pollStateEntry& entry, Time now) {
  return now.Sub(entry.updatedAt) > kPollStateStaleAfter;
}

}  // namespace

int pollStateTracker::observe(std::string_view key, std::string_view fingerprint, Time now) {
  // The map is keyed by std::string, so lookup needs an owned copy; it is made before locking.
  std::string owned(key);
  std::lock_guard<std::mutex> lock(mu);
  if (entries.size() >= kPollTrackerCapacity) {
    std::erase_if(entries, [now](const auto& item) { return pollEntryStale(item.second, now); });
    if (entries.size() >= kPollTrackerCapacity) entries.erase(entries.begin());
  }
  auto it = entries.find(owned);
  // Staleness is tested here too, because stale entries are swept out only when the table is full.
  if (it == entries.end() || it->second.fingerprint != fingerprint ||
      pollEntryStale(it->second, now)) {
    entries.insert_or_assign(std::move(owned), pollStateEntry{std::string(fingerprint), 1, now});
    return 1;
  }
  it->second.unchanged++;
  it->second.updatedAt = now;
  return it->second.unchanged;
}

void pollStateTracker::forget(std::string_view key) {
  std::string owned(key);
  std::lock_guard<std::mutex> lock(mu);
  entries.erase(owned);
}

size_t pollStateTracker::size() const {
  std::lock_guard<std::mutex> lock(mu);
  return entries.size();
}

capabilitygeneration::View pollStateTracker::applyGenerationPollThrottling(
    const capabilityauth::Principal& principal, capabilitygeneration::View view, Time now) {
  // The kind and caller are part of the key, so two callers reading one generation are counted
  // separately.
  std::string key = pollTrackerKey(principal, kPollKindGeneration, view.GenerationID);
  if (view.PollAfterSeconds <= 0 || view.Approval.has_value()) {
    forget(key);
    return view;
  }
  int count = observe(key, generationPollFingerprint(view), now);
  if (count >= 2) {
    view.Resolved = {};
    view.Prompt.clear();
    view.OutputName.clear();
    // The delay is recomputed from the one just read, so raises do not compound across reads.
    view.PollAfterSeconds =
        progressivePollAfter(view.PollAfterSeconds, count, kGenerationPollCeilingSeconds);
  }
  return view;
}

capabilitytasks::Task pollStateTracker::applyTaskPollThrottling(
    const capabilityauth::Principal& principal, capabilitytasks::Task task, Time now) {
  std::string key = pollTrackerKey(principal, kPollKindTask, task.TaskID);
  if (task.PollAfterSeconds <= 0 || !task.PendingActions.empty()) {
    forget(key);
    return task;
  }
  int count = observe(key, taskPollFingerprint(task), now);
  if (count >= 2) {
    task.PollAfterSeconds =
        progressivePollAfter(task.PollAfterSeconds, count, kTaskPollCeilingSeconds);
  }
  return task;
}

std::string pollTrackerKey(const capabilityauth::Principal& principal, std::string_view kind,
                           std::string_view targetID) {
  capabilityauth::Identity identity = principal.Identity();
  return fmt::format("{}:{}:{}:{}:{}", kind, identity.UserID, identity.WorkspaceID,
                     identity.ApplicationID, targetID);
}

// Doubles base once per repeat up to the ceiling: base 2 with ceiling 6 gives 2, 4, 6 for counts
// 1, 2, 3. A base already above the ceiling is returned as it is, not lowered.
int64_t progressivePollAfter(int64_t base, int64_t count, int64_t ceiling) {
  if (base <= 0) return 0;
  int64_t delay = base;
  while (count > 1 && delay < ceiling) {
    delay *= 2;
    if (delay > ceiling) {
      delay = ceiling;
      break;
    }
    count--;
  }
  return delay;
}

pollStateTracker& DefaultPollTracker() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static pollStateTracker* const tracker = new pollStateTracker();
  return *tracker;
}

}  // namespace zelnor::capabilitymcp
