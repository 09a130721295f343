// Private (owner-only) files, directories and lock files: the one place where the client creates,
// checks, reads, replaces and locks the files that hold credentials and client state.
//
// Every operation refuses a path that is not owner-only, that is a symbolic link, or that is not of
// the expected kind, with errPrivatePath ("path must be private and must not be a symlink"); none
// of them ever loosens the protection of an existing path. Only the final element of a path is held
// to this: its ancestors are followed as they are (callers check the directory they rely on with
// EnsurePrivateDirectory). Errors of the operating system pass through as they are
// (base/files/errors.h).
//
// The operations never wait for anything (a lock is tried once), so they do not consult the
// context's cancellation: a command that is being cancelled can still save or release its state.
// The context selects the platform (private_platform.h); tests use that to inject failures.
//
//   Status st = EnsurePrivateDirectory(ctx, dir);
//   Result<PrivateFile> f = CreatePrivateFile(ctx, dir + "/credential.json");
//   ... f->Write(ctx, bytes); f->Sync(ctx); f->Close(); ReplacePrivateFile(ctx, f->Name(), target);
//   Result<ReleaseFunc> unlock = TryLockPrivateFile(ctx, profile + ".login.flock");
//   if (!unlock && unlock.error().Is(files::ErrExist)) ...   // busy, here or in another process
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/files/errors.h"
#include "zelnor/base/time.h"
#include "zelnor/capabilitymcp/client/private_platform.h"

namespace zelnor::capabilitymcp::client {

// "path must be private and must not be a symlink": a path of the wrong kind, a link, an owner
// other than the current user, access for anyone else, a temporary-directory pattern with a
// separator, a missing root.
extern const Error errPrivatePath;
// "token file must be a private regular file, at most 64 KiB" (ReadPrivateFile, whatever it reads).
// When the file could not be opened the system's error is a further cause (so Is(ErrNotExist) tells
// a missing file); the text stays the same.
extern const Error errPrivateFileRefused;
// "cannot read token file"
extern const Error errPrivateFileRead;
// "cannot create unique private directory"
extern const Error errNoUniquePrivateDirectory;
// "OAuth credential is expired or belongs to another resource; refresh or log in again"
extern const Error errOAuthCredentialUnusable;

// The largest file ReadPrivateFile accepts.
inline constexpr int64_t kMaxPrivateFileBytes = 64 * 1024;
// Names CreatePrivateTempDirectory tries before it gives up.
inline constexpr int kPrivateTempDirectoryAttempts = 100;

// Fills the buffer with bytes from a cryptographic random source.
using RandomSource = std::function<Status(std::span<uint8_t>)>;
// The system's cryptographic random source.
RandomSource SecureRandomSource();

// A new private file open for writing (from CreatePrivateFile). Move-only; destroying an open file
// closes it and ignores the close error: call Close() to see it.
class PrivateFile {
 public:
  PrivateFile() = default;
  PrivateFile(std::shared_ptr<const PrivatePathPlatform> platform, NativeHandle handle,
              std::string name);
  PrivateFile(PrivateFile&& other) noexcept;
  PrivateFile& operator=(PrivateFile&& other) noexcept;
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;
  ~PrivateFile();

  // The path the file was created at.
  const std::string& Name() const { return name_; }
  bool IsOpen() const { return handle_ != kInvalidHandle; }
  NativeHandle Handle() const { return handle_; }

  // Writes all of data.
  Status Write(const Context& ctx, std::string_view data);
  // Flushes the content to the disk.
  Status Sync(const Context& ctx);
  // Closes the file; a second call does nothing.
  Status Close();

 private:
  std::shared_ptr<const PrivatePathPlatform> platform_;
  NativeHandle handle_ = kInvalidHandle;
  std::string name_;
};

// Releases a lock of TryLockPrivateFile. The first call unlocks the file, closes it and ends the
// in-process claim; later calls (and calls on copies) do nothing. When the last copy is destroyed
// without having been called, it releases the lock then.
using ReleaseFunc = std::function<void()>;

// Makes sure the directory exists and is private. Missing directories of the path are created
// privately, outermost first (one that a concurrent creator made in the meantime counts as
// created); existing ancestors are neither checked nor changed. The directory itself must then be
// private.
Status EnsurePrivateDirectory(const Context& ctx, std::string_view path);

// Creates a new private directory inside `parent` (the system's temporary directory when empty) and
// returns its path. The name is `pattern` with its last "*" replaced by 32 lower-case hexadecimal
// digits from `random` (appended when there is no "*"); a name in use is retried, up to 100 times.
Result<std::string> CreatePrivateTempDirectory(const Context& ctx, std::string_view parent,
                                               std::string_view pattern,
                                               const RandomSource& random = SecureRandomSource());

// Creates a new private file for writing; fails when anything exists at the path (a dangling
// symbolic link included).
Result<PrivateFile> CreatePrivateFile(const Context& ctx, std::string_view path);

// Moves a private file over a private file (or to a free path) in one atomic step, durable when it
// returns. The source must be a private regular file, and so must the destination when it exists;
// otherwise nothing is moved.
Status ReplacePrivateFile(const Context& ctx, std::string_view source,
                          std::string_view destination);

// The content of a private regular file of at most 64 KiB.
Result<std::string> ReadPrivateFile(const Context& ctx, std::string_view path);
// The same with another cap (bytes): for private files that are not credentials and may be larger.
Result<std::string> ReadPrivateFileUpTo(const Context& ctx, std::string_view path,
                                        int64_t max_bytes);

// Takes the exclusive lock of a private lock file (created when absent, kept on disk after release)
// without waiting. A lock held by this process (through any path naming the file) or by another
// process fails with an error that Is(files::ErrExist).
Result<ReleaseFunc> TryLockPrivateFile(const Context& ctx, std::string_view path);

// The bearer token of a token file: its trimmed content when that does not start with "{" (an empty
// file gives an empty token), else the access token of the OAuthFile it holds, when that is for
// `endpoint` (byte for byte) and `now` is before its expiry.
Result<std::string> ReadAccessToken(const Context& ctx, std::string_view path,
                                    std::string_view endpoint, const Clock& now = SystemClock());

}  // namespace zelnor::capabilitymcp::client
