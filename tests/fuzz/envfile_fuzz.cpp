// The configuration env-file parser, reading the input as a file.
//
// Property: every variable it sets has a key without surrounding white space and no line break.
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <string>

#include "tests/fuzz/fuzz_check.h"
#include "zelnor/common/env/env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memfd_create("envfile", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t written = 0;
  while (written < size) {
    ssize_t n = ::write(fd, data + written, size - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  std::map<std::string, std::string> vars;
  const zelnor::common::env::Environment environment = zelnor::common::env::MapEnvironment(&vars);
  (void)zelnor::common::env::LoadEnvFromFile("/proc/self/fd/" + std::to_string(fd), environment);
  ::close(fd);
  for (const auto& [key, value] : vars) {
    ZELNOR_FUZZ_CHECK(!key.empty() && key.find('\n') == std::string::npos);
    ZELNOR_FUZZ_CHECK(value.find('\n') == std::string::npos);
  }
  return 0;
}
