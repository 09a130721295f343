// The files of the guide tool compiled into the program: the five topic guides under guides/ and
// the fixed texts under texts/ (each ends with one line feed).
#pragma once

#include <span>
#include <string_view>

namespace zelnor::capabilitymcp {

struct EmbeddedGuidanceFile {
  std::string_view path;  // "guides/tasks.md", "texts/safety.md", ...
  bool folder = false;
  std::string_view data;
};

std::span<const EmbeddedGuidanceFile> EmbeddedGuidanceFiles();

}  // namespace zelnor::capabilitymcp
