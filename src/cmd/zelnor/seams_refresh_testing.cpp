// Sign-in and token refresh seams of the test executable, read from the environment:
//
//   ZELNOR_TEST_REFRESH_STEPS=<file>  every refresh step (refresh_journal.h) is appended to <file>
//                                      as one line "<pid> <step>", before anything below acts on it
//   ZELNOR_TEST_KILL_AT=<step>[@<n>]   the process kills itself (SIGKILL) at the n-th report of
//                                      <step> (the first when n is absent)
//   ZELNOR_TEST_STOP_AT=<step>[@<n>]   the process stops itself (SIGSTOP) there; SIGCONT resumes it
//   ZELNOR_TEST_SIGNIN_ERRORS=1        a failed explicit-file sign-in or refresh writes its own
//                                      error text on standard error as one line
//                                      "zelnor-testing: sign-in error: <text>" before the command's
//                                      error object (the command itself only says AUTH_FAILED)
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "seams.h"
#include "zelnor/capabilitymcp/login/refresh_journal.h"

namespace zelnor::cmd {
namespace {

// A step and the number of its report at which to act.
struct StepTarget {
  std::string step;
  int nth = 1;
};

std::optional<StepTarget> ParseTarget(const char* value) {
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::string text(value);
  StepTarget t;
  if (size_t at = text.find('@'); at != std::string::npos) {
    t.nth = std::atoi(text.c_str() + at + 1);
    text.resize(at);
  }
  if (text.empty() || t.nth < 1) return std::nullopt;
  t.step = std::move(text);
  return t;
}

void AppendStep(const std::string& file, std::string_view step) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = std::to_string(::getpid()) + " " + std::string(step) + "\n";
  // One write with O_APPEND: lines of racing processes do not interleave.
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

Context ApplyRefreshSeams(const Context& ctx, capabilitycli::Services& services) {
  Context out = ctx;
  const char* steps_file = std::getenv("ZELNOR_TEST_REFRESH_STEPS");
  std::optional<StepTarget> kill_at = ParseTarget(std::getenv("ZELNOR_TEST_KILL_AT"));
  std::optional<StepTarget> stop_at = ParseTarget(std::getenv("ZELNOR_TEST_STOP_AT"));
  if ((steps_file != nullptr && *steps_file != '\0') || kill_at || stop_at) {
    std::string log = steps_file != nullptr ? steps_file : "";
    // A refresh runs on one thread; the counts need no lock.
    auto seen = std::make_shared<std::map<std::string, int, std::less<>>>();
    out = capabilitymcp::login::WithRefreshStepObserver(
        out, [log, kill_at, stop_at, seen](std::string_view step) {
          const int n = ++(*seen)[std::string(step)];
          if (!log.empty()) AppendStep(log, step);
          if (kill_at && kill_at->step == step && kill_at->nth == n) ::raise(SIGKILL);
          if (stop_at && stop_at->step == step && stop_at->nth == n) ::raise(SIGSTOP);
        });
  }

  if (const char* v = std::getenv("ZELNOR_TEST_SIGNIN_ERRORS");
      v != nullptr && std::string_view(v) == "1" && services.signIn.signInRun) {
    services.signIn.signInRun = [inner = services.signIn.signInRun](
                                    const Context& c, capabilitycli::Args a,
                                    const capabilitycli::Writer& err_out,
                                    bool require_refresh) -> Status {
      Status st = inner(c, a, err_out, require_refresh);
      if (!st.ok() && err_out) {
        (void)err_out("zelnor-testing: sign-in error: " + st.error().Text() + "\n");
      }
      return st;
    };
  }
  return out;
}

}  // namespace zelnor::cmd
