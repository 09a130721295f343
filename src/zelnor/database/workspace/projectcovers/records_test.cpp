/*
 * Passes the hide record type to the shared declaration check; no database fixture is involved.
 */
#include "zelnor/database/workspace/projectcovers/records.h"

#include <gtest/gtest.h>

#include "zelnor/database/records_testing.h"

namespace zelnor::database {
namespace {

TEST(ProjectCoversRecordsTest, Declared) {
  testsupport::ExpectRecordsDeclared<ProjectResourceHistoryHidePO>();
}

}  // namespace
}  // namespace zelnor::database
