// Process-level helpers: the standard descriptors at start-up, the signal state of children and
// the one runner of child processes whose output is captured.
//
//   int main() {
//     process::OccupyClosedStandardDescriptors();  // first, before any file or socket is opened
//     ...
//   }
//
//   process::ChildSpawnAttributes attributes;
//   posix_spawn(&pid, path, &actions, attributes.get(), argv, environ);
//
//   process::RunRequest req;
//   req.path = *process::LookPath("codex");
//   req.args = {"mcp", "get", "zelnor", "--json"};
//   auto [ctx60, cancel] = WithTimeout(ctx, std::chrono::seconds(60));
//   process::RunResult r = process::Run(ctx60, req);
//   if (!r.err.IsNil()) ...   // r.out and r.err_output hold what was captured in every case
#pragma once

#include <spawn.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"

namespace zelnor::process {

// Which of the standard descriptors 0, 1 and 2 were closed.
struct ClosedStandardDescriptors {
  bool input = false;
  bool output = false;
  bool error = false;
};

// Opens /dev/null on every closed standard descriptor, so that no file or socket the process opens
// later (libcurl's socket pair, a lock file, a credential file) can take its number and receive
// what is meant for standard output or error. The stand-in is opened in the direction the stream is
// not used in: standard input write-only, standard output and error read-only. A read of the
// stand-in input and a write to the stand-in outputs therefore still fail (EBADF) as they did on
// the closed descriptor, so a result that cannot be written stays an output failure. Returns what
// was closed. Call it first in main, while the process has one thread.
ClosedStandardDescriptors OccupyClosedStandardDescriptors();

// Spawn attributes for a child that must not inherit this process's signal state: an empty signal
// mask (this process blocks SIGINT, SIGTERM and SIGHUP on its main thread to receive them on a
// thread of its own) and the default action for every signal (whatever this process ignores).
class ChildSpawnAttributes {
 public:
  ChildSpawnAttributes();
  ~ChildSpawnAttributes();
  ChildSpawnAttributes(const ChildSpawnAttributes&) = delete;
  ChildSpawnAttributes& operator=(const ChildSpawnAttributes&) = delete;

  // Also starts the child in a new process group whose id is the child's, so that the whole group
  // can be signalled.
  ChildSpawnAttributes& NewProcessGroup();

  // For posix_spawn and posix_spawnp.
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  short flags_;
};

// ---- running a child ----------------------------------------------------------------------------

// "exec: executable file not found in $PATH" (LookPath: a bare name found in no directory).
extern const Error ErrNotFound;
// "process output exceeds limit" (Run with OverflowAction::kStop).
extern const Error ErrOutputLimit;
// "exec: WaitDelay expired before I/O complete": the child ended but something it started still
// held its output pipes when the wait delay ran out.
extern const Error ErrWaitDelay;

// The path to run for name: name itself when it holds a slash (it must be an executable regular
// file), else the first executable regular file of that name in a directory of the process's PATH
// (an empty entry is the current directory). Errors: `exec: "NAME": executable file not found in
// $PATH` (Is(ErrNotFound)), or `exec: "NAME": stat NAME: <reason>` for a path.
Result<std::string> LookPath(std::string_view name);

// What happens to output beyond a stream's limit.
enum class OverflowAction : uint8_t {
  kDiscard,  // kept up to the limit, the rest read and dropped; the child never blocks on a full
             // pipe
  kStop,     // the run ends: the child's process group is killed and the result is ErrOutputLimit
};

struct RunRequest {
  std::string path;               // the executable (see LookPath); no shell is involved
  std::string argv0;              // the child's argv[0]; path when empty
  std::vector<std::string> args;  // the arguments after argv[0]
  // The child's whole environment as "NAME=value" entries; this process's environment when absent.
  std::optional<std::vector<std::string>> environment;
  size_t stdout_limit = 262144;
  size_t stderr_limit = 262144;
  OverflowAction overflow = OverflowAction::kDiscard;
  // How long the output pipes are still read after the child exited or was killed.
  std::chrono::milliseconds wait_delay{1000};
};

struct RunResult {
  std::string out;         // standard output, up to its limit
  std::string err_output;  // standard error, up to its limit
  bool out_overflowed = false;
  bool err_overflowed = false;
  bool started = false;          // the child was spawned
  int spawn_errno = 0;           // posix_spawn's error when it was not
  int wait_status = 0;           // the child's status from waitpid (when started and reaped)
  bool pipes_abandoned = false;  // the pipes were closed unread after the wait delay
  // Nil when the child ran and exited with status 0. Otherwise, in this order: the context's error
  // when it ended before the start; "fork/exec PATH: <reason>" when the spawn failed;
  // ErrOutputLimit (kStop only); the context's error when it ended during the run (the child was
  // killed); "exit status N" or "signal: <name>"; ErrWaitDelay.
  Error err;
};

// Runs one child: standard input from the null device, standard output and error into pipes read by
// this thread into capped buffers (never blocking the child), in a process group of its own with an
// empty signal mask and default signal actions (ChildSpawnAttributes). The end of the context (its
// cancellation or deadline) kills the whole group. After the child exited or was killed its pipes
// are read for at most wait_delay more (a grandchild may hold them open); then they are closed.
// When the run ends, whatever is left of the child's process group is killed. Starts no thread.
RunResult Run(const Context& ctx, const RunRequest& request);

}  // namespace zelnor::process
