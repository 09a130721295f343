/*
 * Runs a program with a URL as its one argument and turns the way it ends into a Status. The
 * returned lambda owns the program name and blocks its caller: it spawns the child, then polls
 * until the child exits, the limit passes or the context ends.
 */
#include "zelnor/capabilitymcp/login/browser.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "zelnor/base/process.h"

extern char** environ;

namespace zelnor::capabilitymcp::login {
namespace {

const Error errCannotOpenBrowser = Error::New("cannot open browser");

constexpr auto kPollInterval = std::chrono::milliseconds(10);

}  // namespace

BrowserOpener CommandBrowserOpener(std::string program, std::chrono::milliseconds limit) {
  return [program = std::move(program), limit](const Context& ctx, std::string_view url) -> Status {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return errCannotOpenBrowser;
    for (int fd : {0, 1, 2}) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    std::string prog = program;
    // posix_spawnp needs writable, NUL-terminated strings, which a string_view does not promise,
    // so both arguments are local copies that outlive the call.
    std::string arg(url);
    std::vector<char*> argv{prog.data(), arg.data(), nullptr};
    // The opener starts with an empty signal mask and default actions, whatever this process
    // blocks (the command's signal thread) or ignores.
    process::ChildSpawnAttributes attributes;
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, prog.c_str(), &actions, attributes.get(), argv.data(), environ);
    // Released before rc is checked, so the failure path frees it too.
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return errCannotOpenBrowser;

    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        // A child ended by a signal has no exit status and counts as a failure.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Ok() : Status(errCannotOpenBrowser);
      }
      if (r < 0 && errno != EINTR) return errCannotOpenBrowser;
      // Tested after waitpid, so even a zero limit gets one poll.
      if (std::chrono::steady_clock::now() >= until || ctx.Done()) {
        kill(pid, SIGKILL);
        // The killed child must still be reaped, or it stays a zombie.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return errCannotOpenBrowser;
      }
      std::this_thread::sleep_for(kPollInterval);
    }
  };
}

BrowserOpener SystemBrowserOpener() {
  return CommandBrowserOpener(
      "xdg-open", std::chrono::duration_cast<std::chrono::milliseconds>(kBrowserOpenLimit));
}

}  // namespace zelnor::capabilitymcp::login
