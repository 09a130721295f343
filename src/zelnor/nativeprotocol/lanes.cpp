/*
 * Turns a lane string into its environment part and decides whether two lanes belong together.
 * Both public tests run through laneEnvironmentsMatch and differ in the parser they hand it, which
 * fixes the class of queue accepted. A parser splits the lane, checks the queue, and returns the
 * environment as a view into the caller's string, so that string must outlive the result.
 */
#include "zelnor/nativeprotocol/lanes.h"

#include <array>

#include "zelnor/nativeprotocol/lanes_internal.h"

namespace zelnor::nativeprotocol {
namespace {

constexpr std::string_view kLaneQueueSeparator = ";runtime_queue=";
// Has no trailing hyphen, so the prefix check rejects it; the two environment parsers therefore
// compare against it separately.
constexpr std::string_view kLaneBaseQueue = "tob-native";
constexpr std::string_view kLaneQueuePrefix = "tob-native-";
constexpr size_t kLaneMaxQueueSuffix = 64;

// Compares byte ranges directly, so the locale plays no part and the bytes of a non-ASCII letter
// fail.
bool laneLowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The suffix after "tob-native-", or nothing when the prefix is missing or the suffix is not 1 to
// 64 bytes long.
std::optional<std::string_view> laneQueueSuffix(std::string_view queue) {
  if (!queue.starts_with(kLaneQueuePrefix)) return std::nullopt;
  std::string_view suffix = queue.substr(kLaneQueuePrefix.size());
  if (suffix.empty() || suffix.size() > kLaneMaxQueueSuffix) return std::nullopt;
  return suffix;
}

bool validOrdinaryBackendQueue(std::string_view queue) {
  auto suffix = laneQueueSuffix(queue);
  if (!suffix) return false;
  for (char c : *suffix) {
    if (!laneLowerOrDigit(c)) return false;
  }
  return true;
}

// The shared shape of both tests: identical lanes decide by being non-empty; otherwise both lanes
// must have a well-formed queue of the class and the same environment.
bool laneEnvironmentsMatch(std::string_view a, std::string_view b,
                           std::optional<std::string_view> (*environment)(std::string_view)) {
  // Runs before any parsing, so equal lanes pass even when they are not in lane form, while two
  // empty lanes are refused.
  if (a == b) return !a.empty();
  auto first = environment(a);
  if (!first) return false;
  auto second = environment(b);
  return second && *second == *first;
}

}  // namespace

std::optional<BackendEnvironmentAndQueue> backendEnvironmentAndQueue(std::string_view lane) {
  static constexpr std::array<std::string_view, 3> kEnvironments = {
      "environment=dev", "environment=beta", "environment=prod"};
  // Takes the first separator; a second one stays in the queue, where its ';' fails both queue
  // classes.
  size_t at = lane.find(kLaneQueueSeparator);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view environment = lane.substr(0, at);
  for (std::string_view known : kEnvironments) {
    if (environment == known) {
      return BackendEnvironmentAndQueue{environment, lane.substr(at + kLaneQueueSeparator.size())};
    }
  }
  return std::nullopt;
}

bool validHistoryBackendQueue(std::string_view queue) {
  auto suffix = laneQueueSuffix(queue);
  // laneQueueSuffix has ruled out an empty suffix, so front() and back() are valid here.
  if (!suffix || suffix->front() == '-' || suffix->back() == '-') return false;
  for (char c : *suffix) {
    if (!laneLowerOrDigit(c) && c != '-') return false;
  }
  return true;
}

std::optional<std::string_view> ordinaryBackendEnvironment(std::string_view lane) {
  auto parts = backendEnvironmentAndQueue(lane);
  if (!parts) return std::nullopt;
  if (parts->queue != kLaneBaseQueue && !validOrdinaryBackendQueue(parts->queue))
    return std::nullopt;
  return parts->environment;
}

std::optional<std::string_view> historyBackendEnvironment(std::string_view lane) {
  auto parts = backendEnvironmentAndQueue(lane);
  if (!parts) return std::nullopt;
  if (parts->queue != kLaneBaseQueue && !validHistoryBackendQueue(parts->queue))
    return std::nullopt;
  return parts->environment;
}

bool BackendScopesAllowInvocation(std::string_view frozen, std::string_view serving) {
  return laneEnvironmentsMatch(frozen, serving, &ordinaryBackendEnvironment);
}

bool BackendScopesShareHistory(std::string_view first, std::string_view second) {
  return laneEnvironmentsMatch(first, second, &historyBackendEnvironment);
}

}  // namespace zelnor::nativeprotocol
