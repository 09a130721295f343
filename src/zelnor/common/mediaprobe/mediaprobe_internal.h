// The helpers that the files of mediaprobe and its tests share, kept out of its public header
// mediaprobe.h.
#pragma once

#include "zelnor/common/mediaprobe/mediaprobe.h"

namespace zelnor::common::mediaprobe {

// Runs `name` (looked up in PATH when it has no slash) with `args` and returns its standard output.
// Failures are decided in this order: output over a limit (ErrOutputLimit), the caller's context
// ended (its error), the executable not found (ErrExecutableUnavailable), any other failure — a
// spawn error, a non-zero exit, death by a signal, pipes still held open after the wait delay —
// (ErrSubprocessFailed).
Result<std::string> runCommand(const Context& ctx, std::string_view name,
                               std::span<const std::string> args);

}  // namespace zelnor::common::mediaprobe
