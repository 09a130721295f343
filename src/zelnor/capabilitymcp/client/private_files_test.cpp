/*
 * Exercises the private file, directory, lock and token functions against a real file system. The
 * usual test builds a scratch tree with TempDir, plants files, links, modes or access lists in it,
 * calls one function, then checks both the returned error and what is left on disk. Failures and
 * races that a real system seldom shows come from ScriptedPlatform, which WithScripted puts into
 * the Context handed to the function. Lock tests also start this same binary again, so that a
 * second process competes for the lock. A recognisable secret is written into refused files, and
 * the whole error tree is searched to prove that it does not leak.
 */
#include "zelnor/capabilitymcp/client/private_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/files/errors.h"
#include "zelnor/base/files/paths.h"
#include "zelnor/capabilitymcp/client/oauth_file.h"

// POSIX leaves it to the program to declare this. TryLockInAnotherProcess copies it so that the
// child keeps the parent's environment.
extern char** environ;

namespace zelnor::capabilitymcp::client {

using files::ErrExist;
using files::ErrnoError;
using files::ErrNotExist;
using files::PathDir;
using files::PathError;
using files::PathErrorFromErrno;

namespace {

// Used only as a number, in chown calls and access list entries, so the tests do not depend on an
// account of that name.
constexpr uid_t kNobody = 65534;
// Distinctive enough that finding it in any error text means file content leaked. It also serves
// as the access token in the credentials built by TokenJSON.
constexpr char kSecret[] = "zsat_5ecretT0kenValue-do-not-print";

// ---- helpers ------------------------------------------------------------------------------------

class TempDir {
 public:
  // mkdtemp overwrites the X characters in place, so the template has to be a writable string, and
  // the result points into that same buffer until it is copied to path_.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "privfiles-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    // The fatal gtest assertions return from the enclosing function and cannot be used in a
    // constructor, so a failed setup ends the whole run.
    if (made == nullptr) std::abort();
    path_ = made;
    ::chmod(path_.c_str(), 0700);
  }
  ~TempDir() {
    // The overload taking an error_code does not throw on file system errors, which matters in a
    // destructor. Symlinks in the tree are removed themselves, not followed.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Plain concatenation without any clean-up, so a name such as "a/./b/../b/c" reaches the
  // function under test exactly as written.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Creates the file or rewrites it in place, so an existing file keeps its inode and its other hard
// links. The ASSERT macros return from this helper only; the calling test carries on after a
// failure.
void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0600) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  // The mode given to open is filtered by the umask and ignored for a file that already exists.
  // Setting it afterwards gives exactly the asked bits, for example 0644 even under a umask of
  // 077.
  ASSERT_EQ(::fchmod(fd, mode), 0);
  ::close(fd);
}

// A file that cannot be opened gives an empty string, so a comparison with expected content fails
// instead of crashing.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Looks at the path itself, so a symlink reports its own mode. The mask keeps the set-id and
// sticky bits, so an unexpected one breaks an equality check, and a missing path gives 0, which
// matches none of the expected modes.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A dangling symlink counts as existing because lstat does not follow it.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Uses chmod as a second step because mkdir's mode passes through the umask, which could turn 0750
// into 0700 and hide what the test wants to show.
void MakeDir(const std::string& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Every text in the error's tree, one per line.
std::string AllTexts(const Error& err) {
  // Walks the causes depth first, so text hidden several levels down is found as well. An error
  // "a" with one cause "b" gives "a", a newline and "b".
  std::string out = err.Text();
  for (const Error& cause : err.Causes()) out += "\n" + AllTexts(cause);
  return out;
}

// Only root can give a file to another user, so the ownership tests depend on this.
bool IsRoot() { return ::geteuid() == 0; }

// A user other than the one running the tests.
uid_t OtherUser() { return ::geteuid() == kNobody ? 1 : kNobody; }

// Gives the path an access list with an entry for user `other` (masked to no access, so the
// permission bits alone still look private). Returns false when the file system keeps no access
// lists.
bool AddNamedUserAcl(const std::string& path, uid_t other, const char* attribute) {
  // Appends one eight-byte entry: two bytes of tag, two of permissions, four of id, each with the
  // lowest byte first. The id 65534 becomes fe ff 00 00. Shifting byte by byte keeps the layout
  // independent of the host's byte order.
  auto entry = [](std::string& out, uint16_t tag, uint16_t perm, uint32_t id) {
    for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>((tag >> (8 * i)) & 0xff));
    for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>((perm >> (8 * i)) & 0xff));
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((id >> (8 * i)) & 0xff));
  };
  // The length is passed explicitly because the zero bytes would otherwise end the literal after
  // its first character. With five entries of eight bytes the finished value is 4 + 40 = 44 bytes.
  std::string acl("\x02\x00\x00\x00", 4);
  // Once an access list is set, the mask takes the place of the group bits in the mode. Owner 7,
  // mask 0 and others 0 therefore read as 0700, even on a file that was 0600 before.
  entry(acl, 0x01, 7, 0xffffffff);  // owner
  entry(acl, 0x02, 4, other);       // a named user
  entry(acl, 0x04, 0, 0xffffffff);  // owning group
  entry(acl, 0x10, 0, 0xffffffff);  // mask
  entry(acl, 0x20, 0, 0xffffffff);  // others
  // The attribute name decides which list is written: the one that governs the path itself, or the
  // default one that a directory hands down to entries created in it. A flag value of 0 creates or
  // replaces it.
  return ::setxattr(path.c_str(), attribute, acl.data(), acl.size(), 0) == 0;
}

// A platform that fails or meddles with one call.
class ScriptedPlatform : public PosixPrivatePathPlatform {
 public:
  // Runs ahead of the real move with the same arguments. Returning an error stops the move, while
  // returning Ok lets it go on, so a hook can also change the disk in the gap between check and
  // move.
  std::function<Status(const std::string&, const FileIdentity&, const std::string&,
                       const std::optional<FileIdentity>&)>
      before_move;
  // Takes over reading completely when set; the real Read is then not called.
  std::function<Result<size_t>(NativeHandle, const std::string&, std::span<char>)> read;
  // Reported instead of the file's true size, which lets a test pretend that the file grew after
  // it was measured.
  std::optional<int64_t> size;
  // Empty means not set, in which case the real temporary directory is used.
  std::string temp_directory;

