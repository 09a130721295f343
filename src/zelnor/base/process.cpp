/*
 * Fills closed standard descriptors, finds executables and runs a child while capturing its
 * output. Run opens two pipes, spawns the child in its own process group and then loops on one
 * thread: check the context, try to reap the child, poll, read. The loop ends once the child is
 * gone and both pipes are closed, and a deadline limits how long pipes held open by others can
 * delay that. The final error is picked from flags set along the way, so an end forced by Run is
 * not reported as a plain signal.
 */
#include "zelnor/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "zelnor/base/strings.h"

extern char** environ;

namespace zelnor::process {
namespace {

// F_GETFD changes nothing on the descriptor; EBADF is the error for a number that is not open.
bool IsClosed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// /dev/null on fd with the given access mode. open() returns the lowest free number, which is fd
// when the lower ones are taken; the dup2 covers anything else.
void Occupy(int fd, int mode) {
  int opened;
  do {
    opened = ::open("/dev/null", mode | O_NOCTTY);
  } while (opened < 0 && errno == EINTR);
  // When open() already landed on fd, going on would close the very descriptor just filled.
  if (opened < 0 || opened == fd) return;
  ::dup2(opened, fd);
  ::close(opened);
}

}  // namespace

ClosedStandardDescriptors OccupyClosedStandardDescriptors() {
  // All three are tested before the first open, so a descriptor filled here is not taken for one
  // that was open. Filling in ascending order lets open() land on the wanted number.
  ClosedStandardDescriptors closed{IsClosed(0), IsClosed(1), IsClosed(2)};
  if (closed.input) Occupy(0, O_WRONLY);
  if (closed.output) Occupy(1, O_RDONLY);
  if (closed.error) Occupy(2, O_RDONLY);
  return closed;
}

ChildSpawnAttributes::ChildSpawnAttributes()
    : flags_(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) {
  posix_spawnattr_init(&attributes_);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes_, &none);
  posix_spawnattr_setsigdefault(&attributes_, &all);
  // The mask and the default set take effect only when their flags are set.
  posix_spawnattr_setflags(&attributes_, flags_);
}

ChildSpawnAttributes::~ChildSpawnAttributes() { posix_spawnattr_destroy(&attributes_); }

ChildSpawnAttributes& ChildSpawnAttributes::NewProcessGroup() {
  posix_spawnattr_setpgroup(&attributes_, 0);
  // setflags replaces the whole set, so flags_ carries the signal flags along with the new one.
  flags_ |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attributes_, flags_);
  return *this;
}

// ---- running a child ----------------------------------------------------------------------------

const Error ErrNotFound = Error::New("executable file not found in $PATH");
const Error ErrOutputLimit = Error::New("process output exceeds limit");
const Error ErrWaitDelay = Error::New("exec: WaitDelay expired before I/O complete");

namespace {

using SteadyClock = std::chrono::steady_clock;

// Sole owner of a descriptor. It cannot be copied, and Close resets the number to -1, so a second
// Close or the destructor does not close a number that may have been reused.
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

// 0 when path is an executable regular file, else the errno that says why not.
int CheckExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) return EACCES;
  return 0;
}

std::string ErrnoText(int e) { return std::string(::strerror(e)); }

// One captured output stream.
struct Capture {
  // While fd is open the stream is still being read; data and overflowed point into the caller's
  // RunResult.
  Fd fd;
  size_t limit = 0;
  std::string* data = nullptr;
  bool* overflowed = nullptr;
};

// The poll timeout in milliseconds until `until` (at most a minute), or `fallback_ms` when that is
// sooner (-1: none).
int PollTimeoutMs(std::optional<Context::Clock::time_point> until, int fallback_ms) {
  int timeout = fallback_ms;
  if (until) {
    // Rounding up matters: 0.4 ms left gives 1, whereas 0 would make poll return at once over and
    // over until the deadline. With 5 ms left and a fallback of 20 the result is 5; with 90 s left
    // and no fallback it is 60000, and the caller computes it anew after waking.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*until - Context::Clock::now()).count();
    int ms = left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
    timeout = timeout < 0 ? ms : std::min(timeout, ms);
  }
  return timeout;
}

