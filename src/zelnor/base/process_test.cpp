#include "zelnor/base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace zelnor::process {
namespace {

// What a child that closed some standard descriptors saw after occupying them. Each flag is set
// when the check held.
enum Check : unsigned {
  kReportedInput = 1u << 0,
  kReportedOutput = 1u << 1,
  kReportedError = 1u << 2,
  kAllOpen = 1u << 3,            // 0, 1 and 2 are open descriptors afterwards
  kClosedOnesFail = 1u << 4,     // reading the stand-in input, writing the stand-in outputs: EBADF
  kOpenOnesUntouched = 1u << 5,  // the descriptors that were open are the same files as before
  kNewFilesAbove = 1u << 6,      // a file opened afterwards gets a number above 2
};

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Runs in a forked child: closes the descriptors of `close_mask` (bit n for descriptor n), occupies
// them and writes the checks that held to `report`.
[[noreturn]] void OccupyInChild(unsigned close_mask, int report) {
  struct stat before[3];
  for (int fd = 0; fd < 3; ++fd) {
    if (::fstat(fd, &before[fd]) != 0) ::_exit(90);
  }
  for (int fd = 0; fd < 3; ++fd) {
    if (close_mask & (1u << fd)) ::close(fd);
  }
  ClosedStandardDescriptors closed = OccupyClosedStandardDescriptors();
  unsigned held = 0;
  if (closed.input == bool(close_mask & 1u)) held |= kReportedInput;
  if (closed.output == bool(close_mask & 2u)) held |= kReportedOutput;
  if (closed.error == bool(close_mask & 4u)) held |= kReportedError;
  bool all_open = true, closed_fail = true, open_same = true;
  for (int fd = 0; fd < 3; ++fd) {
    struct stat now;
    if (::fstat(fd, &now) != 0) {
      all_open = false;
      continue;
    }
    if (close_mask & (1u << fd)) {
      char byte = 'x';
      ssize_t n = fd == 0 ? ::read(fd, &byte, 1) : ::write(fd, &byte, 1);
      if (n != -1 || errno != EBADF) closed_fail = false;
    } else if (!SameFile(before[fd], now)) {
      open_same = false;
    }
  }
  if (all_open) held |= kAllOpen;
  if (closed_fail) held |= kClosedOnesFail;
  if (open_same) held |= kOpenOnesUntouched;
  int next = ::open("/dev/null", O_RDWR);
  if (next > 2) held |= kNewFilesAbove;
  (void)!::write(report, &held, sizeof held);
  ::_exit(0);
}

TEST(OccupyClosedStandardDescriptorsTest, EveryCombinationOfClosedDescriptors) {
  const unsigned all_checks = kReportedInput | kReportedOutput | kReportedError | kAllOpen |
                              kClosedOnesFail | kOpenOnesUntouched | kNewFilesAbove;
  for (unsigned mask = 0; mask < 8; ++mask) {
    SCOPED_TRACE("closed descriptors mask " + std::to_string(mask));
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    ASSERT_GT(pipe_fds[1], 2);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) OccupyInChild(mask, pipe_fds[1]);
    ::close(pipe_fds[1]);
    unsigned held = 0;
    ssize_t n = ::read(pipe_fds[0], &held, sizeof held);
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof held));
    EXPECT_EQ(held, all_checks);
  }
}

// Blocks and ignores sig in this thread for the life of the object, as the command's signal
// handling does with SIGINT, SIGTERM and SIGHUP.
class BlockedAndIgnored {
 public:
  explicit BlockedAndIgnored(int sig) : sig_(sig) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(sig, &ignore, &old_action_);
  }
  ~BlockedAndIgnored() {
    sigaction(sig_, &old_action_, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

 private:
  int sig_;
  sigset_t old_mask_;
  struct sigaction old_action_;
};

// "sh -c 'kill -s SIG $$; exit 7'" spawned with the given attributes; its wait status.
int SelfSignallingChild(const char* signal_name, const posix_spawnattr_t* attributes) {
  std::string script = std::string("kill -s ") + signal_name + " $$; exit 7";
  std::string sh = "/bin/sh", dash_c = "-c";
  std::vector<char*> argv{sh.data(), dash_c.data(), script.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, sh.c_str(), nullptr, attributes, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST(ChildSpawnAttributesTest, ChildDiesOfSignalsTheParentBlocksAndIgnores) {
  const struct {
    int sig;
    const char* name;
  } cases[] = {{SIGINT, "INT"}, {SIGTERM, "TERM"}, {SIGHUP, "HUP"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockedAndIgnored blocked(c.sig);
    // Spawned as is, the child inherits the parent's state and survives its own signal.
    int inherited = SelfSignallingChild(c.name, nullptr);
    EXPECT_TRUE(WIFEXITED(inherited) && WEXITSTATUS(inherited) == 7) << inherited;

    ChildSpawnAttributes attributes;
    int clean = SelfSignallingChild(c.name, attributes.get());
    EXPECT_TRUE(WIFSIGNALED(clean) && WTERMSIG(clean) == c.sig) << clean;
  }
}

TEST(ChildSpawnAttributesTest, NewProcessGroupKeepsTheCleanSignalState) {
  BlockedAndIgnored blocked(SIGTERM);
  ChildSpawnAttributes attributes;
  attributes.NewProcessGroup();
  std::string sh = "/bin/sh", dash_c = "-c", script = "kill -s TERM $$; exit 7";
  std::vector<char*> argv{sh.data(), dash_c.data(), script.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, sh.c_str(), nullptr, attributes.get(), argv.data(), environ), 0);
  // The child (alive or not yet reaped) leads a group of its own.
  EXPECT_EQ(::getpgid(pid), pid);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

}  // namespace
}  // namespace zelnor::process
