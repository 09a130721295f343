/*
 * Checks that the lock table has 256 slots and that repeated calls return the same object.
 */
#include "zelnor/database/uploads/locks.h"

#include <gtest/gtest.h>

namespace zelnor::database {
namespace {

TEST(UploadLocksTest, OneTableWithASlotPerDigestByte) {
  EXPECT_EQ(localUploadLocks().size(), 256u);
  EXPECT_EQ(&localUploadLocks(), &localUploadLocks());
}

}  // namespace
}  // namespace zelnor::database
