// Assistant-host seams of the test executable, read from the environment:
//
//   ZELNOR_TEST_CODEX_TIMEOUT=<duration>   how long a Codex child may run (Go duration text such as
//                                           "2s"; 60 seconds otherwise), so that a test can let a
//                                           fake Codex outlast its time-out quickly
#include <cstdio>
#include <cstdlib>

#include "seams.h"
#include "zelnor/base/time.h"
#include "zelnor/capabilitycli/core/legacy_plugin.h"

namespace zelnor::cmd {

Context ApplyAssistantHostSeams(const Context& ctx) {
  const char* value = std::getenv("ZELNOR_TEST_CODEX_TIMEOUT");
  if (value == nullptr || *value == '\0') return ctx;
  Result<Duration> timeout = ParseDuration(value);
  if (!timeout || *timeout <= Duration::zero()) {
    std::fprintf(stderr, "zelnor-testing: ZELNOR_TEST_CODEX_TIMEOUT must be a positive duration\n");
    std::exit(2);
  }
  return capabilitycli::WithCodexTimeout(
      ctx, std::chrono::duration_cast<std::chrono::milliseconds>(*timeout));
}

}  // namespace zelnor::cmd
