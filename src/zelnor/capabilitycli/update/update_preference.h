// Update reminder preferences and the update command.
//
//   Result<UpdateNotice> n = ApplyUpdatePreference(ctx, conn, getenv, "snooze", "1.4.0", {});
//
// Actions: "status" (no write), "never"/"disable", "enable", "snooze" (a ladder per version: 24
// hours, 48 hours, then 7 days) and "auto_upgrade"; each other action writes the whole state once.
//
// `update-check` / `plugin update-check` check for a newer release, `update` / `plugin update` (the
// same command with --upgrade in front) install it, and the preference flags change the reminders;
// every success prints the update notice.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/capabilitycli/core/connection.h"
#include "zelnor/capabilitycli/core/envelope.h"
#include "zelnor/capabilitycli/update/update_check.h"

namespace zelnor::capabilitycli {

inline constexpr std::string_view kUpdateCheckUsage =
    "Usage: zelnor plugin update-check [--force] [--upgrade] [--snooze [--target-version VER]] "
    "[--never|--disable] [--enable] [--auto-upgrade=true|false]";

// "no release is known to snooze": a snooze without a target while no check has announced a
// release (the state holds no latest version); nothing is stored.
extern const Error errNoReleaseToSnooze;

// How the update command reports errNoReleaseToSnooze (exit 2, INVALID_ARGUMENT).
inline constexpr std::string_view kNoReleaseToSnoozeMessage =
    "No release is known to snooze: no update check has completed yet. Run zelnor plugin "
    "update-check, or give --target-version";

// One preference action on the update state; the notice that results. Write errors come back as
// they are; an unknown action (also "upgrade" and "update") is "unsupported update preference
// action"; a snooze of no known release is errNoReleaseToSnooze.
Result<UpdateNotice> ApplyUpdatePreference(const Context& ctx, const connection& cfg,
                                           const Getenv& getenv, std::string_view action,
                                           std::string_view targetVersion,
                                           std::optional<bool> autoUpgrade,
                                           const BuildSettings& settings = CompiledBuildSettings());

// `plugin update-check [connection flags] [--force] [--upgrade] [--snooze [--target-version VER]]
// [--never|--disable] [--enable] [--auto-upgrade=true|false]`; exit 0, 2 or 6.
int UpdateCheckCommand(const Context& ctx, std::span<const std::string> args, const Writer& out,
                       const Writer& errOut, connection conn, const Getenv& getenv,
                       const BuildSettings& settings = CompiledBuildSettings());

}  // namespace zelnor::capabilitycli
