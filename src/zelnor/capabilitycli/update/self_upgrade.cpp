/*
 * Replaces an installed Zelnor with the release that a pointer document names. Each step vouches
 * for the next: the pointer's transport is checked, its digest fixes the manifest, and the
 * manifest's size and digest fix the artifact. PerformSelfUpgrade walks that chain, discovers the
 * bundle directories and executables to update, and unpacks the artifact in memory before it
 * writes anything. All its writes go through one ReplacementSet, whose destructor undoes them
 * unless Commit ran, so an early return rolls back. The update state is saved after the commit,
 * and a failure there does not fail the upgrade.
 */
#include "zelnor/capabilitycli/update/self_upgrade.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "zelnor/base/crypto.h"
#include "zelnor/base/files/errors.h"
#include "zelnor/base/files/paths.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/json/value.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/base/regex.h"
#include "zelnor/base/strings.h"
#include "zelnor/base/url.h"
#include "zelnor/capabilitycli/core/envelope.h"
#include "zelnor/capabilitycli/core/legacy_plugin.h"
#include "zelnor/capabilitycli/update/self_upgrade_internal.h"
#include "zelnor/capabilitycli/update/update_check_internal.h"

namespace zelnor::capabilitycli {

// A release document decoded as exactly one JSON value (trailing white space only), unknown members
// ignored, names matched without regard to case.
Result<releasePointerManifest> parseReleasePointer(std::string_view body);

// Decodes by the same rules as parseReleasePointer. PerformSelfUpgrade compares the schema version
// and the release version afterwards.
Result<releaseDetailManifest> parseReleaseManifest(std::string_view body);

// The artifact's bytes, fetched with updateHTTPGet and checked against its origin, size and
// SHA-256.
Result<std::string> downloadVerifiedReleaseArtifact(const Context& ctx, std::string_view pointerURL,
                                                    const releaseArtifactEntry& artifact);

// A real directory whose .codex-plugin/plugin.json (or else .claude-plugin/plugin.json) names
// "zelnor".
bool isZelnorPluginBundleDir(const std::string& dir);

// ZELNOR_UPDATE_EXECUTABLE_PATH made absolute, else the running executable with links resolved;
// empty when neither is known.
std::string resolveUpgradeExecutablePath(const Getenv& getenv);

// ZELNOR_UPDATE_TARGET_OS / ZELNOR_UPDATE_TARGET_ARCH, else this build's platform in the release
// manifest's words ("linux", "amd64" or "arm64").
std::pair<std::string, std::string> targetOSArch(const Getenv& getenv);

namespace {

// ---- small helpers ------------------------------------------------------------------------------

std::string upgradeEnv(const Getenv& getenv, std::string_view name) {
  // A missing getenv callback reads as an unset variable. The trim makes a blank value count as
  // unset too, since callers test only for empty.
  if (!getenv) return std::string();
  const std::string value = getenv(name);
  return std::string(TrimSpace(value));
}

// Digests are compared as plain strings, so padding and upper-case hex in a release document are
// folded away first.
std::string normalizedDigest(std::string_view digest) { return ToLower(TrimSpace(digest)); }

bool isLowerHexDigest(std::string_view digest) { return Sha256HexRe().PartialMatch(digest); }

// Uses lstat, so a symbolic link is reported as a link and not as what it points to. The two
// checks below and ReplacementSet depend on that.
bool upgradeLstat(const std::string& path, struct stat& st) {
  return ::lstat(path.c_str(), &st) == 0;
}

bool upgradeIsRealDir(const std::string& path) {
  struct stat st {};
  return upgradeLstat(path, st) && S_ISDIR(st.st_mode);
}

bool upgradeIsRegularFile(const std::string& path) {
  struct stat st {};
  return upgradeLstat(path, st) && S_ISREG(st.st_mode);
}

// Folds eight random bytes into one decimal number, first byte highest: six zero bytes followed by
// 1 and 2 give 1 * 256 + 2 = "258".
std::string upgradeRandomName() {
  Result<std::string> bytes = RandomBytes(8);
  uint64_t n = 0;
  if (bytes) {
    for (unsigned char c : *bytes) n = (n << 8) | c;
  } else {
    // Without random bytes, the process id fills the upper half and a counter the lower, so names
    // differ between calls and between live processes. Process 5 gets 5 * 2^32 + 1 = 21474836481
    // on its first call.
    static std::atomic<uint64_t> counter{0};
    n = (static_cast<uint64_t>(::getpid()) << 32) ^ ++counter;
  }
  return std::to_string(n);
}

template <class T>
Result<T> decodeReleaseDocument(std::string_view body) {
  T out;
  json::ReadOptions read;
  // A repeated member is not an error; its last value counts.
  read.duplicates = json::Duplicates::kLastWins;
  read.allow_trailing = false;
  Status st = json::Unmarshal(body, &out, json::kLenient, read);
  if (!st) return Fail(st.error());
  return out;
}

// Allocated once and never freed, so it stays usable during static destruction.
// SetUpgradeWriteObserver assigns through this reference without a lock, so set the observer while
// no write is running.
UpgradeWriteObserver& writeObserver() {
  static UpgradeWriteObserver& observer = *new UpgradeWriteObserver();
  return observer;
}

// The point is "write" before the temporary file is created and "rename" before that file takes
// the place of dest.
void observeWrite(std::string_view point, const std::string& dest) {
  if (const UpgradeWriteObserver& o = writeObserver(); o) o(point, dest);
}

// One key object shared by WithPlainHTTPLoopbackReleases, which stores under it, and
// checkReleaseTransport, which looks it up.
const ContextKey<bool>& plainHTTPLoopbackKey() {
  static const ContextKey<bool> key;
  return key;
}

bool upgradeLoopbackHost(std::string_view host) {
  const std::string h = ToLower(host);
  return h == "localhost" || h == "::1" || h.starts_with("127.");
}

// ---- writing with restore -----------------------------------------------------------------------

Status upgradeFsyncDir(const std::string& dir) {
  // A rename is durable only once the directory that holds the name is synced, so this opens the
  // directory and not the file.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(files::PathErrorFromErrno("open", dir, errno));
  int rc = ::fsync(fd);
  // Saved now because close may change errno.
  int err = errno;
  ::close(fd);
  // EINVAL means that the file system cannot sync a directory, which is no reason to fail a
  // replacement.
  if (rc != 0 && err != EINVAL) return Fail(files::PathErrorFromErrno("fsync", dir, err));
  return Ok();
}

// Creates dir and its missing parents with 0755, remembering the ones it made.
Status upgradeMakeDirs(const std::string& dir, std::vector<std::string>& created) {
  struct stat st {};
  // stat follows links, so a link to a directory counts as an existing directory here. Replace
  // looks for links below its root separately.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(files::PathErrorFromErrno("mkdir", dir, ENOTDIR));
  }
  const std::string parent = files::PathDir(dir);
  if (parent != dir) {
    if (Status s = upgradeMakeDirs(parent, created); !s) return Fail(s.error());
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    // Another process may have made the directory since the stat. That is accepted but not
    // recorded, because Restore must remove only what was made here.
    if (errno == EEXIST && upgradeIsRealDir(dir)) return Ok();
    return Fail(files::PathErrorFromErrno("mkdir", dir, errno));
  }
  // Parents are recorded before children. Making /a/b/c below an existing /a records /a/b and then
  // /a/b/c, so a backward walk meets the deepest first.
  created.push_back(dir);
  return Ok();
}

// A set of file replacements that is applied together: each replaced file is kept as a hard link
// beside it until Commit, and Restore puts every one back (and removes files and directories that
// did not exist before).
class ReplacementSet {
 public:
  ReplacementSet() = default;
  // Two sets holding the same backups would each try to restore or delete them, so copying is
  // ruled out.
  ReplacementSet(const ReplacementSet&) = delete;
  ReplacementSet& operator=(const ReplacementSet&) = delete;
  // Every return between the first Replace and Commit is a rollback through this call. After
  // Commit both lists are empty and it does nothing.
  ~ReplacementSet() { Restore(); }

