/*
 * Works out whether a release newer than the installed one exists and packs the answer into a
 * notice with a status, versions and follow-up commands. EvaluateUpdateCheck drives the flow: it
 * settles the installed version, loads the state file, answers from that state when it can, and
 * otherwise downloads the release manifest, records the outcome and builds the notice. The state
 * file is the memory between runs, holding the last result, the opt-out, the snooze and the last
 * version seen; failing to read or write it doesn't stop a check. A replacement clock or
 * downloader travels in the Context, so it has to be attached before the check is called.
 */
#include "zelnor/capabilitycli/update/update_check.h"

#include <unistd.h>

#include <cstdlib>
#include <limits>

#include "zelnor/base/http/client.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/regex.h"
#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/capabilitycli/core/envelope.h"
#include "zelnor/capabilitycli/core/managed_profile.h"
#include "zelnor/capabilitycli/update/update_check_internal.h"
#include "zelnor/capabilitymcp/client/private_files.h"

namespace zelnor::capabilitycli {

namespace client = capabilitymcp::client;

namespace {

// An empty Getenv makes every variable read as unset, and callers can't tell unset from empty.
std::string readEnv(const Getenv& getenv, std::string_view name) {
  return getenv ? getenv(name) : std::string();
}

std::string trimmedEnv(const Getenv& getenv, std::string_view name) {
  const std::string value = readEnv(getenv, name);
  return std::string(TrimSpace(value));
}

Getenv processGetenv() {
  return [](std::string_view name) {
    // The view need not end in a NUL, so it is copied into a string before std::getenv sees it.
    const char* v = std::getenv(std::string(name).c_str());
    return v == nullptr ? std::string() : std::string(v);
  };
}

// A decimal number without sign that fits a signed 64-bit integer.
std::optional<int64_t> parseVersionNumber(std::string_view digits) {
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests before multiplying, because signed overflow is undefined. The largest value,
    // 9223372036854775807, passes: before its last digit value is 922337203685477580, which equals
    // (max - 7) / 10. With a last digit of 8 the limit drops to 922337203685477579 and the number
    // is refused.
    if (value > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// "/a/b" gives "/a", "/b" gives "/" and "b" gives ".", so the result is never empty for a path
// that has no directory part.
std::string directoryOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// WithUpdateClock and UpdateNow must use the same key object, hence one function-local static.
const ContextKey<Clock>& updateClockKey() {
  static const ContextKey<Clock> key;
  return key;
}

const ContextKey<UpdateDownloader>& updateDownloaderKey() {
  static const ContextKey<UpdateDownloader> key;
  return key;
}

const Error& errRedirectsDisabled() {
  // Allocated once and not freed, so the reference stays valid through static destruction.
  // defaultUpdateHTTPGet returns this error from the header callback and later recognises it with
  // Is.
  static const Error& e = *new Error(Error::New("update manifest redirects are disabled"));
  return e;
}
const Error& errUnreadableOrTooLarge() {
  static const Error& e = *new Error(Error::New("update manifest unreadable or too large"));
  return e;
}

// The release pointer as the update check reads it.
struct stableManifestHead {
  // Starts at 0, a value parseStableManifestVersion refuses, so the manifest itself has to supply
  // the 1.
  int64_t SchemaVersion = 0;
  std::string Version;

  static const json::Record<stableManifestHead>& JsonRecord() {
    static const auto& r =
        *new auto(json::Record<stableManifestHead>("stableManifestHead")
                      .Field("schema_version", &stableManifestHead::SchemaVersion)
                      .Field("version", &stableManifestHead::Version));
    return r;
  }
};

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// ---- versions -----------------------------------------------------------------------------------

SemverTuple parseSemverTuple(std::string_view text) {
  SemverTuple out;
  // Groups 1 to 3 hold the numbers and group 4 the pre-release text; index 0 is the whole match.
  // All of them are read below, which is why fewer than five entries counts as invalid.
  std::vector<std::string> m = SemverPattern().FindSubmatch(TrimSpace(text));
  if (m.size() < 5) return out;
  std::optional<int64_t> major = parseVersionNumber(m[1]);
  std::optional<int64_t> minor = parseVersionNumber(m[2]);
  std::optional<int64_t> patch = parseVersionNumber(m[3]);
  // Nothing has been copied into the result yet, so one number too big for 64 bits makes the whole
  // version invalid and leaves no partial tuple behind.
  if (!major || !minor || !patch) return out;
  out.Major = *major;
  out.Minor = *minor;
  out.Patch = *patch;
  out.Prerelease = m[4];
  out.Valid = true;
  return out;
}

// Rebuilds the text from the parsed parts, so two spellings of one version come out identical. The
// string comparisons in CacheFresh, activeSnooze and EvaluateUpdateCheck lean on that. Text that
// doesn't parse gives an empty result whose Valid flag is unset.
NormalizedSemver NormalizeSemver(std::string_view text) {
  SemverTuple t = parseSemverTuple(text);
  if (!t.Valid) return {};
  std::string v =
      std::to_string(t.Major) + "." + std::to_string(t.Minor) + "." + std::to_string(t.Patch);
  if (!t.Prerelease.empty()) v += "-" + t.Prerelease;
  return {v, true};
}

bool isSemverNewer(std::string_view candidate, std::string_view current) {
  SemverTuple a = parseSemverTuple(candidate);
  SemverTuple b = parseSemverTuple(current);
  // Unparsable text on either side yields false, as do equal versions. A false result therefore
  // doesn't prove that the candidate is older.
  if (!a.Valid || !b.Valid) return false;
  if (a.Major != b.Major) return a.Major > b.Major;
  if (a.Minor != b.Minor) return a.Minor > b.Minor;
  if (a.Patch != b.Patch) return a.Patch > b.Patch;
  // With equal numbers a release outranks its pre-releases: 1.2.0 is newer than 1.2.0-rc.1, not
  // the other way round.
  if (a.Prerelease.empty()) return !b.Prerelease.empty();
  if (b.Prerelease.empty()) return false;
  // Plain byte order of the whole pre-release text.
  return a.Prerelease > b.Prerelease;
}

// ---- release download site ----------------------------------------------------------------------

std::string ReleaseDownloadOrigin(std::string_view environment, const BuildSettings& settings) {
  // Only the exact text "dev" selects the dev origin; any other value, the empty one included,
  // gets the prod origin.
  return environment == "dev" ? settings.ReleaseDownloadDevOrigin
                              : settings.ReleaseDownloadProdOrigin;
}

std::string updateManifestURL(std::string_view environment, const Getenv& getenv,
                              const BuildSettings& settings) {
  // The override is used whole, without kStableManifestPath appended, so it must be the full
  // manifest URL.
  if (std::string o = trimmedEnv(getenv, "ZELNOR_UPDATE_MANIFEST_URL"); !o.empty()) return o;
  return ReleaseDownloadOrigin(environment, settings) + std::string(kStableManifestPath);
}

// ---- downloader and clock -----------------------------------------------------------------------

UpdateHTTPResult defaultUpdateHTTPGet(const Context& ctx, const std::string& url) {
  // The URL's ending alone decides the size cap, the Accept header and the timeout. An override
  // URL that doesn't end in ".json" is fetched under the artifact limits.
  const bool manifest = ToLower(url).ends_with(".json");
  const int64_t cap = manifest ? kUpdateJSONMaxBytes : kUpdateArtifactMaxBytes;
  http::Request req;
  req.method = "GET";
  req.url = url;
  req.headers.Set("Accept", manifest ? "application/json" : "application/octet-stream");
  req.timeout = manifest ? std::chrono::milliseconds(kUpdateJSONTimeout)
                         : std::chrono::milliseconds(kUpdateArtifactTimeout);
  // One byte past the cap tells a body that is too large.
  req.max_response_bytes = cap + 1;
  // The redirect is refused as soon as its header block is seen.
  req.on_response_headers = [](const http::Response& r) -> Status {
    // A redirect status without a Location header is let through as an ordinary response, and the
    // caller then judges its status code.
    if (isRedirectStatus(r.status) && r.headers.Has("Location")) return errRedirectsDisabled();
    return Ok();
  };

  UpdateHTTPResult out;
  Result<http::Response> resp = http::DefaultClient().Send(ctx, req);
  if (!resp) {
    const http::TransportError* te = resp.error().As<http::TransportError>();
    // Tested before the ResponseReceived case, since a refused redirect also comes after response
    // headers and should keep its own error rather than be reported as unreadable or too large.
    if (resp.error().Is(errRedirectsDisabled())) {
      out.Err = errRedirectsDisabled();
      return out;
    }
    if (te != nullptr && te->ResponseReceived()) {
      out.StatusCode = te->status;
      // Both errors are wrapped, so a caller can match the general failure or the transport cause.
      // The status is kept because the headers did arrive.
      out.Err = Errorf("%w: %w", errUnreadableOrTooLarge(), resp.error());
      return out;
    }
    out.Err = resp.error();
    return out;
  }
  out.StatusCode = resp->status;
  // A body of exactly cap bytes is accepted, and one of cap + 1 is refused. StatusCode is already
  // set here and may be 200, so callers have to look at Err as well as the status.
  if (static_cast<int64_t>(resp->body.size()) > cap) {
    out.Err = errUnreadableOrTooLarge();
    return out;
  }
  // Bodies of non-200 answers are returned too, without an error.
  out.Body = std::move(resp->body);
  return out;
}

UpdateHTTPResult updateHTTPGet(const Context& ctx, const std::string& url) {
  // An attached but empty function counts as none, so the default downloader is used.
  if (const UpdateDownloader* d = ctx.Value(updateDownloaderKey()); d != nullptr && *d) {
    return (*d)(ctx, url);
  }
  return defaultUpdateHTTPGet(ctx, url);
}

Context WithUpdateDownloader(const Context& ctx, UpdateDownloader downloader) {
  return WithValue(ctx, updateDownloaderKey(), std::move(downloader));
}

Time UpdateNow(const Context& ctx) {
  // As with the downloader, an empty clock falls back to the system time. Both branches return
  // UTC.
  if (const Clock* c = ctx.Value(updateClockKey()); c != nullptr && *c) return (*c)().UTC();
  return Time::Now().UTC();
}

Context WithUpdateClock(const Context& ctx, Clock now) {
  return WithValue(ctx, updateClockKey(), std::move(now));
}

Result<std::string> parseStableManifestVersion(std::string_view body) {
  stableManifestHead head;
  json::ReadOptions read;
  // Reading is tolerant: repeated keys take the last value and text after the JSON value is
  // accepted. Only the schema number and the version are checked strictly.
  read.duplicates = json::Duplicates::kLastWins;
  read.allow_trailing = true;
  read.max_depth = 10000;
  Status st = json::Unmarshal(body, &head, json::kLenient, read);
  // Malformed JSON and a schema other than 1 share one error, so a new schema number makes this
  // code report a failed check.
  if (!st || head.SchemaVersion != 1) {
    return Fail(Error::New("invalid stable.json manifest"));
  }
  NormalizedSemver v = NormalizeSemver(head.Version);
  if (!v.Valid) return Fail(Error::New("invalid stable.json version"));
  // Returns the normalized form, which is what ends up in LatestVersion and is compared with the
  // snoozed version.
  return v.Version;
}

// ---- state file ---------------------------------------------------------------------------------

const json::Record<updateSnoozeState>& updateSnoozeState::JsonRecord() {
  // The names are the keys in the state file; renaming one means values already saved under the
  // old key are no longer found.
  static const auto& r = *new auto(json::Record<updateSnoozeState>("updateSnoozeState")
                                       .Field("version", &updateSnoozeState::Version)
                                       .Field("level", &updateSnoozeState::Level)
                                       .Field("snoozed_at", &updateSnoozeState::SnoozedAt)
                                       .Field("expires_at", &updateSnoozeState::ExpiresAt));
  return r;
}

const json::Record<updateStateFile>& updateStateFile::JsonRecord() {
  // Empty fields are left out of the file, so a missing key and a field at its default mean the
  // same thing.
  static const auto& r = *new auto(
      json::Record<updateStateFile>("updateStateFile")
          .Field("checked_at", &updateStateFile::CheckedAt, json::kOmitEmpty)
          .Field("status", &updateStateFile::Status, json::kOmitEmpty)
          .Field("current_version", &updateStateFile::CurrentVersion, json::kOmitEmpty)
          .Field("latest_version", &updateStateFile::LatestVersion, json::kOmitEmpty)
          .Field("last_seen_version", &updateStateFile::LastSeenVersion, json::kOmitEmpty)
          .Field("just_upgraded_from", &updateStateFile::JustUpgradedFrom, json::kOmitEmpty)
          .Field("disabled", &updateStateFile::Disabled, json::kOmitEmpty)
          .Field("auto_upgrade", &updateStateFile::AutoUpgrade, json::kOmitEmpty)
          .Field("snooze", &updateStateFile::Snooze, json::kOmitEmpty));
  return r;
}

Result<std::string> UpdateStatePath(const connection& cfg, const Getenv& getenv) {
  // The first source that applies wins: the override directory, then the directory of the profile
  // file, then a per-environment directory under the user's configuration. Reader and writer both
  // take their path from here, so they agree as long as cfg and getenv are the same.
  if (std::string dir = trimmedEnv(getenv, "ZELNOR_UPDATE_STATE_DIR"); !dir.empty()) {
    return dir + "/" + std::string(kUpdateStateFileName);
  }
  if (!cfg.profile.empty()) {
    return directoryOf(cfg.profile) + "/" + std::string(kUpdateStateFileName);
  }
  // An empty getenv is replaced by the process environment for this lookup only; the override
  // above simply reads as unset in that case.
  Result<std::string> base = UserConfigDir(getenv ? getenv : processGetenv());
  if (!base) return Fail(base.error());
  const std::string environment = cfg.environment.empty() ? "prod" : cfg.environment;
  return *base + "/zelnor/" + environment + "/" + std::string(kUpdateStateFileName);
}

UpdateStateRead ReadUpdateStateFile(const Context& ctx, std::string_view path) {
  Result<std::string> text = client::ReadPrivateFile(ctx, path);
  if (!text) return {};
  UpdateStateRead out;
  json::ReadOptions read;
  read.duplicates = json::Duplicates::kLastWins;
  // A parse failure returns a fresh result instead of the partly filled one, so callers see either
  // a whole state or the defaults with Found unset.
  if (Status st = json::Unmarshal(*text, &out.State, json::kLenient, read); !st) return {};
  out.Found = true;
  return out;
}

Status writeUpdateStateFile(const Context& ctx, std::string_view path,
                            const updateStateFile& state) {
  const std::string dir = directoryOf(path);
  if (Status st = client::EnsurePrivateDirectory(ctx, dir); !st) return Fail(st.error());
  // Staging happens inside the target's own directory, which has to exist first; this is why it is
  // ensured above.
  Result<std::string> staging = client::CreatePrivateTempDirectory(ctx, dir, ".update-");
  if (!staging) return Fail(staging.error());
  // From here on errors are kept in st instead of returned at once, so the staging file and
  // directory are removed on failure too.
  Status st = client::EnsurePrivateDirectory(ctx, *staging);
  if (st.ok()) st = SaveProfile(ctx, path, *staging, state);
  ::unlink((*staging + "/" + std::string(kStagingFileName)).c_str());
  ::rmdir(staging->c_str());
  // The results of the clean-up calls are ignored, so a leftover staging directory doesn't turn a
  // successful save into an error.
  return st;
}

// ---- versions of this installation --------------------------------------------------------------

std::string currentBinaryVersion(const Getenv& getenv, const BuildSettings& settings) {
  // An override that isn't a valid version is ignored and the built-in version is used.
  if (NormalizedSemver v = NormalizeSemver(trimmedEnv(getenv, "ZELNOR_UPDATE_CURRENT_VERSION"));
      v.Valid) {
    return v.Version;
  }
  const std::string built =
      settings.BuildVersion.empty() ? settings.Version : settings.BuildVersion;
  if (NormalizedSemver v = NormalizeSemver(built); v.Valid) return v.Version;
  // A build version that doesn't parse is returned as it stands. Since isSemverNewer is false for
  // it in both directions, no upgrade is offered for such a build.
  return built;
}

std::string EffectiveInstalledVersion(const Context& ctx, const connection& cfg,
                                      const Getenv& getenv, const BuildSettings& settings) {
  std::string running = currentBinaryVersion(getenv, settings);
  Result<std::string> path = UpdateStatePath(cfg, getenv);
  if (!path) return running;
  UpdateStateRead read = ReadUpdateStateFile(ctx, *path);
  if (!read.Found) return running;
  NormalizedSemver stored = NormalizeSemver(read.State.CurrentVersion);
  // The stored version wins only when strictly newer. With 1.5.0 stored, a running 1.4.0 reports
  // 1.5.0; with 1.3.0 stored it reports 1.4.0. An unparsable running version is kept as well.
  if (stored.Valid && isSemverNewer(stored.Version, running)) return stored.Version;
  return running;
}

// ---- evaluation ---------------------------------------------------------------------------------

ActiveSnooze activeSnooze(const std::optional<updateSnoozeState>& snooze, std::string_view target,
                          Time now) {
  if (!snooze || snooze->Version.empty() || snooze->Level <= 0) return {};
  // A snooze covers one version, so a different target isn't silenced by it. An empty target
  // matches whichever version was snoozed.
  if (!target.empty() && target != snooze->Version) return {};
  Result<Time> expires = Time::ParseRFC3339(snooze->ExpiresAt);
  // The expiry moment itself is already outside the snooze, and an unreadable expiry means no
  // snooze.
  if (!expires || !now.Before(*expires)) return {};
  ActiveSnooze out;
  out.Level = snooze->Level;
  // The label comes from the level alone, not from the stored times: 1 gives 24h, 2 gives 48h, 3
  // and above give 7d.
  out.Duration = snooze->Level <= 1 ? "24h" : snooze->Level == 2 ? "48h" : "7d";
  out.ExpiresAt = expires->UTC().FormatRFC3339();
  out.Active = true;
  return out;
}

bool ShouldSkipAutomaticUpdateCheck(const Getenv& getenv, const BuildSettings& settings) {
  // This variable and CI are read untrimmed, so any non-empty value skips the check, even "0",
  // "false" or a single space.
  if (!readEnv(getenv, "ZELNOR_NO_UPDATE_CHECK").empty()) return true;
  if (!readEnv(getenv, "CI").empty()) return true;
  // A manifest override allows checks for builds without a BuildVersion, but it comes after the
  // two opt-outs and can't undo them.
  if (!trimmedEnv(getenv, "ZELNOR_UPDATE_MANIFEST_URL").empty()) return false;
  return settings.BuildVersion.empty();
}

bool CacheFresh(const updateStateFile& state, std::string_view current, Time now) {
  // A cached result belongs to the version it was made for, so a change of installed version makes
  // it stale at once.
  if (state.CheckedAt.empty() || state.CurrentVersion != current) return false;
  Result<Time> checked = Time::ParseRFC3339(state.CheckedAt);
  if (!checked) return false;
  Duration window;
  if (state.Status == kUpdateStatusUpToDate) {
    window = std::chrono::hours(1);
  } else if (state.Status == kUpdateStatusCheckFailed) {
    window = std::chrono::minutes(15);
  } else if (state.Status == kUpdateStatusUpgradeAvailable) {
    window = std::chrono::hours(12);
  } else {
    // Any other status, including an empty one, has no lifetime and is stale.
    return false;
  }
  const Duration age = now.Sub(*checked);
  // A check time well in the future (a clock set back, a file from a skewed machine) would
  // otherwise be reused until that time comes: it is stale. A few minutes of skew are tolerated.
  if (age < -std::chrono::minutes(5)) return false;
  // The end of the window is exclusive: an up-to-date result is fresh at 59 minutes and stale at
  // exactly 60. A failed check is retried after 15 minutes.
  return age < window;
}

const json::Record<UpdateNotice>& UpdateNotice::JsonRecord() {
  // The fields without kOmitEmpty are written even when false or empty, so readers of the JSON can
  // count on those keys.
  static const auto& r =
      *new auto(json::Record<UpdateNotice>("UpdateNotice")
                    .Field("status", &UpdateNotice::Status)
                    .Field("update_available", &UpdateNotice::UpdateAvailable)
                    .Field("current_version", &UpdateNotice::CurrentVersion)
                    .Field("latest_version", &UpdateNotice::LatestVersion, json::kOmitEmpty)
                    .Field("previous_version", &UpdateNotice::PreviousVersion, json::kOmitEmpty)
                    .Field("environment", &UpdateNotice::Environment)
                    .Field("auto_upgrade", &UpdateNotice::AutoUpgrade)
                    .Field("disabled", &UpdateNotice::Disabled)
                    .Field("snooze_level", &UpdateNotice::SnoozeLevel, json::kOmitEmpty)
                    .Field("snooze_duration", &UpdateNotice::SnoozeDuration, json::kOmitEmpty)
                    .Field("snoozed_until", &UpdateNotice::SnoozedUntil, json::kOmitEmpty)
                    .Field("download_url", &UpdateNotice::DownloadURL)
                    .Field("upgrade_guide_url", &UpdateNotice::UpgradeGuideURL)
                    .Field("claude_guide_url", &UpdateNotice::ClaudeGuideURL)
                    .Field("cli_guide_url", &UpdateNotice::CLIGuideURL)
                    .Field("upgrade_command", &UpdateNotice::UpgradeCommand)
                    .Field("snooze_command", &UpdateNotice::SnoozeCommand)
                    .Field("never_command", &UpdateNotice::NeverCommand)
                    .Field("auto_upgrade_command", &UpdateNotice::AutoUpgradeCommand));
  return r;
}

UpdateNotice buildUpdateNotice(const connection& cfg, std::string_view current,
                               const updateStateFile& state, std::string_view status,
                               std::string_view previous, Time now, const BuildSettings& settings) {
  UpdateNotice n;
  n.Environment = cfg.environment.empty() ? "prod" : cfg.environment;
  const std::string origin = ReleaseDownloadOrigin(n.Environment, settings);
  n.Status = std::string(status);
  n.UpdateAvailable = status == kUpdateStatusUpgradeAvailable;
  // Matched against the recorded latest version, so callers must update state.LatestVersion before
  // building the notice.
  ActiveSnooze snooze = activeSnooze(state.Snooze, state.LatestVersion, now);
  // Only an available upgrade is turned into a snoozed one; other statuses stay as they are,
  // though an active snooze still fills the snooze fields below.
  if (n.Status == kUpdateStatusUpgradeAvailable && snooze.Active) {
    n.Status = std::string(kUpdateStatusSnoozed);
    n.UpdateAvailable = false;
  }
  // Runs after the snooze step, so disabled wins over snoozed. A just-finished upgrade is exempt
  // and is still announced.
  if (state.Disabled && n.Status != kUpdateStatusJustUpgraded) {
    n.Status = std::string(kUpdateStatusDisabled);
    n.UpdateAvailable = false;
  }
  n.CurrentVersion = std::string(current);
  n.LatestVersion = state.LatestVersion;
  n.PreviousVersion = std::string(previous);
  n.AutoUpgrade = state.AutoUpgrade;
  n.Disabled = state.Disabled;
  if (snooze.Active) {
    n.SnoozeLevel = snooze.Level;
    n.SnoozeDuration = snooze.Duration;
    n.SnoozedUntil = snooze.ExpiresAt;
  }
  n.DownloadURL = origin + "/downloads/";
  n.UpgradeGuideURL = origin + "/install/plugin.md";
  n.ClaudeGuideURL = origin + "/install/claude.md";
  n.CLIGuideURL = origin + "/install/cli.md";
  // The environment is spelled out in each command, so a follow-up run acts on the same
  // environment as this check.
  const std::string prefix = "zelnor --environment " + n.Environment + " plugin update-check ";
  n.UpgradeCommand = prefix + "--upgrade";
  n.SnoozeCommand = prefix + "--snooze";
  n.NeverCommand = prefix + "--never";
  n.AutoUpgradeCommand = prefix + "--auto-upgrade=true";
  return n;
}

// force clears the snooze and passes over both the disabled exit and the cache. cacheOnly rules
// out the download and still holds when force is set.
UpdateNotice EvaluateUpdateCheck(const Context& ctx, const connection& cfg, const Getenv& getenv,
                                 bool force, bool cacheOnly, const BuildSettings& settings) {
  // Taken once, so cache age, snooze expiry and the recorded check time all refer to the same
  // moment.
  const Time now = UpdateNow(ctx);
  const std::string current = EffectiveInstalledVersion(ctx, cfg, getenv, settings);
  Result<std::string> path = UpdateStatePath(cfg, getenv);
  updateStateFile state;
  // Without a usable path the check goes on from default state, and store() below does nothing.
  if (path) state = ReadUpdateStateFile(ctx, *path).State;
  // Captures state by reference, so the notice shows the fields as they are at the call; change
  // state first, then call it.
  auto notice = [&](std::string_view status, std::string_view previous = {}) {
    return buildUpdateNotice(cfg, current, state, status, previous, now, settings);
  };
  auto store = [&] {
    // A failed write is dropped on purpose: the caller still gets the notice, and the next run
    // works from the older file.
    if (path) (void)writeUpdateStateFile(ctx, *path, state);
  };

  // Cleared in memory only; the file keeps the snooze unless a later step reaches store().
  if (force) state.Snooze.reset();

  // An explicit JustUpgradedFrom takes precedence. Without one, an upgrade is inferred from the
  // last seen version: 1.4.0 seen before and 1.5.0 installed now gives 1.4.0.
  std::string previous(TrimSpace(state.JustUpgradedFrom));
  if (previous.empty() && !state.LastSeenVersion.empty() &&
      isSemverNewer(current, state.LastSeenVersion)) {
    previous = state.LastSeenVersion;
  }
  if (!previous.empty() && previous != current && isSemverNewer(current, previous)) {
    state.JustUpgradedFrom.clear();
    // Recording the current version and clearing JustUpgradedFrom makes the announcement a
    // one-time event once the write succeeds.
    state.LastSeenVersion = current;
    state.CurrentVersion = current;
    state.Snooze.reset();
    // If 1.5.0 is installed and the recorded latest is 1.5.0 or older, the old "upgrade available"
    // status would be wrong, so it is reset. A recorded 1.6.0 stays. CheckedAt isn't touched, so
    // the cache age still counts from the last download attempt.
    if (!isSemverNewer(state.LatestVersion, current)) {
      state.Status = std::string(kUpdateStatusUpToDate);
      state.LatestVersion = current;
    }
    store();
    return notice(kUpdateStatusJustUpgraded, previous);
  }
  // Sets the baseline for spotting a later upgrade; it reaches the file only if a step below
  // stores the state.
  if (state.LastSeenVersion.empty()) state.LastSeenVersion = current;

  // Placed after the upgrade detection, so an upgrade is announced even when checks are disabled.
  if (state.Disabled && !force) return notice(kUpdateStatusDisabled);

  const bool upgrade_known =
      state.Status == kUpdateStatusUpgradeAvailable && isSemverNewer(state.LatestVersion, current);
  if (!force && CacheFresh(state, current, now)) {
    // A cached "upgrade available" is repeated only while its version is still newer than the
    // installed one.
    if (state.Status == kUpdateStatusUpgradeAvailable && !upgrade_known) {
      return notice(kUpdateStatusUpToDate);
    }
    return notice(state.Status);
  }
  // Answers from a stale cache without touching the network or the file. With no known upgrade it
  // reports up to date, even if no check ever succeeded.
  if (cacheOnly) {
    return notice(upgrade_known ? kUpdateStatusUpgradeAvailable : kUpdateStatusUpToDate);
  }

  UpdateHTTPResult fetched =
      updateHTTPGet(ctx, updateManifestURL(cfg.environment, getenv, settings));
  // Set before the outcome is known, so failures are dated too and CacheFresh can hold back the
  // next attempt.
  state.CheckedAt = now.FormatRFC3339();
  state.CurrentVersion = current;
  // Starts as a failure, so a transport error, a status other than 200 and a bad manifest all end
  // in the same branch.
  Result<std::string> latest = Fail(Error::New("no pointer"));
  if (fetched.Err.IsNil() && fetched.StatusCode == 200) {
    latest = parseStableManifestVersion(fetched.Body);
  }
  if (!latest) {
    // LatestVersion and the snooze are left alone, so one failed download doesn't erase what
    // earlier checks found.
    state.Status = std::string(kUpdateStatusCheckFailed);
    store();
    return notice(kUpdateStatusCheckFailed);
  }
  state.LatestVersion = *latest;
  // A snooze on 1.5.0 ends as soon as the manifest names 1.6.0.
  if (state.Snooze && state.Snooze->Version != *latest) state.Snooze.reset();
  state.Status = std::string(isSemverNewer(*latest, current) ? kUpdateStatusUpgradeAvailable
                                                             : kUpdateStatusUpToDate);
  store();
  // The file keeps the plain result, while buildUpdateNotice may turn it into snoozed or disabled.
  // A cached upgrade can therefore show up again once its snooze runs out.
  return notice(state.Status);
}

}  // namespace zelnor::capabilitycli
