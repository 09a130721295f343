// The helpers that the files of update and its tests share, kept out of its public header
// update_check.h.
#pragma once

#include "zelnor/capabilitycli/update/update_check.h"

namespace zelnor::capabilitycli {

// The numbers and pre-release of a version text (trimmed, optional leading "v", build metadata
// ignored); Valid false when it does not match SemverPattern or a number does not fit 64 bits.
SemverTuple parseSemverTuple(std::string_view text);

// True when candidate is strictly newer than current. Pre-releases compare as plain bytes
// ("rc.9" is after "rc.10"); a release is newer than any pre-release of the same numbers; an
// invalid side gives false.
bool isSemverNewer(std::string_view candidate, std::string_view current);

// The pointer URL: trimmed ZELNOR_UPDATE_MANIFEST_URL when non-empty, else /downloads/stable.json
// on the environment's release download site. getenv may be empty.
std::string updateManifestURL(std::string_view environment, const Getenv& getenv,
                              const BuildSettings& settings = CompiledBuildSettings());

// One GET through the process's HTTP client. A URL whose lower-cased text ends in ".json" is sent
// with "Accept: application/json", 5 seconds and 65,536 bytes; any other with
// "Accept: application/octet-stream", 300 seconds and 128 MiB. Redirects are refused. The status is
// not judged.
UpdateHTTPResult defaultUpdateHTTPGet(const Context& ctx, const std::string& url);

// The downloader the context carries (defaultUpdateHTTPGet when none), applied to url.
UpdateHTTPResult updateHTTPGet(const Context& ctx, const std::string& url);

// The normalised version of a release pointer body: its first JSON value must decode with
// schema_version 1 ("invalid stable.json manifest") and a valid version ("invalid stable.json
// version"). Member names match without regard to case; other members are ignored.
Result<std::string> parseStableManifestVersion(std::string_view body);

// Replaces the file at path by the state, staged in a new private ".update-*" directory beside it.
// An existing file that is not a private regular file is never overwritten.
Status writeUpdateStateFile(const Context& ctx, std::string_view path,
                            const updateStateFile& state);

// The running executable's version: a valid ZELNOR_UPDATE_CURRENT_VERSION, else BuildVersion (or
// Version) normalised when valid, as written when not.
std::string currentBinaryVersion(const Getenv& getenv,
                                 const BuildSettings& settings = CompiledBuildSettings());

// Whether the snooze is in force for target (any version when target is empty) at now.
ActiveSnooze activeSnooze(const std::optional<updateSnoozeState>& snooze, std::string_view target,
                          Time now);

UpdateNotice buildUpdateNotice(const connection& cfg, std::string_view current,
                               const updateStateFile& state, std::string_view status,
                               std::string_view previous, Time now,
                               const BuildSettings& settings = CompiledBuildSettings());

}  // namespace zelnor::capabilitycli
