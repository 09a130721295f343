/*
 * Pins the output of the LIKE escaper and the contents of the gallery label table, so a changed
 * label or key fails here.
 */
#include "zelnor/database/publishing/templaterecords/state.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace zelnor::database {
namespace {

TEST(LikeEscaperTest, EscapesBackslashPercentAndUnderscoreOnce) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The strings are C++ literals, so each backslash is doubled: "\\%" is the two characters \% and
  // its expected result is the four characters \\\%. The last case mixes in multi-byte text, which
  // must come through unchanged around the escaped underscore.
  const Case cases[] = {
      {"", ""},           {"plain words", "plain words"}, {"100%", "100\\%"},
      {"a_b", "a\\_b"},   {"c:\\dir", "c:\\\\dir"},       {"50%_off\\now", "50\\%\\_off\\\\now"},
      {"\\%", "\\\\\\%"}, {"%%__", "\\%\\%\\_\\_"},       {"营销_广告", "营销\\_广告"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(templateSearchLikeEscaper.Replace(c.in), c.want) << c.in;
  }
}

TEST(GalleryStateTest, PublicLabels) {
  const auto& labels = GalleryPublicLabels();
  // The size is checked first, so a label added to the table without a line below fails too.
  ASSERT_EQ(labels.size(), 8u);
  using Labels = std::array<std::string, 2>;
  EXPECT_EQ(labels.at("marketing_ads"), (Labels{"Marketing Ads", "营销广告"}));
  EXPECT_EQ(labels.at("cinematic_story"), (Labels{"Cinematic Story", "横屏剧情"}));
  EXPECT_EQ(labels.at("drama_story"), (Labels{"Micro Drama", "微短剧"}));
  EXPECT_EQ(labels.at("ugc_shorts"), (Labels{"UGC Shorts", "电商社媒"}));
  EXPECT_EQ(labels.at("explainer_avatar"), (Labels{"Explainer Avatar", "解说与数字人"}));
  EXPECT_EQ(labels.at("website"), (Labels{"Design Website Elements", "网页设计素材"}));
  EXPECT_EQ(labels.at("video"), (Labels{"Video", "视频"}));
  EXPECT_EQ(labels.at("image"), (Labels{"Image", "图片"}));
  EXPECT_TRUE(TVSearchAliases().empty());
}

}  // namespace
}  // namespace zelnor::database
