// The update check: whether a newer release of the command line (and its assistant plugin bundle)
// is published, the small owner-only state file that keeps the last answer and the user's reminder
// preferences, and the update notice that reports the outcome.
//
//   UpdateNotice n = EvaluateUpdateCheck(ctx, conn, getenv, /*force=*/false, /*cacheOnly=*/false);
//   n.Status   // "UP_TO_DATE", "UPGRADE_AVAILABLE", "CHECK_FAILED", "SNOOZED", "DISABLED",
//              // "JUST_UPGRADED"
//
// The release pointer is fetched from `/downloads/stable.json` of the environment's release
// download site (the origins are build settings) or from ZELNOR_UPDATE_MANIFEST_URL. The stored
// answer is reused for 1 hour ("UP_TO_DATE"), 12 hours ("UPGRADE_AVAILABLE") or 15 minutes
// ("CHECK_FAILED") while the installed version stays the same; a check time more than five minutes
// in the future is stale (a clock set back, a file from another machine).
//
// The clock and the downloader travel in the context (WithUpdateClock, WithUpdateDownloader) so
// that tests pin them; the defaults are the system clock and defaultUpdateHTTPGet.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/capabilitycli/core/connection.h"
#include "zelnor/capabilitycli/core/environments.h"

namespace zelnor::json {
template <class R>
class Record;
}  // namespace zelnor::json

namespace zelnor::capabilitycli {

// ---- versions -----------------------------------------------------------------------------------

struct SemverTuple {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;
  std::string Prerelease;
  bool Valid = false;
};

struct NormalizedSemver {
  std::string Version;  // "1.2.3" or "1.2.3-rc.1"; empty when not valid
  bool Valid = false;
};
NormalizedSemver NormalizeSemver(std::string_view text);

// ---- status words and the release download site -------------------------------------------------

inline constexpr std::string_view kUpdateStatusUpToDate = "UP_TO_DATE";
inline constexpr std::string_view kUpdateStatusUpgradeAvailable = "UPGRADE_AVAILABLE";
inline constexpr std::string_view kUpdateStatusCheckFailed = "CHECK_FAILED";
inline constexpr std::string_view kUpdateStatusSnoozed = "SNOOZED";
inline constexpr std::string_view kUpdateStatusDisabled = "DISABLED";
inline constexpr std::string_view kUpdateStatusJustUpgraded = "JUST_UPGRADED";

inline constexpr std::string_view kStableManifestPath = "/downloads/stable.json";
inline constexpr std::string_view kUpdateStateFileName = "update-state.json";

// The origin of the environment's release download site: the development site for exactly "dev",
// the production site for everything else.
std::string ReleaseDownloadOrigin(std::string_view environment,
                                  const BuildSettings& settings = CompiledBuildSettings());

// ---- the downloader -----------------------------------------------------------------------------

// What one GET of the downloader gave: the body and status code, or an error (a transport error,
// "update manifest redirects are disabled", "update manifest unreadable or too large"; the status
// code is kept when the answer arrived).
struct UpdateHTTPResult {
  std::string Body;
  int StatusCode = 0;
  Error Err;
};

using UpdateDownloader = std::function<UpdateHTTPResult(const Context&, const std::string& url)>;

inline constexpr int64_t kUpdateJSONMaxBytes = 65536;
inline constexpr int64_t kUpdateArtifactMaxBytes = 134217728;
inline constexpr std::chrono::seconds kUpdateJSONTimeout{5};
inline constexpr std::chrono::seconds kUpdateArtifactTimeout{300};

Context WithUpdateDownloader(const Context& ctx, UpdateDownloader downloader);

// The clock of the update check (SystemClock when the context carries none), in UTC.
Time UpdateNow(const Context& ctx);
Context WithUpdateClock(const Context& ctx, Clock now);

// ---- the state file -----------------------------------------------------------------------------

struct updateSnoozeState {
  std::string Version;    // "version"
  int64_t Level = 0;      // "level", 1 to 3
  std::string SnoozedAt;  // "snoozed_at"
  std::string ExpiresAt;  // "expires_at"

