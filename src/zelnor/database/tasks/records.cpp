/*
 * Builds one orm::Schema per task-timeline record and returns it by const reference. Each
 * OrmSchema() takes its table name from TableName(), which reads the registry, binds the key
 * member where the record declares one, and keeps the result in a function-local static. Later
 * calls return that same object, so the reference stays valid until static destruction.
 */
#include "zelnor/database/tasks/records.h"

#include <string>

namespace zelnor::database {

const orm::Schema& AgentPlatformTaskPO::OrmSchema() {
  // Initialized on the first call; if threads race there, C++ lets one build the schema while the
  // others wait.
  static const orm::Schema schema =
      orm::Declare<AgentPlatformTaskPO>(std::string(TableName()))
          .Field("TaskID", &AgentPlatformTaskPO::TaskID, orm::PrimaryKey)
          .Build();
  return schema;
}

const orm::Schema& AgentPlatformActivityPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<AgentPlatformActivityPO>(std::string(TableName()))
          .Field("ActivityID", &AgentPlatformActivityPO::ActivityID, orm::PrimaryKey)
          .Build();
  return schema;
}

const orm::Schema& AgentPlatformActivityEventPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<AgentPlatformActivityEventPO>(std::string(TableName()))
          .Field("EventID", &AgentPlatformActivityEventPO::EventID, orm::PrimaryKey)
          .Build();
  return schema;
}

const orm::Schema& AgentPlatformTaskCommandPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<AgentPlatformTaskCommandPO>(std::string(TableName()))
          .Field("CommandID", &AgentPlatformTaskCommandPO::CommandID, orm::PrimaryKey)
          .Build();
  return schema;
}

const orm::Schema& AgentPlatformQuestionPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<AgentPlatformQuestionPO>(std::string(TableName()))
          .Field("QuestionID", &AgentPlatformQuestionPO::QuestionID, orm::PrimaryKey)
          .Build();
  return schema;
}

const orm::Schema& AgentPlatformToolCallStatePO::OrmSchema() {
  // The record declares no data members, so Build() follows Declare directly, with no Field and no
  // primary key.
  static const orm::Schema schema =
      orm::Declare<AgentPlatformToolCallStatePO>(std::string(TableName())).Build();
  return schema;
}

const orm::Schema& AgentPlatformToolCallFramePO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<AgentPlatformToolCallFramePO>(std::string(TableName())).Build();
  return schema;
}

}  // namespace zelnor::database
