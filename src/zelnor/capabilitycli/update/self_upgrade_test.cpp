// The verified self-upgrade: archives built here with libzip, a release served by a stand-in
// downloader, bundle folders and an executable in a temporary directory.
#include "zelnor/capabilitycli/update/self_upgrade.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/crypto.h"
#include "zelnor/base/strings.h"
#include "zelnor/capabilitycli/update/self_upgrade_internal.h"
#include "zelnor/capabilitycli/update/update_check_internal.h"
#include "zelnor/capabilitycli/update/update_preference.h"

namespace zelnor::capabilitycli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One entry for BuildZip. The default mode is a regular file, 0100644; tests pass 040755 for a
// directory, 0100755 for an executable and 0120777 for a symbolic link. The file type bits matter
// as much as the permissions, since the link case in RefusesHostileArchives differs from a plain
// file through them alone.
struct ZipEntry {
  std::string name;
  std::string content;
  uint32_t mode = 0100644;  // unix mode in the external attributes
};

// A ZIP file in memory, entries deflated in the given order.
std::string BuildZip(const std::vector<ZipEntry>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  // The opened archive owns one reference to the buffer and zip_close gives it up. This extra
  // reference keeps the finished bytes readable after the close; zip_source_free below releases
  // it.
  zip_source_keep(out);
  for (const ZipEntry& e : entries) {
    // The last argument 0 means libzip neither copies nor frees the data. The bytes are read when
    // the archive is closed, so entries must stay alive and unchanged until zip_close returns.
    zip_source_t* s = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
    zip_int64_t i = zip_file_add(za, e.name.c_str(), s, ZIP_FL_ENC_RAW);
    // Adding without the overwrite flag fails for a name already in the archive. A test that wants
    // two entries for one path therefore has to spell them differently, as the backslash entry
    // below does.
    EXPECT_GE(i, 0) << e.name << ": " << zip_strerror(za);
    // Unix modes live in the upper 16 bits of the external attributes: 0100644 is 0x81A4 and is
    // stored as 0x81A40000.
    zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, e.mode << 16);
    zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 1);
  }
  // Deflating and writing happen here, not while entries are added, so errors in the entry data
  // first show up at this call.
  EXPECT_EQ(zip_close(za), 0);
  zip_source_open(out);
  // The buffer source is measured by seeking to its end and asking for the position; it then has
  // to be rewound, or the read below would start at the end and yield nothing.
  zip_source_seek(out, 0, SEEK_END);
  zip_int64_t size = zip_source_tell(out);
  zip_source_seek(out, 0, SEEK_SET);
  std::string bytes(static_cast<size_t>(size), '\0');
  zip_source_read(out, bytes.data(), bytes.size());
  zip_source_close(out);
  zip_source_free(out);
  zip_error_fini(&err);
  return bytes;
}

// Every compression method field (local and central headers) set to method.
std::string WithMethod(std::string zip, uint16_t method) {
  // Finds each header by its four signature bytes and overwrites the two-byte method field at the
  // given offset, low byte first: method 19 becomes 0x13 0x00. The data stays deflated, so only
  // the declared method changes. The search goes over raw bytes, so the same four bytes inside
  // entry data would be patched as well.
  auto patch = [&](std::string_view sig, size_t offset) {
    for (size_t p = zip.find(sig); p != std::string::npos; p = zip.find(sig, p + 4)) {
      zip[p + offset] = static_cast<char>(method & 0xff);
      zip[p + offset + 1] = static_cast<char>(method >> 8);
    }
  };
  // The method field sits 8 bytes into a local header but 10 bytes into a central one, which
  // carries an additional two-byte version field. Both are changed so that the two headers still
  // agree.
  patch(std::string_view("PK\x03\x04", 4), 8);
  patch(std::string_view("PK\x01\x02", 4), 10);
  return zip;
}

// Says version 1.0.0 even though tests publish the bundle as 1.1.0. That difference lets
// ReplacesEveryTargetAndRecordsTheState see that a manifest coming from a plugin archive is
// installed as it is.
const std::string kCodexManifest = R"({"name":"zelnor","version":"1.0.0"})";

