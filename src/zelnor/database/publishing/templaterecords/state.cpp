/*
 * Holds the keyword escaper of template search and two lookup tables. The tables are built on
 * first call, shared read-only and never destroyed.
 */
#include "zelnor/database/publishing/templaterecords/state.h"

namespace zelnor::database {

// Works byte by byte in one pass, so added backslashes are not escaped again: 50%_ becomes 50\%\_.
// UTF-8 text passes unharmed, since the bytes of its multi-byte characters never equal these three
// ASCII characters.
std::string LikeEscaper::Replace(std::string_view s) const {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

const std::map<std::string, std::vector<std::string>>& TVSearchAliases() {
  static const auto* aliases = new std::map<std::string, std::vector<std::string>>();
  return *aliases;
}

const std::map<std::string, std::array<std::string, 2>>& GalleryPublicLabels() {
  static const auto* labels = new std::map<std::string, std::array<std::string, 2>>{
      {"marketing_ads", {"Marketing Ads", "营销广告"}},
      {"cinematic_story", {"Cinematic Story", "横屏剧情"}},
      {"drama_story", {"Micro Drama", "微短剧"}},
      {"ugc_shorts", {"UGC Shorts", "电商社媒"}},
      {"explainer_avatar", {"Explainer Avatar", "解说与数字人"}},
      {"website", {"Design Website Elements", "网页设计素材"}},
      {"video", {"Video", "视频"}},
      {"image", {"Image", "图片"}},
  };
  return *labels;
}

}  // namespace zelnor::database
