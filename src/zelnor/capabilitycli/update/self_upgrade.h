// The verified self-upgrade: installs the release that the release pointer names over every local
// copy of the executable and of its assistant plugin bundle.
//
//   Result<UpdateNotice> n = PerformSelfUpgrade(ctx, conn, getenv);
//
// Nothing downloaded is trusted until it is chained to the pointer: the pointer (fetched over
// HTTPS) names the manifest and its SHA-256, the manifest names each artifact with its size and
// SHA-256, and every URL on the way shares the pointer's origin. A plugin archive is read whole
// into memory and checked before the first file on disk is touched.
//
// Writing is all or nothing over the targets: every replaced file is kept (a hard link beside it)
// until all targets are written, and a failure puts every one of them back. Each file goes through
// a temporary file in its own directory that is flushed before it is renamed over the destination;
// the directory is flushed after the rename. A bundle's `bin/zelnor` is written after its other
// files. A process killed half-way leaves every file either old or new and the state file
// untouched; running the upgrade again converges.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/capabilitycli/core/connection.h"
#include "zelnor/capabilitycli/update/update_check.h"

namespace zelnor::json {
template <class R>
class Record;
}  // namespace zelnor::json

namespace zelnor::capabilitycli {

// ---- release documents --------------------------------------------------------------------------

// stable.json as the upgrade reads it.
struct releasePointerManifest {
  int64_t SchemaVersion = 0;   // "schema_version", must be 1
  std::string Version;         // "version"
  std::string ManifestURL;     // "manifest_url"
  std::string ManifestSHA256;  // "manifest_sha256"

  static const json::Record<releasePointerManifest>& JsonRecord();
};

// One downloadable file of a release.
struct releaseArtifactEntry {
  std::string ID;        // "id"
  std::string Kind;      // "kind": "plugin" or "cli"
  std::string Target;    // "target": "codex-<os>-<arch>" or "<os>/<arch>"
  std::string Filename;  // "filename"
  std::string URL;       // "url"
  std::string SHA256;    // "sha256"
  int64_t Size = 0;      // "size"

  static const json::Record<releaseArtifactEntry>& JsonRecord();
};

// The release manifest the pointer names.
struct releaseDetailManifest {
  int64_t SchemaVersion = 0;                    // "schema_version", must be 1
  std::string Product;                          // "product"
  std::string Version;                          // "version"
  std::vector<releaseArtifactEntry> Artifacts;  // "artifacts"

  static const json::Record<releaseDetailManifest>& JsonRecord();
};

// ---- limits -------------------------------------------------------------------------------------

// An extracted plugin archive: at most this many entries and this many bytes in all.
inline constexpr int64_t kPluginArchiveMaxEntries = 10000;
inline constexpr int64_t kPluginArchiveMaxTotalBytes = 268435456;

// ---- verification -------------------------------------------------------------------------------

// Release documents and artifacts come over HTTPS only. The test executable may allow plain HTTP
// to a loopback host; the released one never does.
Context WithPlainHTTPLoopbackReleases(const Context& ctx);

// Relative path (forward slashes, "zelnor/" removed) to content.
using PluginBundleFiles = std::map<std::string, std::string>;

// ---- writing ------------------------------------------------------------------------------------

// Called at each point of a file write ("write" before the temporary file is filled, "rename"
// before it replaces the destination), with the destination. Process-wide; the test executable
// sets it to stop itself at a chosen write.
using UpgradeWriteObserver = std::function<void(std::string_view point, const std::string& dest)>;
void SetUpgradeWriteObserver(UpgradeWriteObserver observer);

// ---- targets ------------------------------------------------------------------------------------

struct UpgradeTargets {
  std::vector<std::string> BundleDirs;
  std::vector<std::string> ExecutablePaths;  // at most one
};

// ---- the upgrade --------------------------------------------------------------------------------

// Installs the release the pointer names and records it in the update state. The notice says
// "JUST_UPGRADED" with the previous version, or "UP_TO_DATE" when the running version was
// reinstalled.
Result<UpdateNotice> PerformSelfUpgrade(const Context& ctx, const connection& cfg,
                                        const Getenv& getenv,
                                        const BuildSettings& settings = CompiledBuildSettings());

// What an upgrade asked for by an assistant must satisfy before anything is downloaded past the
// pointer: the pointer names Version (when not empty), and, with RequireNewer, a version newer
// than the installed one. Otherwise the upgrade fails and installs nothing.
struct selfUpgradeExpectation {
  std::string Version;
  bool RequireNewer = false;
};
Result<UpdateNotice> PerformSelfUpgrade(const Context& ctx, const connection& cfg,
                                        const Getenv& getenv, const selfUpgradeExpectation& expect,
                                        const BuildSettings& settings = CompiledBuildSettings());

}  // namespace zelnor::capabilitycli
