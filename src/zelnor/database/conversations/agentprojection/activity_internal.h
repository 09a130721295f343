// The agentprojection family's internal helpers.
#pragma once

#include "zelnor/database/conversations/agentprojection/activity.h"

namespace zelnor::database {

// The unfinished-activity rows (project_id, thread_id; a pair may repeat) whose column (the
// identifier "project_id" or "thread_id", from code) is one of ids: the tasks and the task-less
// runs, read from "(? UNION ALL ?) AS activity".
orm::Query<void> agentProjectActivityQuery(const orm::Session& session, std::string_view column,
                                           std::span<const std::string> ids);

}  // namespace zelnor::database
