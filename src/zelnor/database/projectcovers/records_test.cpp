/*
 * Passes both row records of project covers to the declaration check that the record tests share.
 */
#include "zelnor/database/projectcovers/records.h"

#include <gtest/gtest.h>

#include "zelnor/database/records_testing.h"

namespace zelnor::database {
namespace {

TEST(ProjectCoversRecordsTest, Declared) {
  ExpectRecordsDeclared<ResourceVersionV2Descriptor, ProjectResourceHistoryHidePO>();
}

}  // namespace
}  // namespace zelnor::database
