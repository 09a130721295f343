// The row records of chat threads, their messages and message feedback, and share links.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zelnor/database/column_types.h"
#include "zelnor/database/tables.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// A row of messages; its columns are declared by the store of conversations.
struct MessagePO {
  static constexpr std::string_view TableName() { return TableOf<MessagePO>::kTable; }
  static const orm::Schema& OrmSchema();
};

// A row of message_feedbacks; the store of conversations declares the rest of its columns.
struct MessageFeedbackPO {
  StringSlice Reasons;

  static constexpr std::string_view TableName() { return TableOf<MessageFeedbackPO>::kTable; }
  static const orm::Schema& OrmSchema();
};

// A chat thread.
struct ThreadPO {
  std::string ThreadID;
  int64_t UserID = 0;  // the owner
  std::string ProjectID;
  std::string Type;  // "workflow_agent_node" for the thread of a workflow agent node

  static constexpr std::string_view TableName() { return TableOf<ThreadPO>::kTable; }
  static const orm::Schema& OrmSchema();
};

// A row of shares; its columns are declared by the store of conversations.
struct SharePO {
  static constexpr std::string_view TableName() { return TableOf<SharePO>::kTable; }
  static const orm::Schema& OrmSchema();
};

}  // namespace zelnor::database
