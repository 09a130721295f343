// State of the templates, gallery and TV channel stores set up once, before any operation runs: the
// escaper of LIKE patterns of template search, the search aliases of TV tabs and the display
// labels of gallery categories.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zelnor::database {

// Escapes a keyword for a LIKE pattern with the default escape character: "\" becomes "\\", "%"
// becomes "\%", "_" becomes "\_"; each input character is replaced once, left to right.
struct LikeEscaper {
  std::string Replace(std::string_view s) const;
};
inline constexpr LikeEscaper templateSearchLikeEscaper{};

// TV tab key -> extra search words. Empty.
const std::map<std::string, std::vector<std::string>>& TVSearchAliases();

// Gallery category key -> its two display labels, English first and Chinese second.
const std::map<std::string, std::array<std::string, 2>>& GalleryPublicLabels();

}  // namespace zelnor::database
