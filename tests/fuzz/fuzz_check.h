// What every fuzz target of this folder shares: a failed property stops the run like a crash, so
// libFuzzer writes the input that broke it and the run fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zelnor::fuzz {

// Prints "property failed: what" and aborts (libFuzzer then saves the reproducer).
[[noreturn]] inline void PropertyFailed(const char* file, int line, const char* what) {
  std::fprintf(stderr, "property failed at %s:%d: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

// The input split at its first byte: a selector that targets use to pick options, and the rest.
struct Split {
  uint8_t selector = 0;
  std::string_view rest;
};
inline Split SplitSelector(const uint8_t* data, size_t size) {
  if (size == 0) return {};
  return {data[0], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)};
}

inline std::string_view Bytes(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace zelnor::fuzz

#define ZELNOR_FUZZ_CHECK(cond) \
  ((cond) ? (void)0 : ::zelnor::fuzz::PropertyFailed(__FILE__, __LINE__, #cond))
