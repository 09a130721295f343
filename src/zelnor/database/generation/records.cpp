/*
 * Gives seven approval and generation batch records one ORM schema each, built from a table name
 * and with no field declared here. Every function builds its schema on the first call, keeps it in
 * a function-local static and returns that same object by reference, so the reference stays usable
 * until static objects are destroyed at exit. The name comes from TableOf through TableName and is
 * copied into a string for Declare.
 */
#include "zelnor/database/generation/records.h"

#include <string>

namespace zelnor::database {

const orm::Schema& AgentPlatformGenerationApprovalPO::OrmSchema() {
  // C++ guarantees that concurrent first calls run this initialiser once, so no lock is needed.
  static const orm::Schema schema =
      orm::Declare<AgentPlatformGenerationApprovalPO>(std::string(TableName())).Build();
  return schema;
}

const orm::Schema& AgentPlatformGenerationApprovalBatchPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<AgentPlatformGenerationApprovalBatchPO>(std::string(TableName())).Build();
  return schema;
}

const orm::Schema& AgentPlatformGenerationApprovalBatchDecisionPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<AgentPlatformGenerationApprovalBatchDecisionPO>(std::string(TableName()))
          .Build();
  return schema;
}

const orm::Schema& AgentPlatformGenerationApprovalSessionModePO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<AgentPlatformGenerationApprovalSessionModePO>(std::string(TableName())).Build();
  return schema;
}

const orm::Schema& AgentPlatformGenerationApprovalSessionModeCommandPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<AgentPlatformGenerationApprovalSessionModeCommandPO>(std::string(TableName()))
          .Build();
  return schema;
}

const orm::Schema& AgentPlatformNativeGenerationBatchPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<AgentPlatformNativeGenerationBatchPO>(std::string(TableName())).Build();
  return schema;
}

const orm::Schema& AgentPlatformNativeGenerationMemberPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<AgentPlatformNativeGenerationMemberPO>(std::string(TableName())).Build();
  return schema;
}

}  // namespace zelnor::database
