// The messages of chat threads and users' feedback on them.
//
//   Result<MessagePO> m = CreateMessage(db, ctx, "user", "th1", "hello", 12);   // turn N+1
//   Result<MessagePO> r = CreateMessageWithCustomID(db, ctx, "r-1", "assistant", "th1", "hi", 1);
//   Result<MessagePO> e = CreateMessageWithCustomIDForTurn(db, ctx, "e-1", "event", "th1", 5, "x", 2);
//
// A user message is refused with ErrThreadBusy while the thread's turn runs (current turn differs
// from completed turn) and takes the turn above the thread's latest message; any other message
// takes the latest message's turn (or the turn given). The latest message becomes the parent.
// Messages are ordered by turn, then sort_order with NULL read as 0; index 0 is stored as
// sort_order -1, so it sorts first in its turn.
//
// A user message runs its thread read (FOR UPDATE), the busy test, the latest-message read and the
// insert in one transaction, so concurrent user messages of one thread take distinct turns. Other
// kinds take no lock. Adding with a caller's id is idempotent: a stored (thread, id) is returned
// as it is, before any other check, and a concurrent duplicate that loses the insert returns the
// winner's row. Every add logs one Info line (ids, kind, the content's length in bytes and the
// index, never the content) and a Warn line without a sender, through the context's logger.
// Database errors are returned unchanged unless a text is given. A content or advice with a NUL
// byte or invalid UTF-8 is refused with ErrChatTextInvalid (threads.h) before any statement.
// sweep replay: exempt UpsertMessageFeedback, the user's latest feedback replaces the stored one by
// contract: no key to replay
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/conversations/conversations/records.h"
#include "zelnor/database/database.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// The message count of one thread, as GetMessageCountsByThreadIDs reads it.
struct CountResult {
  std::string ThreadID;
  int64_t Count = 0;

  static const orm::Schema& OrmSchema();
};

// A message with a generated id (decimal nanoseconds, "_", 12 hex digits), index 0 and no target
// turn. A sender id of 0 or less stores NULL.
Result<MessagePO> CreateMessage(const Database& db, const Context& ctx,
                                std::string_view messageType, std::string_view threadID,
                                std::string_view content, int64_t senderID = 0);
// A message with the caller's id (generated when empty) and index.
Result<MessagePO> CreateMessageWithCustomID(const Database& db, const Context& ctx,
                                            std::string_view messageID,
                                            std::string_view messageType, std::string_view threadID,
                                            std::string_view content, int64_t index,
                                            int64_t senderID = 0);
// A background message into the given turn (its parent the latest message of that turn), without
// sender. A turn of 0 or less or the kind "user" is refused with "后台事件轮次或消息类型无效".
Result<MessagePO> CreateMessageWithCustomIDForTurn(const Database& db, const Context& ctx,
                                                   std::string_view messageID,
                                                   std::string_view messageType,
                                                   std::string_view threadID, int32_t turn,
                                                   std::string_view content, int64_t index);

Result<std::vector<MessagePO>> GetMessagesByThreadID(const Database& db, const Context& ctx,
                                                     std::string_view threadID);
// orm::ErrRecordNotFound when there is none.
Result<MessagePO> GetMessageByID(const Database& db, const Context& ctx, std::string_view threadID,
                                 std::string_view messageID);
// Any thread's message with this id (the lowest thread id when several hold it);
// orm::ErrRecordNotFound when none.
Result<MessagePO> GetMessageByIDWithoutThread(const Database& db, const Context& ctx,
                                              std::string_view messageID);
// The thread's latest message of this kind, or none.
Result<std::optional<MessagePO>> GetLatestMessageByThreadIDAndType(const Database& db,
                                                                   const Context& ctx,
                                                                   std::string_view threadID,
                                                                   std::string_view messageType);
Result<std::vector<MessagePO>> GetMessagesByThreadIDAndTurn(const Database& db, const Context& ctx,
                                                            std::string_view threadID,
                                                            int32_t turn);
// Turns first..last; a first turn of 0 or less counts as 1, a last turn of 0 or less is open.
Result<std::vector<MessagePO>> GetMessagesByThreadIDAndTurnRange(const Database& db,
                                                                 const Context& ctx,
                                                                 std::string_view threadID,
                                                                 int32_t firstTurn,
                                                                 int32_t lastTurn);
// 0 for a thread without messages.
Result<int32_t> GetMaxTurnByThreadID(const Database& db, const Context& ctx,
                                     std::string_view threadID);
Result<int64_t> GetMessageCountByThreadID(const Database& db, const Context& ctx,
                                          std::string_view threadID);
// Every requested thread id mapped to its count (0 without rows); no ids: an empty map without a
// statement. Repeats read once, the ids as one bound list in one statement.
Result<std::map<std::string, int64_t>> GetMessageCountsByThreadIDs(
    const Database& db, const Context& ctx, const std::vector<std::string>& threadIDs);

// content and updated_at; no such message is no error.
Status UpdateMessage(const Database& db, const Context& ctx, std::string_view threadID,
                     std::string_view messageID, std::string_view content);
Status DeleteMessage(const Database& db, const Context& ctx, std::string_view threadID,
                     std::string_view messageID);
Status DeleteMessagesByThreadID(const Database& db, const Context& ctx, std::string_view threadID);

// Stores the user's feedback on the message: a new row, or the stored one's advice, rating,
// reasons (absent: "[]"), thread id and updated_at replaced (its feedback_id and created_at kept).
// An empty FeedbackID becomes a random UUID and a zero CreatedAt the current time; UpdatedAt
// becomes the current time (all written into *feedback, from one reading of the clock). Returns the
// row as stored, read back by a second statement in the same transaction (a failure of either
// leaves nothing written).
Result<MessageFeedbackPO> UpsertMessageFeedback(const Database& db, const Context& ctx,
                                                MessageFeedbackPO* feedback);

}  // namespace zelnor::database
