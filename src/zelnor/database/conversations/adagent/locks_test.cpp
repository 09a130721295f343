/*
 * Checks that repeated calls yield the same 64-slot table, as slot numbers masked with 63 need.
 */
#include <gtest/gtest.h>

#include "zelnor/database/conversations/adagent/locks_internal.h"

namespace zelnor::database {
namespace {

TEST(AdAgentLocksTest, OneTableOfSixtyFourSlots) {
  EXPECT_EQ(adAgentScheduleCreateLocks().size(), 64u);
  EXPECT_EQ(&adAgentScheduleCreateLocks(), &adAgentScheduleCreateLocks());
}

}  // namespace
}  // namespace zelnor::database
