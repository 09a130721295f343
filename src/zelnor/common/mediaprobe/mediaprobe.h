// A bounded runner for media probe executables, on the process runner of base (process::Run).
//
// A probe runs one executable directly (no shell) with its arguments, standard input from the null
// device, and captures standard output up to 4 MiB and standard error up to 64 KiB. Output beyond
// either limit, or the end of the caller's context, kills the child. After the child is killed or
// has exited, its output pipes are awaited at most one more second (a grandchild may hold them
// open) before they are closed. The failure texts carry no detail of the child, and standard error
// is never returned.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/common/slots/slots.h"

namespace zelnor::common::mediaprobe {

// "mediaprobe: subprocess output exceeds limit".
extern const Error ErrOutputLimit;
// "mediaprobe: media executable unavailable": the executable was not found.
extern const Error ErrExecutableUnavailable;
// "mediaprobe: media subprocess failed": any other failure of the run.
extern const Error ErrSubprocessFailed;

inline constexpr size_t kStdoutLimit = 4 * 1024 * 1024;
inline constexpr size_t kStderrLimit = 64 * 1024;
inline constexpr auto kWaitDelay = std::chrono::seconds(1);

// The shared prober: at most `slots` probes at a time, each bounded by `timeout`.
class Prober {
 public:
  Prober(size_t slots, Context::Clock::duration timeout) : slots_(slots), timeout_(timeout) {}

  // Waits for a slot (or the end of ctx), then runs the command under the prober's timeout.
  Result<std::string> Run(const Context& ctx, std::string_view name,
                          std::span<const std::string> args);

  slots::Slots& Slots() { return slots_; }
  Context::Clock::duration Timeout() const { return timeout_; }

 private:
  slots::Slots slots_;
  const Context::Clock::duration timeout_;
};

// The process's prober: 4 slots, 30 seconds per probe. Made by Init().
Prober& SharedProber();

// The package's start-up step.
void Init();

}  // namespace zelnor::common::mediaprobe