  // Writes content to dest. A non-empty root is a directory that dest lies below; no directory
  // between it and dest may be a symbolic link.
  Status Replace(const std::string& root, const std::string& dest, std::string_view content,
                 mode_t mode) {
    const std::string dir = files::PathDir(dest);
    if (!root.empty()) {
      // Done before any directory is made, so that none is created through a link already in the
      // tree.
      if (Status s = refuseLinkedComponents(root, dir); !s) return Fail(s.error());
    }
    if (Status s = upgradeMakeDirs(dir, created_dirs_); !s) return Fail(s.error());
    if (!root.empty()) {
      // Repeated now that all the directories exist, because the first pass lets missing ones
      // through.
      if (Status s = refuseLinkedComponents(root, dir); !s) return Fail(s.error());
    }
    struct stat st {};
    const bool existed = upgradeLstat(dest, st);
    // rename would replace the link itself and leave the file it points to unchanged, so a linked
    // destination is an error.
    if (existed && S_ISLNK(st.st_mode)) {
      return Fail(Error::New("refusing to overwrite symbolic link"));
    }

    observeWrite("write", dest);
    // The temporary file lies in the directory of dest because rename is atomic only within one
    // file system. Readers then see either the old file or the complete new one.
    const std::string temp = files::JoinPath(dir, ".zelnor-update-" + upgradeRandomName());
    // O_EXCL refuses a name that already exists, even as a link. Mode 0600 keeps the unfinished
    // content private until fchmod sets the final mode.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(files::PathErrorFromErrno("open", temp, errno));
    // The error number is passed in, because the unlink here and the close before it may change
    // errno.
    auto abandon = [&](std::string_view op, int err) {
      ::unlink(temp.c_str());
      return Fail(files::PathErrorFromErrno(op, temp, err));
    };
    size_t done = 0;
    // write may accept only part of the data, so done marks how far it got. An interrupted call is
    // repeated from the same place.
    while (done < content.size()) {
      ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        return abandon("write", err);
      }
      done += static_cast<size_t>(n);
    }
    // fchmod sets exactly this mode, whereas a mode given to open is cut down by the umask.
    if (::fchmod(fd, mode) != 0) {
      int err = errno;
      ::close(fd);
      return abandon("chmod", err);
    }
    // Synced before the rename, so that a crash cannot leave dest naming a file whose data never
    // reached the disk.
    if (::fsync(fd) != 0) {
      int err = errno;
      ::close(fd);
      return abandon("fsync", err);
    }
    // close can still report a failed write, so its result decides as well.
    if (::close(fd) != 0) return abandon("close", errno);

    std::string backup;
    if (existed) {
      // A hard link keeps the old inode with its content, mode and owner, without a copy, and dest
      // is at no time missing.
      backup = files::JoinPath(dir, ".zelnor-backup-" + upgradeRandomName());
      if (::link(dest.c_str(), backup.c_str()) != 0) return abandon("link", errno);
    }
    observeWrite("rename", dest);
    if (::rename(temp.c_str(), dest.c_str()) != 0) {
      int err = errno;
      if (!backup.empty()) ::unlink(backup.c_str());
      ::unlink(temp.c_str());
      return Fail(files::PathErrorFromErrno("rename", dest, err));
    }
    // Recorded before the directory sync, so that a failed sync still leaves an entry for Restore
    // to undo.
    done_.push_back({dest, backup});
    return upgradeFsyncDir(dir);
  }

  // Drops the kept originals: the new files stay.
  void Commit() {
    // Removing the backup drops the old file's last name made here. A process still running from
    // that file keeps it until it exits.
    for (const Entry& e : done_) {
      if (!e.backup.empty()) ::unlink(e.backup.c_str());
    }
    // Sync errors are ignored because the backups are gone and there is nothing left to go back
    // to.
    for (const Entry& e : done_) (void)upgradeFsyncDir(files::PathDir(e.dest));
    // Emptying both lists is what turns the destructor's Restore into a no-op.
    done_.clear();
    created_dirs_.clear();
  }