// The smallest useful valid bundle: a directory entry, a manifest, one ordinary file and a
// non-empty executable. The refusal tests start from it so that one added entry is the sole reason
// for an error.
std::vector<ZipEntry> GoodBundle(std::string exe = "#!/bin/sh\necho new\n") {
  return {{"zelnor/", "", 040755},
          {"zelnor/.codex-plugin/plugin.json", kCodexManifest},
          {"zelnor/skills/guide.md", "guide"},
          {"zelnor/bin/zelnor", exe, 0100755}};
}

TEST(ExtractVerifiedPluginArchive, KeepsFilesUnderTheRootAndSkipsDirectories) {
  // Four entries, one of them a directory, plus a fifth that repeats a path, leave three files.
  // Backslashes are turned into slashes before the path becomes a map key, so the later entry
  // replaces the content "guide".
  std::vector<ZipEntry> entries = GoodBundle();
  entries.push_back({"zelnor\\skills\\guide.md", "later"});  // same path, written with backslashes
  Result<PluginBundleFiles> files = extractVerifiedPluginArchive(BuildZip(entries));
  ZELNOR_ASSERT_OK(files);
  EXPECT_EQ(files->size(), 3u);
  EXPECT_EQ(files->at("skills/guide.md"), "later");
  EXPECT_EQ(files->at("bin/zelnor"), "#!/bin/sh\necho new\n");
}

TEST(ExtractVerifiedPluginArchive, RefusesHostileArchives) {
  auto with = [](ZipEntry extra) {
    std::vector<ZipEntry> e = GoodBundle();
    // Placed right after the root directory entry and ahead of the required files. The bundle
    // stays complete, so the error cannot come from a missing manifest or executable.
    e.insert(e.begin() + 1, std::move(extra));
    return BuildZip(e);
  };
  struct Case {
    std::string name;
    std::string archive;
    std::string error;
  };
  // The cases pin down exact messages, so each rule must fail for its own reason. "zelnor/a..b"
  // climbs nowhere and is refused all the same: two dots in a row are enough. An executable of
  // zero bytes counts as missing. The method case keeps a well-formed archive and expects libzip's
  // own error text to come through.
  const std::vector<Case> cases = {
      {"not a zip", "PK but not really", "invalid plugin archive"},
      {"symlink", with({"zelnor/bin/link", "/etc/passwd", 0120777}),
       "symbolic links are not permitted in plugin archive"},
      {"other root", with({"other/x", "x"}), "unexpected archive root entry"},
      {"dot dot", with({"zelnor/../x", "x"}), "unsafe archive entry path"},
      {"dots inside", with({"zelnor/a..b", "x"}), "unsafe archive entry path"},
      {"double slash", with({"zelnor//x", "x"}), "unsafe archive entry path"},
      {"empty executable",
       BuildZip({{"zelnor/.codex-plugin/plugin.json", kCodexManifest}, {"zelnor/bin/zelnor", ""}}),
       "plugin archive is missing required bundle files"},
      {"no manifest", BuildZip({{"zelnor/bin/zelnor", "x"}}),
       "plugin archive is missing required bundle files"},
      {"unsupported method", WithMethod(BuildZip(GoodBundle()), 19),
       "Compression method not supported"},
  };
  for (const Case& c : cases) {
    Result<PluginBundleFiles> files = extractVerifiedPluginArchive(c.archive);
    ASSERT_FALSE(files) << c.name;
    EXPECT_EQ(files.error().Text(), c.error) << c.name;
  }
}

TEST(ExtractVerifiedPluginArchive, CapsEntriesAndExpandedBytes) {
  std::vector<ZipEntry> many = GoodBundle();
  // The four entries of GoodBundle come on top, giving 10004 against a limit of 10000. The added
  // files are empty, so the byte limit plays no part.
  for (int i = 0; i < kPluginArchiveMaxEntries; ++i) {
    many.push_back({"zelnor/f/" + std::to_string(i), ""});
  }
  Result<PluginBundleFiles> crowded = extractVerifiedPluginArchive(BuildZip(many));
  ASSERT_FALSE(crowded);
  EXPECT_EQ(crowded.error().Text(), "plugin archive has too many entries");

  // Three entries of 100 MiB of zeros: each under the entry limit, together over the total.
  const std::string zeros(100 << 20, '\0');
  std::vector<ZipEntry> bomb = GoodBundle();
  // Two of these make 209715200 bytes, still below the total of 268435456; the third brings the
  // sum to 314572800 and crosses it.
  for (int i = 0; i < 3; ++i) bomb.push_back({"zelnor/z" + std::to_string(i), zeros});
  const std::string archive = BuildZip(bomb);
  // Shows that the archive itself is tiny, below 2 MiB, because zeros deflate very well. The
  // refusal must therefore come from counting expanded bytes and not from the size of the
  // download.
  EXPECT_LT(archive.size(), 2u << 20);
  Result<PluginBundleFiles> big = extractVerifiedPluginArchive(archive);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "plugin archive expands beyond the size limit");
}

