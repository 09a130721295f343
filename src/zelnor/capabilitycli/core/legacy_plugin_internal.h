// The helpers that the files of core and its tests share, kept out of its public header
// legacy_plugin.h.
#pragma once

#include "zelnor/capabilitycli/core/legacy_plugin.h"

namespace zelnor::capabilitycli {

// The folder Codex loads: "local" when present, else the greatest by compareCachedVersions (the
// first of equals); empty when there is none.
std::string activeCachedVersion(const std::vector<std::string>& names);

// -1, 0 or 1: by number triple when both names parse (versionBefore's rule), else byte-wise.
int compareCachedVersions(std::string_view a, std::string_view b);

// Whether version (cut at "+" and "-", then exactly three decimal numbers) lies before minimum.
VersionBefore versionBefore(std::string_view version, std::string_view minimum);

// The text before the first line feed, trimmed, cut to 300 bytes.
std::string firstLine(std::string_view bytes);

}  // namespace zelnor::capabilitycli
