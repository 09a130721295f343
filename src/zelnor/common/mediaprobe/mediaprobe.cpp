/*
 * Runs a probe command with bounded output and time, and reduces its failures to a few fixed
 * errors. The prober takes a slot, puts its time-out on the context and hands over to runCommand,
 * which resolves the name, runs the child and sorts the outcome.
 */
#include "zelnor/common/mediaprobe/mediaprobe.h"

#include <errno.h>

#include "zelnor/base/process.h"
#include "zelnor/common/mediaprobe/mediaprobe_internal.h"

namespace zelnor::common::mediaprobe {

const Error ErrOutputLimit = Error::New("mediaprobe: subprocess output exceeds limit");
const Error ErrExecutableUnavailable = Error::New("mediaprobe: media executable unavailable");
const Error ErrSubprocessFailed = Error::New("mediaprobe: media subprocess failed");

Result<std::string> runCommand(const Context& ctx, std::string_view name,
                               std::span<const std::string> args) {
  if (Error err = ctx.Err(); err) return Fail(err);
  // A path is run as given (a spawn error tells what is wrong with it); a bare name is looked up.
  Result<std::string> path = std::string(name);
  if (name.find('/') == std::string_view::npos) path = process::LookPath(name);
  if (!path) return Fail(ErrExecutableUnavailable);

  process::RunRequest request;
  request.path = *path;
  request.argv0 = std::string(name);
  request.args.assign(args.begin(), args.end());
  request.stdout_limit = kStdoutLimit;
  request.stderr_limit = kStderrLimit;
  request.overflow = process::OverflowAction::kStop;
  request.wait_delay = kWaitDelay;
  process::RunResult run = process::Run(ctx, request);

  if (run.err.IsNil()) return std::move(run.out);
  // The overflow test comes before the context test, so a run that broke a limit reports that even
  // if its context has ended since.
  if (run.err.Is(process::ErrOutputLimit)) return Fail(ErrOutputLimit);
  if (Error e = ctx.Err(); e) return Fail(e);
  // Other spawn errors, such as a file without execute permission, fall through to the general
  // failure.
  if (!run.started && run.spawn_errno == ENOENT) return Fail(ErrExecutableUnavailable);
  return Fail(ErrSubprocessFailed);
}

Result<std::string> Prober::Run(const Context& ctx, std::string_view name,
                                std::span<const std::string> args) {
  if (Status s = slots_.Acquire(ctx); !s) return Fail(s.error());
  slots::SlotGuard guard(&slots_);
  // The time-out starts once the slot is held, so time spent queueing does not shorten the probe.
  auto [probe_ctx, cancel] = WithTimeout(ctx, timeout_);
  Result<std::string> result = runCommand(probe_ctx, name, args);
  cancel();
  return result;
}

Prober& SharedProber() {
  static Prober* prober = new Prober(4, std::chrono::seconds(30));
  return *prober;
}

void Init() { SharedProber(); }

}  // namespace zelnor::common::mediaprobe
