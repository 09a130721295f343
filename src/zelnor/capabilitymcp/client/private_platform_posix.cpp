// The POSIX (Linux) implementation of the private-path platform.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "zelnor/base/files/errors.h"
#include "zelnor/base/files/paths.h"
#include "zelnor/capabilitymcp/client/private_files.h"
#include "zelnor/capabilitymcp/client/private_platform.h"

namespace zelnor::capabilitymcp::client {

using files::CleanPath;
using files::ErrnoError;
using files::PathDir;
using files::PathError;
using files::PathErrorFromErrno;
namespace {

// Passed to openat at creation, so the file has no group or other bits from its first moment. The
// umask can only clear bits of this mode, not add any, and a later chmod would leave a gap.
constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kPrivateDirectoryMode = 0700;

// errPrivatePath, keeping the system error that led to it as a further cause (the text stays the
// same).
Error Refused(Error cause = Error()) {
  // Without a cause the plain error is returned. With one, both errors go in as causes, so a
  // caller can test for the refusal and still find the errno behind it.
  if (cause.IsNil()) return errPrivatePath;
  return Error::Wrap(errPrivatePath.Text(), {errPrivatePath, std::move(cause)});
}

int Fd(NativeHandle handle) { return static_cast<int>(handle); }

// Closes a descriptor on scope exit unless released.
class FdCloser {
 public:
  // Takes ownership of the descriptor. A negative value, as a failed open returns, is held as
  // "nothing to close", so an open call can be passed in directly and tested afterwards.
  explicit FdCloser(int fd = -1) : fd_(fd) {}
  // A copy would close the same number twice, and the second close could hit a descriptor opened
  // in between. This also makes Parent uncopyable, which is why OpenParent fills a reference.
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor does nothing and the caller now has to close the
  // descriptor.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The directory that holds the final element of a path, opened once so that the look at the
// element, its opening and its renaming all happen in the same directory; and the element's name in
// it. The directory part of the path is followed as it is.
struct Parent {
  FdCloser dir;
  bool cwd = false;  // no directory was opened: the name is relative to the working directory
  std::string name;  // the final element ("/" for the root)
  // Gives the *at calls their base directory. With AT_FDCWD they resolve the name against the
  // working directory; an absolute name such as "/" ignores the base altogether.
  int fd() const { return cwd ? AT_FDCWD : dir.get(); }
};

// Opens the parent of path (O_PATH unless `readable`, which a directory sync needs). Returns the
// errno of a failed open, or 0.
int OpenParent(const std::string& path, bool readable, Parent& out) {
  std::string clean = CleanPath(path);
  size_t slash = clean.rfind('/');
  if (slash == std::string::npos || clean == "/") {
    out.cwd = true;
    out.name = clean;
    if (!readable) return 0;
    // AT_FDCWD is not a real descriptor and cannot be synced, so a caller that needs fsync gets
    // the working directory opened as ".". Clearing cwd afterwards makes fd() return that
    // descriptor.
    int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    out.cwd = false;
    out.dir.reset(fd);
    return 0;
  }
  std::string dir = slash == 0 ? std::string("/") : clean.substr(0, slash);
  out.name = clean.substr(slash + 1);
  // O_PATH is enough as a base for the *at calls and needs no read permission on the directory,
  // but fsync rejects such a descriptor. O_DIRECTORY turns a non-directory parent into ENOTDIR
  // here.
  int flags = (readable ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC;
  int fd = ::open(dir.c_str(), flags);
  if (fd < 0) return errno;
  out.dir.reset(fd);
  return 0;
}

bool KindMatches(mode_t mode, PrivateKind kind) {
  return kind == PrivateKind::kFile ? S_ISREG(mode) : S_ISDIR(mode);
}

// The file type is compared besides device and inode because an inode number can be reused once
// its object is deleted.
bool SameObject(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

// Undoes the O_NONBLOCK that was set only to keep the open from hanging. The flags are read first
// because F_SETFL replaces the whole set; if they cannot be read, the descriptor stays as it is.
void ClearNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// The access list stored in one of the system.posix_acl_* attributes. Returns whether it admits
// only the owner: entries for the owner, the owning group, others and the mask are the permission
// bits already checked; an entry naming another user, or any named group, is access for someone
// else.
enum class AclVerdict { kPrivate, kShared, kUnreadable };

// Reads the raw attribute: a 4-byte version, then 8-byte entries with the tag at offset 0, the
// permissions at 2 and the id at 4, all little-endian. A list with owner, group and others is 4 +
// 3 * 8 = 28 bytes, visited at offsets 4, 12 and 20.
AclVerdict CheckAcl(int fd, const char* attribute, uid_t owner) {
  std::array<unsigned char, 8192> buffer{};
  ssize_t n = ::fgetxattr(fd, attribute, buffer.data(), buffer.size());
  if (n < 0) {
    // No attribute, or a file system without access lists, means the mode bits are the whole
    // story, and CheckPrivate tests those. Other failures, including a list larger than the
    // buffer, are kUnreadable.
    if (errno == ENODATA || errno == ENOTSUP) return AclVerdict::kPrivate;
    return AclVerdict::kUnreadable;
  }
  auto u16 = [&](size_t at) { return static_cast<uint32_t>(buffer[at] | (buffer[at + 1] << 8)); };
  auto u32 = [&](size_t at) {
    // Each byte is widened to unsigned before the shift. A plain unsigned char would be promoted
    // to int, and a top byte of 0x80 or more shifted by 24 would not fit in it.
    return static_cast<uint32_t>(buffer[at]) | (static_cast<uint32_t>(buffer[at + 1]) << 8) |
           (static_cast<uint32_t>(buffer[at + 2]) << 16) |
           (static_cast<uint32_t>(buffer[at + 3]) << 24);
  };
  constexpr uint32_t kVersion = 2;
  constexpr uint32_t kTagUser = 0x02;
  constexpr uint32_t kTagGroup = 0x08;
  const size_t size = static_cast<size_t>(n);
  // The size test comes first so that u32(0) and the loop read only bytes the kernel filled in. A
  // size of 30 fails, since 30 - 4 = 26 is not a multiple of 8.
  if (size < 4 || (size - 4) % 8 != 0 || u32(0) != kVersion) return AclVerdict::kUnreadable;
  for (size_t at = 4; at < size; at += 8) {
    uint32_t tag = u16(at);
    uint32_t id = u32(at + 4);
    // The permission field is not consulted: a named entry counts as shared even if it grants
    // nothing at present.
    if (tag == kTagGroup) return AclVerdict::kShared;
    if (tag == kTagUser && id != owner) return AclVerdict::kShared;
  }
  return AclVerdict::kPrivate;
}

// The text names both paths, while the typed PathError carries only the source. The errno error is
// attached as a cause so callers can still test for conditions such as EEXIST.
Error RenameError(const std::string& from, const std::string& to, int errnum) {
  Error cause = ErrnoError(errnum);
  return Error::Typed(Sprintf("rename %s %s: %s", from, to, cause.Text()),
                      PathError{"rename", from, errnum}, {cause});
}

}  // namespace

Result<bool> PosixPrivatePathPlatform::Exists(const std::string& path) const {
  Parent parent;
  if (int err = OpenParent(path, false, parent); err != 0) {
    // A missing parent directory means the path is absent too. A parent that is a regular file
    // gives ENOTDIR instead, which is returned as a failure and not as false.
    if (err == ENOENT) return false;
    return Fail(PathErrorFromErrno("lstat", path, err));
  }
  struct stat st {};
  if (::fstatat(parent.fd(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return Fail(PathErrorFromErrno("lstat", path, errno));
  }
  return true;
}

// Looks at the name, opens it, then compares the open object with the one looked at. It says
// nothing about owner or permissions: that is CheckPrivate's part, done on the returned handle so
// both concern the same object.
Result<NativeHandle> PosixPrivatePathPlatform::OpenForCheck(const std::string& path,
                                                            PrivateKind kind) const {
  Parent parent;
  if (int err = OpenParent(path, false, parent); err != 0) {
    return Fail(Refused(PathErrorFromErrno("open", path, err)));
  }
  struct stat looked {};
  if (::fstatat(parent.fd(), parent.name.c_str(), &looked, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(Refused(PathErrorFromErrno("lstat", path, errno)));
  }
  // Devices and pipes are refused before they are opened: opening one may block or act.
  if (!KindMatches(looked.st_mode, kind)) return Fail(Refused());
  // The name may have been swapped since the look. O_NOFOLLOW makes a link fail, O_NONBLOCK keeps
  // a pipe from blocking the open, and O_NOCTTY keeps a terminal from becoming the controlling
  // one.
  int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (kind == PrivateKind::kDirectory) flags |= O_DIRECTORY;
  FdCloser fd(::openat(parent.fd(), parent.name.c_str(), flags));
  if (fd.get() < 0) return Fail(Refused(PathErrorFromErrno("open", path, errno)));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0)
    return Fail(Refused(PathErrorFromErrno("stat", path, errno)));
  if (!SameObject(looked, opened)) return Fail(Refused());
  ClearNonBlocking(fd.get());
  // Ownership passes to the caller, who must Close the handle. On the earlier returns FdCloser has
  // closed it.
  return static_cast<NativeHandle>(fd.release());
}

// Works on the descriptor, not a path, so a rename during the checks cannot change what is
// examined. The mode and owner come from one fstat; the access lists are read separately
// afterwards.
Status PosixPrivatePathPlatform::CheckPrivate(NativeHandle handle, PrivateKind kind) const {
  struct stat st {};
  if (::fstat(Fd(handle), &st) != 0) return ErrnoError(errno);
  if (!KindMatches(st.st_mode, kind)) return errPrivatePath;
  const uid_t me = ::geteuid();
  if (st.st_uid != me) return errPrivatePath;
  // Any one bit for group or others is enough: 0640 & 0077 leaves 0040 and is refused, while 0600
  // and 0700 leave 0.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) return errPrivatePath;
  // A second name of a file is a second way to reach (and keep) its content.
  if (kind == PrivateKind::kFile && st.st_nlink != 1) return errPrivatePath;
  // Both kShared and kUnreadable refuse, so a list that cannot be read or parsed is treated as
  // giving access to others.
  if (CheckAcl(Fd(handle), "system.posix_acl_access", me) != AclVerdict::kPrivate) {
    return errPrivatePath;
  }
  // A default list gives no access to the directory itself, but new entries inside inherit it, so
  // it could open up files created there later.
  if (kind == PrivateKind::kDirectory &&
      CheckAcl(Fd(handle), "system.posix_acl_default", me) != AclVerdict::kPrivate) {
    return errPrivatePath;
  }
  return Ok();
}

Result<FileIdentity> PosixPrivatePathPlatform::Identity(NativeHandle handle) const {
  struct stat st {};
  if (::fstat(Fd(handle), &st) != 0) return Fail(ErrnoError(errno));
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

Status PosixPrivatePathPlatform::MakePrivateDirectory(const std::string& path) const {
  Parent parent;
  if (int err = OpenParent(path, false, parent); err != 0) {
    return PathErrorFromErrno("mkdir", path, err);
  }
  // mkdirat fails with EEXIST when anything has the name, and that errno is kept in the error so
  // callers can tell an existing path from other failures.
  if (::mkdirat(parent.fd(), parent.name.c_str(), kPrivateDirectoryMode) != 0) {
    return PathErrorFromErrno("mkdir", path, errno);
  }
  return Ok();
}

Result<NativeHandle> PosixPrivatePathPlatform::CreatePrivateFile(const std::string& path) const {
  Parent parent;
  if (int err = OpenParent(path, false, parent); err != 0) {
    return Fail(PathErrorFromErrno("open", path, err));
  }
  // O_EXCL fails on anything at the name, a dangling link included, and never follows a link.
  int fd =
      ::openat(parent.fd(), parent.name.c_str(),
               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, kPrivateFileMode);
  // Not wrapped in Refused, unlike the opens for checking: a caller has to recognise an existing
  // name. Nothing can fail after a successful open, so the descriptor needs no FdCloser.
  if (fd < 0) return Fail(PathErrorFromErrno("open", path, errno));
  return static_cast<NativeHandle>(fd);
}

Result<NativeHandle> PosixPrivatePathPlatform::OpenLockFile(const std::string& path) const {
  Parent parent;
  if (int err = OpenParent(path, false, parent); err != 0) {
    return Fail(Refused(PathErrorFromErrno("open", path, err)));
  }
  struct stat looked {};
  // Records whether the look found something. If not, looked holds no object to compare with, and
  // the comparison after the open is skipped.
  bool existed = true;
  if (::fstatat(parent.fd(), parent.name.c_str(), &looked, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return Fail(Refused(PathErrorFromErrno("lstat", path, errno)));
    existed = false;
  } else if (!S_ISREG(looked.st_mode)) {
    return Fail(Refused());
  }
  // There is no O_EXCL, so two processes creating the lock file at once both succeed and end up
  // with the same file, which their locks then need to conflict. Without O_TRUNC existing content
  // stays.
  FdCloser fd(::openat(parent.fd(), parent.name.c_str(),
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                       kPrivateFileMode));
  if (fd.get() < 0) return Fail(Refused(PathErrorFromErrno("open", path, errno)));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0)
    return Fail(Refused(PathErrorFromErrno("stat", path, errno)));
  // Checked on the descriptor because the first look proves nothing about an object that appeared
  // after it.
  if (!S_ISREG(opened.st_mode)) return Fail(Refused());
  if (existed && !SameObject(looked, opened)) return Fail(Refused());
  ClearNonBlocking(fd.get());
  return static_cast<NativeHandle>(fd.release());
}

Status PosixPrivatePathPlatform::TryLock(NativeHandle handle, const std::string&) const {
  // The write lock needs a descriptor open for writing, as OpenLockFile gives. The locked byte
  // need not exist, so an empty file works. Closing another descriptor of the same file does not
  // drop the lock, as it would with classic POSIX locks.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  // The F_OFD commands require l_pid to be 0 and fail with EINVAL otherwise.
  lock.l_pid = 0;
  if (::fcntl(Fd(handle), F_OFD_SETLK, &lock) != 0) {
    // Both errnos can mean that another open holds the lock. They are mapped to one value so
    // callers can tell "busy" from a real failure.
    if (errno == EAGAIN || errno == EACCES) return ErrnoError(EEXIST);
    return ErrnoError(errno);
  }
  return Ok();
}

Status PosixPrivatePathPlatform::Unlock(NativeHandle handle, const std::string&) const {
  struct flock lock {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  // The range must match the one TryLock took. Unlocking a range that is not locked also succeeds.
  lock.l_start = 0;
  lock.l_len = 1;
  lock.l_pid = 0;
  if (::fcntl(Fd(handle), F_OFD_SETLK, &lock) != 0) return ErrnoError(errno);
  return Ok();
}

Result<int64_t> PosixPrivatePathPlatform::Size(NativeHandle handle, const std::string& name) const {
  struct stat st {};
  if (::fstat(Fd(handle), &st) != 0) return Fail(PathErrorFromErrno("stat", name, errno));
  return static_cast<int64_t>(st.st_size);
}

Result<size_t> PosixPrivatePathPlatform::Read(NativeHandle handle, const std::string& name,
                                              std::span<char> buffer) const {
  while (true) {
    ssize_t n = ::read(Fd(handle), buffer.data(), buffer.size());
    // May be fewer bytes than asked for before the end of the file, so callers loop until 0. An
    // empty buffer also gives 0 and must not be taken for the end.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(PathErrorFromErrno("read", name, errno));
  }
}

Status PosixPrivatePathPlatform::Write(NativeHandle handle, const std::string& name,
                                       std::string_view data) const {
  while (!data.empty()) {
    // write may accept only part: of 10 bytes it may take 4, and the next round sends the
    // remaining 6. If a later round fails, the bytes already accepted stay in the file.
    ssize_t n = ::write(Fd(handle), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathErrorFromErrno("write", name, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status PosixPrivatePathPlatform::Sync(NativeHandle handle, const std::string& name) const {
  // Covers the file, not its directory entry, which Move syncs. Move does not sync the file
  // itself, so content has to be synced before the move or a crash could leave the new name on
  // incomplete data.
  if (::fsync(Fd(handle)) != 0) return PathErrorFromErrno("sync", name, errno);
  return Ok();
}

Status PosixPrivatePathPlatform::Close(NativeHandle handle, const std::string& name) const {
  // On Linux the descriptor is gone even when close reports EINTR.
  if (::close(Fd(handle)) != 0 && errno != EINTR) return PathErrorFromErrno("close", name, errno);
  return Ok();
}

Status PosixPrivatePathPlatform::Move(const std::string& from, const FileIdentity& from_id,
                                      const std::string& to,
                                      const std::optional<FileIdentity>& to_id) const {
  // Both parents are opened readable for the fsync at the end, and before anything changes, so a
  // failure here leaves both names as they were.
  Parent from_parent;
  if (int err = OpenParent(from, true, from_parent); err != 0) return RenameError(from, to, err);
  Parent to_parent;
  if (int err = OpenParent(to, true, to_parent); err != 0) return RenameError(from, to, err);

  // True only if the name is still a regular file with the given device and inode. A name that has
  // vanished also gives false and so ends in errPrivatePath.
  auto names = [](const Parent& parent, const FileIdentity& id) {
    struct stat st {};
    if (::fstatat(parent.fd(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_dev) == id.device &&
           static_cast<uint64_t>(st.st_ino) == id.inode;
  };
  // The names must still name the files that were checked.
  if (!names(from_parent, from_id)) return errPrivatePath;
  if (to_id) {
    if (!names(to_parent, *to_id)) return errPrivatePath;
    if (::renameat(from_parent.fd(), from_parent.name.c_str(), to_parent.fd(),
                   to_parent.name.c_str()) != 0) {
      return RenameError(from, to, errno);
    }
  } else {
    // The destination was absent when looked at: it must still be, or the move would replace
    // something that was never checked.
    if (::renameat2(from_parent.fd(), from_parent.name.c_str(), to_parent.fd(),
                    to_parent.name.c_str(), RENAME_NOREPLACE) != 0) {
      // Only these two errnos mean the flag or the call is not supported. EEXIST is a real answer,
      // a destination that appeared meanwhile, and must not reach the plain rename, which would
      // replace it.
      if (errno != EINVAL && errno != ENOSYS) return RenameError(from, to, errno);
      // A file system without RENAME_NOREPLACE: look once more and move.
      struct stat st {};
      if (::fstatat(to_parent.fd(), to_parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return RenameError(from, to, EEXIST);
      }
      if (::renameat(from_parent.fd(), from_parent.name.c_str(), to_parent.fd(),
                     to_parent.name.c_str()) != 0) {
        return RenameError(from, to, errno);
      }
    }
  }
  // Write the rename through: the destination's directory, and the source's when it is another one.
  if (::fsync(to_parent.fd()) != 0) return PathErrorFromErrno("sync", PathDir(to), errno);
  struct stat a {
  }, b{};
  // The two parents are separate descriptors even for one directory, so they are compared by
  // identity. Moving /d/a to /d/b syncs once; moving /d/a to /e/b syncs /e, then /d.
  if (::fstat(from_parent.fd(), &a) == 0 && ::fstat(to_parent.fd(), &b) == 0 && !SameObject(a, b)) {
    // An error here, as with the sync before it, comes after the rename: the file already has its
    // new name, and only its durability is in doubt.
    if (::fsync(from_parent.fd()) != 0) return PathErrorFromErrno("sync", PathDir(from), errno);
  }
  return Ok();
}

Status PosixPrivatePathPlatform::RemoveFile(const std::string& path) const {
  Parent parent;
  if (int err = OpenParent(path, false, parent); err != 0) {
    return PathErrorFromErrno("remove", path, err);
  }
  // With flags 0 a directory is refused. A link at the name is itself removed and its target
  // stays.
  if (::unlinkat(parent.fd(), parent.name.c_str(), 0) != 0) {
    return PathErrorFromErrno("remove", path, errno);
  }
  return Ok();
}

Status PosixPrivatePathPlatform::RemoveDirectory(const std::string& path) const {
  Parent parent;
  if (int err = OpenParent(path, false, parent); err != 0) {
    return PathErrorFromErrno("remove", path, err);
  }
  // AT_REMOVEDIR makes the call act like rmdir: it fails on anything that is not a directory and
  // on one that still has entries.
  if (::unlinkat(parent.fd(), parent.name.c_str(), AT_REMOVEDIR) != 0) {
    return PathErrorFromErrno("remove", path, errno);
  }
  return Ok();
}

std::string PosixPrivatePathPlatform::TempDirectory() const {
  const char* dir = std::getenv("TMPDIR");
  // The null test must come first, since an unset variable gives no string to look into. The
  // directory is not checked for existence.
  if (dir == nullptr || *dir == '\0') return "/tmp";
  return dir;
}

namespace {
const ContextKey<std::shared_ptr<const PrivatePathPlatform>> kPlatformKey;
}  // namespace

std::shared_ptr<const PrivatePathPlatform> DefaultPrivatePathPlatform() {
  // Allocated once, on first use, and never freed, so code running during static destruction at
  // exit can still use it. Initialization of a local static is thread-safe.
  static const std::shared_ptr<const PrivatePathPlatform>& platform =
      *new std::shared_ptr<const PrivatePathPlatform>(
          std::make_shared<const PosixPrivatePathPlatform>());
  return platform;
}

Context WithPrivatePathPlatform(const Context& parent,
                                std::shared_ptr<const PrivatePathPlatform> platform) {
  // A null platform may be stored; PrivatePathPlatformOf then falls back to the default.
  return WithValue(parent, kPlatformKey, std::move(platform));
}

std::shared_ptr<const PrivatePathPlatform> PrivatePathPlatformOf(const Context& ctx) {
  const auto* platform = ctx.Value(kPlatformKey);
  if (platform == nullptr || *platform == nullptr) return DefaultPrivatePathPlatform();
  // Returns a shared owner, so the platform stays alive for the caller even if the context goes
  // away first.
  return *platform;
}

}  // namespace zelnor::capabilitymcp::client