  // Puts every replaced file back, newest first.
  void Restore() {
    // The order matters if one dest was replaced twice: the later backup holds the first new file
    // and the earlier one the original, so the original must come back last.
    for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
      if (!it->backup.empty()) {
        ::rename(it->backup.c_str(), it->dest.c_str());
      } else {
        ::unlink(it->dest.c_str());
      }
      (void)upgradeFsyncDir(files::PathDir(it->dest));
    }
    // Runs after the files are gone, deepest directory first. rmdir removes only empty
    // directories, so one that something else has filled meanwhile stays.
    for (auto it = created_dirs_.rbegin(); it != created_dirs_.rend(); ++it) ::rmdir(it->c_str());
    done_.clear();
    created_dirs_.clear();
  }

 private:
  // One finished replacement. The backup lies beside dest, so renaming it back stays within one
  // file system.
  struct Entry {
    std::string dest;
    std::string backup;  // empty: dest did not exist
  };

  // Every existing directory from root (exclusive) down to dir must be a real directory.
  static Status refuseLinkedComponents(const std::string& root, const std::string& dir) {
    // Climbs from dir towards root. With root /p and dir /p/a/b it looks at /p/a/b and /p/a and
    // stops at /p, which may itself be a link.
    const std::string base = files::CleanPath(root);
    std::string path = files::CleanPath(dir);
    while (path.size() > base.size() && path.starts_with(base)) {
      struct stat st {};
      // A component that does not exist yet passes, since lstat fails on it.
      if (upgradeLstat(path, st) && S_ISLNK(st.st_mode)) {
        return Fail(Error::New("refusing to write through symbolic link"));
      }
      path = files::PathDir(path);
    }
    return Ok();
  }

  // Both lists run from oldest to newest, and Restore walks them backwards. A file is listed only
  // once its rename has succeeded.
  std::vector<Entry> done_;
  std::vector<std::string> created_dirs_;
};

// The bundle's files in writing order: "bin/zelnor" after every other.
std::vector<const PluginBundleFiles::value_type*> bundleWriteOrder(const PluginBundleFiles& files) {
  // The result points into files, so the map must outlive it and keep its entries meanwhile.
  std::vector<const PluginBundleFiles::value_type*> order;
  const PluginBundleFiles::value_type* executable = nullptr;
  for (const auto& entry : files) {
    if (entry.first == "bin/zelnor") {
      executable = &entry;
    } else {
      order.push_back(&entry);
    }
  }
  // With the executable last, a failure on any other file of the bundle comes before the
  // executable is touched.
  if (executable != nullptr) order.push_back(executable);
  return order;
}

// Only adds to the set: the caller commits, or lets the set roll back on failure. Files in dir
// that the bundle does not contain are left alone.
Status stageBundleFiles(ReplacementSet& set, const std::string& dir,
                        const PluginBundleFiles& files) {
  for (const auto* entry : bundleWriteOrder(files)) {
    // Modes are chosen here. The archive's own attributes serve only to recognise directories and
    // links.
    const mode_t mode = entry->first == "bin/zelnor" ? 0755 : 0644;
    if (Status s = set.Replace(dir, files::JoinPath(dir, entry->first), entry->second, mode); !s) {
      return Fail(s.error());
    }
  }
  return Ok();
}

// Best effort: a manifest that is missing, linked, unreadable or not a JSON object is passed over
// and the next one tried, and a failed Replace is ignored. The upgrade then goes on with the old
// version text.
void stageManifestVersions(ReplacementSet& set, const std::string& dir, std::string_view version) {
  for (const char* rel : {".codex-plugin/plugin.json", ".claude-plugin/plugin.json"}) {
    const std::string path = files::JoinPath(dir, rel);
    if (!upgradeIsRegularFile(path)) continue;
    // With O_NOFOLLOW the open fails if a link has taken the file's place since the check above.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    std::string text;
    char buf[8192];
    ssize_t n = 0;
    bool failed = false;
    while ((n = ::read(fd, buf, sizeof buf)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || text.size() > static_cast<size_t>(kPluginJSONMaxBytes)) {
        failed = true;
        break;
      }
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (failed) continue;
    json::ReadOptions read;
    read.duplicates = json::Duplicates::kLastWins;
    Result<json::Value> doc = json::Parse(text, read);
    if (!doc || !doc->IsObject()) continue;
    // Changes one member of the parsed document and writes all of it back, so members unknown to
    // this code are kept, though layout and key order may change.
    doc->Set("version", json::Value::String(std::string(version)));
    json::WriteOptions w;
    w.indent = 2;
    w.sort_keys = true;
    w.escape_html = true;
    (void)set.Replace(dir, path, json::Write(*doc, w) + "\n", 0644);
  }
}

// ---- libzip, loaded on first use ----------------------------------------------------------------

// libzip is opened with dlopen the first time an archive is read, so that the executable's start-up
// never loads it.
constexpr const char* kUpgradeZipLibrary = "libzip.so.4";

// decltype takes each signature from zip.h without using the symbol, so this table adds no
// link-time need for libzip.
struct UpgradeZipApi {
  decltype(&zip_source_buffer_create) source_buffer_create;
  decltype(&zip_source_free) source_free;
  decltype(&zip_open_from_source) open_from_source;
  decltype(&zip_get_num_entries) get_num_entries;
  decltype(&zip_get_name) get_name;
  decltype(&zip_file_get_external_attributes) get_external_attributes;
  decltype(&zip_stat_index) stat_index;
  decltype(&zip_fopen_index) fopen_index;
  decltype(&zip_fread) fread;
  decltype(&zip_fclose) fclose;
  decltype(&zip_strerror) strerror;
  decltype(&zip_file_strerror) file_strerror;
  decltype(&zip_discard) discard;
  decltype(&zip_error_init) error_init;
  decltype(&zip_error_fini) error_fini;
  // The pointers may be called only when this is true. Otherwise the string below holds the
  // message for the caller.
  bool loaded = false;
  std::string why;
};

UpgradeZipApi loadUpgradeZip() {
  UpgradeZipApi a{};
  // RTLD_NOW resolves the library's own symbols here, so a broken libzip shows as a load error and
  // not halfway through an archive. The handle is never closed because the bound pointers stay in
  // use.
  void* handle = dlopen(kUpgradeZipLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    a.why = why != nullptr ? why : std::string("cannot load ") + kUpgradeZipLibrary;
    return a;
  }
  bool ok = true;
  // The cast takes its type from the table member passed as fn, so one lambda binds functions of
  // different signatures. A missing symbol does not stop the binding, and the message names the
  // last one missing.
  auto bind = [&](auto& fn, const char* name) {
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) {
      ok = false;
      a.why = std::string(kUpgradeZipLibrary) + " has no " + name;
    }
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(symbol);
  };
  bind(a.source_buffer_create, "zip_source_buffer_create");
  bind(a.source_free, "zip_source_free");
  bind(a.open_from_source, "zip_open_from_source");
  bind(a.get_num_entries, "zip_get_num_entries");
  bind(a.get_name, "zip_get_name");
  bind(a.get_external_attributes, "zip_file_get_external_attributes");
  bind(a.stat_index, "zip_stat_index");
  bind(a.fopen_index, "zip_fopen_index");
  bind(a.fread, "zip_fread");
  bind(a.fclose, "zip_fclose");
  bind(a.strerror, "zip_strerror");
  bind(a.file_strerror, "zip_file_strerror");
  bind(a.discard, "zip_discard");
  bind(a.error_init, "zip_error_init");
  bind(a.error_fini, "zip_error_fini");
  a.loaded = ok;
  return a;
}

