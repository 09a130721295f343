/*
 * Runs the skill command from command line to disk. offlineSkillCommand recognises the command
 * behind leading connection flags, skillCommand parses what follows, and LoadFrom gathers one
 * variant's texts from an in-memory tree; show then prints one text, while install writes them all
 * to a directory. Installing takes a lock, inspects the destination, builds the new skill in a
 * sibling directory, inspects again and only then swaps by rename, so the order of these steps
 * matters. The receipt written with the texts is what a later inspection uses to tell its own
 * directory from a foreign one.
 */
#include "zelnor/capabilitycli/skill.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "zelnor/base/files/errors.h"
#include "zelnor/base/files/paths.h"
#include "zelnor/base/flags.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/strings.h"
#include "zelnor/capabilitycli/core/connection.h"
#include "zelnor/capabilitycli/core/envelope.h"
#include "zelnor/capabilitycli/skill_internal.h"

namespace zelnor::capabilitycli {
namespace cliskills {

using files::CleanPath;
using files::JoinPath;
using files::PathBase;
using files::PathDir;
using files::PathErrorFromErrno;

// Callers tell these errors apart with Is rather than by text. skillCommand also prints the text
// of the install errors as the message for the user, so their wording is visible output.
const Error ErrVariant = Error::New("unknown skill variant");
const Error ErrPath = Error::New("unknown skill content path");
const Error ErrInstallPath =
    Error::New("skill destination must have a non-symlink directory hierarchy");
const Error ErrInstallBusy =
    Error::New("skill destination is locked; inspect the existing installation before retrying");
const Error ErrInstallConflict = Error::New(
    "skill destination contains unmanaged, modified or unsafe files; preserve them and "
    "choose another directory");
const Error ErrInstallIO =
    Error::New("cannot install skill; check destination access and available disk space");
const Error ErrInstallRecovery = Error::New(
    "skill replacement and rollback failed; the previous directory is preserved in a sibling "
    "zelnor-backup directory for manual recovery");

namespace {

// These limits bind both the receipt that install builds and the one that inspect reads back,
// because both go through validReceipt. Lowering one can make directories that are already
// installed count as unmanaged.
constexpr size_t kMaxContentPathBytes = 128;
constexpr size_t kMaxReceiptTextBytes = 256;
constexpr size_t kMaxReceiptFiles = 32;
constexpr std::string_view kMainText = "SKILL.md";
constexpr std::string_view kReferencesPrefix = "references/";
constexpr std::string_view kSharedRoot = "content/zelnor-cli";
constexpr std::string_view kStandardMain = "content/zelnor-cli/SKILL.md";
constexpr std::string_view kSandboxMain = "content/plom-sandbox/zelnor-cli/SKILL.md";

// A slash-separated relative path in its clean form: no empty, "." or ".." element (the one path
// "." aside), no leading or trailing slash.
bool validSlashPath(std::string_view path) {
  if (path == ".") return true;
  if (path.empty()) return false;
  size_t start = 0;
  // Takes one element per pass. "a//b" fails on the empty middle element, "/a" on the empty first
  // one, and "a/" on the last: after its slash start equals the length, so substr gives an empty
  // element instead of running past the end.
  while (true) {
    size_t end = path.find('/', start);
    std::string_view element =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (element.empty() || element == "." || element == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// A SHA-256 digest is 32 bytes, hence 64 hex digits. Uppercase is refused because walkManaged
// compares digests as plain strings, where "AB" and "ab" would differ.
bool isLowerHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Inode numbers are unique only within one file system, so the device number has to be part of the
// identity.
FileIdentity identityOf(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// Removes a directory with everything in it, without following links; failures are ignored.
void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Creates a new directory "<parent>/<prefix><random>" (mode 0700 until the caller changes it).
Result<std::string> makeUniqueDirectory(const std::string& parent, const std::string& prefix) {
  std::string pattern = JoinPath(parent, prefix + "XXXXXX");
  // mkdtemp replaces the six X characters in place, so it needs a writable, NUL-terminated copy.
  // The real name is therefore read back from buffer; pattern still holds the X characters and
  // serves only for the error.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr)
    return Fail(PathErrorFromErrno("mkdtemp", pattern, errno));
  return std::string(buffer.data());
}

// Flushes a directory's entries to disk; failures are ignored (the rename itself has happened).
void syncDirectory(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

// ---- the bundle
// ----------------------------------------------------------------------------------

bool validContentPath(std::string_view path) {
  // The length test and the element rules come first, so the prefix and suffix tests below see
  // only relative paths that cannot climb out of a directory through "..". Read, validReceipt and,
  // through the receipt, install all depend on this.
  if (path.size() > kMaxContentPathBytes) return false;
  if (!validSlashPath(path) || path == ".") return false;
  // Backslash and colon are ordinary characters in a file name here, but on Windows they act as
  // separator and drive mark.
  if (path.find('\\') != std::string_view::npos || path.find(':') != std::string_view::npos) {
    return false;
  }
  if (path == kMainText) return true;
  // Deeper paths pass as well: "references/a/b.md" is valid, while "references/a.txt" and
  // "notes.md" are not.
  return path.starts_with(kReferencesPrefix) && path.ends_with(".md");
}

// An invalid path and a valid one that is absent give the same error, so a caller cannot tell the
// two cases apart.
Result<std::string> Bundle::Read(std::string_view path) const {
  if (!validContentPath(path)) return Fail(ErrPath);
  auto it = files.find(std::string(path));
  if (it == files.end()) return Fail(ErrPath);
  return std::string(it->second);
}

// Makes one pass over the tree and decides about missing parts only afterwards, so the entries may
// come in any order. Only the main text depends on the variant.
Result<Bundle> LoadFrom(std::span<const TreeEntry> tree, std::string_view variant) {
  std::string_view main;
  if (variant == kVariantStandard) {
    main = kStandardMain;
  } else if (variant == kVariantPlomSandbox) {
    main = kSandboxMain;
  } else {
    return Fail(ErrVariant);
  }
  const TreeEntry* main_entry = nullptr;
  bool references_found = false;
  const std::string references_root = std::string(kSharedRoot) + "/references";
  Bundle bundle;
  bundle.variant = std::string(variant);
  for (const TreeEntry& entry : tree) {
    if (entry.path == main) main_entry = &entry;
    // The folder needs an entry of its own: files below it do not count as proof, and a plain file
    // at this path leaves the flag false.
    if (entry.path == references_root) references_found = entry.dir;
    if (!entry.dir && entry.path.starts_with(references_root + "/")) {
      // Cuts the shared root and its slash off the path: "content/zelnor-cli" has 18 characters,
      // so substr(19) turns "content/zelnor-cli/references/tasks.md" into "references/tasks.md".
      // The result should satisfy validContentPath, otherwise Read refuses it and install fails
      // when it validates its new receipt.
      bundle.files[std::string(entry.path.substr(kSharedRoot.size() + 1))] =
          std::string(entry.data);
    }
  }
  if (main_entry == nullptr || main_entry->dir) {
    return Fail(Errorf("open %s: file does not exist", main));
  }
  if (!references_found) {
    return Fail(Errorf("open %s: file does not exist", references_root));
  }
  bundle.files[std::string(kMainText)] = std::string(main_entry->data);
  return bundle;
}

Result<Bundle> Load(std::string_view variant) { return LoadFrom(EmbeddedTree(), variant); }

// ---- the receipt
// ---------------------------------------------------------------------------------

const json::Record<receipt>& receipt::JsonRecord() {
  // Built once on first use and deliberately not destroyed, so no destruction order at exit can
  // invalidate the reference. The quoted names are the keys in receipts already on disk, so
  // renaming one affects existing installations.
  static const auto& r = *new auto(json::Record<receipt>("receipt")
                                       .Field("schema_version", &receipt::SchemaVersion)
                                       .Field("name", &receipt::Name)
                                       .Field("version", &receipt::Version)
                                       .Field("revision", &receipt::Revision)
                                       .Field("variant", &receipt::Variant)
                                       .Field("files", &receipt::Files));
  return r;
}

// Applied to receipts read from disk and to the one install is about to write, so that a new
// receipt meets the rules a later inspection will apply. Version and revision must each have 1 to
// 256 bytes, and SKILL.md must be listed.
bool validReceipt(const receipt& r) {
  auto text_ok = [](const std::string& s) {
    return !s.empty() && s.size() <= kMaxReceiptTextBytes;
  };
  if (r.SchemaVersion != 1 || r.Name != kSkillName) return false;
  if (!text_ok(r.Version) || !text_ok(r.Revision)) return false;
  if (r.Variant != kVariantStandard && r.Variant != kVariantPlomSandbox) return false;
  if (r.Files.empty() || r.Files.size() > kMaxReceiptFiles) return false;
  if (!r.Files.contains(std::string(kMainText))) return false;
  // Checking every key here lets inspect and walkManaged treat the listed paths as clean relative
  // paths without testing them again.
  for (const auto& [path, sum] : r.Files) {
    if (!validContentPath(path) || !isLowerHexDigest(sum)) return false;
  }
  return true;
}

// Produces the exact bytes stored on disk, indented and ending in a newline. install compares
// receipts in the compact form instead, so this layout does not decide whether a skill counts as
// unchanged.
Result<std::string> encodeReceipt(const receipt& r) {
  auto text = json::Marshal(r, json::WriteOptions{.escape_html = true, .indent = 2});
  if (!text) return Fail(text.error());
  text->push_back('\n');
  return text;
}

Result<receipt> decodeReceipt(std::string_view bytes) {
  json::ReadOptions read;
  // When a key occurs twice the last value counts, whereas text after the JSON value makes the
  // parse fail.
  read.duplicates = json::Duplicates::kLastWins;
  read.allow_trailing = false;
  auto parsed = json::Parse(bytes, read);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->IsObject()) return Fail(Error::New("skill receipt is not a JSON object"));
  receipt r;
  Status st = json::FromValue(*parsed, &r, json::kStrict);
  if (!st) return Fail(st.error());
  return r;
}

std::string digest(std::string_view bytes) { return Sha256Hex(bytes); }

// ---- installing
// ----------------------------------------------------------------------------------

zelnor::Status OsRename(const std::string& from, const std::string& to) {
  // RENAME_NOREPLACE makes the kernel check for an existing destination and move in one step, so a
  // directory that appears at the last moment is not overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    int e = errno;
    // EINVAL and ENOSYS mean that the file system or the kernel does not know the flag. Every
    // other errno is a real failure, such as EEXIST for an occupied destination, and must not
    // reach the plain rename below.
    if (e != EINVAL && e != ENOSYS) return PathErrorFromErrno("rename", to, e);
    // A file system without the no-replace flag: refuse an existing destination, then move.
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) return PathErrorFromErrno("rename", to, EEXIST);
    if (::rename(from.c_str(), to.c_str()) != 0) return PathErrorFromErrno("rename", to, errno);
  }
  // The rename becomes durable only when the folder that holds the new name is flushed.
  syncDirectory(PathDir(to));
  return Ok();
}

// Walks from the root down: for "/srv/app" it checks "/srv", then "/srv/app". lstat does not
// follow a link in the last element, so testing each prefix in turn finds a link at any level.
// install calls this twice, and the second call normally finds everything in place.
zelnor::Status ensureParents(const Context&, std::string_view parent) {
  std::string so_far;
  for (std::string_view element : Split(parent, "/")) {
    if (element.empty()) continue;  // the root, and doubled separators
    so_far += "/";
    so_far += element;
    struct stat st;
    bool created = false;
    if (::lstat(so_far.c_str(), &st) != 0) {
      if (errno != ENOENT) return ErrInstallIO;
      if (::mkdir(so_far.c_str(), 0755) == 0) {
        created = true;
      } else if (errno != EEXIST) {
        // EEXIST is not a failure: another process created the element between lstat and mkdir.
        // The second lstat then decides whether it is a directory.
        return ErrInstallIO;
      }
      if (::lstat(so_far.c_str(), &st) != 0) return ErrInstallIO;
    }
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return ErrInstallPath;
    // The umask can take bits away from the mode given to mkdir, so a new directory gets its mode
    // set explicitly. Directories that were there before keep theirs.
    if (created && ::chmod(so_far.c_str(), 0755) != 0) return ErrInstallIO;
  }
  return Ok();
}

// Reads a whole file only if it is a regular one of at most kMaxInstalledFileBytes. It checks the
// path first and the open descriptor afterwards, so the content comes from the same file that
// passed the first check. Both callers turn every failure into a conflict.
Result<std::string> readRegular(const Context&, std::string_view path) {
  const std::string p(path);
  struct stat before;
  if (::lstat(p.c_str(), &before) != 0) return Fail(ErrInstallConflict);
  if (!S_ISREG(before.st_mode) || before.st_size > kMaxInstalledFileBytes) {
    return Fail(ErrInstallConflict);
  }
  // O_NOFOLLOW refuses a link put at the path since the lstat, and O_NONBLOCK keeps the open from
  // waiting for a writer if a pipe has taken its place.
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(PathErrorFromErrno("open", p, errno));
  struct stat opened;
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
      identityOf(opened) != identityOf(before)) {
    ::close(fd);
    return Fail(ErrInstallConflict);
  }
  std::string content;
  // One byte more than allowed, 131073, so that a file that grew after its size was checked shows
  // up as too long instead of being silently cut at the limit.
  constexpr size_t kLimit = static_cast<size_t>(kMaxInstalledFileBytes) + 1;
  char buffer[16384];
  while (content.size() < kLimit) {
    size_t want = std::min(sizeof(buffer), kLimit - content.size());
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return Fail(ErrInstallConflict);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (content.size() > static_cast<size_t>(kMaxInstalledFileBytes)) {
    return Fail(ErrInstallConflict);
  }
  return content;
}

zelnor::Status writeStaged(const Context&, std::string_view stage, std::string_view content_path,
                           std::string_view bytes) {
  // Content paths are slash-separated, which is also this platform's separator.
  const std::string stage_dir(stage);
  std::string target = JoinPath(stage_dir, content_path);
  std::string folder = PathDir(target);
  // The folders between the stage and the file, outermost first.
  std::vector<std::string> folders;
  // Climbs from the file's folder up to the stage, which itself is excluded. For
  // "references/a/b.md" it collects references/a and then references; reversing gives the order
  // mkdir needs. For "SKILL.md" the folder is the stage and the list stays empty.
  for (std::string f = folder; f != stage_dir && f.size() > stage_dir.size(); f = PathDir(f)) {
    folders.push_back(f);
  }
  std::reverse(folders.begin(), folders.end());
  for (const std::string& f : folders) {
    // Several texts share the references folder, so from the second one on mkdir reports EEXIST,
    // which is expected.
    if (::mkdir(f.c_str(), 0755) != 0 && errno != EEXIST) {
      return PathErrorFromErrno("mkdir", f, errno);
    }
    if (::chmod(f.c_str(), 0755) != 0) return PathErrorFromErrno("chmod", f, errno);
  }
  // O_EXCL requires a new file: each content path is written once into a stage that started empty,
  // so an existing target is an error.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return PathErrorFromErrno("open", target, errno);
  // The errno value comes in as an argument, so it is read before close can overwrite it.
  auto fail_with = [&](std::string_view op, int e) {
    ::close(fd);
    return PathErrorFromErrno(op, target, e);
  };
  size_t written = 0;
  // write may accept only part of the data, so the loop continues from the bytes already written.
  // An interrupted call is repeated.
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_with("write", errno);
    }
    written += static_cast<size_t>(n);
  }
  if (::fchmod(fd, 0644) != 0) return fail_with("chmod", errno);
  // The bytes have to be on disk before install renames the stage into place; otherwise a power
  // loss could leave a finished-looking skill with empty or partial texts.
  if (::fsync(fd) != 0) return fail_with("sync", errno);
  if (::close(fd) != 0) return PathErrorFromErrno("close", target, errno);
  return Ok();
}

namespace {

// Walks the folder `rel` (relative to the destination `root`, "." for the root) and checks every
// entry against the receipt. Counts the listed files found.
Status walkManaged(const Context& ctx, const std::string& root, const std::string& rel,
                   const receipt& r, const std::set<std::string>& allowed, size_t& found) {
  const std::string folder = rel == "." ? root : JoinPath(root, rel);
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return ErrInstallConflict;
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno separates the two. It has
  // to be zero before each call, and it is saved before closedir can change it.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) return ErrInstallConflict;
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string child_rel = rel == "." ? name : rel + "/" + name;
    const std::string child = JoinPath(root, child_rel);
    struct stat st;
    if (::lstat(child.c_str(), &st) != 0) return ErrInstallConflict;
    if (S_ISDIR(st.st_mode)) {
      // Only folders that lead to a listed file are accepted, so even an empty extra folder is a
      // conflict.
      if (!allowed.contains(child_rel)) return ErrInstallConflict;
      Status s = walkManaged(ctx, root, child_rel, r, allowed, found);
      if (!s) return Fail(s.error());
    } else if (S_ISREG(st.st_mode)) {
      // Only the receipt at the top matches, because child_rel carries its folders: the same name
      // under references is compared as "references/.zelnor-skill.json" and refused as unlisted.
      // The receipt is not counted in found.
      if (child_rel == kReceiptName) continue;
      auto listed = r.Files.find(child_rel);
      if (listed == r.Files.end()) return ErrInstallConflict;
      auto content = readRegular(ctx, child);
      if (!content || digest(*content) != listed->second) return ErrInstallConflict;
      ++found;
    } else {
      return ErrInstallConflict;  // a link, device, pipe or socket
    }
  }
  return Ok();
}

}  // namespace

// Sorts a destination into four cases: nothing there (info absent), an empty directory (info
// only), an intact managed skill (info, manifest and fingerprint), or an error. It changes
// nothing, so install can run it before and after staging and compare the results.
Result<installedState> inspect(const Context& ctx, std::string_view dir) {
  const std::string d(dir);
  installedState state;
  struct stat st;
  if (::lstat(d.c_str(), &st) != 0) {
    if (errno == ENOENT) return state;
    return Fail(ErrInstallIO);
  }
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return Fail(ErrInstallConflict);
  state.info = identityOf(st);

  DIR* listing = ::opendir(d.c_str());
  if (listing == nullptr) return Fail(ErrInstallIO);
  bool empty = true;
  errno = 0;
  while (struct dirent* e = ::readdir(listing)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
    errno = 0;
  }
  // After an early break errno says nothing about the listing, so it counts only when the loop ran
  // to its end without finding an entry.
  int list_errno = empty ? errno : 0;
  ::closedir(listing);
  if (list_errno != 0) return Fail(ErrInstallIO);
  if (empty) return state;

  // Not empty: it must be a managed skill.
  auto raw = readRegular(ctx, JoinPath(d, kReceiptName));
  if (!raw) return Fail(ErrInstallConflict);
  auto manifest = decodeReceipt(*raw);
  if (!manifest || !validReceipt(*manifest)) return Fail(ErrInstallConflict);

  // Collects every ancestor folder of the listed files: "references/tasks.md" adds "references",
  // while "SKILL.md" adds nothing because its folder is already ".".
  std::set<std::string> allowed{"."};
  for (const auto& [path, sum] : manifest->Files) {
    for (std::string folder = PathDir(path); folder != "."; folder = PathDir(folder)) {
      allowed.insert(folder);
    }
  }
  size_t found = 0;
  Status walked = walkManaged(ctx, d, ".", *manifest, allowed, found);
  if (!walked) return Fail(ErrInstallConflict);
  // The walk refuses extra or altered files, but a missing one never comes up in it. The count
  // closes that gap: with four files listed and one deleted, found is 3 and the directory is
  // refused.
  if (found != manifest->Files.size()) return Fail(ErrInstallConflict);

  state.manifest = std::move(*manifest);
  state.fingerprint = Sha256(*raw);
  return state;
}

bool sameState(const installedState& a, const installedState& b) {
  if (!a.info && !b.info) return true;
  if (!a.info || !b.info) return false;
  // Comparing receipts is enough for the texts too, since inspect succeeds only when every text
  // matches the digest in its receipt. The identity catches a directory that was replaced by
  // another one with an equal receipt.
  return *a.info == *b.info && a.fingerprint == b.fingerprint;
}

namespace {

// The lock file beside the destination. Removed on destruction, but only when its identity was
// read and the path still names that same file.
class LockFile {
 public:
  // Creates nothing yet; the file appears in Acquire. A LockFile whose Acquire found the lock
  // taken has no identity, so its destructor leaves the other process's file alone.
  explicit LockFile(std::string path) : path_(std::move(path)) {}
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile() {
    if (!identity_) return;
    struct stat st;
    if (::lstat(path_.c_str(), &st) == 0 && identityOf(st) == *identity_) {
      ::unlink(path_.c_str());
    }
  }

