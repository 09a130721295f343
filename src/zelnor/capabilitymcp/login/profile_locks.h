// The two locks beside a credential profile P: the login lock (P + ".login.flock"), held while the
// profile is read, refreshed and replaced and during sign-in and logout, and the refresh lock
// (P + ".refresh.flock"), held during one journaled refresh. Whoever needs both takes the login
// lock first. Older releases locked with directories (P + ".login-lock", P + ".refresh-lock"); a
// fresh one still counts as held, a stale one (120 s or older) is removed when the lock is taken.
//
//   Result<ReleaseFunc> unlock = LockProfile(ctx, profile);    // waits up to 30 s
//   if (!unlock) return Fail(unlock.error());
//   ... (*unlock)();
//   Result<ReleaseFunc> refresh = acquireRefreshLock(ctx, profile);   // one try
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/capabilitymcp/client/private_files.h"

namespace zelnor::capabilitymcp::login {

using client::ReleaseFunc;

// A legacy lock directory younger than this counts as held.
inline constexpr std::chrono::seconds legacyLockStaleAge{120};
// LockProfile waits this long in total, trying again after each poll interval.
inline constexpr std::chrono::seconds kLoginLockWait{30};
inline constexpr std::chrono::milliseconds kLoginLockPoll{25};

// Suffixes of the lock files and legacy directories beside the profile path.
inline constexpr std::string_view kLoginLockSuffix = ".login.flock";
inline constexpr std::string_view kRefreshLockSuffix = ".refresh.flock";
inline constexpr std::string_view kLegacyLoginLockSuffix = ".login-lock";
inline constexpr std::string_view kLegacyRefreshLockSuffix = ".refresh-lock";

// "unsafe lock path": the legacy path is not a directory, is a link, or cannot be looked at.
extern const Error errUnsafeLockPath;
// "Cannot lock private profile"
extern const Error errCannotLockProfile;
// "Profile busy or cancelled; wait for active login/refresh/logout to finish"
extern const Error errProfileBusy;

// The clock and the sleeper of the lock code. Tests put a fake pair into the context so that ages
// of legacy directories and the 30 s wait run on a fake clock and polls do not sleep.
struct LockTiming {
  Clock now;  // wall clock; default SystemClock()
  // Waits d or until the context ends; returns the context's error when it ended, else nil.
  // Default: ctx.Sleep(d).
  std::function<Error(const Context&, Duration)> sleep;
};
Context WithLockTiming(const Context& ctx, LockTiming timing);
// The timing a context carries (defaults filled in).
LockTiming LockTimingFrom(const Context& ctx);

// The login lock of profile P, tried at once and then every 25 ms for up to 30 s (or until the
// context ends): errCannotLockProfile for any failure but busy, errProfileBusy when the time is up
// or the context ended.
Result<ReleaseFunc> LockProfile(const Context& ctx, std::string_view profile);

// One TryLockPrivateFile on P + ".login.flock" / P + ".refresh.flock"; no legacy directory.
Result<ReleaseFunc> TryLockProfile(const Context& ctx, std::string_view profile);
Result<ReleaseFunc> TryLockRefresh(const Context& ctx, std::string_view profile);

// The lock report of the doctor command. Removes nothing; trying a lock creates its lock file when
// absent.
struct ProfileLockReport {
  bool busy = false;         // a lock is held, or a legacy path is fresh or not a directory
  bool staleLegacy = false;  // a legacy lock directory 120 s old or older is present
};
ProfileLockReport InspectProfileLocks(const Context& ctx, std::string_view profile);

}  // namespace zelnor::capabilitymcp::login
