/*
 * Hands all seven records of records.h to one shared check as template arguments; a record added
 * there is covered only once it is listed here.
 */
#include "zelnor/database/tasks/records.h"

#include <gtest/gtest.h>

#include "zelnor/database/records_testing.h"

namespace zelnor::database {
namespace {

TEST(TasksRecordsTest, Declared) {
  testsupport::ExpectRecordsDeclared<AgentPlatformTaskPO, AgentPlatformActivityPO, AgentPlatformActivityEventPO,
                        AgentPlatformTaskCommandPO, AgentPlatformQuestionPO,
                        AgentPlatformToolCallStatePO, AgentPlatformToolCallFramePO>();
}

}  // namespace
}  // namespace zelnor::database
