#include "zelnor/capabilitymcp/login/profile_locks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "zelnor/base/files/errors.h"
#include "zelnor/capabilitymcp/client/private_platform.h"
#include "zelnor/capabilitymcp/login/profile_locks_internal.h"

namespace zelnor::capabilitymcp::login {

// One try at one lock: the lock file (TryLockPrivateFile: a held lock is the busy error, which
// Is(files::ErrExist); an unsafe file its own error), then the legacy directory: absent, the lock
// is taken; not a directory, a link or not lookable: errUnsafeLockPath; not private: that error;
// younger than 120 s, or not removable: the busy error; else it is removed and the lock is taken.
// Every failure releases the lock file.
Result<ReleaseFunc> acquireScopedLock(const Context& ctx, std::string_view lock_path,
                                      std::string_view legacy_dir);

const Error errUnsafeLockPath = Error::New("unsafe lock path");
const Error errCannotLockProfile = Error::New("Cannot lock private profile");
const Error errProfileBusy =
    Error::New("Profile busy or cancelled; wait for active login/refresh/logout to finish");

namespace {

const ContextKey<LockTiming> kLockTimingKey;

// The busy error: the platform's file-exists error, as a held lock file gives it.
Error BusyError() { return files::ErrnoError(EEXIST); }

std::string Beside(std::string_view profile, std::string_view suffix) {
  std::string p(profile);
  p += suffix;
  return p;
}

// The modification time of a stat result.
Time ModTime(const struct stat& st) {
  return Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

}  // namespace

Context WithLockTiming(const Context& ctx, LockTiming timing) {
  return WithValue(ctx, kLockTimingKey, std::move(timing));
}

LockTiming LockTimingFrom(const Context& ctx) {
  LockTiming t;
  if (const LockTiming* v = ctx.Value(kLockTimingKey)) t = *v;
  if (!t.now) t.now = SystemClock();
  if (!t.sleep) {
    t.sleep = [](const Context& c, Duration d) -> Error {
      return c.Sleep(std::chrono::duration_cast<Context::Clock::duration>(d));
    };
  }
  return t;
}

Result<ReleaseFunc> acquireScopedLock(const Context& ctx, std::string_view lock_path,
                                      std::string_view legacy_dir) {
  Result<ReleaseFunc> unlock = client::TryLockPrivateFile(ctx, lock_path);
  if (!unlock) return Fail(unlock.error());
  auto refuse = [&](Error err) -> Result<ReleaseFunc> {
    (*unlock)();
    return Fail(std::move(err));
  };

  const std::string legacy(legacy_dir);
  struct stat st {};
  if (::lstat(legacy.c_str(), &st) != 0) {
    if (errno == ENOENT) return unlock;
    return refuse(errUnsafeLockPath);
  }
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return refuse(errUnsafeLockPath);

  // The directory must be private and not a link (the check of EnsurePrivateDirectory, without its
  // creating a directory that vanished in the meantime: this code never makes a legacy lock).
  std::shared_ptr<const client::PrivatePathPlatform> platform = client::PrivatePathPlatformOf(ctx);
  Result<client::NativeHandle> handle =
      platform->OpenForCheck(legacy, client::PrivateKind::kDirectory);
  if (!handle) {
    if (handle.error().Is(files::ErrNotExist)) return unlock;
    return refuse(handle.error());
  }
  Status checked = platform->CheckPrivate(*handle, client::PrivateKind::kDirectory);
  struct stat opened {};
  if (checked.ok() && ::fstat(static_cast<int>(*handle), &opened) != 0) {
    checked = files::PathErrorFromErrno("stat", legacy, errno);
  }
  (void)platform->Close(*handle, legacy);
  if (!checked) return refuse(checked.error());

  const Duration age = LockTimingFrom(ctx).now().Sub(ModTime(opened));
  if (age < legacyLockStaleAge) return refuse(BusyError());
  if (Status removed = platform->RemoveDirectory(legacy);
      !removed && !removed.error().Is(files::ErrNotExist)) {
    return refuse(BusyError());
  }
  return unlock;
}

Result<ReleaseFunc> LockProfile(const Context& ctx, std::string_view profile) {
  auto [limited, cancel] = WithTimeout(ctx, kLoginLockWait);
  const LockTiming timing = LockTimingFrom(ctx);
  const Time give_up = timing.now().Add(kLoginLockWait);
  const std::string lock_path = Beside(profile, kLoginLockSuffix);
  const std::string legacy_dir = Beside(profile, kLegacyLoginLockSuffix);
  for (;;) {
    Result<ReleaseFunc> unlock = acquireScopedLock(limited, lock_path, legacy_dir);
    if (unlock) {
      cancel();
      return unlock;
    }
    if (!unlock.error().Is(files::ErrExist)) {
      cancel();
      return Fail(errCannotLockProfile);
    }
    if (limited.Done() || !timing.now().Before(give_up) ||
        !timing.sleep(limited, kLoginLockPoll).IsNil() || limited.Done()) {
      cancel();
      return Fail(errProfileBusy);
    }
  }
}

Result<ReleaseFunc> acquireRefreshLock(const Context& ctx, std::string_view profile) {
  return acquireScopedLock(ctx, Beside(profile, kRefreshLockSuffix),
                           Beside(profile, kLegacyRefreshLockSuffix));
}

Result<ReleaseFunc> TryLockProfile(const Context& ctx, std::string_view profile) {
  return client::TryLockPrivateFile(ctx, Beside(profile, kLoginLockSuffix));
}

Result<ReleaseFunc> TryLockRefresh(const Context& ctx, std::string_view profile) {
  return client::TryLockPrivateFile(ctx, Beside(profile, kRefreshLockSuffix));
}

ProfileLockReport InspectProfileLocks(const Context& ctx, std::string_view profile) {
  ProfileLockReport report;
  const Time now = LockTimingFrom(ctx).now();
  for (std::string_view suffix : {kLegacyLoginLockSuffix, kLegacyRefreshLockSuffix}) {
    const std::string legacy = Beside(profile, suffix);
    struct stat st {};
    if (::lstat(legacy.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (now.Sub(ModTime(st)) < legacyLockStaleAge) {
        report.busy = true;
      } else {
        report.staleLegacy = true;
      }
    } else {
      report.busy = true;
    }
  }
  for (auto* try_lock : {&TryLockProfile, &TryLockRefresh}) {
    Result<ReleaseFunc> unlock = (*try_lock)(ctx, profile);
    if (unlock) {
      (*unlock)();
    } else {
      report.busy = true;
    }
  }
  return report;
}

}  // namespace zelnor::capabilitymcp::login