  static const json::Record<updateSnoozeState>& JsonRecord();
  friend bool operator==(const updateSnoozeState&, const updateSnoozeState&) = default;
};

// update-state.json: one compact JSON object, every member left out when empty.
struct updateStateFile {
  std::string CheckedAt;                    // "checked_at"
  std::string Status;                       // "status"
  std::string CurrentVersion;               // "current_version"
  std::string LatestVersion;                // "latest_version"
  std::string LastSeenVersion;              // "last_seen_version"
  std::string JustUpgradedFrom;             // "just_upgraded_from"
  bool Disabled = false;                    // "disabled"
  bool AutoUpgrade = false;                 // "auto_upgrade"
  std::optional<updateSnoozeState> Snooze;  // "snooze"

  static const json::Record<updateStateFile>& JsonRecord();
  friend bool operator==(const updateStateFile&, const updateStateFile&) = default;
};

// Where update-state.json lives: trimmed ZELNOR_UPDATE_STATE_DIR; else beside cfg's profile; else
// <user configuration directory>/zelnor/<environment, "prod" when empty> (the directory from
// XDG_CONFIG_HOME or HOME of getenv, of the process when getenv is empty).
Result<std::string> UpdateStatePath(const connection& cfg, const Getenv& getenv);

struct UpdateStateRead {
  updateStateFile State;
  bool Found = false;
};
// The state at path when it is a private regular file of at most 64 KiB holding JSON (lenient:
// unknown members ignored, names matched without regard to case); the empty state otherwise.
UpdateStateRead ReadUpdateStateFile(const Context& ctx, std::string_view path);

// ---- versions of this installation --------------------------------------------------------------

// The running version, or the state file's current_version when that is newer (an executable
// replaced on disk, or a sibling installation that was upgraded).
std::string EffectiveInstalledVersion(const Context& ctx, const connection& cfg,
                                      const Getenv& getenv,
                                      const BuildSettings& settings = CompiledBuildSettings());

// ---- evaluation ---------------------------------------------------------------------------------

struct ActiveSnooze {
  int64_t Level = 0;
  std::string Duration;   // "24h", "48h" or "7d"
  std::string ExpiresAt;  // RFC 3339 in UTC
  bool Active = false;
};

// True when automatic checks must not run: ZELNOR_NO_UPDATE_CHECK or CI set; else false when
// ZELNOR_UPDATE_MANIFEST_URL is set; else true for a source build (no BuildVersion).
bool ShouldSkipAutomaticUpdateCheck(const Getenv& getenv,
                                    const BuildSettings& settings = CompiledBuildSettings());

// Whether the stored answer may be reused at now for the current version.
bool CacheFresh(const updateStateFile& state, std::string_view current, Time now);

// The update notice, printed by the update command, attached by the bridge, embedded by doctor.
struct UpdateNotice {
  std::string Status;
  bool UpdateAvailable = false;
  std::string CurrentVersion;
  std::string LatestVersion;    // omitted when empty
  std::string PreviousVersion;  // omitted when empty
  std::string Environment;
  bool AutoUpgrade = false;
  bool Disabled = false;
  int64_t SnoozeLevel = 0;     // omitted when 0
  std::string SnoozeDuration;  // omitted when empty
  std::string SnoozedUntil;    // omitted when empty
  std::string DownloadURL;
  std::string UpgradeGuideURL;
  std::string ClaudeGuideURL;
  std::string CLIGuideURL;
  std::string UpgradeCommand;
  std::string SnoozeCommand;
  std::string NeverCommand;
  std::string AutoUpgradeCommand;

  static const json::Record<UpdateNotice>& JsonRecord();
  friend bool operator==(const UpdateNotice&, const UpdateNotice&) = default;
};

// Evaluates the update state: a just-upgraded notice once, the disabled notice, a fresh stored
// answer, the stored answer in cache-only mode, or a remote check of the release pointer that is
// recorded in the state file. Never fails; write errors are ignored.
UpdateNotice EvaluateUpdateCheck(const Context& ctx, const connection& cfg, const Getenv& getenv,
                                 bool force, bool cacheOnly,
                                 const BuildSettings& settings = CompiledBuildSettings());

}  // namespace zelnor::capabilitycli
