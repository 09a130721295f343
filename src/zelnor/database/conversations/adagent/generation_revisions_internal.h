// The adagent family's internal helpers.
#pragma once

#include "zelnor/database/conversations/adagent/generation_revisions.h"

namespace zelnor::database {

// Of the confirmed revisions in their order: the first whose request is requestID; else the last
// whose effective request is requestID; else none.
std::optional<AdAgentGenerationRevisionPO> selectAdGenerationRevision(
    const std::vector<AdAgentGenerationRevisionPO>& confirmed, std::string_view requestID);

}  // namespace zelnor::database