std::string SignalName(int sig) {
  const char* text = ::strsignal(sig);
  std::string name = text != nullptr ? text : "signal " + std::to_string(sig);
  // Lowers the first letter only, so "Killed" becomes "killed".
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] + 32);
  return name;
}

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  const std::string n(name);
  if (n.find('/') != std::string::npos) {
    if (int e = CheckExecutable(n); e != 0) {
      return Fail(Errorf("exec: %q: stat %s: %s", n, n, ErrnoText(e)));
    }
    return n;
  }
  if (!n.empty()) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path == nullptr ? std::string_view() : std::string_view(path);
    for (std::string_view dir : Split(dirs, ":")) {
      std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
      candidate.push_back('/');
      candidate.append(n);
      // A candidate that fails the check does not end the search; later directories are still
      // tried.
      if (CheckExecutable(candidate) == 0) return candidate;
    }
  }
  return Fail(Errorf("exec: %q: %w", n, ErrNotFound));
}

RunResult Run(const Context& ctx, const RunRequest& request) {
  RunResult result;
  if (Error e = ctx.Err(); !e.IsNil()) {
    result.err = e;
    return result;
  }

  Capture out{Fd(), request.stdout_limit, &result.out, &result.out_overflowed};
  Capture err{Fd(), request.stderr_limit, &result.err_output, &result.err_overflowed};
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the original pipe numbers out of the executed program; the copies made by
  // dup2 as 1 and 2 do not carry the flag. A write end left open elsewhere would hold back end of
  // file.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.spawn_errno = errno;
    result.err = Errorf("fork/exec %s: %s", request.path, ErrnoText(result.spawn_errno));
    return result;
  }
  // Each end gets an owner at once, so the early returns below close it.
  out.fd.Reset(out_pipe[0]);
  Fd out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.spawn_errno = errno;
    result.err = Errorf("fork/exec %s: %s", request.path, ErrnoText(result.spawn_errno));
    return result;
  }
  err.fd.Reset(err_pipe[0]);
  Fd err_write(err_pipe[1]);

  std::vector<std::string> argv_storage;
  argv_storage.reserve(request.args.size() + 1);
  argv_storage.push_back(request.argv0.empty() ? request.path : request.argv0);
  for (const std::string& a : request.args) argv_storage.push_back(a);
  // Pointers are taken only when argv_storage is complete, since growth could move the strings and
  // leave earlier pointers dangling.
  std::vector<char*> argv;
  for (std::string& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  char** child_env = environ;
  if (request.environment) {
    env_storage = *request.environment;
    for (std::string& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    child_env = envp.data();
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  ChildSpawnAttributes attributes;
  attributes.NewProcessGroup();
  pid_t pid = -1;
  const int rc =
      posix_spawn(&pid, request.path.c_str(), &actions, attributes.get(), argv.data(), child_env);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own write ends, or the reads below would never see end of file.
  out_write.Close();
  err_write.Close();
  if (rc != 0) {
    result.spawn_errno = rc;
    result.err = Errorf("fork/exec %s: %s", request.path, ErrnoText(rc));
    return result;
  }
  result.started = true;

  // Wake-ups: the context ending, and the child exiting (a process descriptor where the kernel has
  // them; otherwise the exit is checked every 20 ms).
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // If this call fails the descriptor stays -1, which open() reports as closed, and the loop falls
  // back to timed checks.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // The callback holds just the number of wake. on_done is declared after wake and is therefore
  // destroyed before it.
  Context::Registration on_done = ctx.OnDone([fd = wake.get()] {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });

  bool exited = false;
  bool killed = false;   // the group was killed by the end of the context
  bool stopped = false;  // the group was killed for output over a limit (kStop)
  std::optional<SteadyClock::time_point> pipe_deadline;
  // The child itself while it is not reaped (its id is not ours to signal after that), and its
  // group (whose id stays the child's while any member lives).
  auto kill_group = [&] {
    ::kill(-pid, SIGKILL);
    if (!exited) ::kill(pid, SIGKILL);
  };
  auto start_pipe_wait = [&] {
    // Only the first cause sets the deadline: with a wait of 1000 ms, a kill at 0 ms and an exit
    // at 50 ms leave it at 1000, not 1050.
    if (!pipe_deadline) pipe_deadline = SteadyClock::now() + request.wait_delay;
  };
  char buffer[65536];
  Capture* captures[] = {&out, &err};

  for (;;) {
    if (!killed && !stopped && ctx.Done()) {
      kill_group();
      killed = true;
      start_pipe_wait();
    }
    if (!exited) {
      const pid_t r = ::waitpid(pid, &result.wait_status, WNOHANG);
      // ECHILD means there is no such child left to wait for, so it counts as an exit; otherwise
      // the loop could not end.
      if (r == pid || (r < 0 && errno == ECHILD)) {
        exited = true;
        start_pipe_wait();
      }
    }
    const bool pipes_open = out.fd.open() || err.fd.open();
    if (!pipes_open && exited) break;
    if (pipes_open && pipe_deadline && SteadyClock::now() >= *pipe_deadline) {
      // Something (a grandchild) still holds the pipes: stop reading them.
      out.fd.Close();
      err.fd.Close();
      result.pipes_abandoned = true;
      kill_group();
      // Back to the top and not out of the loop, because the child may still have to be reaped.
      continue;
    }

    std::vector<pollfd> fds;
    for (Capture* c : captures) {
      if (c->fd.open()) fds.push_back({c->fd.get(), POLLIN, 0});
    }
    if (!killed && wake.open()) fds.push_back({wake.get(), POLLIN, 0});
    // Left out after the exit, as the descriptor of an ended process stays readable and poll would
    // no longer wait.
    if (!exited && pidfd.open()) fds.push_back({pidfd.get(), POLLIN, 0});
    int timeout = PollTimeoutMs(pipe_deadline, (!exited && !pidfd.open()) ? 20 : -1);
    if (!killed) {
      // A deadline passes without anyone being told: wake up for it.
      if (auto deadline = ctx.Deadline(); deadline) timeout = PollTimeoutMs(*deadline, timeout);
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // With poll failing, output is given up: the group is killed and the pipes are closed, and
      // the loop goes on only to reap the child.
      kill_group();
      killed = true;
      out.fd.Close();
      err.fd.Close();
      result.pipes_abandoned = true;
      continue;
    }
    for (const pollfd& p : fds) {
      // A hang-up is reported in revents even though only POLLIN was asked for; the read below
      // then yields the remaining data or 0.
      if (p.revents == 0) continue;
      if (p.fd == wake.get()) {
        uint64_t value;
        // Resets the counter so that poll can block again; the context itself is checked at the
        // top of the loop.
        [[maybe_unused]] ssize_t n = ::read(p.fd, &value, sizeof value);
        continue;
      }
      for (Capture* c : captures) {
        if (!c->fd.open() || p.fd != c->fd.get()) continue;
        const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
        if (n < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          c->fd.Close();
          continue;
        }
        if (n == 0) {
          c->fd.Close();
          continue;
        }
        // The inner min keeps the unsigned subtraction from wrapping. With a limit of 10, 8 bytes
        // held and 5 read, room is 2: two bytes are kept and the stream is marked. Output of
        // exactly 10 bytes is not marked.
        const size_t room = c->limit - std::min(c->limit, c->data->size());
        const size_t got = static_cast<size_t>(n);
        c->data->append(buffer, std::min(room, got));
        if (got > room) {
          *c->overflowed = true;
          if (request.overflow == OverflowAction::kStop) {
            // Only the stream that went over is closed; the other is read until its end or the
            // deadline.
            c->fd.Close();
            if (!stopped) {
              kill_group();
              stopped = true;
              start_pipe_wait();
            }
          }
        }
      }
    }
  }
  on_done.Release();
  // Nothing the child started outlives the run.
  ::kill(-pid, SIGKILL);

  // The forced ends are tested before the wait status, because the SIGKILL sent by Run would
  // otherwise be reported as the child's own signal.
  if (stopped) {
    result.err = ErrOutputLimit;
  } else if (Error e = ctx.Err(); !e.IsNil()) {
    result.err = e;
  } else if (WIFEXITED(result.wait_status) && WEXITSTATUS(result.wait_status) != 0) {
    result.err = Errorf("exit status %d", WEXITSTATUS(result.wait_status));
  } else if (WIFSIGNALED(result.wait_status)) {
    result.err = Errorf("signal: %s", SignalName(WTERMSIG(result.wait_status)));
  } else if (result.pipes_abandoned) {
    // Reached only when no failing status was found, so a non-zero exit hides the abandoned pipes
    // here; pipes_abandoned still tells of them.
    result.err = ErrWaitDelay;
  }
  return result;
}

}  // namespace zelnor::process
