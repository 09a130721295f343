// The row records of the task timeline of a chat thread: tasks, activities and their events, task
// commands, questions and tool-call state.
#pragma once

#include <string>
#include <string_view>

#include "zelnor/database/tables.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// A row of agent_platform_tasks; the store of the task timeline declares the rest of its columns.
struct AgentPlatformTaskPO {
  std::string TaskID;

  static constexpr std::string_view TableName() { return TableOf<AgentPlatformTaskPO>::kTable; }
  static const orm::Schema& OrmSchema();
};

// A row of agent_platform_activities; the store of the task timeline declares the rest of its
// columns.
struct AgentPlatformActivityPO {
  std::string ActivityID;

  static constexpr std::string_view TableName() { return TableOf<AgentPlatformActivityPO>::kTable; }
  static const orm::Schema& OrmSchema();
};

// A row of agent_platform_activity_events; the store of the task timeline declares the rest of its
// columns.
struct AgentPlatformActivityEventPO {
  std::string EventID;

  static constexpr std::string_view TableName() {
    return TableOf<AgentPlatformActivityEventPO>::kTable;
  }
  static const orm::Schema& OrmSchema();
};

// A row of agent_platform_task_commands; the store of the task timeline declares the rest of its
// columns.
struct AgentPlatformTaskCommandPO {
  std::string CommandID;

  static constexpr std::string_view TableName() {
    return TableOf<AgentPlatformTaskCommandPO>::kTable;
  }
  static const orm::Schema& OrmSchema();
};

// A row of agent_platform_questions; the store of agent questions declares the rest of its columns.
struct AgentPlatformQuestionPO {
  std::string QuestionID;

  static constexpr std::string_view TableName() { return TableOf<AgentPlatformQuestionPO>::kTable; }
  static const orm::Schema& OrmSchema();
};

// A row of agent_platform_tool_call_states; its columns are declared by the store of tool-call
// state.
struct AgentPlatformToolCallStatePO {
  static constexpr std::string_view TableName() {
    return TableOf<AgentPlatformToolCallStatePO>::kTable;
  }
  static const orm::Schema& OrmSchema();
};

// A row of agent_platform_tool_call_frames; its columns are declared by the store of tool-call
// state.
struct AgentPlatformToolCallFramePO {
  static constexpr std::string_view TableName() {
    return TableOf<AgentPlatformToolCallFramePO>::kTable;
  }
  static const orm::Schema& OrmSchema();
};

}  // namespace zelnor::database
