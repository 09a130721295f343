/*
 * Runs the shared declaration check over the three asset hub records; a record added later is
 * covered only once listed here.
 */
#include "zelnor/database/workspace/assethub/records.h"

#include <gtest/gtest.h>

#include "zelnor/database/records_testing.h"

namespace zelnor::database {
namespace {

TEST(AssetHubRecordsTest, Declared) {
  testsupport::ExpectRecordsDeclared<ProjectAssetHubPointerPO, ResourceVersionAssetHubPO,
                                     AssetHubProjectBackfillPO>();
}

}  // namespace
}  // namespace zelnor::database
