/*
 * Reports a fatal message and ends the process; the flushes come first because _Exit may drop
 * buffered text.
 */
#include "zelnor/base/panic.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace zelnor {

void Panic(std::string_view message) {
  std::fflush(stdout);
  std::string line = "panic: ";
  line.append(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(2);
}

}  // namespace zelnor
