/*
 * Checks how UUIDs are derived from names, generated at random, parsed and written as text.
 * Name-based ids are compared with known vectors, with the namespace given both as a UUID and as
 * text, while random ids are checked for shape and repeats. Parsing is tried on several spellings
 * of one id and on bad input with exact error texts. No state is shared between the tests.
 */
#include "zelnor/base/ids.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "tests/support/status_matchers.h"

namespace zelnor {
namespace {

using namespace std::literals;

TEST(UUIDTest, NamespaceConstants) {
  EXPECT_EQ(kNamespaceDNS.String(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(kNamespaceURL.String(), "6ba7b811-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(kNamespaceOID.String(), "6ba7b812-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(kNamespaceX500.String(), "6ba7b814-9dad-11d1-80b4-00c04fd430c8");
}

// Expected ids computed with Python's uuid.uuid5 (names encoded as UTF-8).
TEST(UUIDTest, Version5KnownVectors) {
  struct Case {
    const UUID* ns;
    std::string_view name, want;
  };
  // The name with a NUL inside needs its sv suffix: converted from a plain char pointer, the
  // string_view would end at the NUL and the id would be that of "task-1".
  const Case cases[] = {
      {&kNamespaceOID, "", "0a68eb57-c88a-5f34-9e9d-27f85e68af4f"},
      {&kNamespaceOID, "legacy_trending_workflow_apps_v1:project:demo",
       "3718d304-a4eb-5711-a380-8d71cdfecdd0"},
      {&kNamespaceOID, "task-1\0burst-2"sv, "57160668-6f26-53c9-a983-4eb5f896bb49"},
      {&kNamespaceDNS, "python.org", "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
      {&kNamespaceURL, "https://example.com/", "dd2c1780-811a-5296-81c5-178a0ef488bc"},
      {&kNamespaceOID, "héllo", "0b29578e-6727-587a-97bc-9652153ea05c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UUIDv5(*c.ns, c.name), c.want) << c.name;
    Result<std::string> by_text = UUIDv5(c.ns->String(), c.name);
    ZELNOR_ASSERT_OK(by_text);
    EXPECT_EQ(*by_text, c.want);
  }
  EXPECT_FALSE(UUIDv5("not-a-uuid"sv, "x").has_value());
}

TEST(UUIDTest, RandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewUUIDv4();
    ASSERT_TRUE(IsCanonicalUUID(id)) << id;
    // Index 14 opens the third group (8 + 1 + 4 + 1) and is the version digit. Index 19 opens the
    // fourth and holds the variant, whose top bits 10 allow just 8, 9, a or b. The ASSERT above
    // keeps both indexes in range.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(NewRandomUUID().Version(), 4);
}

TEST(UUIDTest, ParseForms) {
  const std::string want = "6ba7b812-9dad-11d1-80b4-00c04fd430c8";
  for (std::string_view in :
       {"6ba7b812-9dad-11d1-80b4-00c04fd430c8"sv, "6BA7B812-9DAD-11D1-80B4-00C04FD430C8"sv,
        "urn:uuid:6ba7b812-9dad-11d1-80b4-00c04fd430c8"sv,
        "URN:UUID:6ba7b812-9dad-11d1-80b4-00c04fd430c8"sv,
        "{6ba7b812-9dad-11d1-80b4-00c04fd430c8}"sv, "6ba7b8129dad11d180b400c04fd430c8"sv}) {
    Result<UUID> u = ParseUUID(in);
    ZELNOR_ASSERT_OK(u) << in << ": " << u.error().Text();
    EXPECT_EQ(u->String(), want);
    EXPECT_EQ(*u, kNamespaceOID);
    EXPECT_EQ(u->Version(), 1);
  }
}

TEST(UUIDTest, ParseErrors) {
  struct Case {
    std::string_view in, error;
  };
  // Several inputs have an accepted length, so that they get past the length check: the leading
  // dash still makes 36, the round brackets 38 like braces, and "urn:uid:x" is as long as
  // "urn:uuid:".
  const Case cases[] = {
      {"", "invalid UUID length: 0"},
      {"6ba7b812-9dad-11d1-80b4-00c04fd430c", "invalid UUID length: 35"},
      {"6ba7b812-9dad-11d1-80b4-00c04fd430c8 ", "invalid UUID length: 37"},
      {"6ba7b812x9dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
      {"6ba7b812-9dad-11d1-80b4-00c04fd430cg", "invalid UUID format"},
      {"6ba7b812-9dad-11d1-80b4-00c04fd430c+", "invalid UUID format"},
      {"-6ba7b812-9dad-11d1-80b4-00c04fd430c", "invalid UUID format"},
      {"(6ba7b812-9dad-11d1-80b4-00c04fd430c8)", "invalid UUID format"},
      {"urn:uid:x6ba7b812-9dad-11d1-80b4-00c04fd430c8", "invalid urn prefix: \"urn:uid:x\""},
      {"6ba7b8129dad11d180b400c04fd430cz", "invalid UUID format"},
  };
  for (const Case& c : cases) {
    Result<UUID> u = ParseUUID(c.in);
    ASSERT_FALSE(u.has_value()) << c.in;
    EXPECT_EQ(u.error().Text(), c.error) << c.in;
  }
}

// Upper case, braces and missing dashes are refused here although ParseUUID accepts them, so a
// parsable id is not necessarily canonical.
TEST(UUIDTest, CanonicalForm) {
  EXPECT_TRUE(IsCanonicalUUID("6ba7b812-9dad-11d1-80b4-00c04fd430c8"));
  EXPECT_FALSE(IsCanonicalUUID("6BA7B812-9DAD-11D1-80B4-00C04FD430C8"));
  EXPECT_FALSE(IsCanonicalUUID("{6ba7b812-9dad-11d1-80b4-00c04fd430c8}"));
  EXPECT_FALSE(IsCanonicalUUID("6ba7b8129dad11d180b400c04fd430c8"));
  EXPECT_FALSE(IsCanonicalUUID("6ba7b812-9dad-11d1-80b4_00c04fd430c8"));
  EXPECT_FALSE(IsCanonicalUUID(""));
  EXPECT_TRUE(UUID{}.IsNil());
  EXPECT_EQ(UUID{}.String(), "00000000-0000-0000-0000-000000000000");
  EXPECT_FALSE(kNamespaceOID.IsNil());
}

}  // namespace
}  // namespace zelnor