  Status Move(const std::string& from, const FileIdentity& from_id, const std::string& to,
              const std::optional<FileIdentity>& to_id) const override {
    if (before_move) {
      Status st = before_move(from, from_id, to, to_id);
      if (!st) return Fail(st.error());
    }
    // The identities passed on are those the caller recorded before the hook ran, so the real move
    // compares them with whatever the hook left behind.
    return PosixPrivatePathPlatform::Move(from, from_id, to, to_id);
  }
  Result<size_t> Read(NativeHandle handle, const std::string& name,
                      std::span<char> buffer) const override {
    if (read) return read(handle, name, buffer);
    return PosixPrivatePathPlatform::Read(handle, name, buffer);
  }
  Result<int64_t> Size(NativeHandle handle, const std::string& name) const override {
    if (size) return *size;
    return PosixPrivatePathPlatform::Size(handle, name);
  }
  std::string TempDirectory() const override {
    if (!temp_directory.empty()) return temp_directory;
    return PosixPrivatePathPlatform::TempDirectory();
  }
};

// The platform is shared, not copied, so a test can keep its pointer and change the hooks between
// calls.
Context WithScripted(const std::shared_ptr<ScriptedPlatform>& platform) {
  return WithPrivatePathPlatform(Context::Background(), platform);
}

// ---- EnsurePrivateDirectory ---------------------------------------------------------------------

TEST(EnsurePrivateDirectoryTest, CreatesEveryMissingLevelPrivately) {
  TempDir tmp;
  Context ctx;
  const std::string deep = tmp / "a/b/c";
  // The trailing slash must make no difference: the last level is still "c", not an empty name
  // below it.
  ZELNOR_ASSERT_OK(EnsurePrivateDirectory(ctx, deep + "/"));
  // Checks the intermediate levels too. A function that made only the last directory private would
  // pass a check of "a/b/c" alone.
  for (const std::string& dir : {tmp / "a", tmp / "a/b", deep}) {
    EXPECT_EQ(ModeOf(dir), 0700u) << dir;
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
  // Calling it again on the existing private directory succeeds and changes nothing.
  ZELNOR_EXPECT_OK(EnsurePrivateDirectory(ctx, tmp / "a/./b/../b/c"));
}

TEST(EnsurePrivateDirectoryTest, RefusesWhatIsNotAPrivateDirectoryAndChangesNothing) {
  TempDir tmp;
  Context ctx;
  WriteFile(tmp / "file", "x");
  MakeDir(tmp / "real", 0700);
  // The link leads to a directory that would be accepted under its own name, so the refusal can
  // only come from the link.
  ASSERT_EQ(::symlink((tmp / "real").c_str(), (tmp / "link").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "nowhere").c_str(), (tmp / "dangling").c_str()), 0);
  MakeDir(tmp / "group-readable", 0750);
  // Grants others nothing but the search bit, the smallest opening beyond the owner. Even that is
  // enough for a refusal.
  MakeDir(tmp / "other-searchable", 0701);
  // Its bits are owner-only, so the file type alone has to cause the refusal.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);

  for (const char* name :
       {"file", "link", "dangling", "group-readable", "other-searchable", "fifo"}) {
    Status st = EnsurePrivateDirectory(ctx, tmp / name);
    ASSERT_FALSE(st.ok()) << name;
    EXPECT_TRUE(st.error().Is(errPrivatePath)) << name << ": " << st.error().Text();
    EXPECT_EQ(st.error().Text(), "path must be private and must not be a symlink");
  }
  // A directory that is too open is reported, not repaired: the bits must be the ones set above.
  EXPECT_EQ(ModeOf(tmp / "group-readable"), 0750u);
  EXPECT_EQ(ModeOf(tmp / "other-searchable"), 0701u);
  EXPECT_FALSE(Exists(tmp / "nowhere"));  // nothing created behind the dangling link
}

TEST(EnsurePrivateDirectoryTest, LeavesExistingAncestorsAsTheyAre) {
  TempDir tmp;
  Context ctx;
  // Open to others on purpose. The parent of a new private directory need not be private, and its
  // mode must not be tightened along the way.
  MakeDir(tmp / "shared", 0755);
  MakeDir(tmp / "real", 0755);
  ASSERT_EQ(::symlink((tmp / "real").c_str(), (tmp / "via-link").c_str()), 0);
  ZELNOR_ASSERT_OK(EnsurePrivateDirectory(ctx, tmp / "shared/mine"));
  EXPECT_EQ(ModeOf(tmp / "shared"), 0755u);
  EXPECT_EQ(ModeOf(tmp / "shared/mine"), 0700u);
  // A link among the ancestors is followed; only the final element is held to the rules.
  ZELNOR_ASSERT_OK(EnsurePrivateDirectory(ctx, tmp / "via-link/mine"));
  EXPECT_EQ(ModeOf(tmp / "real/mine"), 0700u);
}

TEST(EnsurePrivateDirectoryTest, FailsUnderAFileWithTheSystemError) {
  TempDir tmp;
  WriteFile(tmp / "file", "x");
  // The path runs through a regular file, so the system answers ENOTDIR. That error must stay
  // recognisable and not be folded into errPrivatePath, which stands for a path that exists but
  // breaks the rules.
  Status st = EnsurePrivateDirectory(Context(), tmp / "file/sub");
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(st.error().Is(errPrivatePath));
  // Has to be a fatal check because the next line dereferences the same pointer.
  ASSERT_NE(st.error().As<PathError>(), nullptr);
  EXPECT_EQ(st.error().As<PathError>()->Errno, ENOTDIR);
}

TEST(EnsurePrivateDirectoryTest, RefusesADirectoryOfAnotherUser) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to give a directory away";
  TempDir tmp;
  // With mode 0700 the permission bits are in order, which leaves the foreign owner as the only
  // ground for refusal.
  MakeDir(tmp / "theirs", 0700);
  ASSERT_EQ(::chown((tmp / "theirs").c_str(), kNobody, kNobody), 0);
  Status st = EnsurePrivateDirectory(Context(), tmp / "theirs");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(errPrivatePath));
}