TEST(SameOriginURL, ComparesSchemeAndHostWithPort) {
  struct Case {
    std::string base, candidate;
    bool same;
  };
  // Surrounding blanks and the case of the host make no difference, while an explicit :443 does,
  // although it is the default port of https. The pair of identical relative URLs is false because
  // a base without scheme and host has no origin to share.
  const std::vector<Case> cases = {
      {"https://dl.example/downloads/stable.json", "https://DL.example/r/m.json", true},
      {" https://dl.example/a ", "https://dl.example/b", true},
      {"https://dl.example/a", "http://dl.example/b", false},
      {"https://dl.example/a", "https://other.example/b", false},
      {"https://dl.example/a", "https://dl.example:443/b", false},
      {"https://dl.example:8443/a", "https://dl.example:8443/b", true},
      {"/relative", "/relative", false},
      {"https://dl.example/a", "not a url", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sameOriginURL(c.base, c.candidate), c.same) << c.base << " vs " << c.candidate;
  }
}

TEST(CheckReleaseTransport, HTTPSOnlyUnlessLoopbackIsAllowed) {
  const Context bg = Context::Background();
  ZELNOR_EXPECT_OK(checkReleaseTransport(bg, "https://dl.example/x"));
  EXPECT_FALSE(checkReleaseTransport(bg, "http://dl.example/x").ok());
  EXPECT_FALSE(checkReleaseTransport(bg, "http://127.0.0.1:9/x").ok());
  const Context loose = WithPlainHTTPLoopbackReleases(bg);
  ZELNOR_EXPECT_OK(checkReleaseTransport(loose, "http://127.0.0.1:9/x"));
  EXPECT_FALSE(checkReleaseTransport(loose, "http://dl.example/x").ok());
  EXPECT_EQ(checkReleaseTransport(bg, "ftp://dl.example/x").error().Text(),
            "release downloads require an HTTPS URL");
}

// ---- writing ------------------------------------------------------------------------------------

std::string Slurp(const fs::path& p) {
  // A file that cannot be opened reads as an empty string, so comparing with a non-empty text also
  // proves that the file exists.
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void Put(const fs::path& p, const std::string& content) {
  // Creates the parent folders first, since opening an output stream does not. The stream is a
  // temporary, closed at the end of the statement, so the content is there for the next line of a
  // test.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Gives each test its own directory under /tmp and removes it afterwards. Put, Slurp and Tree work
// on real files in it, so link handling, modes and leftovers are checked against the actual file
// system.
class UpgradeFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, which is why this is a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zelnor-upgrade-XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    // The observer is process-wide and may hold references to locals of the test that set it. It
    // has to be cleared before another test writes files.
    SetUpgradeWriteObserver(nullptr);
    fs::remove_all(root_);
  }
  // Every regular file below dir with its content, relative paths.
  std::map<std::string, std::string> Tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      // is_regular_file follows links, so the second check is what leaves links to files out. The
      // iterator does not descend into linked directories either. Links, empty directories and
      // modes are thus invisible to a comparison of two trees and need checks of their own.
      if (e.is_regular_file() && !e.is_symlink()) {
        out[fs::relative(e.path(), dir).string()] = Slurp(e.path());
      }
    }
    return out;
  }
  fs::path root_;
};

TEST_F(UpgradeFilesTest, AtomicReplaceSetsModeAndRefusesLinks) {
  const fs::path dest = root_ / "a" / "b" / "zelnor";
  ZELNOR_ASSERT_OK(atomicReplaceFile(dest.string(), "v1", 0755));
  EXPECT_EQ(Slurp(dest), "v1");
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  fs::create_symlink(dest, root_ / "link");
  // The link is refused, not followed: dest keeps "v1". The tree check at the end then counts one
  // file, because Tree leaves out the link, while a forgotten temporary file would make it two.
  Status s = atomicReplaceFile((root_ / "link").string(), "v2", 0644);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "refusing to overwrite symbolic link");
  EXPECT_EQ(Slurp(dest), "v1");
  // Nothing but the files themselves is left behind.
  EXPECT_EQ(Tree(root_).size(), 1u);
}

