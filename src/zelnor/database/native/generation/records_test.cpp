/*
 * Passes all seven generation record types to one shared check, so each verdict comes from
 * ExpectRecordsDeclared, and a record type added later is checked here only once it joins the
 * list.
 */
#include "zelnor/database/native/generation/records.h"

#include <gtest/gtest.h>

#include "zelnor/database/records_testing.h"

namespace zelnor::database {
namespace {

TEST(GenerationRecordsTest, Declared) {
  testsupport::ExpectRecordsDeclared<
      AgentPlatformGenerationApprovalPO, AgentPlatformGenerationApprovalBatchPO,
      AgentPlatformGenerationApprovalBatchDecisionPO, AgentPlatformGenerationApprovalSessionModePO,
      AgentPlatformGenerationApprovalSessionModeCommandPO, AgentPlatformNativeGenerationBatchPO,
      AgentPlatformNativeGenerationMemberPO>();
}

}  // namespace
}  // namespace zelnor::database