TEST(EnsurePrivateDirectoryTest, RefusesAccessListEntriesForOthers) {
  TempDir tmp;
  MakeDir(tmp / "acl", 0700);
  // A default list grants nothing on the directory itself; it only shapes what is created inside
  // later. It must be refused all the same, since new files would be opened to the named user.
  MakeDir(tmp / "default-acl", 0700);
  if (!AddNamedUserAcl(tmp / "acl", OtherUser(), "system.posix_acl_access") ||
      !AddNamedUserAcl(tmp / "default-acl", OtherUser(), "system.posix_acl_default")) {
    GTEST_SKIP() << "no access lists on this file system";
  }
  EXPECT_EQ(ModeOf(tmp / "acl"), 0700u);  // the entry is masked: the bits alone look private
  for (const char* name : {"acl", "default-acl"}) {
    Status st = EnsurePrivateDirectory(Context(), tmp / name);
    ASSERT_FALSE(st.ok()) << name;
    EXPECT_TRUE(st.error().Is(errPrivatePath)) << name;
  }
}

TEST(EnsurePrivateDirectoryTest, ConcurrentCreatorsAllSucceed) {
  TempDir tmp;
  // None of the four levels exists, so the eight threads race at each mkdir. A thread that finds a
  // level just made by another has to accept it as its own success.
  const std::string deep = tmp / "x/y/z/w";
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Counted in an atomic and judged after the join, so the verdict is reached on the main
      // thread once all creators are done.
      if (!EnsurePrivateDirectory(Context(), deep).ok()) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(ModeOf(deep), 0700u);
}

// ---- CreatePrivateTempDirectory -----------------------------------------------------------------

bool IsLowerHex(std::string_view s) {
  // True when no character falls outside the set, and so also for an empty string. The caller
  // therefore checks the length first.
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(CreatePrivateTempDirectoryTest, ReplacesTheLastStarWithThirtyTwoHexDigits) {
  TempDir tmp;
  struct Case {
    const char* pattern;
    const char* prefix;
    const char* suffix;
  };
  // Without a star the digits go at the end. With several, only the last one is replaced: "a*b*c"
  // keeps "a*b" as a literal prefix and "c" as the suffix.
  const Case cases[] = {
      {".login-*", ".login-", ""},
      {"pre*suf", "pre", "suf"},
      {".update-", ".update-", ""},
      {"a*b*c", "a*b", "c"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    auto made = CreatePrivateTempDirectory(Context(), tmp.path(), c.pattern);
    ZELNOR_ASSERT_OK(made) << c.pattern << ": " << made.error().Text();
    const std::string name = std::filesystem::path(*made).filename().string();
    const std::string prefix = c.prefix;
    const std::string suffix = c.suffix;
    // Fatal because the substr calls below throw when the start lies beyond the end. For "pre*suf"
    // the expected length is 3 + 32 + 3 = 38.
    ASSERT_EQ(name.size(), prefix.size() + 32 + suffix.size()) << name;
    EXPECT_EQ(name.substr(0, prefix.size()), prefix);
    EXPECT_EQ(name.substr(name.size() - suffix.size()), suffix);
    EXPECT_TRUE(IsLowerHex(name.substr(prefix.size(), 32))) << name;
    EXPECT_EQ(*made, tmp / name);
    EXPECT_EQ(ModeOf(*made), 0700u);
  }
}

TEST(CreatePrivateTempDirectoryTest, RefusesSeparatorsInThePattern) {
  TempDir tmp;
  // The backslash is refused although POSIX allows it in a name, and a separator is refused on
  // either side of the star.
  for (const char* pattern : {"a/b*", "a\\b*", "/", "*/.."}) {
    auto made = CreatePrivateTempDirectory(Context(), tmp.path(), pattern);
    ASSERT_FALSE(made.has_value()) << pattern;
    EXPECT_TRUE(made.error().Is(errPrivatePath));
  }
  // The refusal must come before anything is created.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(CreatePrivateTempDirectoryTest, RetriesCollisionsAndGivesUpAfterOneHundred) {
  TempDir tmp;
  int calls = 0;
  // Gives the same bytes at each call, so every attempt produces the same name, which the
  // directory made below already occupies.
  RandomSource zeros = [&](std::span<uint8_t> out) {
    ++calls;
    std::fill(out.begin(), out.end(), 0);
    return Ok();
  };
  MakeDir(tmp / "t-00000000000000000000000000000000", 0700);
  auto made = CreatePrivateTempDirectory(Context(), tmp.path(), "t-*", zeros);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().Text(), "cannot create unique private directory");
  // One draw of random bytes per attempt, so this count is the retry limit itself.
  EXPECT_EQ(calls, 100);

  // One collision, then a free name.
  calls = 0;
  RandomSource second_free = [&](std::span<uint8_t> out) {
    // The first call fills with 0 and hits the taken name. The second fills with 0xab, and as each
    // byte becomes two digits the name is "ab" repeated sixteen times.
    std::fill(out.begin(), out.end(), calls++ == 0 ? 0 : 0xab);
    return Ok();
  };
  made = CreatePrivateTempDirectory(Context(), tmp.path(), "t-*", second_free);
  ZELNOR_ASSERT_OK(made);
  EXPECT_EQ(*made, tmp / "t-abababababababababababababababab");
  EXPECT_EQ(calls, 2);
}

TEST(CreatePrivateTempDirectoryTest, PassesOtherFailuresThrough) {
  TempDir tmp;
  const Error broken = Error::New("entropy unavailable");
  // An error from the random source is no collision: it has to end the call at once and come back
  // recognisable as the same error.
  RandomSource failing = [&](std::span<uint8_t>) -> Status { return broken; };
  auto made = CreatePrivateTempDirectory(Context(), tmp.path(), "x-*", failing);
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(made.error().Is(broken));

  // A missing parent is reported and not created, unlike the missing levels in
  // EnsurePrivateDirectory.
  made = CreatePrivateTempDirectory(Context(), tmp / "missing", "x-*");
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(made.error().Is(ErrNotExist)) << made.error().Text();
}

TEST(CreatePrivateTempDirectoryTest, EmptyParentMeansTheSystemTemporaryDirectory) {
  TempDir tmp;
  auto platform = std::make_shared<ScriptedPlatform>();
  // Redirects the system directory into the scratch tree, so the test leaves nothing behind in the
  // real one.
  platform->temp_directory = tmp.path();
  auto made = CreatePrivateTempDirectory(WithScripted(platform), "", "sys-*");
  ZELNOR_ASSERT_OK(made);
  EXPECT_EQ(PathDir(*made), tmp.path());
}

// ---- CreatePrivateFile --------------------------------------------------------------------------

TEST(CreatePrivateFileTest, CreatesANewOwnerOnlyFileForWriting) {
  TempDir tmp;
  Context ctx;
  auto file = CreatePrivateFile(ctx, tmp / "credential.json");
  ZELNOR_ASSERT_OK(file);
  EXPECT_EQ(file->Name(), tmp / "credential.json");
  ZELNOR_ASSERT_OK(file->Write(ctx, "{\"a\":1}\n"));
  ZELNOR_ASSERT_OK(file->Sync(ctx));
  ZELNOR_ASSERT_OK(file->Close());
  ZELNOR_EXPECT_OK(file->Close());  // a second close does nothing
  // After Close the object must refuse to write instead of using a descriptor number that may
  // already belong to another file.
  EXPECT_FALSE(file->Write(ctx, "x").ok());
  EXPECT_EQ(ReadAll(tmp / "credential.json"), "{\"a\":1}\n");
  EXPECT_EQ(ModeOf(tmp / "credential.json"), 0600u);
}

TEST(CreatePrivateFileTest, FailsOnAnythingAtThePathAndLeavesItUntouched) {
  TempDir tmp;
  WriteFile(tmp / "existing", "old");
  MakeDir(tmp / "dir", 0700);
  // An open that followed this link would create "target". The link itself has to count as
  // something already at the path.
  ASSERT_EQ(::symlink((tmp / "target").c_str(), (tmp / "dangling").c_str()), 0);
  for (const char* name : {"existing", "dir", "dangling"}) {
    auto file = CreatePrivateFile(Context(), tmp / name);
    ASSERT_FALSE(file.has_value()) << name;
    EXPECT_TRUE(file.error().Is(ErrExist)) << name << ": " << file.error().Text();
  }
  EXPECT_EQ(ReadAll(tmp / "existing"), "old");
  EXPECT_FALSE(Exists(tmp / "target"));  // the link was not followed
  // readlink adds no terminator. The zeroed buffer, with one byte held back from the call,
  // supplies it.
  char target[256] = {};
  ASSERT_GT(::readlink((tmp / "dangling").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), tmp / "target");
}

TEST(CreatePrivateFileTest, RemovesAFileThatInheritsAccessForOthers) {
  TempDir tmp;
  // The directory mode is private, but the default list added next makes each new file inherit an
  // entry for another user.
  MakeDir(tmp / "inherits", 0700);
  if (!AddNamedUserAcl(tmp / "inherits", OtherUser(), "system.posix_acl_default")) {
    GTEST_SKIP() << "no access lists on this file system";
  }
  auto file = CreatePrivateFile(Context(), tmp / "inherits/f");
  ASSERT_FALSE(file.has_value());
  EXPECT_TRUE(file.error().Is(errPrivatePath));
  // The file exists for a moment before its access can be checked, so a refusal has to remove it
  // again.
  EXPECT_FALSE(Exists(tmp / "inherits/f"));
}

// ---- ReadPrivateFile ----------------------------------------------------------------------------

TEST(ReadPrivateFileTest, ReadsUpToSixtyFourKiB) {
  TempDir tmp;
  // 65536 bytes is exactly 64 KiB and still allowed; the file "over" has 65537 and is the smallest
  // that is refused.
  const std::string full(65536, 'a');
  WriteFile(tmp / "full", full);
  WriteFile(tmp / "over", full + "b");
  WriteFile(tmp / "empty", "");
  auto read = ReadPrivateFile(Context(), tmp / "full");
  ZELNOR_ASSERT_OK(read);
  EXPECT_EQ(*read, full);
  read = ReadPrivateFile(Context(), tmp / "empty");
  ZELNOR_ASSERT_OK(read);
  EXPECT_EQ(*read, "");
  read = ReadPrivateFile(Context(), tmp / "over");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Text(), "token file must be a private regular file, at most 64 KiB");
}