TEST_F(UpgradeFilesTest, BundleWriteIsAllOrNothingAndExecutableLast) {
  const fs::path bundle = root_ / "bundle";
  Put(bundle / ".codex-plugin/plugin.json", kCodexManifest);
  Put(bundle / "bin/zelnor", "old exe");
  Put(bundle / "extra.txt", "kept");
  Put(bundle / "skills/guide.md", "old guide");
  const auto before = Tree(bundle);

  // The map is ordered by path, which puts bin/zelnor second of four. Its last place in the
  // recorded order can therefore only come from applyPluginBundleFiles itself.
  PluginBundleFiles files = {{".codex-plugin/plugin.json", R"({"name":"zelnor","version":"2"})"},
                             {"bin/zelnor", "new exe"},
                             {"new/dir/file", "fresh"},
                             {"skills/guide.md", "new guide"}};
  std::vector<std::string> order;
  SetUpgradeWriteObserver([&](std::string_view point, const std::string& dest) {
    // Records the renames only; each file also reports a "write" point, which would double the
    // count of four expected below.
    if (point == "rename") order.push_back(fs::relative(dest, bundle).string());
  });
  ZELNOR_ASSERT_OK(applyPluginBundleFiles(bundle.string(), files));
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order.back(), "bin/zelnor");
  auto after = Tree(bundle);
  EXPECT_EQ(after["extra.txt"], "kept");
  EXPECT_EQ(after["bin/zelnor"], "new exe");
  // Four files from the set plus extra.txt. The exact count also shows that neither temporary
  // files nor the hard links kept for a rollback remain in the bundle.
  EXPECT_EQ(after.size(), 5u);

  // A link in the way of the last file: every earlier file of the set is put back.
  fs::remove_all(bundle);
  for (const auto& [rel, content] : before) Put(bundle / rel, content);
  fs::create_directories(root_ / "elsewhere");
  fs::remove_all(bundle / "skills");
  // The folder skills becomes a link to a directory outside the bundle, so skills/guide.md can
  // only be reached through it. The other files of the set have clear paths.
  fs::create_directory_symlink(root_ / "elsewhere", bundle / "skills");
  auto linked = Tree(bundle);
  Status s = applyPluginBundleFiles(bundle.string(), files);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "refusing to write through symbolic link");
  EXPECT_EQ(Tree(bundle), linked);
  // Tree lists files only, so directories created for new/dir/file and then left empty would
  // escape the comparison above. The check below makes sure that nothing was written through the
  // link.
  EXPECT_FALSE(fs::exists(bundle / "new"));
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
}

TEST_F(UpgradeFilesTest, ManifestVersionsAreRewrittenSorted) {
  const fs::path bundle = root_ / "bundle";
  Put(bundle / ".codex-plugin/plugin.json", R"({"name":"zelnor","b":"<&>","a":1.50})");
  updatePluginManifestVersions(bundle.string(), "2.0.0");
  EXPECT_EQ(Slurp(bundle / ".codex-plugin/plugin.json"),
            "{\n  \"a\": 1.50,\n  \"b\": \"\\u003c\\u0026\\u003e\",\n  \"name\": \"zelnor\",\n"
            "  \"version\": \"2.0.0\"\n}\n");
  EXPECT_FALSE(fs::exists(bundle / ".claude-plugin"));
}

TEST_F(UpgradeFilesTest, ClaudeWalkStopsBelowFiveLevels) {
  const fs::path plugins = root_ / "claude" / "plugins";
  auto bundleAt = [&](const fs::path& dir) {
    Put(dir / ".claude-plugin/plugin.json", R"({"name":"zelnor"})");
    Put(dir / "bin/zelnor", "x");
  };
  // Counting from the plugins folder, a is level 1 and five is level 5, which is still found; six
  // lies at level 6 and is not. The link y points at a valid bundle, yet only x is reported.
  bundleAt(plugins / "a/b/c/d/five");
  bundleAt(plugins / "a/b/c/d/e/six");
  bundleAt(plugins / "x");
  fs::create_directory_symlink(plugins / "x", plugins / "y");
  Getenv env = [&](std::string_view name) {
    return name == "CLAUDE_CONFIG_DIR" ? (root_ / "claude").string() : std::string();
  };
  std::vector<std::string> dirs = discoverClaudeLocalBridgeDirs(env);
  EXPECT_EQ(dirs, (std::vector<std::string>{(plugins / "a/b/c/d/five").string(),
                                            (plugins / "x").string()}));
}

