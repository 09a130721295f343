/*
 * Exercises the login and refresh locks on real files in a new temporary directory for each test
 * or table row, mostly under a fake clock. A typical test puts the fake timing into a context,
 * prepares lock files or legacy directories beside a profile path, calls the lock functions with
 * that context, then checks the result, the number of sleeps and what is left on disk. Clock,
 * sleep count and sleep hook sit in one shared state, so a test can release a lock or cancel in
 * the middle of a wait. Legacy directories must be dated from that same clock, since their age is
 * the fake time minus their modification time. The last test uses a second process to hold a lock.
 */
#include "zelnor/capabilitymcp/login/profile_locks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "tests/support/status_matchers.h"
#include "zelnor/base/files/errors.h"
#include "zelnor/capabilitymcp/client/private_files.h"
#include "zelnor/capabilitymcp/client/private_platform.h"
#include "zelnor/capabilitymcp/login/profile_locks_internal.h"

namespace zelnor::capabilitymcp::login {
namespace {

using namespace std::chrono_literals;

// A private directory for one test, removed afterwards.
class LockDir {
 public:
  LockDir() {
    // Fatal assertions cannot be used in a constructor, so a failure is only recorded and the test
    // runs on with a path that should not exist, where the lock calls then fail.
    Result<std::string> dir =
        client::CreatePrivateTempDirectory(Context::Background(), "", "zelnor-locks-*");
    ZELNOR_EXPECT_OK(dir);
    dir_ = dir.value_or("/nonexistent");
  }
  ~LockDir() {
    std::error_code ec;
    // The error-code overload keeps a file system failure from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
  // No test creates this file: the lock functions only append suffixes to its path, so the name
  // alone is enough.
  std::string Profile() const { return dir_ + "/profile.json"; }

 private:
  std::string dir_;
};

// The wall clock now, as the lock code reads it, and a fake timing that starts there: sleeping
// advances the fake clock and never waits.
struct FakeTiming {
  struct State {
    Time now = Time::Now();
    int sleeps = 0;
    std::function<void(int)> on_sleep;  // called with the number of the sleep (1, 2, ...)
  };
  // Shared rather than held by value: the two functions stored in the context keep a reference to
  // the same state, so a test sees their sleeps and can set the hook after Attach.
  std::shared_ptr<State> state = std::make_shared<State>();