TEST(ReadPrivateFileTest, RefusesEverythingThatIsNotAPrivateRegularFile) {
  TempDir tmp;
  WriteFile(tmp / "private", "ok");
  // Each of the four modes opens a different combination: group read, others read, group write,
  // and read for both.
  WriteFile(tmp / "group-readable", kSecret, 0640);
  WriteFile(tmp / "other-readable", kSecret, 0604);
  WriteFile(tmp / "group-writable", kSecret, 0620);
  WriteFile(tmp / "world", kSecret, 0644);
  ASSERT_EQ(::symlink((tmp / "private").c_str(), (tmp / "link").c_str()), 0);
  WriteFile(tmp / "linked", kSecret);
  // The file now has a link count of 2. Both names are in the list below, because neither reveals
  // where the other one is.
  ASSERT_EQ(::link((tmp / "linked").c_str(), (tmp / "second-name").c_str()), 0);
  MakeDir(tmp / "dir", 0700);
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);  // must not block

  for (const char* name : {"group-readable", "other-readable", "group-writable", "world", "link",
                           "linked", "second-name", "dir", "fifo", "missing"}) {
    auto read = ReadPrivateFile(Context(), tmp / name);
    ASSERT_FALSE(read.has_value()) << name;
    EXPECT_EQ(read.error().Text(), "token file must be a private regular file, at most 64 KiB")
        << name;
    EXPECT_EQ(AllTexts(read.error()).find(kSecret), std::string::npos) << name;
  }
  // Nothing was loosened or tightened.
  EXPECT_EQ(ModeOf(tmp / "group-readable"), 0640u);
  EXPECT_EQ(ModeOf(tmp / "world"), 0644u);
  // A missing file can still be told apart.
  EXPECT_TRUE(ReadPrivateFile(Context(), tmp / "missing").error().Is(ErrNotExist));
  // The text is the same for all refusals, so the error's identity is what separates a missing
  // file from one that is too open.
  EXPECT_FALSE(ReadPrivateFile(Context(), tmp / "world").error().Is(ErrNotExist));
}

TEST(ReadPrivateFileTest, FollowsLinksAmongTheAncestors) {
  TempDir tmp;
  MakeDir(tmp / "real", 0700);
  WriteFile(tmp / "real/f", "content");
  ASSERT_EQ(::symlink((tmp / "real").c_str(), (tmp / "alias").c_str()), 0);
  // Only the last element may not be a link; "alias" is an ancestor here and is followed.
  auto read = ReadPrivateFile(Context(), tmp / "alias/f");
  ZELNOR_ASSERT_OK(read);
  EXPECT_EQ(*read, "content");
}