// ---- the upgrade through a stand-in release site
// -------------------------------------------------

class PerformSelfUpgradeTest : public UpgradeFilesTest {
 protected:
  static constexpr const char* kOrigin = "https://dl.example";

  void SetUp() override {
    UpgradeFilesTest::SetUp();
    // All locations that the upgrade looks up lead into root_, including the state directory.
    // Comparing Tree(root_) before and after a run therefore covers bundles, executable and state
    // file together.
    env_["ZELNOR_UPDATE_MANIFEST_URL"] = std::string(kOrigin) + "/downloads/stable.json";
    env_["ZELNOR_UPDATE_STATE_DIR"] = (root_ / "state").string();
    env_["ZELNOR_UPDATE_CURRENT_VERSION"] = "1.0.0";
    env_["CODEX_HOME"] = (root_ / "codex").string();
    env_["CLAUDE_CONFIG_DIR"] = (root_ / "claude").string();
    env_["ZELNOR_UPDATE_EXECUTABLE_PATH"] = (root_ / "usr/bin/zelnor-cli").string();
    Put(root_ / "usr/bin/zelnor-cli", "old cli");
    bundle_ = root_ / "claude/plugins/cache/zelnor";
    // A manifest naming zelnor and a regular bin/zelnor are what make this folder count as a
    // Claude Code bundle. It has no Codex manifest, so one that appears later came from the
    // archive.
    Put(bundle_ / ".claude-plugin/plugin.json", R"({"name":"zelnor"})");
    Put(bundle_ / "bin/zelnor", "old bundle exe");
    Publish("1.1.0", BuildZip(GoodBundle("new exe")));
  }

  void Publish(const std::string& version, const std::string& archive) {
    // Built from the inside out: the manifest needs the size and digest of the archive, and the
    // pointer needs the digest of the finished manifest. The pointer writes its version with a
    // leading "v" and its digest in upper case between blanks, so each successful upgrade also
    // shows that these forms are accepted.
    site_["/r/plugin.zip"] = archive;
    const std::string manifest =
        R"({"schema_version":1,"product":"zelnor","version":")" + version +
        R"(","artifacts":[{"kind":"plugin","target":"codex-linux-amd64","url":")" + kOrigin +
        R"(/r/plugin.zip","sha256":")" + Sha256Hex(archive) + R"(","size":)" +
        std::to_string(archive.size()) + "}]}";
    site_["/r/manifest.json"] = manifest;
    site_["/downloads/stable.json"] =
        R"({"schema_version":1,"version":"v)" + version + R"(","manifest_url":")" + kOrigin +
        R"(/r/manifest.json","manifest_sha256":" )" + ToUpper(Sha256Hex(manifest)) + R"( "})";
  }

  Result<UpdateNotice> Upgrade() {
    Context ctx =
        WithUpdateDownloader(Context::Background(), [this](const Context&, const std::string& url) {
          UpdateHTTPResult r;
          const std::string path = url.substr(std::string(kOrigin).size());
          auto it = site_.find(path);
          r.StatusCode = it == site_.end() ? 404 : 200;
          if (it != site_.end()) r.Body = it->second;
          return r;
        });
    ctx = WithUpdateClock(ctx, [] { return Time::Date(2024, 5, 1, 12, 0, 0, 0, 0); });
    connection cfg;
    cfg.environment = "prod";
    Getenv env = [this](std::string_view n) {
      auto it = env_.find(std::string(n));
      return it == env_.end() ? std::string() : it->second;
    };
    // Fixes the architecture so that the amd64 artifacts match on any machine. The lambda above
    // reads env_ when it is called, so setting the value after it was created is early enough.
    env_["ZELNOR_UPDATE_TARGET_ARCH"] = "amd64";
    return PerformSelfUpgrade(ctx, cfg, env);
  }

  std::map<std::string, std::string> env_;
  std::map<std::string, std::string> site_;
  fs::path bundle_;
};

