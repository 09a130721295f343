// The bridge's hold-back of repeated progress polls.
//
// An assistant host that waits for a task, a generation or a canvas run calls the progress tool
// again and again. When the service keeps giving the same in-flight answer for one target, each
// further poll of that target waits before it is forwarded: nothing for the first two identical
// answers, then one step (1 s) more per further identical answer, never longer than the service's
// suggested poll interval, never longer than 10 s, and never into the last 5 s of the call's
// deadline. Time already spent since the last answer counts against the hold. Answers that are not
// in flight (finished, waiting for an approval, with pending actions, without a positive suggested
// interval) remove the target's entry.
//
//   auto throttler = newBridgePollThrottler();
//   if (Status s = throttler->waitBeforeCall(ctx, req.name, req.arguments); !s) return Fail(...);
//   ... forward the call, redact the result ...
//   throttler->recordResult(req.name, req.arguments, &result);
//
// The table is in-process state shared by every call of one bridge (keys hold no caller identity),
// guarded by one mutex that is never held while waiting. Nothing is stored.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/value.h"
#include "zelnor/mcp/protocol.h"

namespace zelnor::capabilitycli {

// A reading of the throttle clock: monotonic, on the same clock as context deadlines.
using BridgePollInstant = Context::Clock::time_point;
using BridgePollDuration = Context::Clock::duration;

inline constexpr size_t kBridgePollMaxEntries = 256;
inline constexpr std::chrono::minutes kBridgePollStaleAfter{15};
inline constexpr std::chrono::seconds kBridgePollMaxHold{10};
inline constexpr std::chrono::seconds kBridgePollDeadlineReserve{5};
inline constexpr std::chrono::seconds kBridgePollCanvasInterval{2};

struct bridgePollEntry {
  // The status words of the last in-flight answer.
  std::string fingerprint;
  // Consecutive in-flight answers with this fingerprint, counting the first (at least 1).
  int64_t unchanged = 0;
  // The service's suggested poll interval; zero when none was ever given.
  BridgePollDuration pollAfter{0};
  // When the last answer was recorded.
  BridgePollInstant lastAt{};

  friend bool operator==(const bridgePollEntry&, const bridgePollEntry&) = default;
};

// The replaceable parts of the throttle: its clock, its waiting function and the hold step.
struct bridgePollSettings {
  // The throttle clock (default: steady_clock::now).
  std::function<BridgePollInstant()> bridgePollNow;
  // Waits d: returns at once and Ok for d <= 0, Ok after d, or the context's error as soon as
  // the context is done (default: defaultBridgePollSleep).
  std::function<Status(const Context&, BridgePollDuration)> bridgePollSleep;
  // The increase of the hold per unchanged answer.
  BridgePollDuration bridgePollStepHold = std::chrono::seconds(1);
};

// The default settings: steady_clock, defaultBridgePollSleep, 1 s.
namespace internal {
bridgePollSettings defaultBridgePollSettings();
}  // namespace internal

struct BridgePollClass {
  bool inFlight = false;
  std::string fingerprint;
  BridgePollDuration interval{0};

  friend bool operator==(const BridgePollClass&, const BridgePollClass&) = default;
};

class bridgePollThrottler {
 public:
  explicit bridgePollThrottler(bridgePollSettings settings = internal::defaultBridgePollSettings());
  bridgePollThrottler(const bridgePollThrottler&) = delete;
  bridgePollThrottler& operator=(const bridgePollThrottler&) = delete;

  // Called before a tool call is forwarded: waits as long as earlier identical answers for the
  // call's target ask for. Ok when the call may proceed; the context's error when it ended during
  // the wait (the call must then fail without being forwarded).
  Status waitBeforeCall(const Context& ctx, std::string_view tool, std::string_view arguments);

  // Called after a forwarded call produced a result (the one returned to the host) and no error.
  // result may be null (no result); an error result or an unreadable payload changes nothing.
  void recordResult(std::string_view tool, std::string_view arguments,
                    const mcp::CallToolResult* result);

  // Inspection, for tests and diagnostics.
  size_t size() const;
  std::optional<bridgePollEntry> entry(const std::string& key) const;

 private:
  bridgePollSettings settings_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, bridgePollEntry> entries_;  // guarded by mu_
};

}  // namespace zelnor::capabilitycli
