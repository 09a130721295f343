/*
 * Table-driven checks of the plain functions behind the task facts: custom avatars, brand content,
 * platform names and resource paths, plus the decoding of stored post payloads. A table row pairs
 * an input with the answer expected, and the loops print the row's input or name so that a failure
 * can be traced to its row. No database is opened: the payload cases hand column values straight
 * to the decoder through which the social evidence walk reads its targets.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/accounts/taskcentre/facts.h"
#include "zelnor/database/accounts/taskcentre/facts_internal.h"
#include "zelnor/database/accounts/taskcentre/social_evidence_internal.h"
#include "zelnor/database/publishing/socialpublisher/json_columns.h"
#include "zelnor/orm/value.h"

namespace zelnor::database {
namespace {

TEST(TaskRulesTest, CustomAvatar) {
  struct Case {
    int64_t uid;
    std::string path;
    bool custom;
  };
  // The uid decides rows under a creator folder: creator/42/avatar/me.png counts for 42 but not
  // for 43. Empty, "." and ".." segments, a query, a fragment, a backslash and a leading slash
  // each turn an upload path into a non-match. The row with an embedded NUL passes the length 15
  // explicitly, since converting the bare literal would stop at "uploads/me" and test another
  // path.
  for (const Case& c : std::vector<Case>{
           {42, "zelnor/creator/42/avatar/me.png", true},
           {43, "zelnor/creator/42/avatar/me.png", false},
           {42, "  creator/42/avatar/me.png  ", true},
           {42, "creator/42/avatar/provisioned-1.png", false},
           {42, "creator/42/avatar/", false},
           {42, "creator/42/avatar", false},
           {42, "creator/42/banner/me.png", false},
           {42, "creator/7/avatar/me.png", false},
           {42, "uploads/me.png", true},
           {42, "uploads//me.png", false},
           {42, "uploads/me.png/", false},
           {42, "uploads/./me.png", false},
           {42, "uploads/x/../me.png", false},
           {42, "uploads/me.png?x=1", false},
           {42, "uploads/me.png#top", false},
           {42, "uploads\\me.png", false},
           {42, std::string("uploads/me\0.png", 15), false},
           {42, "c:me.png", false},
           {42, "../me.png", false},
           {42, "/uploads/me.png", false},
           {42, "", false},
           {42, "   ", false},
           {42, ".", false},
           {42, "..", false},
           {42, "home/avatar-default.png", false},
           {42, "zelnor/home/avatar-default.png", false},
           {42, "zelnor/zelnor/x.png", true},
       }) {
    EXPECT_EQ(taskProfileHasCustomAvatar(c.uid, c.path), c.custom) << c.uid << " " << c.path;
  }
}

TEST(TaskRulesTest, BrandContent) {
  struct Case {
    const char* name;
    std::string logos, palettes, fonts;
    bool valid;
  };
  // One usable entry in one of the three lists is enough, so most rows fill a single column.
  // Colour lengths are counted with the "#" after trimming: 4, 7 and 9 characters pass, while
  // "#abcd" with 5 does not. Entries of the wrong type are passed over without spoiling a good
  // neighbour, as in the row where url is 5 but the next logo has a path.
  for (const Case& c : std::vector<Case>{
           {"nothing", "", "", "", false},
           {"undecodable", "{", "[", "nope", false},
           {"logo url", R"([{"url":" x "}])", "", "", true},
           {"logo blank fields", R"([{"url":" ","path":"","oss_key":"\t"}])", "", "", false},
           {"logo key in other case", R"([{"OSS_Key":"k"}])", "", "", true},
           {"logo wrong type skipped", R"([{"url":5},{"path":"p"}])", "", "", true},
           {"logo wrong type only", R"([{"url":5},7,"x"])", "", "", false},
           {"logos not a list", R"({"url":"x"})", "", "", false},
           {"three-digit colour", "", R"([{"colors":[{"hex":"#abc"}]}])", "", true},
           {"seven", "", R"([{"colors":[{"hex":" #aabbcc "}]}])", "", true},
           {"nine", "", R"([{"colors":[{"hex":"#aabbccdd"}]}])", "", true},
           {"no hash", "", R"([{"colors":[{"hex":"aabbcc"}]}])", "", false},
           {"five in all", "", R"([{"colors":[{"hex":"#abcd"}]}])", "", false},
           {"colour keys in other case", "", R"([{"COLORS":[{"Hex":"#fff"}]}])", "", true},
           {"colour of wrong type", "", R"([{"colors":[{"hex":123}]},{"colors":"x"}])", "", false},
           {"font", "", "", R"([{"family":"Inter"}])", true},
           {"blank font", "", "", R"([{"family":"  "}])", false},
           {"font key case", "", "", R"([{"FAMILY":"Inter"}])", true},
       }) {
    EXPECT_EQ(TaskBrandContentValid(c.logos, c.palettes, c.fonts), c.valid) << c.name;
  }
}

TEST(TaskRulesTest, PlatformTable) {
  // Case, outer blanks and a single separator do not matter, but the separator is not simply
  // dropped for each name: "twitter-x" is known and "twitterx" is not. A name outside the table
  // gives an empty key rather than an error.
  for (const auto& [name, key] : std::vector<std::pair<std::string, std::string>>{
           {"x", "platform:twitter"},
           {" Twitter ", "platform:twitter"},
           {"twitter-x", "platform:twitter"},
           {"X Twitter", "platform:twitter"},
           {"fb", "platform:facebook"},
           {"FaceBook", "platform:facebook"},
           {"IG", "platform:instagram"},
           {"instagram", "platform:instagram"},
           {"yt", "platform:youtube"},
           {"You Tube", "platform:youtube"},
           {"you-tube", "platform:youtube"},
           {"TikTok", "platform:tiktok"},
           {"tik-tok", "platform:tiktok"},
           {"tik tok", "platform:tiktok"},
           {"linkedin", ""},
           {"", ""},
           {"tik__tok", ""},
           {"twitterx", ""},
       }) {
    EXPECT_EQ(TaskSocialPlatformEvidence(name), key) << name;
  }
}

TEST(TaskRulesTest, ResourcePath) {
  // In the second row the blanks are trimmed, the scheme is compared in lower case, the query and
  // fragment are left out, and "/videos/a%20b.mp4" is decoded and loses its slash. The URL without
  // a host and the ftp one come back whole, because only http and https with a host are taken
  // apart.
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"https://cdn.example.com/videos/a.mp4", "videos/a.mp4"},
           {" HTTP://cdn.example.com/videos/a%20b.mp4?x=1#f ", "videos/a b.mp4"},
           {"https://cdn.example.com/v/%E4%B8%AD.mp4", "v/中.mp4"},
           {"https://cdn.example.com", ""},
           {"https:///videos/a.mp4", "https:///videos/a.mp4"},
           {"ftp://cdn.example.com/videos/a.mp4", "ftp://cdn.example.com/videos/a.mp4"},
           {"  projects/p1/a.mp4  ", "projects/p1/a.mp4"},
           {"s3:key", "s3:key"},
       }) {
    EXPECT_EQ(taskResourcePath(in), out) << in;
  }
}

// What the walk relies on of the post payload's column decoder.
TEST(TaskRulesTest, PostPayloadDecoder) {
  for (const orm::Value& blank :
       {orm::Value::Null(), orm::Value::Text(""), orm::Value::Text("  "), orm::Value::Bytes("")}) {
    SocialPostPayload p;
    // Title and media are filled beforehand so that the checks below prove that a blank column
    // resets the payload instead of leaving old content in place.
    p.Title = "kept?";
    p.Media.items.push_back(SocialPostMedia{.ResourceID = "x"});
    ZELNOR_ASSERT_OK(orm::ColumnType<SocialPostPayload>::Scan(blank, &p));
    EXPECT_EQ(p.Title, "");
    EXPECT_TRUE(p.Media.items.empty());
  }
  SocialPostPayload p;
  ZELNOR_ASSERT_OK(orm::ColumnType<SocialPostPayload>::Scan(
      orm::Value::Text(
          R"({"media":[{"resource_id":" b ","media_type":" VIDEO ","sort_order":2},)"
          R"({"resource_id":"a","resource_version_id":" v1 ","media_type":"video",)"
          R"("sort_order":1},{"resource_id":"c","media_type":"Image","sort_order":1}]})"),
      &p));
  // A fatal check, because the lines below index three items and would read past the end of a
  // shorter list.
  ASSERT_EQ(p.Media.items.size(), 3u);
  // Stable by sort_order (a before c, as stored), renumbered from 0, ids and types normalised.
  EXPECT_EQ(p.Media.items[0], (SocialPostMedia{"a", "v1", "video", 0}));
  EXPECT_EQ(p.Media.items[1], (SocialPostMedia{"c", "", "image", 1}));
  // Item b had sort_order 2 and keeps index 2 only because two items precede it. The lower-cased
  // "video" matters to the evidence walk, which compares the media type exactly.
  EXPECT_EQ(p.Media.items[2], (SocialPostMedia{"b", "", "video", 2}));
}

}  // namespace
}  // namespace zelnor::database
