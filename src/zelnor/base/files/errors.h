// Errors of the operating system's file calls, in the shape callers test for: the three kinds that
// matter (a path that exists, one that does not, no permission) are sentinels found anywhere in an
// error's tree, and the error texts read like Go's ("open /x: no such file or directory").
//
//   Error e = PathErrorFromErrno("open", path, errno);
//   if (e.Is(ErrNotExist)) ...
//   const PathError* pe = e.As<PathError>();   // op, path and errno
#pragma once

#include <string>
#include <string_view>

#include "zelnor/base/error.h"

namespace zelnor::files {

// "file already exists": EEXIST and ENOTEMPTY, and a private-file lock that is held already.
extern const Error ErrExist;
// "file does not exist": ENOENT.
extern const Error ErrNotExist;
// "permission denied": EACCES and EPERM.
extern const Error ErrPermission;

// The payload of an error from a call on one path (op "open", "lstat", "mkdir", "rename", ...).
struct PathError {
  std::string Op;
  std::string Path;
  int Errno = 0;
};

// The payload of a bare system error.
struct SyscallError {
  int Errno = 0;
};

// The system's text for errnum, lower-cased at the start as Go prints it ("file exists").
std::string ErrnoText(int errnum);
// A bare system error: text ErrnoText(errnum), payload SyscallError, and the matching sentinel
// (when there is one) as its cause.
Error ErrnoError(int errnum);
// "op path: text", payload PathError, caused by ErrnoError(errnum).
Error PathErrorFromErrno(std::string_view op, std::string_view path, int errnum);

}  // namespace zelnor::files
