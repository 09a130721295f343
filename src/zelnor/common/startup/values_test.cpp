/*
 * Checks the start-up values through the accessors of values_internal.h: sample texts against the
 * patterns, the sizes of the word sets, the form of the process identity, and the dconf texts
 * before and after they are set. These values are shared by the whole process, so a test that
 * changes one has to put it back.
 */
#include "zelnor/common/startup/values.h"

#include <gtest/gtest.h>

#include "zelnor/base/ids.h"
#include "zelnor/common/startup/values_internal.h"

namespace zelnor::common::startup {
namespace {

TEST(StartupValues, PatternsCompileAndMatch) {
  types::Init();
  guidanceconfig::Init();
  videoeditorbinding::Init();
  playback::Init();
  youtubematerialize::Init();
  localdconf::Init();

  struct Case {
    const Regex& pattern;
    const char* text;
    bool match;
  };
  // The longest host label allowed. It must outlive the table below, which keeps just a pointer to
  // its characters.
  const std::string label63(63, 'a');
  const Case cases[] = {
      {types::remotionProjectPath(), "src/video/index.tsx", true},
      {types::remotionProjectPath(), "src//index.tsx", false},
      {types::remotionCompositionID(), "Main-Comp", true},
      {types::remotionBuildConfig(), "vite.config.ts", true},
      {types::remotionEntryExtension(), "index.jsx", true},
      {types::inspectionSensitiveURL(), "see HTTPS://x.example/a?b", true},
      {guidanceconfig::semverValuePattern(), "1.20.3-rc.1", true},
      {guidanceconfig::semverValuePattern(), "01.2.3", false},
      {videoeditorbinding::hostLabelPattern(), label63.c_str(), true},
      {videoeditorbinding::hostLabelPattern(), "-a", false},
      {playback::devLanePattern(), "lane-1", true},
      {youtubematerialize::captionTiming(), "00:00:01,000 --> 00:00:02,500", true},
      {youtubematerialize::videoIDPattern(), "dQw4w9WgXcQ", true},
      {localdconf::name(), "a/b", false},
  };
  for (const Case& c : cases) {
    // A partial match leaves it to each pattern's own anchors whether the whole text must fit, as
    // the URL case, found in mid-sentence, shows.
    EXPECT_EQ(c.pattern.PartialMatch(c.text), c.match) << c.pattern.Pattern() << " " << c.text;
  }
}

TEST(StartupValues, WordSets) {
  // A set drops duplicates, so a word listed twice would make the count fall short.
  EXPECT_EQ(apclient::validationLocationFields().size(), 76u);
  EXPECT_TRUE(apclient::validationLocationFields().count("$replace"));
  EXPECT_TRUE(apclient::validationLocationFields().count("Authorization"));
  EXPECT_EQ(apclient::validationErrorTypes().size(), 34u);
  EXPECT_EQ(gatewayretry::recoveryActions().size(), 4u);
}

TEST(StartupValues, DownloadWorkerIdentityIsOneRandomUUIDPerProcess) {
  const std::string& id = s3::downloadWorkerIdentity();
  EXPECT_TRUE(IsCanonicalUUID(id));
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos);  // RFC 4122 variant
  // A second call must not draw a new identity.
  EXPECT_EQ(s3::downloadWorkerIdentity(), id);
}

TEST(StartupValues, DynamicConfigurationStartsEmpty) {
  dconf::Init();
  EXPECT_EQ(dconf::Env(), "");
  EXPECT_EQ(dconf::Namespace(), "");
  dconf::SetEnv("prod");
  dconf::SetNamespace("zelnor");
  EXPECT_EQ(dconf::Env(), "prod");
  EXPECT_EQ(dconf::Namespace(), "zelnor");
  // Restores the empty texts, so that the checks at the top hold if the test is repeated in the
  // same process.
  dconf::SetEnv("");
  dconf::SetNamespace("");
}

}  // namespace
}  // namespace zelnor::common::startup
