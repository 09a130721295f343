// The operating-system side of private files: what "owner-only" means on this platform, how a path
// is opened without following a link, how a private file or directory is created, how a lock file
// is locked without waiting, and how a file is moved into place atomically and durably. The
// algorithms in private_files.h are written against this interface only.
//
// PosixPrivatePathPlatform is the implementation for POSIX systems:
//   - the owner is the effective user; no permission bit for group or others; no access-list entry
//     (system.posix_acl_access, and system.posix_acl_default on directories) for another user or a
//     group;
//   - a regular file must have exactly one name (a hard link elsewhere is a second way in);
//   - files are created with mode 0600, directories with mode 0700;
//   - the final element of a path is never followed: it is looked at with lstat, opened relative to
//   its
//     parent with O_NOFOLLOW, and the open descriptor must be the very object that was looked at;
//   - locks are open-file-description locks (F_OFD_SETLK) on the first byte, so a second descriptor
//   of
//     the same file conflicts even in the same process;
//   - a move is renameat (renameat2 with RENAME_NOREPLACE when the target must be absent), preceded
//   by a
//     check that both names still name the checked files and followed by fsync of the directories.
//
// Tests replace the platform through the context (WithPrivatePathPlatform) to inject failures; a
// subclass of PosixPrivatePathPlatform that overrides one call is the usual double.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"

namespace zelnor::capabilitymcp::client {

// An open file or directory of the platform (a file descriptor on POSIX).
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle kInvalidHandle = -1;

enum class PrivateKind : uint8_t { kFile, kDirectory };

// What makes an open object the same object again (device and inode on POSIX).
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// Every call refuses what it must refuse with errPrivatePath (private_files.h) and otherwise
// returns the operating system's error (base/files/errors.h). The `name` arguments only label
// errors.
class PrivatePathPlatform {
 public:
  virtual ~PrivatePathPlatform() = default;

  // Whether anything (a dangling link included) exists at path, looked at without following a final
  // link. Absence is false; any other failure of the look is returned.
  virtual Result<bool> Exists(const std::string& path) const = 0;

  // Opens an existing path as it is, for a check: a final link, an object of another kind (for a
  // file: anything but a regular file) or an object swapped between the look and the open is
  // errPrivatePath; a failed open is errPrivatePath with the system error as a further cause.
  virtual Result<NativeHandle> OpenForCheck(const std::string& path, PrivateKind kind) const = 0;

  // Whether the open object is of the kind asked for and private (owner, permissions, access list,
  // and for files a single name). errPrivatePath when not; the system error when it cannot be
  // examined.
  virtual Status CheckPrivate(NativeHandle handle, PrivateKind kind) const = 0;

  virtual Result<FileIdentity> Identity(NativeHandle handle) const = 0;

  // Creates one directory with the private protection; its parent must exist. A path that exists
  // already fails with an error that Is(files::ErrExist).
  virtual Status MakePrivateDirectory(const std::string& path) const = 0;

  // Creates a new private file for writing; anything at path (a dangling link included) makes it
  // fail with an error that Is(files::ErrExist).
  virtual Result<NativeHandle> CreatePrivateFile(const std::string& path) const = 0;

  // Opens a lock file for reading and writing, creating it privately when absent, without following
  // a final link. Anything but a regular file there, or a failed open, is errPrivatePath.
  virtual Result<NativeHandle> OpenLockFile(const std::string& path) const = 0;

  // An exclusive lock on the first byte without waiting. A lock held through another open of the
  // file (in this process or another) fails with ErrnoError(EEXIST); other failures pass through.
  virtual Status TryLock(NativeHandle handle, const std::string& name) const = 0;
  virtual Status Unlock(NativeHandle handle, const std::string& name) const = 0;

  // Size of the open file.
  virtual Result<int64_t> Size(NativeHandle handle, const std::string& name) const = 0;
  // Reads up to buffer.size() bytes; 0 at the end of the file.
  virtual Result<size_t> Read(NativeHandle handle, const std::string& name,
                              std::span<char> buffer) const = 0;
  // Writes all of data.
  virtual Status Write(NativeHandle handle, const std::string& name,
                       std::string_view data) const = 0;
  // Flushes the file's content and metadata to the disk.
  virtual Status Sync(NativeHandle handle, const std::string& name) const = 0;
  virtual Status Close(NativeHandle handle, const std::string& name) const = 0;

  // Moves `from` to `to` in one atomic step, written through to the disk before it returns,
  // replacing what is at `to`. `from_id` is the identity of the checked source; `to_id` that of the
  // checked destination, or nullopt when the destination was found absent (then it must still be
  // absent). When a name no longer names the checked object the move does not happen
  // (errPrivatePath).
  virtual Status Move(const std::string& from, const FileIdentity& from_id, const std::string& to,
                      const std::optional<FileIdentity>& to_id) const = 0;

  // Removes a file (RemoveFile) or an empty directory (RemoveDirectory); a final link is not
  // followed.
  virtual Status RemoveFile(const std::string& path) const = 0;
  virtual Status RemoveDirectory(const std::string& path) const = 0;

  // The operating system's directory for temporary files.
  virtual std::string TempDirectory() const = 0;
};

class PosixPrivatePathPlatform : public PrivatePathPlatform {
 public:
  Result<bool> Exists(const std::string& path) const override;
  Result<NativeHandle> OpenForCheck(const std::string& path, PrivateKind kind) const override;
  Status CheckPrivate(NativeHandle handle, PrivateKind kind) const override;
  Result<FileIdentity> Identity(NativeHandle handle) const override;
  Status MakePrivateDirectory(const std::string& path) const override;
  Result<NativeHandle> CreatePrivateFile(const std::string& path) const override;
  Result<NativeHandle> OpenLockFile(const std::string& path) const override;
  Status TryLock(NativeHandle handle, const std::string& name) const override;
  Status Unlock(NativeHandle handle, const std::string& name) const override;
  Result<int64_t> Size(NativeHandle handle, const std::string& name) const override;
  Result<size_t> Read(NativeHandle handle, const std::string& name,
                      std::span<char> buffer) const override;
  Status Write(NativeHandle handle, const std::string& name, std::string_view data) const override;
  Status Sync(NativeHandle handle, const std::string& name) const override;
  Status Close(NativeHandle handle, const std::string& name) const override;
  Status Move(const std::string& from, const FileIdentity& from_id, const std::string& to,
              const std::optional<FileIdentity>& to_id) const override;
  Status RemoveFile(const std::string& path) const override;
  Status RemoveDirectory(const std::string& path) const override;
  // $TMPDIR, or "/tmp" when it is empty.
  std::string TempDirectory() const override;
};

// The platform of this system (shared, stateless).
std::shared_ptr<const PrivatePathPlatform> DefaultPrivatePathPlatform();

// A context whose private-file operations use `platform` instead of the default.
Context WithPrivatePathPlatform(const Context& parent,
                                std::shared_ptr<const PrivatePathPlatform> platform);
// The platform the context selects (the default when none was set).
std::shared_ptr<const PrivatePathPlatform> PrivatePathPlatformOf(const Context& ctx);

}  // namespace zelnor::capabilitymcp::client
