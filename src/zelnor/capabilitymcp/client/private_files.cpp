/*
 * Runs each operation on private paths through the platform object taken from the context: open
 * the path, check the open handle, then use that handle, closing it when a step fails. A
 * credential is saved by CreatePrivateFile, Write, Sync, Close and then ReplacePrivateFile, which
 * checks the files again by path. Reading a token goes from ReadAccessToken through
 * ReadPrivateFile to the capped loop in ReadPrivateFileUpTo. A lock has two parts, an entry in a
 * process-wide table and a platform lock on an open handle; HeldLock gives up both together.
 */
#include "zelnor/capabilitymcp/client/private_files.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "zelnor/base/crypto.h"
#include "zelnor/base/files/paths.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/strings.h"
#include "zelnor/capabilitymcp/client/oauth_file.h"

namespace zelnor::capabilitymcp::client {

using files::CleanPath;
using files::ErrExist;
using files::ErrnoError;
using files::JoinPath;
using files::PathDir;

const Error errPrivatePath = Error::New("path must be private and must not be a symlink");
const Error errPrivateFileRefused =
    Error::New("token file must be a private regular file, at most 64 KiB");
const Error errPrivateFileRead = Error::New("cannot read token file");
const Error errNoUniquePrivateDirectory = Error::New("cannot create unique private directory");
const Error errOAuthCredentialUnusable = Error::New(
    "OAuth credential is expired or belongs to another resource; refresh or log in again");

namespace {

using PlatformPtr = std::shared_ptr<const PrivatePathPlatform>;

// `sentinel`'s text, with `cause` kept in the tree so callers can still tell, say, a missing file.
Error WithCause(const Error& sentinel, const Error& cause) {
  // A cause equal to the sentinel adds nothing, so the sentinel comes back unwrapped. Otherwise
  // both are in the tree: Is() matches either one, while the text stays the sentinel's.
  if (cause.IsNil() || cause == sentinel) return sentinel;
  return Error::Wrap(sentinel.Text(), {sentinel, cause});
}

// Opens path for a check and checks it. On success the open handle is returned.
Result<NativeHandle> OpenChecked(const PrivatePathPlatform& platform, const std::string& path,
                                 PrivateKind kind) {
  auto handle = platform.OpenForCheck(path, kind);
  if (!handle) return Fail(handle.error());
  // Checks the handle and not the path a second time, so a name that changes in between cannot
  // make the result apply to a different file.
  Status check = platform.CheckPrivate(*handle, kind);
  if (!check) {
    (void)platform.Close(*handle, path);
    return Fail(check.error());
  }
  // From here on the caller must close the handle.
  return *handle;
}

// Opens a file that must be private and returns its identity; any failure is errPrivatePath. With
// `sync`, the content is flushed to the disk before the file is closed.
Result<FileIdentity> CheckPrivateRegularFile(const PrivatePathPlatform& platform,
                                             const std::string& path, bool sync) {
  auto handle = OpenChecked(platform, path, PrivateKind::kFile);
  if (!handle) return Fail(WithCause(errPrivatePath, handle.error()));
  auto identity = platform.Identity(*handle);
  if (!identity) {
    (void)platform.Close(*handle, path);
    return Fail(WithCause(errPrivatePath, identity.error()));
  }
  if (sync) {
    Status synced = platform.Sync(*handle, path);
    if (!synced) {
      (void)platform.Close(*handle, path);
      // Flush and close errors go back as the platform gave them, unlike the open, check and
      // identity errors, which are wrapped in errPrivatePath.
      return Fail(synced.error());
    }
  }
  Status closed = platform.Close(*handle, path);
  if (!closed) return Fail(closed.error());
  return *identity;
}

// The process-wide table of lock files that a caller of this process holds.
struct LockTable {
  // Guards held, since claims and releases may come from different threads.
  std::mutex mu;
  // Keys are paths as CleanPath returns them. Two names that clean to different strings both get
  // past this table, and the platform's TryLock has to decide between them.
  std::set<std::string> held;
};

LockTable& Locks() {
  static LockTable* table = new LockTable();  // never destroyed: releases may run at exit
  return *table;
}

// Test and insertion are one step under the mutex, so of two threads claiming the same path just
// one gets true.
bool Claim(const std::string& path) {
  LockTable& table = Locks();
  std::lock_guard<std::mutex> guard(table.mu);
  return table.held.insert(path).second;
}

// Call it once per successful Claim: an extra call could erase a claim that another thread has
// made on the path since.
void Unclaim(const std::string& path) {
  LockTable& table = Locks();
  std::lock_guard<std::mutex> guard(table.mu);
  table.held.erase(path);
}

// One held lock; released by the first call of its release function or when the last copy of that
// function goes away.
class HeldLock {
 public:
  // Takes over a handle that is already locked and a path that is already claimed; it does neither
  // itself.
  HeldLock(PlatformPtr platform, NativeHandle handle, std::string path)
      : platform_(std::move(platform)), handle_(handle), path_(std::move(path)) {}
  // A copy would release the same handle and claim a second time.
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() { Release(); }

