/*
 * Stores chat messages in turns and keeps one feedback row per user and message, through the
 * session of the given handle. The three create functions fill a NewMessage and meet in
 * createMessageInternal, which checks the text, answers a known id with its stored row and
 * otherwise goes on to insertMessage. That step derives turn and parent from the latest stored
 * message, so for user messages it has to run inside the transaction that locks the thread's row.
 * Listings and latest-message lookups use two opposite orderings that must be changed together.
 * Updates and deletes report success or an error, not how many rows they touched.
 */
#include "zelnor/database/conversations/threads/messages.h"

#include <utility>

#include "zelnor/base/crypto.h"
#include "zelnor/base/ids.h"
#include "zelnor/database/conversations/threads/threads.h"
#include "zelnor/database/conversations/threads/threads_internal.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/obs/log.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

// COALESCE is needed because PostgreSQL sorts NULL after all values in ascending order; read as 0,
// such a row comes after the -1 of index 0 and before index 1.
constexpr std::string_view kMessageOrder = "turn ASC, COALESCE(sort_order, 0) ASC";
// The exact reverse of kMessageOrder, so its first row is the last one of a listing. Two rows with
// equal turn and sort_order are not ranked by either.
constexpr std::string_view kLatestMessageOrder = "turn DESC, COALESCE(sort_order, 0) DESC";

// The current time in decimal nanoseconds, "_" and 12 hex digits of 6 secure random bytes (zeros
// should the random source fail).
std::string generateMessageID(const Time& now) {
  Result<std::string> random = RandomHex(6);
  return Sprintf("%d_%s", now.UnixNano(), random ? *random : std::string(12, '0'));
}

// No row is an ordinary answer here, kept apart from a database error, so the caller can tell a
// new id from a failed lookup.
Result<std::optional<MessagePO>> findMessage(const orm::Session& s, const Context& ctx,
                                             std::string_view threadID,
                                             std::string_view messageID) {
  return s.Model<MessagePO>()
      .Where("thread_id = ? AND message_id = ?", threadID, messageID)
      .FirstOrNone(ctx);
}

// The views borrow the caller's strings. That holds because the create functions use the struct
// within the one call they build it for.
struct NewMessage {
  std::string_view messageID;
  std::string_view messageType;
  std::string_view threadID;
  std::string_view content;
  int64_t index = 0;
  int64_t senderID = 0;
  // Set by CreateMessageWithCustomIDForTurn alone; without it the turn follows from the latest
  // message.
  std::optional<int32_t> targetTurn;
};

// Steps after the busy test: the latest message, the turn and parent, the record and its insert.
Result<MessagePO> insertMessage(const orm::Session& s, const Context& ctx, const NewMessage& in) {
  auto latestQuery = s.Model<MessagePO>().Where("thread_id = ?", in.threadID);
  // Narrows the search to the target turn, so the parent comes from that turn and not from a later
  // one.
  if (in.targetTurn) latestQuery.Where("turn = ?", *in.targetTurn);
  ZELNOR_ASSIGN_OR_RETURN(std::optional<MessagePO> latest,
                          latestQuery.Order(std::string(kLatestMessageOrder)).FirstOrNone(ctx));
  MessagePO msg;
  // Stands when no message was found: the first message of a thread opens turn 1, whatever its
  // type, and has no parent.
  msg.Turn = 1;
  if (latest) {
    msg.ParentMessageID = latest->MessageID;
    // With the latest message in turn 3, a user message opens turn 4 and any other type joins turn
    // 3.
    msg.Turn = in.messageType == kMessageTypeUser ? latest->Turn + 1 : latest->Turn;
  }
  // The given turn wins even when it has no message yet: turn 5 without rows gives turn 5 and no
  // parent.
  if (in.targetTurn) msg.Turn = *in.targetTurn;
  // One clock reading for a generated id and both timestamps, so they agree.
  const Time now = s.Now();
  msg.MessageID = in.messageID.empty() ? generateMessageID(now) : std::string(in.messageID);
  msg.MessageType = std::string(in.messageType);
  msg.ThreadID = std::string(in.threadID);
  msg.SortOrder = in.index == 0 ? -1 : in.index;
  msg.Content = std::string(in.content);
  msg.CreatedAt = now;
  msg.UpdatedAt = now;
  // SenderID is left unset otherwise. Messages for a target turn take this warning path each time,
  // as their sender id stays 0.
  if (in.senderID > 0) {
    msg.SenderID = in.senderID;
  } else {
    obs::WithContext(ctx).Warnf(
        "createMessageInternal: senderID is %d (<=0), sender_id will be NULL for "
        "message_type=%s thread_id=%s",
        in.senderID, in.messageType, in.threadID);
  }
  // A generated id takes a plain insert: a collision is reported as an error, since the row in the
  // way would be a different message.
  if (in.messageID.empty()) {
    if (Status st = s.Create(ctx, &msg); !st) return Fail(st.error());
    return msg;
  }
  // The insert works on a copy, so the message returned at the end is msg as built above.
  MessagePO row = msg;
  Result<int64_t> n =
      s.Model<MessagePO>().OnConflict(orm::OnConflict::DoNothing()).Create(ctx, &row);
  if (!n) return Fail(n.error());
  // No row inserted means that a concurrent call stored a conflicting one after findMessage had
  // looked. The lookup uses thread and id, so a conflict with a row outside this thread ends in
  // the not-found error.
  if (*n == 0) {
    MessagePO winner;
    Status st = s.Model<MessagePO>()
                    .Where("thread_id = ? AND message_id = ?", in.threadID, in.messageID)
                    .First(ctx, &winner);
    if (!st) return Fail(st.error());
    return winner;
  }
  return msg;
}