TEST_F(PerformSelfUpgradeTest, ReplacesEveryTargetAndRecordsTheState) {
  Result<UpdateNotice> n = Upgrade();
  ZELNOR_ASSERT_OK(n);
  EXPECT_EQ(n->Status, "JUST_UPGRADED");
  EXPECT_EQ(n->PreviousVersion, "1.0.0");
  EXPECT_EQ(n->CurrentVersion, "1.1.0");
  EXPECT_EQ(Slurp(bundle_ / "bin/zelnor"), "new exe");
  EXPECT_EQ(Slurp(root_ / "usr/bin/zelnor-cli"), "new exe");
  // The file still says 1.0.0 although 1.1.0 was installed: manifests are given the new version
  // only when a bare executable is put into a bundle, not when a plugin archive brings its own.
  EXPECT_EQ(Slurp(bundle_ / ".codex-plugin/plugin.json"), kCodexManifest);
  // The stored status differs from the notice on purpose of the two: JUST_UPGRADED is reported
  // once to the caller, while the state says that the installed version is now current.
  const std::string state = Slurp(root_ / "state/update-state.json");
  EXPECT_NE(state.find(R"("status":"UP_TO_DATE")"), std::string::npos) << state;

  // The running version published again: installed, but no upgrade to report.
  env_["ZELNOR_UPDATE_CURRENT_VERSION"] = "1.1.0";
  // Previous and published version are now equal, so the notice names no previous version.
  n = Upgrade();
  ZELNOR_ASSERT_OK(n);
  EXPECT_EQ(n->Status, "UP_TO_DATE");
  EXPECT_EQ(n->PreviousVersion, "");
}

TEST_F(PerformSelfUpgradeTest, RefusalsChangeNothing) {
  const auto before = Tree(root_);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  // Each case breaks one link of the chain. Flipping a bit of the archive keeps its length, so
  // only the digest can catch it; appending "x" spoils both, and the size is what gets reported.
  // The blank appended to the manifest leaves valid JSON and still fails, because the digest
  // covers the exact bytes.
  const std::vector<Case> cases = {
      {"plain http pointer",
       [&] { env_["ZELNOR_UPDATE_MANIFEST_URL"] = "http://dl.example/downloads/stable.json"; },
       "release downloads require an HTTPS URL"},
      {"pointer schema 2",
       [&] { site_["/downloads/stable.json"] = R"({"schema_version":2,"version":"1.1.0"})"; },
       "invalid release pointer"},
      {"two values", [&] { site_["/downloads/stable.json"] += " {}"; }, "invalid release pointer"},
      {"short digest",
       [&] {
         std::string& p = site_["/downloads/stable.json"];
         // The digest in the pointer is followed by a blank, a quote and a brace. The character
         // before that blank is the last hex digit; removing it leaves 63 of 64.
         p.replace(p.find(" \"}") - 1, 1, "");
       },
       "release pointer is missing verifiable manifest metadata"},
      {"manifest elsewhere",
       [&] {
         std::string& p = site_["/downloads/stable.json"];
         // Swaps scheme and host, 18 characters on both sides, and leaves the path alone.
         // Searching with "/r" at the end picks out the manifest URL.
         p.replace(p.find("https://dl.example/r"), 18, "https://ev.example");
       },
       "release pointer is missing verifiable manifest metadata"},
      {"manifest changed", [&] { site_["/r/manifest.json"] += " "; },
       "release manifest SHA-256 mismatch"},
      {"artifact changed", [&] { site_["/r/plugin.zip"][0] ^= 1; },
       "downloaded artifact SHA-256 mismatch"},
      {"artifact longer", [&] { site_["/r/plugin.zip"] += "x"; },
       "downloaded artifact size mismatch"},
      {"hostile archive",
       [&] {
         // Publish computes size and digests anew, so this archive passes all checks of the
         // download and is refused for its content alone.
         Publish("1.1.0", BuildZip({{"zelnor/../x", "x"}}));
       },
       "unsafe archive entry path"},
      {"other platform", [&] { env_["ZELNOR_UPDATE_TARGET_OS"] = "windows"; },
       "no compatible release artifact found for windows/amd64"},
  };
  for (const Case& c : cases) {
    // Saved before the case changes anything and restored after it; otherwise the changes would
    // pile up and a later case could fail with the error of an earlier one.
    const auto saved_env = env_;
    const auto saved_site = site_;
    c.arrange();
    Result<UpdateNotice> n = Upgrade();
    ASSERT_FALSE(n) << c.name;
    EXPECT_EQ(n.error().Text(), c.error) << c.name;
    EXPECT_EQ(Tree(root_), before) << c.name;
    env_ = saved_env;
    site_ = saved_site;
  }
}

