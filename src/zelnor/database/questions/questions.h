// Reads of the questions that runs ask the user (agent_platform_questions).
#pragma once

#include <optional>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/tasks/records.h"

namespace zelnor::database {

// The question with this id (trimmed of surrounding white space); nullopt when there is none.
Result<std::optional<AgentPlatformQuestionPO>> GetAgentPlatformQuestionByID(
    const Database& db, const Context& ctx, std::string_view questionID);

}  // namespace zelnor::database
