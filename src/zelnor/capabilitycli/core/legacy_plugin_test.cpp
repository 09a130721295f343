// The version rules of cached Codex plugin copies and the detail text of a failed child. The
// discovery, the classification and the command run through the built executable
// (tests/cli_assistant).
#include "zelnor/capabilitycli/core/legacy_plugin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelnor/capabilitycli/core/legacy_plugin_internal.h"

namespace zelnor::capabilitycli {
namespace {

// The table fixes the minimum at 1.0.6, the first version with the local bridge, so Before tells a
// copy that still needs retiring. Parsed has to be checked as well: "v1.0.5" and "1.0" also give
// Before false, but only because no number triple could be read from them.
TEST(LegacyPluginTest, VersionRules) {
  struct Before {
    std::string version;
    bool before, parsed;
  };
  // Suffixes are cut before the comparison, so "1.0.6-beta" counts as 1.0.6 and is not before the
  // minimum, unlike in semantic version ordering.
  for (const Before& c : std::vector<Before>{{"1.0.5", true, true},
                                             {"1.0.6", false, true},
                                             {"1.0.6-beta", false, true},
                                             {"1.0.5+build", true, true},
                                             {"0.9.99", true, true},
                                             {"1.0.10", false, true},
                                             {"v1.0.5", false, false},
                                             {"1.0", false, false},
                                             {"1.0.5.1", false, false},
                                             {"1..5", false, false},
                                             {"local", false, false}}) {
    VersionBefore got = versionBefore(c.version, "1.0.6");
    EXPECT_EQ(got.Before, c.before) << c.version;
    EXPECT_EQ(got.Parsed, c.parsed) << c.version;
  }

  // By bytes "1.0.10" would sort below "1.0.5", since '1' is less than '5'; the triples compare 10
  // with 5 instead.
  EXPECT_EQ(compareCachedVersions("1.0.10", "1.0.5"), 1);
  EXPECT_EQ(compareCachedVersions("1.0.5", "1.0.10"), -1);
  EXPECT_EQ(compareCachedVersions("1.0.5-b", "1.0.5-a"), 1);  // equal triples: bytes
  EXPECT_EQ(compareCachedVersions("abc", "1.0.5"), 1);        // one unparsed: bytes
  EXPECT_EQ(compareCachedVersions("x", "x"), 0);

  EXPECT_EQ(activeCachedVersion({"1.0.5", "1.0.10"}), "1.0.10");
  EXPECT_EQ(activeCachedVersion({"1.0.10", "1.0.5", "local"}), "local");
  // "zzz" has no triple, so the pair is compared by bytes and 'z' beats '1'.
  EXPECT_EQ(activeCachedVersion({"zzz", "1.0.5"}), "zzz");
  EXPECT_EQ(activeCachedVersion({}), "");
}

TEST(LegacyPluginTest, FirstLine) {
  EXPECT_EQ(firstLine("  error: denied \nmore\n"), "error: denied");
  EXPECT_EQ(firstLine("\nsecond"), "");
  EXPECT_EQ(firstLine(std::string(500, 'e')), std::string(300, 'e'));
  EXPECT_EQ(firstLine(""), "");
}

TEST(LegacyPluginTest, CodexHome) {
  // Both values are captured by copy, because the returned function outlives the parameters.
  auto env = [](std::string codex_home, std::string home) -> Getenv {
    return [=](std::string_view name) {
      return name == "CODEX_HOME" ? codex_home : name == "HOME" ? home : std::string();
    };
  };
  EXPECT_EQ(*ResolveCodexHome("/flag/./home/", env("/env", "/h")), "/flag/home");
  EXPECT_EQ(*ResolveCodexHome("", env("/env", "/h")), "/env");
  EXPECT_EQ(*ResolveCodexHome("", env("", "/h")), "/h/.codex");
  EXPECT_EQ(ResolveCodexHome("", env("", "")).error().Text(),
            "Cannot locate the Codex home directory; pass --codex-home");
  // With both variables empty the flag alone must suffice; the prefix depends on the working
  // directory, so just the ends are checked.
  Result<std::string> relative = ResolveCodexHome("rel", env("", ""));
  ASSERT_TRUE(relative);
  EXPECT_TRUE(relative->starts_with("/") && relative->ends_with("/rel")) << *relative;

  // A path given by flag is resolved without the environment, hence the null getenv.
  EXPECT_EQ(ResolveCodexBin("/no/such/codex", nullptr).error().Text(),
            R"(exec: "/no/such/codex": stat /no/such/codex: No such file or directory)");
}

}  // namespace
}  // namespace zelnor::capabilitycli
