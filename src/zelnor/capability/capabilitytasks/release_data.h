// The two delivery release descriptions of the task package (dev and prod), compiled in from
// release/*.json.
#pragma once

#include <span>
#include <string_view>

namespace zelnor::capabilitytasks {

struct EmbeddedRelease {
  std::string_view path;  // "dev.json" or "prod.json"
  bool folder = false;
  std::string_view data;
};

std::span<const EmbeddedRelease> EmbeddedReleases();

}  // namespace zelnor::capabilitytasks