TEST(ReadPrivateFileTest, RefusesFilesOfOtherUsersAndAccessListEntries) {
  TempDir tmp;
  WriteFile(tmp / "acl", kSecret);
  // Runs this part only where access lists work, without skipping the test, so that the ownership
  // part below still gets its turn.
  if (AddNamedUserAcl(tmp / "acl", OtherUser(), "system.posix_acl_access")) {
    // Only the group and other bits are compared, since the list written by the helper gives the
    // owner 7 and so changes 0600 to 0700.
    EXPECT_EQ(ModeOf(tmp / "acl") & 077, 0u);  // the entry is masked: the bits alone look private
    auto read = ReadPrivateFile(Context(), tmp / "acl");
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().Is(errPrivateFileRefused));
  }
  if (IsRoot()) {
    WriteFile(tmp / "theirs", kSecret);
    ASSERT_EQ(::chown((tmp / "theirs").c_str(), kNobody, kNobody), 0);
    auto read = ReadPrivateFile(Context(), tmp / "theirs");
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().Is(errPrivateFileRefused));
  }
}

TEST(ReadPrivateFileTest, ReadFailuresAndGrowthAreReported) {
  TempDir tmp;
  WriteFile(tmp / "f", kSecret);
  auto platform = std::make_shared<ScriptedPlatform>();
  // The file is private and opens normally, so the injected EIO first shows up at the reading
  // step, which has its own message.
  platform->read = [](NativeHandle, const std::string& name, std::span<char>) -> Result<size_t> {
    return Fail(PathErrorFromErrno("read", name, EIO));
  };
  auto read = ReadPrivateFile(WithScripted(platform), tmp / "f");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Text(), "cannot read token file");
  EXPECT_EQ(AllTexts(read.error()).find(kSecret), std::string::npos);

  // The file grew past the limit after its size was taken.
  WriteFile(tmp / "grew", std::string(65537, 'x'));
  auto grew = std::make_shared<ScriptedPlatform>();
  // Small enough to pass a check of the reported size, while the file really holds 65537 bytes.
  // The limit must therefore also be applied to the bytes actually read.
  grew->size = 10;
  read = ReadPrivateFile(WithScripted(grew), tmp / "grew");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Text(), "token file must be a private regular file, at most 64 KiB");
}

// ---- ReplacePrivateFile -------------------------------------------------------------------------

TEST(ReplacePrivateFileTest, MovesOntoAMissingOrPrivateDestination) {
  TempDir tmp;
  MakeDir(tmp / "stage", 0700);
  WriteFile(tmp / "stage/new", "first");
  ZELNOR_ASSERT_OK(ReplacePrivateFile(Context(), tmp / "stage/new", tmp / "target"));
  EXPECT_EQ(ReadAll(tmp / "target"), "first");
  EXPECT_FALSE(Exists(tmp / "stage/new"));

  // The first move took the staged name away, so this creates a new file. The destination now
  // exists and is private, which is the replacing case.
  WriteFile(tmp / "stage/new", "second");
  ZELNOR_ASSERT_OK(ReplacePrivateFile(Context(), tmp / "stage/new", tmp / "target"));
  EXPECT_EQ(ReadAll(tmp / "target"), "second");
  EXPECT_EQ(ModeOf(tmp / "target"), 0600u);
}

TEST(ReplacePrivateFileTest, MovesNothingWhenEitherSideIsNotPrivate) {
  TempDir tmp;
  WriteFile(tmp / "private", "old");
  WriteFile(tmp / "readable", "old", 0640);
  MakeDir(tmp / "dir", 0700);
  ASSERT_EQ(::symlink((tmp / "private").c_str(), (tmp / "link").c_str()), 0);
  WriteFile(tmp / "hard", "old");
  ASSERT_EQ(::link((tmp / "hard").c_str(), (tmp / "hard2").c_str()), 0);

  struct Case {
    const char* source;
    const char* destination;
  };
  // The first four cases pair a good source with a bad destination; the other five pair a bad
  // source with a free destination. One bad side is enough to stop the move, and a missing source
  // counts as bad.
  const Case cases[] = {
      {"new", "readable"},
      {"new", "dir"},
      {"new", "link"},
      {"new", "hard"},
      {"readable", "new-target"},
      {"link", "new-target"},
      {"hard", "new-target"},
      {"missing", "new-target"},
      {"dir", "new-target"},
  };
  for (const Case& c : cases) {
    // Written afresh in each round so that the check at the end of the loop shows this very round
    // left the source in place.
    WriteFile(tmp / "new", "new");
    Status st = ReplacePrivateFile(Context(), tmp / c.source, tmp / c.destination);
    ASSERT_FALSE(st.ok()) << c.source << " -> " << c.destination;
    EXPECT_TRUE(st.error().Is(errPrivatePath)) << st.error().Text();
    EXPECT_EQ(st.error().Text(), "path must be private and must not be a symlink");
    EXPECT_EQ(ReadAll(tmp / "new"), "new");
  }
  EXPECT_EQ(ReadAll(tmp / "readable"), "old");
  EXPECT_EQ(ModeOf(tmp / "readable"), 0640u);
  EXPECT_EQ(ReadAll(tmp / "private"), "old");
  EXPECT_EQ(ReadAll(tmp / "hard"), "old");
  EXPECT_FALSE(Exists(tmp / "new-target"));
}