TEST_F(PerformSelfUpgradeTest, AFailedTargetPutsEveryEarlierTargetBack) {
  // The stand-alone executable is a link: refused after the bundle was written.
  fs::remove(root_ / "usr/bin/zelnor-cli");
  Put(root_ / "usr/bin/real", "old cli");
  fs::create_symlink(root_ / "usr/bin/real", root_ / "usr/bin/zelnor-cli");
  const auto before = Tree(root_);
  Result<UpdateNotice> n = Upgrade();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "refusing to overwrite symbolic link");
  // Besides restoring bin/zelnor, the rollback has to remove the Codex manifest and
  // skills/guide.md, which the archive added to the bundle. No state file may appear either.
  EXPECT_EQ(Tree(root_), before);
}

TEST_F(PerformSelfUpgradeTest, ABareExecutableGoesIntoBundlesWithTheirManifestVersions) {
  const std::string cli = "cli 1.1.0";
  site_["/r/zelnor"] = cli;
  const std::string manifest =
      R"({"schema_version":1,"version":"1.1.0+build.7","artifacts":[{"kind":"cli","target":"linux/amd64","url":")" +
      std::string(kOrigin) + R"(/r/zelnor","sha256":")" + Sha256Hex(cli) + R"(","size":)" +
      std::to_string(cli.size()) + "}]}";
  // This release offers no plugin archive, so the "cli" artifact serves both the bundle and the
  // stand-alone executable. Its manifest names no product and its version carries "+build.7" where
  // the pointer says 1.1.0; both are accepted, and the bundle's plugin.json receives 1.1.0 without
  // the suffix.
  site_["/r/manifest.json"] = manifest;
  site_["/downloads/stable.json"] =
      R"({"schema_version":1,"version":"1.1.0","manifest_url":")" + std::string(kOrigin) +
      R"(/r/manifest.json","manifest_sha256":")" + Sha256Hex(manifest) + R"("})";
  Result<UpdateNotice> n = Upgrade();
  ZELNOR_ASSERT_OK(n);
  EXPECT_EQ(Slurp(bundle_ / "bin/zelnor"), cli);
  EXPECT_EQ(Slurp(root_ / "usr/bin/zelnor-cli"), cli);
  EXPECT_EQ(Slurp(bundle_ / ".claude-plugin/plugin.json"),
            "{\n  \"name\": \"zelnor\",\n  \"version\": \"1.1.0\"\n}\n");
}

TEST_F(PerformSelfUpgradeTest, TargetsAreListedOnceAndTheBundledExecutableIsNotWrittenTwice) {
  // The running executable is now the one inside the bundle, so the same folder can be found
  // twice: beside the executable and below the Claude Code plugins folder.
  env_["ZELNOR_UPDATE_EXECUTABLE_PATH"] = (bundle_ / "bin/zelnor").string();
  Getenv env = [this](std::string_view n) {
    auto it = env_.find(std::string(n));
    return it == env_.end() ? std::string() : it->second;
  };
  UpgradeTargets t = discoverLocalUpgradeTargets(env);
  EXPECT_EQ(t.BundleDirs, std::vector<std::string>{bundle_.string()});
  EXPECT_TRUE(t.ExecutablePaths.empty());
}

// ---- preferences --------------------------------------------------------------------------------

