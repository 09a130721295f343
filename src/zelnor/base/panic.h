// Ending the process for a failure no caller can handle: a programming error in names or tables
// fixed in code, or a start-up configuration that cannot be loaded.
#pragma once

#include <string_view>

namespace zelnor {

// Flushes standard output, writes "panic: <message>" and a line break to standard error and exits
// with status 2 at once (no destructors, no atexit handlers, no stack trace).
[[noreturn]] void Panic(std::string_view message);

}  // namespace zelnor
