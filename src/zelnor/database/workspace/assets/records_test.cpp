/*
 * Runs the shared declaration check on both asset records, so a broken schema shows up here.
 */
#include "zelnor/database/workspace/assets/records.h"

#include <gtest/gtest.h>

#include "zelnor/database/records_testing.h"

namespace zelnor::database {
namespace {

TEST(AssetsRecordsTest, Declared) {
  testsupport::ExpectRecordsDeclared<AvatarPO, GarmentAssetPO>();
}

}  // namespace
}  // namespace zelnor::database
