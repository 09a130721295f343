// Users' ratings of agent messages (agent_platform_message_feedbacks): at most one feedback per
// thread, message and user. No argument is trimmed; database errors are returned unchanged.
//
//   Result<AgentPlatformMessageFeedbackPO> stored = UpsertAgentPlatformMessageFeedback(db, ctx, &f);
//   Result<std::optional<AgentPlatformMessageFeedbackPO>> left =
//       DeleteAgentPlatformMessageFeedback(db, ctx, "thread-1", "msg-1", 7, "down");
// sweep replay: exempt UpsertAgentPlatformMessageFeedback, the user's latest rating replaces the
// stored one by contract: no key to replay
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

// The rated message: the message of the thread with this id, or none.
Result<std::optional<AgentPlatformMessagePO>> GetAgentPlatformMessage(const Database& db,
                                                                      const Context& ctx,
                                                                      std::string_view thread_id,
                                                                      std::string_view message_id);

// Stores the user's feedback on the message: a new row, or the existing one's project,
// conversation, run, turn, rating, reasons, advice and updated_at replaced (its feedback_id and
// created_at kept). An empty FeedbackID becomes a random UUID and a zero CreatedAt the current
// time; UpdatedAt becomes the current time (all written into *feedback). Returns the row as
// stored, read back by a second statement in the write's transaction (a failed read-back leaves
// nothing written).
Result<AgentPlatformMessageFeedbackPO> UpsertAgentPlatformMessageFeedback(
    const Database& db, const Context& ctx, AgentPlatformMessageFeedbackPO* feedback);

// Withdraws the user's feedback on the message when it carries this rating, in one transaction,
// and returns the feedback that still stands (one with another rating), or none.
Result<std::optional<AgentPlatformMessageFeedbackPO>> DeleteAgentPlatformMessageFeedback(
    const Database& db, const Context& ctx, std::string_view thread_id, std::string_view message_id,
    int64_t user_id, std::string_view rating);

// The user's feedbacks on these messages of the thread, in no defined order. An empty thread id,
// no message ids or a user id of 0 or less: an empty list without a statement. Repeated ids count
// once; the ids go as one bound list in one statement, however many there are.
Result<std::vector<AgentPlatformMessageFeedbackPO>> ListAgentPlatformMessageFeedbacks(
    const Database& db, const Context& ctx, std::string_view thread_id,
    const std::vector<std::string>& message_ids, int64_t user_id);

}  // namespace zelnor::database