const UpgradeZipApi& upgradeZip() {
  // The local static makes the first call load the library exactly once, even with several
  // threads. A failed load is remembered too and not tried again in this process.
  static const UpgradeZipApi& api = *new UpgradeZipApi(loadUpgradeZip());
  return api;
}

// The ZIP host-system number for Unix. Only entries marked with it are taken to hold mode bits in
// the upper half of their external attributes.
constexpr uint8_t kUpgradeOpsysUnix = 3;
constexpr uint32_t kUpgradeDosDirectory = 0x10;

}  // namespace

// ---- release documents --------------------------------------------------------------------------

const json::Record<releasePointerManifest>& releasePointerManifest::JsonRecord() {
  // The strings are the member names in the published document, so changing one changes which
  // documents can be read. The record is built once and never freed.
  static const auto& r =
      *new auto(json::Record<releasePointerManifest>("releasePointerManifest")
                    .Field("schema_version", &releasePointerManifest::SchemaVersion)
                    .Field("version", &releasePointerManifest::Version)
                    .Field("manifest_url", &releasePointerManifest::ManifestURL)
                    .Field("manifest_sha256", &releasePointerManifest::ManifestSHA256));
  return r;
}

// PerformSelfUpgrade picks an entry by Kind and Target; downloadVerifiedReleaseArtifact then holds
// the download to URL, SHA256 and Size.
const json::Record<releaseArtifactEntry>& releaseArtifactEntry::JsonRecord() {
  static const auto& r = *new auto(json::Record<releaseArtifactEntry>("releaseArtifactEntry")
                                       .Field("id", &releaseArtifactEntry::ID)
                                       .Field("kind", &releaseArtifactEntry::Kind)
                                       .Field("target", &releaseArtifactEntry::Target)
                                       .Field("filename", &releaseArtifactEntry::Filename)
                                       .Field("url", &releaseArtifactEntry::URL)
                                       .Field("sha256", &releaseArtifactEntry::SHA256)
                                       .Field("size", &releaseArtifactEntry::Size));
  return r;
}

const json::Record<releaseDetailManifest>& releaseDetailManifest::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<releaseDetailManifest>("releaseDetailManifest")
                    .Field("schema_version", &releaseDetailManifest::SchemaVersion)
                    .Field("product", &releaseDetailManifest::Product)
                    .Field("version", &releaseDetailManifest::Version)
                    .Field("artifacts", &releaseDetailManifest::Artifacts));
  return r;
}

Result<releasePointerManifest> parseReleasePointer(std::string_view body) {
  return decodeReleaseDocument<releasePointerManifest>(body);
}

Result<releaseDetailManifest> parseReleaseManifest(std::string_view body) {
  return decodeReleaseDocument<releaseDetailManifest>(body);
}

// ---- verification -------------------------------------------------------------------------------

bool sameOriginURL(std::string_view base, std::string_view candidate) {
  std::optional<URLParts> b = SplitURL(TrimSpace(base));
  std::optional<URLParts> c = SplitURL(TrimSpace(candidate));
  // A URL that does not split, or a base without scheme or host, matches nothing, so two empty
  // strings do not share an origin.
  if (!b || !c || b->scheme.empty() || b->host.empty()) return false;
  // Scheme, host and port count, the path does not, and letter case is ignored: HTTPS matches
  // https, but http does not.
  return EqualFold(b->scheme, c->scheme) && EqualFold(b->HostPort(), c->HostPort());
}

// The permission lives in the returned context, so only calls that are given this context or one
// derived from it can use plain HTTP.
Context WithPlainHTTPLoopbackReleases(const Context& ctx) {
  return WithValue(ctx, plainHTTPLoopbackKey(), true);
}

Status checkReleaseTransport(const Context& ctx, std::string_view url) {
  std::optional<URLParts> u = SplitURL(TrimSpace(url));
  if (u && EqualFold(u->scheme, "https") && !u->host.empty()) return Ok();
  // Plain HTTP needs both this permission and a loopback host. Anything else, including a URL that
  // does not split, ends in the error.
  const bool* allow = ctx.Value(plainHTTPLoopbackKey());
  if (u && allow != nullptr && *allow && EqualFold(u->scheme, "http") &&
      upgradeLoopbackHost(u->host)) {
    return Ok();
  }
  return Fail(Error::New("release downloads require an HTTPS URL"));
}

