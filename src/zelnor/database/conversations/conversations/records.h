// The row records of chat threads, their messages and message feedback, and share links. No code of
// ours creates these tables (the host provisions them); the declarations carry their keys and
// indexes so that tests make them alike (testsupport::CreateHostTables).
//
// Lock order: none: the family declares records and sends no statement; the stores that write
// these tables (threads, messages, shares) state theirs.
// sweep atomicity: none, the family declares records only and sends no statement
// sweep text: none, the family declares records only and takes no caller text
// sweep lockorder: none, the family declares records only and takes no lock
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/json/record.h"
#include "zelnor/base/time.h"
#include "zelnor/database/column_types.h"
#include "zelnor/database/tables.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// The kind of a message: "user" for a user's message, "user_stop" for a stop request; the host
// chooses the others.
using MessageType = std::string;
inline constexpr std::string_view kMessageTypeUser = "user";

// One message of a thread, keyed by (message_id, thread_id). Within a thread messages are ordered
// by turn, then sort_order with NULL read as 0.
struct MessagePO {
  std::string MessageID;
  std::string MessageType;  // a MessageType
  std::string ThreadID;
  std::optional<int64_t> SenderID;  // NULL when no sender was given
  int32_t Turn = 0;
  int64_t SortOrder = 0;  // the caller's index, or -1 for index 0
  std::string Content;
  std::string ParentMessageID;  // the thread's latest message when this one was added, or empty
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return TableOf<MessagePO>::kTable; }
  static const orm::Schema& OrmSchema();
};

// The rating of a message (at most 16 characters; the host chooses the values).
using MessageFeedbackRating = std::string;

// One user's feedback on one message (unique on message_id, user_id). It also travels as JSON.
struct MessageFeedbackPO {
  std::string FeedbackID;
  std::string ThreadID;
  std::string MessageID;
  int64_t UserID = 0;
  MessageFeedbackRating Rating;
  StringSlice Reasons;  // absent: NULL on insert, "[]" when it replaces a stored feedback
  std::string Advice;
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return TableOf<MessageFeedbackPO>::kTable; }
  static const orm::Schema& OrmSchema();
  static const json::Record<MessageFeedbackPO>& JsonRecord();
};

// A chat thread. It is idle while CurrentChatTurn equals CompletedChatTurn and running otherwise.
struct ThreadPO {
  std::string ThreadID;
  int64_t UserID = 0;  // the owner
  std::string WorkDir;
  std::string ProductID;  // "lab" for lab threads
  int64_t ProductVersion = 0;
  std::string ProjectID;  // empty for lab threads
  int32_t CurrentChatTurn = 0;
  int32_t CompletedChatTurn = 0;
  Time CreatedAt;
  Time UpdatedAt;
  Time LastActivityAt;
  std::string Title;
  std::string
      Type;  // "normal" (also empty or NULL), "lab", "storyboard", "workflow_agent_node", ...
  std::optional<JSONObject> ExtraInfo;  // a JSON object, or NULL

  static constexpr std::string_view TableName() { return TableOf<ThreadPO>::kTable; }
  static const orm::Schema& OrmSchema();
};

// A share link to a thread or a project.
struct SharePO {
  std::string ShareId;
  bool IsDeleted = false;  // set when an identity's shares are revoked; reads skip such rows
  int64_t UserID = 0;
  std::string Type;
  std::string ThreadID;
  std::string ProjectID;
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return TableOf<SharePO>::kTable; }
  static const orm::Schema& OrmSchema();
};

}  // namespace zelnor::database
