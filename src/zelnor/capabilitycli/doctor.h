// `zelnor doctor`: one JSON report on whether the installation can work. It checks, in this order,
// the environment tuple, the command-line profile, the plugin-only profile (managed mode only),
// legacy Codex plugin installs or a shadowing Codex server entry, the update state and the
// service's OAuth protected-resource metadata, and writes every finding as a check ("pass", "warn"
// or "fail"). It exits 0 whatever it finds; only usage and configuration errors end it with 2 and
// an unwritable report with 6.
//
// It changes no setting. Its only effects are those of what it calls: the profile directory chain
// is created owner-only when missing, the profile's lock files are created empty when missing (and
// each lock is held only for an instant), the update check may fetch the release pointer and record
// it, Codex is asked once for its configured server, and one HTTPS GET without credentials probes
// the metadata document (5 seconds, no redirect followed, 64 KiB of body read).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/json/value.h"
#include "zelnor/capabilitycli/core/connection.h"
#include "zelnor/capabilitycli/core/envelope.h"
#include "zelnor/capabilitycli/core/environments.h"

namespace zelnor::json {
template <class R>
class Record;
}  // namespace zelnor::json

namespace zelnor::capabilitycli {

inline constexpr std::string_view kDoctorUsage =
    "Usage: zelnor doctor [--offline] [--codex-home DIR] [--codex-bin PATH]";
inline constexpr int64_t kMetadataProbeMaxBytes = 65536;
inline constexpr std::chrono::seconds kMetadataProbeTimeout{5};

// One line of the check list.
struct doctorCheck {
  std::string Name;
  std::string Status;  // "pass", "warn" or "fail"
  std::string Summary;

  static const json::Record<doctorCheck>& JsonRecord();
};

// The metadata probe of an MCP URL: the "upstream" report and its check (upstream_metadata).
struct MetadataProbe {
  json::Value Report;
  doctorCheck Check;
};

}  // namespace zelnor::capabilitycli