Result<std::string> downloadVerifiedReleaseArtifact(const Context& ctx, std::string_view pointerURL,
                                                    const releaseArtifactEntry& artifact) {
  if (!sameOriginURL(pointerURL, artifact.URL)) {
    return Fail(Error::New("artifact URL origin does not match release pointer origin"));
  }
  if (Status s = checkReleaseTransport(ctx, artifact.URL); !s) return Fail(s.error());
  const std::string digest = normalizedDigest(artifact.SHA256);
  // Judged before the request, so an entry that could never verify costs no download. A size of
  // zero is as invalid as one above the limit.
  if (!isLowerHexDigest(digest) || artifact.Size < 1 || artifact.Size > kUpdateArtifactMaxBytes) {
    return Fail(Error::New("invalid artifact metadata in release manifest"));
  }
  UpdateHTTPResult got = updateHTTPGet(ctx, std::string(TrimSpace(artifact.URL)));
  if (!got.Err.IsNil() || got.StatusCode != 200) {
    return Fail(Error::New("failed to download release artifact"));
  }
  // A body that was cut short is reported as a size mismatch before any hashing.
  if (static_cast<int64_t>(got.Body.size()) != artifact.Size) {
    return Fail(Error::New("downloaded artifact size mismatch"));
  }
  if (Sha256Hex(got.Body) != digest) {
    return Fail(Error::New("downloaded artifact SHA-256 mismatch"));
  }
  // Body is a member, which a return statement does not move by itself. The explicit move spares a
  // copy of the whole artifact.
  return std::move(got.Body);
}

Result<PluginBundleFiles> extractVerifiedPluginArchive(std::string_view archive) {
  // Builds a map from the path below "zelnor/" to the file's content, all in memory. One bad entry
  // rejects the whole archive, so callers never see a partial bundle.
  const UpgradeZipApi& z = upgradeZip();
  if (!z.loaded) return Fail(Error::New(z.why));
  zip_error_t zerr;
  z.error_init(&zerr);
  // The 0 leaves the buffer with the caller. libzip reads from it in place, so the archive view
  // must stay valid until the handle is discarded.
  zip_source_t* src = z.source_buffer_create(archive.data(), archive.size(), 0, &zerr);
  if (src == nullptr) {
    z.error_fini(&zerr);
    return Fail(Error::New("invalid plugin archive"));
  }
  zip_t* za = z.open_from_source(src, ZIP_RDONLY, &zerr);
  z.error_fini(&zerr);
  if (za == nullptr) {
    // Opening takes over the source only when it succeeds, so after a failure it must be freed
    // here.
    z.source_free(src);
    return Fail(Error::New("invalid plugin archive"));
  }
  // Runs on every return below. discard closes the archive without writing anything back, and
  // releases the source with it.
  std::unique_ptr<zip_t, void (*)(zip_t*)> closer(za, upgradeZip().discard);

  const zip_int64_t count = z.get_num_entries(za, 0);
  if (count < 0) return Fail(Error::New("invalid plugin archive"));
  if (count > kPluginArchiveMaxEntries) {
    return Fail(Error::New("plugin archive has too many entries"));
  }
  PluginBundleFiles files;
  int64_t total = 0;
  std::vector<char> buf(1 << 16);
  for (zip_int64_t i = 0; i < count; ++i) {
    // The raw flag returns the name's bytes without conversion, so the path checks below work on
    // what the archive stores.
    const char* raw = z.get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (raw == nullptr) return Fail(Error::New("invalid plugin archive"));
    std::string name(raw);
    uint8_t opsys = 0;
    uint32_t attributes = 0;
    if (z.get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes) != 0) {
      return Fail(Error::New("invalid plugin archive"));
    }
    // Attributes of 0x81ED0000 give 0x81ED, octal 0100755: a regular file with mode 0755. For
    // other host systems the mode is 0, which is neither directory nor link.
    const mode_t unix_mode = opsys == kUpgradeOpsysUnix ? static_cast<mode_t>(attributes >> 16) : 0;
    // Any one of these marks is enough. Directory entries are skipped because Replace makes the
    // directories its files need, so an empty directory is dropped.
    const bool directory =
        name.ends_with('/') || S_ISDIR(unix_mode) || (attributes & kUpgradeDosDirectory) != 0;
    if (directory) continue;
    // A link's content is its target path, which would otherwise be unpacked as an ordinary file.
    if (S_ISLNK(unix_mode)) {
      return Fail(Error::New("symbolic links are not permitted in plugin archive"));
    }
    // Done before the path checks, so both spellings face the same tests: zelnor\bin\zelnor is
    // read as zelnor/bin/zelnor.
    std::replace(name.begin(), name.end(), '\\', '/');
    if (!name.starts_with("zelnor/")) return Fail(Error::New("unexpected archive root entry"));
    // 7 is the length of "zelnor/", so "zelnor/bin/zelnor" becomes "bin/zelnor".
    std::string rel = name.substr(7);
    // rel is later joined to a bundle directory, so it must stay relative. The test is wider than
    // a parent step: a file named "a..b" is refused too.
    if (rel.empty() || rel.find("..") != std::string::npos || rel.starts_with('/')) {
      return Fail(Error::New("unsafe archive entry path"));
    }
    zip_file_t* f = z.fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (f == nullptr) return Fail(Error::New(z.strerror(za)));
    std::string content;
    // The declared size only sizes the buffer; the bytes read decide.
    if (zip_stat_t zs; z.stat_index(za, static_cast<zip_uint64_t>(i), 0, &zs) == 0 &&
                       (zs.valid & ZIP_STAT_SIZE) != 0) {
      // One byte more than the entry may still hold. With 100 bytes left under the tighter limit
      // and a declared size of 5000, 101 bytes are reserved, so a false size cannot force a huge
      // allocation.
      const int64_t room =
          std::min(kUpdateArtifactMaxBytes, kPluginArchiveMaxTotalBytes - total) + 1;
      content.reserve(static_cast<size_t>(
          std::min<zip_uint64_t>(zs.size, static_cast<zip_uint64_t>(std::max<int64_t>(room, 0)))));
    }
    bool bad = false;
    while (true) {
      zip_int64_t n = z.fread(f, buf.data(), buf.size());
      // libzip also reports a checksum mismatch this way, at the end of the entry, which is why
      // the loop reads on until it gets 0.
      if (n < 0) {
        bad = true;
        break;
      }
      if (n == 0) break;
      content.append(buf.data(), static_cast<size_t>(n));
      // Both limits are tested after each chunk, so content exceeds one by at most a buffer of
      // 65536 bytes before the entry is refused.
      if (static_cast<int64_t>(content.size()) > kUpdateArtifactMaxBytes) {
        bad = true;
        break;
      }
      if (total + static_cast<int64_t>(content.size()) > kPluginArchiveMaxTotalBytes) {
        z.fclose(f);
        return Fail(Error::New("plugin archive expands beyond the size limit"));
      }
    }
    z.fclose(f);
    if (bad) return Fail(Error::New("archive entry unreadable or too large"));
    // A path that occurs twice keeps its last content, so the earlier size is taken back. Entries
    // of 100 and then 40 bytes under one name add 40 to the total, not 140.
    if (auto it = files.find(rel); it != files.end()) {
      total -= static_cast<int64_t>(it->second.size());
    }
    total += static_cast<int64_t>(content.size());
    files[rel] = std::move(content);
  }
  // An empty file counts as missing. PerformSelfUpgrade relies on this when it takes the
  // executable out of the map.
  auto present = [&](const char* rel) {
    auto it = files.find(rel);
    return it != files.end() && !it->second.empty();
  };
  if (!present("bin/zelnor") || !present(".codex-plugin/plugin.json")) {
    return Fail(Error::New("plugin archive is missing required bundle files"));
  }
  return files;
}

