/*
 * Runs the shared ExpectRecordsDeclared check over both row types, the workspace and its member.
 */
#include "zelnor/database/workspace/workspaces/records.h"

#include <gtest/gtest.h>

#include "zelnor/database/records_testing.h"

namespace zelnor::database {
namespace {

TEST(WorkspacesRecordsTest, Declared) {
  testsupport::ExpectRecordsDeclared<WorkspacePO, WorkspaceMemberPO>();
}

}  // namespace
}  // namespace zelnor::database