TEST(ReplacePrivateFileTest, AFailedMoveLeavesTheOldContent) {
  TempDir tmp;
  WriteFile(tmp / "target", "old");
  auto platform = std::make_shared<ScriptedPlatform>();
  const Error injected = Error::New("injected rename failure");
  // Fails ahead of the real rename, so nothing on disk has changed when the error comes back.
  platform->before_move = [&](const std::string&, const FileIdentity&, const std::string&,
                              const std::optional<FileIdentity>&) -> Status { return injected; };
  Context ctx = WithScripted(platform);

  // The usual way to replace a file: stage it privately beside the target, then move it over.
  auto stage = CreatePrivateTempDirectory(ctx, tmp.path(), ".save-*");
  ZELNOR_ASSERT_OK(stage);
  // Staging inside the target's own directory keeps both names on one file system, which rename
  // needs in order to swap the content in one step.
  auto file = CreatePrivateFile(ctx, *stage + "/credential.json");
  ZELNOR_ASSERT_OK(file);
  ZELNOR_ASSERT_OK(file->Write(ctx, "new"));
  ZELNOR_ASSERT_OK(file->Sync(ctx));
  // Write, Sync and Close come before the move, so the data is on its way to disk before the name
  // points to it.
  ZELNOR_ASSERT_OK(file->Close());
  Status st = ReplacePrivateFile(ctx, file->Name(), tmp / "target");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(injected));
  // A failed replacement must leave both files whole: the old target still usable, and the staged
  // file still there for the caller to retry or delete.
  EXPECT_EQ(ReadAll(tmp / "target"), "old");
  EXPECT_EQ(ReadAll(file->Name()), "new");
}

TEST(ReplacePrivateFileTest, RefusesNamesSwappedAfterTheCheck) {
  TempDir tmp;
  WriteFile(tmp / "target", "old");
  WriteFile(tmp / "source", "new");
  WriteFile(tmp / "impostor", "impostor");
  auto platform = std::make_shared<ScriptedPlatform>();
  // Between the check and the move, another file takes the source's name.
  platform->before_move = [&](const std::string& from, const FileIdentity&, const std::string&,
                              const std::optional<FileIdentity>&) -> Status {
    // The rename keeps the source's name but puts a different inode behind it. The identity
    // recorded at the check no longer matches, so the move must be refused and "impostor" must not
    // reach the target.
    if (::rename((tmp / "impostor").c_str(), from.c_str()) != 0) return ErrnoError(errno);
    return Ok();
  };
  Status st = ReplacePrivateFile(WithScripted(platform), tmp / "source", tmp / "target");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(errPrivatePath));
  EXPECT_EQ(ReadAll(tmp / "target"), "old");

  // A destination that was absent must still be absent when the file is moved.
  WriteFile(tmp / "source", "new");
  platform->before_move = [&](const std::string&, const FileIdentity&, const std::string& to,
                              const std::optional<FileIdentity>& to_id) -> Status {
    // An empty identity is how the platform learns that the destination did not exist at the
    // check.
    EXPECT_FALSE(to_id.has_value());
    WriteFile(to, "appeared");
    return Ok();
  };
  st = ReplacePrivateFile(WithScripted(platform), tmp / "source", tmp / "fresh");
  ASSERT_FALSE(st.ok());
  // Reported as ErrExist and not as errPrivatePath. The newcomer keeps its content, so the move
  // may not simply overwrite what it finds.
  EXPECT_TRUE(st.error().Is(ErrExist)) << st.error().Text();
  EXPECT_EQ(ReadAll(tmp / "fresh"), "appeared");
  EXPECT_EQ(ReadAll(tmp / "source"), "new");
}

// ---- TryLockPrivateFile -------------------------------------------------------------------------

// Runs this test binary again as another process that tries the lock once and writes "busy", "free"
// or the error's text to `report`.
std::string TryLockInAnotherProcess(const std::string& lock_path, const std::string& report) {
  // Owns the text that envp points to, so it has to stay alive and unchanged until the child is
  // started.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  env_strings.push_back("ZELNOR_PRIVFILES_CHILD_LOCK=" + lock_path);
  env_strings.push_back("ZELNOR_PRIVFILES_CHILD_REPORT=" + report);
  std::vector<char*> envp;
  // Pointers are taken only when the list is complete. Adding a string may reallocate the vector
  // and move short strings, whose characters lie inside the string objects, and earlier pointers
  // would dangle.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  // Limits the child to the one test that reads the two variables. Without it the child would run
  // the whole suite and spawn further children.
  std::string filter = "--gtest_filter=PrivateLockChildProcess.TryOnce";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number directly. The texts returned on failure differ from
  // "busy" and "free", so a broken child fails the comparison in the caller.
  if (spawned != 0) return "spawn failed";
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The report is read only after waitpid, once the child has ended and its output is complete.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return ReadAll(report);
}

// The child side of TryLockInAnotherProcess; skipped when run on its own.
TEST(PrivateLockChildProcess, TryOnce) {
  // Both variables are set only by TryLockInAnotherProcess, so their absence marks an ordinary run
  // of the suite.
  const char* lock_path = std::getenv("ZELNOR_PRIVFILES_CHILD_LOCK");
  const char* report = std::getenv("ZELNOR_PRIVFILES_CHILD_REPORT");
  if (lock_path == nullptr || report == nullptr) GTEST_SKIP() << "runs as a child process only";
  auto release = TryLockPrivateFile(Context(), lock_path);
  std::string outcome = release                        ? "free"
                        : release.error().Is(ErrExist) ? "busy"
                                                       : release.error().Text();
  if (release) (*release)();
  // The temporary stream is closed at the end of this statement, so the text is written out before
  // the process exits.
  std::ofstream(report) << outcome;
}

TEST(TryLockPrivateFileTest, ExcludesASecondHolderHereAndInAnotherProcess) {
  TempDir tmp;
  const std::string lock = tmp / "credential.json.login.flock";
  auto release = TryLockPrivateFile(Context(), lock);
  ZELNOR_ASSERT_OK(release);
  EXPECT_EQ(ModeOf(lock), 0600u);

  // A second try in the same process must fail as well, not only one made by another process.
  auto second = TryLockPrivateFile(Context(), lock);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(ErrExist));
  // The same path written differently is the same claim.
  EXPECT_TRUE(TryLockPrivateFile(Context(), tmp.path() + "//./" + "credential.json.login.flock")
                  .error()
                  .Is(ErrExist));
  // Runs while the first lock is still held. Each child gets a report file of its own, so an old
  // answer cannot be taken for a new one.
  EXPECT_EQ(TryLockInAnotherProcess(lock, tmp / "report1"), "busy");

  (*release)();
  (*release)();  // harmless
  // Releasing gives up the lock but keeps the file, which the next holder simply opens again.
  EXPECT_TRUE(Exists(lock));
  EXPECT_EQ(TryLockInAnotherProcess(lock, tmp / "report2"), "free");
  auto again = TryLockPrivateFile(Context(), lock);
  ZELNOR_ASSERT_OK(again);
  (*again)();
}

