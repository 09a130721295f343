#include "zelnor/common/mediaprobe/mediaprobe.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "zelnor/base/process.h"
#include "zelnor/base/strings.h"

extern char** environ;

namespace zelnor::common::mediaprobe {

const Error ErrOutputLimit = Error::New("mediaprobe: subprocess output exceeds limit");
const Error ErrExecutableUnavailable = Error::New("mediaprobe: media executable unavailable");
const Error ErrSubprocessFailed = Error::New("mediaprobe: media subprocess failed");

namespace {

using SteadyClock = std::chrono::steady_clock;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// The path to run: `name` itself when it names a path, else the first executable file of that name
// in a directory of PATH (an empty entry is the current directory).
std::optional<std::string> LookPath(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* path = std::getenv("PATH");
  std::string_view dirs = path == nullptr ? std::string_view() : std::string_view(path);
  for (std::string_view dir : Split(dirs, ":")) {
    std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
    candidate.push_back('/');
    candidate.append(name);
    if (IsExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

// One captured output stream.
struct Capture {
  Fd fd;
  size_t limit;
  std::string data;
  bool overflowed = false;
};

struct Spawned {
  pid_t pid = -1;
  int error = 0;  // posix_spawn's error when pid < 0
};

Spawned Spawn(const std::string& path, std::string_view name, std::span<const std::string> args,
              int out_fd, int err_fd) {
  std::vector<std::string> argv_storage;
  argv_storage.reserve(args.size() + 1);
  argv_storage.emplace_back(name);
  for (const std::string& a : args) argv_storage.push_back(a);
  std::vector<char*> argv;
  for (std::string& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);

  // Its own process group, so that cancelling kills whatever it started too; default signal
  // dispositions and an empty mask, whatever this process blocks or ignores.
  process::ChildSpawnAttributes attributes;
  attributes.NewProcessGroup();

  Spawned result;
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, attributes.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    result.error = rc;
  } else {
    result.pid = pid;
  }
  return result;
}

// Kills the child's process group, and the child itself while it has not been reaped (its id is not
// ours to signal after that).
void KillGroup(pid_t pid, bool reaped) {
  ::kill(-pid, SIGKILL);
  if (!reaped) ::kill(pid, SIGKILL);
}

// The poll timeout in milliseconds until `until` (at most a minute), or `fallback_ms` when that is
// sooner (-1: none).
int PollTimeoutMs(std::optional<Context::Clock::time_point> until, int fallback_ms) {
  int timeout = fallback_ms;
  if (until) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*until - Context::Clock::now()).count();
    int ms = left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
    timeout = timeout < 0 ? ms : std::min(timeout, ms);
  }
  return timeout;
}

}  // namespace

Result<std::string> runCommand(const Context& ctx, std::string_view name,
                               std::span<const std::string> args) {
  auto [run_ctx, cancel] = WithCancel(ctx);
  struct CancelOnExit {
    CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  if (Error err = ctx.Err(); err) return Fail(err);
  std::optional<std::string> path = LookPath(name);
  if (!path) return Fail(ErrExecutableUnavailable);

  Capture out{Fd(), kStdoutLimit};
  Capture err{Fd(), kStderrLimit};
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Fail(ErrSubprocessFailed);
  out.fd.Reset(out_pipe[0]);
  Fd out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Fail(ErrSubprocessFailed);
  err.fd.Reset(err_pipe[0]);
  Fd err_write(err_pipe[1]);

  Spawned child = Spawn(*path, name, args, out_write.get(), err_write.get());
  out_write.Close();
  err_write.Close();
  if (child.pid < 0) {
    if (Error e = ctx.Err(); e) return Fail(e);
    return Fail(child.error == ENOENT ? ErrExecutableUnavailable : ErrSubprocessFailed);
  }
  const pid_t pid = child.pid;

  // Wake-ups: the run's context ending, and the child exiting (a process descriptor where the
  // kernel has them; otherwise the exit is checked every 20 ms).
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  Context::Registration on_done = run_ctx.OnDone([fd = wake.get()] {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });

  bool killed = false;
  bool exited = false;
  bool pipes_forced = false;
  int status = 0;
  std::optional<SteadyClock::time_point> pipe_deadline;
  char buffer[65536];
  Capture* captures[] = {&out, &err};

  for (;;) {
    if (!killed && run_ctx.Done()) {
      KillGroup(pid, exited);
      killed = true;
      if (!pipe_deadline) pipe_deadline = SteadyClock::now() + kWaitDelay;
    }
    if (!exited) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid || (r < 0 && errno == ECHILD)) {
        exited = true;
        if (!pipe_deadline) pipe_deadline = SteadyClock::now() + kWaitDelay;
      }
    }
    const bool pipes_open = out.fd.open() || err.fd.open();
    if (!pipes_open && exited) break;
    if (pipes_open && pipe_deadline && SteadyClock::now() >= *pipe_deadline) {
      // Something (a grandchild) still holds the pipes: stop waiting for them.
      out.fd.Close();
      err.fd.Close();
      pipes_forced = true;
      KillGroup(pid, exited);
      killed = true;
      continue;
    }

    std::vector<pollfd> fds;
    for (Capture* c : captures) {
      if (c->fd.open()) fds.push_back({c->fd.get(), POLLIN, 0});
    }
    if (!killed && wake.open()) fds.push_back({wake.get(), POLLIN, 0});
    const bool watch_exit = !exited && pidfd.open();
    if (watch_exit) fds.push_back({pidfd.get(), POLLIN, 0});
    int timeout = PollTimeoutMs(pipe_deadline, (!exited && !pidfd.open()) ? 20 : -1);
    if (!killed) {
      // A deadline passes without anyone being told: wake up for it.
      if (auto deadline = run_ctx.Deadline(); deadline) {
        timeout = PollTimeoutMs(*deadline, timeout);
      }
    }
    int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      KillGroup(pid, exited);
      killed = true;
      out.fd.Close();
      err.fd.Close();
      pipes_forced = true;
      continue;
    }
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == wake.get()) {
        uint64_t value;
        [[maybe_unused]] ssize_t n = ::read(p.fd, &value, sizeof value);
        continue;
      }
      for (Capture* c : captures) {
        if (!c->fd.open() || p.fd != c->fd.get()) continue;
        ssize_t n = ::read(p.fd, buffer, sizeof buffer);
        if (n < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          c->fd.Close();
        } else if (n == 0) {
          c->fd.Close();
        } else if (c->data.size() + static_cast<size_t>(n) > c->limit) {
          // Over the limit: the stream stops here and the run is ended.
          c->overflowed = true;
          c->fd.Close();
          cancel();
        } else {
          c->data.append(buffer, static_cast<size_t>(n));
        }
      }
    }
  }
  on_done.Release();

  if (out.overflowed || err.overflowed) return Fail(ErrOutputLimit);
  if (Error e = ctx.Err(); e) return Fail(e);
  if (pipes_forced || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail(ErrSubprocessFailed);
  }
  return std::move(out.data);
}

Result<std::string> Prober::Run(const Context& ctx, std::string_view name,
                                std::span<const std::string> args) {
  if (Status s = slots_.Acquire(ctx); !s.ok()) return Fail(s.error());
  slots::SlotGuard guard(&slots_);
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