// ---- writing ------------------------------------------------------------------------------------

Status atomicReplaceFile(const std::string& dest, std::string_view content, mode_t mode) {
  ReplacementSet set;
  // The empty root skips the search for linked directories above dest, but dest itself still may
  // not be a link.
  if (Status s = set.Replace("", dest, content, mode); !s) return Fail(s.error());
  set.Commit();
  return Ok();
}

Status applyPluginBundleFiles(const std::string& dir, const PluginBundleFiles& files) {
  ReplacementSet set;
  // A failed file returns with the set uncommitted, so the files already written to dir are put
  // back.
  if (Status s = stageBundleFiles(set, dir, files); !s) return Fail(s.error());
  set.Commit();
  return Ok();
}

// Reports nothing: a manifest that cannot be changed stays as it is, and the other one is still
// committed.
void updatePluginManifestVersions(const std::string& dir, std::string_view version) {
  ReplacementSet set;
  stageManifestVersions(set, dir, version);
  set.Commit();
}

void SetUpgradeWriteObserver(UpgradeWriteObserver observer) {
  // An empty observer switches the calls off again, since observeWrite tests it first.
  writeObserver() = std::move(observer);
}

// ---- targets ------------------------------------------------------------------------------------

bool isZelnorPluginBundleDir(const std::string& dir) {
  if (dir.empty() || !upgradeIsRealDir(dir)) return false;
  pluginManifest manifest;
  if (!ReadPluginJSON(manifest, {files::JoinPath(dir, ".codex-plugin/plugin.json"),
                                 files::JoinPath(dir, ".claude-plugin/plugin.json")})) {
    return false;
  }
  return manifest.Name == "zelnor";
}

std::string resolveUpgradeExecutablePath(const Getenv& getenv) {
  if (std::string o = upgradeEnv(getenv, "ZELNOR_UPDATE_EXECUTABLE_PATH"); !o.empty()) {
    // An override is taken as given: links in it are not resolved and nothing checks that the file
    // exists.
    if (o.starts_with('/')) return files::CleanPath(o);
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return o;
    return files::JoinPath(cwd, o);
  }
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlink writes no terminating zero, so the string is built from the returned length.
  std::string exe(buf, static_cast<size_t>(n));
  // Given a null buffer, realpath allocates the result, which must be freed. If it fails, the
  // link's own text is kept.
  if (char* real = ::realpath(exe.c_str(), nullptr); real != nullptr) {
    exe = real;
    std::free(real);
  }
  return exe;
}

std::pair<std::string, std::string> targetOSArch(const Getenv& getenv) {
  // Each override works alone, so naming only another system still takes the architecture from
  // this build.
  std::string os = upgradeEnv(getenv, "ZELNOR_UPDATE_TARGET_OS");
  std::string arch = upgradeEnv(getenv, "ZELNOR_UPDATE_TARGET_ARCH");
  if (os.empty()) os = "linux";
  if (arch.empty()) {
#if defined(__x86_64__)
    arch = "amd64";
#elif defined(__aarch64__)
    arch = "arm64";
#elif defined(__i386__)
    arch = "386";
#elif defined(__arm__)
    arch = "arm";
#else
    arch = "unknown";
#endif
  }
  return {os, arch};
}

namespace {

void walkClaudePlugins(const std::string& dir, int depth, std::vector<std::string>& out) {
  // The plugins directory has depth 0, so bundles are found up to five levels below it.
  if (depth > 5) return;
  if (isZelnorPluginBundleDir(dir)) {
    // A bundle ends the descent whether or not it is kept, so bundles nested inside one are not
    // looked for.
    if (upgradeIsRegularFile(files::JoinPath(dir, "bin/zelnor"))) out.push_back(dir);
    return;
  }
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  // The names are collected and the directory closed before the recursion, so only one directory
  // stream is open at a time. Sorting makes the result independent of readdir's order.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string child = files::JoinPath(dir, name);
    // Linked directories are not entered, so a link cannot send the walk round in a loop.
    if (upgradeIsRealDir(child)) walkClaudePlugins(child, depth + 1, out);
  }
}

}  // namespace

