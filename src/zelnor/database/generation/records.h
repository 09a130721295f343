// The row records of native generation batches and generation approvals.
#pragma once

#include <string_view>

#include "zelnor/database/tables.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// A row of agent_platform_generation_approvals; its columns are declared by the store of generation
// approvals.
struct AgentPlatformGenerationApprovalPO {
  static constexpr std::string_view TableName() {
    return TableOf<AgentPlatformGenerationApprovalPO>::kTable;
  }
  static const orm::Schema& OrmSchema();
};

// A row of agent_platform_generation_approval_batches; its columns are declared by the store of
// generation approvals.
struct AgentPlatformGenerationApprovalBatchPO {
  static constexpr std::string_view TableName() {
    return TableOf<AgentPlatformGenerationApprovalBatchPO>::kTable;
  }
  static const orm::Schema& OrmSchema();
};

// A row of agent_platform_generation_approval_batch_decisions; its columns are declared by the
// store of generation approvals.
struct AgentPlatformGenerationApprovalBatchDecisionPO {
  static constexpr std::string_view TableName() {
    return TableOf<AgentPlatformGenerationApprovalBatchDecisionPO>::kTable;
  }
  static const orm::Schema& OrmSchema();
};

// A row of agent_platform_generation_approval_session_modes; its columns are declared by the store
// of generation approvals.
struct AgentPlatformGenerationApprovalSessionModePO {
  static constexpr std::string_view TableName() {
    return TableOf<AgentPlatformGenerationApprovalSessionModePO>::kTable;
  }
  static const orm::Schema& OrmSchema();
};

// A row of agent_platform_generation_approval_session_mode_commands; its columns are declared by
// the store of generation approvals.
struct AgentPlatformGenerationApprovalSessionModeCommandPO {
  static constexpr std::string_view TableName() {
    return TableOf<AgentPlatformGenerationApprovalSessionModeCommandPO>::kTable;
  }
  static const orm::Schema& OrmSchema();
};

// A row of agent_platform_native_generation_batches; its columns are declared by the store of
// native generation.
struct AgentPlatformNativeGenerationBatchPO {
  static constexpr std::string_view TableName() {
    return TableOf<AgentPlatformNativeGenerationBatchPO>::kTable;
  }
  static const orm::Schema& OrmSchema();
};

// A row of agent_platform_native_generation_members; its columns are declared by the store of
// native generation.
struct AgentPlatformNativeGenerationMemberPO {
  static constexpr std::string_view TableName() {
    return TableOf<AgentPlatformNativeGenerationMemberPO>::kTable;
  }
  static const orm::Schema& OrmSchema();
};

}  // namespace zelnor::database
