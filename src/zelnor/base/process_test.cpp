#include "zelnor/base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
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

// ---- the runner ---------------------------------------------------------------------------------

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelnor-process-run-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Grandchildren this test started in a session of their own.
    for (const std::string& file : pid_files_) {
      std::ifstream f(file);
      pid_t pid = 0;
      if (f >> pid && pid > 0) ::kill(pid, SIGKILL);
    }
    std::filesystem::remove_all(dir_);
  }

  RunRequest Shell(const std::string& script) {
    RunRequest r;
    r.path = "/bin/sh";
    r.args = {"-c", script};
    return r;
  }
  std::string PidFile(const std::string& name) {
    pid_files_.push_back(dir_ + "/" + name);
    return pid_files_.back();
  }
  // Whether the process of the pid file has ended (gone, or a zombie nobody reaped yet).
  static bool Ended(const std::string& pid_file) {
    std::ifstream f(pid_file);
    pid_t pid = 0;
    if (!(f >> pid) || pid <= 0) return false;
    for (int i = 0; i < 500; ++i) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) return true;
      const size_t paren = line.rfind(')');
      if (paren != std::string::npos && line.size() > paren + 2 && line[paren + 2] == 'Z') {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string dir_;
  std::vector<std::string> pid_files_;
};

TEST_F(RunTest, ArgumentsEnvironmentAndExitStatus) {
  RunRequest r;
  r.path = "/bin/sh";
  r.argv0 = "custom-name";
  r.args = {"-c", R"(printf '%s|' "$0" "$@" "$ONLY"; echo oops >&2; exit 3)", "two words", "$HOME",
            ""};
  r.environment = std::vector<std::string>{"ONLY=set", "PATH=/usr/bin:/bin"};
  RunResult got = process::Run(Context::Background(), r);
  EXPECT_TRUE(got.started);
  EXPECT_EQ(got.out, "two words|$HOME||set|");  // $0 is the first argument after -c's script
  EXPECT_EQ(got.err_output, "oops\n");
  EXPECT_EQ(got.err.Text(), "exit status 3");

  EXPECT_TRUE(process::Run(Context::Background(), Shell("exec cat")).err.IsNil());  // empty input
  EXPECT_EQ(process::Run(Context::Background(), Shell("kill -KILL $$")).err.Text(),
            "signal: killed");

  RunRequest missing;
  missing.path = dir_ + "/missing";
  RunResult none = process::Run(Context::Background(), missing);
  EXPECT_FALSE(none.started);
  EXPECT_EQ(none.spawn_errno, ENOENT);
  EXPECT_EQ(none.err.Text(), "fork/exec " + missing.path + ": No such file or directory");

  Result<std::string> sh = LookPath("sh");
  ASSERT_TRUE(sh) << sh.error().Text();
  EXPECT_TRUE(sh->ends_with("/sh"));
  Result<std::string> nowhere = LookPath("zelnor-no-such-executable");
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(nowhere.error().Is(ErrNotFound));
  EXPECT_EQ(nowhere.error().Text(),
            R"(exec: "zelnor-no-such-executable": executable file not found in $PATH)");
  EXPECT_FALSE(LookPath(dir_ + "/missing"));
  EXPECT_FALSE(LookPath(dir_));
}

TEST_F(RunTest, OutputCapsNeverBlockTheChild) {
  // Far more than a pipe holds on both streams; the child finishes and exits 0.
  RunRequest r =
      Shell("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; echo finished > " + dir_ +
            "/done");
  r.stdout_limit = 262144;
  r.stderr_limit = 1000;
  RunResult got = process::Run(Context::Background(), r);
  EXPECT_TRUE(got.err.IsNil()) << got.err.Text();
  EXPECT_EQ(got.out.size(), 262144u);
  EXPECT_EQ(got.err_output.size(), 1000u);
  EXPECT_TRUE(got.out_overflowed);
  EXPECT_TRUE(got.err_overflowed);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/done"));

  // Exactly at the limit is no overflow.
  r = Shell("head -c 1000 /dev/zero");
  r.stdout_limit = 1000;
  got = process::Run(Context::Background(), r);
  EXPECT_FALSE(got.out_overflowed);
  EXPECT_EQ(got.out.size(), 1000u);

  // Stopping on overflow ends a child that would write for ever.
  r = Shell("exec cat /dev/zero");
  r.stdout_limit = 4096;
  r.overflow = OverflowAction::kStop;
  got = process::Run(Context::Background(), r);
  EXPECT_TRUE(got.err.Is(ErrOutputLimit));
  EXPECT_EQ(got.out.size(), 4096u);
}

TEST_F(RunTest, TimeoutKillsTheWholeGroup) {
  const std::string grandchild = PidFile("grandchild");
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  RunResult got = process::Run(
      ctx, Shell("sleep 60 & echo $! > " + grandchild + "; echo started; exec sleep 60"));
  EXPECT_TRUE(got.err.Is(context::DeadlineExceeded)) << got.err.Text();
  EXPECT_EQ(got.out, "started\n");
  EXPECT_TRUE(Ended(grandchild));

  // Cancelling works the same way.
  auto [cctx, cancel_now] = WithCancel(Context::Background());
  cancel_now();
  EXPECT_TRUE(process::Run(cctx, Shell("exit 0")).err.Is(context::Canceled));
}

TEST_F(RunTest, AGrandchildHoldingThePipesDoesNotHoldTheRun) {
  // The grandchild leaves the group (a session of its own) so the group kill misses it, and keeps
  // standard output and error open. The run still ends: the pipes are given up after the wait
  // delay.
  const std::string escaped = PidFile("escaped");
  RunRequest r = Shell("setsid sh -c 'echo $$ > " + escaped + "; exec sleep 60' & exec sleep 60");
  r.wait_delay = std::chrono::milliseconds(200);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  RunResult got = process::Run(ctx, r);
  EXPECT_TRUE(got.err.Is(context::DeadlineExceeded)) << got.err.Text();
  EXPECT_TRUE(got.pipes_abandoned);

  // A child that exits at once while a grandchild holds its output.
  const std::string daemon = PidFile("daemon");
  r = Shell("setsid sh -c 'echo $$ > " + daemon + "; exec sleep 60' & echo ok");
  r.wait_delay = std::chrono::milliseconds(200);
  got = process::Run(Context::Background(), r);
  EXPECT_TRUE(got.err.Is(ErrWaitDelay)) << got.err.Text();
  EXPECT_EQ(got.out, "ok\n");
}

TEST_F(RunTest, ChildSignalStateIsClean) {
  BlockedAndIgnored usr1(SIGUSR1);
  BlockedAndIgnored pipe(SIGPIPE);
  RunRequest r;
  r.path = "/bin/grep";
  r.args = {"-E", "^Sig(Blk|Ign):", "/proc/self/status"};
  RunResult got = process::Run(Context::Background(), r);
  ASSERT_TRUE(got.err.IsNil()) << got.err.Text();
  // The masks of the standard signals 1 to 31 (the C library reserves some real-time ones).
  unsigned long long blocked = ~0ull, ignored = ~0ull;
  ASSERT_EQ(std::sscanf(got.out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2)
      << got.out;
  EXPECT_EQ(blocked & 0x7fffffffull, 0u) << got.out;
  EXPECT_EQ(ignored & 0x7fffffffull, 0u) << got.out;
}

}  // namespace
}  // namespace zelnor::process
