/*
 * Stores, withdraws and lists users' ratings of agent messages. Upsert and withdrawal each run a
 * write and then feedbackOfUser in one transaction, so they return the row as the database holds
 * it and not the record the caller sent. The message look-up and the list are single reads without
 * a transaction.
 */
#include "zelnor/database/conversations/agent/message_feedback.h"

#include <utility>

#include "zelnor/base/ids.h"
#include "zelnor/database/conversations/agent/messages.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

// The user's feedback on the message, or none.
Result<std::optional<AgentPlatformMessageFeedbackPO>> feedbackOfUser(const orm::Session& s,
                                                                     const Context& ctx,
                                                                     std::string_view thread_id,
                                                                     std::string_view message_id,
                                                                     int64_t user_id) {
  // No row gives an empty optional and no error, and the caller decides what that means: the
  // upsert turns it into a failure, the withdrawal returns it as a normal result.
  return s.Model<AgentPlatformMessageFeedbackPO>()
      .Where("thread_id = ? AND message_id = ? AND user_id = ?", thread_id, message_id, user_id)
      .FirstOrNone(ctx);
}

}  // namespace

Result<std::optional<AgentPlatformMessagePO>> GetAgentPlatformMessage(const Database& db,
                                                                      const Context& ctx,
                                                                      std::string_view thread_id,
                                                                      std::string_view message_id) {
  return db.DB.Model<AgentPlatformMessagePO>()
      .Where("thread_id = ? AND message_id = ?", thread_id, message_id)
      .FirstOrNone(ctx);
}

Result<AgentPlatformMessageFeedbackPO> UpsertAgentPlatformMessageFeedback(
    const Database& db, const Context& ctx, AgentPlatformMessageFeedbackPO* feedback) {
  {
    const AgentPlatformMessageFeedbackPO& f = *feedback;
    // Checked before *feedback is touched, so a refused text leaves the caller's FeedbackID and
    // times as they were.
    if (Status st = AgentPlatformTextsStorable({f.FeedbackID, f.MessageID, f.ThreadID, f.ProjectID,
                                                f.ConversationID, f.RunID.value_or(""), f.Rating,
                                                f.Advice});
        !st) {
      return Fail(st.error());
    }
    // An absent list of reasons counts as an empty one.
    for (const std::string& reason : f.Reasons.items.value_or(std::vector<std::string>{})) {
      if (Status st = AgentPlatformTextsStorable({reason}); !st) return Fail(st.error());
    }
  }
  // One clock reading serves both fields, so a new record without a CreatedAt gets equal creation
  // and update times.
  const Time now = db.DB.Now();
  if (feedback->FeedbackID.empty()) feedback->FeedbackID = NewUUIDv4();
  if (feedback->CreatedAt.IsZero()) feedback->CreatedAt = now;
  feedback->UpdatedAt = now;
  // The write and its read-back are one transaction: a failed read-back must not leave a
  // rating stored behind an error.
  return db.DB.Transaction<AgentPlatformMessageFeedbackPO>(
      ctx, [&](orm::Session& tx) -> Result<AgentPlatformMessageFeedbackPO> {
        // Create gets a copy, so whatever it writes into the record does not reach *feedback; the
        // caller's record changes only in the fields set above.
        AgentPlatformMessageFeedbackPO row = *feedback;
        // The conflict update leaves out feedback_id and created_at. After a conflict *feedback
        // can therefore hold a fresh id that no row has, and the returned row is the one with the
        // stored id.
        Result<int64_t> n = tx.Model<AgentPlatformMessageFeedbackPO>()
                                .OnConflict(orm::OnConflict::DoUpdate(
                                    {"thread_id", "message_id", "user_id"},
                                    {"project_id", "conversation_id", "run_id", "turn", "rating",
                                     "reasons", "advice", "updated_at"}))
                                .Create(ctx, &row);
        if (!n) return Fail(n.error());
        Result<std::optional<AgentPlatformMessageFeedbackPO>> stored =
            feedbackOfUser(tx, ctx, feedback->ThreadID, feedback->MessageID, feedback->UserID);
        if (!stored) return Fail(stored.error());
        // A missing row right after a successful write is an error, and returning it from the
        // callback makes the transaction undo the write.
        if (!stored->has_value()) return Fail(orm::ErrRecordNotFound);
        return std::move(**stored);
      });
}

Result<std::optional<AgentPlatformMessageFeedbackPO>> DeleteAgentPlatformMessageFeedback(
    const Database& db, const Context& ctx, std::string_view thread_id, std::string_view message_id,
    int64_t user_id, std::string_view rating) {
  return db.DB.Transaction<std::optional<AgentPlatformMessageFeedbackPO>>(
      ctx, [&](orm::Session& tx) -> Result<std::optional<AgentPlatformMessageFeedbackPO>> {
        // The rating is part of the condition. With "down" stored, a withdrawal of "up" deletes 0
        // rows, and the read below returns the "down" row. The count itself is not examined, so
        // having nothing to withdraw is a success.
        Result<int64_t> n =
            tx.Model<AgentPlatformMessageFeedbackPO>()
                .Where("thread_id = ? AND message_id = ? AND user_id = ? AND rating = ?", thread_id,
                       message_id, user_id, rating)
                .Delete(ctx);
        if (!n) return Fail(n.error());
        return feedbackOfUser(tx, ctx, thread_id, message_id, user_id);
      });
}

Result<std::vector<AgentPlatformMessageFeedbackPO>> ListAgentPlatformMessageFeedbacks(
    const Database& db, const Context& ctx, std::string_view thread_id,
    const std::vector<std::string>& message_ids, int64_t user_id) {
  if (thread_id.empty() || message_ids.empty() || user_id <= 0) {
    return std::vector<AgentPlatformMessageFeedbackPO>();
  }
  // The thread and user conditions keep out other users' feedback on the same messages; the ids
  // only narrow the result further.
  return db.DB.Model<AgentPlatformMessageFeedbackPO>()
      .Where("thread_id = ? AND user_id = ?", thread_id, user_id)
      .Where("?", IDIn(db.DB, "message_id", DistinctIDs(message_ids)))
      .All(ctx);
}

}  // namespace zelnor::database