std::vector<std::string> discoverClaudeLocalBridgeDirs(const Getenv& getenv) {
  std::string config = upgradeEnv(getenv, "CLAUDE_CONFIG_DIR");
  // The variable replaces the whole .claude path, not just the home directory: set to /c, the walk
  // starts at /c/plugins, while HOME=/h alone gives /h/.claude/plugins.
  if (config.empty()) {
    const std::string home = getenv ? getenv("HOME") : std::string();
    if (home.empty()) return {};
    config = files::JoinPath(home, ".claude");
  }
  const std::string plugins = files::JoinPath(config, "plugins");
  std::vector<std::string> out;
  if (!upgradeIsRealDir(plugins)) return out;
  walkClaudePlugins(plugins, 0, out);
  return out;
}

UpgradeTargets discoverLocalUpgradeTargets(const Getenv& getenv) {
  UpgradeTargets t;
  auto consider = [&](const std::string& candidate) {
    // The sources below can name the same directory, so candidates are compared in cleaned form
    // and each one is updated once.
    if (candidate.empty()) return;
    const std::string clean = files::CleanPath(candidate);
    if (std::find(t.BundleDirs.begin(), t.BundleDirs.end(), clean) != t.BundleDirs.end()) return;
    if (isZelnorPluginBundleDir(clean)) t.BundleDirs.push_back(clean);
  };
  const std::string exe = resolveUpgradeExecutablePath(getenv);
  // For /p/zelnor/bin/zelnor the parent is "bin", so /p/zelnor is tried. The candidate is dropped
  // unless its plugin manifest names "zelnor".
  if (!exe.empty() && files::PathBase(files::PathDir(exe)) == "bin") {
    consider(files::PathDir(files::PathDir(exe)));
  }
  // If either lookup fails, the targets found by the other routes still count.
  if (Result<std::string> home = ResolveCodexHome("", getenv); home) {
    if (Result<std::vector<pluginInstall>> installs = DiscoverPluginInstalls(*home); installs) {
      for (const pluginInstall& i : *installs) {
        if (i.Transport == "local_bridge" && i.Action == "keep") consider(i.Path);
      }
    }
  }
  for (const std::string& dir : discoverClaudeLocalBridgeDirs(getenv)) consider(dir);

  if (exe.empty()) return t;
  const std::string clean = files::CleanPath(exe);
  // An executable inside a listed bundle gets no entry of its own, as it would then be written
  // apart from its bundle. The added slash keeps /p/zelnor2/x from counting as inside /p/zelnor.
  for (const std::string& dir : t.BundleDirs) {
    if (clean == files::JoinPath(dir, "bin/zelnor") || clean.starts_with(dir + "/")) return t;
  }
  // A running binary whose name ends in ".test" is not overwritten unless the override variable is
  // set.
  if (upgradeEnv(getenv, "ZELNOR_UPDATE_EXECUTABLE_PATH").empty() &&
      files::PathBase(clean).ends_with(".test")) {
    return t;
  }
  t.ExecutablePaths.push_back(clean);
  return t;
}

// ---- the upgrade --------------------------------------------------------------------------------

Result<UpdateNotice> PerformSelfUpgrade(const Context& ctx, const connection& cfg,
                                        const Getenv& getenv, const BuildSettings& settings) {
  return PerformSelfUpgrade(ctx, cfg, getenv, selfUpgradeExpectation{}, settings);
}