Result<MessagePO> createMessageInternal(const Database& db, const Context& ctx,
                                        const NewMessage& in) {
  // Comes before the log line and the lookup, so refused text causes neither.
  ZELNOR_RETURN_IF_ERROR(checkChatText("message content", in.content));
  // The content is the user's own text: the log carries its length only.
  obs::WithContext(ctx).Infof(
      "createMessageInternal: customID=%s, messageType=%s, threadID=%s, content_bytes=%d, index=%d",
      in.messageID, in.messageType, in.threadID, static_cast<int64_t>(in.content.size()), in.index);
  // Has to precede the busy test: repeating a user message whose turn has since started must
  // return the stored row, not ErrThreadBusy.
  if (!in.messageID.empty()) {
    Result<std::optional<MessagePO>> stored = findMessage(db.DB, ctx, in.threadID, in.messageID);
    if (!stored) return Fail(stored.error());
    if (stored->has_value()) return std::move(**stored);
  }
  if (in.messageType != kMessageTypeUser) return insertMessage(db.DB, ctx, in);
  // A user message: the thread's row lock serialises the busy test, the turn and the insert.
  return db.DB.Transaction<MessagePO>(ctx, [&](orm::Session& tx) -> Result<MessagePO> {
    // Holds just the three selected columns; the other fields keep their defaults and must not be
    // relied on.
    ThreadPO thread;
    Status read = tx.Model<ThreadPO>()
                      .Select("thread_id, current_chat_turn, completed_chat_turn")
                      .Where("thread_id = ?", in.threadID)
                      .ForUpdate()
                      .First(ctx, &thread);
    if (!read) return Fail(Errorf("failed to find thread: %w", read.error()));
    // Current 3 with completed 2 is a running turn and is refused; 3 with 3 is idle and goes on.
    // Without the row lock, a turn could start between this test and the insert.
    if (thread.CurrentChatTurn != thread.CompletedChatTurn) return Fail(ErrThreadBusy);
    // Must be given tx and not db.DB, or the latest-message read and the insert would leave the
    // locked transaction. Two calls with the same new id meet here one after the other, and the
    // second gets the first one's row through the conflict path.
    return insertMessage(tx, ctx, in);
  });
}

Result<std::vector<MessagePO>> findMessages(const orm::Query<MessagePO>& q, const Context& ctx) {
  return q.All(ctx);
}

// Drops the row count, so a statement that matched no rows still counts as success.
Status droppedCount(const Result<int64_t>& n) {
  if (!n) return Fail(n.error());
  return Ok();
}

}  // namespace

const orm::Schema& CountResult::OrmSchema() {
  // Built once, on first use, and never destroyed, so the reference stays valid even while other
  // statics are torn down at exit.
  static const orm::Schema& schema = *new orm::Schema(orm::Declare<CountResult>()
                                                          .Field("ThreadID", &CountResult::ThreadID)
                                                          .Field("Count", &CountResult::Count)
                                                          .Build());
  return schema;
}

Result<MessagePO> CreateMessage(const Database& db, const Context& ctx,
                                std::string_view messageType, std::string_view threadID,
                                std::string_view content, int64_t senderID) {
  // Leaves messageID empty, which skips the stored-id lookup and makes insertMessage generate an
  // id.
  return createMessageInternal(
      db, ctx,
      {.messageType = messageType, .threadID = threadID, .content = content, .senderID = senderID});
}

