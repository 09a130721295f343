/*
 * Keeps the user's reminder choices in the update state and runs the update command on top of
 * them. ApplyUpdatePreference reads the state, changes it in memory, writes it back at most once
 * and builds the notice from that same copy. UpdateCheckCommand parses the flags, settles the
 * connection and rejects conflicting flags, then takes one path: an upgrade, one preference action
 * or a check. A snooze without a target runs a check first, because a snooze is tied to a version.
 */
#include "zelnor/capabilitycli/update/update_preference.h"

#include <chrono>
#include <memory>

#include "zelnor/base/flags.h"
#include "zelnor/base/strings.h"
#include "zelnor/capabilitycli/core/environments.h"
#include "zelnor/capabilitycli/core/usage.h"
#include "zelnor/capabilitycli/update/self_upgrade.h"
#include "zelnor/capabilitycli/update/update_check_internal.h"

namespace zelnor::capabilitycli {

const Error errNoReleaseToSnooze = Error::New("no release is known to snooze");

namespace {

// Level 1 gives 24 hours, 2 gives 48 and 3 or more gives 168. Zero and negative levels fall into
// the first step, so the result is at least a day.
Duration preferenceSnoozeDuration(int64_t level) {
  using std::chrono::hours;
  if (level <= 1) return hours(24);
  if (level == 2) return hours(48);
  return hours(24 * 7);
}

// A state with no recorded status reads as up to date, so the notice has a status to show.
std::string preferenceStoredStatus(const updateStateFile& state) {
  return state.Status.empty() ? std::string(kUpdateStatusUpToDate) : state.Status;
}

}  // namespace

Result<UpdateNotice> ApplyUpdatePreference(const Context& ctx, const connection& cfg,
                                           const Getenv& getenv, std::string_view action,
                                           std::string_view targetVersion,
                                           std::optional<bool> autoUpgrade,
                                           const BuildSettings& settings) {
  // Read once, so that the start of a snooze, its end and the notice share the same instant.
  const Time now = UpdateNow(ctx);
  const std::string current = EffectiveInstalledVersion(ctx, cfg, getenv, settings);
  Result<std::string> path = UpdateStatePath(cfg, getenv);
  if (!path) return Fail(path.error());
  updateStateFile state = ReadUpdateStateFile(ctx, *path).State;
  // Fills only a gap. With "status" the filled value stays in memory, since that action returns
  // before any write.
  if (state.LastSeenVersion.empty()) state.LastSeenVersion = current;

  // Both helpers capture the state by reference, so they see it as it is when called: each branch
  // must finish its changes first.
  auto notice = [&](std::string_view status) {
    return buildUpdateNotice(cfg, current, state, status, {}, now, settings);
  };
  auto store = [&]() -> Status { return writeUpdateStateFile(ctx, *path, state); };

  if (action == "status") return notice(preferenceStoredStatus(state));
  if (action == "never" || action == "disable") {
    // Only the flag changes. The stored status and any snooze stay, so "enable" can show the
    // earlier status again.
    state.Disabled = true;
    if (Status s = store(); !s) return Fail(s.error());
    return notice(kUpdateStatusDisabled);
  }
  if (action == "enable") {
    state.Disabled = false;
    // Dropping the snooze also drops its level, so the next snooze starts again at 24 hours.
    state.Snooze.reset();
    if (Status s = store(); !s) return Fail(s.error());
    return notice(preferenceStoredStatus(state));
  }
  if (action == "snooze") {
    std::string version(TrimSpace(targetVersion));
    if (version.empty()) version = state.LatestVersion;
    // Normalized before the comparison with the stored snooze, so that two spellings of one
    // version climb the same ladder. Text that is no valid version is kept as written.
    if (NormalizedSemver n = NormalizeSemver(version); n.Valid) version = n.Version;
    // The installed version is no release to be reminded of: without one that a check announced
    // (or the caller named) there is nothing to snooze, and the state stays as it is.
    if (version.empty()) return Fail(errNoReleaseToSnooze);
    int64_t level = 1;
    // Repeating a snooze of 1.4.0 stores level 1, then 2, then 3, where it stays. Another version
    // starts at 1. The end of the earlier snooze is not looked at, so a repeat climbs even while
    // that one still runs.
    if (state.Snooze && state.Snooze->Version == version && state.Snooze->Level > 0) {
      level = std::min<int64_t>(state.Snooze->Level + 1, 3);
    }
    // Replaces the earlier snooze: the new period counts from now and is not added to the time
    // that was left.
    state.Snooze = updateSnoozeState{version, level, now.FormatRFC3339(),
                                     now.Add(preferenceSnoozeDuration(level)).FormatRFC3339()};
    if (state.LatestVersion.empty()) state.LatestVersion = version;
    // Compares the recorded latest version, which may differ from the snoozed one. The stored
    // status says that an upgrade is available, while the returned notice says snoozed.
    if (isSemverNewer(state.LatestVersion, current)) {
      state.Status = std::string(kUpdateStatusUpgradeAvailable);
    }
    if (Status s = store(); !s) return Fail(s.error());
    return notice(kUpdateStatusSnoozed);
  }
  if (action == "auto_upgrade") {
    // Without a value the action turns auto-upgrade on. Turning it on also lifts a disable and a
    // snooze; turning it off leaves both as they are.
    state.AutoUpgrade = autoUpgrade.value_or(true);
    if (state.AutoUpgrade) {
      state.Disabled = false;
      state.Snooze.reset();
    }
    if (Status s = store(); !s) return Fail(s.error());
    return notice(preferenceStoredStatus(state));
  }
  return Fail(Error::New("unsupported update preference action"));
}

int UpdateCheckCommand(const Context& ctx, std::span<const std::string> args, const Writer& out,
                       const Writer& errOut, connection conn, const Getenv& getenv,
                       const BuildSettings& settings) {
  bool force = false, upgrade = false, snooze = false, never = false, disable = false,
       enable = false;
  // Auto-upgrade is read as text because empty means "not given", which a bool could not tell from
  // "false".
  std::string targetVersion, autoUpgrade;
  std::unique_ptr<FlagSet> set = Flags("plugin.update-check");
  conn.flags(*set);
  set->Bool("force", &force, "bypass cache and snooze to check remote stable.json");
  set->Bool("upgrade", &upgrade,
            "download, verify SHA-256, and update the local Zelnor Plugin/CLI in place");
  set->Bool("snooze", &snooze, "snooze update prompt with escalating backoff (24h, 48h, 7d)");
  set->String("target-version", &targetVersion, "optional target version to snooze");
  set->Bool("never", &never, "disable future update prompts");
  set->Bool("disable", &disable, "disable future update prompts");
  set->Bool("enable", &enable, "re-enable update prompts and clear snooze");
  set->String("auto-upgrade", &autoUpgrade, "set auto-upgrade preference (true or false)");
  Status parsed = set->Parse(args);
  // Help is tested before the general parse failure, which would otherwise report it as a usage
  // error.
  if (!parsed && parsed.error().Is(ErrHelp)) {
    if (!out || !out(UsageText())) return kExitOutput;
    return kExitOK;
  }
  if (!parsed || !set->Args().empty()) {
    return WriteError(errOut, kExitUsage, "INVALID_ARGUMENT", kUpdateCheckUsage);
  }
  if (Status st = ValidateCompiledSelection(conn, settings); !st) {
    return ConfigurationFailure(errOut, st.error());
  }
  if (conn.environment != "dev" && conn.environment != "pre" && conn.environment != "prod") {
    return ConfigurationFailure(
        errOut, Error::New("Choose --environment dev, pre or prod (or ZELNOR_ENVIRONMENT); no "
                           "environment fallback is allowed"));
  }
  if (conn.injectedKey.empty() && !conn.configPath.empty()) {
    if (Status st = ConfigureEnvironment(conn, settings, getenv); !st) {
      return ConfigurationFailure(errOut, st.error());
    }
  }

  // --never and --disable count as one action, so giving both passes. --force counts too: --force
  // --snooze makes 2 and is refused.
  const int actions = int(force) + int(upgrade) + int(snooze) + int(never || disable) +
                      int(enable) + int(!autoUpgrade.empty());
  if (actions > 1) {
    return WriteError(
        errOut, kExitUsage, "INVALID_ARGUMENT",
        "Specify at most one action flag (--force, --upgrade, --snooze, --never, --enable, "
        "or --auto-upgrade)");
  }
  if (!autoUpgrade.empty() && autoUpgrade != "true" && autoUpgrade != "false") {
    return WriteError(errOut, kExitUsage, "INVALID_ARGUMENT",
                      "--auto-upgrade must be true or false");
  }
  if (!targetVersion.empty() && !snooze) {
    return WriteError(errOut, kExitUsage, "INVALID_ARGUMENT",
                      "--target-version is only valid with --snooze");
  }
  // Checked here because ApplyUpdatePreference would store an invalid version as plain text.
  if (!targetVersion.empty() && !NormalizeSemver(targetVersion).Valid) {
    return WriteError(errOut, kExitUsage, "INVALID_ARGUMENT",
                      "--target-version must be a valid semantic version");
  }

  auto preference = [&](std::string_view action, std::string_view target, std::optional<bool> flag,
                        std::string_view failure) {
    Result<UpdateNotice> n =
        ApplyUpdatePreference(ctx, conn, getenv, action, target, flag, settings);
    // Must come before the general failure: this case is a usage error with advice, while other
    // errors are reported with the caller's text as a failed write.
    if (!n && n.error().Is(errNoReleaseToSnooze)) {
      return WriteError(errOut, kExitUsage, "INVALID_ARGUMENT", kNoReleaseToSnoozeMessage);
    }
    if (!n) return WriteError(errOut, kExitOutput, "OUTPUT_FAILED", failure);
    return Write(out, errOut, *n);
  };
  if (upgrade) {
    Result<UpdateNotice> n = PerformSelfUpgrade(ctx, conn, getenv, settings);
    if (!n) return WriteError(errOut, kExitOutput, "UPGRADE_FAILED", n.error().Text());
    return Write(out, errOut, *n);
  }
  if (snooze) {
    // The check may yield no version either. ApplyUpdatePreference then tries the stored latest
    // version and, if that is empty too, returns errNoReleaseToSnooze.
    std::string target = targetVersion;
    if (target.empty()) {
      target = EvaluateUpdateCheck(ctx, conn, getenv, false, false, settings).LatestVersion;
    }
    return preference("snooze", target, std::nullopt, "Cannot save update snooze state");
  }
  if (never || disable) {
    return preference("never", "", std::nullopt, "Cannot save update preference");
  }
  if (enable) return preference("enable", "", std::nullopt, "Cannot save update preference");
  if (!autoUpgrade.empty()) {
    return preference("auto_upgrade", "", autoUpgrade == "true",
                      "Cannot save auto-upgrade preference");
  }
  // Reached with --force alone or with no action flag.
  return Write(out, errOut, EvaluateUpdateCheck(ctx, conn, getenv, force, false, settings));
}

}  // namespace zelnor::capabilitycli