TEST(TryLockPrivateFileTest, TheSameFileThroughAnotherNameIsStillExclusive) {
  TempDir tmp;
  MakeDir(tmp / "real", 0700);
  ASSERT_EQ(::symlink((tmp / "real").c_str(), (tmp / "alias").c_str()), 0);
  auto release = TryLockPrivateFile(Context(), tmp / "real/lock");
  ZELNOR_ASSERT_OK(release);
  // Another path string escapes the in-process table; the lock of the open file still holds.
  auto second = TryLockPrivateFile(Context(), tmp / "alias/lock");
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(ErrExist)) << second.error().Text();
  (*release)();
  // Releasing through one name must free the file for the other name too.
  auto third = TryLockPrivateFile(Context(), tmp / "alias/lock");
  ZELNOR_ASSERT_OK(third);
  (*third)();
}

TEST(TryLockPrivateFileTest, OnlyOneOfManyThreadsGetsTheLock) {
  TempDir tmp;
  const std::string lock = tmp / "lock";
  std::atomic<int> held{0};
  std::atomic<int> busy{0};
  // Sized before the threads start, and thread i writes only slot i, so the vector neither moves
  // nor needs a mutex.
  std::vector<ReleaseFunc> releases(16);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      auto release = TryLockPrivateFile(Context(), lock);
      if (release) {
        ++held;
        // Keeps the lock held after the thread's own copy is gone. Otherwise the lock would be
        // dropped when the thread ends, a later thread could win as well, and the count would
        // exceed 1.
        releases[i] = *release;
      } else if (release.error().Is(ErrExist)) {
        ++busy;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 1 winner and 15 refusals add up to the 16 threads, which also shows that no try failed for
  // some other reason.
  EXPECT_EQ(held.load(), 1);
  EXPECT_EQ(busy.load(), 15);
  for (auto& r : releases) {
    // The slots of the threads that lost are still empty and must not be called.
    if (r) r();
  }
}

TEST(TryLockPrivateFileTest, DroppingTheReleaseFunctionReleases) {
  TempDir tmp;
  {
    auto release = TryLockPrivateFile(Context(), tmp / "lock");
    ZELNOR_ASSERT_OK(release);
    // Neither the copy nor the original is called; leaving the block destroys both, and the last
    // one to go has to free the lock.
    ReleaseFunc copy = *release;  // copies share one lock
  }
  auto again = TryLockPrivateFile(Context(), tmp / "lock");
  ZELNOR_EXPECT_OK(again);
}

TEST(TryLockPrivateFileTest, RefusesUnsafeLockPathsAndForgetsTheClaim) {
  TempDir tmp;
  WriteFile(tmp / "target", "");
  ASSERT_EQ(::symlink((tmp / "target").c_str(), (tmp / "link").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "absent").c_str(), (tmp / "dangling").c_str()), 0);
  MakeDir(tmp / "dir", 0700);
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  WriteFile(tmp / "readable", "", 0644);
  WriteFile(tmp / "hard", "");
  ASSERT_EQ(::link((tmp / "hard").c_str(), (tmp / "hard2").c_str()), 0);
  // In "missing/lock" the parent directory is absent. It is refused like the others and not
  // created.
  for (const char* name : {"link", "dangling", "dir", "fifo", "readable", "hard", "missing/lock"}) {
    auto release = TryLockPrivateFile(Context(), tmp / name);
    ASSERT_FALSE(release.has_value()) << name;
    EXPECT_TRUE(release.error().Is(errPrivatePath)) << name << ": " << release.error().Text();
  }
  // Opening the lock through the dangling link would have created this file.
  EXPECT_FALSE(Exists(tmp / "absent"));
  EXPECT_EQ(ModeOf(tmp / "readable"), 0644u);
  // The failed tries left no claim behind: once the file is private the lock is free.
  ASSERT_EQ(::chmod((tmp / "readable").c_str(), 0600), 0);
  auto release = TryLockPrivateFile(Context(), tmp / "readable");
  ZELNOR_ASSERT_OK(release);
  (*release)();
}

TEST(TryLockPrivateFileTest, RefusesALockFileOfAnotherUser) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to give a file away";
  TempDir tmp;
  WriteFile(tmp / "lock", "");
  ASSERT_EQ(::chown((tmp / "lock").c_str(), kNobody, kNobody), 0);
  auto release = TryLockPrivateFile(Context(), tmp / "lock");
  ASSERT_FALSE(release.has_value());
  EXPECT_TRUE(release.error().Is(errPrivatePath));
}

// ---- ReadAccessToken ----------------------------------------------------------------------------

constexpr char kEndpoint[] = "https://mcp.example.test/mcp";

// Dereferences the parse result unchecked, so the argument must be a valid literal. The returned
// clock holds its own copy of the time and gives the same instant at every call.
Clock PinnedAt(const char* rfc3339) {
  Time t = *Time::ParseRFC3339(rfc3339);
  return [t] { return t; };
}

// Both arguments are pasted in without escaping. That is why the token can be an object, null or a
// bare string, as the refusal cases need.
std::string CredentialJSON(std::string_view resource, std::string_view token_json) {
  return std::string(
             R"({"workspace_id":"ws_1","issuer":"https://auth.example.test","resource":")") +
         std::string(resource) + R"(","client_id":"zelnor-cli","subject":"user-1","token":)" +
         std::string(token_json) + R"(,"grant_id":"g1","scope":"projects:read"})";
}

// The expiry is placed inside quotes whatever it holds, so a text that is no time still gives
// well-formed JSON with a bad value.
std::string TokenJSON(std::string_view expiry) {
  return std::string(R"({"access_token":")") + kSecret +
         R"(","token_type":"Bearer","refresh_token":"zsrt_refresh-secret","expiry":")" +
         std::string(expiry) + R"("})";
}

TEST(ReadAccessTokenTest, ReturnsARawTokenTrimmed) {
  TempDir tmp;
  struct Case {
    const char* content;
    const char* want;
  };
  // White space goes from both ends, line breaks included. An empty or blank file is no error and
  // gives an empty token, and text starting with a square bracket is returned as it stands.
  const Case cases[] = {
      {"tok-123\n", "tok-123"},     {"  \t tok-123 \r\n", "tok-123"}, {"", ""}, {" \n\n", ""},
      {"[not json]", "[not json]"},
  };
  for (const Case& c : cases) {
    WriteFile(tmp / "token", c.content);
    auto token = ReadAccessToken(Context(), tmp / "token", kEndpoint);
    ZELNOR_ASSERT_OK(token) << c.content << ": " << token.error().Text();
    EXPECT_EQ(*token, c.want);
  }
}