TEST_F(UpgradeFilesTest, SnoozeLadderPerVersion) {
  Time now = Time::Date(2024, 5, 1, 12, 0, 0, 0, 0);
  // Captures now by reference, so advancing it at the end of each step moves the clock that the
  // code under test sees.
  Context ctx = WithUpdateClock(Context::Background(), [&now] { return now; });
  Getenv env = [&](std::string_view n) {
    if (n == "ZELNOR_UPDATE_STATE_DIR") return root_.string();
    if (n == "ZELNOR_UPDATE_CURRENT_VERSION") return std::string("1.0.0");
    return std::string();
  };
  connection cfg;
  cfg.environment = "prod";
  struct Step {
    std::string target;
    int64_t level;
    std::string duration;
  };
  // Snoozing the same version again climbs from 24 hours to 48 hours to 7 days and then stays at
  // level 3. "v1.2.0" counts as 1.2.0 and so continues the ladder, while 1.3.0 starts again at
  // level 1.
  for (const Step& s : std::vector<Step>{{"1.2.0", 1, "24h"},
                                         {"v1.2.0", 2, "48h"},
                                         {"1.2.0", 3, "7d"},
                                         {"1.2.0", 3, "7d"},
                                         {"1.3.0", 1, "24h"}}) {
    Result<UpdateNotice> n = ApplyUpdatePreference(ctx, cfg, env, "snooze", s.target, {});
    ASSERT_TRUE(n);
    EXPECT_EQ(n->Status, "SNOOZED") << s.target;
    // The stored snooze; the notice shows it while it concerns the latest known version.
    UpdateStateRead st = ReadUpdateStateFile(ctx, (root_ / "update-state.json").string());
    ASSERT_TRUE(st.State.Snooze);
    EXPECT_EQ(st.State.Snooze->Level, s.level) << s.target;
    // The expiry runs from the time of the latest snooze. The clock moves on by an hour per step,
    // so a term counted from the first snooze would come out too short here.
    EXPECT_EQ(Time::ParseRFC3339(st.State.Snooze->ExpiresAt)->Sub(now),
              s.duration == "24h"   ? Duration(24h)
              : s.duration == "48h" ? Duration(48h)
                                    : Duration(168h));
    if (s.target != "1.3.0") {
      EXPECT_EQ(n->SnoozeDuration, s.duration) << s.target;
    }
    now = now.Add(1h);
  }
  Result<UpdateNotice> bad = ApplyUpdatePreference(ctx, cfg, env, "upgrade", "", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unsupported update preference action");
}

// A snooze names the release whose reminder waits: without a target and without a release any
// check has announced there is none, and nothing is stored (the installed version is no release to
// be reminded of).
TEST_F(UpgradeFilesTest, SnoozeWithoutAKnownReleaseStoresNothing) {
  Context ctx =
      WithUpdateClock(Context::Background(), [] { return Time::Date(2024, 5, 1, 12, 0, 0, 0, 0); });
  Getenv env = [&](std::string_view n) {
    if (n == "ZELNOR_UPDATE_STATE_DIR") return root_.string();
    if (n == "ZELNOR_UPDATE_CURRENT_VERSION") return std::string("1.0.0");
    return std::string();
  };
  connection cfg;
  cfg.environment = "prod";
  const std::string path = (root_ / "update-state.json").string();
  // No target is given and no state file exists yet, so there is no version to take. The file
  // check below shows that the refusal does not even create an empty state.
  Result<UpdateNotice> n = ApplyUpdatePreference(ctx, cfg, env, "snooze", "", {});
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(errNoReleaseToSnooze)) << n.error().Text();
  EXPECT_FALSE(std::filesystem::exists(path));

  // A failed check that left no release behind changes nothing either.
  updateStateFile failed;
  // One minute before the fixed clock. LatestVersion stays empty, which is the point of this
  // state: a file exists, but it names no release.
  failed.CheckedAt = "2024-05-01T11:59:00Z";
  failed.Status = "CHECK_FAILED";
  failed.CurrentVersion = "1.0.0";
  ZELNOR_ASSERT_OK(writeUpdateStateFile(ctx, path, failed));
  n = ApplyUpdatePreference(ctx, cfg, env, "snooze", "", {});
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(errNoReleaseToSnooze));
  // Read back from disk, because the error alone would not show whether a snooze had been stored
  // before the call failed.
  UpdateStateRead st = ReadUpdateStateFile(ctx, path);
  EXPECT_FALSE(st.State.Snooze.has_value());
  EXPECT_EQ(st.State.LatestVersion, "");

  // The release an earlier check announced is what an empty target snoozes.
  failed.LatestVersion = "1.1.0";
  ZELNOR_ASSERT_OK(writeUpdateStateFile(ctx, path, failed));
  // The status is still CHECK_FAILED; a known LatestVersion is enough for the snooze, whatever the
  // outcome of the last check.
  n = ApplyUpdatePreference(ctx, cfg, env, "snooze", "", {});
  ZELNOR_ASSERT_OK(n);
  EXPECT_EQ(n->Status, "SNOOZED");
  st = ReadUpdateStateFile(ctx, path);
  ASSERT_TRUE(st.State.Snooze.has_value());
  EXPECT_EQ(st.State.Snooze->Version, "1.1.0");
}

}  // namespace
}  // namespace zelnor::capabilitycli