Result<MessagePO> CreateMessageWithCustomID(const Database& db, const Context& ctx,
                                            std::string_view messageID,
                                            std::string_view messageType, std::string_view threadID,
                                            std::string_view content, int64_t index,
                                            int64_t senderID) {
  return createMessageInternal(db, ctx,
                               {.messageID = messageID,
                                .messageType = messageType,
                                .threadID = threadID,
                                .content = content,
                                .index = index,
                                .senderID = senderID});
}

Result<MessagePO> CreateMessageWithCustomIDForTurn(const Database& db, const Context& ctx,
                                                   std::string_view messageID,
                                                   std::string_view messageType,
                                                   std::string_view threadID, int32_t turn,
                                                   std::string_view content, int64_t index) {
  // Runs before the shared path, so a refused call neither logs nor reads. With user messages
  // ruled out, a target turn never reaches the branch that locks the thread.
  if (turn <= 0 || messageType == kMessageTypeUser) {
    return Fail(Error::New("后台事件轮次或消息类型无效"));
  }
  return createMessageInternal(db, ctx,
                               {.messageID = messageID,
                                .messageType = messageType,
                                .threadID = threadID,
                                .content = content,
                                .index = index,
                                .targetTurn = turn});
}

Result<std::vector<MessagePO>> GetMessagesByThreadID(const Database& db, const Context& ctx,
                                                     std::string_view threadID) {
  return findMessages(
      db.DB.Model<MessagePO>().Where("thread_id = ?", threadID).Order(std::string(kMessageOrder)),
      ctx);
}

Result<MessagePO> GetMessageByID(const Database& db, const Context& ctx, std::string_view threadID,
                                 std::string_view messageID) {
  MessagePO row;
  Status st = db.DB.Model<MessagePO>()
                  .Where("thread_id = ? AND message_id = ?", threadID, messageID)
                  .First(ctx, &row);
  if (!st) return Fail(st.error());
  return row;
}

Result<MessagePO> GetMessageByIDWithoutThread(const Database& db, const Context& ctx,
                                              std::string_view messageID) {
  MessagePO row;
  Status st = db.DB.Model<MessagePO>()
                  .Where("message_id = ?", messageID)
                  .Order("message_id")
                  .First(ctx, &row);
  if (!st) return Fail(st.error());
  return row;
}

Result<std::optional<MessagePO>> GetLatestMessageByThreadIDAndType(const Database& db,
                                                                   const Context& ctx,
                                                                   std::string_view threadID,
                                                                   std::string_view messageType) {
  // Uses FirstOrNone, so a thread without this type gives an empty optional, where GetMessageByID
  // would give an error.
  return db.DB.Model<MessagePO>()
      .Where("thread_id = ? AND message_type = ?", threadID, messageType)
      .Order(std::string(kLatestMessageOrder))
      .FirstOrNone(ctx);
}

Result<std::vector<MessagePO>> GetMessagesByThreadIDAndTurn(const Database& db, const Context& ctx,
                                                            std::string_view threadID,
                                                            int32_t turn) {
  return findMessages(db.DB.Model<MessagePO>()
                          .Where("thread_id = ? AND turn = ?", threadID, turn)
                          .Order("COALESCE(sort_order, 0) ASC"),
                      ctx);
}

Result<std::vector<MessagePO>> GetMessagesByThreadIDAndTurnRange(const Database& db,
                                                                 const Context& ctx,
                                                                 std::string_view threadID,
                                                                 int32_t firstTurn,
                                                                 int32_t lastTurn) {
  // Examples: (0, 3) reads turns 1 to 3, (4, 0) reads turn 4 and up, and (5, 3) matches nothing
  // and gives an empty list.
  if (firstTurn <= 0) firstTurn = 1;
  auto q = db.DB.Model<MessagePO>().Where("thread_id = ?", threadID);
  if (lastTurn > 0) {
    q.Where("turn >= ? AND turn <= ?", firstTurn, lastTurn);
  } else {
    q.Where("turn >= ?", firstTurn);
  }
  return findMessages(q.Order(std::string(kMessageOrder)), ctx);
}

Result<int32_t> GetMaxTurnByThreadID(const Database& db, const Context& ctx,
                                     std::string_view threadID) {
  Result<std::vector<int32_t>> turns = db.DB.Model<MessagePO>()
                                           .Where("thread_id = ?", threadID)
                                           .Pluck<int32_t>(ctx, "COALESCE(MAX(turn), 0)");
  if (!turns) return Fail(turns.error());
  return turns->empty() ? 0 : turns->front();
}