TEST(ReadAccessTokenTest, ReturnsTheAccessTokenOfACurrentCredentialForTheEndpoint) {
  TempDir tmp;
  // 10:00 at offset +02:00 is 08:00 UTC, and the clock below stands one nanosecond before that.
  // The token is still current only if the offset is applied and the comparison keeps full
  // precision.
  WriteFile(tmp / "credential.json",
            CredentialJSON(kEndpoint, TokenJSON("2030-01-01T10:00:00+02:00")) + "\n");
  auto token = ReadAccessToken(Context(), tmp / "credential.json", kEndpoint,
                               PinnedAt("2030-01-01T07:59:59.999999999Z"));
  ZELNOR_ASSERT_OK(token);
  EXPECT_EQ(*token, kSecret);
}

TEST(ReadAccessTokenTest, RefusesCredentialsThatDoNotYieldACurrentToken) {
  TempDir tmp;
  const Clock now = PinnedAt("2030-01-01T00:00:00Z");
  // Expires one second after the pinned time and is therefore current, so the cases that use it
  // are refused for their resource or for what follows the object.
  const std::string good_token = TokenJSON("2030-01-01T00:00:01Z");
  struct Case {
    const char* name;
    std::string content;
  };
  // The resource must match character for character: neither an added slash nor a different case
  // in the host is forgiven. A token whose expiry equals the clock is already expired. Several
  // broken cases put the secret where a parser would be likely to quote it in its message.
  const Case cases[] = {
      {"other resource (trailing slash)", CredentialJSON(std::string(kEndpoint) + "/", good_token)},
      {"other resource (case)", CredentialJSON("https://MCP.example.test/mcp", good_token)},
      {"expired", CredentialJSON(kEndpoint, TokenJSON("2029-12-31T23:59:59Z"))},
      {"expiring now", CredentialJSON(kEndpoint, TokenJSON("2030-01-01T00:00:00Z"))},
      {"zero expiry", CredentialJSON(kEndpoint, TokenJSON("0001-01-01T00:00:00Z"))},
      {"no expiry",
       CredentialJSON(kEndpoint, std::string(R"({"access_token":")") + kSecret + "\"}")},
      {"bad expiry", CredentialJSON(kEndpoint, TokenJSON(std::string("not a time ") + kSecret))},
      {"null token", CredentialJSON(kEndpoint, "null")},
      {"token not an object", CredentialJSON(kEndpoint, std::string("\"") + kSecret + "\"")},
      {"empty access token",
       CredentialJSON(kEndpoint, R"({"access_token":"","expiry":"2030-01-02T00:00:00Z"})")},
      {"no token", R"({"resource":"https://mcp.example.test/mcp"})"},
      {"malformed",
       std::string(R"({"resource":"https://mcp.example.test/mcp","token":{"access_token":")") +
           kSecret},
      {"trailing data", CredentialJSON(kEndpoint, good_token) + " " + kSecret},
  };
  for (const Case& c : cases) {
    WriteFile(tmp / "credential.json", c.content);
    auto token = ReadAccessToken(Context(), tmp / "credential.json", kEndpoint, now);
    ASSERT_FALSE(token.has_value()) << c.name;
    // One message covers all these cases, so the caller learns what to do next but not which check
    // failed.
    EXPECT_EQ(token.error().Text(),
              "OAuth credential is expired or belongs to another resource; refresh or log in again")
        << c.name;
    EXPECT_EQ(AllTexts(token.error()).find(kSecret), std::string::npos) << c.name;
  }
}

TEST(ReadAccessTokenTest, PassesTheFileErrorOnWithoutTheToken) {
  TempDir tmp;
  WriteFile(tmp / "shared", std::string(kSecret) + "\n", 0640);
  // Trimming would leave a short token, but the file is over 65536 bytes. The limit applies to the
  // file before any trimming.
  WriteFile(tmp / "huge", std::string(kSecret) + std::string(70000, ' '));
  ASSERT_EQ(::symlink((tmp / "huge").c_str(), (tmp / "link").c_str()), 0);
  for (const char* name : {"shared", "huge", "link", "missing"}) {
    auto token = ReadAccessToken(Context(), tmp / name, kEndpoint);
    ASSERT_FALSE(token.has_value()) << name;
    EXPECT_EQ(token.error().Text(), "token file must be a private regular file, at most 64 KiB");
    EXPECT_EQ(AllTexts(token.error()).find(kSecret), std::string::npos) << name;
  }
}

TEST(OAuthFileTest, EncodesKeysInOrderAndOmitsEmptyOnes) {
  OAuthFile file;
  file.Issuer = "https://auth.example.test";
  file.Resource = kEndpoint;
  file.ClientID = "c";
  file.Subject = "s";
  auto text = json::Marshal(file);
  ZELNOR_ASSERT_OK(text);
  // The unset workspace and backend leave no key at all, whereas a missing token is still written,
  // as null.
  EXPECT_EQ(*text,
            R"({"issuer":"https://auth.example.test","resource":"https://mcp.example.test/mcp",)"
            R"("client_id":"c","subject":"s","token":null})");
  file.WorkspaceID = "ws";
  file.BackendID = "lane-a";
  // The empty third text and the final 0 produce no keys either. The 500000000 nanoseconds shrink
  // to ".5" as trailing zeros are dropped, and the offset 0 is written as Z.
  file.Token = OAuthToken{"at", "Bearer", "", Time::Date(2030, 1, 2, 3, 4, 5, 500000000, 0), 0};
  text = json::Marshal(file);
  ZELNOR_ASSERT_OK(text);
  EXPECT_EQ(
      *text,
      R"({"workspace_id":"ws","backend_id":"lane-a","issuer":"https://auth.example.test",)"
      R"("resource":"https://mcp.example.test/mcp","client_id":"c","subject":"s",)"
      R"("token":{"access_token":"at","token_type":"Bearer","expiry":"2030-01-02T03:04:05.5Z"}})");
}

}  // namespace
}  // namespace zelnor::capabilitymcp::client
