#include "zelnor/database/publishing/workflowapps/records.h"

#include <gtest/gtest.h>

#include "zelnor/database/records_testing.h"

namespace zelnor::database {
namespace {

TEST(WorkflowAppRecordsTest, Declared) {
  testsupport::ExpectRecordsDeclared<WorkflowAppPO, WorkflowAppVersionPO>();
}

}  // namespace
}  // namespace zelnor::database