  void Release() {
    // The exchange lets one caller through even when several threads release at once, and turns
    // the destructor's call into a no-op after an explicit release.
    if (released_.exchange(true)) return;
    (void)platform_->Unlock(handle_, path_);
    (void)platform_->Close(handle_, path_);
    // Comes last, so that no other caller in this process gets past Claim while the old handle is
    // still open.
    Unclaim(path_);
  }

 private:
  // Shared ownership keeps the platform alive for as long as the lock is held, whatever happens to
  // the context it came from.
  PlatformPtr platform_;
  NativeHandle handle_;
  std::string path_;
  std::atomic<bool> released_{false};
};

}  // namespace

RandomSource SecureRandomSource() {
  return [](std::span<uint8_t> out) -> Status {
    auto bytes = RandomBytes(out.size());
    // Nothing is copied on failure: the buffer keeps its old content, so callers must look at the
    // status before using it.
    if (!bytes) return Fail(bytes.error());
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return Ok();
  };
}

// ---- PrivateFile --------------------------------------------------------------------------------

PrivateFile::PrivateFile(std::shared_ptr<const PrivatePathPlatform> platform, NativeHandle handle,
                         std::string name)
    : platform_(std::move(platform)), handle_(handle), name_(std::move(name)) {}

// The source is left with kInvalidHandle, so its destructor does not close the handle it has given
// away.
PrivateFile::PrivateFile(PrivateFile&& other) noexcept
    : platform_(std::move(other.platform_)),
      handle_(std::exchange(other.handle_, kInvalidHandle)),
      name_(std::move(other.name_)) {}

PrivateFile& PrivateFile::operator=(PrivateFile&& other) noexcept {
  // The file held so far is closed before the new one is taken over. Without this test, assigning
  // a file to itself would close it.
  if (this != &other) {
    (void)Close();
    platform_ = std::move(other.platform_);
    handle_ = std::exchange(other.handle_, kInvalidHandle);
    name_ = std::move(other.name_);
  }
  return *this;
}

PrivateFile::~PrivateFile() { (void)Close(); }

Status PrivateFile::Write(const Context&, std::string_view data) {
  // Also protects the call below from a null platform_, which a default-constructed or moved-from
  // file has.
  if (!IsOpen()) return Errorf("write %s: file already closed", name_);
  return platform_->Write(handle_, name_, data);
}

Status PrivateFile::Sync(const Context&) {
  if (!IsOpen()) return Errorf("sync %s: file already closed", name_);
  return platform_->Sync(handle_, name_);
}

Status PrivateFile::Close() {
  if (!IsOpen()) return Ok();
  // Cleared before the platform call, so the file counts as closed even if closing fails. A retry
  // could hit a handle value that the system has since given to another file.
  NativeHandle handle = std::exchange(handle_, kInvalidHandle);
  return platform_->Close(handle, name_);
}

// ---- operations ---------------------------------------------------------------------------------

Status EnsurePrivateDirectory(const Context& ctx, std::string_view path) {
  PlatformPtr platform = PrivatePathPlatformOf(ctx);
  const std::string clean = CleanPath(path);

  // The missing directories of the path, innermost first.
  std::vector<std::string> missing;
  std::string current = clean;
  // For /a/b/c where just /a exists, this collects /a/b/c and /a/b and stops at /a; the reversed
  // loop below then makes /a/b before /a/b/c.
  while (true) {
    auto exists = platform->Exists(current);
    if (!exists) return Fail(exists.error());
    if (*exists) break;
    std::string parent = PathDir(current);
    // The parent of a root is the root itself, so without this test the loop would not end.
    if (parent == current) return errPrivatePath;  // a missing root
    missing.push_back(std::move(current));
    current = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    Status made = platform->MakePrivateDirectory(*it);
    // Another process may have created it in the meantime; the check below decides.
    if (!made && !made.error().Is(ErrExist)) return Fail(made.error());
  }

  // Runs whether the directory was just made here, made by someone else or there from the start.
  // Ancestors created above are not checked again.
  auto handle = OpenChecked(*platform, clean, PrivateKind::kDirectory);
  if (!handle) return Fail(handle.error());
  return platform->Close(*handle, clean);
}

Result<std::string> CreatePrivateTempDirectory(const Context& ctx, std::string_view parent,
                                               std::string_view pattern,
                                               const RandomSource& random) {
  // Both separators are refused on every platform, which keeps the new directory directly inside
  // the parent.
  if (pattern.find_first_of("/\\") != std::string_view::npos) return Fail(errPrivatePath);
  PlatformPtr platform = PrivatePathPlatformOf(ctx);
  const std::string dir = parent.empty() ? platform->TempDirectory() : std::string(parent);

  std::string_view prefix = pattern;
  std::string_view suffix;
  // "login-*.tmp" splits into "login-" and ".tmp"; "a*b*c" splits at the last star into "a*b" and
  // "c". Without a star the whole pattern is the prefix and the suffix stays empty.
  if (size_t star = pattern.rfind('*'); star != std::string_view::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }

  for (int attempt = 0; attempt < kPrivateTempDirectoryAttempts; ++attempt) {
    std::array<uint8_t, 16> bytes{};
    Status filled = random(bytes);
    if (!filled) return Fail(filled.error());
    std::string name;
    // The 32 is the 16 random bytes written as two hexadecimal digits each.
    name.reserve(prefix.size() + 32 + suffix.size());
    name.append(prefix).append(HexEncode(bytes)).append(suffix);
    const std::string path = JoinPath(dir, name);

    Status made = platform->MakePrivateDirectory(path);
    if (!made) {
      // A taken name is worth another draw of random bytes; other errors end the search at once.
      if (made.error().Is(ErrExist)) continue;
      return Fail(made.error());
    }
    // A directory made here must pass the same check as an existing one. If it fails, removal is
    // attempted before the error is returned.
    Status ensured = EnsurePrivateDirectory(ctx, path);
    if (!ensured) {
      (void)platform->RemoveDirectory(path);
      return Fail(ensured.error());
    }
    return path;
  }
  return Fail(errNoUniquePrivateDirectory);
}

Result<PrivateFile> CreatePrivateFile(const Context& ctx, std::string_view path) {
  PlatformPtr platform = PrivatePathPlatformOf(ctx);
  const std::string name(path);
  auto handle = platform->CreatePrivateFile(name);
  if (!handle) return Fail(handle.error());
  // A new file is checked too, before anything is written to it. Removing it by name on failure is
  // right because creation fails when the path is in use, so the file is this call's own.
  Status check = platform->CheckPrivate(*handle, PrivateKind::kFile);
  if (!check) {
    (void)platform->Close(*handle, name);
    (void)platform->RemoveFile(name);
    return Fail(check.error());
  }
  return PrivateFile(platform, *handle, name);
}

Status ReplacePrivateFile(const Context& ctx, std::string_view source,
                          std::string_view destination) {
  PlatformPtr platform = PrivatePathPlatformOf(ctx);
  const std::string from(source);
  const std::string to(destination);

  // The source's content is flushed here so that the move below leaves a complete file on the disk.
  auto from_id = CheckPrivateRegularFile(*platform, from, /*sync=*/true);
  if (!from_id) return Fail(from_id.error());

  auto exists = platform->Exists(to);
  if (!exists) return Fail(exists.error());
  std::optional<FileIdentity> to_id;
  if (*exists) {
    // Not flushed, as this content is about to be replaced.
    auto checked = CheckPrivateRegularFile(*platform, to, /*sync=*/false);
    if (!checked) return Fail(checked.error());
    to_id = *checked;
  }
  // Both handles are closed by now, so Move gets the identities recorded during the checks. An
  // empty to_id says that no destination was found.
  return platform->Move(from, *from_id, to, to_id);
}

Result<std::string> ReadPrivateFile(const Context& ctx, std::string_view path) {
  return ReadPrivateFileUpTo(ctx, path, kMaxPrivateFileBytes);
}

Result<std::string> ReadPrivateFileUpTo(const Context& ctx, std::string_view path,
                                        int64_t max_bytes) {
  PlatformPtr platform = PrivatePathPlatformOf(ctx);
  const std::string name(path);
  auto handle = OpenChecked(*platform, name, PrivateKind::kFile);
  if (!handle) return Fail(WithCause(errPrivateFileRefused, handle.error()));

  // Closes the handle on each return below. The close error is dropped, since nothing was written
  // through this handle.
  struct Closer {
    const PrivatePathPlatform& platform;
    NativeHandle handle;
    const std::string& name;
    ~Closer() { (void)platform.Close(handle, name); }
  } closer{*platform, *handle, name};

  auto size = platform->Size(*handle, name);
  if (!size) return Fail(WithCause(errPrivateFileRefused, size.error()));
  // Refuses a file that is already too large before the buffer is allocated; exactly max_bytes is
  // still accepted.
  if (*size > max_bytes) return Fail(errPrivateFileRefused);

  // One byte more than allowed tells a file that grew since its size was read.
  const size_t kLimit = static_cast<size_t>(max_bytes) + 1;
  // Sized by the cap and not by the file, so a large max_bytes costs that much memory on each
  // call.
  std::string content(kLimit, '\0');
  size_t total = 0;
  // A read may return fewer bytes than asked for, so reading goes on until one returns 0 or the
  // buffer is full.
  while (total < kLimit) {
    auto n = platform->Read(*handle, name, std::span<char>(content.data() + total, kLimit - total));
    if (!n) return Fail(WithCause(errPrivateFileRead, n.error()));
    if (*n == 0) break;
    total += *n;
  }
  // With the 64 KiB cap kLimit is 65537: a file of 65536 bytes ends with total at 65536 and
  // passes, while one more byte fills the buffer and is refused.
  if (total == kLimit) return Fail(errPrivateFileRefused);
  content.resize(total);
  return content;
}

Result<ReleaseFunc> TryLockPrivateFile(const Context& ctx, std::string_view path) {
  PlatformPtr platform = PrivatePathPlatformOf(ctx);
  const std::string clean = CleanPath(path);

  // A lock this process holds is refused at once, before the file is opened.
  if (!Claim(clean)) return Fail(ErrnoError(EEXIST));

  auto handle = platform->OpenLockFile(clean);
  if (!handle) {
    // Without this, a failed open would leave the path refused as busy for the rest of the
    // process.
    Unclaim(clean);
    return Fail(handle.error());
  }
  // Undoes the open and the claim for the failures below, closing before unclaiming as
  // HeldLock::Release does.
  auto fail = [&](Error err) -> Result<ReleaseFunc> {
    (void)platform->Close(*handle, clean);
    Unclaim(clean);
    return Fail(std::move(err));
  };
  if (Status check = platform->CheckPrivate(*handle, PrivateKind::kFile); !check) {
    return fail(check.error());
  }
  if (Status locked = platform->TryLock(*handle, clean); !locked) {
    return fail(locked.error());
  }
  // HeldLock now owns the handle and the claim. std::function needs a copyable target, so the
  // lambda captures a shared_ptr, and copies of the function share one released_ flag.
  auto held = std::make_shared<HeldLock>(platform, *handle, clean);
  return ReleaseFunc([held] { held->Release(); });
}

Result<std::string> ReadAccessToken(const Context& ctx, std::string_view path,
                                    std::string_view endpoint, const Clock& now) {
  auto content = ReadPrivateFile(ctx, path);
  if (!content) return Fail(content.error());
  std::string_view trimmed = TrimSpace(*content);
  // Plain content such as " abc\n" is returned as "abc", with no test of endpoint or expiry, since
  // it carries neither.
  if (trimmed.empty() || trimmed.front() != '{') return std::string(trimmed);

  // The decoding error is not passed on: its text could quote the file's content.
  OAuthFile file;
  Status decoded = json::Unmarshal(*content, &file, json::kLenient);
  // has_value() comes first because the later tests read the token's fields. A token without an
  // expiry is refused, and so is one whose expiry equals the current time. The cases share one
  // error, so a caller cannot tell malformed content from an expired token.
  if (!decoded || !file.Token.has_value() || file.Token->AccessToken.empty() ||
      file.Resource != endpoint || file.Token->Expiry.IsZero() ||
      !now().Before(file.Token->Expiry)) {
    return Fail(errOAuthCredentialUnusable);
  }
  return file.Token->AccessToken;
}

}  // namespace zelnor::capabilitymcp::client
