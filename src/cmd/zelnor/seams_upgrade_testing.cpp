// Update and upgrade seams of the test executable, read from the environment:
//
//   ZELNOR_TEST_UPDATE_NOW=<RFC 3339 time>  the update clock stands still at that time
//   ZELNOR_TEST_UPDATE_PLAIN_HTTP=1         release documents may come over plain HTTP from a
//                                            loopback host (the released executable never allows it)
//   ZELNOR_TEST_UPGRADE_WRITES=<file>       every point of an upgrade's file writes is appended to
//                                            <file> as one line "<point> <destination>"
//   ZELNOR_TEST_UPGRADE_KILL_AT=<n>         the process kills itself (SIGKILL) at the n-th point
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "seams.h"
#include "zelnor/base/time.h"
#include "zelnor/capabilitycli/update/self_upgrade.h"
#include "zelnor/capabilitycli/update/update_check.h"

namespace zelnor::cmd {

Context ApplyUpgradeSeams(const Context& ctx) {
  Context out = ctx;
  if (const char* now = std::getenv("ZELNOR_TEST_UPDATE_NOW"); now != nullptr && *now != '\0') {
    Result<Time> t = Time::ParseRFC3339(now);
    if (!t) {
      std::fprintf(stderr, "zelnor-testing: ZELNOR_TEST_UPDATE_NOW must be an RFC 3339 time\n");
      std::exit(2);
    }
    out = capabilitycli::WithUpdateClock(out, [t = *t] { return t; });
  }
  if (const char* v = std::getenv("ZELNOR_TEST_UPDATE_PLAIN_HTTP");
      v != nullptr && std::string_view(v) == "1") {
    out = capabilitycli::WithPlainHTTPLoopbackReleases(out);
  }
  const char* log = std::getenv("ZELNOR_TEST_UPGRADE_WRITES");
  const char* kill_at = std::getenv("ZELNOR_TEST_UPGRADE_KILL_AT");
  const int nth = kill_at != nullptr ? std::atoi(kill_at) : 0;
  if ((log != nullptr && *log != '\0') || nth > 0) {
    auto seen = std::make_shared<int>(0);
    std::string file = log != nullptr ? log : "";
    capabilitycli::SetUpgradeWriteObserver(
        [seen, file, nth](std::string_view point, const std::string& dest) {
          ++*seen;
          if (!file.empty()) {
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (fd >= 0) {
              const std::string line = std::string(point) + " " + dest + "\n";
              (void)!::write(fd, line.data(), line.size());
              ::close(fd);
            }
          }
          if (nth > 0 && *seen == nth) ::raise(SIGKILL);
        });
  }
  return out;
}

}  // namespace zelnor::cmd
