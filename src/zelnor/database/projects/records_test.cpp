/*
 * Hands the project record to the declaration check shared by the record tests.
 */
#include "zelnor/database/projects/records.h"

#include <gtest/gtest.h>

#include "zelnor/database/records_testing.h"

namespace zelnor::database {
namespace {

TEST(ProjectsRecordsTest, Declared) { ExpectRecordsDeclared<ProjectPO>(); }

}  // namespace
}  // namespace zelnor::database