  zelnor::Status Acquire() {
    // O_EXCL makes creation itself the test: of two processes only one can create the file, and
    // the other gets ErrInstallBusy. A process that dies without running the destructor leaves the
    // file behind, and later installs stay refused until it is removed.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno == EEXIST ? ErrInstallBusy : ErrInstallIO;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return ErrInstallIO;
    }
    // Stored before the close, so that the destructor still removes the file when close reports an
    // error.
    identity_ = identityOf(st);
    if (::close(fd) != 0) return ErrInstallIO;
    return Ok();
  }

 private:
  std::string path_;
  std::optional<FileIdentity> identity_;
};

// Removes a directory tree on destruction unless released.
class TreeGuard {
 public:
  TreeGuard() = default;
  explicit TreeGuard(std::string path) : path_(std::move(path)) {}
  TreeGuard(const TreeGuard&) = delete;
  TreeGuard& operator=(const TreeGuard&) = delete;
  ~TreeGuard() {
    if (!path_.empty()) removeTree(path_);
  }
  // An empty path means that there is nothing to remove, so a released guard's destructor does
  // nothing.
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

// The absolute, clean form of dir; empty when it cannot be formed.
std::string absolutePath(const std::string& dir) {
  if (dir.starts_with("/")) return CleanPath(dir);
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return {};
  return CleanPath(JoinPath(cwd.string(), dir));
}

}  // namespace

Result<InstallResult> install(const Context& ctx, std::string_view dir, const Bundle& bundle,
                              std::string_view version, std::string_view revision,
                              const RenameFunc& rename, const std::function<void()>& afterStaging) {
  // The destination, its parent and its name.
  if (TrimSpace(dir).empty()) return Fail(ErrInstallPath);
  const std::string d = absolutePath(std::string(dir));
  if (d.empty()) return Fail(ErrInstallPath);
  const std::string p = PathDir(d);
  // The root directory is its own parent, so this refuses "/" as a destination; it has no sibling
  // place for the lock and the stage.
  if (p == d) return Fail(ErrInstallPath);
  const std::string b = PathBase(d);

  // The parents, then the lock beside the destination.
  if (Status s = ensureParents(ctx, p); !s) return Fail(s.error());
  // Declared before the two tree guards and so destroyed after them: the stage and the backup are
  // cleaned up while the lock is still held. For "/srv/skill" the file is
  // "/srv/.skill.zelnor-skill.lock".
  LockFile lock(JoinPath(p, "." + b + ".zelnor-skill.lock"));
  if (Status s = lock.Acquire(); !s) return Fail(s.error());

  // What is there now.
  auto before = inspect(ctx, d);
  if (!before) return Fail(before.error());

  // The receipt of the new skill.
  receipt next;
  next.SchemaVersion = 1;
  next.Name = std::string(kSkillName);
  next.Version = std::string(version);
  next.Revision = std::string(revision);
  next.Variant = bundle.variant;
  for (const auto& [path, bytes] : bundle.files) next.Files[path] = digest(bytes);
  // Catches input that could not be recognised later, for example an empty version or more than 32
  // files, before anything is staged.
  if (!validReceipt(next)) return Fail(ErrInstallIO);
  auto next_compact = json::Marshal(next);
  auto next_text = encodeReceipt(next);
  if (!next_compact || !next_text) return Fail(ErrInstallIO);

  // The same receipt is installed already: nothing to do.
  if (before->manifest) {
    auto current = json::Marshal(*before->manifest);
    // Both sides are encoded afresh, so spacing in the stored file plays no part. Equal receipts
    // also mean equal texts, because inspect has just checked the files on disk against their
    // digests.
    if (current && *current == *next_compact) return InstallResult{d, "unchanged"};
  }

  // The complete new skill in a staging directory beside the destination.
  auto stage = makeUniqueDirectory(p, "." + b + ".zelnor-stage-");
  if (!stage) return Fail(ErrInstallIO);
  TreeGuard stage_guard(*stage);
  for (const auto& [path, bytes] : bundle.files) {
    if (!writeStaged(ctx, *stage, path, bytes)) return Fail(ErrInstallIO);
  }
  if (!writeStaged(ctx, *stage, kReceiptName, *next_text)) return Fail(ErrInstallIO);
  // mkdtemp creates the directory with mode 0700, which would otherwise stay on the installed
  // skill and shut out other users.
  if (::chmod(stage->c_str(), 0755) != 0) return Fail(ErrInstallIO);
  // Runs when the stage is complete but not yet compared, so a change this callback makes to the
  // destination is seen by the second inspection.
  if (afterStaging) afterStaging();

  // Nothing may have changed meanwhile.
  if (Status s = ensureParents(ctx, p); !s) return Fail(s.error());
  auto after = inspect(ctx, d);
  if (!after) return Fail(after.error());
  if (!sameState(*before, *after)) return Fail(ErrInstallConflict);

  // Nothing there: one move.
  if (!before->info) {
    if (!rename(*stage, d)) return Fail(ErrInstallIO);
    // Released only after the move succeeded; on each earlier return the guard still has to delete
    // the stage.
    stage_guard.Release();
    return InstallResult{d, "installed"};
  }

  // A directory there: move it aside, move the new one in, roll back when that fails.
  auto backup = makeUniqueDirectory(p, "." + b + ".zelnor-backup-");
  if (!backup) return Fail(ErrInstallIO);
  TreeGuard backup_guard(*backup);
  // The backup directory exists already, while a RenameFunc needs a target where nothing exists,
  // so the old skill moves to a new name inside it.
  const std::string previous = JoinPath(*backup, "previous");
  if (!rename(d, previous)) return Fail(ErrInstallIO);
  if (!rename(*stage, d)) {
    // If this rollback works, the old skill is back in place and the backup directory is empty, so
    // its guard may delete it.
    if (!rename(previous, d)) {
      // The backup now holds the only copy of the old skill, so the guard must not delete it; the
      // error tells the user where to look.
      backup_guard.Release();
      return Fail(ErrInstallRecovery);
    }
    return Fail(ErrInstallIO);
  }
  stage_guard.Release();
  // From here backup_guard deletes the old skill on return. A directory without a manifest was
  // empty, so replacing it is reported as "installed", not "updated".
  return InstallResult{d, before->manifest ? "updated" : "installed"};
}

Result<InstallResult> Install(const Context& ctx, std::string_view dir, const Bundle& bundle,
                              std::string_view version, std::string_view revision) {
  return install(ctx, dir, bundle, version, revision, OsRename);
}

}  // namespace cliskills

// ---- the commands
// ----------------------------------------------------------------------------------

namespace {

// The content paths and variants are typed by hand here, not taken from the bundle, so adding or
// renaming a reference means editing this text as well.
constexpr std::string_view kSkillHelp =
    "Zelnor CLI skills \xE2\x80\x94 offline guidance, not authentication or authorization\n"
    "\n"
    "zelnor skill show "
    "[SKILL.md|references/projects.md|references/resources.md|references/tasks.md]\n"
    "                  [--variant standard|plom-sandbox]\n"
    "zelnor skill install --dir PATH [--variant standard|plom-sandbox]\n"
    "\n"
    "The exact X_OSTRANDE_RUNNING_ENVIRONMENT=plom-sandbox selects Plom guidance;\n"
    "otherwise the default variant is standard. --variant overrides prose only.\n"
    "Show reads the embedded bundle, never an installed copy. Output is versioned JSON.\n"
    "Install writes the whole skill to PATH; there is no default or global directory.\n"
    "For a project, choose .agents/skills/zelnor-cli explicitly. Plom image builders\n"
    "may choose /opt/zelnor/skill with --variant plom-sandbox.\n"
    "Installation refuses modified/unmanaged files, symlinks and locked destinations.\n"
    "No network, profile access, login, host configuration or paid execution occurs.\n"
    "Installing a skill does not automatically add it to Plom's Skill inventory.\n";

constexpr std::string_view kInvalidSkillArguments =
    "Invalid skill arguments; use zelnor skill --help";

int writeHelp(const Writer& out) { return out(kSkillHelp).ok() ? kExitOK : kExitOutput; }

}  // namespace

std::string_view skillHelpText() { return kSkillHelp; }

// Expects only the words after "skill" and returns the exit code. Wrong usage is settled before
// install touches the disk, and results go to out while errors go to errOut.
int skillCommand(std::span<const std::string> args, const Writer& out, const Writer& errOut,
                 const Getenv& getenv, std::string_view version, std::string_view revision,
                 std::span<const cliskills::TreeEntry> tree) {
  namespace cs = cliskills;
  // Help.
  if (args.empty() || (args.size() == 1 && (args[0] == "--help" || args[0] == "-h"))) {
    return writeHelp(out);
  }
  // The subcommand.
  const std::string& sub = args[0];
  if (sub != "show" && sub != "install") {
    return WriteError(errOut, kExitUsage, "INVALID_ARGUMENT", kInvalidSkillArguments);
  }
  // The flags; the variable's exact value selects the sandbox variant by default.
  std::string variant(cs::kVariantStandard);
  // The default is settled before the flag is bound to the same variable, so an explicit --variant
  // overrides the environment. An empty getenv function is allowed and leaves the standard
  // variant.
  if (getenv && getenv(cs::kRunningEnvironmentVariable) == cs::kVariantPlomSandbox) {
    variant = std::string(cs::kVariantPlomSandbox);
  }
  std::string dir;
  auto set = Flags("skill " + sub);
  set->String("variant", &variant, "standard or plom-sandbox guidance only");
  if (sub == "install") set->String("dir", &dir, "explicit destination for the complete skill");

  // A content path right after "show" comes before its flags.
  std::optional<std::string> content_path;
  std::span<const std::string> flag_words = args.subspan(1);
  // Taking the path out first lets the flags behind it reach Parse, as in "show
  // references/tasks.md --variant standard". An empty word also counts as a path, which keeps [0]
  // off an empty string; Read then refuses it.
  if (sub == "show" && args.size() >= 2 && (args[1].empty() || args[1][0] != '-')) {
    content_path = args[1];
    flag_words = args.subspan(2);
  }
  // Parse.
  if (Status st = set->Parse(flag_words); !st) {
    if (st.error().Is(ErrHelp)) return writeHelp(out);
    return WriteError(errOut, kExitUsage, "INVALID_ARGUMENT", kInvalidSkillArguments);
  }
  // What is left over: at most the content path of show.
  const std::vector<std::string>& rest = set->Args();
  // Covers the other order, "show --variant standard SKILL.md". A second path, or a leftover word
  // after install, is a usage error.
  if (sub == "show" && !content_path && rest.size() == 1) {
    content_path = rest[0];
  } else if (!rest.empty()) {
    return WriteError(errOut, kExitUsage, "INVALID_ARGUMENT", kInvalidSkillArguments);
  }
  // The embedded bundle of the variant.
  auto bundle = cs::LoadFrom(tree, variant);
  if (!bundle) {
    // Only a wrong variant is the user's mistake; a tree that lacks a text is reported as a read
    // failure with a different exit code.
    if (bundle.error().Is(cs::ErrVariant)) {
      return WriteError(errOut, kExitUsage, "INVALID_ARGUMENT", kInvalidSkillArguments);
    }
    return WriteError(errOut, kExitOutput, "SKILL_READ_FAILED",
                      "Cannot read the embedded skill; obtain a verified CLI release");
  }
  // The result.
  std::map<std::string, std::string> result{
      {"name", std::string(cs::kSkillName)},
      {"version", std::string(version)},
      {"revision", std::string(revision)},
      {"variant", bundle->variant},
  };
  // show: one file of the bundle.
  if (sub == "show") {
    std::string path = content_path.value_or("SKILL.md");
    auto content = bundle->Read(path);
    if (!content) {
      return WriteError(errOut, kExitUsage, "SKILL_PATH_INVALID",
                        "Choose SKILL.md or a bundled references path; use zelnor skill --help");
    }
    result["path"] = std::move(path);
    result["content"] = std::move(*content);
    return Write(out, errOut, result);
  }
  // install: the whole bundle into the directory.
  if (TrimSpace(dir).empty()) {
    return WriteError(errOut, kExitUsage, "INVALID_ARGUMENT", kInvalidSkillArguments);
  }
  auto installed = cs::Install(Context::Background(), dir, *bundle, version, revision);
  if (!installed) {
    const Error& err = installed.error();
    struct Mapping {
      const Error* sentinel;
      std::string_view code;
    };
    // Pairs each install error with the stable code that scripts can test. Errors not listed,
    // ErrInstallIO among them, fall through to SKILL_INSTALL_FAILED, so a new sentinel needs a row
    // here to get its own code.
    const Mapping mappings[] = {
        {&cs::ErrInstallBusy, "SKILL_INSTALL_BUSY"},
        {&cs::ErrInstallPath, "SKILL_INSTALL_PATH_INVALID"},
        {&cs::ErrInstallConflict, "SKILL_INSTALL_CONFLICT"},
        {&cs::ErrInstallRecovery, "SKILL_INSTALL_RECOVERY_REQUIRED"},
    };
    for (const Mapping& m : mappings) {
      if (err.Is(*m.sentinel)) return WriteError(errOut, kExitOutput, m.code, m.sentinel->Text());
    }
    return WriteError(errOut, kExitOutput, "SKILL_INSTALL_FAILED", cs::ErrInstallIO.Text());
  }
  result["directory"] = installed->Directory;
  result["status"] = installed->Status;
  return Write(out, errOut, result);
}

// Handles the command line only when "skill" is the first word after the connection flags. In
// every other case it returns handled as false and writes nothing, so the caller can go on with
// the same words.
SkillOutcome offlineSkillCommand(std::span<const std::string> args, const Writer& out,
                                 const Writer& errOut, const Getenv& getenv,
                                 std::string_view version, std::string_view revision) {
  // The command words are some of the words themselves: a command line without the word "skill"
  // is left alone before any flag is defined.
  if (std::find(args.begin(), args.end(), "skill") == args.end()) return SkillOutcome{};
  // The connection flags may come before the command words; parse them on a record nobody uses.
  connection throwaway;
  auto probe = Flags("zelnor");
  throwaway.flags(*probe);
  // A parse failure is not reported here, because the line may belong to another command with
  // flags this probe does not know.
  if (!probe->Parse(args)) return SkillOutcome{};
  const std::vector<std::string>& rest = probe->Args();
  // The word may also be a flag's value or an argument of another command; then the first
  // remaining word differs and the line is left alone.
  if (rest.empty() || rest[0] != "skill") return SkillOutcome{};
  std::vector<std::string> after(rest.begin() + 1, rest.end());
  return SkillOutcome{skillCommand(after, out, errOut, getenv, version, revision), true};
}

}  // namespace zelnor::capabilitycli
