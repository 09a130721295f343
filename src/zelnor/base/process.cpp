#include "zelnor/base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace zelnor::process {
namespace {

bool IsClosed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// /dev/null on fd with the given access mode. open() returns the lowest free number, which is fd
// when the lower ones are taken; the dup2 covers anything else.
void Occupy(int fd, int mode) {
  int opened;
  do {
    opened = ::open("/dev/null", mode | O_NOCTTY);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0 || opened == fd) return;
  ::dup2(opened, fd);
  ::close(opened);
}

}  // namespace

ClosedStandardDescriptors OccupyClosedStandardDescriptors() {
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
  posix_spawnattr_setflags(&attributes_, flags_);
}

ChildSpawnAttributes::~ChildSpawnAttributes() { posix_spawnattr_destroy(&attributes_); }

ChildSpawnAttributes& ChildSpawnAttributes::NewProcessGroup() {
  posix_spawnattr_setpgroup(&attributes_, 0);
  flags_ |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attributes_, flags_);
  return *this;
}

}  // namespace zelnor::process
