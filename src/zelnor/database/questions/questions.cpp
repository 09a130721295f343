/*
 * Looks up one question by its id and tells a missing row apart from a failed read.
 */
#include "zelnor/database/questions/questions.h"

#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

Result<std::optional<AgentPlatformQuestionPO>> GetAgentPlatformQuestionByID(
    const Database& db, const Context& ctx, std::string_view questionID) {
  AgentPlatformQuestionPO question;
  Status st = db.DB.Model<AgentPlatformQuestionPO>()
                  .Where("question_id = ?", TrimSpace(questionID))
                  .First(ctx, &question);
  if (!st) {
    // A missing row is a valid answer, returned as success with an empty optional; other errors
    // reach the caller unchanged.
    if (st.error().Is(orm::ErrRecordNotFound)) return std::optional<AgentPlatformQuestionPO>();
    return Fail(st.error());
  }
  return std::optional<AgentPlatformQuestionPO>(std::move(question));
}

}  // namespace zelnor::database
