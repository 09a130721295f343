// The adagent family's internal helpers.
#pragma once

#include "zelnor/database/conversations/adagent/runner.h"

namespace zelnor::database {

// q restricted to the due schedules of the scope at now: live, the lease free or expired, and a
// pending firing or enabled with its next due time come.
orm::Query<AdAgentSchedulePO> adAgentScheduleDue(orm::Query<AdAgentSchedulePO> q,
                                                 std::string_view scope, const Time& now);

}  // namespace zelnor::database