  Context Attach(const Context& ctx) const {
    LockTiming t;
    t.now = [s = state] { return s->now; };
    // The hook runs after the count goes up but before the clock moves, so the first sleep is
    // number 1 and a lock released in the hook is free for the next try. Returning the context's
    // error is what lets a cancellation made in the hook end LockProfile's wait.
    t.sleep = [s = state](const Context& c, Duration d) -> Error {
      ++s->sleeps;
      if (s->on_sleep) s->on_sleep(s->sleeps);
      s->now = s->now.Add(d);
      return c.Err();
    };
    return WithLockTiming(ctx, t);
  }
};

// Makes a private legacy directory whose modification time is `age` before `now`.
void MakeLegacyDir(const std::string& path, Time now, Duration age, bool with_file = false) {
  // Mode 0700 matters: a directory open to others is refused by the privacy check before its age
  // is looked at.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  // The file must be written before the times are set, because adding an entry to a directory
  // updates its modification time and would make it look fresh.
  if (with_file) std::ofstream(path + "/leftover") << "x";
  const Time mtime = now.Add(-age);
  // Element 0 is the access time and element 1 the modification time; only the latter decides the
  // age. The nanoseconds are kept so that an age of exactly 120 s does not come out slightly off.
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = mtime.Unix();
  times[0].tv_nsec = times[1].tv_nsec = mtime.Nanosecond();
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

bool Exists(const std::string& path) {
  // Looks at the path itself without following links, so a dangling link counts as present.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(LockProfile, TakesAndReleases) {
  LockDir dir;
  FakeTiming timing;
  Context ctx = timing.Attach(Context::Background());
  Result<ReleaseFunc> unlock = LockProfile(ctx, dir.Profile());
  ZELNOR_ASSERT_OK(unlock);
  EXPECT_TRUE(Exists(dir.Profile() + ".login.flock"));
  // A free lock is taken on the first try, before the polling code is reached.
  EXPECT_EQ(timing.state->sleeps, 0);
  // Held: a one-shot try fails with the busy error.
  Result<ReleaseFunc> again = TryLockProfile(ctx, dir.Profile());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(files::ErrExist));
  (*unlock)();
  (*unlock)();  // a second release does nothing
  Result<ReleaseFunc> after = TryLockProfile(ctx, dir.Profile());
  ZELNOR_ASSERT_OK(after);
  (*after)();
  EXPECT_TRUE(Exists(dir.Profile() + ".login.flock"));  // lock files stay
}

TEST(LockProfile, PollsEvery25msUntilReleased) {
  LockDir dir;
  FakeTiming timing;
  Context ctx = timing.Attach(Context::Background());
  Result<ReleaseFunc> holder = TryLockProfile(ctx, dir.Profile());
  ZELNOR_ASSERT_OK(holder);
  const Time start = timing.state->now;
  // The holder lets go during the seventh sleep, so seven tries fail and the eighth succeeds, with
  // the fake clock 7 * 25 = 175 ms further on.
  timing.state->on_sleep = [&](int n) {
    if (n == 7) (*holder)();
  };
  Result<ReleaseFunc> unlock = LockProfile(ctx, dir.Profile());
  ZELNOR_ASSERT_OK(unlock);
  EXPECT_EQ(timing.state->sleeps, 7);
  EXPECT_EQ(timing.state->now.Sub(start), 7 * 25ms);
  (*unlock)();
}

TEST(LockProfile, GivesUpAfter30Seconds) {
  LockDir dir;
  FakeTiming timing;
  Context ctx = timing.Attach(Context::Background());
  Result<ReleaseFunc> holder = TryLockProfile(ctx, dir.Profile());
  ZELNOR_ASSERT_OK(holder);
  const Time start = timing.state->now;
  Result<ReleaseFunc> unlock = LockProfile(ctx, dir.Profile());
  ASSERT_FALSE(unlock.has_value());
  EXPECT_EQ(unlock.error().Text(),
            "Profile busy or cancelled; wait for active login/refresh/logout to finish");
  EXPECT_EQ(timing.state->now.Sub(start), 30s);
  // 30 s / 25 ms = 1200 sleeps. One more try follows the last sleep; only then does the clock
  // check find that the deadline is no longer ahead and end the loop.
  EXPECT_EQ(timing.state->sleeps, 1200);
  (*holder)();
}

TEST(LockProfile, CancellationEndsTheWait) {
  LockDir dir;
  FakeTiming timing;
  // The fake timing is attached on top of the cancellable context, so the limited context that
  // LockProfile derives from it ends when cancel is called.
  auto [cancellable, cancel] = WithCancel(Context::Background());
  Context ctx = timing.Attach(cancellable);
  Result<ReleaseFunc> holder = TryLockProfile(ctx, dir.Profile());
  ZELNOR_ASSERT_OK(holder);
  // The init-capture is needed because a structured binding cannot be captured by plain name
  // before C++20.
  timing.state->on_sleep = [&, cancel = cancel](int n) {
    if (n == 3) cancel();
  };
  Result<ReleaseFunc> unlock = LockProfile(ctx, dir.Profile());
  ASSERT_FALSE(unlock.has_value());
  EXPECT_EQ(unlock.error(), errProfileBusy);
  // The third sleep itself reports the cancellation, so LockProfile returns without a fourth try.
  EXPECT_EQ(timing.state->sleeps, 3);
  (*holder)();
}

TEST(LockProfile, RefreshLockDoesNotBlockTheLoginLock) {
  LockDir dir;
  FakeTiming timing;
  Context ctx = timing.Attach(Context::Background());
  // The documented order: login lock first, then the refresh lock inside it.
  Result<ReleaseFunc> login = LockProfile(ctx, dir.Profile());
  ZELNOR_ASSERT_OK(login);
  Result<ReleaseFunc> refresh = acquireRefreshLock(ctx, dir.Profile());
  ZELNOR_ASSERT_OK(refresh);
  // A second refresh fails at once (no wait), a second login waits.
  Result<ReleaseFunc> refresh2 = acquireRefreshLock(ctx, dir.Profile());
  ASSERT_FALSE(refresh2.has_value());
  EXPECT_TRUE(refresh2.error().Is(files::ErrExist));
  EXPECT_EQ(timing.state->sleeps, 0);
  (*refresh)();
  (*login)();
  // The refresh lock alone does not hold the login lock.
  Result<ReleaseFunc> refresh3 = acquireRefreshLock(ctx, dir.Profile());
  ZELNOR_ASSERT_OK(refresh3);
  // The refresh lock is still held here, yet the login lock is taken without a sleep because the
  // two use different lock files and legacy paths.
  Result<ReleaseFunc> login2 = LockProfile(ctx, dir.Profile());
  ZELNOR_ASSERT_OK(login2);
  EXPECT_EQ(timing.state->sleeps, 0);
  (*login2)();
  (*refresh3)();
}

TEST(LockProfile, FreshLegacyDirectoryIsWaitedOutAndRemoved) {
  LockDir dir;
  FakeTiming timing;
  Context ctx = timing.Attach(Context::Background());
  const std::string legacy = dir.Profile() + ".login-lock";
  // One second short of the limit: each try finds the directory too young, gives the lock file
  // back and reports busy. After 40 polls the age is 119 s + 40 * 25 ms = 120 s, which no longer
  // counts as fresh, and the next try removes it.
  MakeLegacyDir(legacy, timing.state->now, 119s);
  Result<ReleaseFunc> unlock = LockProfile(ctx, dir.Profile());
  ZELNOR_ASSERT_OK(unlock);
  EXPECT_EQ(timing.state->sleeps, 40);  // 1 s at 25 ms per poll
  EXPECT_FALSE(Exists(legacy));
  // The lock file is really held.
  Result<ReleaseFunc> again = TryLockProfile(ctx, dir.Profile());
  EXPECT_FALSE(again.has_value());
  (*unlock)();
}

TEST(LockProfile, UnremovableLegacyDirectoryEndsBusy) {
  LockDir dir;
  FakeTiming timing;
  Context ctx = timing.Attach(Context::Background());
  const std::string legacy = dir.Profile() + ".login-lock";
  // Old enough to be removed, but the file inside keeps the removal from succeeding. That is
  // reported as busy, not as an unsafe path, so LockProfile polls until its 30 s are over.
  MakeLegacyDir(legacy, timing.state->now, 200s, /*with_file=*/true);
  Result<ReleaseFunc> unlock = LockProfile(ctx, dir.Profile());
  ASSERT_FALSE(unlock.has_value());
  EXPECT_EQ(unlock.error(), errProfileBusy);
  EXPECT_TRUE(Exists(legacy));
  // Every failed try released the lock file.
  Result<ReleaseFunc> lock_file = TryLockProfile(ctx, dir.Profile());
  ZELNOR_ASSERT_OK(lock_file);
  (*lock_file)();
}

TEST(LockProfile, UnsafePathsCannotLock) {
  struct Case {
    const char* name;
    std::function<void(const std::string& profile)> setup;
  };
  const Case cases[] = {
      {"legacy path is a file",
       [](const std::string& p) { std::ofstream(p + ".login-lock") << "x"; }},
      {"legacy path is a link to a directory",
       [](const std::string& p) {
         // A fatal assertion in a setup function leaves only that function; the case itself still
         // runs on.
         ASSERT_EQ(::mkdir((p + ".target").c_str(), 0700), 0);
         ASSERT_EQ(::symlink((p + ".target").c_str(), (p + ".login-lock").c_str()), 0);
       }},
      {"legacy directory open to others",
       [](const std::string& p) {
         ASSERT_EQ(::mkdir((p + ".login-lock").c_str(), 0700), 0);
         // The mode given to mkdir is reduced by the umask, while chmod sets it exactly, so the
         // directory is open to others under any umask.
         ASSERT_EQ(::chmod((p + ".login-lock").c_str(), 0755), 0);
       }},
      {"lock file is a link",
       [](const std::string& p) {
         std::ofstream(p + ".elsewhere") << "";
         // Unlike the other cases, this one fails at the lock file, before the legacy path is
         // looked at.
         ASSERT_EQ(::symlink((p + ".elsewhere").c_str(), (p + ".login.flock").c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LockDir dir;
    FakeTiming timing;
    Context ctx = timing.Attach(Context::Background());
    c.setup(dir.Profile());
    Result<ReleaseFunc> unlock = LockProfile(ctx, dir.Profile());
    ASSERT_FALSE(unlock.has_value());
    EXPECT_EQ(unlock.error().Text(), "Cannot lock private profile");
    // None of these errors is the busy error, so LockProfile gives up after one try, and it
    // replaces each with its own general message.
    EXPECT_EQ(timing.state->sleeps, 0);
  }
}

TEST(AcquireScopedLock, LegacyRefreshPathsThatAreNotDirectories) {
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "link" : "file");
    LockDir dir;
    const std::string legacy = dir.Profile() + ".refresh-lock";
    if (link) {
      // The target is missing on purpose: a lookup that followed the link would report the legacy
      // path as absent and the lock would be granted.
      ASSERT_EQ(::symlink("/nonexistent", legacy.c_str()), 0);
    } else {
      std::ofstream(legacy) << "x";
    }
    Context ctx = Context::Background();
    Result<ReleaseFunc> unlock = acquireRefreshLock(ctx, dir.Profile());
    ASSERT_FALSE(unlock.has_value());
    EXPECT_EQ(unlock.error().Text(), "unsafe lock path");
    EXPECT_FALSE(unlock.error().Is(files::ErrExist));
    // The lock file was released again.
    Result<ReleaseFunc> lock_file = TryLockRefresh(ctx, dir.Profile());
    ZELNOR_ASSERT_OK(lock_file);
    (*lock_file)();
    // The report counts any legacy path that is not a directory as busy, whatever its age, so the
    // real clock does no harm here.
    EXPECT_TRUE(InspectProfileLocks(ctx, dir.Profile()).busy);
    EXPECT_TRUE(Exists(legacy));
  }
}

TEST(AcquireScopedLock, StaleLegacyRefreshDirectoryIsRemoved) {
  LockDir dir;
  FakeTiming timing;
  Context ctx = timing.Attach(Context::Background());
  const std::string legacy = dir.Profile() + ".refresh-lock";
  // The exact boundary: only ages below 120 s are fresh, and without sleeps the fake clock stays
  // put, so the age is still 120 s when it is checked.
  MakeLegacyDir(legacy, timing.state->now, 120s);
  Result<ReleaseFunc> unlock = acquireRefreshLock(ctx, dir.Profile());
  ZELNOR_ASSERT_OK(unlock);
  EXPECT_FALSE(Exists(legacy));
  (*unlock)();
}

// A platform on which the legacy directory disappears between the look and the check, as when an
// older client releases its lock at that moment.
class VanishingDirectoryPlatform : public client::PosixPrivatePathPlatform {
 public:
  Result<client::NativeHandle> OpenForCheck(const std::string& path,
                                            client::PrivateKind kind) const override {
    // Only directory checks trigger the removal. By then acquireScopedLock has already seen the
    // directory with lstat, so the base class opens a path that has just gone.
    if (kind == client::PrivateKind::kDirectory) ::rmdir(path.c_str());
    return PosixPrivatePathPlatform::OpenForCheck(path, kind);
  }
};

TEST(AcquireScopedLock, VanishedLegacyDirectoryIsNotRecreated) {
  LockDir dir;
  FakeTiming timing;
  Context ctx = client::WithPrivatePathPlatform(timing.Attach(Context::Background()),
                                                std::make_shared<VanishingDirectoryPlatform>());
  const std::string legacy = dir.Profile() + ".refresh-lock";
  // An age of 1 s would give the busy error if the age check were reached, so success shows that
  // the lock was granted because the directory had vanished.
  MakeLegacyDir(legacy, timing.state->now, 1s);
  Result<ReleaseFunc> unlock = acquireRefreshLock(ctx, dir.Profile());
  ZELNOR_ASSERT_OK(unlock);
  EXPECT_FALSE(Exists(legacy));
  (*unlock)();
}

TEST(AcquireScopedLock, FreshLegacyRefreshDirectoryIsBusyAtOnce) {
  LockDir dir;
  FakeTiming timing;
  Context ctx = timing.Attach(Context::Background());
  const std::string legacy = dir.Profile() + ".refresh-lock";
  MakeLegacyDir(legacy, timing.state->now, 5s);
  Result<ReleaseFunc> unlock = acquireRefreshLock(ctx, dir.Profile());
  ASSERT_FALSE(unlock.has_value());
  EXPECT_TRUE(unlock.error().Is(files::ErrExist));
  // acquireRefreshLock makes a single try and has no wait loop; waiting is left to its caller.
  EXPECT_EQ(timing.state->sleeps, 0);
  EXPECT_TRUE(Exists(legacy));
}

TEST(InspectProfileLocks, Table) {
  struct Case {
    const char* name;
    std::function<void(const std::string& profile, Time now)> setup;
    bool busy;
    bool stale;
  };
  const Case cases[] = {
      {"nothing", [](const std::string&, Time) {}, false, false},
      {"fresh legacy login directory",
       [](const std::string& p, Time now) { MakeLegacyDir(p + ".login-lock", now, 10s); }, true,
       false},
      {"stale legacy refresh directory",
       [](const std::string& p, Time now) { MakeLegacyDir(p + ".refresh-lock", now, 200s); }, false,
       true},
      {"both kinds",
       [](const std::string& p, Time now) {
         MakeLegacyDir(p + ".login-lock", now, 200s);
         // A stale login directory next to a fresh refresh directory sets both flags, since each
         // legacy path is judged by itself.
         MakeLegacyDir(p + ".refresh-lock", now, 1s);
       },
       true, true},
      {"legacy path is a file",
       [](const std::string& p, Time) { std::ofstream(p + ".login-lock") << "x"; }, true, false},
      {"unsafe lock file",
       [](const std::string& p, Time) {
         // Taking this lock fails because the file is unsafe, not because someone holds it; the
         // report does not tell the two apart and says busy.
         ASSERT_EQ(::symlink("/nonexistent", (p + ".refresh.flock").c_str()), 0);
       },
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each row, because the inspection creates lock files and leaves them
    // behind.
    LockDir dir;
    FakeTiming timing;
    Context ctx = timing.Attach(Context::Background());
    c.setup(dir.Profile(), timing.state->now);
    ProfileLockReport r = InspectProfileLocks(ctx, dir.Profile());
    EXPECT_EQ(r.busy, c.busy);
    EXPECT_EQ(r.staleLegacy, c.stale);
    // Nothing is removed.
    if (c.stale) {
      // The stale directory is under the login suffix in one row and the refresh suffix in
      // another, so either path may be the one that remains.
      EXPECT_TRUE(Exists(dir.Profile() + ".refresh-lock") || Exists(dir.Profile() + ".login-lock"));
    }
  }
}

TEST(InspectProfileLocks, HeldLocksAreBusy) {
  LockDir dir;
  Context ctx = Context::Background();
  for (auto* take : {&TryLockProfile, &TryLockRefresh}) {
    Result<ReleaseFunc> held = (*take)(ctx, dir.Profile());
    ZELNOR_ASSERT_OK(held);
    ProfileLockReport r = InspectProfileLocks(ctx, dir.Profile());
    EXPECT_TRUE(r.busy);
    EXPECT_FALSE(r.staleLegacy);
    (*held)();
    // The inspection takes free locks for a moment and must give them back; a lock it kept would
    // show up as busy here or in the next round.
    EXPECT_FALSE(InspectProfileLocks(ctx, dir.Profile()).busy);
  }
}

TEST(InspectProfileLocks, HeldByAnotherProcess) {
  LockDir dir;
  // One pipe for each direction: the child reports that it holds the lock, then keeps it until the
  // parent writes to the other pipe.
  int to_child[2];
  int from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child must leave through _exit: a normal return would run the destructor of its copy of
  // dir and delete the directory the parent still uses, and would carry on with the test run.
  if (pid == 0) {
    Result<ReleaseFunc> held = TryLockRefresh(Context::Background(), dir.Profile());
    char c = held.has_value() ? 'y' : 'n';
    (void)!::write(from_child[1], &c, 1);
    (void)!::read(to_child[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has tried the lock, so the checks below cannot run too early.
  ASSERT_EQ(::read(from_child[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  Context ctx = Context::Background();
  EXPECT_TRUE(InspectProfileLocks(ctx, dir.Profile()).busy);
  Result<ReleaseFunc> refresh = acquireRefreshLock(ctx, dir.Profile());
  EXPECT_FALSE(refresh.has_value());
  EXPECT_TRUE(refresh.error().Is(files::ErrExist));
  (void)!::write(to_child[1], "x", 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
  // The child never calls its release function; the lock goes away with the process, so this check
  // has to come after waitpid.
  EXPECT_FALSE(InspectProfileLocks(ctx, dir.Profile()).busy);
}

}  // namespace
}  // namespace zelnor::capabilitymcp::login
