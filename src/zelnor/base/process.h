// Process-level helpers: the standard descriptors at start-up and the signal state of children.
//
//   int main() {
//     process::OccupyClosedStandardDescriptors();  // first, before any file or socket is opened
//     ...
//   }
//
//   process::ChildSpawnAttributes attributes;
//   posix_spawn(&pid, path, &actions, attributes.get(), argv, environ);
#pragma once

#include <spawn.h>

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

}  // namespace zelnor::process