Result<UpdateNotice> PerformSelfUpgrade(const Context& ctx, const connection& cfg,
                                        const Getenv& getenv, const selfUpgradeExpectation& expect,
                                        const BuildSettings& settings) {
  // Taken once, so that the state file and the notice carry the same time.
  const Time now = UpdateNow(ctx);
  const std::string previous = currentBinaryVersion(getenv, settings);

  // The pointer, over HTTPS: the root of the chain.
  const std::string pointerURL = updateManifestURL(cfg.environment, getenv, settings);
  if (Status s = checkReleaseTransport(ctx, pointerURL); !s) return Fail(s.error());
  UpdateHTTPResult pointerBody = updateHTTPGet(ctx, pointerURL);
  if (!pointerBody.Err.IsNil() || pointerBody.StatusCode != 200) {
    return Fail(Error::New("failed to fetch release pointer"));
  }
  Result<releasePointerManifest> pointer = parseReleasePointer(pointerBody.Body);
  if (!pointer || pointer->SchemaVersion != 1) return Fail(Error::New("invalid release pointer"));
  NormalizedSemver target = NormalizeSemver(pointer->Version);
  if (!target.Valid) return Fail(Error::New("invalid version in release pointer"));
  if (!expect.Version.empty()) {
    // Both versions are normalized before they are compared. A requested version that does not
    // parse is refused, not ignored.
    NormalizedSemver wanted = NormalizeSemver(expect.Version);
    if (!wanted.Valid || wanted.Version != target.Version) {
      return Fail(Errorf("release pointer names version %s, not the requested %s", target.Version,
                         expect.Version));
    }
  }
  if (expect.RequireNewer) {
    const std::string installed = EffectiveInstalledVersion(ctx, cfg, getenv, settings);
    if (!isSemverNewer(target.Version, installed)) {
      return Fail(Errorf("release %s is not newer than the installed version %s", target.Version,
                         installed));
    }
  }
  // The manifest is fetched only if there is a digest to hold it to. An equal origin includes an
  // equal scheme, so the transport check made on the pointer covers the manifest as well.
  const std::string manifestDigest = normalizedDigest(pointer->ManifestSHA256);
  if (pointer->ManifestURL.empty() || !isLowerHexDigest(manifestDigest) ||
      !sameOriginURL(pointerURL, pointer->ManifestURL)) {
    return Fail(Error::New("release pointer is missing verifiable manifest metadata"));
  }

  // The manifest, bound to the pointer by its digest.
  UpdateHTTPResult manifestBody = updateHTTPGet(ctx, std::string(TrimSpace(pointer->ManifestURL)));
  if (!manifestBody.Err.IsNil() || manifestBody.StatusCode != 200) {
    return Fail(Error::New("failed to fetch release manifest"));
  }
  // Compares the raw bytes before parsing, so a manifest that does not match never reaches the
  // decoder.
  if (Sha256Hex(manifestBody.Body) != manifestDigest) {
    return Fail(Error::New("release manifest SHA-256 mismatch"));
  }
  Result<releaseDetailManifest> manifest = parseReleaseManifest(manifestBody.Body);
  if (!manifest || manifest->SchemaVersion != 1) {
    return Fail(Error::New("invalid release manifest"));
  }
  NormalizedSemver manifestVersion = NormalizeSemver(manifest->Version);
  // target.Version is later recorded as the installed version, so the manifest that supplies the
  // artifact must name the same one.
  if (!manifestVersion.Valid || manifestVersion.Version != target.Version) {
    return Fail(Error::New("release manifest version mismatch"));
  }

  // Looked up before the artifact download, so nothing large is fetched when there is nowhere to
  // install it.
  const UpgradeTargets targets = discoverLocalUpgradeTargets(getenv);
  if (targets.BundleDirs.empty() && targets.ExecutablePaths.empty()) {
    return Fail(Error::New("cannot locate local Zelnor installation to update"));
  }

  const auto [os, arch] = targetOSArch(getenv);
  // For linux and amd64 the plugin target is "codex-linux-amd64" and the CLI target "linux/amd64".
  const std::string pluginTarget = "codex-" + os + "-" + arch;
  const std::string cliTarget = os + "/" + arch;
  const releaseArtifactEntry* pluginArtifact = nullptr;
  const releaseArtifactEntry* cliArtifact = nullptr;
  for (const releaseArtifactEntry& a : manifest->Artifacts) {
    // These pointers refer into the manifest, which must stay unchanged until the download is
    // done. If several entries match, the last one wins.
    if (a.Kind == "plugin" && a.Target == pluginTarget) pluginArtifact = &a;
    if (a.Kind == "cli" && a.Target == cliTarget) cliArtifact = &a;
  }

  // Everything is downloaded and checked before the first write.
  const bool bundles = !targets.BundleDirs.empty();
  PluginBundleFiles archive;
  std::string executable;
  // The plugin archive also contains an executable, so it stands in when there is no CLI artifact.
  // With only standalone executables to update and both artifacts listed, the CLI one is used.
  if (pluginArtifact != nullptr && (bundles || cliArtifact == nullptr)) {
    Result<std::string> bytes = downloadVerifiedReleaseArtifact(ctx, pointerURL, *pluginArtifact);
    if (!bytes) return Fail(bytes.error());
    Result<PluginBundleFiles> files = extractVerifiedPluginArchive(*bytes);
    if (!files) return Fail(files.error());
    archive = std::move(*files);
    // Extraction fails unless this entry exists and is not empty, so the lookup adds nothing. It
    // is a copy because the bundles still need the archive.
    executable = archive["bin/zelnor"];
  } else if (cliArtifact != nullptr) {
    // The archive stays empty on this path, which tells the write loop below that bundles get only
    // a new executable and a new version text.
    Result<std::string> bytes = downloadVerifiedReleaseArtifact(ctx, pointerURL, *cliArtifact);
    if (!bytes) return Fail(bytes.error());
    executable = std::move(*bytes);
  } else if (bundles) {
    return Fail(Errorf("no compatible release artifact found for %s/%s", os, arch));
  } else {
    return Fail(Errorf("no compatible CLI artifact found for %s/%s", os, arch));
  }

  // All targets or none: a failure puts every replaced file back.
  {
    ReplacementSet set;
    for (const std::string& dir : targets.BundleDirs) {
      if (!archive.empty()) {
        if (Status s = stageBundleFiles(set, dir, archive); !s) return Fail(s.error());
      } else {
        // Manifest edits may fail unnoticed, but the executable that follows may not.
        stageManifestVersions(set, dir, target.Version);
        if (Status s = set.Replace(dir, files::JoinPath(dir, "bin/zelnor"), executable, 0755); !s) {
          return Fail(s.error());
        }
      }
    }
    for (const std::string& path : targets.ExecutablePaths) {
      if (Status s = set.Replace("", path, executable, 0755); !s) return Fail(s.error());
    }
    // From here on the new files stay, and trouble with the state file below is not reported as a
    // failed upgrade.
    set.Commit();
  }

  Result<std::string> statePath = UpdateStatePath(cfg, getenv);
  updateStateFile state;
  // Read first, so that members not set below keep their stored values. Without a state path, the
  // notice is built from a fresh state that is not saved.
  if (statePath) state = ReadUpdateStateFile(ctx, *statePath).State;
  state.CheckedAt = now.UTC().FormatRFC3339();
  state.Status = std::string(kUpdateStatusUpToDate);
  state.CurrentVersion = target.Version;
  state.LatestVersion = target.Version;
  state.LastSeenVersion = target.Version;
  // The returned notice carries the previous version itself, so the stored state does not keep it.
  state.JustUpgradedFrom.clear();
  state.Snooze.reset();
  if (statePath) (void)writeUpdateStateFile(ctx, *statePath, state);

  // Reinstalling the running version is not an upgrade.
  const bool reinstalled = NormalizeSemver(previous).Version == target.Version;
  // Going from 1.2.0 to 1.3.0 reports a finished upgrade with 1.2.0 as the old version. Installing
  // 1.3.0 over 1.3.0 reports up to date with no old version.
  return buildUpdateNotice(
      cfg, target.Version, state, reinstalled ? kUpdateStatusUpToDate : kUpdateStatusJustUpgraded,
      reinstalled ? std::string_view() : std::string_view(previous), now, settings);
}

}  // namespace zelnor::capabilitycli