Result<int64_t> GetMessageCountByThreadID(const Database& db, const Context& ctx,
                                          std::string_view threadID) {
  return db.DB.Model<MessagePO>().Where("thread_id = ?", threadID).Count(ctx);
}

Result<std::map<std::string, int64_t>> GetMessageCountsByThreadIDs(
    const Database& db, const Context& ctx, const std::vector<std::string>& threadIDs) {
  std::map<std::string, int64_t> counts;
  if (threadIDs.empty()) return counts;
  std::vector<CountResult> rows;
  // The grouped query returns no row for a thread without messages; those ids are added
  // afterwards.
  Status st = db.DB.Model<MessagePO>()
                  .Select("thread_id, COUNT(*) as count")
                  .Where("?", IDIn(db.DB, "thread_id", DistinctIDs(threadIDs)))
                  .Group("thread_id")
                  .Scan(ctx, &rows);
  if (!st) return Fail(st.error());
  for (CountResult& r : rows) counts[std::move(r.ThreadID)] = r.Count;
  // try_emplace leaves counts already read alone: for the ids a, b, a with three messages in a,
  // the result is a = 3 and b = 0.
  for (const std::string& id : threadIDs) counts.try_emplace(id, 0);
  return counts;
}

Status UpdateMessage(const Database& db, const Context& ctx, std::string_view threadID,
                     std::string_view messageID, std::string_view content) {
  // The same check as on creation, so an edit cannot bring in text that a new message would be
  // refused for.
  ZELNOR_RETURN_IF_ERROR(checkChatText("message content", content));
  return droppedCount(db.DB.Model<MessagePO>()
                          .Where("thread_id = ? AND message_id = ?", threadID, messageID)
                          .Update(ctx, "content", content));
}

Status DeleteMessage(const Database& db, const Context& ctx, std::string_view threadID,
                     std::string_view messageID) {
  return droppedCount(db.DB.Model<MessagePO>()
                          .Where("thread_id = ? AND message_id = ?", threadID, messageID)
                          .Delete(ctx));
}

Status DeleteMessagesByThreadID(const Database& db, const Context& ctx, std::string_view threadID) {
  return droppedCount(db.DB.Model<MessagePO>().Where("thread_id = ?", threadID).Delete(ctx));
}

Result<MessageFeedbackPO> UpsertMessageFeedback(const Database& db, const Context& ctx,
                                                MessageFeedbackPO* feedback) {
  // feedback must not be null. Both checks come before the first change, so refused text leaves
  // *feedback as it was.
  ZELNOR_RETURN_IF_ERROR(checkChatText("feedback advice", feedback->Advice));
  ZELNOR_RETURN_IF_ERROR(checkChatText("feedback rating", feedback->Rating));
  const Time now = db.DB.Now();
  // Filled in before the transaction and kept if it fails, so a second call with the same object
  // reuses this id and creation time.
  if (feedback->FeedbackID.empty()) feedback->FeedbackID = NewUUIDv4();
  if (feedback->CreatedAt.IsZero()) feedback->CreatedAt = now;
  feedback->UpdatedAt = now;
  MessageFeedbackPO row = *feedback;
  orm::OnConflict replace;
  // The conflict target is the pair of message and user; PostgreSQL needs a unique index or
  // constraint on exactly these columns to accept it.
  replace.columns = {"message_id", "user_id"};
  // Columns not listed here keep their stored values on a conflict, so a new feedback column has
  // to be added to this map to be replaced.
  replace.update = orm::ColumnMap{{"advice", feedback->Advice},
                                  {"rating", feedback->Rating},
                                  {"reasons", feedback->Reasons},
                                  {"thread_id", feedback->ThreadID},
                                  {"updated_at", feedback->UpdatedAt}};
  // The write and its read back in one transaction: a failed read leaves nothing written.
  return db.DB.Transaction<MessageFeedbackPO>(
      ctx, [&](orm::Session& tx) -> Result<MessageFeedbackPO> {
        Result<int64_t> n =
            tx.Model<MessageFeedbackPO>().OnConflict(std::move(replace)).Create(ctx, &row);
        if (!n) return Fail(n.error());
        // The stored row can differ from *feedback: on a conflict the older feedback_id and
        // created_at remain. Callers that need those values must take them from the result.
        MessageFeedbackPO stored;
        ZELNOR_RETURN_IF_ERROR(
            tx.Model<MessageFeedbackPO>()
                .Where("message_id = ? AND user_id = ?", feedback->MessageID, feedback->UserID)
                .First(ctx, &stored));
        return stored;
      });
}

}  // namespace zelnor::database
