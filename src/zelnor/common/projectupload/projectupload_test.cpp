/*
 * Checks that an id in the context wins, and that a missing or empty one is replaced by a fresh
 * UUID.
 */
#include "zelnor/common/projectupload/projectupload.h"

#include <gtest/gtest.h>

#include "zelnor/base/ids.h"

namespace zelnor::common::projectupload {
namespace {

TEST(ResourceID, FromTheContextOrFresh) {
  EXPECT_EQ(ResourceID(WithResourceID(Context(), "res-1")), "res-1");

  const std::string a = ResourceID(Context());
  const std::string b = ResourceID(Context());
  EXPECT_TRUE(IsCanonicalUUID(a));
  EXPECT_NE(a, b);

  const std::string c = ResourceID(WithResourceID(Context(), ""));
  EXPECT_TRUE(IsCanonicalUUID(c));
  // In the 8-4-4-4-12 form, index 14 is the version digit.
  EXPECT_EQ(c[14], '4');
}

}  // namespace
}  // namespace zelnor::common::projectupload
