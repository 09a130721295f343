// The result of opening and deciding a generation approval batch; each operation says which
// fields it fills.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelnor/database/native/generation/records.h"
#include "zelnor/database/timeline/tasks/records.h"

namespace zelnor::database {

struct AgentPlatformGenerationApprovalBatchMutationResult {
  AgentPlatformTaskPO Task;
  std::optional<AgentPlatformGenerationApprovalBatchPO> Batch;
  std::vector<AgentPlatformGenerationApprovalPO> Members;
  std::vector<AgentPlatformGenerationApprovalPO> AuthorizedMembers;
  std::optional<AgentPlatformActivityPO> Activity;
  std::vector<AgentPlatformActivityEventPO> Events;
  std::optional<AgentPlatformGenerationApprovalBatchPO> BlockingBatch;
  std::string SessionMode;  // "ask" or "auto"
  std::optional<AgentPlatformGenerationApprovalSessionModePO> AppliedSessionMode;
  int64_t AppliedRevision = 0;
  bool Idempotent = false;
  bool RetryOpen = false;
};

}  // namespace zelnor::database
