/*
 * Checks the JSON text of a media binding, first with its optional members empty, then with them
 * filled, and reads the filled text back.
 */
#include "zelnor/database/publishing/templaterecords/publication_media.h"

#include <gtest/gtest.h>

#include "tests/support/status_matchers.h"

namespace zelnor::database {
namespace {

TEST(PublicationMediaBindingTest, EmptyOptionalMembersAreLeftOut) {
  // Size is 0 here and still appears in the expected text: only the three optional strings are
  // left out when empty.
  PublicationMediaBinding b{"r1", "", "k/1", "m1", "", "", 0};
  Result<std::string> text = json::Marshal(b);
  ZELNOR_ASSERT_OK(text);
  EXPECT_EQ(*text, R"({"resource_id":"r1","object_key":"k/1","media_version":"m1","size":0})");
  b.ResourceVersionID = "default";
  b.SHA256 = "abc";
  b.ETag = "e";
  b.Size = 9;
  text = json::Marshal(b);
  ZELNOR_ASSERT_OK(text);
  EXPECT_EQ(*text, R"({"resource_id":"r1","resource_version_id":"default","object_key":"k/1",)"
                   R"("media_version":"m1","sha256":"abc","etag":"e","size":9})");
  PublicationMediaBinding back;
  ZELNOR_ASSERT_OK(json::Unmarshal(*text, &back));
  EXPECT_EQ(back.SHA256, "abc");
  EXPECT_EQ(back.Size, 9);
}

}  // namespace
}  // namespace zelnor::database
